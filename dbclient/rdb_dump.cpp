// Diagnostic dumps of the server: its information record, a table's status, a record
// slot, a table's users and raw blocks of its memory by address.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
bool link_checked(rdb_link_t *link) {
    if (rdb::link_ok(link)) return true;
    qor_errno = rdb::E_SERVER;
    return false;
}
}  // namespace

int rdb_dump_poc(rdb_link_t *link) {
    qor::Trace tr(M_RDB, "rdb_dump_poc");
    if (!link_checked(link)) return tr.ret(-1);
    rdb::Request<40> req(RDB_DUMP_POC);
    rdb::Reply<40> reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req.bytes, 40, reply.bytes, 40));
}

int rdb_dump_inf(rdb_link_t *link, uint8_t *buffer) {
    qor::Trace tr(M_RDB, "rdb_dump_inf");
    if (!link_checked(link)) return tr.ret(-1);
    rdb::Request<40> req(RDB_DUMP_INF);
    if (rdb::exchange_fixed(link->l_port, req.bytes, 40, buffer, RDB_INFO_SIZE) != 0) {
        return tr.ret(-1);
    }
    // At most 16 memory segments fit the record.
    const int segments = port::get_i32(buffer + 40 + 532);
    if (segments < 0 || segments > 16) {
        qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    return tr.ret(0);
}

int rdb_dump_record(rdb_table_t *desc, int slot, uint8_t *slot_head, uint8_t *record) {
    qor::Trace tr(M_RDB, "rdb_dump_record");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    if (slot < 0) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::Request<52> req(RDB_DUMP_RECORD);
    req.put_u(40, desc->td);
    req.put_u(44, desc->ud);
    req.put(48, slot);
    int len = 0;
    uint8_t *reply = rdb::exchange_variable(port, req.bytes, 52, 56, &len);
    if (reply == nullptr) return tr.ret(-1);
    if (static_cast<long>(len) != 56L + desc->t_recsize) {
        qor_free(reply);
        qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    std::memcpy(slot_head, reply + 40, RDB_SLOT_HEAD_SIZE);
    std::memcpy(record, reply + 56, static_cast<size_t>(desc->t_recsize));
    qor_free(reply);
    return tr.ret(0);
}

int rdb_dump_table(rdb_table_t *desc, uint8_t *buffer) {
    qor::Trace tr(M_RDB, "rdb_dump_table");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    rdb::Request<44> req(RDB_DUMP_TABLE);
    req.put_u(40, desc->td);
    rdb::Reply<40 + RDB_TABLE_DUMP_SIZE> reply;
    if (rdb::exchange_fixed(port, req.bytes, 44, reply.bytes, sizeof reply.bytes) != 0) {
        return tr.ret(-1);
    }
    std::memcpy(buffer, reply.bytes + 40, RDB_TABLE_DUMP_SIZE);
    return tr.ret(0);
}

int rdb_dump_usr(rdb_table_t *desc, int index, uint8_t *buffer, uint32_t *address) {
    qor::Trace tr(M_RDB, "rdb_dump_usr");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    rdb::Request<48> req(RDB_DUMP_USR);
    req.put_u(40, desc->td);
    req.put(44, index);
    rdb::Reply<1648> reply;
    if (rdb::exchange_fixed(port, req.bytes, 48, reply.bytes, sizeof reply.bytes) != 0) {
        return tr.ret(-1);
    }
    std::memcpy(buffer, reply.bytes + 40, RDB_USER_SIZE);
    if (address != nullptr) *address = reply.at_u(1640);
    return tr.ret(0);
}

int rdb_dump_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest) {
    qor::Trace tr(M_RDB, "rdb_dump_mem");
    if (!link_checked(link)) return tr.ret(-1);
    if (length < 0) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::Request<48> req(RDB_DUMP_MEM);
    req.put_u(40, address);
    req.put(44, length);
    int len = 0;
    uint8_t *reply = rdb::exchange_variable(link->l_port, req.bytes, 48, 44, &len);
    if (reply == nullptr) return tr.ret(-1);
    const int n = len >= 44 ? port::get_i32(reply + 40) : -1;
    if (n < 0 || n > length || 44L + n != len) {
        qor_free(reply);
        qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    std::memcpy(dest, reply + 44, static_cast<size_t>(n));
    qor_free(reply);
    return tr.ret(n);
}
