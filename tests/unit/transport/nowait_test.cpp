// The calls that never wait: a connection accepted before its link request, linked when
// the request has come whole; packets that arrive in pieces assembled across calls;
// replies written as far as the socket takes them.  The peer is a raw socket in the
// same process, which the server side never waits on.
#include <fcntl.h>
#include <poll.h>

#include <array>

#include "peer.h"

namespace port_test {
namespace {

std::vector<uint8_t> link_request() {
    p_link_t link{};
    link.head.h_tag = P_HEAD_TAG;
    link.head.h_kind = P_KIND_REQUEST;
    link.head.h_len = static_cast<int32_t>(port::LINK_SIZE - port::HEAD_SIZE);
    link.head.h_type = P_LINK_TYPE;
    link.head.h_cmd = P_LINK_CONNECT;
    link.local = loopback_attr(P_ROLE_CLIENT);
    std::vector<uint8_t> b(port::LINK_SIZE);
    port::put_link(b.data(), link);
    return b;
}

// A request packet of `body` bytes whose bytes tell where they are.
std::vector<uint8_t> request(std::size_t body, uint8_t seed) {
    std::vector<uint8_t> b = make_packet(body, 7, seed);
    p_head_t h = head_of(b);
    h.h_tag = P_HEAD_TAG;
    h.h_kind = P_KIND_REQUEST;
    port::put_head(b.data(), h);
    return b;
}

class NowaitTest : public PortTest {
  protected:
    void SetUp() override {
        PortTest::SetUp();
        p_attr_t attr = loopback_attr(P_ROLE_SERVER);
        srv_ = p_open(&attr);
        ASSERT_NE(srv_, nullptr);
    }
    void TearDown() override {
        if (pd_ != nullptr) {
            p_abort(pd_);
            EXPECT_EQ(p_close(pd_), 0);
        }
        if (client_ >= 0) close(client_);
        EXPECT_EQ(p_close(srv_), 0);
        PortTest::TearDown();
    }
    // Connects the raw client and accepts it without waiting for its link request.
    void accept_client() {
        client_ = raw_connect(bound_port(srv_));
        ASSERT_GE(client_, 0);
        for (int i = 0; i < 100 && pd_ == nullptr; ++i) {
            pd_ = p_accept_nowait(srv_);
            if (pd_ == nullptr) {
                ASSERT_EQ(qor_errno, port::E_NODATA);
                poll(nullptr, 0, 10);
            }
        }
        ASSERT_NE(pd_, nullptr);
    }
    void link_client() {
        accept_client();
        const auto req = link_request();
        ASSERT_TRUE(write_all(client_, req.data(), req.size()));
        for (int i = 0; i < 100 && p_input(pd_, 1) == 0; ++i) poll(nullptr, 0, 10);
        ASSERT_EQ(p_accept_link(pd_), 0) << qor_errstr();
        std::array<uint8_t, port::LINK_SIZE> reply{};
        ASSERT_TRUE(read_exact(client_, reply.data(), reply.size()));
    }
    // p_input until `count` packets are filed, within a second.
    int input_until(int count) {
        int filed = 0;
        for (int i = 0; i < 100 && filed < count; ++i) {
            const int n = p_input(pd_, count - filed);
            if (n < 0) return n;
            filed += n;
            if (filed < count) poll(nullptr, 0, 10);
        }
        return filed;
    }

    p_port_t *srv_ = nullptr;
    p_port_t *pd_ = nullptr;
    int client_ = -1;
};

TEST_F(NowaitTest, NothingWaitingIsNoData) {
    EXPECT_EQ(p_accept_nowait(srv_), nullptr);
    EXPECT_EQ(qor_errno, port::E_NODATA);
}

TEST_F(NowaitTest, AConnectionIsLinkedOnlyOnceItsRequestIsWhole) {
    accept_client();
    EXPECT_FALSE(pd_->i_stat & PD_LINKED);
    EXPECT_EQ(p_accept_link(pd_), -1);
    EXPECT_EQ(qor_errno, port::E_NODATA);
    const auto req = link_request();
    ASSERT_TRUE(write_all(client_, req.data(), 100));
    poll(nullptr, 0, 50);
    EXPECT_EQ(p_input(pd_, 1), 0);
    EXPECT_EQ(p_input_partial(pd_), 100);
    EXPECT_EQ(p_accept_link(pd_), -1);
    EXPECT_EQ(qor_errno, port::E_NODATA);
    ASSERT_TRUE(write_all(client_, req.data() + 100, req.size() - 100));
    EXPECT_EQ(input_until(1), 1);
    EXPECT_EQ(p_input_partial(pd_), 0);
    ASSERT_EQ(p_accept_link(pd_), 0) << qor_errstr();
    EXPECT_TRUE(pd_->i_stat & PD_LINKED);
    std::array<uint8_t, port::LINK_SIZE> reply{};
    ASSERT_TRUE(read_exact(client_, reply.data(), reply.size()));
    EXPECT_EQ(port::get_head(reply.data()).h_kind, P_KIND_REPLY);
}

TEST_F(NowaitTest, AConnectionThatSendsSomethingElseIsRefused) {
    accept_client();
    const auto req = request(152, 3);
    ASSERT_TRUE(write_all(client_, req.data(), req.size()));
    EXPECT_EQ(input_until(1), 1);
    EXPECT_EQ(p_accept_link(pd_), -1);
    EXPECT_EQ(qor_errno, port::E_PACKET);
}

// Packets cut into pieces of every size arrive whole and in order, whatever the calls
// between the pieces.
class PiecesTest : public NowaitTest, public testing::WithParamInterface<std::size_t> {};

TEST_P(PiecesTest, PacketsSentInPiecesArriveWholeAndInOrder) {
    link_client();
    const std::vector<std::size_t> bodies = {0, 100, 5000};
    std::vector<uint8_t> stream;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto p = request(bodies[i], static_cast<uint8_t>(i + 1));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    const std::size_t piece = GetParam();
    int filed = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t n = std::min(piece, stream.size() - at);
        ASSERT_TRUE(write_all(client_, stream.data() + at, n));
        const int got = p_input(pd_, 3);
        ASSERT_GE(got, 0) << qor_errstr();
        filed += got;
    }
    filed += input_until(3 - filed);
    ASSERT_EQ(filed, 3);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        const auto want = request(bodies[i], static_cast<uint8_t>(i + 1));
        std::vector<uint8_t> got(want.size());
        int len = static_cast<int>(got.size());
        ASSERT_EQ(p_recv(pd_, got.data(), &len), 0) << qor_errstr();
        EXPECT_EQ(got, want) << "packet " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PiecesTest, testing::Values(1, 7, 40, 41, 4096));

TEST_F(NowaitTest, AHeaderWithoutTheTagTakesThePortDown) {
    link_client();
    auto bad = request(10, 1);
    bad[0] ^= 0xFF;
    ASSERT_TRUE(write_all(client_, bad.data(), bad.size()));
    int n = 0;
    for (int i = 0; i < 100 && (n = p_input(pd_, 1)) == 0; ++i) poll(nullptr, 0, 10);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(qor_errno, port::E_PACKET);
    EXPECT_TRUE(pd_->i_stat & PD_DOWN);
}

// A reply larger than the socket takes is written in part; the rest follows with
// p_output as the peer reads, and the peer gets the packet whole, stamped as a reply.
TEST_F(NowaitTest, AReplyIsWrittenAsTheSocketDrains) {
    link_client();
    auto reply = make_packet(4 << 20, 2, 9);
    const int total = static_cast<int>(reply.size());
    int sent = p_reply_nowait(pd_, reply.data(), total);
    ASSERT_GE(sent, 0) << qor_errstr();
    EXPECT_LT(sent, total) << "4 MiB fit in the socket buffers";
    EXPECT_EQ(head_of(reply).h_kind, P_KIND_REPLY);
    std::vector<uint8_t> got(reply.size());
    std::size_t have = 0;
    fcntl(client_, F_SETFL, fcntl(client_, F_GETFL) | O_NONBLOCK);
    for (int i = 0; i < 10000 && have < got.size(); ++i) {
        const ssize_t k = recv(client_, got.data() + have, got.size() - have, 0);
        if (k > 0) have += static_cast<std::size_t>(k);
        if (sent < total) {
            const int n = p_output(pd_, reply.data() + sent, total - sent);
            ASSERT_GE(n, 0) << qor_errstr();
            sent += n;
        }
        if (k <= 0) poll(nullptr, 0, 1);
    }
    EXPECT_EQ(sent, total);
    EXPECT_EQ(got, reply);
}

}  // namespace
}  // namespace port_test
