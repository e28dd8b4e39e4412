// The two ways every database call reads its reply.  Whatever a reply says about its
// own length is checked against the bytes that actually arrived before it is used.
#include <algorithm>

#include "dbclient/rdb_intern.h"

namespace rdb {
namespace {
// This counter backs new_client_handle and is shared by all callers in the process, with no
// locking.
uint32_t client_handles = 0;

// The header's error code becomes qor_errno, so a clean reply also resets it to 0.
int reply_error(const uint8_t *reply) {
    qor_errno = port::get_head(reply).h_err;
    return qor_errno == 0 ? 0 : -1;
}
}  // namespace

// Accepts only a reply of exactly reply_len bytes. A longer one fails inside p_response with
// E_BUFSIZE, and a shorter one is refused below.
int read_fixed(p_port_t *port, uint8_t *reply, int reply_len) {
    int got = reply_len;
    if (p_response(port, reply, &got) != 0) {
        // A reply longer than ours was taken off the port and is not trusted.
        if (qor_errno == port::E_BUFSIZE) qor_errno = E_CONFUSED;
        return -1;
    }
    if (got != reply_len) {
        qor_errno = E_CONFUSED;
        return -1;
    }
    return reply_error(reply);
}

int exchange_fixed(p_port_t *port, uint8_t *request, int request_len, uint8_t *reply,
                   int reply_len) {
    if (p_request(port, request, request_len) != 0) return -1;
    return read_fixed(port, reply, reply_len);
}

// The expected reply size comes from the request code and is stored in reply.size before reading.
int exchange_fixed(p_port_t *port, Request &req, Reply &reply) {
    reply.size = reply_size(req.code);
    return exchange_fixed(port, req.bytes, req.size, reply.bytes, reply.size);
}

// Takes the next reply off the port into a header-sized buffer. qor_errno is restored afterwards,
// so the error that led here survives.
void drop_reply(p_port_t *port) {
    const int code = qor_errno;
    uint8_t head[HEAD];
    int got = HEAD;
    p_response(port, head, &got);
    qor_errno = code;
}

// Peeks at the header to learn the full length, h_len plus HEAD, allocates that much, and reads a
// reply that must fill it exactly. For example, h_len 100 gives a block of 100 + HEAD bytes. *made
// tells whether the block was ever allocated. On failure nothing is returned, and a bad header's
// reply is dropped from the port.
uint8_t *read_variable(p_port_t *port, int peek_len, int *reply_len, bool *made) {
    if (made != nullptr) *made = false;
    // Only the header is used; the longest leading part a reply is peeked at is 56.
    uint8_t peek[64] = {};
    // The peek length is capped at the 64-byte local buffer.
    const int peeked = p_peek(port, peek, std::min<int>(peek_len, sizeof peek), 1);
    if (peeked < 0) return nullptr;
    const p_head_t head = port::get_head(peek);
    if (peeked < HEAD || head.h_len < 0) {
        drop_reply(port);
        qor_errno = E_CONFUSED;
        return nullptr;
    }
    const long total = static_cast<long>(head.h_len) + HEAD;
    auto *reply = static_cast<uint8_t *>(qor_malloc(total));
    if (reply == nullptr) {
        drop_reply(port);
        qor_errno = E_NOMEM;
        return nullptr;
    }
    if (made != nullptr) *made = true;
    int got = static_cast<int>(total);
    const int rc = p_response(port, reply, &got);
    if (rc != 0 || got != total) {
        // rc of 0 with a wrong count means the reply's stated length did not match what arrived.
        if (rc == 0 || qor_errno == port::E_BUFSIZE) qor_errno = E_CONFUSED;
        qor_free(reply);
        return nullptr;
    }
    if (reply_error(reply) != 0) {
        qor_free(reply);
        return nullptr;
    }
    *reply_len = got;
    return reply;
}

// made is cleared first so a failed send leaves it false.
uint8_t *exchange_variable(p_port_t *port, uint8_t *request, int request_len, int peek_len,
                           int *reply_len, bool *made) {
    if (made != nullptr) *made = false;
    if (p_request(port, request, request_len) != 0) return nullptr;
    return read_variable(port, peek_len, reply_len, made);
}

uint8_t *exchange_variable(p_port_t *port, Request &req, int *reply_len, bool *made) {
    return exchange_variable(port, req.bytes, req.size, reply_size(req.code), reply_len, made);
}

// Skips 0 on wraparound, so handles run 1, 2 and upward, and after the largest uint32_t value they
// start again at 1.
uint32_t new_client_handle() {
    if (++client_handles == 0) ++client_handles;
    return client_handles;
}

}  // namespace rdb

// total counts the whole request, but h_len stores only what follows the header. read_variable
// adds HEAD back to get the full size.
void rdb_head_init(void *record, int code, int total) {
    p_head_t head{};
    head.h_tag = P_HEAD_TAG;
    head.h_kind = P_KIND_REQUEST;
    head.h_len = total - rdb::HEAD;
    head.h_type = RDB_FAMILY;
    head.h_cmd = code;
    port::put_head(static_cast<uint8_t *>(record), head);
}
