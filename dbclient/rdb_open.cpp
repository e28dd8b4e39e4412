// Opening and closing a table on a link.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
constexpr int kOpenSize = 172;
constexpr int kOpenReplyHead = 64;

// Takes the table's description from an open reply that has been checked for length.
int describe(rdb_table_t *desc, const uint8_t *reply, int reply_len) {
    const int n = port::get_i32(reply + 60);
    const int32_t recsize = port::get_i32(reply + 56);
    if (n < 0 || static_cast<long>(kOpenReplyHead) + 180L * n != reply_len) {
        qor_errno = rdb::E_CONFUSED;
        return -1;
    }
    desc->t_items = rdb::decode_items(reply + kOpenReplyHead, n, recsize);
    if (desc->t_items == nullptr) return -1;
    desc->td = port::get_le32(reply + 40);
    desc->ud = port::get_le32(reply + 44);
    desc->t_max = port::get_i32(reply + 48);
    desc->t_count = port::get_i32(reply + 52);
    desc->t_recsize = recsize;
    return 0;
}
}  // namespace

rdb_table_t *rdb_open(rdb_link_t *link, const char *name) {
    qor::Trace tr(M_RDB, "rdb_open");
    if (name == nullptr || std::strlen(name) > 128) {
        qor_errno = rdb::E_INVAL;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret<rdb_table_t *>(nullptr);
    }
    rdb_table_t *desc = rdb::new_table();
    if (desc == nullptr) return tr.ret(desc);

    rdb::Request<kOpenSize> req(RDB_OPEN);
    req.put_text(40, name, 128);
    req.put_u(168, rdb::new_client_handle());
    int reply_len = 0;
    bool made = false;
    uint8_t *reply =
        rdb::exchange_variable(link->l_port, req.bytes, kOpenSize, rdb::HEAD, &reply_len, &made);
    if (reply == nullptr) {
        // A reply buffer that was made (a reply carrying an error, for one) is gone already.
        if (made) tr.point("err3");
        tr.point("err2");
        rdb::free_table(desc);
        return tr.ret<rdb_table_t *>(nullptr);
    }
    if (describe(desc, reply, reply_len) != 0) {
        tr.point("err3");
        qor_free(reply);
        tr.point("err2");
        rdb::free_table(desc);
        return tr.ret<rdb_table_t *>(nullptr);
    }
    qor_free(reply);
    rdb::copy_bounded(desc->t_name, name, sizeof desc->t_name);
    desc->t_link = link;
    _dl_insert(&desc->link, &link->l_tables);
    QOR_NOTE(tr, qor::LV_A, "REMOTE(td=0x%x,ud=0x%x\n", desc->td, desc->ud);
    return tr.ret(desc);
}

int rdb_close(rdb_table_t *desc) {
    qor::Trace tr(M_RDB, "rdb_close");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    // On a port that went down the server has already let the table go; the descriptor
    // is released here or never.
    if ((port->i_stat & PD_DOWN) == 0) {
        rdb::Request<48> req(RDB_CLOSE);
        req.put_u(40, desc->td);
        req.put_u(44, desc->ud);
        rdb::Reply<40> reply;
        if (rdb::exchange_fixed(port, req.bytes, 48, reply.bytes, 40) != 0) return tr.ret(-1);
    }
    _dl_remove(&desc->link);
    rdb::free_table(desc);
    return tr.ret(0);
}
