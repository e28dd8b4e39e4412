// Helpers of the datagram transport tests: datagram port records with small
// retransmission times, raw UDP sockets for peers that speak frames by hand, and frame
// buffers for the filing code.
#pragma once

#include <poll.h>

#include <vector>

#include "peer.h"

namespace port_test {

// A loopback datagram record: retransmissions start at 20 ms so that a lost frame
// costs little, and every wait is bounded.
inline p_attr_t dgram_attr(int role, uint16_t port_number = 0) {
    p_attr_t attr = loopback_attr(role, port_number);
    attr.r_type = P_TYPE_DGRAM;
    attr.r_rto_min = 20;
    attr.r_retry = 6;
    attr.r_timeout = 10000;
    return attr;
}

inline sockaddr_in loopback_sin(uint16_t port_number) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port_number);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

inline p_addr_t loopback_addr(uint16_t port_number, uint32_t handle = 0, int32_t id = 0) {
    p_addr_t addr{};
    addr.a_id = id;
    addr.a_handle = handle;
    addr.a_sin = loopback_sin(port_number);
    return addr;
}

// A UDP socket bound to a free loopback port.
inline int udp_socket(uint16_t *port_number) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback_sin(0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port_number = ntohs(sin.sin_port);
    return fd;
}

// The next datagram within `timeout_ms`; false when none came.
inline bool recv_datagram(int fd, std::vector<uint8_t> *bytes, int timeout_ms,
                          sockaddr_in *from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    bytes->assign(70000, 0);
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ssize_t got =
        recvfrom(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr *>(&sin), &len);
    if (got < 0) return false;
    bytes->resize(static_cast<std::size_t>(got));
    if (from != nullptr) *from = sin;
    return true;
}

inline bool send_datagram(int fd, const std::vector<uint8_t> &bytes, const sockaddr_in &to) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

// A frame header followed by `data`, as the bytes of one datagram.
inline std::vector<uint8_t> frame_bytes(const p_frame_t &frame,
                                        const std::vector<uint8_t> &data = {}) {
    std::vector<uint8_t> bytes(port::FRAME_SIZE + data.size());
    port::put_frame(bytes.data(), frame);
    std::copy(data.begin(), data.end(), bytes.begin() + port::FRAME_SIZE);
    return bytes;
}

// A packet as the sending calls stamp it: tagged, with its true length.
inline std::vector<uint8_t> tagged_packet(std::size_t body, int32_t kind = P_KIND_DATA) {
    std::vector<uint8_t> bytes = make_packet(body);
    p_head_t head = port::get_head(bytes.data());
    head.h_tag = P_HEAD_TAG;
    head.h_kind = kind;
    port::put_head(bytes.data(), head);
    return bytes;
}

inline std::vector<uint8_t> addr_bytes(const p_addr_t &addr) {
    std::vector<uint8_t> bytes(port::ADDR_SIZE);
    port::put_addr(bytes.data(), addr);
    return bytes;
}

// The same bytes in a buffer of the transport's heap, as the filing code takes them.
inline uint8_t *frame_buffer(const p_frame_t &frame, const std::vector<uint8_t> &data = {}) {
    std::vector<uint8_t> bytes = frame_bytes(frame, data);
    auto *buffer = static_cast<uint8_t *>(qor_malloc(static_cast<long>(bytes.size())));
    std::copy(bytes.begin(), bytes.end(), buffer);
    return buffer;
}

// A data frame of packet `pkt` carrying `data`.
inline p_frame_t data_frame(int32_t pkt, int32_t idx, int32_t flags, const p_addr_t &dst,
                            const p_addr_t &src, std::size_t len) {
    p_frame_t frame{};
    frame.f_tag = P_FRAME_TAG;
    frame.f_pkt = pkt;
    frame.f_idx = idx;
    frame.f_flag = flags;
    frame.f_dst = dst;
    frame.f_src = src;
    frame.f_len = static_cast<int32_t>(len);
    return frame;
}

// The answer to `frame`: its header with the addresses exchanged and one flag.
inline p_frame_t answer_to(p_frame_t frame, int32_t flag, int32_t val = 0) {
    std::swap(frame.f_dst, frame.f_src);
    frame.f_flag = flag;
    frame.f_val = val;
    frame.f_len = 0;
    return frame;
}

// Every test leaves no supervision timer and no send hook behind.
class DgramTest : public PortTest {
  protected:
    void TearDown() override {
        port::set_send_hook(nullptr);
        _link_lock = 0;
        PortTest::TearDown();
        EXPECT_EQ(port::alive_interval(), 0) << "a test left the supervision timer armed";
    }
};

}  // namespace port_test
