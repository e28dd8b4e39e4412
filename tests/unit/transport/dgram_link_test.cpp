// Datagram ports linked between processes over loopback: the parent listens, forked
// peers connect, exchange packets and leave.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "dgram.h"

namespace {

using namespace port_test;

// Each test gets a datagram server port bound to a free loopback port, and port_ holds its number
// for forked clients to connect to.
class DgramLinkTest : public DgramTest {
  protected:
    void SetUp() override {
        DgramTest::SetUp();
        p_attr_t attr = dgram_attr(P_ROLE_SERVER);
        srv_ = p_open(&attr);
        // A fatal failure here skips the test body; qor_errno is shown in hex, as in every check
        // below.
        ASSERT_NE(srv_, nullptr) << std::hex << qor_errno;
        port_ = bound_port(srv_);
    }
    // Tests that close srv_ themselves set it to nullptr so that it is not closed twice; it is
    // closed before DgramTest's check that no supervision timer is left armed.
    void TearDown() override {
        if (srv_ != nullptr) {
            EXPECT_EQ(p_close(srv_), 0) << std::hex << qor_errno;
        }
        DgramTest::TearDown();
    }
    // Serves one linked port until its peer disconnects: each request is answered with
    // a reply of the same bytes.  The number of requests served.
    int serve(p_port_t *apd) {
        // 1 << 17 is 131072 bytes, room for the largest request here (a 100000-byte body plus its
        // header).
        std::vector<uint8_t> buf(1 << 17);
        int served = 0;
        for (;;) {
            // len goes in as the buffer's capacity and comes back as the packet's length, which
            // the reply then echoes.
            int len = buf.size();
            if (p_recv(apd, buf.data(), &len) != 0) {
                ADD_FAILURE() << "p_recv: " << std::hex << qor_errno;
                return served;
            }
            p_head_t head = port::get_head(buf.data());
            // The peer's p_disconnect arrives as a link-type packet; closing the port takes and
            // answers it, so it is not counted as a request.
            if (head.h_type == P_LINK_TYPE && head.h_cmd == P_LINK_DISCONNECT) {
                EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
                return served;
            }
            // The client checks that the reply has kind P_KIND_REPLY, keeps the request's h_seq
            // and has the same body, so p_reply must stamp the kind while leaving the rest.
            EXPECT_EQ(p_reply(apd, buf.data(), len), 0) << std::hex << qor_errno;
            ++served;
        }
    }
    p_port_t *srv_ = nullptr;
    uint16_t port_ = 0;
};

// A client in a peer: requests of the given sizes, each answered with its own bytes.
int client_requests(uint16_t port_number, const std::vector<std::size_t> &bodies) {
    // Local is a client port on any free port; remote names the parent's listening port.
    p_attr_t local = dgram_attr(P_ROLE_CLIENT);
    p_attr_t remote = dgram_attr(P_ROLE_SERVER, port_number);
    p_port_t *pd = p_open(&local);
    PEER_CHECK(pd != nullptr);
    PEER_CHECK(p_connect(pd, &remote) == 0);
    // After connecting, the client sees the server side with a_id -1 and a nonzero handle, the
    // same a_id the accepted port reports locally.
    PEER_CHECK(pd->pd_remote.r_addr.a_id == -1);
    PEER_CHECK(pd->pd_remote.r_addr.a_handle != 0);
    // 86400000 ms is one day: the supervision timer is armed while a link exists and goes back to
    // 0 after p_disconnect.
    PEER_CHECK(port::alive_interval() == 86400000);
    // seed changes with each request, so a reply that carried an earlier request's bytes would
    // fail the body comparison.
    uint8_t seed = 1;
    for (std::size_t body : bodies) {
        std::vector<uint8_t> req = make_packet(body, 7, seed++);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(len == static_cast<int>(req.size()));
        PEER_CHECK(head_of(rsp).h_kind == P_KIND_REPLY);
        PEER_CHECK(head_of(rsp).h_seq == head_of(req).h_seq);
        // Only the bytes after the 40-byte header are compared, because the reply's header differs
        // in h_kind.
        PEER_CHECK(std::equal(req.begin() + 40, req.end(), rsp.begin() + 40));
    }
    PEER_CHECK(p_disconnect(pd) == 0);
    PEER_CHECK(port::alive_interval() == 0);
    PEER_CHECK(p_close(pd) == 0);
    return 0;
}

TEST_F(DgramLinkTest, TwoProcessesExchangeRequestsAndRepliesOfEverySize) {
    // The sizes straddle 0x4400, the frame size loopback_attr sets: a header plus 0x4400 - 40
    // bytes is exactly 0x4400, the next size is 40 bytes over, and 40000 and 100000 take several
    // frames.
    const std::vector<std::size_t> bodies = {0, 100, 0x4400 - 40, 0x4400, 40000, 100000};
    // Copied into a local so that the peer's lambda captures a plain number rather than reaching
    // the fixture through this.
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] { return client_requests(port_number, bodies); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    // A datagram accept makes no new socket: the accepted port reads from the listening port's
    // descriptor.
    EXPECT_EQ(apd->i_rfd, srv_->i_rfd) << "accepted ports share the listening socket";
    EXPECT_EQ(apd->pd_local.r_addr.a_id, -1);
    EXPECT_TRUE(apd->i_stat & PD_LINKED);
    EXPECT_EQ(serve(apd), static_cast<int>(bodies.size()));
    EXPECT_EQ(join_peer(peer), 0);
}

// F_GETFD fails on a descriptor that is not open, which lets the tests see when the shared socket
// has been closed.
bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST_F(DgramLinkTest, SeveralClientsLinkToOneListeningPort) {
    constexpr int clients = 3;
    const uint16_t port_number = port_;
    std::vector<pid_t> peers;
    for (int i = 0; i < clients; ++i)
        peers.push_back(fork_peer([=] { return client_requests(port_number, {10, 3000, 20}); }));
    const int shared = srv_->i_rfd;
    std::vector<p_port_t *> linked;
    int left = clients;
    int served = 0;
    std::vector<uint8_t> buf(4096);
    // Each round takes whatever port p_select reports: the listening port means a link request,
    // any other is an accepted port with a packet.
    while (left > 0) {
        p_port_t *out = nullptr;
        int n = p_select(&out, 0, nullptr, 10000);
        ASSERT_GT(n, 0) << std::hex << qor_errno;
        ASSERT_NE(out, nullptr);
        if (out == srv_) {
            p_port_t *apd = p_accept(srv_);
            // A late copy of a link request is refused as a duplicate.
            if (apd == nullptr && qor_errno == port::E_DUP) continue;
            ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
            EXPECT_EQ(apd->i_rfd, shared);
            linked.push_back(apd);
            continue;
        }
        // 4096 bytes is enough for the bodies of 10, 3000 and 20 bytes plus their header.
        int len = buf.size();
        ASSERT_EQ(p_recv(out, buf.data(), &len), 0) << std::hex << qor_errno;
        p_head_t head = port::get_head(buf.data());
        if (head.h_type == P_LINK_TYPE && head.h_cmd == P_LINK_DISCONNECT) {
            ASSERT_EQ(p_close(out), 0) << std::hex << qor_errno;
            // Closing one accepted port leaves the socket open while the listening port and the
            // other linked ports still use it.
            EXPECT_TRUE(fd_open(shared)) << "the listening port still uses the socket";
            --left;
            continue;
        }
        ASSERT_EQ(p_reply(out, buf.data(), len), 0) << std::hex << qor_errno;
        ++served;
    }
    // Each of the three clients sends three requests, so 9 are served.
    EXPECT_EQ(served, 3 * clients);
    EXPECT_EQ(linked.size(), static_cast<std::size_t>(clients));
    for (pid_t peer : peers) EXPECT_EQ(join_peer(peer), 0);
    EXPECT_EQ(p_close(srv_), 0);
    // Cleared so that TearDown does not close the port again.
    srv_ = nullptr;
    EXPECT_FALSE(fd_open(shared)) << "closing the last port closes the socket";
}

TEST_F(DgramLinkTest, SocketStaysWhileAnAcceptedPortStillUsesIt) {
    const uint16_t port_number = port_;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    // The peer links, then blocks reading the pipe until the parent writes, so the parent can
    // check the link while the peer sends nothing.
    pid_t peer = fork_peer([=] {
        p_attr_t local = dgram_attr(P_ROLE_CLIENT);
        p_attr_t remote = dgram_attr(P_ROLE_SERVER, port_number);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr && p_connect(pd, &remote) == 0);
        char byte;
        PEER_CHECK(read(go[0], &byte, 1) == 1);
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    const int shared = srv_->i_rfd;
    // The listening port is closed while the accepted port still uses the socket, which must stay
    // open.
    EXPECT_EQ(p_close(srv_), 0);
    srv_ = nullptr;
    EXPECT_TRUE(fd_open(shared));
    std::array<uint8_t, port::LINK_SIZE> buf{};
    // With 0 as the last argument the call returns E_NODATA rather than waiting, since the peer is
    // still blocked on the pipe.
    EXPECT_EQ(p_peek(apd, buf.data(), 40, 0), -1) << "the peer holds still";
    EXPECT_EQ(qor_errno, port::E_NODATA);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    EXPECT_TRUE(apd->i_stat & PD_DISC_REQ);
    // The accepted port was the socket's last user, so closing it closes the descriptor.
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    EXPECT_FALSE(fd_open(shared));
    EXPECT_EQ(join_peer(peer), 0);
    close(go[0]);
    close(go[1]);
}

// The receiving side loses the acknowledgement of the first data frame it answers.
int g_acks_dropped = 0;
// Counts acknowledgements sent for the retransmission (f_try 1) that carry E_DUP as their value.
int g_dup_acks_sent = 0;
// As a send hook it returns true only for the first acknowledgement frame it sees, since the
// counter is incremented on every acknowledgement.
bool drop_first_ack(const p_frame_t &frame) {
    if (!(frame.f_flag & FRM_ACK)) return false;
    if (frame.f_try == 1 && frame.f_val == port::E_DUP) ++g_dup_acks_sent;
    return g_acks_dropped++ == 0;
}

TEST_F(DgramLinkTest, LostAcknowledgementIsAnsweredDuplicatedOnTheRetransmission) {
    const uint16_t port_number = port_;
    // Three frames: the packet cannot be completed (and acknowledged as a whole) until
    // the sender has had the first frame's acknowledgement.
    pid_t peer = fork_peer([=] { return client_requests(port_number, {40000}); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    // Installed after p_accept so that only data frames' acknowledgements are dropped, not those
    // of the link exchange; DgramTest::TearDown removes it.
    port::set_send_hook(drop_first_ack);
    EXPECT_EQ(serve(apd), 1);
    EXPECT_GE(g_acks_dropped, 1);
    // Exactly one duplicate answer means the one lost acknowledgement cost one retransmission.
    EXPECT_EQ(g_dup_acks_sent, 1) << "the retransmission (f_try 1) is answered dupricated";
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(DgramLinkTest, SmallReceiveBufferFailsBothSidesWithBufferSize) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_attr_t local = dgram_attr(P_ROLE_CLIENT);
        p_attr_t remote = dgram_attr(P_ROLE_SERVER, port_number);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr && p_connect(pd, &remote) == 0);
        std::vector<uint8_t> req = make_packet(100);
        // The sender's request also fails with E_BUFSIZE when the receiver's buffer is too small.
        PEER_CHECK(p_request(pd, req.data(), req.size()) == -1);
        PEER_CHECK(qor_errno == port::E_BUFSIZE);
        PEER_CHECK(p_cntl_send(pd, 0x41) == 0);
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    std::array<uint8_t, 40> small{};
    int len = small.size();
    EXPECT_EQ(p_recv(apd, small.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_BUFSIZE);
    // On the failure len still holds the 40-byte capacity, and the packet is dropped: the next
    // packet taken below is the disconnect request.
    EXPECT_EQ(len, 40);
    // The control byte arrives while we wait; it is taken with p_cntl_recv.
    std::array<uint8_t, port::LINK_SIZE> buf{};
    // With 1 as the last argument the call waits, and the pending control byte ends the wait with
    // E_CNTL.
    EXPECT_EQ(p_peek(apd, buf.data(), buf.size(), 1), -1);
    EXPECT_EQ(qor_errno, port::E_CNTL);
    EXPECT_EQ(p_cntl_recv(apd), 0x41);
    len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    EXPECT_EQ(port::get_head(buf.data()).h_cmd, P_LINK_DISCONNECT);
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(DgramLinkTest, LinkedPortCannotBeClosedUntilDisconnected) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] { return client_requests(port_number, {}); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    EXPECT_EQ(port::alive_interval(), 86400000);
    // A port that is still linked is refused with E_BUSY; serve then takes the disconnect request,
    // after which the close succeeds.
    EXPECT_EQ(p_close(apd), -1);
    EXPECT_EQ(qor_errno, port::E_BUSY);
    EXPECT_EQ(serve(apd), 0);
    EXPECT_EQ(port::alive_interval(), 0) << "the last linked port has gone";
    EXPECT_EQ(join_peer(peer), 0);
}

// A server may learn of the peer's disconnect request without taking it: by looking at
// the next packet, or by being told that the port is ready.  Closing then takes the
// request (which acknowledges it) and answers it, and the peer's p_disconnect returns
// as soon as it has the answer; the peer gives up within about a second otherwise.
enum class Notice { peek, select };

class SeenDisconnectTest : public DgramLinkTest, public ::testing::WithParamInterface<Notice> {};

TEST_P(SeenDisconnectTest, ServerThatOnlySawTheDisconnectClosesAndThePeerUnlinks) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] { return client_requests(port_number, {}); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    std::array<uint8_t, port::HEAD_SIZE> head{};
    if (GetParam() == Notice::peek) {
        // The peek returns the header's length without taking the packet, so p_close still finds
        // the request.
        ASSERT_EQ(p_peek(apd, head.data(), head.size(), 1), static_cast<int>(head.size()))
            << std::hex << qor_errno;
        EXPECT_EQ(port::get_head(head.data()).h_cmd, P_LINK_DISCONNECT);
    } else {
        p_port_t *out = nullptr;
        ASSERT_GT(p_select(&out, 0, nullptr, 10000), 0) << std::hex << qor_errno;
        EXPECT_EQ(out, apd);
    }
    // Closing takes the request, which acknowledges it, and answers it; join_peer then shows
    // whether the peer's p_disconnect and p_close succeeded.
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0) << "the peer's p_disconnect or p_close failed";
}

// The generator gives each case a name made only of letters, as test names require.
INSTANTIATE_TEST_SUITE_P(DgramLink, SeenDisconnectTest,
                         ::testing::Values(Notice::peek, Notice::select), [](const auto &info) {
                             return std::string(info.param == Notice::peek ? "Peeked" : "Selected");
                         });

// The ten-second bound on the link request is for stream connections, which hold an
// accepted socket while they wait; a datagram accept holds nothing and waits for the
// port's receive time-out.  The bound is shortened here so that the test need not
// wait ten seconds.
class AcceptWaitTest : public DgramLinkTest {
  protected:
    void SetUp() override {
        DgramLinkTest::SetUp();
        // set_accept_wait returns the previous bound, which TearDown restores before the parent
        // fixture's checks, so later tests see it unchanged.
        saved_ = port::set_accept_wait(200);
    }
    void TearDown() override {
        port::set_accept_wait(saved_);
        DgramLinkTest::TearDown();
    }
    int saved_ = 0;
};

TEST_F(AcceptWaitTest, IdleDatagramAcceptWaitsPastTheStreamBound) {
    // The receive time-out of 5000 is what bounds a datagram accept, not the 200 set in SetUp.
    p_set_timeout(srv_, 5000);
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        // 800 ms is four times the 200 ms bound, yet the accept must still succeed.
        usleep(800 * 1000);  // well past the shortened bound
        return client_requests(port_number, {10});
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    EXPECT_EQ(serve(apd), 1);
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(AcceptWaitTest, IdleDatagramAcceptEndsWithTheReceiveTimeout) {
    // With no peer at all, the accept ends at the 300 ms receive time-out with E_TIMEOUT.
    p_set_timeout(srv_, 300);
    EXPECT_EQ(p_accept(srv_), nullptr);
    EXPECT_EQ(qor_errno, port::E_TIMEOUT);
}

TEST_F(AcceptWaitTest, SilentStreamConnectionIsStillDroppedAtTheBound) {
    // A stream port: raw_connect opens a connection that sends nothing, so the accept gives up at
    // the shortened bound.
    p_attr_t attr = loopback_attr(P_ROLE_SERVER);
    p_port_t *lpd = p_open(&attr);
    ASSERT_NE(lpd, nullptr) << std::hex << qor_errno;
    int fd = raw_connect(bound_port(lpd));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(p_accept(lpd), nullptr);
    EXPECT_EQ(qor_errno, port::E_TIMEOUT);
    close(fd);
    EXPECT_EQ(p_close(lpd), 0);
}

TEST_F(DgramLinkTest, ExitingPeerAnnouncesItselfWithTheExitControlByte) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_attr_t local = dgram_attr(P_ROLE_CLIENT);
        p_attr_t remote = dgram_attr(P_ROLE_SERVER, port_number);
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr && p_connect(pd, &remote) == 0);
        // p_exit leaves nothing in the process's port list, which the next check confirms.
        PEER_CHECK(p_exit() == 0);
        PEER_CHECK(_dl_head(&_p_port_list) == nullptr);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    std::array<uint8_t, 40> buf{};
    // The peer's exit reaches the server as a control byte, reported by a waiting peek as E_CNTL;
    // p_cntl_recv returns it as -128, and by then the port is no longer linked.
    EXPECT_EQ(p_peek(apd, buf.data(), buf.size(), 1), -1);
    EXPECT_EQ(qor_errno, port::E_CNTL);
    EXPECT_EQ(p_cntl_recv(apd), -128);
    EXPECT_FALSE(apd->i_stat & PD_LINKED) << "the peer has gone";
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0);
}

}  // namespace
