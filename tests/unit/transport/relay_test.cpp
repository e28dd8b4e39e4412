// A client and a server linked through a relay process that loses, duplicates, delays
// and reorders datagrams by a seeded schedule.  The transport must still deliver every
// packet exactly once and in order.
//
// The relay stands between the two like an address translator: the client knows only
// the relay's client-side socket, the server only its server-side socket.  It rewrites
// the endpoints in every frame header, and in the link connect packets the addresses
// the two sides learn each other by.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <vector>

#include "dgram.h"

namespace {

using namespace port_test;
using port::FRAME_SIZE;
using port::HEAD_SIZE;

struct Faults {
    uint32_t seed;
    int drop_pct;      // datagrams lost
    int dup_pct;       // datagrams sent twice
    int max_delay_ms;  // each copy is held 0..max_delay_ms, which reorders them
};

struct Held {
    int64_t due;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
};

sockaddr_in sin_of(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return sin;
}

// Rewrites the endpoints of one frame travelling through the relay: `src` becomes the
// relay's socket on the far side, `dst` the real receiver.  In a link connect request
// the sender's own record (bytes 40-115) and in a link connect reply the accepted
// port's record (bytes 116-191) name the sender, so they are rewritten the same way.
void translate(std::vector<uint8_t> &bytes, const sockaddr_in &src, const sockaddr_in &dst) {
    if (bytes.size() < FRAME_SIZE) return;
    p_frame_t f = port::get_frame(bytes.data());
    if (f.f_tag != P_FRAME_TAG) return;
    f.f_src.a_sin = src;
    f.f_dst.a_sin = dst;
    port::put_frame(bytes.data(), f);
    if (!(f.f_flag & FRM_START) || bytes.size() < FRAME_SIZE + port::LINK_SIZE) return;
    uint8_t *packet = bytes.data() + FRAME_SIZE;
    p_head_t head = port::get_head(packet);
    if (head.h_type != P_LINK_TYPE || head.h_cmd != P_LINK_CONNECT) return;
    uint8_t *record =
        packet + (head.h_kind == P_KIND_REQUEST ? HEAD_SIZE : HEAD_SIZE + port::ATTR_SIZE);
    p_addr_t addr = port::get_addr(record);
    addr.a_sin = src;
    port::put_addr(record, addr);
}

// The relay's life: until killed, or after a minute and a half at most.
int relay(int client_side, int server_side, sockaddr_in server, Faults faults) {
    std::mt19937 rng(faults.seed);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> delay(0, faults.max_delay_ms);
    const sockaddr_in relay_c = sin_of(client_side);
    const sockaddr_in relay_s = sin_of(server_side);
    sockaddr_in client{};
    std::vector<Held> held;
    const int64_t end = port::now_ms() + 90000;
    std::vector<uint8_t> buf(70000);
    while (port::now_ms() < end) {
        int64_t now = port::now_ms();
        for (auto it = held.begin(); it != held.end();) {
            if (it->due <= now) {
                sendto(it->fd, it->bytes.data(), it->bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&it->to), sizeof it->to);
                it = held.erase(it);
            } else {
                ++it;
            }
        }
        int wait = 50;
        for (const Held &h : held)
            wait = std::min<int64_t>(wait, std::max<int64_t>(h.due - now, 0));
        pollfd fds[2] = {{client_side, POLLIN, 0}, {server_side, POLLIN, 0}};
        if (poll(fds, 2, wait) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 0) continue;
            std::vector<uint8_t> bytes(buf.begin(), buf.begin() + n);
            Held h{};
            if (i == 0) {
                client = from;
                translate(bytes, relay_s, server);
                h.fd = server_side;
                h.to = server;
            } else {
                translate(bytes, relay_c, client);
                h.fd = client_side;
                h.to = client;
            }
            if (pct(rng) < faults.drop_pct) continue;
            const int copies = pct(rng) < faults.dup_pct ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                h.bytes = bytes;
                h.due = port::now_ms() + delay(rng);
                held.push_back(h);
            }
        }
    }
    return 0;
}

constexpr int REQUESTS = 80;
constexpr int kSlowMachineWaitMs = 60000;

// Peer processes still running when the test ends are killed and reaped; those the test
// has reaped itself are left alone.
struct PeersKilledAtExit {
    pid_t relay;
    pid_t client;
    ~PeersKilledAtExit() {
        for (const pid_t pid : {relay, client}) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped, by now or before
            kill(pid, SIGKILL);
            join_peer(pid);
        }
    }
};

// The body of request `i`: its number, then a size that varies between one frame and
// several.
std::vector<uint8_t> numbered_request(int i) {
    std::vector<uint8_t> req =
        make_packet(4 + static_cast<std::size_t>((i * 397) % 2400), 7, static_cast<uint8_t>(i));
    port::put_i32(req.data() + HEAD_SIZE, i);
    return req;
}

p_attr_t relayed_attr(int role, uint16_t port_number = 0) {
    p_attr_t attr = dgram_attr(role, port_number);
    attr.r_frame = 1000;  // most packets take several frames
    attr.r_rto_min = 20;
    attr.r_retry = 10;
    return attr;
}

TEST(RelayTest, EveryPacketArrivesOnceAndInOrderDespiteLossDuplicationAndReordering) {
    _dl_init(&_p_port_list);
    p_attr_t srv_attr = relayed_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&srv_attr);
    ASSERT_NE(srv, nullptr) << std::hex << qor_errno;
    uint16_t client_side_port = 0;
    uint16_t server_side_port = 0;
    int client_side = udp_socket(&client_side_port);
    int server_side = udp_socket(&server_side_port);
    ASSERT_GE(client_side, 0);
    ASSERT_GE(server_side, 0);

    const sockaddr_in server = srv->pd_local.r_addr.a_sin;
    pid_t relay_pid = fork_peer([=] {
        return relay(client_side, server_side, server, Faults{20260514, 10, 10, 30});
    });
    close(client_side);
    close(server_side);

    pid_t client = fork_peer([=] {
        p_attr_t local = relayed_attr(P_ROLE_CLIENT);
        p_attr_t remote = relayed_attr(P_ROLE_SERVER, client_side_port);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_connect(pd, &remote) == 0);
        // Slowness is not what this test is about: a loaded machine (a sanitizer build
        // beside other tests) may stretch the retransmissions past the usual wait.
        p_set_timeout(pd, kSlowMachineWaitMs);
        for (int i = 0; i < REQUESTS; ++i) {
            std::vector<uint8_t> req = numbered_request(i);
            PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
            std::vector<uint8_t> rsp(req.size());
            int len = rsp.size();
            PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
            PEER_CHECK(len == static_cast<int>(req.size()));
            PEER_CHECK(std::equal(req.begin() + HEAD_SIZE, req.end(), rsp.begin() + HEAD_SIZE));
        }
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });

    // Whatever fails below, the relay and the client end with the test: left running,
    // they would hold its output open.
    const PeersKilledAtExit peers{relay_pid, client};
    p_port_t *apd = nullptr;
    while (apd == nullptr) {
        apd = p_accept(srv);
        // A copy of the link request that the relay duplicated is refused.
        if (apd == nullptr) {
            ASSERT_EQ(qor_errno, port::E_DUP) << std::hex << qor_errno;
        }
    }
    p_set_timeout(apd, kSlowMachineWaitMs);
    int expected = 0;
    std::vector<uint8_t> buf(4096);
    for (;;) {
        int len = buf.size();
        ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
        p_head_t head = port::get_head(buf.data());
        if (head.h_type == P_LINK_TYPE && head.h_cmd == P_LINK_DISCONNECT) break;
        ASSERT_EQ(len, static_cast<int>(numbered_request(expected).size()));
        EXPECT_EQ(port::get_i32(buf.data() + HEAD_SIZE), expected) << "once and in order";
        ++expected;
        ASSERT_EQ(p_reply(apd, buf.data(), len), 0) << std::hex << qor_errno;
    }
    EXPECT_EQ(expected, REQUESTS);
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    // Like any server, go on serving the listening socket while the client finishes:
    // it may still be sending frames of its last acknowledgement.
    int status = 0;
    pid_t done = 0;
    for (;;) {
        done = waitpid(client, &status, WNOHANG);
        if (done == client || (done < 0 && errno != EINTR)) break;
        p_port_t *out = nullptr;
        p_select(&out, 0, nullptr, 100);
    }
    ASSERT_EQ(done, client) << "the client could not be waited for";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    kill(relay_pid, SIGKILL);
    join_peer(relay_pid);
    // Late copies may still be queued on the listening port; they go with it.
    EXPECT_EQ(p_close(srv), 0);
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);
    EXPECT_EQ(port::alive_interval(), 0);
}

}  // namespace
