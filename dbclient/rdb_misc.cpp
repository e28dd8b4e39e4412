// Moving the read position, the record counts, the record size and user records.
#include "dbclient/rdb_intern.h"

int rdb_rewind(rdb_table_t *desc) {
    qor::Trace tr(M_RDB, "rdb_rewind");
    rdb::Reply reply;
    return tr.ret(rdb::table_exchange(desc, RDB_REWIND, reply, rdb::ids));
}

int rdb_seek(rdb_table_t *desc, int position) {
    qor::Trace tr(M_RDB, "rdb_seek");
    rdb::Reply reply;
    return tr.ret(rdb::table_exchange(desc, RDB_SEEK, reply, [position](const rdb_table_t &d) {
        return rdb::SeekRequest{d.td, d.ud, position};
    }));
}

int rdb_number(rdb_table_t *desc, int mode) {
    qor::Trace tr(M_RDB, "rdb_number");
    rdb::Reply reply;
    rdb::NumberReply counts{};
    if (rdb::table_exchange(desc, RDB_NUMBER, reply, rdb::ids) != 0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &counts)) {
        return tr.ret(-1);
    }
    desc->t_max = counts.capacity;
    desc->t_count = counts.count;
    switch (mode) {
        case 0:
            return tr.ret(desc->t_max);
        case 1:
            return tr.ret(desc->t_count);
        case 2:
            return tr.ret(desc->t_max - desc->t_count);
        default:
            qor_errno = rdb::E_INVAL;
            return tr.ret(-1);
    }
}

int rdb_record_size(rdb_table_t *desc) {
    if (!rdb::table_ok(desc)) {
        qor_errno = rdb::E_TABLE;
        return -1;
    }
    return desc->t_recsize;
}

void *r_usr_alloc() {
    qor::Trace tr(M_RDB, "r_usr_alloc");
    auto *user = static_cast<uint8_t *>(qor_zalloc(RDB_USER_SIZE));
    if (user == nullptr) return tr.ret<void *>(nullptr);
    // The four list heads have the server's 32-bit layout and cannot point at themselves
    // here: all-zero heads count as empty.
    rdb::UserRecord fresh{};
    fresh.tag = RDB_USER_TAG;
    fresh.limit = 50;
    rdb::encode(user, fresh);
    QOR_NOTE(tr, qor::LV_A, "up=0x%lx\n", reinterpret_cast<unsigned long>(user));
    return tr.ret<void *>(user);
}

void r_usr_free(void *user) {
    qor::Trace tr(M_RDB, "r_usr_free");
    QOR_NOTE(tr, qor::LV_A, "up=0x%lx\n", reinterpret_cast<unsigned long>(user));
    if (user != nullptr) {
        // Cleared whole, tag included, so that a stale pointer is not taken for a user.
        rdb::encode(static_cast<uint8_t *>(user), rdb::UserRecord{});
        qor_free(user);
    }
    tr.ret();
}
