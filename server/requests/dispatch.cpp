// The request dispatcher: checks each request against the length its code demands and
// routes it to its handler (tables.cpp, records.cpp, control.cpp, dump_requests.cpp,
// txn.cpp, sqlexec.cpp), which answers it with exactly the reply the clients read.  An
// error reply has the length of the success reply (a zero body), or the length the
// client peeks at when the reply's length varies.
#include <cstring>
#include <new>
#include <utility>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

Server g_server;

namespace {

// Requests that read or change table data: refused while the server is stopped.
bool data_request(int32_t code) {
    switch (code) {
        case RDB_CREATE:
        case RDB_DROP:
        case RDB_OPEN:
        case RDB_INSERT:
        case RDB_FIND:
        case RDB_REWIND:
        case RDB_SEEK:
        case RDB_NUMBER:
        case RDB_COMPRESS:
        case RDB_SQL:
            return true;
        default:
            return false;
    }
}

}  // namespace

int32_t error_length(const Bytes &req) {
    const p_head_t h = port::get_head(req.data());
    rdb::CreateRequest create{};
    // The client of a create reads as many item descriptors as it sent.
    if (h.h_cmd == RDB_CREATE && rdb::decode(req.data(), req.size(), &create) && create.n > 0)
        return rdb::create_reply_size(create.n);
    return rdb::reply_size(h.h_cmd);
}

Served fail(Link &l, const Bytes &req, int err) {
    Bytes reply = reply_of(req, error_length(req), err);
    send(l, reply);
    return Served::done;
}

Served ok(Link &l, Bytes &reply) {
    send(l, reply);
    return Served::done;
}

TableRef def_of(const OpenTable &t) {
    if (t.result) return t.def;
    TableRef def = catalog_find(t.name);
    // A table dropped and made again through another front-end is not the one opened.
    if (def == nullptr || def->generation != t.generation) return nullptr;
    return def;
}

// The user `ud` of this link opened on table `td`.
int find_user(Link &l, uint32_t td, uint32_t ud, User **out) {
    for (User *u : l.users) {
        if (u->addr != ud) continue;
        if (u->table == nullptr || u->table->addr != td) return rdb::E_TABLE;
        *out = u;
        return 0;
    }
    return rdb::E_USER;
}
// The same for a request that carries nothing else.
int opening_of(Link &l, const Bytes &req, User **out) {
    rdb::TableRequest ids{};
    return opening_of(l, req, &ids, out);
}

OpenTable *open_table_named(const std::string &name) {
    for (auto &t : g_server.tables)
        if (!t->result && t->name == name) return t.get();
    return nullptr;
}

// A refusal after which nothing more is read from the peer.
Served refuse_and_cut(Link &l, const Bytes &req, int err) {
    fail(l, req, err);
    l.gone = true;
    return Served::done;
}

OpenTable *table_by_td(uint32_t td) {
    for (auto &t : g_server.tables)
        if (t->addr == td) return t.get();
    return nullptr;
}

Bytes reply_code(int32_t cmd, int32_t total, int32_t err) {
    Bytes b(static_cast<std::size_t>(total), 0);
    p_head_t h{};
    h.h_tag = P_HEAD_TAG;
    h.h_kind = P_KIND_REPLY;
    h.h_err = err;
    h.h_len = total - rdb::HEAD;
    h.h_type = RDB_FAMILY;
    h.h_cmd = cmd;
    port::put_head(b.data(), h);
    return b;
}

Bytes reply_of(const Bytes &request, int32_t total, int32_t err) {
    const p_head_t req = port::get_head(request.data());
    Bytes b = reply_code(req.h_cmd, total, err);
    p_head_t h = port::get_head(b.data());
    h.h_pid = req.h_pid;
    h.h_seq = req.h_seq;
    port::put_head(b.data(), h);
    return b;
}

void send(Link &l, Bytes &reply) {
    if (dbg_fp) {
        qor::Trace tr(M_RDB, "send");
        const p_head_t h = port::get_head(reply.data());
        QOR_NOTE(tr, qor::LV_B, "cmd=%d,err=0x%x,len=%d\n", h.h_cmd, h.h_err, h.h_len + 40);
        tr.ret();
    }
    queue_reply(l, reply);
}

Bytes error_reply(const Bytes &req, int err) {
    return reply_of(req, error_length(req), err);
}

namespace {

// A request that failed half-way (no memory, or a fault of ours) leaves its connection to
// the store in a state nobody knows: it goes, with the link's transaction, and the
// request is refused.  The server and the other links go on.
Served give_up(Link &l, const Bytes &req, int err) REQUIRES(server_lock) {
    qor::Trace tr(M_RDB, "give_up");
    QOR_NOTE(tr, qor::LV_A, "err=0x%x\n", err);
    if (l.session != nullptr) lose_session(l);
    try {
        fail(l, req, err);
    } catch (...) {
        l.gone = true;  // not even the refusal could be made: the link goes
    }
    return tr.ret(Served::done);
}

Served serve_guarded(Link &l, const Bytes &req) REQUIRES(server_lock) {
    try {
        return serve(l, req);
    } catch (const std::bad_alloc &) {
        return give_up(l, req, rdb::E_NOMEM);
    } catch (...) {
        return give_up(l, req, rdb::E_CONFUSED);
    }
}

}  // namespace

Served dispatch(Link &l, const Bytes &req) {
    qor::Trace tr(M_RDB, "dispatch");
    QOR_NOTE(tr, qor::LV_A, "cmd=%d,len=%d\n", port::get_head(req.data()).h_cmd,
             static_cast<int>(req.size()));
    thread_local int depth = 0;
    ++depth;
    Served s = serve_guarded(l, req);
    --depth;
    if (s == Served::parked && l.parked.kind == Parked::none) {
        // A write waits for another link's transaction, within the lock time-out.
        l.parked.kind = Parked::lock;
        l.parked.request = req;
        l.parked.deadline_ms = now_ms() + int64_t{g_server.lock_timeout_s} * 1000;
    }
    // Off the loop, the loop wakes them: they are served on their own links' threads.
    if (depth == 0 && g_server.wake_pending && !serving_off_loop()) wake_parked();
    return tr.ret(s);
}

Served serve(Link &l, const Bytes &req) {
    const p_head_t h = port::get_head(req.data());
    if (h.h_type != RDB_FAMILY) return fail(l, req, rdb::E_PROTO);
    if (!rdb::request_known(h.h_cmd)) return fail(l, req, rdb::E_PROTO);
    const int32_t expected = rdb::request_size(h.h_cmd);
    if (expected >= 0 && static_cast<int64_t>(req.size()) != expected)
        return fail(l, req, rdb::E_INVAL);
    // The link request is where a peer is let in: nothing is served before it.
    if (!l.linked && h.h_cmd != RDB_LINK) return refuse_and_cut(l, req, rdb::E_PROTO);
    if (g_server.stopped && data_request(h.h_cmd)) return fail(l, req, rdb::E_STOP);
    // Control, listing and dumps are answered while the store is out of reach.
    if (data_request(h.h_cmd) || h.h_cmd == RDB_DUMP_RECORD) {
        Session *session = nullptr;
        const int code = session_of(l, &session);
        // Every connection to the store is taken: the request waits as for a lock, from
        // the statement it was to resume with.
        if (code == kBusy) {
            l.parked.sql_next = std::exchange(l.resume, 0);
            return Served::parked;
        }
        if (code != 0) return fail(l, req, code);
    }
    switch (h.h_cmd) {
        case RDB_LINK:
            return do_link(l, req);
        case RDB_UNLINK:
            return do_unlink(l, req);
        case RDB_CREATE:
            return do_create(l, req);
        case RDB_DROP:
            return do_drop(l, req);
        case RDB_OPEN:
            return do_open(l, req);
        case RDB_CLOSE:
            return do_close(l, req);
        case RDB_INSERT:
            return do_insert(l, req);
        case RDB_FIND:
            return do_find(l, req);
        case RDB_REWIND:
            return do_rewind(l, req);
        case RDB_SEEK:
            return do_seek(l, req);
        case RDB_COMPRESS:
            return do_compress(l, req);
        case RDB_EVENT_WAIT:
            return do_event_wait(l, req);
        case RDB_EVENT_CANCEL:
            return do_event_cancel(l, req);
        case RDB_NUMBER:
            return do_number(l, req);
        case RDB_STOP: {
            g_server.stopped = true;
            log_line(LogKind::server, "stop requested by %s", link_text(l).c_str());
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_RESTART:
            return do_restart(l, req);
        case RDB_LIST:
            return do_list(l, req);
        case RDB_SHUTDOWN: {
            g_server.shutting_down = true;
            log_line(LogKind::server, "shutdown requested by %s", link_text(l).c_str());
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_DUMP_POC: {
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_DUMP_INF:
            return do_dump_inf(l, req);
        case RDB_DUMP_RECORD:
            return do_dump_record(l, req);
        case RDB_DUMP_TABLE:
            return do_dump_table(l, req);
        case RDB_DUMP_USR:
            return do_dump_usr(l, req);
        case RDB_DUMP_MEM:
            return do_dump_mem(l, req);
        case RDB_SQL:
            return execute_sql(l, req);
        default:
            return fail(l, req, rdb::E_PROTO);
    }
}

}  // namespace ztserver
