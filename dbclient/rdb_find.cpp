// Fetching records in batches from the server's read position, waiting for busy ones.
#include <algorithm>
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kValidFlags = RDB_FIND_0100 | RDB_FIND_0200 | RDB_NOWAIT;

int send_find(p_port_t *port, const rdb_table_t *desc, int num, int flags) {
    rdb::Request req(RDB_FIND);
    rdb::encode(req.bytes, rdb::FindRequest{desc->td, desc->ud, num, flags});
    return p_request(port, req.bytes, req.size);
}

enum class Step { more, done, busy, failed };

// Reads one reply of a find into `buffer` and copies its records to `dest`: never more
// records than `room`, never a reply that disagrees with its own count.
Step take_reply(p_port_t *port, const rdb_table_t *desc, uint8_t *buffer, int buffer_len,
                uint8_t *&dest, int room, int &total) {
    uint8_t peek[64];  // the leading part of a find reply, 48 bytes
    const int peeked = p_peek(port, peek, rdb::reply_size(RDB_FIND), 1);
    if (peeked < 0) return Step::failed;
    const p_head_t head = port::get_head(peek);
    if (peeked >= rdb::HEAD && head.h_err != 0) {
        qor_errno = head.h_err;
        rdb::drop_reply(port);
        return qor_errno == rdb::E_RBUSY ? Step::busy : Step::failed;
    }
    int got = buffer_len;
    const int rc = p_response(port, buffer, &got);
    if (rc != 0) {
        if (qor_errno == port::E_BUFSIZE) qor_errno = rdb::E_CONFUSED;
        return Step::failed;
    }
    rdb::FindReply reply{};
    if (!rdb::decode(buffer, static_cast<size_t>(got), desc->t_recsize, &reply)) {
        return Step::failed;
    }
    if (reply.count > room) {
        qor_errno = rdb::E_CONFUSED;
        return Step::failed;
    }
    if (reply.count > 0) {
        const size_t bytes =
            static_cast<size_t>(reply.count) * static_cast<size_t>(desc->t_recsize);
        std::memcpy(dest, reply.records, bytes);
        dest += bytes;
        total += reply.count;
    }
    return reply.more != 0 ? Step::more : Step::done;
}

// The checks of a find's arguments: the port it goes on, or null (E_TABLE, E_INVAL ...).
p_port_t *find_port(rdb_table_t *desc, int num, bool has_dest, int flags) {
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return nullptr;
    if (num <= 0 || (flags & ~kValidFlags) != 0 ||
        (flags & (RDB_FIND_0100 | RDB_FIND_0200)) == (RDB_FIND_0100 | RDB_FIND_0200) || !has_dest) {
        qor_errno = rdb::E_INVAL;
        return nullptr;
    }
    return port;
}

int reply_buffer_len(const rdb_table_t *desc) {
    return std::max(desc->t_recsize, 8192) + rdb::reply_size(RDB_FIND);
}

// Reads the replies to a find that was sent, into `dest`; after a busy record the rest
// is asked for again, after what was delivered.  The number of records, or -1.
int receive_find(p_port_t *port, rdb_table_t *desc, int num, uint8_t *dest, int flags,
                 uint8_t *buffer, int buffer_len) {
    int total = 0;
    for (;;) {
        const Step step = take_reply(port, desc, buffer, buffer_len, dest, num - total, total);
        if (step == Step::more) continue;
        if (step == Step::done) return total;
        if (step == Step::busy && (flags & RDB_NOWAIT) == 0 && total < num &&
            rdb_event(desc, 1, -1) == 0 && send_find(port, desc, num - total, flags) == 0)
            continue;
        return -1;
    }
}

// Takes the replies to a find off the port without keeping them.
void drop_find_replies(p_port_t *port) {
    for (;;) {
        uint8_t peek[64];
        const int peeked = p_peek(port, peek, rdb::reply_size(RDB_FIND), 1);
        if (peeked < 0) return;
        rdb::drop_reply(port);
        rdb::FindLead lead{};
        if (peeked < rdb::reply_size(RDB_FIND) || port::get_head(peek).h_err != 0 ||
            !rdb::decode_lead(peek, static_cast<size_t>(peeked), &lead) || lead.more == 0)
            return;
    }
}
}  // namespace

int rdb_find(rdb_table_t *desc, int num, void *dest, int flags) {
    qor::Trace tr(M_RDB, "rdb_find");
    p_port_t *port = find_port(desc, num, dest != nullptr, flags);
    if (port == nullptr) return tr.ret(-1);
    const int buffer_len = reply_buffer_len(desc);
    auto *buffer = static_cast<uint8_t *>(qor_malloc(buffer_len));
    if (buffer == nullptr) {
        qor_errno = rdb::E_NOMEM;
        return tr.ret(-1);
    }
    const int total =
        send_find(port, desc, num, flags) == 0
            ? receive_find(port, desc, num, static_cast<uint8_t *>(dest), flags, buffer, buffer_len)
            : -1;
    if (total < 0) tr.point("err2");
    qor_free(buffer);
    return tr.ret(total);
}

namespace rdb {

// The halves trace as the rdb_find they make together: the entry line here, the exit
// line when the receiving half is done (or here, when nothing was sent).
int find_send(rdb_table_t *desc, int num, int flags) {
    qor::Trace tr(M_RDB, "rdb_find");
    p_port_t *port = find_port(desc, num, true, flags);
    if (port == nullptr) return tr.ret(-1);
    if (send_find(port, desc, num, flags) != 0) return tr.ret(-1);
    return 0;
}

int find_receive(rdb_table_t *desc, int num, void *dest, int flags) {
    const TraceRest tr("rdb_find");
    p_port_t *port = find_port(desc, num, dest != nullptr, flags);
    if (port == nullptr) return tr.ret(-1);
    const int buffer_len = reply_buffer_len(desc);
    auto *buffer = static_cast<uint8_t *>(qor_malloc(buffer_len));
    if (buffer == nullptr) {
        // The replies on their way would be taken for the answers to the next request.
        drop_find_replies(port);
        qor_errno = rdb::E_NOMEM;
        return tr.ret(-1);
    }
    const int total =
        receive_find(port, desc, num, static_cast<uint8_t *>(dest), flags, buffer, buffer_len);
    if (total < 0) tr.point("err2");
    qor_free(buffer);
    return tr.ret(total);
}

}  // namespace rdb
