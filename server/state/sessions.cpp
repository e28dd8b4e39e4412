// The store's sessions of the links and of the server itself.  A connection the store
// lost (the database restarted) is replaced on the next request rather than failing every
// request after it; a transaction lost with it is rolled back for its client, whose next
// write and COMMIT fail, as after a restart of this server.
#include "server/state/server.h"

namespace ztserver {

void lose_session(Link &l) {
    qor::Trace tr(M_RDB, "lose_session");
    QOR_NOTE(tr, qor::LV_A, "in_txn=%d\n", l.in_txn ? 1 : 0);
    l.txn_lost = l.txn_lost || l.in_txn;
    l.in_txn = false;
    l.defined.clear();
    // Its records are no longer busy: whoever waits on them goes on.
    if (!l.busy.empty()) wake_after_request();
    l.busy.clear();
    note_rollback();
    l.session.reset();
    tr.ret();
}

int session_of(Link &l, Session **out) {
    if (l.session != nullptr && l.session->lost()) lose_session(l);
    if (l.session == nullptr)
        if (int code = g_server.store->connect(&l.session); code != 0) {
            l.session.reset();
            return code;
        }
    // A store that shares its connections hands one over for the request now.
    if (int code = l.session->ready(); code != 0) {
        // None is free: the one given back next wakes a request that parks on this.
        if (code == kBusy) l.parked.why = Parked::connection;
        return code;
    }
    *out = l.session.get();
    return 0;
}

}  // namespace ztserver
