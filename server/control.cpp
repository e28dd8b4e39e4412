// Requests of the links and of the server as a whole: link and unlink, and restart,
// which reopens the database under every link.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "server/requests.h"
#include "server/server.h"
#include "server/store.h"

namespace ztserver {

// Refused with E_STOP once shutdown has begun. When the link has a peer descriptor, admit_peer
// judges it by its read side, and a refusal there also cuts the link. The proc, port and host
// fields are copied at their full fixed widths, so any terminating NUL comes from the client.
Served do_link(Link &l, const Bytes &req) {
    if (g_server.shutting_down) return fail(l, req, rdb::E_STOP);
    if (l.pd != nullptr)
        if (int code = admit_peer(l.pd->i_rfd); code != 0) return refuse_and_cut(l, req, code);
    rdb::LinkRequest who{};
    if (!body_of(req, &who)) return fail(l, req, rdb::E_INVAL);
    std::memcpy(l.proc, who.proc, sizeof l.proc);
    l.pid = who.pid;
    std::memcpy(l.port_name, who.port, sizeof l.port_name);
    std::memcpy(l.host, who.host, sizeof l.host);
    l.handle = who.handle;
    l.linked = true;
    Bytes r = reply_of(req, rdb::reply_size(RDB_LINK), 0);
    return ok(l, r);
}

// Openings, any parked wait and an open transaction are all released before the link is marked
// unlinked.
Served do_unlink(Link &l, const Bytes &req) {
    release_link_objects(l);
    l.linked = false;
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

// An empty path restarts on the current database. Any other path goes through
// database_in_data_dir, which may rewrite it. The stopped flag is cleared only after the reopen
// succeeds.
Served do_restart(Link &l, const Bytes &req) {
    rdb::RestartRequest restart{};
    std::string path;
    if (!body_of(req, &restart) || !text_field(restart.path, &path))
        return fail(l, req, rdb::E_INVAL);
    if (path.empty()) {
        path = g_server.path;
    } else if (int code = database_in_data_dir(path, &path); code != 0) {
        return fail(l, req, code);
    }
    if (int code = reopen_database(path); code != 0) return fail(l, req, code);
    g_server.stopped = false;
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

// The new file is opened and its catalogue loaded before any link is touched, so a failure leaves
// every link on its old connection. After that, each link loses its transaction and busy marks and
// gets a fresh connection. A link whose connection cannot open is marked gone; its code is
// returned while the other links go on.
int reopen_database(const std::string &path) {
    qor::Trace tr(M_RDB, "reopen_database");
    QOR_NOTE(tr, qor::LV_A, "path=[%s]\n", path.c_str());
    sqlite3 *fresh = nullptr;
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    int code = db_create_file(path);
    if (code == 0) code = db_open(path, &fresh);
    std::map<std::string, TableDef> catalog;
    if (code == 0) code = load_catalog(fresh, &catalog);
    if (code != 0) {
        db_close(fresh);
        // A refused restart leaves no file of its own behind.
        if (!existed)
            for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
        return tr.ret(code);
    }
    note_rollback();  // every connection is new
    for (auto &l : g_server.links) {
        if (l->in_txn) exec(l->db, "ROLLBACK");
        // Its client still thinks the transaction open: its COMMIT must not succeed.
        l->txn_lost = l->in_txn;
        l->in_txn = false;
        l->busy.clear();
        db_close(l->db);
        l->db = nullptr;
    }
    db_close(g_server.admin);
    g_server.admin = fresh;
    g_server.path = path;
    g_server.catalog = std::move(catalog);
    int result = 0;
    for (auto &l : g_server.links)
        if (int code = db_open(path, &l->db); code != 0) {
            result = code;
            l->gone = true;
        }
    // Parked requests may now proceed on the new connections, so dispatch wakes them when it
    // finishes.
    g_server.wake_pending = true;
    return tr.ret(result);
}

}  // namespace ztserver
