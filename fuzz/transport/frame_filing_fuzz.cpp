// Arbitrary datagrams filed with a small set of datagram ports, as the receive path
// files them: each datagram is checked against its size, then filed, and everything
// that completes is taken as a program would take it.
//
// The input is a series of datagrams, each preceded by its length as two little-endian
// bytes.  The ports are opened once: a listening port (id 0), a client port and an
// accepted port whose peer is 127.0.0.1:4000; their handles are 1, 2 and 3.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/p_intern.h"

namespace {

constexpr int32_t FRAME_LIMIT = 512;  // small frames, so packets take several

p_attr_t record(int role) {
    p_attr_t attr{};
    attr.r_addr.a_sin.sin_family = AF_INET;
    attr.r_addr.a_sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    attr.r_type = P_TYPE_DGRAM;
    attr.r_role = role;
    attr.r_frame = FRAME_LIMIT;
    attr.r_retry = 1;
    attr.r_maxtime = 1000;
    attr.r_rto_min = 1;
    attr.r_timeout = 0;
    attr.r_bufsize = 52000;
    return attr;
}

std::array<p_port_t *, 3> &ports() {
    static std::array<p_port_t *, 3> open = [] {
        std::array<p_port_t *, 3> pds{};
        p_attr_t listening = record(P_ROLE_SERVER);
        p_attr_t client = record(P_ROLE_CLIENT);
        p_attr_t accepted = record(P_ROLE_SERVER);
        pds[0] = p_open(&listening);
        pds[1] = p_open(&client);
        pds[2] = p_open(&accepted);
        if (pds[0] == nullptr || pds[1] == nullptr || pds[2] == nullptr) std::abort();
        pds[2]->pd_local.r_addr.a_id = -1;
        pds[2]->pd_remote = record(P_ROLE_CLIENT);
        pds[2]->pd_remote.r_addr.a_sin.sin_port = htons(4000);
        pds[1]->i_stat |= PD_LINKED;
        pds[2]->i_stat |= PD_LINKED;
        return pds;
    }();
    return open;
}

// What a program does with a port's queue: take every complete packet, and look for
// the answer to a frame it might have sent.
void take_all(p_port_t *pd, const p_frame_t &last) {
    while (p_qnode_t *node = _p_data_packet(pd, 0x1F)) {
        const p_head_t head = port::packet_head(node);
        if (head.h_len < 0 || static_cast<int64_t>(head.h_len) + 40 != node->q_len) std::abort();
        std::vector<uint8_t> copy(static_cast<std::size_t>(node->q_len));
        std::size_t len = copy.size();
        _p_data_copy(node, copy.data(), &len);
        if (len != copy.size() || port::get_head(copy.data()).h_tag != P_HEAD_TAG) std::abort();
        _p_data_free(node);
    }
    p_frame_t sent = last;
    std::swap(sent.f_dst, sent.f_src);
    if (p_qnode_t *node = _p_data_frame(pd, &sent, port::RESPONSE_FLAGS)) _p_data_free(node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &pds = ports();
    const long held = _qor_debug_halloc();
    std::size_t off = 0;
    while (off + 2 <= size) {
        std::size_t n = port::get_le16(data + off);
        off += 2;
        n = std::min(n, size - off);
        const uint8_t *bytes = data + off;
        off += n;
        p_frame_t frame{};
        if (port::check_frame(bytes, n, FRAME_LIMIT, &frame) != 0) continue;
        if (frame.f_flag & FRM_KEEP_ALIVE) continue;  // never filed
        auto *buffer = static_cast<uint8_t *>(qor_malloc(static_cast<long>(n)));
        if (buffer == nullptr) std::abort();
        std::memcpy(buffer, bytes, n);
        p_port_t *out = nullptr;
        _p_put_frame(buffer, &out);
        for (p_port_t *pd : pds) take_all(pd, frame);
    }
    for (p_port_t *pd : pds) {
        port::drain_queue(pd);
        pd->pd_last_pkt = -1;
        pd->i_stat &= ~(PD_CNTL | PD_DISC_REQ);
    }
    // Every buffer handed to the filing code is kept in a queue or released.
    if (_qor_debug_halloc() != held) std::abort();
    return 0;
}
