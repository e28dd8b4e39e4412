// The calls that never wait: accepting a connection and linking it once its request has
// come, filing what has arrived, and writing as much as a socket takes.  An event loop
// serving many stream ports builds on them, so that a silent or slow peer delays
// nobody but itself.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "transport/p_intern.h"

using namespace port;

namespace {

int fail(const qor::Trace &tr, int code) {
    qor_errno = code;
    return tr.ret(-1);
}

bool open_stream(const p_port_t *pd) {
    return live(pd) && is_stream(pd) && has(pd, PD_OPEN) && !has(pd, PD_DOWN);
}

// The listening socket is made non-blocking once, so that a connection that goes away
// between the readiness report and accept() cannot stop the caller.
int accept_now(int lfd, int *fd) {
    const int flags = fcntl(lfd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0))
        return sys_code();
    for (;;) {
        *fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (*fd >= 0) return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return E_NODATA;
        if (errno == ECONNABORTED) continue;
        if (errno == EINTR) {
            if (term_pending()) return qor_errno;
            continue;
        }
        return sys_code();
    }
}

}  // namespace

p_port_t *p_accept_nowait(p_port_t *lpd) {
    qor::Trace tr(M_LINK, "p_accept_nowait");
    LinkLock lock;
    auto fail_null = [&tr](int code) {
        qor_errno = code;
        return tr.ret(static_cast<p_port_t *>(nullptr));
    };
    if (!live(lpd)) return fail_null(E_PORT);
    if (!is_listening(lpd) || has(lpd, PD_DOWN) || lpd->i_rfd < 0) return fail_null(E_LINK);
    int fd = -1;
    if (int code = accept_now(lpd->i_rfd, &fd); code != 0) return fail_null(code);
    p_port_t *pd = new_accepted(lpd);
    if (pd == nullptr) {
        close(fd);
        return fail_null(E_NOMEM);
    }
    pd->i_sfd = pd->i_rfd = fd;
    pd->i_stat = PD_OPEN;
    _dl_insert(pd, &_p_port_list);
    return tr.ret(pd);
}

int p_accept_link(p_port_t *pd) {
    qor::Trace tr(M_LINK, "p_accept_link");
    LinkLock lock;
    if (!open_stream(pd)) return fail(tr, E_DOWN);
    if (has(pd, PD_LINKED)) return fail(tr, E_BUSY);
    if (_p_data_packet(pd, P_KIND_REQUEST) == nullptr) return fail(tr, E_NODATA);
    std::array<uint8_t, LINK_SIZE> bytes{};
    int code = take_link_request(pd, bytes.data());
    if (code == 0) code = answer_stream_link(pd, bytes.data());
    if (code != 0) return fail(tr, code);
    link_accepted(pd);
    return tr.ret(0);
}

int p_input(p_port_t *pd, int max_packets) {
    qor::Trace tr(M_LINK, "p_input");
    LinkLock lock;
    if (!open_stream(pd)) return fail(tr, E_DOWN);
    int filed = 0;
    while (filed < max_packets) {
        // Zero wait: only what is there now.  A control byte is recorded (PD_CNTL) for
        // p_cntl_recv and the reading goes on.
        const int code = __p_event_tcp(pd, 0);
        if (code == 0) {
            ++filed;
        } else if (code == E_TIMEOUT) {
            break;
        } else if (code != E_CNTL) {
            return fail(tr, code);
        }
    }
    return tr.ret(filed);
}

int p_input_partial(const p_port_t *pd) {
    if (pd == nullptr || pd->pd_in == nullptr) return 0;
    return static_cast<int>(pd->pd_in->in_have);
}

int p_reply_nowait(p_port_t *pd, void *packet, int length) {
    qor::Trace tr(M_LINK, "p_reply_nowait");
    LinkLock lock;
    if (int code = stamp_reply(pd, packet, length, tr); code != 0) return fail(tr, code);
    if (!is_stream(pd)) return fail(tr, E_LINK);
    if (has(pd, PD_DOWN)) return fail(tr, E_DOWN);
    if (has(pd, PD_CNTL)) return fail(tr, E_CNTL);
    std::size_t sent = 0;
    if (int code = __p_send_some(pd, packet, static_cast<std::size_t>(length), &sent); code != 0)
        return fail(tr, code);
    return tr.ret(static_cast<int>(sent));
}

int p_output(p_port_t *pd, const void *bytes, int length) {
    qor::Trace tr(M_LINK, "p_output");
    LinkLock lock;
    if (!open_stream(pd) || !has(pd, PD_LINKED)) return fail(tr, E_DOWN);
    if (length < 0 || (bytes == nullptr && length > 0)) return fail(tr, E_LINK);
    std::size_t sent = 0;
    if (int code = __p_send_some(pd, bytes, static_cast<std::size_t>(length), &sent); code != 0)
        return fail(tr, code);
    return tr.ret(static_cast<int>(sent));
}

int p_abort(p_port_t *pd) {
    qor::Trace tr(M_LINK, "p_abort");
    LinkLock lock;
    if (!live(pd) || !is_stream(pd)) return fail(tr, E_PORT);
    if (pd->i_sfd >= 0) {
        // Closing with a zero linger resets the connection at once, whatever is still
        // queued either way.
        const linger now{1, 0};
        setsockopt(pd->i_sfd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    mark_down(pd);
    return tr.ret(0);
}
