// Sending a batch of records built in the caller's memory.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kInsertHead = 60;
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
    const size_t total = kInsertHead + record_bytes + static_cast<size_t>(names) * 128;
    if (total > static_cast<size_t>(INT32_MAX)) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    auto *req = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(total)));
    if (req == nullptr) {
        qor_errno = rdb::E_NOMEM;
        return tr.ret(-1);
    }
    rdb_head_init(req, RDB_INSERT, static_cast<int>(total));
    port::put_le32(req + 40, desc->td);
    port::put_le32(req + 44, desc->ud);
    port::put_i32(req + 48, flags);
    port::put_i32(req + 52, records);
    port::put_i32(req + 56, names);
    if (record_bytes > 0) std::memcpy(req + kInsertHead, buffer, record_bytes);
    for (int i = 0; i < names; ++i) {
        rdb::copy_bounded(reinterpret_cast<char *>(req + kInsertHead + record_bytes +
                                                   128 * static_cast<size_t>(i)),
                          name[i], 128);
    }
    rdb::Reply<60> reply;
    if (rdb::exchange_fixed(port, req, static_cast<int>(total), reply.bytes, 60) != 0) {
        tr.point("err2");
        qor_free(req);
        return tr.ret(-1);
    }
    qor_free(req);
    desc->t_max = reply.at(40);
    desc->t_count = reply.at(44);
    // The server's header for the first record; nothing to copy into when none was sent.
    if (records > 0)
        std::memcpy(const_cast<void *>(buffer), reply.bytes + 48, sizeof(rdb_rec_head_t));
    return tr.ret(0);
}
