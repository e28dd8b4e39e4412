// Transactions of the links, busy records and the requests parked on them.  Each link
// has its own connection to the store and so its own transaction; the records it changes in
// an open transaction are busy for every other link until it commits or rolls back; a
// link that finds one busy waits for that end with an event wait.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

DbVersion view_of(Link &l) {
    DbVersion v = l.session->version();
    v.epoch = rollback_count();
    return v;
}

int write_begin(Link &l) {
    // Nothing is written on behalf of a transaction the server has already rolled back.
    if (l.txn_lost) return rdb::E_STOP;
    return l.session->write_begin(l.in_txn);
}

int write_end(Link &l, int code) {
    code = l.session->write_end(l.in_txn, code);
    if (code != 0) note_rollback();
    return code;
}

int txn_begin(Link &l) {
    qor::Trace tr(M_RDB, "txn_begin");
    if (l.in_txn) return tr.ret(rdb::E_INVAL);
    if (int code = l.session->begin(); code != 0) return tr.ret(code);
    l.in_txn = true;
    l.txn_lost = false;
    return tr.ret(0);
}

namespace {
void txn_ended(Link &l) {
    l.in_txn = false;
    l.defined.clear();
    l.busy.clear();
}
}  // namespace

int txn_commit(Link &l) {
    qor::Trace tr(M_RDB, "txn_commit");
    if (!l.in_txn) {
        // The server ended the transaction under the client (a restart rolled it back):
        // what it wrote is gone, and saying so once lets the next BEGIN start afresh.
        const bool lost = l.txn_lost;
        l.txn_lost = false;
        return tr.ret(lost ? rdb::E_STOP : 0);
    }
    if (int code = l.session->commit(); code != 0) return tr.ret(code);
    txn_ended(l);
    wake_after_request();
    return tr.ret(0);
}

int txn_rollback(Link &l) {
    qor::Trace tr(M_RDB, "txn_rollback");
    l.txn_lost = false;
    if (!l.in_txn) return tr.ret(0);
    l.session->rollback();
    note_rollback();
    txn_ended(l);
    // A definition made inside the transaction is gone with it.
    reload_catalog(l);
    wake_after_request();
    return tr.ret(0);
}

void mark_busy(Link &l, const TableDef &def, const std::vector<int64_t> &slots, bool added) {
    if (!l.in_txn || slots.empty()) return;
    l.busy[def.name].insert(slots.begin(), slots.end());
    // Best effort: the write itself has succeeded, and a front-end that cannot see it
    // busy reads the record as it was committed.
    l.session->mark_busy(def, slots, added);
}

namespace {
bool waking = false;

// A record of `def` in [from, until) is busy in the open transaction of another link of
// this server.
bool held_by_link(Link &l, const TableDef &def, int64_t from, int64_t until) REQUIRES(server_lock) {
    for (const auto &other : g_server.links) {
        if (other.get() == &l) continue;
        auto it = other->busy.find(def.name);
        if (it == other->busy.end()) continue;
        auto at = it->second.lower_bound(from);
        if (at != it->second.end() && (until < 0 || *at < until)) return true;
    }
    return false;
}

// 1 when busy, 0 when not, kBusy when the store cannot tell now (no connection is free,
// or PostgreSQL has no slot for another).  The answer is remembered for a request that
// parks on it: who can wake it.
int busy_state(Link &l, const TableDef &def, int64_t from, int64_t until) REQUIRES(server_lock) {
    Parked::Why &why = l.parked.why;
    why = Parked::store;
    if (held_by_link(l, def, from, until)) {
        why = Parked::here;
        return 1;
    }
    if (l.session == nullptr) return 0;
    bool elsewhere = false;
    const int code = l.session->busy_elsewhere(def, from, until, &elsewhere);
    if (code == kBusy || code == os_code(EAGAIN)) {
        why = Parked::connection;
        return kBusy;
    }
    if (code != 0 || !elsewhere) return 0;
    why = Parked::elsewhere;
    return 1;
}

// True while a record the link's event wait waits for is still busy, or may be: a wait
// whose store cannot look now goes on waiting rather than tell its client that nothing
// is busy.
bool event_still_busy(Link &l) REQUIRES(server_lock) {
    OpenTable *t = l.parked.table;
    User *waiter = nullptr;
    for (User *u : l.users)
        if (t != nullptr && u->table == t) waiter = u;
    const TableRef def = waiter != nullptr && !t->result ? def_of(*t) : nullptr;
    return def != nullptr && busy_state(l, *def, waiter->cursor, -1) != 0;
}

// Answers the link's event wait once nothing it waits for is busy; false while it waits.
bool end_event_wait(Link &l) REQUIRES(server_lock) {
    if (event_still_busy(l)) {
        l.parked.retry_ms = 0;  // its next timed try, if it has one, is planned anew
        return false;
    }
    Bytes reply = reply_of(l.parked.request, 40, 0);
    addr_free(l.parked.wait_addr);
    l.parked = Parked{};
    send(l, reply);
    return true;
}
// What the store tells of (the end of another front-end's transaction, a connection
// given back) can let it go on.  A wait on the store's own lock is left to its timer:
// a try that takes a connection and gives it back would tell again, round and round.
bool woken_by_store(const Parked &p) {
    return p.why == Parked::elsewhere || p.why == Parked::connection;
}

// Tries the parked requests again: all of them, or (`all` false) those that wait for
// what the store tells of.
void wake(bool all) REQUIRES(server_lock) {
    qor::Trace tr(M_RDB, "wake_parked");
    QOR_NOTE(tr, qor::LV_A, "all=%d\n", all ? 1 : 0);
    // A retried request can end a transaction itself and call back here; the outer
    // round sees its effect on its next pass.
    if (waking) return tr.ret();
    waking = true;
    for (bool again = true; again || g_server.wake_pending || g_server.store_wake_pending;) {
        // A pass after one that served a request keeps its reach; a transaction that
        // ended meanwhile widens it to all.
        all = (again && all) || g_server.wake_pending;
        again = false;
        g_server.wake_pending = false;
        g_server.store_wake_pending = false;
        for (std::size_t i = 0; i < g_server.links.size(); ++i) {
            Link &l = *g_server.links[i];
            if (l.serving) l.missed_wake = true;
            if (l.gone || l.serving || l.parked.kind == Parked::none) continue;
            if (!all && !woken_by_store(l.parked)) continue;
            if (g_server.exclusive != nullptr && g_server.exclusive != &l) continue;
            // Event waits ask no store of a local one: they are answered here.
            const bool here = l.parked.kind == Parked::event && !serving_off_loop();
            if (here ? end_event_wait(l) : run_parked(l)) again = true;
        }
    }
    waking = false;
    tr.ret();
}

constexpr int64_t kFirstRetryMs = 10;
constexpr int64_t kLastRetryMs = 500;

// A wait whose next timed try the loop is to plan or make.
bool timed(const Link &l) REQUIRES(server_lock) {
    if (l.gone || l.serving || l.parked.why == Parked::here) return false;
    const bool lock = l.parked.kind == Parked::lock;
    if (!lock && !(l.parked.kind == Parked::event && l.parked.why == Parked::connection))
        return false;
    return g_server.exclusive == nullptr || g_server.exclusive == &l;
}

// The next try comes twice as late as the one before, never later than kLastRetryMs
// after it, and for a lock wait not at all past its deadline (it then gives up).
void plan_retry(Parked &p, int64_t now) {
    p.backoff_ms = p.backoff_ms == 0 ? kFirstRetryMs : std::min(p.backoff_ms * 2, kLastRetryMs);
    const int64_t at = now + p.backoff_ms;
    p.retry_ms = p.kind != Parked::lock || at < p.deadline_ms ? at : -1;
}
}  // namespace

bool busy_for(Link &l, const TableDef &def, int64_t from, int64_t until) {
    return busy_state(l, def, from, until) == 1;
}

void wake_parked() {
    wake(true);
}

void wake_store_waits() {
    wake(false);
}

void retry_timed() {
    // A request that ended a transaction is still being served: its end wakes every
    // parked request once it is done, and none goes before it.
    if (wake_coming()) return;
    const int64_t now = now_ms();
    for (std::size_t i = 0; i < g_server.links.size(); ++i) {
        Link &l = *g_server.links[i];
        if (!timed(l)) continue;
        if (l.parked.retry_ms == 0) {
            plan_retry(l.parked, now);
        } else if (l.parked.retry_ms > 0 && l.parked.retry_ms <= now) {
            qor::Trace tr(M_RDB, "retry_timed");
            QOR_NOTE(tr, qor::LV_A, "after=%lld\n", static_cast<long long>(l.parked.backoff_ms));
            run_parked(l);
            tr.ret();
        }
    }
}

int64_t next_timed_retry() {
    if (wake_coming()) return -1;
    int64_t next = -1;
    for (const auto &l : g_server.links) {
        if (!timed(*l)) continue;
        // Not planned yet: the loop plans it on its next pass.
        const int64_t at = l->parked.retry_ms == 0 ? now_ms() : l->parked.retry_ms;
        if (at > 0 && (next < 0 || at < next)) next = at;
    }
    return next;
}

void request_starts(Link &l) {
    if (l.parked.kind == Parked::none) l.parked = Parked{};
}

bool retry_parked(Link &l) {
    if (l.parked.kind == Parked::event) return end_event_wait(l);
    if (l.parked.kind != Parked::lock) return true;
    Parked p = std::move(l.parked);
    l.parked = Parked{};
    l.resume = p.sql_next;
    if (dispatch(l, p.request) == Served::done) return true;
    // Still locked: keep the first deadline and the resume point, and wait longer before
    // the next timed try.
    l.parked.deadline_ms = p.deadline_ms;
    l.parked.backoff_ms = p.backoff_ms;
    return false;
}

Served do_event_wait(Link &l, const Bytes &req) {
    rdb::EventRequest event{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &event, &u); code) return fail(l, req, code);
    const TableRef def = u->table->result ? nullptr : def_of(*u->table);
    if (def == nullptr || busy_state(l, *def, u->cursor, -1) == 0) {
        Bytes r = reply_of(req, rdb::reply_size(RDB_EVENT_WAIT), 0);
        return ok(l, r);
    }
    l.parked.kind = Parked::event;
    l.parked.request = req;
    l.parked.table = u->table;
    l.parked.wait_addr = addr_new(ObjKind::wait, rdb::WAIT_RECORD_SIZE);
    return Served::parked;
}

Served do_event_cancel(Link &l, const Bytes &req) {
    if (l.parked.kind == Parked::event) {
        // The wait ends as if its client had been told to terminate.
        Bytes waited = reply_of(l.parked.request, 40, qor::E_SIGTERM);
        addr_free(l.parked.wait_addr);
        l.parked = Parked{};
        send(l, waited);
    }
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

}  // namespace ztserver
