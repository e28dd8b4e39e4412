// The datagram transport: a packet is cut into frames of at most r_frame bytes, each
// sent as one UDP datagram and acknowledged on its own, one frame in flight per
// sender, retransmitted with a doubling retransmission time.  A packet has arrived
// only when the receiving program has taken it and sent back a packet acknowledgement.
//
// Every datagram is checked against its real size before any of its lengths is used;
// one that lies is dropped unanswered.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "transport/p_intern.h"

namespace port {
namespace {

// Packet numbers are process-wide and shared by every port: next_frame_pkt hands out the value
// before incrementing, so the first packet is 0, and the unsigned counter wraps without overflow,
// which the receiver's 32-bit `later` comparison tolerates.
uint32_t g_frame_pkt = 0;
// When set and it returns true for a frame, send_frame treats that frame as sent without touching
// the socket, still stamping r_tsend.
send_hook_t g_send_hook = nullptr;

// Compared with qor_errno after _p_select fails: that case turns into a blocking retry instead of
// an error.
constexpr int EINTR_CODE = 4;  // "Interrupted system call"

// Sends one frame: its header and `n` data bytes as a single datagram (a gather write,
// so the data goes straight from the caller's packet).
int send_frame(p_port_t *pd, const p_frame_t &frame, const void *data, std::size_t n,
               const sockaddr_in *to) {
    if (pd->i_sfd < 0) return E_FD;
    BusyGuard busy(pd);
    // The hook sees the decoded frame before it is encoded into the header bytes.
    if (g_send_hook != nullptr && g_send_hook(frame)) {
        pd->pd_local.r_tsend = now_s();
        return 0;
    }
    uint8_t header[FRAME_SIZE];
    put_frame(header, frame);
    // A non-null `to` overrides the frame's own destination; answers pass the address recvfrom
    // reported, so they reach where the datagram really came from.
    sockaddr_in dest = to != nullptr ? *to : frame.f_dst.a_sin;
    iovec iov[2] = {{header, FRAME_SIZE}, {const_cast<void *>(data), n}};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_iov = iov;
    // With no data only the header is sent, so ACK, NACK and CONT frames are exactly FRAME_SIZE
    // bytes.
    msg.msg_iovlen = n > 0 ? 2 : 1;
    while (sendmsg(pd->i_sfd, &msg, MSG_NOSIGNAL) < 0) {
        // errno is saved before term_pending and put back before sys_code, so the termination
        // check cannot replace the send's error; EINTR alone is retried.
        const int err = errno;
        if (term_pending()) return qor_errno;
        if (err != EINTR) {
            errno = err;
            return sys_code();
        }
    }
    // Stamped only after a successful send.
    pd->pd_local.r_tsend = now_s();
    return 0;
}

// Takes the next datagram off the socket unread.
void discard_datagram(p_port_t *pd) {
    uint8_t byte;
    BusyGuard busy(pd);
    // On a datagram socket, a one-byte read removes the whole datagram and drops the rest;
    // MSG_DONTWAIT keeps an empty socket from blocking.
    while (recv(pd->i_rfd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// The wait for a packet acknowledgement allows the peer its whole retransmission
// budget for one frame, bounded by our receive time-out.
int pkt_ack_wait(const p_port_t *pd) {
    // The peer's attributes are used once it has told us an r_rto_min above 0; until then our own
    // stand in.
    const p_attr_t &peer = pd->pd_remote.r_rto_min > 0 ? pd->pd_remote : pd->pd_local;
    const int retry = std::clamp(peer.r_retry, 1, 30);
    // The sum of a doubling series: r_rto_min 500 and r_retry 3 give 500 * (8 - 1) = 3500 ms, that
    // is 500 + 1000 + 2000. The clamp keeps the shift within 30, so the product fits in 64 bits.
    int64_t budget = int64_t{peer.r_rto_min} * ((int64_t{1} << retry) - 1);
    // A negative r_timeout leaves the budget unbounded; r_timeout 2000 would cut 3500 to 2000.
    if (pd->pd_local.r_timeout >= 0) budget = std::min<int64_t>(budget, pd->pd_local.r_timeout);
    return static_cast<int>(std::clamp<int64_t>(budget, 0, INT_MAX));
}

// Used by __p_send_pkt_ack to recognise link connect requests.
bool is_link_connect(const p_head_t &head) {
    return head.h_type == P_LINK_TYPE && head.h_sub == 0 && head.h_cmd == P_LINK_CONNECT;
}

// The one packet whose acknowledgement is being awaited in the process; a null pd means none.
struct InFlight {
    p_port_t *pd;
    p_head_t head;
};
InFlight g_in_flight{nullptr, {}};

}  // namespace

// Records the port and header so packet_acknowledged can match incoming acknowledgements against
// them.
PacketInFlight::PacketInFlight(p_port_t *pd, const p_head_t &head) noexcept {
    g_in_flight = {pd, head};
}
// Only the port is cleared, which alone makes packet_acknowledged answer false.
PacketInFlight::~PacketInFlight() {
    g_in_flight.pd = nullptr;
}

// ACK and NACK both count: either one ends the wait for the packet with that sequence and pid.
bool is_pkt_ack_of(const p_head_t &ack, const p_head_t &sent) {
    return (ack.h_kind & (P_KIND_ACK | P_KIND_NACK)) != 0 && ack.h_seq == sent.h_seq &&
           ack.h_pid == sent.h_pid;
}

// The matching node is left in the queue, so __p_wait_pkt_ack still takes it and reads its
// verdict; a port other than the recorded one always gets false.
bool packet_acknowledged(p_port_t *pd) {
    if (g_in_flight.pd != pd) return false;
    for (dl_link_t *at = pd->pd_queue.next; at != nullptr && at != &pd->pd_queue; at = at->next) {
        const p_qnode_t *node = as_node(at);
        if (node->q_tag == P_HEAD_TAG && node->q_state == 1 &&
            is_pkt_ack_of(packet_head(node), g_in_flight.head))
            return true;
    }
    return false;
}

int32_t next_frame_pkt() {
    return static_cast<int32_t>(g_frame_pkt++);
}

send_hook_t set_send_hook(send_hook_t hook) {
    send_hook_t old = g_send_hook;
    g_send_hook = hook;
    return old;
}

}  // namespace port

using namespace port;

// Swapping the addresses turns a received frame into an answer addressed back to its sender.
void _p_swap_addr(p_frame_t *frame) {
    qor::Trace tr(M_LINK, "_p_swap_addr");
    std::swap(frame->f_dst, frame->f_src);
    tr.ret();
}

// Cuts a packet into frames and sends them in order.
int __p_send_dgram(p_port_t *pd, const void *data, std::size_t length, const p_addr_t *dst) {
    qor::Trace tr(M_LINK, "__p_send_dgram");
    const auto *bytes = static_cast<const uint8_t *>(data);
    // An r_frame below 1 is treated as 1, so the loop always advances.
    const std::size_t piece = static_cast<std::size_t>(std::max(pd->pd_local.r_frame, 1));
    p_frame_t frame{};
    // Every frame of the packet shares one packet number, while f_idx counts from 0; the receiver
    // relies on both to assemble in order.
    frame.f_pkt = next_frame_pkt();
    int32_t idx = 0;
    // Example: length 2500 with r_frame 1000 sends idx 0 (START|DATA, 1000 bytes), 1 (DATA, 1000),
    // 2 (DATA|END, 500). A length of 0 sends nothing and returns 0.
    for (std::size_t off = 0; off < length; ++idx) {
        const std::size_t n = std::min(length - off, piece);
        frame.f_idx = idx;
        frame.f_flag = FRM_DATA | (idx == 0 ? FRM_START : 0) | (off + n == length ? FRM_END : 0);
        frame.f_val = 0;
        frame.f_len = static_cast<int32_t>(n);
        // Each frame is acknowledged before the next is sent; the first failure ends the packet.
        if (int code = __p_send_udp(pd, &frame, bytes + off, dst, FRAME_SIZE + n); code != 0)
            return tr.ret(code);
        off += n;
    }
    return tr.ret(0);
}

int __p_send_udp(p_port_t *pd, p_frame_t *frame, const void *data, const p_addr_t *dst,
                 std::size_t total) {
    qor::Trace tr(M_LINK, "__p_send_udp");
    if (pd->i_sfd < 0) return tr.ret(E_FD);
    p_attr_t &local = pd->pd_local;
    frame->f_tag = P_FRAME_TAG;
    frame->f_dst = *dst;
    frame->f_src = local.r_addr;
    const std::size_t n = total > FRAME_SIZE ? total - FRAME_SIZE : 0;
    // Whole seconds; the elapsed time feeds the r_rto estimate once an ACK arrives.
    const int32_t start = now_s();
    int32_t attempt = 0;
    for (;;) {
        frame->f_try = attempt;
        if (attempt != 0) {
            QOR_NOTE(tr, qor::LV_A, "retry no %d\n", attempt);
            // `attempt` counts transmissions: with r_retry 3, three copies are sent and the fourth
            // turn returns E_RETRY; r_retry of 0 or 1 allows one copy.
            if (attempt >= local.r_retry) return tr.ret(E_RETRY);
            // Doubling happens before each retransmission and stays on the port, capped at
            // INT32_MAX and at r_maxtime when that is positive.
            int64_t rto = int64_t{local.r_rto} * 2;
            if (rto > INT32_MAX) rto = INT32_MAX;
            if (local.r_maxtime > 0 && rto > local.r_maxtime) rto = local.r_maxtime;
            local.r_rto = static_cast<int32_t>(rto);
            QOR_NOTE(tr, qor::LV_A, "current time == %ld\n", static_cast<long>(local.r_rto));
        }
        ++attempt;
        if (int code = send_frame(pd, *frame, data, n, nullptr); code != 0) return tr.ret(code);
        QOR_NOTE(tr, qor::LV_B, "Send data frame %d \n", frame->f_pkt);

        // The answer must come within r_rto of this transmission, however much other
        // traffic is handled meanwhile.
        const int64_t deadline = now_ms() + std::max(local.r_rto, 0);
        p_qnode_t *answer = nullptr;
        bool again = false;
        // _p_data_frame drops other answers from this endpoint on the way, so a stale ACK for an
        // earlier frame cannot be mistaken for this one.
        while ((answer = _p_data_frame(pd, frame, FRM_ACK | FRM_NACK | FRM_WAIT)) == nullptr) {
            // The receiver has taken the whole packet: this frame did arrive.
            if (packet_acknowledged(pd)) return tr.ret(0);
            p_port_t *out = nullptr;
            // Handles one datagram for any port, then the queue is checked again.
            int code = __p_event_udp(pd, &out, remaining_ms(deadline));
            if (code == 0) continue;
            if (code == E_TIMEOUT) {
                QOR_NOTE(tr, qor::LV_A, "TIMEOUT IN waiting ACK from PORT--%d\n",
                         ntohs(dst->a_sin.sin_port));
                again = true;
                break;
            }
            // A port that is down or unlinked only matters when it is this one.
            if ((code == E_DOWN || code == E_LINK) && out != pd) continue;
            return tr.ret(code);
        }
        if (again) continue;
        // The header is copied out before the node and its buffer are freed.
        p_frame_t got = get_frame(answer->q_buf);
        _p_data_free(answer);
        if (got.f_flag & FRM_ACK) {
            QOR_NOTE(tr, qor::LV_C, "frame %d 's ack arrived\n", frame->f_pkt);
            // Average of the current r_rto and the elapsed time in ms: r_rto 800 after 2 s gives
            // (800 + 2000) / 2 = 1400; an answer within the same second gives 400, raised to
            // r_rto_min if that is larger.
            int64_t rto = (int64_t{local.r_rto} + int64_t{now_s() - start} * 1000) / 2;
            if (rto < local.r_rto_min) rto = local.r_rto_min;
            if (local.r_maxtime > 0 && rto > local.r_maxtime) rto = local.r_maxtime;
            local.r_rto = static_cast<int32_t>(rto);
            return tr.ret(0);
        }
        // A refusal without a reason still is a refusal.
        if (got.f_flag & FRM_NACK) return tr.ret(got.f_val != 0 ? got.f_val : E_REJECT);

        // WAIT means the receiver holds the frame but is busy: no retransmission, only a wait for
        // CONT or NACK, each round bounded by r_maxtime.
        QOR_NOTE(tr, qor::LV_A, "WAIT FRAME RECEIVED\n");
        while ((answer = _p_data_frame(pd, frame, FRM_CONT | FRM_NACK)) == nullptr) {
            p_port_t *out = nullptr;
            int code = __p_event_udp(pd, &out, local.r_maxtime);
            if ((code == E_DOWN || code == E_LINK) && out != pd) continue;
            if (code != 0) return tr.ret(code);
            // A control frame received meanwhile abandons the send.
            if (has(pd, PD_CNTL)) return tr.ret(E_CNTL);
        }
        got = get_frame(answer->q_buf);
        _p_data_free(answer);
        if (got.f_flag & FRM_NACK) return tr.ret(got.f_val != 0 ? got.f_val : E_REJECT);
        // After CONT the outer loop runs again as a retry, so the frame is resent with a doubled
        // r_rto and counts against r_retry.
        QOR_NOTE(tr, qor::LV_A, "CONT FRAME RECEIVED(0x%x)\n", got.f_flag);
    }
}

int __p_event_udp(p_port_t *pd, p_port_t **out, int timeout) {
    qor::Trace tr(M_LINK, "__p_event_udp");
    *out = nullptr;
    if (pd->i_rfd < 0) return tr.ret(E_FD);
    // A server first tells one waiting sender to continue when its socket is idle.
    if (pd->pd_local.r_role == P_ROLE_SERVER) {
        if (int code = __p_send_cont(pd); code != 0) return tr.ret(code);
    }
    // A negative timeout means no deadline.
    const int64_t deadline = timeout < 0 ? -1 : now_ms() + timeout;
    // As in every wait: a datagram already there is served; the terminate flag is
    // looked at only before actually blocking.
    bool blocking = false;
    for (;;) {
        const int left = remaining_ms(deadline);
        QOR_NOTE(tr, qor::LV_C, "CHECK timeout %d\n", left);
        run_deferred_check();
        if (blocking && term_pending()) {
            QOR_NOTE(tr, qor::LV_A, "__p_event_udp, TERM Signal Received\n");
            return tr.ret(qor_errno);
        }
        p_port_t *ev = nullptr;
        const int count = _p_select(&ev, 0, nullptr, blocking ? left : 0, 1);
        if (count == 0) {
            // A zero timeout allows one non-blocking poll only.
            if (blocking || timeout == 0) {
                QOR_NOTE(tr, qor::LV_A, "__p_event_udp: time out event\n");
                QOR_NOTE(tr, qor::LV_C, "the timeout limit is %d second \n", timeout / 1000);
                return tr.ret(E_TIMEOUT);
            }
            blocking = true;
            continue;
        }
        if (count < 0) {
            if (qor_errno != EINTR_CODE) {
                QOR_NOTE(tr, qor::LV_A, " __p_event_udp: select() error\n");
                return tr.ret(qor_errno);
            }
            blocking = true;
            continue;
        }
        if (ev == nullptr) continue;

        uint8_t head[FRAME_SIZE];
        sockaddr_in from{};
        std::size_t size = 0;
        // Peeking with MSG_TRUNC copies just the frame header but reports the datagram's full
        // length on Linux, so lengths are checked against what really arrived.
        int code = __p_recv_datagram(ev, head, FRAME_SIZE, MSG_PEEK | MSG_TRUNC, &from, &size);
        if (code == E_NODATA) continue;
        if (code != 0) return tr.ret(code);
        p_frame_t frame{};
        if (check_frame(head, size, ev->pd_local.r_frame, &frame) != 0) {
            discard_datagram(ev);
            continue;
        }
        // Keep-alives are consumed and only refresh the target's r_trecv; the wait goes on with
        // whatever time is left.
        if (frame.f_flag & FRM_KEEP_ALIVE) {
            QOR_NOTE(tr, qor::LV_A, "KEEP_ALIVE FRAME RECEIVED\n");
            discard_datagram(ev);
            p_port_t *to = frame.f_dst.a_handle != 0 ? by_handle(frame.f_dst.a_handle) : nullptr;
            if (to == nullptr || !is_dgram(to)) return tr.ret(E_DOWN);
            *out = to;
            to->pd_local.r_trecv = now_s();
            blocking = true;
            continue;
        }
        // The buffer is sized to the whole datagram already checked against its f_len.
        auto *buffer = static_cast<uint8_t *>(qor_malloc(static_cast<long>(size)));
        if (buffer == nullptr) {
            // The sender will try again; this copy is dropped so it cannot block the
            // socket for every other port.
            p_frame_t nack = frame;
            nack.f_flag = FRM_NACK;
            nack.f_val = E_NOMEM;
            nack.f_len = 0;
            _p_swap_addr(&nack);
            __p_send_datagram(ev, &nack, &from);
            discard_datagram(ev);
            return tr.ret(E_NOMEM);
        }
        std::size_t got = 0;
        code = __p_recv_datagram(ev, buffer, size, 0, &from, &got);
        // A different size means another datagram was read than the one peeked; it is dropped and
        // the wait continues.
        if (code != 0 || got != size) {
            qor_free(buffer);
            if (code == 0 || code == E_NODATA) continue;
            return tr.ret(code);
        }
        // The buffer's ownership passes to _p_put_frame, which keeps or frees it.
        const int filed = _p_put_frame(buffer, out);
        if (filed == 0 && *out != nullptr) (*out)->pd_local.r_trecv = now_s();
        if (frame.f_flag & (FRM_DATA | FRM_CNTL)) {
            p_frame_t answer = frame;
            // E_DUP is still acknowledged so the sender stops resending a copy already held; f_val
            // carries the code either way.
            answer.f_flag = (filed == 0 || filed == E_DUP) ? FRM_ACK : FRM_NACK;
            answer.f_val = filed;
            answer.f_len = 0;
            _p_swap_addr(&answer);
            QOR_NOTE(tr, qor::LV_B, " ***Received frame %d.%d\n", frame.f_src.a_sin.sin_port,
                     frame.f_pkt);
            __p_send_datagram(ev, &answer, &from);
        }
        return tr.ret(0);
    }
}

int __p_recv_dgram(p_port_t *pd) {
    qor::Trace tr(M_LINK, "__p_recv_dgram");
    for (;;) {
        p_port_t *out = nullptr;
        // Returns after one datagram, for this or any port, on the receive time-out, or on an
        // error; E_LINK from any port, and E_DOWN from another port, are ignored.
        int code = __p_event_udp(pd, &out, pd->pd_local.r_timeout);
        if (code == E_LINK || (code == E_DOWN && out != pd)) continue;
        return tr.ret(code);
    }
}

int __p_send_datagram(p_port_t *pd, const p_frame_t *frame, const sockaddr_in *to) {
    qor::Trace tr(M_LINK, "__p_send_datagram");
    int code = send_frame(pd, *frame, nullptr, 0, to);
    if (code != 0) QOR_NOTE(tr, qor::LV_A, "  sendto error\n");
    return tr.ret(code);
}

int __p_recv_datagram(p_port_t *pd, void *buffer, std::size_t length, int flags, sockaddr_in *from,
                      std::size_t *size) {
    qor::Trace tr(M_LINK, "__p_recv_datagram");
    if (pd->i_rfd < 0) return tr.ret(E_FD);
    BusyGuard busy(pd);
    for (;;) {
        socklen_t len = sizeof *from;
        // Never blocks: an empty socket yields E_NODATA, and EINTR is retried unless termination
        // is pending.
        ssize_t n = recvfrom(pd->i_rfd, buffer, length, flags | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(from), &len);
        if (n >= 0) {
            *size = static_cast<std::size_t>(n);
            pd->pd_local.r_trecv = now_s();
            return tr.ret(0);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return tr.ret(E_NODATA);
        if (errno != EINTR) return tr.ret(sys_code());
        if (term_pending()) return tr.ret(qor_errno);
    }
}

// A server port with a continue-notice descriptor: when its socket is idle, one frame
// that was answered with WAIT is told to come again.
int __p_send_cont(p_port_t *pd) {
    qor::Trace tr(M_LINK, "__p_send_cont");
    if (pd->i_cfd < 0) return tr.ret(0);
    pollfd sock{pd->i_rfd, POLLIN, 0};
    // Data waiting on the socket means it is not idle; the notice waits for another turn.
    if (poll(&sock, 1, 0) > 0) return tr.ret(0);
    pollfd notice{pd->i_cfd, POLLIN, 0};
    if (poll(&notice, 1, 0) <= 0 || !(notice.revents & POLLIN)) return tr.ret(0);
    uint8_t bytes[FRAME_SIZE];
    // Each notice is one frame header; a short or failed read is ignored.
    ssize_t n = read(pd->i_cfd, bytes, sizeof bytes);
    if (n != static_cast<ssize_t>(FRAME_SIZE)) return tr.ret(0);
    p_frame_t frame = get_frame(bytes);
    // The CONT goes back to the source of the frame that was told to wait.
    _p_swap_addr(&frame);
    frame.f_flag = FRM_CONT;
    frame.f_len = 0;
    if (int code = __p_send_datagram(pd, &frame); code != 0) return tr.ret(code);
    QOR_NOTE(tr, qor::LV_A, "DELIVER:::CONT SEND TO PORT--%d\n", ntohs(frame.f_dst.a_sin.sin_port));
    return tr.ret(0);
}

int __p_wait_pkt_ack(p_port_t *pd, const p_head_t &sent) {
    qor::Trace tr(M_LINK, "__p_wait_pkt_ack");
    int mask = P_KIND_DATA | P_KIND_REPLY | P_KIND_ACK | P_KIND_NACK;
    // Requests are taken, and so refused, only while waiting on a packet that is neither data nor
    // a reply; otherwise they stay queued.
    if (!(sent.h_kind & (P_KIND_DATA | P_KIND_REPLY))) mask |= P_KIND_REQUEST;
    for (;;) {
        p_qnode_t *node = _p_data_packet(pd, mask);
        if (node == nullptr) {
            const int wait = pkt_ack_wait(pd);
            QOR_NOTE(tr, qor::LV_B,
                     "IN __p_recv: cur_time*2(%d) \xa4\xf2\xc0\xdf\xc4\xea\xa4\xb7\xa4\xc6 ACK "
                     "\xa4\xf2\xc2\xd4\xa4\xc4\n",
                     wait);
            // __p_recv waits for r_timeout, so that wait is replaced by the acknowledgement budget
            // and restored afterwards, whatever the result.
            const int32_t saved = pd->pd_local.r_timeout;
            pd->pd_local.r_timeout = wait;
            int code = __p_recv(pd);
            pd->pd_local.r_timeout = saved;
            if (code != 0) return tr.ret(code);
            continue;
        }
        const p_head_t head = packet_head(node);
        // The peer is copied before the node is freed, since the NACK below goes to it.
        const p_addr_t peer = node->q_peer;
        _p_data_free(node);
        if (head.h_kind & (P_KIND_ACK | P_KIND_NACK)) {
            // An acknowledgement of an earlier packet is of no use any more.
            if (!is_pkt_ack_of(head, sent)) continue;
            if (head.h_kind & P_KIND_NACK) {
                QOR_NOTE(tr, qor::LV_B, "NACK \xa4\xf2\xa4\xe2\xa4\xe9\xa4\xc3\xa4\xbf\n");
                return tr.ret(head.h_err != 0 ? head.h_err : E_REJECT);
            }
            return tr.ret(0);
        }
        // Nobody will take this packet while we wait: tell its sender so.
        p_head_t nack = head;
        // The refusal echoes the taken packet's header with no body, so its sender can match it by
        // sequence and pid.
        nack.h_kind = P_KIND_NACK;
        nack.h_err = E_REJECT;
        nack.h_len = 0;
        uint8_t bytes[HEAD_SIZE];
        put_head(bytes, nack);
        QOR_NOTE(tr, qor::LV_B, " _p_recv: NACK\xa4\xf2\xca\xd6\xa4\xb9\n");
        if (int code = __p_send(pd, bytes, HEAD_SIZE, &peer); code != 0) return tr.ret(code);
    }
}

int __p_send_pkt_ack(p_port_t *pd, const p_head_t &taken, const p_addr_t &peer, int code) {
    qor::Trace tr(M_LINK, "__p_send_pkt_ack");
    // A second link request from a peer that is already linked (a late copy) is dropped
    // unanswered: its first copy has been acknowledged.
    if (pd->pd_local.r_role == P_ROLE_SERVER && pd->pd_local.r_addr.a_id != -1 &&
        is_link_connect(taken)) {
        // Any port already linked to this peer's address makes the request a late copy.
        for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list;
             at = at->next) {
            if (same_sin(as_port(at)->pd_remote.r_addr.a_sin, peer.a_sin)) return tr.ret(E_DUP);
        }
    }
    p_head_t ack = taken;
    // Only E_BUFSIZE becomes a NACK; every other code, errors included, is answered with an ACK
    // and h_err 0.
    ack.h_kind = code == E_BUFSIZE ? P_KIND_NACK : P_KIND_ACK;
    ack.h_err = code == E_BUFSIZE ? E_BUFSIZE : 0;
    ack.h_len = 0;
    uint8_t bytes[HEAD_SIZE];
    put_head(bytes, ack);
    return tr.ret(__p_send(pd, bytes, HEAD_SIZE, &peer));
}
