// Internals shared by the database calls: request records and the two ways of reading
// a reply.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbclient/rdb_wire.h"

namespace rdb {
// A fixed text field of `width` bytes: at most `width` bytes of the text, the rest NUL;
// a text of `width` or more characters is stored without terminator.
inline void copy_bounded(char *field, const char *text, size_t width) {
    const size_t n = text != nullptr ? strnlen(text, width) : 0;
    if (n > 0) std::memcpy(field, text, n);
    std::memset(field + n, 0, width - n);
}

constexpr int kMaxFixedRequest = 296;               // restart
constexpr int kMaxFixedReply = 48 + RDB_USER_SIZE;  // dump user

// A request of a fixed length on the stack, zero-filled, its header prepared.
struct Request {
    explicit Request(int32_t code_) : code(code_), size(request_size(code_)) {
        rdb_head_init(bytes, code, size);
    }
    int32_t code;
    int size;
    uint8_t bytes[kMaxFixedRequest] = {};
};

// A reply of a fixed length on the stack.
struct Reply {
    uint8_t bytes[kMaxFixedReply] = {};
    int size = 0;
};

// Pattern A: send the request, read a reply of exactly `reply_len` bytes; its h_err
// becomes qor_errno.  0, or -1 (a reply of another length is E_CONFUSED).
int exchange_fixed(p_port_t *port, uint8_t *request, int request_len, uint8_t *reply,
                   int reply_len);
// The same for a request on the stack and the reply length of its code.
int exchange_fixed(p_port_t *port, Request &req, Reply &reply);
// The reading half of pattern A.
int read_fixed(p_port_t *port, uint8_t *reply, int reply_len);

// Pattern B: send the request, peek the reply's leading part, allocate it whole and
// read it.  The reply (to be freed with qor_free) and its length, or null.
uint8_t *exchange_variable(p_port_t *port, uint8_t *request, int request_len, int peek_len,
                           int *reply_len, bool *made = nullptr);
// *made (when given) tells whether a reply buffer was allocated, also when the call
// failed after that and released it.
uint8_t *exchange_variable(p_port_t *port, Request &req, int *reply_len, bool *made = nullptr);

// The port a table request goes on; null with E_TABLE for a bad descriptor, E_SERVER
// for one whose link is no longer open.
p_port_t *table_port(rdb_table_t *desc);

// Sends `code` about the opening `desc`, with the body `make` builds from it once the
// descriptor has been checked, and reads the fixed reply (pattern A).
template <typename Make>
int table_exchange(rdb_table_t *desc, int32_t code, Reply &reply, Make make) {
    p_port_t *port = table_port(desc);
    if (port == nullptr) return -1;
    Request req(code);
    encode(req.bytes, make(*desc));
    return exchange_fixed(port, req, reply);
}

inline TableRequest ids(const rdb_table_t &desc) {
    return {desc.td, desc.ud};
}

// Closes on the server an opening the client could not take over (no memory for its
// description, a reply that contradicts itself), so that it does not stay there until
// the link ends.  Best effort: qor_errno keeps the reason the caller failed with.
void release_opening(p_port_t *port, uint32_t td, uint32_t ud);

// The opaque value that names a client-side descriptor to the server.
uint32_t new_client_handle();
// The receiving half of a call split in two: the sending half wrote the call's entry
// line (and its exit line when it failed), this half writes its notes and its exit line,
// so that a trace shows the one call either way.
class TraceRest {
  public:
    explicit TraceRest(const char *name, const char *file = __builtin_FILE()) noexcept
        : name_(name), file_(file) {}
    int ret(int value, int line = __builtin_LINE()) const noexcept {
        if (dbg_fp) qor::trace_exit(M_RDB, file_, line, name_, value, false);
        return value;
    }
    void point(const char *note, int line = __builtin_LINE()) const noexcept {
        if (dbg_fp)
            qor::trace_at(M_RDB, file_, line, qor::LV_T, "<< Trace : %s : %s >>\n", name_, note);
    }

  private:
    const char *name_;
    const char *file_;
};
}  // namespace rdb
