// Who may link.  A peer on this machine is known by the user that owns its socket, as
// the kernel tells it (one socket-diagnostics query by the connection's addresses, whose
// cost does not grow with the number of sockets; the socket tables under /proc/net where
// that query is not available): by default the server's own user and root.  A peer on another
// machine has no such owner; it may link only from an address the administrator allowed, and is
// then trusted by its address alone.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/state/server.h"

namespace ztserver {

namespace {

// An address as the kernel's socket tables write it: the raw 32-bit words of the
// address in hexadecimal, then the port.
std::string table_address(const sockaddr_storage &a) {
    char out[64] = {};
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        std::snprintf(out, sizeof out, "%08X:%04X", in.sin_addr.s_addr, ntohs(in.sin_port));
    } else {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        uint32_t w[4];
        std::memcpy(w, &in6.sin6_addr, sizeof w);
        std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3],
                      ntohs(in6.sin6_port));
    }
    return out;
}

// The owner of the socket whose local address is `peer` and remote address `local`, from
// the kernel's socket tables: the other end of our connection, when it lives on this
// machine.
bool owner_in_table(const sockaddr_storage &peer, const sockaddr_storage &local, uid_t *uid) {
    const std::string want_local = table_address(peer);
    const std::string want_remote = table_address(local);
    std::ifstream table(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits;
        long owner = -1;
        fields >> slot >> local_address >> remote_address >> state >> queues >> timer >>
            retransmits >> owner;
        if (fields && local_address == want_local && remote_address == want_remote) {
            *uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

// The address and port of `a` into a socket-diagnostics id, in network order as the
// kernel keeps them.
void diag_endpoint(const sockaddr_storage &a, __be16 *port, __be32 *addr) {
    if (a.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(a);
        *port = in.sin_port;
        std::memcpy(addr, &in.sin_addr, 4);
    } else {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
        *port = in6.sin6_port;
        std::memcpy(addr, &in6.sin6_addr, 16);
    }
}

enum class Lookup { found, none, unavailable };

// The same, by one socket-diagnostics query for exactly this connection.
Lookup owner_by_diag(const sockaddr_storage &peer, const sockaddr_storage &local, uid_t *uid) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return Lookup::unavailable;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    diag_endpoint(peer, &ask.req.id.idiag_sport, ask.req.id.idiag_src);
    diag_endpoint(local, &ask.req.id.idiag_dport, ask.req.id.idiag_dst);
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Lookup result = Lookup::unavailable;
    alignas(nlmsghdr) char reply[1024];
    // The kernel answers within the request: the reply is there when sendto returns.
    if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        const ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        const auto *msg = reinterpret_cast<const nlmsghdr *>(reply);
        if (n >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
            NLMSG_OK(msg, static_cast<unsigned>(n))) {
            if (msg->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                msg->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                *uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(msg))->idiag_uid;
                result = Lookup::found;
            } else if (msg->nlmsg_type == NLMSG_ERROR) {
                result = Lookup::none;
            }
        }
    }
    close(fd);
    return result;
}

bool owner_of(const sockaddr_storage &peer, const sockaddr_storage &local, uid_t *uid) {
    switch (owner_by_diag(peer, local, uid)) {
        case Lookup::found:
            return true;
        case Lookup::none:
            return false;
        case Lookup::unavailable:
            break;
    }
    return owner_in_table(peer, local, uid);
}

// An IPv4 peer of a socket listening on IPv6 shows as an IPv4-mapped address; its own
// socket, and the address an administrator allows, are IPv4 ones.
sockaddr_storage unmapped(const sockaddr_storage &a) {
    if (a.ss_family != AF_INET6) return a;
    const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(a);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return a;
    sockaddr_storage out{};
    auto &in = reinterpret_cast<sockaddr_in &>(out);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, &in6.sin6_addr.s6_addr[12], 4);
    return out;
}

// An IPv4 address as the IPv4-mapped IPv6 address a dual-stack socket shows it by.
sockaddr_storage as_mapped(const sockaddr_storage &a) {
    if (a.ss_family != AF_INET) return a;
    const auto &in = reinterpret_cast<const sockaddr_in &>(a);
    sockaddr_storage out{};
    auto &in6 = reinterpret_cast<sockaddr_in6 &>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in.sin_port;
    in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, 4);
    return out;
}

bool loopback(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr) >> 24) == 127;
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr);
}

std::string address_text(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(a).sin_addr, text, sizeof text);
    else
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr, text,
                  sizeof text);
    return text;
}

// "peer ADDRESS port PORT", for the log.
std::string peer_text(const sockaddr_storage &a) {
    const in_port_t port = a.ss_family == AF_INET
                               ? reinterpret_cast<const sockaddr_in &>(a).sin_port
                               : reinterpret_cast<const sockaddr_in6 &>(a).sin6_port;
    return "peer " + address_text(a) + " port " + std::to_string(ntohs(port));
}

int permission_denied() {
    return os_code(EACCES);
}

}  // namespace

std::string peer_of_socket(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return "a peer without an address";
    return peer_text(unmapped(peer));
}

bool allow_user(const std::string &who) REQUIRES(server_lock) {
    if (const passwd *pw = getpwnam(who.c_str())) {
        g_server.allowed_uids.insert(pw->pw_uid);
        return true;
    }
    char *end = nullptr;
    const unsigned long uid = std::strtoul(who.c_str(), &end, 10);
    if (who.empty() || *end != '\0' || uid > 0xfffffffful) return false;
    g_server.allowed_uids.insert(static_cast<uid_t>(uid));
    return true;
}

bool allow_host(const std::string &address) REQUIRES(server_lock) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1 &&
        inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return false;
    g_server.allowed_hosts.insert(address);
    return true;
}

// "user NAME (UID)", or the number alone for a uid without a name.
std::string user_text(uid_t uid) {
    std::string text = "user ";
    if (const passwd *pw = getpwuid(uid)) text += std::string(pw->pw_name) + " ";
    return text + "(" + std::to_string(uid) + ")";
}

int admit_peer(int fd, std::string *who) REQUIRES(server_lock) {
    qor::Trace tr(M_RDB, "admit_peer");
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
        return tr.ret(permission_denied());
    // An IPv4 peer of a socket on [::] has its socket in either family: an IPv4 one, or a
    // dual-stack IPv6 one that connected to a mapped address.
    const sockaddr_storage mapped = as_mapped(peer), mapped_local = as_mapped(local);
    peer = unmapped(peer);
    local = unmapped(local);
    if (!loopback(peer)) {
        const std::string from = address_text(peer);
        QOR_NOTE(tr, qor::LV_A, "peer=%s\n", from.c_str());
        *who = peer_text(peer) + ", remote";
        return tr.ret(g_server.allowed_hosts.count(from) != 0 ? 0 : permission_denied());
    }
    uid_t uid = 0;
    *who = peer_text(peer);
    if (!owner_of(peer, local, &uid) && !owner_of(mapped, mapped_local, &uid)) {
        *who += ", owner unknown";
        return tr.ret(permission_denied());
    }
    QOR_NOTE(tr, qor::LV_A, "uid=%d\n", static_cast<int>(uid));
    *who += ", " + user_text(uid);
    const bool ours = uid == 0 || uid == geteuid() || g_server.allowed_uids.count(uid) != 0;
    return tr.ret(ours ? 0 : permission_denied());
}

}  // namespace ztserver
