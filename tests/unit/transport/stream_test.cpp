// Two processes linked over loopback: the parent is the server, a forked peer the client.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <vector>

#include "peer.h"
#include "test_support.h"

namespace {

using namespace port_test;

// The parent's side of every exchange: a listening port on a free loopback port.
class StreamTest : public PortTest {
  protected:
    // Each test gets a fresh listening port; port_ keeps the number bound_port reports for it, and
    // the forked clients connect to that number, since they cannot share the parent's port object.
    void SetUp() override {
        PortTest::SetUp();
        p_attr_t attr = loopback_attr(P_ROLE_SERVER);
        srv_ = p_open(&attr);
        ASSERT_NE(srv_, nullptr) << std::hex << qor_errno;
        port_ = bound_port(srv_);
    }
    void TearDown() override {
        // srv_ stays null when p_open failed in SetUp, and gtest still runs TearDown after a fatal
        // failure there, so the close is guarded.
        if (srv_ != nullptr) {
            EXPECT_EQ(p_close(srv_), 0);
        }
        PortTest::TearDown();
    }
    // Takes the peer's disconnect request and closes the accepted port.
    void expect_disconnect_and_close(p_port_t *apd) {
        // The next packet is expected to be the disconnect, so a buffer the size of one link
        // packet is enough.
        std::array<uint8_t, port::LINK_SIZE> buf{};
        int len = buf.size();
        ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
        p_head_t head = port::get_head(buf.data());
        EXPECT_EQ(head.h_type, P_LINK_TYPE);
        EXPECT_EQ(head.h_cmd, P_LINK_DISCONNECT);
        // A received disconnect request leaves PD_DISC_REQ set, and with it p_close succeeds; a
        // port still linked is refused with E_BUSY instead, as
        // CloseOfALinkedPortIsBusyAndADisconnectedPortReconnects shows.
        EXPECT_TRUE(apd->i_stat & PD_DISC_REQ);
        EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    }
    // Answers one request with a reply of the same size.
    void echo_one(p_port_t *apd) {
        // 131072 bytes, larger than the 120000-byte packet of LargePacketArrivesWhole, so one
        // buffer serves every echo in the file.
        std::vector<uint8_t> buf(1 << 17);
        int len = buf.size();
        ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
        // The received header goes back unchanged, sequence number included; the clients expect
        // the reply to keep that sequence number and to arrive with kind P_KIND_REPLY.
        ASSERT_EQ(p_reply(apd, buf.data(), len), 0) << std::hex << qor_errno;
    }
    p_port_t *srv_ = nullptr;
    uint16_t port_ = 0;
};

// A client in the peer: one request, one response that must echo it, then unlink.
int client_round_trip(uint16_t port_number, std::size_t body) {
    // Runs in the forked peer, where gtest assertions cannot report to the parent; each step goes
    // through PEER_CHECK, and the parent sees the outcome only through join_peer.
    p_port_t *pd = linked_client(port_number);
    PEER_CHECK(pd != nullptr);
    std::vector<uint8_t> req = make_packet(body);
    PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
    std::vector<uint8_t> rsp(req.size());
    int len = rsp.size();
    PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
    PEER_CHECK(len == static_cast<int>(req.size()));
    PEER_CHECK(head_of(rsp).h_kind == P_KIND_REPLY);
    // The first 40 bytes are the header, whose kind differs between request and reply, so only the
    // body must match.
    PEER_CHECK(std::equal(req.begin() + 40, req.end(), rsp.begin() + 40));
    PEER_CHECK(p_disconnect(pd) == 0);
    PEER_CHECK(p_close(pd) == 0);
    return 0;
}

TEST_F(StreamTest, ConnectAndAcceptExchangeTheAttributeRecords) {
    // Copied into a local so the peer lambda captures a plain number rather than the fixture's
    // this pointer.
    const uint16_t port_number = port_;
    const uint32_t srv_handle = srv_->pd_local.r_addr.a_handle;
    pid_t peer = fork_peer([=] {
        p_attr_t local = loopback_attr(P_ROLE_CLIENT);
        local.r_rsv = 0x1234;
        p_attr_t remote = loopback_attr(P_ROLE_SERVER, port_number);
        remote.r_maxtime = 123456;
        remote.r_bufsize = 60000;
        p_port_t *pd = p_open(&local);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_connect(pd, &remote) == 0);
        // Exactly these two flags: no disconnect, down or control state is left over from
        // connecting.
        PEER_CHECK(pd->i_stat == (PD_OPEN | PD_LINKED));
        // Only the 24-byte address comes from the peer.
        PEER_CHECK(pd->pd_remote.r_maxtime == 123456);
        PEER_CHECK(pd->pd_remote.r_bufsize == 60000);
        // The peer's record supplies its address, but a_id is expected to read -1 here as on the
        // accepted side.
        PEER_CHECK(pd->pd_remote.r_addr.a_id == -1);
        PEER_CHECK(pd->pd_remote.r_addr.a_handle != 0);
        // The accepted port gets a handle of its own, different from the listening port's, even
        // though the client reached it through the listening port's number.
        PEER_CHECK(pd->pd_remote.r_addr.a_handle != srv_handle);
        PEER_CHECK(ntohs(pd->pd_remote.r_addr.a_sin.sin_port) == port_number);
        PEER_CHECK(p_disconnect(pd) == 0);
        // After p_disconnect the socket is gone and both flags are cleared, yet the port object
        // stays valid until p_close.
        PEER_CHECK(!(pd->i_stat & (PD_LINKED | PD_OPEN)) && pd->i_sfd == -1);
        PEER_CHECK(p_close(pd) == 0);
        return 0;
    });
    // Blocks until the peer's connect request arrives.
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr) << std::hex << qor_errno;
    EXPECT_EQ(apd->i_stat, PD_OPEN | PD_LINKED);
    EXPECT_EQ(apd->pd_local.r_addr.a_id, -1);
    EXPECT_EQ(apd->pd_remote.r_rsv, 0x1234);  // the client's own record, unchanged
    EXPECT_EQ(apd->pd_remote.r_role, P_ROLE_CLIENT);
    // The accepted port starts with no user pointer attached.
    EXPECT_EQ(apd->pd_user, nullptr);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// Both requests go out before either response is read, so the responses must be matched to their
// requests by order and sequence number.
TEST_F(StreamTest, RequestsCarryConsecutiveSequenceNumbersAndRepliesKeepThem) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> first = make_packet(8), second = make_packet(8);
        PEER_CHECK(p_request(pd, first.data(), first.size()) == 0);
        PEER_CHECK(p_request(pd, second.data(), second.size()) == 0);
        // Each request on a link takes the next sequence number, and p_request writes it into the
        // caller's buffer, which is why the header can be read back from `first` and `second`.
        PEER_CHECK(head_of(second).h_seq == head_of(first).h_seq + 1);
        for (const auto &sent : {first, second}) {
            std::vector<uint8_t> rsp(sent.size());
            int len = rsp.size();
            PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
            PEER_CHECK(head_of(rsp).h_seq == head_of(sent).h_seq);
            // The sender's process id travels in the header and is returned in the reply.
            PEER_CHECK(head_of(rsp).h_pid == getpid());
            PEER_CHECK(head_of(rsp).h_tag == P_HEAD_TAG);
        }
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    echo_one(apd);
    echo_one(apd);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// The client sends its disconnect right after reading the response; the server never receives it
// but only peeks, so p_close has to answer a disconnect that is still queued.
TEST_F(StreamTest, CloseAnswersADisconnectRequestStillQueued) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] { return client_round_trip(port_number, 16); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    echo_one(apd);
    std::array<uint8_t, port::HEAD_SIZE> head{};
    // The last argument 1 makes the peek wait for a packet; it copies 40 bytes, the size of the
    // buffer given, and leaves the packet queued.
    ASSERT_EQ(p_peek(apd, head.data(), head.size(), 1), 40);
    EXPECT_EQ(port::get_head(head.data()).h_cmd, P_LINK_DISCONNECT);
    EXPECT_TRUE(apd->i_stat & PD_DISC_REQ);
    EXPECT_EQ(p_close(apd), 0) << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(StreamTest, LargePacketArrivesWhole) {
    const uint16_t port_number = port_;
    // 119960 body bytes plus the 40-byte header make a 120000-byte packet, far beyond a single
    // datagram.
    pid_t peer = fork_peer([=] { return client_round_trip(port_number, 120000 - 40); });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    echo_one(apd);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(StreamTest, PeekShowsThePacketWithoutTakingIt) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::array<uint8_t, 64> go{};
        int len = go.size();
        // The client blocks here until the server's data packet arrives, so the server can first
        // peek at an empty queue.
        PEER_CHECK(p_read(pd, go.data(), &len) == 0);  // the server is ready
        PEER_CHECK(head_of(std::vector<uint8_t>(go.begin(), go.end())).h_kind == P_KIND_DATA);
        std::vector<uint8_t> req = make_packet(100, 7, 9);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> buf(200);
    // With 0 as the last argument the peek does not wait, and with nothing queued it fails with
    // E_NODATA.
    EXPECT_EQ(p_peek(apd, buf.data(), buf.size(), 0), -1);
    EXPECT_EQ(qor_errno, port::E_NODATA);
    // The default timeout is 86400000 ms, one day.
    EXPECT_EQ(apd->pd_local.r_timeout, 86400000);
    // A body of 0 bytes gives a header-only packet; the client checks it arrives as P_KIND_DATA.
    std::vector<uint8_t> go = make_packet(0);
    ASSERT_EQ(p_write(apd, go.data(), go.size()), 0);
    EXPECT_EQ(p_peek(apd, buf.data(), 40, 1), 40);
    // h_len counts only the body: 100, while the whole packet received next is 140 bytes.
    EXPECT_EQ(port::get_head(buf.data()).h_len, 100);
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0);
    EXPECT_EQ(len, 140);
    // The first body byte is the 9 passed to make_packet.
    EXPECT_EQ(buf[40], 9);
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// The client sends a request and then a reply; p_response takes only replies, so it skips the
// earlier request and leaves it for p_recv.
TEST_F(StreamTest, ReceivingByKindLeavesOtherKindsQueued) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> req = make_packet(4, 7, 1), rep = make_packet(4, 7, 2);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        PEER_CHECK(p_reply(pd, rep.data(), rep.size()) == 0);
        std::vector<uint8_t> rsp(64);
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> buf(64);
    int len = buf.size();
    ASSERT_EQ(p_response(apd, buf.data(), &len), 0);
    // 0x2 was the fill of the reply, 0x1 the fill of the request.
    EXPECT_EQ(buf[40], 2);  // the reply, although the request came first
    len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0);
    EXPECT_EQ(buf[40], 1);
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// The first packet is 100 bytes (40 header plus 60 body) but only 40 bytes of room are given: the
// receive fails with E_BUFSIZE, fills the buffer with the header, and drops the packet, so the
// next receive gets the second one.
TEST_F(StreamTest, SmallBufferGetsTheFirstBytesAndThePacketIsGone) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> big = make_packet(60, 7, 1), next = make_packet(20, 7, 2);
        PEER_CHECK(p_request(pd, big.data(), big.size()) == 0);
        PEER_CHECK(p_request(pd, next.data(), next.size()) == 0);
        std::vector<uint8_t> rsp(64);
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> buf(100, 0xEE);
    int len = 40;
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_BUFSIZE);
    EXPECT_EQ(len, 40);
    EXPECT_EQ(port::get_head(buf.data()).h_len, 60);
    EXPECT_EQ(buf[40], 0xEE);  // nothing written past the buffer given
    len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0);
    // The second packet: 40 header bytes plus its 20-byte body.
    EXPECT_EQ(len, 60);
    EXPECT_EQ(buf[40], 2);
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// One call that must be refused: `call` is the send function, `type` the family put into the
// header, and `expected` the qor_errno value.
struct BadSend {
    const char *what;
    int (*call)(p_port_t *, void *, int);
    int32_t type;
    int body;
    int length_delta;  // added to the true length
    int expected;
};

// For "shorter than a header" the body is 0, so the packet is 40 bytes and a delta of -1 passes
// 39; the family cases show 0x10000 and -1 refused while the good packet below uses 0xFFFF.
const BadSend bad_sends[] = {
    {"request length disagrees", p_request, 7, 10, -1, port::E_PACKET},
    {"reply length disagrees", p_reply, 7, 10, 1, port::E_PACKET},
    {"data length disagrees", p_write, 7, 10, 5, port::E_PACKET},
    {"request family too large", p_request, 0x10000, 10, 0, port::E_FAMILY},
    {"reply family negative", p_reply, -1, 10, 0, port::E_FAMILY},
    {"shorter than a header", p_request, 7, 0, -1, port::E_PACKET},
};

class BadSendTest : public StreamTest, public ::testing::WithParamInterface<BadSend> {};

// The client takes the first packet that reaches it; if the bad send had put anything on the wire,
// that packet would come before the good one and its byte 40 would not be 0x42.
TEST_P(BadSendTest, IsRefusedAndSendsNothing) {
    const BadSend &c = GetParam();
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> buf(64);
        int len = buf.size();
        PEER_CHECK(p_recv(pd, buf.data(), &len) == 0);
        PEER_CHECK(buf[40] == 0x42);  // the first thing that arrived is the good packet
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> pkt = make_packet(c.body, c.type);
    // Cleared so the check below sees only the error of this call.
    qor_errno = 0;
    EXPECT_EQ(c.call(apd, pkt.data(), static_cast<int>(pkt.size()) + c.length_delta), -1);
    EXPECT_EQ(qor_errno, c.expected);
    std::vector<uint8_t> good = make_packet(4, 0xFFFF, 0x42);
    ASSERT_EQ(p_request(apd, good.data(), good.size()), 0);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// Test names come from the `what` strings through zt_test::test_name.
INSTANTIATE_TEST_SUITE_P(Table, BadSendTest, ::testing::ValuesIn(bad_sends),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

// The client walks its port through every state: linked, disconnected, linked again, closed; the
// server accepts two separate links on the listening port, one per connect.
TEST_F(StreamTest, CloseOfALinkedPortIsBusyAndADisconnectedPortReconnects) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_attr_t remote{};
        // linked_client fills `remote`, which the second p_connect below reuses.
        p_port_t *pd = linked_client(port_number, &remote);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_close(pd) == -1 && qor_errno == port::E_BUSY);
        PEER_CHECK(pd->i_stat == (PD_OPEN | PD_LINKED));
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_disconnect(pd) == -1 && qor_errno == port::E_DOWN);
        std::vector<uint8_t> req = make_packet(4);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == -1 && qor_errno == port::E_DOWN);
        PEER_CHECK(p_connect(pd, &remote) == 0);  // a fresh socket
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0);
        PEER_CHECK(p_close(pd) == 0);
        // A second close of the same port is refused with E_PORT.
        PEER_CHECK(p_close(pd) == -1 && qor_errno == port::E_PORT);
        return 0;
    });
    p_port_t *first = p_accept(srv_);
    ASSERT_NE(first, nullptr);
    expect_disconnect_and_close(first);
    p_port_t *second = p_accept(srv_);
    ASSERT_NE(second, nullptr);
    echo_one(second);
    expect_disconnect_and_close(second);
    EXPECT_EQ(join_peer(peer), 0);
}

// `sent` is the byte handed to p_cntl_send and `taken` the int p_cntl_recv is expected to return
// for it.
struct CntlCase {
    const char *what;
    int sent;
    int taken;
};

// The expected values show the byte is returned as a signed char: 0xFF becomes -1, while 0x7F and
// 0x41 come back as they were.
const CntlCase cntl_cases[] = {
    {"plain byte", 0x41, 0x41},
    {"0xFF comes back sign-extended", 0xFF, -1},
    {"0x7F stays positive", 0x7F, 0x7F},
};

class ControlByteTest : public StreamTest, public ::testing::WithParamInterface<CntlCase> {};

// The client sends a control byte and then a request; the server's receive passes over the byte,
// but every send on the port fails with E_CNTL until the byte has been taken.
TEST_P(ControlByteTest, BlocksSendsUntilTaken) {
    const CntlCase &c = GetParam();
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_cntl_send(pd, c.sent) == 0);
        std::vector<uint8_t> req = make_packet(4);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    // Taking the byte before any receive has run fails with E_LINK.
    EXPECT_EQ(p_cntl_recv(apd), -1);
    EXPECT_EQ(qor_errno, port::E_LINK);
    std::vector<uint8_t> buf(64);
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0);  // waits past the control byte
    // The receive that passed the byte leaves PD_CNTL set, and that flag blocks the reply below.
    EXPECT_TRUE(apd->i_stat & PD_CNTL);
    EXPECT_EQ(p_reply(apd, buf.data(), len), -1);
    EXPECT_EQ(qor_errno, port::E_CNTL);
    qor_errno = 0;
    // qor_errno was cleared just above, so staying 0 shows a successful take sets no error.
    EXPECT_EQ(p_cntl_recv(apd), c.taken);
    EXPECT_EQ(qor_errno, 0);
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0);
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ControlByteTest, ::testing::ValuesIn(cntl_cases),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

// A control byte that arrives while a caller waits to peek at the next packet ends the
// wait with "control"; once the byte is taken the port carries packets as before.
TEST_F(StreamTest, ControlByteEndsAWaitingPeek) {
    // The pipe orders the two processes: "w" tells the client the server is about to wait in a
    // peek, "t" that the control byte has been taken.
    const uint16_t port_number = port_;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        char byte = 0;
        PEER_CHECK(read(go[0], &byte, 1) == 1);  // the other side is (about to be) waiting
        // The pause gives the server time to enter its waiting peek, so the control byte ends a
        // wait rather than being found before it.
        usleep(100 * 1000);
        PEER_CHECK(p_cntl_send(pd, 0x41) == 0);
        PEER_CHECK(read(go[0], &byte, 1) == 1);  // it has taken the byte
        std::vector<uint8_t> req = make_packet(4);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        std::vector<uint8_t> rsp(req.size());
        int len = rsp.size();
        PEER_CHECK(p_response(pd, rsp.data(), &len) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    });
    // Only the client reads the pipe, so the parent's read end is closed.
    close(go[0]);
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::vector<uint8_t> buf(64);
    ASSERT_EQ(write(go[1], "w", 1), 1);
    qor_errno = 0;
    EXPECT_EQ(p_peek(apd, buf.data(), buf.size(), 1), -1);
    EXPECT_EQ(qor_errno, port::E_CNTL);
    EXPECT_EQ(p_cntl_recv(apd), 0x41);
    // A control byte from a linked peer does not bring the port down, unlike the one sent by
    // p_exit below.
    EXPECT_FALSE(apd->i_stat & PD_DOWN);
    ASSERT_EQ(write(go[1], "t", 1), 1);
    close(go[1]);
    // 44 bytes: the 40-byte header and the 4-byte body of the request the client sends after "t".
    EXPECT_EQ(p_peek(apd, buf.data(), buf.size(), 1), 44) << std::hex << qor_errno;
    int len = buf.size();
    ASSERT_EQ(p_recv(apd, buf.data(), &len), 0) << std::hex << qor_errno;
    ASSERT_EQ(p_reply(apd, buf.data(), len), 0) << std::hex << qor_errno;
    expect_disconnect_and_close(apd);
    EXPECT_EQ(join_peer(peer), 0);
}

// p_exit in the client closes every port it has open, leaving the port list empty, and the linked
// server sees this as a control byte.
TEST_F(StreamTest, ExitAnnouncesItselfWithAControlByte) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        PEER_CHECK(p_exit() == 0);
        PEER_CHECK(_dl_head(&_p_port_list) == nullptr);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    // The client has exited before the server does anything, so all it finds is what p_exit left
    // queued.
    ASSERT_EQ(join_peer(peer), 0);
    std::vector<uint8_t> req = make_packet(4);
    EXPECT_EQ(p_request(apd, req.data(), req.size()), -1);
    EXPECT_EQ(qor_errno, port::E_CNTL);
    // After taking this byte the port is down and unlinked, so further sends fail with E_DOWN
    // instead of E_CNTL.
    EXPECT_EQ(p_cntl_recv(apd), -128);
    EXPECT_TRUE(apd->i_stat & PD_DOWN);
    EXPECT_FALSE(apd->i_stat & PD_LINKED);
    EXPECT_EQ(p_request(apd, req.data(), req.size()), -1);
    EXPECT_EQ(qor_errno, port::E_DOWN);
    EXPECT_EQ(p_close(apd), 0);
}

// The client exits with its link still up, without disconnecting.
TEST_F(StreamTest, PeerThatGoesAwayLeavesAPortThatCloses) {
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        PEER_CHECK(linked_client(port_number) != nullptr);
        return 0;  // leaves without a word
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    ASSERT_EQ(join_peer(peer), 0);
    std::vector<uint8_t> buf(64);
    int len = buf.size();
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    // The first receive reports the reset and marks the port down; from then on calls fail with
    // E_DOWN.
    EXPECT_EQ(qor_errno, port::E_CONNRESET);
    EXPECT_TRUE(apd->i_stat & PD_DOWN);
    len = buf.size();
    EXPECT_EQ(p_recv(apd, buf.data(), &len), -1);
    EXPECT_EQ(qor_errno, port::E_DOWN);
    // On a port already down p_disconnect still succeeds and releases the socket, setting i_sfd to
    // -1.
    EXPECT_EQ(p_disconnect(apd), 0);  // unlinks locally
    EXPECT_EQ(apd->i_sfd, -1);
    EXPECT_EQ(p_close(apd), 0);
}

// Two clients link to the same listening port and each waits for a data packet; the server writes
// to them in reverse order of linking, and p_select must name whichever accepted port has a
// packet.
TEST_F(StreamTest, SelectReportsTheReadyPort) {
    const uint16_t port_number = port_;
    // Each peer waits for a data packet, answers with a request, and unlinks.
    auto peer_body = [=] {
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> buf(64);
        int len = buf.size();
        PEER_CHECK(p_read(pd, buf.data(), &len) == 0);
        std::vector<uint8_t> req = make_packet(4);
        PEER_CHECK(p_request(pd, req.data(), req.size()) == 0);
        PEER_CHECK(p_disconnect(pd) == 0 && p_close(pd) == 0);
        return 0;
    };
    pid_t peer1 = fork_peer(peer_body);
    p_port_t *out = nullptr;
    // The listening port is reported as ready and nothing is read from it.
    ASSERT_GT(p_select(&out, 0, nullptr, -1), 0);
    EXPECT_EQ(out, srv_);
    p_port_t *a1 = p_accept(srv_);
    ASSERT_NE(a1, nullptr);
    pid_t peer2 = fork_peer(peer_body);
    p_port_t *a2 = p_accept(srv_);
    ASSERT_NE(a2, nullptr);

    // A timeout of 0 with nothing ready returns 0 and sets E_TIMEOUT.
    EXPECT_EQ(p_select(&out, 0, nullptr, 0), 0);
    EXPECT_EQ(qor_errno, port::E_TIMEOUT);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pipe_fds[0], &set);
    out = nullptr;
    // A ready descriptor in the caller's set is also reported: the count is 1, no port is named,
    // and the bit stays set.
    EXPECT_EQ(p_select(&out, pipe_fds[0] + 1, &set, -1), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(FD_ISSET(pipe_fds[0], &set));
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    std::vector<uint8_t> go = make_packet(0);
    ASSERT_EQ(p_write(a2, go.data(), go.size()), 0);
    // The write to a2 makes its client send a request, which is what p_select finds.
    ASSERT_GT(p_select(&out, 0, nullptr, -1), 0);
    EXPECT_EQ(out, a2);
    EXPECT_EQ(qor_errno, 0);
    // Already queued: found again at once.
    EXPECT_EQ(p_select(&out, 0, nullptr, 0), 1);
    EXPECT_EQ(out, a2);
    std::vector<uint8_t> buf(64);
    int len = buf.size();
    ASSERT_EQ(p_recv(a2, buf.data(), &len), 0);
    expect_disconnect_and_close(a2);

    ASSERT_EQ(p_write(a1, go.data(), go.size()), 0);
    ASSERT_GT(p_select(&out, 0, nullptr, -1), 0);
    EXPECT_EQ(out, a1);
    len = buf.size();
    ASSERT_EQ(p_recv(a1, buf.data(), &len), 0);
    expect_disconnect_and_close(a1);
    EXPECT_EQ(join_peer(peer1), 0);
    EXPECT_EQ(join_peer(peer2), 0);
}

// ---------------------------------------------------------------------------------
// A termination request ends every wait.

void on_term(int) {
    // The handler only raises the termination flag; the waiting call, interrupted with EINTR, then
    // fails with E_SIGTERM.
    _qor_isterm_set();
}

struct TermCase {
    const char *what;
    // `wait` blocks on something that never comes: the server sends nothing on the linked port and
    // no one connects to the listening one.
    int (*wait)(p_port_t *linked, p_port_t *listening);
};

// One entry per blocking call; the select case waits on every open port in the peer, both of which
// stay silent.
const TermCase term_cases[] = {
    {"recv",
     [](p_port_t *pd, p_port_t *) {
         std::array<uint8_t, 64> b{};
         int len = b.size();
         return p_recv(pd, b.data(), &len);
     }},
    {"response",
     [](p_port_t *pd, p_port_t *) {
         std::array<uint8_t, 64> b{};
         int len = b.size();
         return p_response(pd, b.data(), &len);
     }},
    {"waiting peek",
     [](p_port_t *pd, p_port_t *) {
         std::array<uint8_t, 64> b{};
         return p_peek(pd, b.data(), b.size(), 1);
     }},
    {"select",
     [](p_port_t *, p_port_t *) {
         p_port_t *out = nullptr;
         return p_select(&out, 0, nullptr, -1);
     }},
    {"accept", [](p_port_t *, p_port_t *lpd) { return p_accept(lpd) == nullptr ? -1 : 0; }},
};

class TerminationTest : public StreamTest, public ::testing::WithParamInterface<TermCase> {};

TEST_P(TerminationTest, RequestEndsTheWait) {
    const TermCase &c = GetParam();
    const uint16_t port_number = port_;
    pid_t peer = fork_peer([=] {
        struct sigaction sa {};
        sa.sa_handler = on_term;  // no SA_RESTART: the wait sees EINTR
        sigaction(SIGTERM, &sa, nullptr);
        p_attr_t attr = loopback_attr(P_ROLE_SERVER);
        // Only the accept case waits on this port.
        p_port_t *own = p_open(&attr);  // a listening port nobody calls
        PEER_CHECK(own != nullptr);
        p_port_t *pd = linked_client(port_number);
        PEER_CHECK(pd != nullptr);
        std::vector<uint8_t> ready = make_packet(0);
        // The handler is already installed when this packet goes out, so no SIGTERM the parent
        // sends after reading it can take the default action and kill the peer.
        PEER_CHECK(p_write(pd, ready.data(), ready.size()) == 0);
        // -1 with E_SIGTERM is the only outcome that lets the peer exit with status 0.
        PEER_CHECK(c.wait(pd, own) == -1);
        PEER_CHECK(qor_errno == qor::E_SIGTERM);
        return 0;
    });
    p_port_t *apd = p_accept(srv_);
    ASSERT_NE(apd, nullptr);
    std::array<uint8_t, 64> ready{};
    int ready_len = ready.size();
    ASSERT_EQ(p_read(apd, ready.data(), &ready_len), 0);
    // The peer may not be waiting yet: repeat the request until it has ended.
    int status = 0;
    pid_t done = 0;
    // Each SIGTERM is 20 ms apart; the loop ends as soon as waitpid reports the peer gone, or
    // fails.
    while ((done = waitpid(peer, &status, WNOHANG)) == 0) {
        kill(peer, SIGTERM);
        usleep(20000);
    }
    ASSERT_EQ(done, peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::array<uint8_t, 64> b{};
    int len = b.size();
    // The peer exited without disconnecting, so a receive on its accepted port fails.
    EXPECT_EQ(p_recv(apd, b.data(), &len), -1);
    EXPECT_EQ(p_close(apd), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TerminationTest, ::testing::ValuesIn(term_cases),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

}  // namespace
