// Helpers of the transport tests: a peer process made with fork, loopback port records,
// and raw sockets for the peers that speak bytes instead of port calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "transport/p_intern.h"
#include "transport/port.h"

namespace port_test {

// A check inside a forked peer: on failure it says where and leaves with status 1.
#define PEER_CHECK(cond)                                                                       \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "peer check failed at %s:%d: %s (qor_errno %#x)\n", __FILE__, \
                         __LINE__, #cond, qor_errno);                                          \
            _exit(1);                                                                          \
        }                                                                                      \
    } while (0)

// Runs `body` in a child process that ends with its result as exit status.
inline pid_t fork_peer(const std::function<int()> &body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _dl_init(&_p_port_list);  // the parent's ports are not the peer's
        _exit(body());
    }
    return pid;
}

// The exit status of a peer, or -1 when it did not exit normally.
inline int join_peer(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback record with the default settings; port 0 lets the system choose.
inline p_attr_t loopback_attr(int role, uint16_t port_number = 0) {
    p_attr_t attr{};
    attr.r_addr.a_sin.sin_family = AF_INET;
    attr.r_addr.a_sin.sin_port = htons(port_number);
    attr.r_addr.a_sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    attr.r_type = P_TYPE_STREAM;
    attr.r_backlog = 5;
    attr.r_role = role;
    attr.r_frame = 0x4400;
    attr.r_retry = 6;
    attr.r_maxtime = 86400000;
    attr.r_rto_min = 1000;
    attr.r_timeout = 86400000;
    attr.r_bufsize = 52000;
    return attr;
}

inline uint16_t bound_port(const p_port_t *pd) {
    return ntohs(pd->pd_local.r_addr.a_sin.sin_port);
}

// A client port linked to the server on `port_number` (in a peer process).
inline p_port_t *linked_client(uint16_t port_number, p_attr_t *remote_out = nullptr) {
    p_attr_t local = loopback_attr(P_ROLE_CLIENT);
    p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number);
    p_port_t *pd = p_open(&local);
    if (pd == nullptr) return nullptr;
    if (p_connect(pd, &remote) != 0) return nullptr;
    if (remote_out != nullptr) *remote_out = remote;
    return pd;
}

// A packet of `body` bytes after the header, the body filled with a pattern.
inline std::vector<uint8_t> make_packet(std::size_t body, int32_t type = 7, uint8_t seed = 1) {
    std::vector<uint8_t> bytes(port::HEAD_SIZE + body);
    p_head_t head{};
    head.h_len = static_cast<int32_t>(body);
    head.h_type = type;
    port::put_head(bytes.data(), head);
    for (std::size_t i = 0; i < body; ++i)
        bytes[port::HEAD_SIZE + i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

inline p_head_t head_of(const std::vector<uint8_t> &bytes) {
    return port::get_head(bytes.data());
}

// Raw sockets.
inline int raw_listener(uint16_t *port_number) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0 || listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port_number = ntohs(sin.sin_port);
    return fd;
}

inline int raw_connect(uint16_t port_number) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_number);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes; false at end of stream or on an error.
inline bool read_exact(int fd, void *buffer, std::size_t n) {
    auto *p = static_cast<uint8_t *>(buffer);
    while (n > 0) {
        ssize_t got = recv(fd, p, n, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool write_all(int fd, const void *data, std::size_t n) {
    auto *p = static_cast<const uint8_t *>(data);
    while (n > 0) {
        ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
        if (put <= 0) {
            if (put < 0 && errno == EINTR) continue;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// Every test starts and ends with an empty port list.
class PortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        _dl_init(&_p_port_list);
        qor_errno = 0;
    }
    void TearDown() override {
        EXPECT_EQ(_dl_head(&_p_port_list), nullptr) << "a test left ports open";
        _dl_init(&_p_port_list);
    }
};

}  // namespace port_test
