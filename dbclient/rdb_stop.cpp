// Server control: stop, shut down and restart.
#include <cstring>

#include "dbclient/rdb_intern.h"

namespace {
// Stop and shutdown: refused while this link still has tables open.
int control(rdb_link_t *link, int code) {
    if (!rdb::link_ok(link)) {
        qor_errno = rdb::E_SERVER;
        return -1;
    }
    // A link with any table still open is refused with E_TBUSY before anything is sent, so the
    // server is not asked to stop while this client holds tables.
    if (rdb::first_table(link) != nullptr) {
        qor_errno = rdb::E_TBUSY;
        return -1;
    }
    // Stop and shutdown carry only the header. The Request constructor sizes it from the code's
    // shape and zero-fills it.
    rdb::Request req(code);
    rdb::Reply reply;
    return rdb::exchange_fixed(link->l_port, req, reply);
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
    // The path field fills the restart body, 296 less the 40-byte header, which is 256 bytes.
    // Refusing 256 characters or more keeps a terminator in it. A null path goes out as an
    // all-zero field.
    if (path != nullptr && std::strlen(path) >= 256) {
        qor_errno = rdb::E_INVAL;
        return tr.ret(-1);
    }
    rdb::RestartRequest body{};
    rdb::copy_bounded(body.path, path, sizeof body.path);
    rdb::Request req(RDB_RESTART);
    rdb::encode(req.bytes, body);
    rdb::Reply reply;
    return tr.ret(rdb::exchange_fixed(link->l_port, req, reply));
}
