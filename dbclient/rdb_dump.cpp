// Diagnostic dumps of the server: its information record, a table's status, a record
// slot, a table's users and raw blocks of its memory by address.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
// Reports a bad link as E_SERVER, the same error rdb_create and rdb_drop give.
bool link_checked(rdb_link_t *link) {
    if (rdb::link_ok(link)) return true;
    qor_errno = rdb::E_SERVER;
    return false;
}
}  // namespace

// The reply is read into a Reply sized by reply_size for the code. Only its header error is used,
// so the caller gets 0 or -1 and no data.
int rdb_dump_poc(rdb_link_t *link) {
    qor::Trace tr(M_RDB, "rdb_dump_poc");
    if (!link_checked(link)) return tr.ret(-1);
    rdb::Request req(RDB_DUMP_POC);
    rdb::Reply reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req, reply));
}

// buffer must hold RDB_INFO_SIZE bytes, because the reply is read straight into it. Decoding into
// info only checks the bytes; info is then discarded.
int rdb_dump_inf(rdb_link_t *link, uint8_t *buffer) {
    qor::Trace tr(M_RDB, "rdb_dump_inf");
    if (!link_checked(link)) return tr.ret(-1);
    rdb::Request req(RDB_DUMP_INF);
    rdb::DumpInfReply info{};
    if (rdb::exchange_fixed(link->l_port, req.bytes, req.size, buffer, RDB_INFO_SIZE) != 0 ||
        !rdb::decode(buffer, RDB_INFO_SIZE, &info)) {
        return tr.ret(-1);
    }
    return tr.ret(0);
}

// slot_head must hold RDB_SLOT_HEAD_SIZE bytes and record must hold t_recsize bytes. A negative
// slot is refused before anything is sent.
int rdb_dump_record(rdb_table_t *desc, int slot, uint8_t *slot_head, uint8_t *record) {
    qor::Trace tr(M_RDB, "rdb_dump_record");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    if (slot < 0) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::Request req(RDB_DUMP_RECORD);
    rdb::encode(req.bytes, rdb::SeekRequest{desc->td, desc->ud, slot});
    int len = 0;
    // exchange_variable allocates the reply, and every exit after this frees it.
    uint8_t *reply = rdb::exchange_variable(port, req, &len);
    if (reply == nullptr) return tr.ret(-1);
    rdb::DumpRecordReply dump{};
    // decode is given t_recsize, the same count copied from dump.record below.
    if (!rdb::decode(reply, static_cast<size_t>(len), desc->t_recsize, &dump)) {
        qor_free(reply);
        return tr.ret(-1);
    }
    std::memcpy(slot_head, dump.slot_head, RDB_SLOT_HEAD_SIZE);
    std::memcpy(record, dump.record, static_cast<size_t>(desc->t_recsize));
    qor_free(reply);
    return tr.ret(0);
}

int rdb_dump_table(rdb_table_t *desc, uint8_t *buffer) {
    qor::Trace tr(M_RDB, "rdb_dump_table");
    rdb::Reply reply;
    rdb::DumpTableReply dump{};
    // table_exchange builds the request from the descriptor through the lambda; only td is sent.
    if (rdb::table_exchange(desc, RDB_DUMP_TABLE, reply,
                            [](const rdb_table_t &d) { return rdb::DumpTableRequest{d.td}; }) !=
            0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &dump)) {
        return tr.ret(-1);
    }
    std::memcpy(buffer, dump.table, RDB_TABLE_DUMP_SIZE);
    return tr.ret(0);
}

// index is sent as given, with no range check on this side. address is optional and left alone
// when null.
int rdb_dump_usr(rdb_table_t *desc, int index, uint8_t *buffer, uint32_t *address) {
    qor::Trace tr(M_RDB, "rdb_dump_usr");
    rdb::Reply reply;
    rdb::DumpUsrReply dump{};
    if (rdb::table_exchange(desc, RDB_DUMP_USR, reply,
                            [index](const rdb_table_t &d) {
                                return rdb::DumpUsrRequest{d.td, index};
                            }) != 0 ||
        !rdb::decode(reply.bytes, static_cast<size_t>(reply.size), &dump)) {
        return tr.ret(-1);
    }
    std::memcpy(buffer, dump.user, RDB_USER_SIZE);
    if (address != nullptr) *address = dump.address;
    return tr.ret(0);
}

// Returns the number of bytes copied into dest, never more than length.
int rdb_dump_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest) {
    qor::Trace tr(M_RDB, "rdb_dump_mem");
    if (!link_checked(link)) return tr.ret(-1);
    if (length < 0) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::Request req(RDB_DUMP_MEM);
    rdb::encode(req.bytes, rdb::DumpMemRequest{address, length});
    int len = 0;
    uint8_t *reply = rdb::exchange_variable(link->l_port, req, &len);
    if (reply == nullptr) return tr.ret(-1);
    rdb::DumpMemReply dump{};
    // A reply claiming more bytes than were asked for is refused with E_CONFUSED instead of being
    // copied. For example, length 16 with dump.n of 20 fails.
    if (!rdb::decode(reply, static_cast<size_t>(len), &dump) || dump.n > length) {
        qor_free(reply);
        qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    std::memcpy(dest, dump.bytes, static_cast<size_t>(dump.n));
    qor_free(reply);
    return tr.ret(dump.n);
}
