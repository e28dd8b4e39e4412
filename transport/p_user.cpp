// The public port calls: the port lifecycle (open, connect, accept, disconnect, close),
// packets out and in by kind, waiting over all ports, control bytes and the exit
// handler.  Each call checks its descriptor against the port list before touching it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "transport/p_intern.h"

namespace port {
namespace {

uint32_t g_seq = 0;
uint32_t g_handle = 0;
bool g_exit_registered = false;

constexpr int EINTR_CODE = 4;  // "Interrupted system call"

// p_accept waits this long at most for the link request of a new stream connection.
int g_accept_wait_ms = 10000;

int fail(const qor::Trace &tr, int code) {
    qor_errno = code;
    return tr.ret(-1);
}

p_port_t *fail_null(const qor::Trace &tr, int code) {
    qor_errno = code;
    return tr.ret(static_cast<p_port_t *>(nullptr));
}

bool linked(const p_port_t *pd) {
    return live(pd) && has(pd, PD_LINKED);
}

bool usable_record(const p_attr_t *rec) {
    return rec != nullptr && rec->r_frame > 0 && rec->r_bufsize > 0 && rec->r_rto_min > 0;
}

int set_int_option(int fd, int option, int value) {
    return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : sys_code();
}

int set_buffers(int fd, int sndbuf, int rcvbuf) {
    if (int code = set_int_option(fd, SO_SNDBUF, sndbuf); code != 0) return code;
    return set_int_option(fd, SO_RCVBUF, rcvbuf);
}

// A linked stream carries whole packets, and a request waits for its reply: the last
// small segment of a packet must leave at once, not wait for the acknowledgement of the
// ones before it (which the peer delays), or every exchange stalls for that delay.
int set_stream_options(int fd, int sndbuf, int rcvbuf) {
    if (int code = set_buffers(fd, sndbuf, rcvbuf); code != 0) return code;
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : sys_code();
}

// The system's form of a port address, for bind and connect.
socklen_t socket_address(const p_addr_t &address, sockaddr_storage *out) {
    *out = sockaddr_storage{};
    if (!is_ipv6(address)) {
        std::memcpy(out, &address.a_sin, sizeof address.a_sin);
        return sizeof address.a_sin;
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = address.a_sin.sin_port;
    in6.sin6_addr = address.a_in6;
    in6.sin6_scope_id = address.a_scope;
    std::memcpy(out, &in6, sizeof in6);
    return sizeof in6;
}

int address_family(const p_addr_t &address) {
    return is_ipv6(address) ? AF_INET6 : AF_INET;
}

int new_stream_socket(int *fd, int family) {
    *fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return *fd < 0 ? sys_code() : 0;
}

// A client stream socket is made when its port is opened, before the peer's address is
// known; one of the other family takes its place (and its descriptor number) when the
// peer turns out to speak it.
int match_family(int fd, int family) {
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&own), &len) != 0) return sys_code();
    if (own.ss_family == family) return 0;
    int other = -1;
    if (int code = new_stream_socket(&other, family); code != 0) return code;
    const int code = dup3(other, fd, O_CLOEXEC) < 0 ? sys_code() : 0;
    close(other);
    return code;
}

// A datagram port is bound where its record says, whatever its role, and learns the
// port the system chose when the record asked for port 0.  Its frames name their ports
// by IPv4 address, so an IPv6 datagram port cannot be.
int new_dgram_socket(int *fd, p_attr_t *local, const qor::Trace &tr) {
    if (is_ipv6(local->r_addr)) return E_FAMILY;
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (*fd < 0) return sys_code();
    sockaddr_in sin = local->r_addr.a_sin;
    if (bind(*fd, reinterpret_cast<const sockaddr *>(&sin), sizeof sin) != 0) return sys_code();
    socklen_t len = sizeof sin;
    if (getsockname(*fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0) return sys_code();
    local->r_addr.a_sin.sin_port = sin.sin_port;
    local->r_addr.a_sin.sin_addr = sin.sin_addr;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted);
    QOR_NOTE(tr, qor::LV_A, "LOCAL PORT NO = %d\n", ntohs(sin.sin_port));
    QOR_NOTE(tr, qor::LV_A, "LOCAL ADDR    = %s\n", dotted);
    return 0;
}

// Binds a server socket to its record's address (reading back the port the system
// chose for port 0) and listens when a backlog is given.  An IPv6 server port also
// takes IPv4 links where the system allows it.
int listen_on(int fd, p_attr_t *local) {
    if (int code = set_int_option(fd, SO_REUSEADDR, 1); code != 0) return code;
    if (int code = set_buffers(fd, local->r_bufsize, local->r_bufsize); code != 0) return code;
    sockaddr_storage where{};
    socklen_t len = socket_address(local->r_addr, &where);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&where), len) != 0) return sys_code();
    len = sizeof where;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&where), &len) != 0) return sys_code();
    // The port number sits at the same place in both families' socket addresses.
    local->r_addr.a_sin.sin_port = reinterpret_cast<const sockaddr_in &>(where).sin_port;
    if (local->r_backlog != 0 && listen(fd, local->r_backlog) != 0) return sys_code();
    return 0;
}

// connect() that survives signals: an interrupted connect goes on in the background,
// so the outcome is waited for and read from SO_ERROR.
int connect_to(int fd, const p_addr_t &address) {
    sockaddr_storage where{};
    const socklen_t len = socket_address(address, &where);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&where), len) == 0) return 0;
    if (errno != EINTR && errno != EINPROGRESS) return sys_code();
    if (errno == EINTR && term_pending()) return qor_errno;
    short revents = 0;
    if (int code = wait_fd(fd, POLLOUT, -1, &revents); code != 0) return code;
    int err = 0;
    socklen_t optlen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &optlen) != 0) return sys_code();
    if (err != 0) {
        errno = err;
        return sys_code();
    }
    return 0;
}

int accept_on(int lfd, int *fd) {
    for (;;) {
        short revents = 0;
        if (int code = wait_fd(lfd, POLLIN, -1, &revents); code != 0) return code;
        *fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (*fd >= 0) return 0;
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return sys_code();
    }
}

p_head_t link_head(int32_t cmd) {
    p_head_t head{};
    head.h_tag = P_HEAD_TAG;
    head.h_kind = P_KIND_REQUEST;
    head.h_pid = static_cast<int32_t>(getpid());
    head.h_seq = next_seq();
    head.h_len = static_cast<int32_t>(LINK_SIZE - HEAD_SIZE);
    head.h_type = P_LINK_TYPE;
    head.h_cmd = cmd;
    return head;
}

// Sends a link request carrying both records of the descriptor; its header in *sent.
int send_link_request(p_port_t *pd, int32_t cmd, p_head_t *sent) {
    std::array<uint8_t, LINK_SIZE> bytes{};
    p_link_t link{link_head(cmd), pd->pd_local, pd->pd_remote};
    put_link(bytes.data(), link);
    *sent = link.head;
    return _p_send(pd, bytes.data(), bytes.size());
}

// Takes the reply to our link request `sent`: replies that are not for it are
// dropped.  An error reply gives its code; otherwise the reply must be exactly `size`.
int take_link_reply(p_port_t *pd, const p_head_t &sent, uint8_t *buffer, std::size_t size) {
    for (;;) {
        std::size_t len = size;
        int code = _p_recv(pd, buffer, &len, P_KIND_REPLY);
        if (code != 0 && code != E_BUFSIZE) return code;
        p_head_t head = get_head(buffer);
        if (head.h_type != P_LINK_TYPE || head.h_cmd != sent.h_cmd || head.h_seq != sent.h_seq)
            continue;
        if (head.h_err != 0) return head.h_err;
        if (code != 0 || len != size || static_cast<std::size_t>(head.h_len) != size - HEAD_SIZE)
            return E_PACKET;
        return 0;
    }
}

// Takes the next request already queued on the port, without waiting; false when there
// is none.  It is taken as every request is, so that a datagram peer has its packet
// acknowledgement before it is answered: a peer that only saw its request looked at
// (p_peek, p_select) still waits for that acknowledgement.  A port whose peer is gone
// has nobody to acknowledge.
bool take_queued_request(p_port_t *pd, p_head_t *head) {
    p_qnode_t *node = _p_data_packet(pd, P_KIND_REQUEST);
    if (node == nullptr) return false;
    if (has(pd, PD_DOWN)) {
        *head = packet_head(node);
        _p_data_free(node);
        return true;
    }
    std::array<uint8_t, LINK_SIZE> bytes{};
    std::size_t len = bytes.size();
    const int code = _p_recv(pd, bytes.data(), &len, P_KIND_REQUEST);
    *head = get_head(bytes.data());
    return code == 0 || code == E_BUFSIZE;
}

// Closes the port's sockets unless another descriptor still uses them.
void close_port_sockets(p_port_t *pd) {
    auto shared = [pd](int fd) {
        for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list;
             at = at->next) {
            const p_port_t *other = as_port(at);
            if (other != pd && (other->i_sfd == fd || other->i_rfd == fd)) return true;
        }
        return false;
    };
    if (pd->i_sfd >= 0 && pd->i_sfd != pd->i_rfd && !shared(pd->i_sfd)) close(pd->i_sfd);
    if (pd->i_rfd >= 0 && !shared(pd->i_rfd)) close(pd->i_rfd);
    pd->i_sfd = -1;
    pd->i_rfd = -1;
}

void exit_handler() {
    p_exit();
}

// The control frame that carries `value` (a byte, sign-extended) to the peer.
p_frame_t cntl_frame(const p_port_t *pd, int value) {
    p_frame_t frame{};
    frame.f_tag = P_FRAME_TAG;
    frame.f_pkt = next_frame_pkt();
    frame.f_flag = FRM_CNTL;
    frame.f_val = static_cast<signed char>(value);
    frame.f_dst = pd->pd_remote.r_addr;
    frame.f_src = pd->pd_local.r_addr;
    return frame;
}

// Sends a packet after stamping its header; a reply keeps the sequence and process id
// of the request it answers.
enum class Stamp { request, reply, data };

int stamp_packet(p_port_t *pd, void *packet, int length, Stamp stamp, const qor::Trace &tr,
                 const char *size_note) {
    if (!linked(pd)) return E_DOWN;
    if (packet == nullptr || length < static_cast<int>(HEAD_SIZE)) return E_PACKET;
    auto *bytes = static_cast<uint8_t *>(packet);
    p_head_t head = get_head(bytes);
    if (stamp != Stamp::data && (head.h_type < 0 || head.h_type > 0xFFFF)) return E_FAMILY;
    if (head.h_len != length - static_cast<int>(HEAD_SIZE)) {
        QOR_NOTE(tr, qor::LV_B, size_note, length, head.h_len, static_cast<int>(HEAD_SIZE));
        return E_PACKET;
    }
    head.h_tag = P_HEAD_TAG;
    if (stamp == Stamp::reply) {
        head.h_kind = P_KIND_REPLY;
    } else {
        head.h_seq = next_seq();
        head.h_pid = static_cast<int32_t>(getpid());
        head.h_kind = stamp == Stamp::request ? P_KIND_REQUEST : P_KIND_DATA;
    }
    put_head(bytes, head);
    return 0;
}

int send_stamped(p_port_t *pd, void *packet, int length, Stamp stamp, const qor::Trace &tr,
                 const char *size_note) {
    if (int code = stamp_packet(pd, packet, length, stamp, tr, size_note); code != 0) return code;
    return _p_send(pd, packet, static_cast<std::size_t>(length));
}

int recv_kind(p_port_t *pd, void *buffer, int *length, int mask) {
    if (!linked(pd)) return E_DOWN;
    if (length == nullptr || *length < 0 || (buffer == nullptr && *length > 0)) return E_LINK;
    std::size_t len = static_cast<std::size_t>(*length);
    int code = _p_recv(pd, buffer, &len, mask);
    if (code == 0 || code == E_BUFSIZE) *length = static_cast<int>(len);
    return code;
}

// The link connect exchange of a datagram port.  The request goes to the peer's
// listening port by its id (the record's handle is 0); the reply names the accepted
// port that every later frame is addressed to.
int connect_dgram(p_port_t *pd, const qor::Trace &tr) {
    p_head_t sent{};
    if (int code = send_link_request(pd, P_LINK_CONNECT, &sent); code != 0) return fail(tr, code);
    std::array<uint8_t, LINK_SIZE> reply{};
    if (int code = take_link_reply(pd, sent, reply.data(), reply.size()); code != 0)
        return fail(tr, code);
    pd->i_stat |= PD_LINKED;
    pd->pd_local.r_tsend = pd->pd_local.r_trecv = now_s();
    pd->pd_remote.r_addr = get_addr(reply.data() + HEAD_SIZE + ATTR_SIZE);
    if (int code = set_buffers(pd->i_sfd, pd->pd_local.r_bufsize, pd->pd_remote.r_bufsize);
        code != 0) {
        pd->i_stat &= ~PD_LINKED;
        return fail(tr, code);
    }
    _p_set_itimer(pd);
    return tr.ret(0);
}

// The reply to a link connect request: it names this port to the peer.
int send_link_reply(p_port_t *pd, const p_link_t &request) {
    p_link_t reply{};
    reply.head = request.head;
    reply.head.h_kind = P_KIND_REPLY;
    reply.head.h_len = static_cast<int32_t>(LINK_SIZE - HEAD_SIZE);
    reply.remote = pd->pd_local;
    std::array<uint8_t, LINK_SIZE> out{};
    put_link(out.data(), reply);
    std::memset(out.data() + HEAD_SIZE, 0, ATTR_SIZE);  // not significant: sent as zeros
    return _p_send(pd, out.data(), out.size());
}

// p_accept on a datagram port: the new port shares the listening socket and is in the
// port list before the reply goes out, so that the peer's acknowledgements of the reply
// find it.
p_port_t *accept_dgram(p_port_t *lpd, p_port_t *pd, const qor::Trace &tr) {
    pd->i_sfd = lpd->i_sfd;
    pd->i_rfd = lpd->i_rfd;
    pd->i_cfd = lpd->i_cfd;
    pd->i_stat = PD_OPEN;
    std::array<uint8_t, LINK_SIZE> bytes{};
    int code = take_link_request(lpd, bytes.data());
    if (code == 0) {
        const p_link_t request = get_link(bytes.data());
        pd->pd_remote = request.local;
        _dl_insert(pd, &_p_port_list);
        code = send_link_reply(pd, request);
        if (code != 0) _dl_remove(pd);
    }
    if (code != 0) {
        release_port(pd);
        return fail_null(tr, code);
    }
    pd->i_stat |= PD_LINKED | PD_OPEN;
    pd->pd_local.r_tsend = pd->pd_local.r_trecv = now_s();
    _p_set_itimer(pd);
    return tr.ret(pd);
}

}  // namespace

bool live(const p_port_t *pd) {
    return in_list(pd) && pd->i_id == P_PORT_TAG;
}

bool in_list(const p_port_t *pd) {
    if (pd == nullptr) return false;
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next)
        if (at == pd) return true;
    return false;
}

p_port_t *by_handle(uint32_t handle) {
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next)
        if (as_port(at)->pd_local.r_addr.a_handle == handle) return as_port(at);
    return nullptr;
}

uint32_t new_handle() {
    do {
        ++g_handle;
    } while (g_handle == 0 || by_handle(g_handle) != nullptr);
    return g_handle;
}

int set_accept_wait(int ms) {
    return std::exchange(g_accept_wait_ms, ms);
}

int32_t next_seq() {
    return static_cast<int32_t>(g_seq++);
}

void close_socket(p_port_t *pd) {
    if (pd->i_sfd >= 0) close(pd->i_sfd);
    if (pd->i_rfd >= 0 && pd->i_rfd != pd->i_sfd) close(pd->i_rfd);
    pd->i_sfd = -1;
    pd->i_rfd = -1;
    pd->i_stat &= ~PD_OPEN;
}

// The link connect request of a new connection, bounded in time.  Over datagrams it is
// taken from the listening port, whose socket all accepted ports share.
// The link connect request of a new connection.  A stream connection holds an accepted
// socket while it says nothing, so its wait is bounded; over datagrams the request is
// taken from the listening port, whose socket all accepted ports share, and an idle
// server waits for it as long as the port's receive time-out says.
int take_link_request(p_port_t *pd, uint8_t *buffer) {
    const int32_t saved = pd->pd_local.r_timeout;
    if (is_stream(pd) && (saved < 0 || saved > g_accept_wait_ms))
        pd->pd_local.r_timeout = g_accept_wait_ms;
    std::size_t len = LINK_SIZE;
    int code = _p_recv(pd, buffer, &len, P_KIND_REQUEST);
    pd->pd_local.r_timeout = saved;
    if (code != 0 && code != E_BUFSIZE) return code;
    p_head_t head = get_head(buffer);
    if (code != 0 || len != LINK_SIZE || head.h_type != P_LINK_TYPE ||
        head.h_cmd != P_LINK_CONNECT || head.h_len != static_cast<int32_t>(LINK_SIZE - HEAD_SIZE))
        return E_PACKET;
    return 0;
}

void release_port(p_port_t *pd) {
    drain_queue(pd);
    qor_free(pd);
}

p_port_t *new_accepted(const p_port_t *lpd) {
    auto *pd = static_cast<p_port_t *>(qor_zalloc(sizeof(p_port_t)));
    if (pd == nullptr) return nullptr;
    // The settings come from the listening port; its state, user pointer and queue do not.
    pd->pd_local = lpd->pd_local;
    pd->pd_local.r_addr.a_id = -1;
    pd->pd_local.r_addr.a_handle = new_handle();
    pd->i_id = P_PORT_TAG;
    pd->i_sfd = pd->i_rfd = pd->i_cfd = -1;
    pd->pd_last_pkt = -1;
    _p_data_init(&pd->pd_queue);
    return pd;
}

int answer_stream_link(p_port_t *pd, const uint8_t *request_bytes) {
    const p_link_t request = get_link(request_bytes);
    pd->pd_remote = request.local;
    if (int code = send_link_reply(pd, request); code != 0) return code;
    return set_stream_options(pd->i_sfd, pd->pd_local.r_bufsize, pd->pd_remote.r_bufsize);
}

void link_accepted(p_port_t *pd) {
    if (!in_list(pd)) _dl_insert(pd, &_p_port_list);
    pd->i_stat |= PD_LINKED | PD_OPEN;
    pd->pd_local.r_tsend = pd->pd_local.r_trecv = now_s();
}

int stamp_reply(p_port_t *pd, void *packet, int length, const qor::Trace &tr) {
    return stamp_packet(pd, packet, length, Stamp::reply, tr,
                        "send data size len[%d]resp->h_len[%d]sizeof(p_head_t)[%d]\n");
}
}  // namespace port

using namespace port;

// ---------------------------------------------------------------------------------
// Lifecycle.

p_port_t *p_open(const p_attr_t *local) {
    qor::Trace tr(M_LINK, "p_open");
    LinkLock lock;
    if (!usable_record(local)) return fail_null(tr, E_LINK);
    if (local->r_type != P_TYPE_DGRAM && local->r_type != P_TYPE_STREAM && local->r_type != 3)
        return fail_null(tr, E_LINK);
    if (local->r_role != P_ROLE_CLIENT && local->r_role != P_ROLE_SERVER)
        return fail_null(tr, E_LINK);
    auto *pd = static_cast<p_port_t *>(qor_zalloc(sizeof(p_port_t)));
    if (pd == nullptr) return fail_null(tr, E_NOMEM);
    pd->pd_local = *local;
    pd->pd_local.r_addr.a_handle = new_handle();
    pd->pd_local.r_rto = pd->pd_local.r_rto_min;
    _p_data_init(&pd->pd_queue);
    pd->i_sfd = pd->i_rfd = pd->i_cfd = -1;
    pd->pd_last_pkt = -1;
    int fd = -1;
    int code;
    if (local->r_type == P_TYPE_DGRAM) {
        code = new_dgram_socket(&fd, &pd->pd_local, tr);
    } else {
        code = new_stream_socket(&fd, address_family(local->r_addr));
        // A client socket is bound by connect; a server socket listens where it is told.
        if (code == 0 && local->r_role == P_ROLE_SERVER) code = listen_on(fd, &pd->pd_local);
    }
    if (code != 0) {
        if (fd >= 0) close(fd);
        release_port(pd);
        return fail_null(tr, code);
    }
    pd->i_sfd = pd->i_rfd = fd;
    pd->i_stat = PD_OPEN;
    _dl_insert(pd, &_p_port_list);
    pd->i_id = P_PORT_TAG;
    if (!g_exit_registered && qor_set_epilog(1, exit_handler) == 0) g_exit_registered = true;
    return tr.ret(pd);
}

int p_connect(p_port_t *pd, const p_attr_t *remote) {
    qor::Trace tr(M_LINK, "p_connect");
    LinkLock lock;
    if (!live(pd)) return fail(tr, E_PORT);
    if (!usable_record(remote)) return fail(tr, E_LINK);
    if (has(pd, PD_DOWN)) return fail(tr, E_DOWN);
    if (has(pd, PD_LINKED)) return fail(tr, E_BUSY);
    if (is_dgram(pd) && is_ipv6(remote->r_addr)) return fail(tr, E_FAMILY);
    pd->pd_remote = *remote;
    if (is_dgram(pd)) return connect_dgram(pd, tr);
    const int family = address_family(pd->pd_remote.r_addr);
    if (!has(pd, PD_OPEN)) {
        int fd = -1;
        if (int code = new_stream_socket(&fd, family); code != 0) return fail(tr, code);
        pd->i_sfd = pd->i_rfd = fd;
        pd->i_stat |= PD_OPEN;
    } else if (int code = match_family(pd->i_sfd, family); code != 0) {
        return fail(tr, code);
    }
    // Buffer sizes take effect on the window only when set before the connection.
    if (int code = set_stream_options(pd->i_sfd, pd->pd_local.r_bufsize, pd->pd_remote.r_bufsize);
        code != 0)
        return fail(tr, code);
    if (int code = connect_to(pd->i_sfd, pd->pd_remote.r_addr); code != 0) return fail(tr, code);
    p_head_t sent{};
    if (int code = send_link_request(pd, P_LINK_CONNECT, &sent); code != 0) return fail(tr, code);
    std::array<uint8_t, LINK_SIZE> reply{};
    if (int code = take_link_reply(pd, sent, reply.data(), reply.size()); code != 0)
        return fail(tr, code);
    pd->i_stat |= PD_LINKED;
    pd->pd_local.r_tsend = pd->pd_local.r_trecv = now_s();
    // Only the accepted port's address comes from the peer; the rest stays as given.  An
    // IPv6 address does not travel: the peer's port is where it was reached.
    const p_addr_t reached = pd->pd_remote.r_addr;
    pd->pd_remote.r_addr = get_addr(reply.data() + HEAD_SIZE + ATTR_SIZE);
    if (is_ipv6(pd->pd_remote.r_addr) && is_ipv6(reached)) {
        pd->pd_remote.r_addr.a_in6 = reached.a_in6;
        pd->pd_remote.r_addr.a_scope = reached.a_scope;
    }
    return tr.ret(0);
}

p_port_t *p_accept(p_port_t *lpd) {
    qor::Trace tr(M_LINK, "p_accept");
    LinkLock lock;
    if (!live(lpd)) return fail_null(tr, E_PORT);
    if (has(lpd, PD_DOWN) || lpd->i_rfd < 0) return fail_null(tr, E_DOWN);
    p_port_t *pd = new_accepted(lpd);
    if (pd == nullptr) return fail_null(tr, E_NOMEM);
    if (is_dgram(lpd)) return accept_dgram(lpd, pd, tr);
    int fd = -1;
    int code = accept_on(lpd->i_rfd, &fd);
    if (code == 0) {
        pd->i_sfd = pd->i_rfd = fd;
        pd->i_stat = PD_OPEN;
    }
    std::array<uint8_t, LINK_SIZE> bytes{};
    if (code == 0) code = take_link_request(pd, bytes.data());
    if (code == 0) code = answer_stream_link(pd, bytes.data());
    if (code != 0) {
        if (fd >= 0) close(fd);
        release_port(pd);
        return fail_null(tr, code);
    }
    link_accepted(pd);
    return tr.ret(pd);
}

int p_disconnect(p_port_t *pd) {
    qor::Trace tr(M_LINK, "p_disconnect");
    LinkLock lock;
    if (!live(pd)) return fail(tr, E_DOWN);
    // A datagram socket stays with the port (and may be shared with other ports) until
    // p_close; a stream socket is the link itself.
    auto unlink = [pd] {
        if (is_stream(pd)) close_socket(pd);
        pd->i_stat &= ~PD_LINKED;
        _p_reset_itimer();
    };
    if (has(pd, PD_DOWN)) {
        // The peer is gone: there is nobody to ask, so unlink here.
        unlink();
        return tr.ret(0);
    }
    if (!has(pd, PD_LINKED)) return fail(tr, E_DOWN);
    p_head_t sent{};
    int code = send_link_request(pd, P_LINK_DISCONNECT, &sent);
    std::array<uint8_t, HEAD_SIZE> reply{};
    if (code == 0) code = take_link_reply(pd, sent, reply.data(), reply.size());
    if (code != 0) {
        if (has(pd, PD_DOWN)) unlink();
        return fail(tr, code);
    }
    unlink();
    return tr.ret(0);
}

int p_close(p_port_t *pd) {
    qor::Trace tr(M_LINK, "p_close");
    LinkLock lock;
    if (!live(pd)) return fail(tr, E_PORT);
    if (has(pd, PD_DISC_REQ)) {
        // Answer the peer's disconnect from the queued request, or from the copy kept
        // when it was taken; never wait for another.
        p_head_t request = pd->pd_disc_head;
        p_head_t head{};
        while (take_queued_request(pd, &head)) {
            if (head.h_type == P_LINK_TYPE && head.h_cmd == P_LINK_DISCONNECT) {
                request = head;
                break;
            }
        }
        if (!has(pd, PD_DOWN)) {
            std::array<uint8_t, HEAD_SIZE> reply{};
            request.h_kind = P_KIND_REPLY;
            request.h_len = 0;
            put_head(reply.data(), request);
            int code = _p_send(pd, reply.data(), reply.size());
            if (code != 0 && !has(pd, PD_DOWN)) return fail(tr, code);
        }
        pd->i_stat &= ~(PD_LINKED | PD_DISC_REQ);
    }
    if (has(pd, PD_LINKED)) return fail(tr, E_BUSY);
    pd->i_id = 0;
    _dl_remove(pd);
    if (has(pd, PD_OPEN)) close_port_sockets(pd);
    release_port(pd);
    _p_reset_itimer();
    return tr.ret(0);
}

// ---------------------------------------------------------------------------------
// Packets.

int p_request(p_port_t *pd, void *packet, int length) {
    qor::Trace tr(M_LINK, "p_request");
    LinkLock lock;
    int code = send_stamped(pd, packet, length, Stamp::request, tr,
                            "send data size len[%d]reqp->h_len[%d]sizeof(p_head_t)[%d]\n");
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_reply(p_port_t *pd, void *packet, int length) {
    qor::Trace tr(M_LINK, "p_reply");
    LinkLock lock;
    int code = send_stamped(pd, packet, length, Stamp::reply, tr,
                            "send data size len[%d]resp->h_len[%d]sizeof(p_head_t)[%d]\n");
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_write(p_port_t *pd, void *packet, int length) {
    qor::Trace tr(M_LINK, "p_write");
    LinkLock lock;
    int code = send_stamped(pd, packet, length, Stamp::data, tr,
                            "send data size len[%d]datap->h_len[%d]sizeof(p_head_t)[%d]\n");
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_recv(p_port_t *pd, void *buffer, int *length) {
    qor::Trace tr(M_LINK, "p_recv");
    LinkLock lock;
    int code = recv_kind(pd, buffer, length, P_KIND_REQUEST);
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_response(p_port_t *pd, void *buffer, int *length) {
    qor::Trace tr(M_LINK, "p_response");
    LinkLock lock;
    int code = recv_kind(pd, buffer, length, P_KIND_REPLY);
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_read(p_port_t *pd, void *buffer, int *length) {
    qor::Trace tr(M_LINK, "p_read");
    LinkLock lock;
    int code = recv_kind(pd, buffer, length, P_KIND_DATA);
    return code != 0 ? fail(tr, code) : tr.ret(0);
}

int p_peek(p_port_t *pd, void *buffer, int length, int wait) {
    qor::Trace tr(M_LINK, "p_peek");
    LinkLock lock;
    if (!live(pd) || !has(pd, PD_OPEN)) return fail(tr, E_DOWN);
    if (length < 0 || (buffer == nullptr && length > 0)) return fail(tr, E_LINK);
    std::size_t len = static_cast<std::size_t>(length);
    if (int code = _p_peek(pd, buffer, &len, wait); code != 0) return fail(tr, code);
    return tr.ret(static_cast<int>(len));
}

int p_set_timeout(p_port_t *pd, int ms) {
    if (!live(pd) || ms < 0) {
        qor_errno = E_LINK;
        return -1;
    }
    int old = pd->pd_local.r_timeout;
    pd->pd_local.r_timeout = ms;
    return old;
}

int p_select(p_port_t **out, int n, fd_set *set, int timeout) {
    qor::Trace tr(M_LINK, "p_select");
    LinkLock lock;
    qor_errno = 0;
    if (out == nullptr) return fail(tr, E_LINK);
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = at->next) {
        p_port_t *pd = as_port(at);
        if (pd->i_id != P_PORT_TAG || has(pd, PD_DOWN)) continue;
        if (_p_data_packet(pd, KINDS_ANY) != nullptr) {
            if (set != nullptr && n > 0) FD_ZERO(set);
            *out = pd;
            return tr.ret(1);
        }
    }
    // The deadline is kept in whole seconds, in 64 bits.
    const int64_t deadline = timeout < 0 ? -1 : int64_t{std::time(nullptr)} + timeout / 1000;
    int wait = timeout;
    for (;;) {
        if (term_pending()) {
            QOR_NOTE(tr, qor::LV_A, "p_select, TERM Signal Received\n");
            return tr.ret(-1);
        }
        p_port_t *ready = nullptr;
        int count = _p_select(&ready, n, set, wait, 0);
        if (count == 0) {
            QOR_NOTE(tr, qor::LV_A, "p_select: time out event\n");
            QOR_NOTE(tr, qor::LV_A, "the timeout limit is %d second \n", timeout / 1000);
            qor_errno = E_TIMEOUT;
            return tr.ret(0);
        }
        // The cause of a failed wait is read from qor_errno: errno may not survive
        // the trace lines written on the way back.
        if (count < 0 && qor_errno != EINTR_CODE) {
            QOR_NOTE(tr, qor::LV_A, " p_select: select() error\n");
            return tr.ret(count);
        }
        if (count > 0) {
            if (ready == nullptr) return tr.ret(count);
            *out = ready;
            // A listening port is ready for p_accept; nothing is read from it here.
            if (is_listening(ready)) return tr.ret(count);
            int code;
            if (is_dgram(ready)) {
                // The datagram is filed with the port it is addressed to.
                p_port_t *dest = nullptr;
                code = __p_event_udp(ready, &dest, 0);
                *out = dest != nullptr ? dest : ready;
            } else {
                code = __p_event_tcp(ready, 0);
            }
            if (code != 0 && code != E_TIMEOUT) {
                qor_errno = code;
                return tr.ret(count);
            }
            if (code == 0 && _p_data_packet(*out, KINDS_ANY) != nullptr) return tr.ret(count);
        }
        if (deadline >= 0)
            wait = static_cast<int>(
                std::clamp<int64_t>((deadline - std::time(nullptr)) * 1000, 0, INT32_MAX));
    }
}

int p_cntl_send(p_port_t *pd, int value) {
    qor::Trace tr(M_LINK, "p_cntl_send");
    LinkLock lock;
    if (!linked(pd)) return fail(tr, E_DOWN);
    if (is_dgram(pd)) {
        p_frame_t frame = cntl_frame(pd, value);
        int code = __p_send_udp(pd, &frame, nullptr, &pd->pd_remote.r_addr, FRAME_SIZE);
        return code != 0 ? fail(tr, code) : tr.ret(0);
    }
    const unsigned char byte = static_cast<unsigned char>(value);
    if (int code = __p_send_stream(pd, &byte, 1, MSG_OOB); code != 0) return fail(tr, code);
    return tr.ret(0);
}

int p_cntl_recv(p_port_t *pd) {
    qor::Trace tr(M_LINK, "p_cntl_recv");
    LinkLock lock;
    if (!linked(pd)) return fail(tr, E_DOWN);
    if (!has(pd, PD_CNTL)) return fail(tr, E_LINK);
    pd->i_stat &= ~PD_CNTL;
    // 0x80 is the peer's last word: it is leaving.
    if ((pd->pd_cntl & 0xFF) == 0x80) mark_down(pd);
    return tr.ret(pd->pd_cntl);
}

int p_exit() {
    qor::Trace tr(M_LINK, "p_exit");
    dl_link_t *next = nullptr;
    for (dl_link_t *at = _p_port_list.next; at != nullptr && at != &_p_port_list; at = next) {
        next = at->next;
        p_port_t *pd = as_port(at);
        if (has(pd, PD_CNTL) && has(pd, PD_LINKED) && (p_cntl_recv(pd) & 0xFF) == 0x80) {
            pd->i_stat &= ~PD_LINKED;
        } else if (has(pd, PD_LINKED)) {
            // Announce our exit without waiting: the peer's next send fails with
            // "control" and it learns that we are gone.
            const unsigned char byte = 0x80;
            if (is_dgram(pd)) {
                const p_frame_t frame = cntl_frame(pd, byte);
                __p_send_datagram(pd, &frame);
            } else if (pd->i_sfd >= 0) {
                send(pd->i_sfd, &byte, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            pd->i_stat &= ~PD_LINKED;
        }
        p_close(pd);
    }
    return tr.ret(0);
}

namespace port {

int socket_of(const p_port_t *pd) {
    return pd->i_rfd;
}

int32_t state_of(const p_port_t *pd) {
    return pd->i_stat;
}

const p_attr_t &local_of(const p_port_t *pd) {
    return pd->pd_local;
}

const p_attr_t &remote_of(const p_port_t *pd) {
    return pd->pd_remote;
}

PortWords words_of(const p_port_t *pd) {
    return {pd->i_id, pd->i_stat, pd->i_err, pd->i_busy, pd->i_sfd, pd->i_rfd, pd->i_cfd};
}

void set_max_wait(p_port_t *pd, int32_t ms) {
    pd->pd_local.r_maxtime = ms;
}

}  // namespace port
