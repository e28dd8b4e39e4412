// Stream framing: packets travel back to back, each a 40-byte header and h_len bytes.
// Whatever the socket holds is read without waiting into the packet under way, kept
// with the port, so that a waiting caller and an event loop read streams the same way
// and a peer that stops in the middle of a packet holds nobody up.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/p_intern.h"

namespace port {
namespace {

enum class Read { more, again, failed };

// One non-blocking receive into `dst`: Read::more with the bytes added to *have, again
// when nothing is there now, failed with the code in *code.
Read read_some(p_port_t *pd, uint8_t *dst, std::size_t want, std::size_t *have, int *code,
               const qor::Trace &tr) {
    for (;;) {
        errno = 0;
        ssize_t n = recv(pd->i_rfd, dst, want, MSG_DONTWAIT);
        if (n > 0) {
            *have += static_cast<std::size_t>(n);
            return Read::more;
        }
        if (n == 0) {
            QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: recv() returns 0 errno= %d\n", errno);
            mark_down(pd);
            *code = E_CONNRESET;
            return Read::failed;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::again;
        QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: recv error return value=%d errno=%d\n",
                 static_cast<int>(n), errno);
        if (errno == EINTR) {
            if (term_pending()) {
                *code = qor_errno;
                return Read::failed;
            }
            QOR_NOTE(tr, qor::LV_C, "__p_recv_stream: Received INTR signal. Ignore it\n");
            continue;
        }
        const bool gone = errno == ECONNRESET;
        *code = sys_code();
        if (gone) mark_down(pd);
        return Read::failed;
    }
}

// The header is whole: checks it and makes the buffer of the whole packet.  A header
// that cannot start a packet leaves the stream without a boundary: the port is down.
int begin_packet(p_port_t *pd, p_inpkt_t *in, const qor::Trace &tr) {
    if (has(pd, PD_EXCEPT)) {
        QOR_NOTE(tr, qor::LV_A, "__p_event_tcp: EXCEPT clear\n");
        pd->i_stat &= ~PD_EXCEPT;
    }
    const p_head_t head = get_head(in->in_head);
    if (head.h_tag != P_HEAD_TAG) {
        QOR_NOTE(tr, qor::LV_B, "head.h_tag != P_HEAD_TAG(pd=0x%lx)\n",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pd)));
        mark_down(pd);
        return E_PACKET;
    }
    if (head.h_len < 0 || static_cast<std::size_t>(head.h_len) > max_body()) {
        mark_down(pd);
        return E_PACKET;
    }
    const std::size_t size = HEAD_SIZE + static_cast<std::size_t>(head.h_len);
    in->in_buf = static_cast<uint8_t *>(qor_malloc(static_cast<long>(size)));
    if (in->in_buf == nullptr) {
        mark_down(pd);
        return E_NOMEM;
    }
    std::memcpy(in->in_buf, in->in_head, HEAD_SIZE);
    in->in_size = size;
    return 0;
}

// The packet is whole: it goes to the receive queue, unless no receive call could ever
// take it (a peer sending such packets would otherwise grow our memory without limit).
int file_packet(p_port_t *pd, p_inpkt_t *in, const qor::Trace &tr) {
    uint8_t *buffer = in->in_buf;
    *in = p_inpkt_t{};
    pd->pd_local.r_trecv = now_s();
    const p_head_t head = get_head(buffer);
    if ((head.h_kind & KINDS_ANY) == 0) {
        QOR_NOTE(tr, qor::LV_B, "packet of kind 0x%x dropped\n",
                 static_cast<unsigned>(head.h_kind));
        qor_free(buffer);
        return 0;
    }
    // A packet that cannot be queued is lost, and a stream that lost one cannot be trusted.
    const int code = _p_put_packet(pd, buffer);
    if (code != 0) mark_down(pd);
    return code;
}

}  // namespace
}  // namespace port

using namespace port;

int __p_take_tcp(p_port_t *pd, int max_packets, int *filed) {
    qor::Trace tr(M_LINK, "__p_take_tcp");
    *filed = 0;
    if (pd->i_rfd < 0) return tr.ret(E_FD);
    if (pd->pd_in == nullptr) {
        pd->pd_in = static_cast<p_inpkt_t *>(qor_zalloc(sizeof(p_inpkt_t)));
        if (pd->pd_in == nullptr) return tr.ret(E_NOMEM);
    }
    p_inpkt_t *in = pd->pd_in;
    BusyGuard busy(pd);
    while (*filed < max_packets) {
        if (in->in_size != 0 && in->in_have == in->in_size) {
            if (int code = file_packet(pd, in, tr); code != 0) return tr.ret(code);
            ++*filed;
            continue;
        }
        const bool in_head = in->in_have < HEAD_SIZE;
        uint8_t *dst = in_head ? in->in_head + in->in_have : in->in_buf + in->in_have;
        const std::size_t want = (in_head ? HEAD_SIZE : in->in_size) - in->in_have;
        int code = 0;
        switch (read_some(pd, dst, want, &in->in_have, &code, tr)) {
            case Read::again:
                return tr.ret(0);
            case Read::failed:
                return tr.ret(code);
            case Read::more:
                break;
        }
        if (in_head && in->in_have == HEAD_SIZE) {
            if (int code = begin_packet(pd, in, tr); code != 0) return tr.ret(code);
        }
    }
    return tr.ret(0);
}

int __p_send_some(p_port_t *pd, const void *data, std::size_t length, std::size_t *sent) {
    qor::Trace tr(M_LINK, "__p_send_some");
    *sent = 0;
    if (pd->i_sfd < 0) return tr.ret(E_FD);
    BusyGuard busy(pd);
    const auto *bytes = static_cast<const uint8_t *>(data);
    while (*sent < length) {
        ssize_t n = send(pd->i_sfd, bytes + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<std::size_t>(n);
            pd->pd_local.r_tsend = now_s();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) {
            if (term_pending()) return tr.ret(qor_errno);
            continue;
        }
        const bool gone = n < 0 && (errno == EPIPE || errno == ECONNRESET);
        const int code = sys_code();
        if (gone) mark_down(pd);
        return tr.ret(code);
    }
    return tr.ret(0);
}
