// Opening and closing a table on a link.
#include <cstring>

#include "dbclient/rdb_intern.h"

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

    rdb::Request req(RDB_OPEN);
    rdb::OpenRequest body{};
    rdb::copy_bounded(body.name, name, sizeof body.name);
    body.handle = rdb::new_client_handle();
    rdb::encode(req.bytes, body);
    int reply_len = 0;
    bool made = false;
    uint8_t *reply = nullptr;
    // The ids are seen before the reply is taken: a reply there is no memory to keep
    // still names an opening the server holds, and only the client can close it.
    uint8_t lead[48];
    const int peeked = p_request(link->l_port, req.bytes, req.size) == 0
                           ? p_peek(link->l_port, lead, sizeof lead, 1)
                           : -1;
    if (peeked >= 0) {
        reply = rdb::read_variable(link->l_port, rdb::reply_size(RDB_OPEN), &reply_len, &made);
        rdb::OpenLead ids{};
        if (reply == nullptr && qor_errno == rdb::E_NOMEM &&
            rdb::decode_lead(lead, static_cast<size_t>(peeked), &ids) &&
            port::get_head(lead).h_err == 0) {
            rdb::release_opening(link->l_port, ids.td, ids.ud);
        }
    }
    if (reply == nullptr) {
        // A reply buffer that was made (a reply carrying an error, for one) is gone already.
        if (made) tr.point("err3");
        tr.point("err2");
        rdb::free_table(desc);
        return tr.ret<rdb_table_t *>(nullptr);
    }
    rdb::OpenReply opened{};
    const bool decoded = rdb::decode(reply, static_cast<size_t>(reply_len), &opened);
    if (!decoded || rdb::describe(desc, opened) != 0) {
        // The server holds the opening its reply names; without a descriptor nothing
        // would ever close it.
        if (decoded) rdb::release_opening(link->l_port, opened.td, opened.ud);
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
        rdb::Reply reply;
        if (rdb::table_exchange(desc, RDB_CLOSE, reply, rdb::ids) != 0) return tr.ret(-1);
    }
    _dl_remove(&desc->link);
    rdb::free_table(desc);
    return tr.ret(0);
}

namespace rdb {
void release_opening(p_port_t *port, uint32_t td, uint32_t ud) {
    const int reason = qor_errno;
    Request req(RDB_CLOSE);
    encode(req.bytes, TableRequest{td, ud});
    Reply reply;
    exchange_fixed(port, req, reply);
    qor_errno = reason;
}
}  // namespace rdb
