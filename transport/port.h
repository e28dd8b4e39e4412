// The port transport: named ports over TCP streams or UDP datagrams carrying whole
// packets between two processes, a receive queue per port, and the public port calls.
// Over UDP a packet is cut into frames (p_frame_t), each acknowledged on its own, and
// linked ports are watched by keep-alive frames.
//
// A packet is a 40-byte header (p_head_t) followed by h_len bytes that belong to the
// caller.  Every integer that crosses the wire is 32-bit little-endian; only the IPv4
// socket address inside p_addr_t is in network order.  The records below are the
// in-memory forms; the codec functions of namespace port are the one place that turns
// them into bytes and back, so an in-memory record may hold more than its wire form.
//
// Public calls return 0, a count or a pointer on success, and -1 or a null pointer on
// failure with the reason in qor_errno.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/qor.h"

// ---------------------------------------------------------------------------------
// Magic words, kinds, types, roles.
constexpr int32_t P_HEAD_TAG = 0x70636B74;   // sent as 74 6B 63 70
constexpr int32_t P_FRAME_TAG = 0x6672616D;  // sent as 6D 61 72 66
constexpr int32_t P_PORT_TAG = 0x706F7274;   // a usable descriptor
constexpr int32_t P_LINK_TYPE = 0x6C696E6B;  // h_type of the link-control packets
constexpr int32_t P_LINK_CONNECT = 0x01000001;
constexpr int32_t P_LINK_DISCONNECT = 0x01000002;

enum : int32_t {
    P_KIND_DATA = 1,
    P_KIND_REQUEST = 2,
    P_KIND_REPLY = 4,
    P_KIND_ACK = 8,
    P_KIND_NACK = 16,
};
enum : int32_t { P_TYPE_DGRAM = 1, P_TYPE_STREAM = 2 };
enum : int32_t { P_ROLE_CLIENT = 1, P_ROLE_SERVER = 2 };

// Descriptor state bits (i_stat).
enum : int32_t {
    PD_LINKED = 0x10000,
    PD_DISC_REQ = 0x20000,
    PD_CNTL = 0x40000,
    PD_DOWN = 0x80000,
    PD_OPEN = 0x100000,
    PD_EXCEPT = 0x200000,
};

// Datagram frame flags (f_flag).
enum : int32_t {
    FRM_START = 0x01,
    FRM_END = 0x02,
    FRM_DATA = 0x04,
    FRM_CNTL = 0x08,
    FRM_ACK = 0x10,
    FRM_NACK = 0x20,
    FRM_WAIT = 0x40,
    FRM_CONT = 0x80,
    FRM_KEEP_ALIVE = 0x100,
};

// ---------------------------------------------------------------------------------
// Wire records (in-memory forms).

// One port of one process.
struct p_addr_t {
    int32_t a_id;
    uint32_t a_handle;
    sockaddr_in a_sin;  // family in host order, port and address in network order
    // An IPv6 port keeps AF_INET6 and its port number in a_sin and its address here: the
    // wire form has room for an IPv4 address only, so a peer learns the family and the
    // port of such a port but not its address.  Stream ports only.
    in6_addr a_in6;
    uint32_t a_scope;  // the interface of a link-local address, 0 otherwise
};

// Settings of a port; kept twice in every descriptor and sent whole in link packets.
struct p_attr_t {
    p_addr_t r_addr;
    int32_t r_type;
    int32_t r_backlog;
    int32_t r_role;
    int32_t r_frame;
    int32_t r_retry;
    int32_t r_maxtime;
    int32_t r_rto_min;
    int32_t r_rto;
    int32_t r_timeout;
    int32_t r_tsend;
    int32_t r_trecv;
    int32_t r_bufsize;
    int32_t r_rsv;
};

// The header that starts every packet.
struct p_head_t {
    int32_t h_tag;
    int32_t h_kind;
    int32_t h_pid;
    int32_t h_seq;
    int32_t h_err;
    int32_t h_len;
    int32_t h_type;
    int32_t h_sub;
    int32_t h_cmd;
    int32_t h_rsv;
};

// The header of a datagram frame.
struct p_frame_t {
    int32_t f_tag;
    int32_t f_pkt;
    int32_t f_idx;
    int32_t f_try;
    int32_t f_flag;
    int32_t f_val;
    p_addr_t f_dst;
    p_addr_t f_src;
    int32_t f_len;
};

// The link connect and disconnect requests (and the connect reply).
struct p_link_t {
    p_head_t head;
    p_attr_t local;
    p_attr_t remote;
};

namespace port {
constexpr std::size_t ADDR_SIZE = 24;
constexpr std::size_t ATTR_SIZE = 76;
constexpr std::size_t HEAD_SIZE = 40;
constexpr std::size_t FRAME_SIZE = 76;
constexpr std::size_t LINK_SIZE = HEAD_SIZE + 2 * ATTR_SIZE;  // 192
}  // namespace port

static_assert(sizeof(p_head_t) == port::HEAD_SIZE);
static_assert(port::LINK_SIZE == 192);

struct p_inpkt_t;  // a stream packet under way (transport-internal)
// The process's open ports, empty from the start.
extern dl_link_t _p_port_list;

// ---------------------------------------------------------------------------------
// Port descriptor: owned by the port list (_p_port_list) from p_open/p_accept to
// p_close.  Begins with its list links.
struct p_port_t : dl_link_t {
    void *pd_user;   // the user's; the transport never reads it
    int32_t i_id;    // P_PORT_TAG while usable
    int32_t i_stat;  // PD_* bits
    int32_t i_err;
    int32_t i_busy;  // raw socket operations under way
    int32_t i_sfd;   // send socket, -1 when closed
    int32_t i_rfd;   // receive socket, -1 when closed
    int32_t i_cfd;   // continue-notice descriptor of datagram server ports, -1 when none
    p_attr_t pd_local;
    p_attr_t pd_remote;
    dl_link_t pd_queue;  // receive queue
    int32_t pd_last_pkt;
    int32_t pd_cntl;        // last control value, sign-extended
    p_head_t pd_disc_head;  // header of the peer's disconnect request, kept for p_close
    p_inpkt_t *pd_in;       // stream ports: the packet that has begun to arrive, or null
};

// Nesting count of transport calls under way (read by link supervision).
extern volatile sig_atomic_t _link_lock;

// ---------------------------------------------------------------------------------
// Public calls.
int p_getaddrbyname(const char *name, p_attr_t *record);

p_port_t *p_open(const p_attr_t *local);
int p_connect(p_port_t *pd, const p_attr_t *remote);
p_port_t *p_accept(p_port_t *lpd);
int p_disconnect(p_port_t *pd);
int p_close(p_port_t *pd);

// Sending calls: `packet` is a 40-byte header followed by h_len bytes, `length` the
// whole size.  The header is stamped in the caller's buffer.
int p_request(p_port_t *pd, void *packet, int length);
int p_reply(p_port_t *pd, void *packet, int length);
int p_write(p_port_t *pd, void *packet, int length);
// Receiving calls: `*length` is the buffer size on entry, the bytes delivered on return.
int p_recv(p_port_t *pd, void *buffer, int *length);
int p_response(p_port_t *pd, void *buffer, int *length);
int p_read(p_port_t *pd, void *buffer, int *length);
int p_peek(p_port_t *pd, void *buffer, int length, int wait);  // bytes copied
int p_set_timeout(p_port_t *pd, int ms);                       // previous time-out
int p_select(p_port_t **out, int n, fd_set *set, int timeout);
int p_cntl_send(p_port_t *pd, int value);
int p_cntl_recv(p_port_t *pd);
int p_exit();

// Calls that never wait, for a program that serves many stream ports from one event
// loop.  A connection is accepted first (p_accept_nowait: open, in the port list, not
// linked) and linked once its link connect request has arrived (p_accept_link).
// p_input files the packets that have arrived whole; a packet that has begun stays with
// the port until the rest comes.  A reply goes out with p_reply_nowait, which checks
// and stamps it like p_reply and writes what the socket takes now; the caller keeps
// the rest and writes it with p_output as the socket drains.  "No data" (E_NODATA)
// means that nothing is there yet.
p_port_t *p_accept_nowait(p_port_t *lpd);
int p_accept_link(p_port_t *pd);
int p_input(p_port_t *pd, int max_packets);                  // packets filed (0 .. max_packets)
int p_input_partial(const p_port_t *pd);                     // bytes of an incomplete packet held
int p_reply_nowait(p_port_t *pd, void *packet, int length);  // bytes written
int p_output(p_port_t *pd, const void *bytes, int length);   // bytes written
// Drops a stream link without a handshake: the peer sees the connection reset, input
// not yet read is discarded, and the port is down, to be released with p_close.
int p_abort(p_port_t *pd);

// ---------------------------------------------------------------------------------
namespace port {
// Error codes of the transport (class M_LINK).
constexpr int E_PORT = qor::code(M_LINK, 1);      // "invalid port"
constexpr int E_FD = qor::code(M_LINK, 2);        // "invalid file descriptor"
constexpr int E_ADDR = qor::code(M_LINK, 3);      // "invalid address"
constexpr int E_NAME = qor::code(M_LINK, 4);      // "invalid name"
constexpr int E_LINK = qor::code(M_LINK, 5);      // "link invalid"
constexpr int E_REJECT = qor::code(M_LINK, 6);    // "rejected"
constexpr int E_NOMEM = qor::code(M_LINK, 7);     // "no memory"
constexpr int E_BUSY = qor::code(M_LINK, 8);      // "busy"
constexpr int E_DOWN = qor::code(M_LINK, 9);      // "down"
constexpr int E_PACKET = qor::code(M_LINK, 10);   // "invalid packet"
constexpr int E_FAMILY = qor::code(M_LINK, 11);   // "invalid family"
constexpr int E_BUFSIZE = qor::code(M_LINK, 12);  // "buffer size"
constexpr int E_TIMEOUT = qor::code(M_LINK, 13);  // "timeout"
constexpr int E_RETRY = qor::code(M_LINK, 14);    // "retry over"
constexpr int E_DUP = qor::code(M_LINK, 15);      // "dupricated"
constexpr int E_CNTL = qor::code(M_LINK, 16);     // "control"
constexpr int E_NODATA = qor::code(M_LINK, 17);   // "no data"
constexpr int E_CONFIG = qor::code(M_LINK, 18);   // "configuration"
constexpr int E_CONNRESET = 54;                   // "Connection reset by peer"

// Where a port name leads: the lookup p_getaddrbyname makes, open to programs that tell
// their user what they tried.  A name that no variable and no table row claims may be
// the endpoint itself, host:port or [address]:port; `from` says which source won.
enum class NameFrom { nowhere, environment, client, table, literal };
struct NameTarget {
    NameFrom from = NameFrom::nowhere;
    std::string host;  // without the brackets of [address]:port
    uint16_t number = 0;
};
NameTarget name_target(const char *name);
// Resolves a host into the socket address of `address` (a_id and a_handle untouched),
// with port `number`: an IPv4 or IPv6 literal as written, a host name to its first IPv4
// address, or to its first IPv6 address when it has no IPv4 one.  0, or E_ADDR with the
// resolver's reason in `why`.
int host_address(const std::string &host, uint16_t number, p_addr_t *address,
                 std::string *why = nullptr);
bool is_ipv6(const p_addr_t &address);
// "192.0.2.1" or "2001:db8::1": the host part of a port address.
std::string host_text(const p_addr_t &address);
// "192.0.2.1:4989" or "[2001:db8::1]:4989", as a user would write it.
std::string address_text(const p_addr_t &address);

// The largest h_len accepted from a peer.  A header announcing more (or a negative
// length) is refused as "invalid packet" without allocating, and the stream it came
// on is no longer trusted.  64 MiB unless changed; returns the previous cap.
constexpr std::size_t DEFAULT_MAX_BODY = std::size_t{64} << 20;
std::size_t set_max_body(std::size_t bytes);
std::size_t max_body();

// What a program serving ports from its own event loop, and its diagnostic dumps, read
// of a port, so that they depend on calls rather than on the descriptor's members.
int socket_of(const p_port_t *pd);     // the socket to wait on, -1 when closed
int32_t state_of(const p_port_t *pd);  // the PD_* bits
const p_attr_t &local_of(const p_port_t *pd);
const p_attr_t &remote_of(const p_port_t *pd);
struct PortWords {
    int32_t id, stat, err, busy, sfd, rfd, cfd;
};
PortWords words_of(const p_port_t *pd);
// The longest a send waits for the peer to take our bytes, in ms; 0: never wait.
void set_max_wait(p_port_t *pd, int32_t ms);

// Little-endian fields over byte buffers.
inline void put_le32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t get_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void put_le16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint16_t get_le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void put_i32(uint8_t *p, int32_t v) {
    put_le32(p, static_cast<uint32_t>(v));
}
inline int32_t get_i32(const uint8_t *p) {
    return static_cast<int32_t>(get_le32(p));
}
inline void put_le64(uint8_t *p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint64_t get_le64(const uint8_t *p) {
    return uint64_t{get_le32(p)} | uint64_t{get_le32(p + 4)} << 32;
}
// IEEE floats travel as their bit patterns in the same byte order as the integers.
inline void put_float(uint8_t *p, float v) {
    put_le32(p, std::bit_cast<uint32_t>(v));
}
inline float get_float(const uint8_t *p) {
    return std::bit_cast<float>(get_le32(p));
}
inline void put_double(uint8_t *p, double v) {
    put_le64(p, std::bit_cast<uint64_t>(v));
}
inline double get_double(const uint8_t *p) {
    return std::bit_cast<double>(get_le64(p));
}

// One codec per record: put_* writes exactly the record's size, get_* reads it.
void put_addr(uint8_t *dst, const p_addr_t &addr);
p_addr_t get_addr(const uint8_t *src);
void put_attr(uint8_t *dst, const p_attr_t &attr);
p_attr_t get_attr(const uint8_t *src);
void put_head(uint8_t *dst, const p_head_t &head);
p_head_t get_head(const uint8_t *src);
void put_link(uint8_t *dst, const p_link_t &link);
p_link_t get_link(const uint8_t *src);
void put_frame(uint8_t *dst, const p_frame_t &frame);
p_frame_t get_frame(const uint8_t *src);
}  // namespace port
