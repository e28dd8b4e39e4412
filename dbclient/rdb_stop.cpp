// Server control: stop, shut down, restart, and the list of tables.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
// Stop and shutdown: refused while this link still has tables open.
int control(rdb_link_t *link, int code) {
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return -1;
    }
    if (rdb::first_table(link) != nullptr) {
        qor_errno = rdb::E_TBUSY;
        return -1;
    }
    rdb::Request<40> req(code);
    rdb::Reply<40> reply;
    return rdb::exchange_fixed(link->l_port, req.bytes, 40, reply.bytes, 40);
}
}  // namespace

int rdb_stop(rdb_link_t *link) {
    qor::Trace tr(M_RDB, "rdb_stop");
    return tr.ret(control(link, RDB_STOP));
}

int rdb_shutdown(rdb_link_t *link) {
    qor::Trace tr(M_RDB, "rdb_shutdown");
    return tr.ret(control(link, RDB_SHUTDOWN));
}

int rdb_restart(rdb_link_t *link, const char *path) {
    qor::Trace tr(M_RDB, "rdb_restart");
    QOR_NOTE(tr, qor::LV_A, "path-name = (%s)\n", path != nullptr ? path : "");
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret(-1);
    }
    if (path != nullptr && std::strlen(path) >= 256) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::Request<296> req(RDB_RESTART);
    req.put_text(40, path, 256);
    rdb::Reply<40> reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req.bytes, 296, reply.bytes, 40));
}

int rdb_list(rdb_link_t *link, uint8_t **reply) {
    qor::Trace tr(M_RDB, "rdb_list");
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return tr.ret(-1);
    }
    rdb::Request<40> req(RDB_LIST);
    int len = 0;
    uint8_t *list = rdb::exchange_variable(link->l_port, req.bytes, 40, 40, &len);
    if (list == nullptr) return tr.ret(-1);
    const int n = len >= 44 ? port::get_i32(list + 40) : -1;
    if (n < 0 || 44L + static_cast<long>(RDB_LIST_ENTRY_SIZE) * n != len) {
        qor_free(list);
        qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    *reply = list;
    return tr.ret(0);
}
