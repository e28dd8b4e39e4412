// Inside the transport: the packet layer, the receive queue and the helpers the public
// calls share.  Not included from other layers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/port.h"

// One queued item of a port's receive queue.  Stream packets are filed complete, with
// the whole packet in q_buf.  A datagram packet keeps its received frames as fragments
// in q_frags; a response frame (ACK, NACK, WAIT, CONT) is kept whole in q_buf.
struct p_qnode_t : dl_link_t {
    dl_link_t q_frags;
    int32_t q_state;  // 1 complete, 0 being assembled
    int32_t q_tag;    // P_HEAD_TAG for a packet, P_FRAME_TAG for an assembly or a response
    int32_t q_len;    // packet bytes, header included
    uint8_t *q_buf;
    p_addr_t q_peer;  // datagram items: f_src of the first frame
    int32_t q_pkt;    // datagram items: f_pkt of the frames
};

// One received data frame of a datagram packet: the whole frame buffer (header and
// data) as it came off the socket.
struct p_frag_t : dl_link_t {
    int32_t fr_idx;  // f_idx of the frame
    int32_t fr_len;  // f_len of the frame: the packet bytes it carries
    uint8_t *fr_buf;
};

// A stream packet that has begun to arrive: its header until that is whole, then the
// buffer of the whole packet (40 + h_len bytes, from qor_malloc) that the rest is read
// into and that is filed in the receive queue once full.  One per stream port, made
// with its first byte and released with the port.
struct p_inpkt_t {
    uint8_t in_head[40];
    std::size_t in_have;  // bytes of the packet received so far, header included
    std::size_t in_size;  // 40 + h_len once the header is whole, else 0
    uint8_t *in_buf;
};

// Packet layer.
int _p_send(p_port_t *pd, const void *packet, std::size_t length);
int _p_recv(p_port_t *pd, void *buffer, std::size_t *length, int mask);
int _p_peek(p_port_t *pd, void *buffer, std::size_t *length, int wait);
int _p_select(p_port_t **out, int n, fd_set *set, int timeout, int dgram_only);

// Transport by port type.  `watch_cntl` says whether a waiting control byte stops the
// write: only before the first chunk of a packet, since a packet once begun is finished.
int __p_send(p_port_t *pd, const void *data, std::size_t length, const p_addr_t *dst);
int __p_recv(p_port_t *pd);
int __p_send_tcp(p_port_t *pd, const void *data, std::size_t length, bool watch_cntl);
int __p_event_tcp(p_port_t *pd, int timeout);
int __p_send_stream(p_port_t *pd, const void *data, std::size_t length, int flags);
// Reads what the stream holds now, without waiting, into the packet under way and files
// each packet once it is whole, at most `max_packets` of them: 0 with the number filed
// in *filed, or a code.  The one place where a stream is cut into packets.
int __p_take_tcp(p_port_t *pd, int max_packets, int *filed);
// Writes what the socket takes now, without waiting: 0 with the bytes written in *sent,
// or a code.
int __p_send_some(p_port_t *pd, const void *data, std::size_t length, std::size_t *sent);

// Datagram transport.
int __p_send_dgram(p_port_t *pd, const void *data, std::size_t length, const p_addr_t *dst);
int __p_send_udp(p_port_t *pd, p_frame_t *frame, const void *data, const p_addr_t *dst,
                 std::size_t total);
int __p_recv_dgram(p_port_t *pd);
int __p_event_udp(p_port_t *pd, p_port_t **out, int timeout);
// Sends a frame header alone (a response, a control notice or a keep-alive), without
// waiting for anything.  `to` null: to f_dst of the frame; otherwise there, since
// answers go where the datagram they answer came from.
int __p_send_datagram(p_port_t *pd, const p_frame_t *frame, const sockaddr_in *to = nullptr);
// Receives (or with MSG_PEEK looks at) the next datagram: 0 with its true size in *size
// (MSG_TRUNC) and its sender in *from, E_NODATA when nothing is there, else the code.
int __p_recv_datagram(p_port_t *pd, void *buffer, std::size_t length, int flags, sockaddr_in *from,
                      std::size_t *size);
int __p_send_cont(p_port_t *pd);
void _p_swap_addr(p_frame_t *frame);
// Waits for and checks the packet acknowledgement of the packet just sent.
int __p_wait_pkt_ack(p_port_t *pd, const p_head_t &sent);
// Sends the packet acknowledgement of a packet just taken from a datagram port.
int __p_send_pkt_ack(p_port_t *pd, const p_head_t &taken, const p_addr_t &peer, int code);

// Link supervision.
int _p_set_itimer(p_port_t *pd);
int _p_reset_itimer();
int __p_alive_entry(int context);

// Receive queue.
void _p_data_init(dl_link_t *queue);
int _p_put_packet(p_port_t *pd, uint8_t *buffer);
int _p_put_frame(uint8_t *frame, p_port_t **out);
p_qnode_t *_p_find(p_port_t *pd, const p_frame_t *frame);
p_qnode_t *_p_data_packet(p_port_t *pd, int mask);
p_qnode_t *_p_data_frame(p_port_t *pd, const p_frame_t *sent, int mask);
int _p_data_copy(p_qnode_t *node, void *dst, std::size_t *length);
void _p_data_free(p_qnode_t *node);

namespace port {
constexpr int KINDS_ANY = P_KIND_DATA | P_KIND_REQUEST | P_KIND_REPLY;

// Raises _link_lock for the life of a public call.
class LinkLock {
  public:
    LinkLock() noexcept { _link_lock = _link_lock + 1; }
    ~LinkLock() { _link_lock = _link_lock - 1; }
    LinkLock(const LinkLock &) = delete;
    LinkLock &operator=(const LinkLock &) = delete;
};

// Raises i_busy for the life of one raw socket operation.
class BusyGuard {
  public:
    explicit BusyGuard(p_port_t *pd) noexcept : pd_(pd) { ++pd_->i_busy; }
    ~BusyGuard() { --pd_->i_busy; }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

  private:
    p_port_t *pd_;
};

inline p_port_t *as_port(dl_link_t *link) {
    return static_cast<p_port_t *>(link);
}
inline p_qnode_t *as_node(dl_link_t *link) {
    return static_cast<p_qnode_t *>(link);
}

inline bool is_stream(const p_port_t *pd) {
    return pd->pd_local.r_type == P_TYPE_STREAM || pd->pd_local.r_type == 3;
}
inline bool is_dgram(const p_port_t *pd) {
    return pd->pd_local.r_type == P_TYPE_DGRAM;
}
inline bool has(const p_port_t *pd, int32_t bits) {
    return (pd->i_stat & bits) != 0;
}

constexpr int RESPONSE_FLAGS = FRM_ACK | FRM_NACK | FRM_WAIT | FRM_CONT;

// The same IPv4 endpoint: family, port and address (the padding is not compared).
inline bool same_sin(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The header of a complete packet: the start of q_buf, or of the first fragment's data.
p_head_t packet_head(const p_qnode_t *node);
// Checks the 76-byte header of a datagram of `size` bytes received on a port whose
// frames carry at most `max_frame` bytes: 0 with the header in *frame, or E_PACKET for a
// datagram that is too short, has no frame tag or whose f_len disagrees with its size.
int check_frame(const uint8_t *bytes, std::size_t size, int32_t max_frame, p_frame_t *frame);
int32_t next_frame_pkt();  // the frame packet counter shared by all datagram ports

bool in_list(const p_port_t *pd);       // a member of the port list
p_port_t *by_handle(uint32_t handle);   // the live descriptor with that handle
uint32_t new_handle();                  // a fresh handle, never 0
int32_t next_seq();                     // the packet sequence counter
bool is_listening(const p_port_t *pd);  // a stream server port waiting for links
void mark_down(p_port_t *pd);           // the peer is gone or the stream is untrusted
void close_socket(p_port_t *pd);        // closes a stream port's socket, sets -1
void drain_queue(p_port_t *pd);         // releases every queued item and the packet under way
bool live(const p_port_t *pd);          // in the port list and tagged
// The link connect request of a new connection, taken from the port's queue (waiting for
// it up to the accept limit): 0 with the 192 bytes in `buffer`, or a code.
int take_link_request(p_port_t *pd, uint8_t *buffer);
// Answers a stream link connect request on a newly accepted port and sets its socket
// options; the port is linked once this succeeds.
int answer_stream_link(p_port_t *pd, const uint8_t *request);
// A new descriptor for a connection accepted on `lpd`, with its settings; not yet in
// the port list.  Null when it cannot be allocated.
p_port_t *new_accepted(const p_port_t *lpd);
void link_accepted(p_port_t *pd);  // into the port list, linked
void release_port(p_port_t *pd);
// Checks a reply about to be sent on a linked port and stamps its header as p_reply
// does: 0 or a code.
int stamp_reply(p_port_t *pd, void *packet, int length, const qor::Trace &tr);

int32_t now_s();  // seconds since the epoch, for r_tsend and r_trecv
// The code of the failed system call in errno; never 0.
int sys_code();
// A pending termination request: true with its code in qor_errno.
bool term_pending();
// Waits up to timeout_ms (negative: no limit) until fd shows one of `events`.  0 with
// the events in *revents, else the code: timeout, termination or the system error.
int wait_fd(int fd, short events, int timeout_ms, short *revents);
int64_t now_ms();  // a monotonic clock, for deadlines
// Milliseconds left until `deadline` (now_ms based; negative: no limit, gives -1).
int remaining_ms(int64_t deadline);

// Supervision state, for tests and for the wait loops.
int alive_interval();       // the armed interval in ms, 0 when the timer is not armed
bool alive_deferred();      // a check is waiting for the next datagram wait
void run_deferred_check();  // runs the waiting check, if any (the safe point)

// Test hook: called with every frame about to be sent on a datagram socket; a true
// result drops the frame as if the network had lost it.  Null (the default): no hook.
using send_hook_t = bool (*)(const p_frame_t &frame);
send_hook_t set_send_hook(send_hook_t hook);
// How long p_accept waits for the link request of a new stream connection (10 s), so
// that a test need not wait that long.  The previous value.
int set_accept_wait(int ms);

// The packet whose frames are being sent on a datagram port, while _p_send sends it:
// its packet acknowledgement, once queued, proves that every frame arrived, so a frame
// whose own acknowledgement was lost need not be sent again.
class PacketInFlight {
  public:
    PacketInFlight(p_port_t *pd, const p_head_t &head) noexcept;
    ~PacketInFlight();
    PacketInFlight(const PacketInFlight &) = delete;
    PacketInFlight &operator=(const PacketInFlight &) = delete;
};
// True when the packet acknowledgement of the packet in flight on `pd` is queued there.
bool packet_acknowledged(p_port_t *pd);
bool is_pkt_ack_of(const p_head_t &ack, const p_head_t &sent);
}  // namespace port
