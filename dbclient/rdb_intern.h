// Internals shared by the database calls: request records and the two ways of reading
// a reply.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbclient/rdb.h"

namespace rdb {
constexpr int HEAD = 40;

// A fixed text field of `width` bytes: at most `width` bytes of the text, the rest NUL;
// a text of `width` or more characters is stored without terminator.
inline void copy_bounded(char *field, const char *text, size_t width) {
    const size_t n = text != nullptr ? strnlen(text, width) : 0;
    if (n > 0) std::memcpy(field, text, n);
    std::memset(field + n, 0, width - n);
}

// A zero-filled request record of a fixed size on the stack, its header prepared.
template <int N>
struct Request {
    explicit Request(int code) { rdb_head_init(bytes, code, N); }
    uint8_t bytes[N] = {};
    void put(int offset, int32_t value) { port::put_i32(bytes + offset, value); }
    void put_u(int offset, uint32_t value) { port::put_le32(bytes + offset, value); }
    // A text field of `width` bytes: at most `width` bytes copied, the rest NUL.
    void put_text(int offset, const char *text, int width) {
        copy_bounded(reinterpret_cast<char *>(bytes + offset), text, static_cast<size_t>(width));
    }
};

// A reply of a fixed length on the stack.
template <int N>
struct Reply {
    uint8_t bytes[N] = {};
    int32_t at(int offset) const { return port::get_i32(bytes + offset); }
    uint32_t at_u(int offset) const { return port::get_le32(bytes + offset); }
};

// Pattern A: send the request, read a reply of exactly `reply_len` bytes; its h_err
// becomes qor_errno.  0, or -1 (a reply of another length is E_CONFUSED).
int exchange_fixed(p_port_t *port, uint8_t *request, int request_len, uint8_t *reply,
                   int reply_len);
// The reading half of pattern A.
int read_fixed(p_port_t *port, uint8_t *reply, int reply_len);

// Pattern B: send the request, peek `peek_len` bytes of the reply, allocate it whole and
// read it.  The reply (to be freed with qor_free) and its length, or null.
uint8_t *exchange_variable(p_port_t *port, uint8_t *request, int request_len, int peek_len,
                           int *reply_len, bool *made = nullptr);
// The reading half of pattern B.  *made (when given) tells whether a reply buffer was allocated,
// also when the call failed after that and released it.
uint8_t *read_variable(p_port_t *port, int peek_len, int *reply_len, bool *made = nullptr);

// The port a table request goes on; null with E_TABLE for a bad descriptor, E_SERVER
// for one whose link is no longer open.
p_port_t *table_port(rdb_table_t *desc);

// The opaque value that names a client-side descriptor to the server.
uint32_t new_client_handle();
}  // namespace rdb
