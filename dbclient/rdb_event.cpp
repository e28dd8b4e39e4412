// Waiting for an event of a table (a busy record set free), with cancellation when the
// process is asked to terminate.
#include "dbclient/rdb_intern.h"

namespace {
int send_event(p_port_t *port, int code, const rdb_table_t *desc, int event, int argument) {
    rdb::Request req(code);
    rdb::encode(req.bytes, rdb::EventRequest{event, argument, desc->td, desc->ud});
    return p_request(port, req.bytes, req.size);
}

// Takes replies off the port until the one answering the cancel (or a read fails).
void drain_until_cancel_reply(p_port_t *port, const qor::Trace &tr) {
    for (;;) {
        rdb::Reply reply;
        int got = rdb::HEAD;
        if (p_response(port, reply.bytes, &got) != 0) {
            QOR_NOTE(tr, qor::LV_A, "qor_errno(0x%x)\n", qor_errno);
            return;
        }
        if (got >= rdb::HEAD && port::get_head(reply.bytes).h_cmd == RDB_EVENT_CANCEL) return;
    }
}
}  // namespace

int rdb_event(rdb_table_t *desc, int event, int argument) {
    qor::Trace tr(M_RDB, "rdb_event");
    p_port_t *port = rdb::table_port(desc);
    if (port == nullptr) return tr.ret(-1);
    if (send_event(port, RDB_EVENT_WAIT, desc, event, argument) != 0) return tr.ret(-1);
    for (;;) {
        rdb::Reply reply;
        int got = rdb::HEAD;
        if (p_response(port, reply.bytes, &got) == 0) {
            const int err = port::get_head(reply.bytes).h_err;
            QOR_NOTE(tr, qor::LV_A, "p_response(0),h_err=0x%x\n", err);
            qor_errno = got == rdb::HEAD ? err : rdb::E_CONFUSED;
            return tr.ret(qor_errno == 0 ? 0 : -1);
        }
        QOR_NOTE(tr, qor::LV_A, "qor_errno(0x%x)\n", qor_errno);
        if (qor_errno == port::E_TIMEOUT) continue;  // the wait has no limit
        if (qor_errno == qor::E_SIGTERM) break;
        if (qor_errno == port::E_BUFSIZE) qor_errno = rdb::E_CONFUSED;
        return tr.ret(-1);
    }
    // Asked to terminate: cancel the wait and take its replies off the port.
    if (send_event(port, RDB_EVENT_CANCEL, desc, event, argument) != 0) return tr.ret(-1);
    drain_until_cancel_reply(port, tr);
    return tr.ret(-1);
}
