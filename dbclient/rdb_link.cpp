// The server link: a connected port carrying one database request at a time.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
dl_link_t rdb_link_list = {&rdb_link_list, &rdb_link_list};
// Filled anew by every rdb_link.
p_attr_t client_attr;
p_attr_t server_attr;

// The link request: who we are, so that the server can show it.
int send_link_request(p_port_t *port, const char *myname) {
    rdb::LinkRequest body{};
    rdb::copy_bounded(body.proc, qor_prog_name, sizeof body.proc);
    body.pid = qor_pid;
    rdb::copy_bounded(body.port, myname, sizeof body.port);
    std::memcpy(body.host, qor_host_name, sizeof body.host);
    body.handle = port->pd_local.r_addr.a_handle;
    rdb::Request req(RDB_LINK);
    rdb::encode(req.bytes, body);
    rdb::Reply reply;
    return rdb::exchange_fixed(port, req, reply);
}

// A failed link after the port was connected: unlinked, and closed once unlinked.
void abandon(p_port_t *port) {
    const int code = qor_errno;
    if (p_disconnect(port) == 0) p_close(port);
    qor_errno = code;
}
}  // namespace

rdb_link_t *rdb_link(const char *myname, const char *name) {
    qor::Trace tr(M_RDB, "rdb_link");
    QOR_NOTE(tr, qor::LV_A, "myname=[%s],name=[%s]\n", myname ? myname : "", name ? name : "");
    if (p_getaddrbyname(myname, &client_attr) != 0 || p_getaddrbyname(name, &server_attr) != 0) {
        return tr.ret<rdb_link_t *>(nullptr);
    }
    client_attr.r_role = P_ROLE_CLIENT;
    p_port_t *port = p_open(&client_attr);
    if (port == nullptr) return tr.ret<rdb_link_t *>(nullptr);
    if (p_connect(port, &server_attr) != 0) {
        const int code = qor_errno;
        p_close(port);
        qor_errno = code;
        return tr.ret<rdb_link_t *>(nullptr);
    }
    if (send_link_request(port, myname) != 0) {
        abandon(port);
        return tr.ret<rdb_link_t *>(nullptr);
    }
    auto *link = static_cast<rdb_link_t *>(qor_zalloc(sizeof(rdb_link_t)));
    if (link == nullptr) {
        qor_errno = rdb::E_NOMEM;
        abandon(port);
        return tr.ret(link);
    }
    link->l_tag = RDB_LINK_TAG;
    rdb::copy_bounded(link->l_name, name, sizeof link->l_name);
    _dl_insert(&link->link, &rdb_link_list);
    _dl_init(&link->l_tables);
    _dl_init(&link->l_results);
    link->l_port = port;
    port->pd_user = link;
    return tr.ret(link);
}

int rdb_unlink(rdb_link_t *link) {
    qor::Trace tr(M_RDB, "rdb_unlink");
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret(-1);
    }
    // A port that went down carries nothing more: the link is over on both sides, and
    // keeping the context open would leave its port and memory with no way to release them.
    if ((link->l_port->i_stat & PD_DOWN) == 0) {
        rdb::Request req(RDB_UNLINK);
        rdb::Reply reply;
        if (rdb::exchange_fixed(link->l_port, req, reply) != 0) return tr.ret(-1);
        if (p_disconnect(link->l_port) != 0) return tr.ret(-1);
    }
    link->l_tag = 0;
    p_close(link->l_port);
    _dl_remove(&link->link);
    qor_free(link);
    return tr.ret(0);
}
