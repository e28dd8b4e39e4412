// Sending a batch of records built in the caller's memory.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kValidFlags = RDB_FIND_0100 | RDB_FIND_0200;

// The checks of an insert's arguments: the port it goes on, or null.
p_port_t *insert_port(rdb_table_t *desc, int records, const void *buffer, int names,
                      const char (*name)[128], int flags) {
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return nullptr;
    const int items = desc->t_items != nullptr ? desc->t_items->n : 0;
    if (records < 0 || names < 0 || names > items || (flags & ~kValidFlags) != 0 ||
        (records > 0 && buffer == nullptr) || (names > 0 && name == nullptr)) {
        qor_errno = rdb::E_INVAL;
        return nullptr;
    }
    for (int i = 0; i < names; ++i) {
        if (rdb::find_item(desc, name[i]) == nullptr) {
            qor_errno = rdb::E_ITEM;
            return nullptr;
        }
    }
    return port;
}

enum class Sent { ok, no_request, failed };

// Builds the request in memory of its own and sends it; the caller's records may be
// changed as soon as it returns.
Sent send_insert(p_port_t *port, const rdb_table_t *desc, int records, const void *buffer,
                 int names, const char (*name)[128], int flags) {
    const size_t record_bytes = static_cast<size_t>(records) * static_cast<size_t>(desc->t_recsize);
    const int64_t total = rdb::insert_request_size(records, desc->t_recsize, names);
    if (total > INT32_MAX) {
        qor_errno = rdb::E_INVAL;
        return Sent::no_request;
    }
    auto *req = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(total)));
    if (req == nullptr) {
        qor_errno = rdb::E_NOMEM;
        return Sent::no_request;
    }
    rdb_head_init(req, RDB_INSERT, static_cast<int>(total));
    uint8_t *at =
        rdb::encode(req, rdb::InsertRequest{desc->td, desc->ud, flags, records, names, nullptr, 0});
    if (record_bytes > 0) std::memcpy(at, buffer, record_bytes);
    char *names_at = reinterpret_cast<char *>(at + record_bytes);
    for (int i = 0; i < names; ++i) {
        rdb::copy_bounded(rdb::insert_name(names_at, i), name[i], 128);
    }
    const int rc = p_request(port, req, static_cast<int>(total));
    qor_free(req);
    return rc == 0 ? Sent::ok : Sent::failed;
}

// Reads the reply to an insert: the table's counts, and the server's header for the
// first record (nothing to copy into when none was sent).
int receive_insert(p_port_t *port, rdb_table_t *desc, int records, void *buffer) {
    rdb::Reply reply;
    reply.size = rdb::reply_size(RDB_INSERT);
    rdb::InsertReply stored{};
    if (rdb::read_fixed(port, reply.bytes, reply.size) != 0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &stored))
        return -1;
    desc->t_max = stored.capacity;
    desc->t_count = stored.count;
    if (records > 0) rdb::put_rec_head(static_cast<uint8_t *>(buffer), stored.head);
    return 0;
}
}  // namespace

int rdb_insert(rdb_table_t *desc, int records, const void *buffer, int names,
               const char (*name)[128], int flags) {
    qor::Trace tr(M_RDB, "rdb_insert");
    p_port_t *port = insert_port(desc, records, buffer, names, name, flags);
    if (port == nullptr) return tr.ret(-1);
    const Sent sent = send_insert(port, desc, records, buffer, names, name, flags);
    if (sent == Sent::no_request) return tr.ret(-1);
    if (sent == Sent::failed ||
        receive_insert(port, desc, records, const_cast<void *>(buffer)) != 0) {
        tr.point("err2");
        return tr.ret(-1);
    }
    return tr.ret(0);
}

namespace rdb {

// The halves trace as the rdb_insert they make together: the entry line here, the exit
// line when the receiving half is done (or here, when the request did not go whole).
int insert_send(rdb_table_t *desc, int records, const void *buffer) {
    qor::Trace tr(M_RDB, "rdb_insert");
    p_port_t *port = insert_port(desc, records, buffer, 0, nullptr, 0);
    if (port == nullptr) return tr.ret(-1);
    const Sent sent = send_insert(port, desc, records, buffer, 0, nullptr, 0);
    if (sent == Sent::failed) tr.point("err2");
    if (sent != Sent::ok) return tr.ret(-1);
    return 0;
}

int insert_receive(rdb_table_t *desc, int records, void *buffer) {
    const TraceRest tr("rdb_insert");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    if (receive_insert(port, desc, records, buffer) != 0) {
        tr.point("err2");
        return tr.ret(-1);
    }
    return tr.ret(0);
}

}  // namespace rdb
