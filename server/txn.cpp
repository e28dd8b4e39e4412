// Transactions of the links, busy records and the requests parked on them.  Each link
// has its own connection to the store and so its own transaction; the records it changes in
// an open transaction are busy for every other link until it commits or rolls back; a
// link that finds one busy waits for that end with an event wait.
#include <chrono>

#include "server/requests.h"
#include "server/server.h"

namespace ztserver {

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
int64_t rollback_epoch = 0;
}  // namespace

void note_rollback() {
    ++rollback_epoch;
}

int64_t rollback_count() {
    return rollback_epoch;
}

DbVersion view_of(Link &l) {
    DbVersion v = l.session->version();
    v.epoch = rollback_epoch;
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
    l.defined = false;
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
    g_server.wake_pending = true;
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
    reload_catalog();
    g_server.wake_pending = true;
    return tr.ret(0);
}

void mark_busy(Link &l, const std::string &table, int64_t slot) {
    if (l.in_txn) l.busy[table].insert(slot);
}

bool busy_for(const Link &l, const std::string &table, int64_t from, int64_t until) {
    for (const auto &other : g_server.links) {
        if (other.get() == &l) continue;
        auto it = other->busy.find(table);
        if (it == other->busy.end()) continue;
        auto at = it->second.lower_bound(from);
        if (at != it->second.end() && (until < 0 || *at < until)) return true;
    }
    return false;
}

namespace {
bool waking = false;
}

void wake_parked() {
    qor::Trace tr(M_RDB, "wake_parked");
    // A retried request can end a transaction itself and call back here; the outer
    // round sees its effect on its next pass.
    if (waking) return tr.ret();
    waking = true;
    for (bool again = true; again || g_server.wake_pending;) {
        again = false;
        g_server.wake_pending = false;
        for (std::size_t i = 0; i < g_server.links.size(); ++i) {
            Link &l = *g_server.links[i];
            if (l.gone || l.parked.kind == Parked::none) continue;
            if (l.parked.kind == Parked::event) {
                User *waiter = nullptr;
                for (User *u : l.users)
                    if (u->table == l.parked.table) waiter = u;
                if (waiter != nullptr && l.parked.table != nullptr &&
                    busy_for(l, l.parked.table->name, waiter->cursor, -1))
                    continue;
                Bytes reply = reply_of(l.parked.request, 40, 0);
                addr_free(l.parked.wait_addr);
                l.parked = Parked{};
                send(l, reply);
                again = true;
                continue;
            }
            Parked p = std::move(l.parked);
            l.parked = Parked{};
            l.resume = p.sql_next;
            if (dispatch(l, p.request) == Served::parked) {
                // Still locked: keep the first deadline and the resume point.
                l.parked.deadline_ms = p.deadline_ms;
            } else {
                again = true;
            }
        }
    }
    waking = false;
    tr.ret();
}

Served do_event_wait(Link &l, const Bytes &req) {
    rdb::EventRequest event{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &event, &u); code) return fail(l, req, code);
    if (u->table->result || !busy_for(l, u->table->name, u->cursor, -1)) {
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
