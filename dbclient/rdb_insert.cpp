// Sending a batch of records built in the caller's memory.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kValidFlags = RDB_FIND_0100 | RDB_FIND_0200;
}  // namespace

int rdb_insert(rdb_table_t *desc, int records, const void *buffer, int names,
               const char (*name)[128], int flags) {
    qor::Trace tr(M_RDB, "rdb_insert");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    const int items = desc->t_items != nullptr ? desc->t_items->n : 0;
    if (records < 0 || names < 0 || names > items || (flags & ~kValidFlags) != 0 ||
        (records > 0 && buffer == nullptr) || (names > 0 && name == nullptr)) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    for (int i = 0; i < names; ++i) {
        if (rdb::find_item(desc, name[i]) == nullptr) {
            qor_errno = rdb::E_ITEM;
            return tr.ret(-1);
        }
    }
    const size_t record_bytes = static_cast<size_t>(records) * static_cast<size_t>(desc->t_recsize);
    const int64_t total = rdb::insert_request_size(records, desc->t_recsize, names);
    if (total > INT32_MAX) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    auto *req = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(total)));
    if (req == nullptr) {
        qor_errno = rdb::E_NOMEM;
        return tr.ret(-1);
    }
    rdb_head_init(req, RDB_INSERT, static_cast<int>(total));
    uint8_t *at =
        rdb::encode(req, rdb::InsertRequest{desc->td, desc->ud, flags, records, names, nullptr, 0});
    if (record_bytes > 0) std::memcpy(at, buffer, record_bytes);
    char *names_at = reinterpret_cast<char *>(at + record_bytes);
    for (int i = 0; i < names; ++i) {
        rdb::copy_bounded(rdb::insert_name(names_at, i), name[i], 128);
    }
    rdb::Reply reply;
    reply.size = rdb::reply_size(RDB_INSERT);
    rdb::InsertReply stored{};
    if (rdb::exchange_fixed(port, req, static_cast<int>(total), reply.bytes, reply.size) != 0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &stored)) {
        tr.point("err2");
        qor_free(req);
        return tr.ret(-1);
    }
    qor_free(req);
    desc->t_max = stored.capacity;
    desc->t_count = stored.count;
    // The server's header for the first record; nothing to copy into when none was sent.
    if (records > 0) {
        rdb::put_rec_head(static_cast<uint8_t *>(const_cast<void *>(buffer)), stored.head);
    }
    return tr.ret(0);
}
