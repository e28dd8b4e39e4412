// The packet layer: one packet out (_p_send), one packet of given kinds in (_p_recv),
// a look at the next packet (_p_peek), and the wait over all ports (_p_select).  Below
// it the stream transport moves packets back to back over a TCP connection; a single
// out-of-band byte is a control message.  Datagram ports are carried by p_dgram.cpp.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <vector>

#include "transport/p_intern.h"

volatile sig_atomic_t _link_lock = 0;

namespace port {
namespace {

std::size_t g_max_body = DEFAULT_MAX_BODY;
constexpr int CLASS0_EIO = 5;  // "I/O error": a failure whose errno has no code

// Reads the waiting out-of-band byte into pd_cntl.  0 when one was taken.  A failed
// read leaves PD_CNTL clear; PD_EXCEPT is set either way so that the same urgent
// condition is not reported again before the next packet header.
int take_cntl(p_port_t *pd, const qor::Trace &tr, const char *note) {
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = recv(pd->i_rfd, &byte, 1, MSG_OOB);
    } while (n < 0 && errno == EINTR && !term_pending());
    pd->i_stat |= PD_EXCEPT;
    if (n != 1) return n < 0 ? sys_code() : E_CNTL;
    pd->pd_cntl = static_cast<signed char>(byte);
    pd->i_stat |= PD_CNTL;
    QOR_NOTE(tr, qor::LV_A, "%s", note);
    return 0;
}

bool selectable(const p_port_t *pd, int dgram_only) {
    if (pd->i_id != P_PORT_TAG || !has(pd, PD_OPEN) || has(pd, PD_DOWN) || pd->i_rfd < 0)
        return false;
    if (dgram_only && !is_dgram(pd)) return false;
    // A datagram socket carries link requests, replies and acknowledgements before and
    // after the link itself, so every open datagram port is watched.
    return is_dgram(pd) || has(pd, PD_LINKED) || is_listening(pd);
}

}  // namespace

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int remaining_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    return static_cast<int>(std::clamp<int64_t>(deadline - now_ms(), 0, INT_MAX));
}

std::size_t set_max_body(std::size_t bytes) {
    std::size_t old = g_max_body;
    g_max_body = std::min<std::size_t>(bytes, INT32_MAX - HEAD_SIZE);
    return old;
}
std::size_t max_body() {
    return g_max_body;
}

int32_t now_s() {
    return static_cast<int32_t>(std::time(nullptr));
}

int sys_code() {
    int code = qor_unix_errno();
    return code != 0 ? code : CLASS0_EIO;
}

bool term_pending() {
    return qor_isterm() != 0;
}

int wait_fd(int fd, short events, int timeout_ms, short *revents) {
    const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
    // A descriptor that is ready needs no wait, so it is served even after a terminate
    // request (the cancel of a wait is sent, and replies already here are read, that
    // way).  Before actually blocking the request is checked: one that arrived just
    // before the wait would otherwise be noticed only when a later signal interrupts it.
    bool blocking = false;
    for (;;) {
        if (blocking && term_pending()) return qor_errno;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, blocking ? remaining_ms(deadline) : 0);
        if (n > 0) {
            *revents = p.revents;
            return 0;
        }
        if (n == 0 && (blocking || timeout_ms == 0)) return E_TIMEOUT;
        if (n < 0 && errno != EINTR) return sys_code();
        blocking = true;
    }
}

void mark_down(p_port_t *pd) {
    pd->i_stat |= PD_DOWN;
    pd->i_stat &= ~PD_LINKED;
}

bool is_listening(const p_port_t *pd) {
    return is_stream(pd) && pd->pd_local.r_role == P_ROLE_SERVER && !has(pd, PD_LINKED) &&
           pd->pd_local.r_backlog != 0 && pd->pd_local.r_addr.a_id != -1;
}

}  // namespace port

using namespace port;

// ---------------------------------------------------------------------------------
// Packet layer.

int _p_send(p_port_t *pd, const void *packet, std::size_t length) {
    qor::Trace tr(M_LINK, "_p_send");
    if (has(pd, PD_DOWN)) return tr.ret(E_DOWN);
    if (has(pd, PD_CNTL)) return tr.ret(E_CNTL);
    if (length < HEAD_SIZE) return tr.ret(E_PACKET);
    const p_head_t head = get_head(static_cast<const uint8_t *>(packet));
    {
        PacketInFlight in_flight(pd, head);
        if (int code = __p_send(pd, packet, length, &pd->pd_remote.r_addr); code != 0)
            return tr.ret(code);
    }
    // Stream ports are done once the bytes are written; a datagram packet has arrived
    // only when the receiving program has taken it and said so.
    if (is_stream(pd)) return tr.ret(0);
    return tr.ret(__p_wait_pkt_ack(pd, head));
}

int _p_recv(p_port_t *pd, void *buffer, std::size_t *length, int mask) {
    qor::Trace tr(M_LINK, "_p_recv");
    if (has(pd, PD_DOWN)) return tr.ret(E_DOWN);
    p_qnode_t *node;
    while ((node = _p_data_packet(pd, mask)) == nullptr) {
        int code = __p_recv(pd);
        // A control byte is recorded and the wait goes on; sends report it.
        if (code != 0 && code != E_CNTL) return tr.ret(code);
    }
    int code = static_cast<std::size_t>(node->q_len) > *length ? E_BUFSIZE : 0;
    const p_head_t head = packet_head(node);
    const p_addr_t peer = node->q_peer;
    _p_data_copy(node, buffer, length);
    _p_data_free(node);
    if (is_dgram(pd)) {
        // The packet is the caller's now.  If its acknowledgement is not confirmed, the
        // sender finds out by its own time-outs; failing here would report a packet as
        // not received that is gone from the queue.  Only a duplicate link request is
        // refused, and it was never acknowledged.
        int ack = __p_send_pkt_ack(pd, head, peer, code);
        if (ack == E_DUP) return tr.ret(ack);
        if (ack != 0) QOR_NOTE(tr, qor::LV_A, "packet acknowledgement not confirmed (%#x)\n", ack);
    }
    return tr.ret(code);
}

int _p_peek(p_port_t *pd, void *buffer, std::size_t *length, int wait) {
    qor::Trace tr(M_LINK, "_p_peek");
    if (has(pd, PD_DOWN)) return tr.ret(E_DOWN);
    for (;;) {
        if (p_qnode_t *node = _p_data_packet(pd, KINDS_ANY)) {
            _p_data_copy(node, buffer, length);
            return tr.ret(0);
        }
        if (wait == 0) {
            // Only what is already there: the first wait is 0 ms, while a packet that
            // has begun to arrive is still read whole under the port's time-out.
            int code;
            if (is_stream(pd)) {
                code = __p_event_tcp(pd, 0);
            } else {
                const int32_t saved = pd->pd_local.r_timeout;
                pd->pd_local.r_timeout = 0;
                code = __p_recv(pd);
                pd->pd_local.r_timeout = saved;
            }
            if (code == E_TIMEOUT) return tr.ret(E_NODATA);
            if (code != 0 && code != E_CNTL) return tr.ret(code);
            continue;
        }
        if (int code = __p_recv(pd); code != 0) return tr.ret(code);
        if (has(pd, PD_CNTL)) return tr.ret(E_CNTL);
    }
}

int _p_select(p_port_t **out, int n, fd_set *set, int timeout, int dgram_only) {
    qor::Trace tr(M_LINK, "_p_select");
    LinkLock lock;
    *out = nullptr;
    std::vector<pollfd> fds;
    std::vector<p_port_t *> ports;
    const int extra = (set != nullptr && n > 0) ? std::min(n, FD_SETSIZE) : 0;
    for (int fd = 0; fd < extra; ++fd)
        if (FD_ISSET(fd, set)) fds.push_back({fd, POLLIN, 0});
    const std::size_t first_port = fds.size();
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next) {
        p_port_t *pd = as_port(at);
        if (!selectable(pd, dgram_only)) continue;
        short events = POLLIN;
        if (is_stream(pd) && !has(pd, PD_EXCEPT) && !is_listening(pd)) events |= POLLPRI;
        fds.push_back({pd->i_rfd, events, 0});
        ports.push_back(pd);
    }
    int count = poll(fds.data(), fds.size(), timeout < 0 ? -1 : timeout);
    if (count < 0) {
        qor_errno = sys_code();
        return tr.ret(count);
    }
    if (count > 0) {
        for (std::size_t i = first_port; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                *out = ports[i - first_port];
                QOR_NOTE(tr, qor::LV_A, " _p_select() event sock fd = %d\n", fds[i].fd);
                break;
            }
        }
        if (extra > 0) {
            FD_ZERO(set);
            for (std::size_t i = 0; i < first_port; ++i)
                if (fds[i].revents != 0) FD_SET(fds[i].fd, set);
        }
    }
    return tr.ret(count);
}

// ---------------------------------------------------------------------------------
// Transport by port type.

int __p_send(p_port_t *pd, const void *data, std::size_t length, const p_addr_t *dst) {
    qor::Trace tr(M_LINK, "__p_send");
    if (is_dgram(pd)) return tr.ret(__p_send_dgram(pd, data, length, dst));
    if (!is_stream(pd)) return tr.ret(E_LINK);
    const auto *bytes = static_cast<const uint8_t *>(data);
    const std::size_t chunk = static_cast<std::size_t>(std::max(pd->pd_local.r_bufsize, 1));
    for (std::size_t off = 0; off < length;) {
        std::size_t n = std::min(length - off, chunk);
        if (int code = __p_send_tcp(pd, bytes + off, n, off == 0); code != 0) {
            // Part of the packet is on its way: the peer can no longer find the next
            // header, so the link is over.
            if (off > 0) mark_down(pd);
            return tr.ret(code);
        }
        off += n;
    }
    return tr.ret(0);
}

int __p_recv(p_port_t *pd) {
    qor::Trace tr(M_LINK, "__p_recv");
    if (is_dgram(pd)) return tr.ret(__p_recv_dgram(pd));
    if (!is_stream(pd)) return tr.ret(E_LINK);
    return tr.ret(__p_event_tcp(pd, pd->pd_local.r_timeout));
}

int __p_send_tcp(p_port_t *pd, const void *data, std::size_t length, bool watch_cntl) {
    qor::Trace tr(M_LINK, "__p_send_tcp");
    if (pd->i_sfd < 0) return tr.ret(E_FD);
    short events = POLLOUT;
    if (watch_cntl && !has(pd, PD_EXCEPT)) events |= POLLPRI;
    short revents = 0;
    if (int code = wait_fd(pd->i_sfd, events, pd->pd_local.r_maxtime, &revents); code != 0)
        return tr.ret(code);
    if (revents & POLLNVAL) return tr.ret(E_FD);
    if ((revents & POLLPRI) && take_cntl(pd, tr, "__p_send_tcp: CNTL setting\n") == 0)
        return tr.ret(E_CNTL);
    return tr.ret(__p_send_stream(pd, data, length, 0));
}

int __p_send_stream(p_port_t *pd, const void *data, std::size_t length, int flags) {
    qor::Trace tr(M_LINK, "__p_send_stream");
    BusyGuard busy(pd);
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::size_t sent = 0;
    while (sent < length) {
        ssize_t n =
            send(pd->i_sfd, bytes + sent, length - sent, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int code = 0;
        if (n < 0 && errno == EINTR) {
            if (term_pending()) code = qor_errno;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short revents = 0;
            code = wait_fd(pd->i_sfd, POLLOUT, pd->pd_local.r_maxtime, &revents);
        } else {
            bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
            code = sys_code();
            if (gone) mark_down(pd);
        }
        if (code != 0) {
            if (sent > 0) mark_down(pd);
            return tr.ret(code);
        }
    }
    pd->pd_local.r_tsend = now_s();
    return tr.ret(0);
}

int __p_event_tcp(p_port_t *pd, int timeout) {
    qor::Trace tr(M_LINK, "__p_event_tcp");
    if (pd->i_rfd < 0) return tr.ret(E_FD);
    const int64_t deadline = timeout < 0 ? -1 : now_ms() + timeout;
    short revents = 0;
    for (;;) {
        short events = POLLIN;
        if (!has(pd, PD_EXCEPT)) events |= POLLPRI;
        int code = wait_fd(pd->i_rfd, events, remaining_ms(deadline), &revents);
        if (code != 0) return tr.ret(code);
        if (revents & POLLNVAL) return tr.ret(E_FD);
        if ((revents & POLLPRI) && take_cntl(pd, tr, "__p_event_tcp: CNTL setting\n") == 0)
            return tr.ret(E_CNTL);
        if (revents & (POLLIN | POLLHUP | POLLERR)) break;
    }
    uint8_t raw[HEAD_SIZE];
    if (int code = __p_recv_stream(pd, raw, HEAD_SIZE); code != 0) return tr.ret(code);
    if (has(pd, PD_EXCEPT)) {
        QOR_NOTE(tr, qor::LV_A, "__p_event_tcp: EXCEPT clear\n");
        pd->i_stat &= ~PD_EXCEPT;
    }
    p_head_t head = get_head(raw);
    if (head.h_tag != P_HEAD_TAG) {
        QOR_NOTE(tr, qor::LV_B, "head.h_tag != P_HEAD_TAG(pd=0x%lx)\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pd)));
        mark_down(pd);
        return tr.ret(E_PACKET);
    }
    if (head.h_len < 0 || static_cast<std::size_t>(head.h_len) > max_body()) {
        mark_down(pd);
        return tr.ret(E_PACKET);
    }
    const std::size_t size = HEAD_SIZE + static_cast<std::size_t>(head.h_len);
    auto *buffer = static_cast<uint8_t *>(qor_malloc(static_cast<long>(size)));
    if (buffer == nullptr) {
        mark_down(pd);
        return tr.ret(E_NOMEM);
    }
    std::memcpy(buffer, raw, HEAD_SIZE);
    if (int code = __p_recv_stream(pd, buffer + HEAD_SIZE, size - HEAD_SIZE); code != 0) {
        qor_free(buffer);
        mark_down(pd);
        return tr.ret(code);
    }
    // A packet that no receive call could ever take would stay queued for good: a peer
    // sending such packets would grow our memory without limit.
    if ((head.h_kind & KINDS_ANY) == 0) {
        QOR_NOTE(tr, qor::LV_B, "packet of kind 0x%x dropped\n",
                 static_cast<unsigned>(head.h_kind));
        qor_free(buffer);
        return tr.ret(0);
    }
    // A packet that cannot be queued is lost, and a stream that lost one cannot be trusted.
    const int code = _p_put_packet(pd, buffer);
    if (code != 0) mark_down(pd);
    return tr.ret(code);
}

int __p_recv_stream(p_port_t *pd, void *buffer, std::size_t length) {
    qor::Trace tr(M_LINK, "__p_recv_stream");
    BusyGuard busy(pd);
    auto *bytes = static_cast<uint8_t *>(buffer);
    std::size_t got = 0;
    while (got < length) {
        errno = 0;
        ssize_t n = recv(pd->i_rfd, bytes + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        int code = 0;
        if (n == 0) {
            QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: recv() returns 0 errno= %d\n", errno);
            mark_down(pd);
            return tr.ret(E_CONNRESET);
        }
        QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: recv error return value=%d errno=%d\n",
                 static_cast<int>(n), errno);
        if (errno == EINTR) {
            if (term_pending()) {
                code = qor_errno;
            } else {
                QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: Received INTR signal. Ignore it\n");
            }
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Once a packet has begun, each wait for the rest is bounded by the port's
            // receive time-out, so a peer that stalls cannot hold the caller forever.
            short revents = 0;
            code = wait_fd(pd->i_rfd, POLLIN, pd->pd_local.r_timeout, &revents);
        } else {
            bool gone = errno == ECONNRESET;
            code = sys_code();
            if (gone) mark_down(pd);
        }
        if (code != 0) {
            if (got > 0) mark_down(pd);
            return tr.ret(code);
        }
    }
    pd->pd_local.r_trecv = now_s();
    return tr.ret(0);
}
