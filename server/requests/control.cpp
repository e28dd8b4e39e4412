// Requests of the links and of the server as a whole: link and unlink, and restart,
// which reopens the database under every link.
#include <cstring>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

Served do_link(Link &l, const Bytes &req) {
    // Once a shutdown has been asked for, no peer is linked: the refusal carries E_STOP and the
    // link stays as it was.
    if (g_server.shutting_down) return fail(l, req, rdb::E_STOP);
    rdb::LinkRequest who{};
    const bool whole = body_of(req, &who);
    const std::string program = whole ? "program " + printable(who.proc, sizeof who.proc) +
                                            " pid " + std::to_string(who.pid)
                                      : "a link request that does not hold";
    // The peer is admitted before the body is checked, so a refused peer is logged and cut even
    // when its link request does not hold.
    if (l.pd != nullptr) {
        std::string peer;
        if (int code = admit_peer(port::socket_of(l.pd), &peer); code != 0) {
            log_line(LogKind::server, "link refused: %s, %s: %s", peer.c_str(), program.c_str(),
                     code_text(code).c_str());
            return refuse_and_cut(l, req, code);
        }
        l.who = peer;
    }
    // A malformed body from an admitted peer fails with E_INVAL but leaves `linked` false, so
    // serve goes on refusing and cutting anything but another link request.
    if (!whole) return fail(l, req, rdb::E_INVAL);
    std::memcpy(l.proc, who.proc, sizeof l.proc);
    l.pid = who.pid;
    std::memcpy(l.port_name, who.port, sizeof l.port_name);
    std::memcpy(l.host, who.host, sizeof l.host);
    l.handle = who.handle;
    l.linked = true;
    l.linked_ms = now_ms();
    log_line(LogKind::link, "link admitted: %s, %s", l.who.c_str(), program.c_str());
    Bytes r = reply_of(req, rdb::reply_size(RDB_LINK), 0);
    return ok(l, r);
}

Served do_unlink(Link &l, const Bytes &req) {
    // Once `linked` is false, any later request other than RDB_LINK is refused and the link cut.
    release_link_objects(l);
    l.linked = false;
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

Served do_restart(Link &l, const Bytes &req) {
    rdb::RestartRequest restart{};
    std::string name;
    if (!body_of(req, &restart) || !text_field(restart.path, &name))
        return fail(l, req, rdb::E_INVAL);
    // Fails while other requests are in flight (this link's own counts as none); exclusive_wanted
    // is then set so the last request to end wakes this one, which dispatch parks as a lock wait
    // with the lock time-out.
    if (!claim_exclusive(l)) return Served::parked;
    const int code = reopen_database(name);
    // Released on success and failure alike, so a failed reopen leaves no link shut out.
    release_exclusive();
    if (code != 0) {
        log_line(LogKind::server, "restart refused (%s, asked by %s): %s", name.c_str(),
                 link_text(l).c_str(), code_text(code).c_str());
        return fail(l, req, code);
    }
    // A successful restart also ends the stop set by RDB_STOP, so data requests are served again.
    g_server.stopped = false;
    log_line(LogKind::server, "restart by %s: database %s", link_text(l).c_str(),
             g_server.path.c_str());
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

int reopen_database(const std::string &name) {
    qor::Trace tr(M_RDB, "reopen_database");
    QOR_NOTE(tr, qor::LV_A, "name=[%s]\n", name.c_str());
    std::unique_ptr<Store> fresh;
    std::unique_ptr<Session> admin;
    std::map<std::string, TableDef> catalog;
    // On failure nothing is swapped: the old store, admin session and link sessions stay.
    if (int code = g_server.store->reopen(name, &fresh, &admin, &catalog); code != 0)
        return tr.ret(code);
    note_rollback();  // every connection is new
    // By number: links may come while a remote store is waited on.  Each connects anew
    // with its next request.
    for (std::size_t i = 0; i < g_server.links.size(); ++i) {
        Link &l = *g_server.links[i];
        if (l.in_txn) l.session->rollback();
        // Its client still thinks the transaction open: its COMMIT must not succeed.
        l.txn_lost = l.in_txn;
        l.in_txn = false;
        l.busy.clear();
        l.session.reset();
    }
    watch_store(*fresh);
    g_server.admin = std::move(admin);
    g_server.store = std::move(fresh);
    g_server.path = g_server.store->where();
    catalog_set(std::move(catalog));
    // Parked requests may go on now; on a worker this counts as a request that ended a
    // transaction, so the loop does the waking.
    wake_after_request();
    return tr.ret(0);
}

}  // namespace ztserver
