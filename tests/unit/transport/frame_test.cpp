// Datagram frames on the wire, seen and answered by raw UDP sockets: how packets are
// cut, acknowledged, retransmitted and given up, and what happens to datagrams that
// are not proper frames.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "dgram.h"

namespace {

using namespace port_test;
using port::FRAME_SIZE;

// The header is a fixed layout: tag at 0, f_pkt at 4, f_val at 20, the 24-byte destination address
// at 24, the source address at 48 and f_len at 72, for 76 bytes in all; every field is stored low
// byte first except the sockaddr_in's port and address.
TEST(FrameCodec, HeaderIsSeventySixLittleEndianBytes) {
    p_frame_t f{};
    f.f_tag = P_FRAME_TAG;
    f.f_pkt = 0x01020304;
    f.f_idx = 2;
    f.f_try = 1;
    f.f_flag = FRM_DATA | FRM_END;
    f.f_val = -128;
    // The third argument of loopback_addr lands at offset 24 of an address and the second at
    // offset 28, so the -1 and 0xA1B2C3D4 checked below come from here.
    f.f_dst = loopback_addr(0x1234, 0xA1B2C3D4, -1);
    f.f_src = loopback_addr(0x5678, 9, 3);
    f.f_len = 5184;
    std::vector<uint8_t> b = frame_bytes(f);
    ASSERT_EQ(b.size(), 76u);
    // Bytes 0..3 are the frame tag and bytes 4..7 are f_pkt 0x01020304 written low byte first.
    EXPECT_EQ((std::vector<uint8_t>{b.begin(), b.begin() + 8}),
              (std::vector<uint8_t>{0x6D, 0x61, 0x72, 0x66, 0x04, 0x03, 0x02, 0x01}));
    // get_i32 reads the same bytes as get_le32 but signed, so -128 and -1 survive the round trip.
    EXPECT_EQ(port::get_i32(&b[20]), -128);
    EXPECT_EQ(port::get_i32(&b[24]), -1);
    EXPECT_EQ(port::get_le32(&b[28]), 0xA1B2C3D4u);
    EXPECT_EQ(port::get_le16(&b[32]), AF_INET);
    EXPECT_EQ(b[34], 0x12);  // the port in network order
    EXPECT_EQ(b[35], 0x34);
    EXPECT_EQ((std::vector<uint8_t>{b.begin() + 36, b.begin() + 40}),
              (std::vector<uint8_t>{127, 0, 0, 1}));
    // 3 is the third loopback_addr argument of f_src, which proves the source address starts at
    // 48, right after the 24-byte destination.
    EXPECT_EQ(port::get_i32(&b[48]), 3);
    EXPECT_EQ(port::get_i32(&b[72]), 5184);
    // Decoding and re-encoding must give identical bytes, so get_frame loses no field.
    p_frame_t back = port::get_frame(b.data());
    EXPECT_EQ(frame_bytes(back), b);
}

// A datagram port whose peer is a raw socket of the test.
class RawPeerTest : public DgramTest {
  protected:
    // The port is a client whose remote is filled in by hand, with no link handshake, so every
    // frame it sends goes straight to the test's raw socket.
    void SetUp() override {
        DgramTest::SetUp();
        raw_ = udp_socket(&raw_port_);
        ASSERT_GE(raw_, 0);
        p_attr_t attr = dgram_attr(P_ROLE_CLIENT);
        pd_ = p_open(&attr);
        ASSERT_NE(pd_, nullptr) << std::hex << qor_errno;
        EXPECT_NE(bound_port(pd_), 0) << "the system-chosen port is in the record";
        // The handle 99 set here is what the raw peer later finds in f_dst.a_handle of each
        // outgoing frame.
        pd_->pd_remote = dgram_attr(P_ROLE_SERVER, raw_port_);
        pd_->pd_remote.r_addr = loopback_addr(raw_port_, 99, -1);
    }
    // pd_ stays null if p_open failed in SetUp, and raw_ stays -1 if the socket failed, so only
    // what was opened is closed.
    void TearDown() override {
        if (pd_ != nullptr) {
            EXPECT_EQ(p_close(pd_), 0);
        }
        if (raw_ >= 0) close(raw_);
        DgramTest::TearDown();
    }
    // The address to which the raw socket sends datagrams meant for the port.
    sockaddr_in port_sin() const { return pd_->pd_local.r_addr.a_sin; }
    int raw_ = -1;
    uint16_t raw_port_ = 0;
    p_port_t *pd_ = nullptr;
};

// tagged_packet(n) gives 40 + n bytes, so this packet is exactly 40000 bytes and the reply packet
// built with tagged_packet(0) is 40.
TEST_F(RawPeerTest, LargePacketIsCutIntoFramesAndOneFramePacketIsAcknowledged) {
    const std::vector<uint8_t> packet = tagged_packet(40000 - 40);
    const p_addr_t me = pd_->pd_local.r_addr;
    const int raw = raw_;
    const uint16_t raw_port = raw_port_;
    pid_t peer = fork_peer([&] {
        // 17408 + 17408 + 5184 = 40000: two full frames of 0x4400 bytes and a remainder.
        const int32_t sizes[] = {17408, 17408, 5184};
        // First, middle and last frame; with 0x07 used for a lone frame, 0x05 is start plus data,
        // 0x04 is data alone and 0x06 is data plus end.
        const int32_t flags[] = {0x05, 0x04, 0x06};
        std::size_t off = 0;
        int32_t pkt = 0;
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> got;
            sockaddr_in from{};
            PEER_CHECK(recv_datagram(raw, &got, 10000, &from));
            PEER_CHECK(got.size() == FRAME_SIZE + sizes[i]);
            p_frame_t f = port::get_frame(got.data());
            // All frames of one packet share the f_pkt of the first; f_idx counts 0, 1, 2 and
            // f_try stays 0 because each frame is answered.
            if (i == 0) pkt = f.f_pkt;
            PEER_CHECK(f.f_tag == P_FRAME_TAG && f.f_pkt == pkt && f.f_idx == i && f.f_try == 0);
            PEER_CHECK(f.f_flag == flags[i] && f.f_len == sizes[i]);
            PEER_CHECK(f.f_dst.a_handle == 99 && f.f_dst.a_sin.sin_port == htons(raw_port));
            PEER_CHECK(addr_bytes(f.f_src) == addr_bytes(me));
            PEER_CHECK(std::equal(got.begin() + FRAME_SIZE, got.end(), packet.begin() + off));
            off += sizes[i];
            // The next frame is read only after this ACK is sent, so __p_send below returns 0 only
            // once all three frames were acknowledged.
            PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(f, FRM_ACK)), from));
        }
        // Now a one-frame packet the other way, on its fourth attempt.
        p_frame_t one =
            data_frame(500, 0, FRM_START | FRM_DATA | FRM_END, me, loopback_addr(raw_port, 5), 40);
        // The acknowledgement must echo f_try 3, not restart from 0.
        one.f_try = 3;
        PEER_CHECK(send_datagram(raw, frame_bytes(one, tagged_packet(0)), me.a_sin));
        std::vector<uint8_t> ack;
        PEER_CHECK(recv_datagram(raw, &ack, 10000));
        PEER_CHECK(ack.size() == FRAME_SIZE);
        p_frame_t a = port::get_frame(ack.data());
        PEER_CHECK(a.f_tag == P_FRAME_TAG && a.f_flag == FRM_ACK && a.f_val == 0 && a.f_len == 0);
        PEER_CHECK(a.f_pkt == 500 && a.f_idx == 0 && a.f_try == 3);
        const std::vector<uint8_t> sent = frame_bytes(one);
        // Bytes 24..47 are f_dst and 48..71 f_src, so the ACK's destination is the received source
        // and its source the received destination.
        PEER_CHECK(std::equal(ack.begin() + 24, ack.begin() + 48, sent.begin() + 48));
        PEER_CHECK(std::equal(ack.begin() + 48, ack.begin() + 72, sent.begin() + 24));
        return 0;
    });
    EXPECT_EQ(__p_send(pd_, packet.data(), packet.size(), &pd_->pd_remote.r_addr), 0)
        << std::hex << qor_errno;
    // The peer's one-frame packet arrives after __p_send returns, so frames are taken in one at a
    // time until a data packet is queued.
    while (_p_data_packet(pd_, port::KINDS_ANY) == nullptr) {
        int code = __p_recv(pd_);
        ASSERT_EQ(code, 0) << std::hex << code;
    }
    p_qnode_t *node = _p_data_packet(pd_, port::KINDS_ANY);
    EXPECT_EQ(node->q_len, 40);
    _p_data_free(node);
    EXPECT_EQ(join_peer(peer), 0);
}

// Drives how many transmissions a silent peer gets and how the retransmission time-out grows;
// r_maxtime 0 leaves it uncapped.
struct RetryCase {
    const char *name;
    int32_t retry;
    int32_t maxtime;
    int32_t rto_after;  // r_rto once the frame is given up
};

class RetryOverTest : public RawPeerTest, public ::testing::WithParamInterface<RetryCase> {};

// With nobody answering, _p_send transmits r_retry times and then gives up with E_RETRY.
TEST_P(RetryOverTest, SilentPeerGetsRetryTransmissionsThenRetryOver) {
    const RetryCase &c = GetParam();
    // r_rto doubles before each retransmission: retry 3 gives 10, 20, 40; retry 4 with maxtime 50
    // gives 10, 20, 40, then 80 capped to 50; retry 1 never doubles and stays 10.
    pd_->pd_local.r_rto_min = pd_->pd_local.r_rto = 10;
    pd_->pd_local.r_retry = c.retry;
    pd_->pd_local.r_maxtime = c.maxtime;
    std::vector<uint8_t> packet = tagged_packet(0);
    EXPECT_EQ(_p_send(pd_, packet.data(), packet.size()), port::E_RETRY);
    EXPECT_EQ(pd_->pd_local.r_rto, c.rto_after);
    std::vector<uint8_t> got;
    int32_t pkt = -1;
    for (int i = 0; i < c.retry; ++i) {
        ASSERT_TRUE(recv_datagram(raw_, &got, 1000)) << "transmission " << i;
        p_frame_t f = port::get_frame(got.data());
        if (i == 0) pkt = f.f_pkt;
        EXPECT_EQ(f.f_pkt, pkt);
        EXPECT_EQ(f.f_try, i);
        EXPECT_EQ(f.f_flag, FRM_START | FRM_DATA | FRM_END);
    }
    // A zero time-out only takes what is already waiting, so this proves no transmission beyond
    // r_retry.
    EXPECT_FALSE(recv_datagram(raw_, &got, 0)) << "no more than r_retry transmissions";
}

INSTANTIATE_TEST_SUITE_P(Frames, RetryOverTest,
                         ::testing::Values(RetryCase{"DoublesUncapped", 3, 0, 40},
                                           RetryCase{"CappedByMaxTime", 4, 50, 50},
                                           RetryCase{"OneTransmission", 1, 0, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// A link request to a raw socket that never answers fails like any unacknowledged send, and the
// port stays unlinked.
TEST_F(RawPeerTest, ConnectToASilentPeerEndsInRetryOverUnlinked) {
    p_attr_t remote = dgram_attr(P_ROLE_SERVER, raw_port_);
    pd_->pd_local.r_retry = 3;
    EXPECT_EQ(p_connect(pd_, &remote), -1);
    EXPECT_EQ(qor_errno, port::E_RETRY);
    EXPECT_FALSE(pd_->i_stat & PD_LINKED);
    std::vector<uint8_t> got;
    ASSERT_TRUE(recv_datagram(raw_, &got, 1000));
    // The request carries a LINK_SIZE payload and addresses handle 0 and id 0, since no port
    // handle of the server is known yet.
    ASSERT_EQ(got.size(), FRAME_SIZE + port::LINK_SIZE);
    p_frame_t f = port::get_frame(got.data());
    EXPECT_EQ(f.f_dst.a_handle, 0u) << "the link request finds the listening port by its id";
    EXPECT_EQ(f.f_dst.a_id, 0);
}

// A WAIT answer stops the retransmission timer and a CONT answer makes the sender send the frame
// again with f_try 1.
TEST_F(RawPeerTest, WaitThenContinueMakesTheSenderTransmitAgain) {
    const int raw = raw_;
    pid_t peer = fork_peer([=] {
        std::vector<uint8_t> got;
        sockaddr_in from{};
        PEER_CHECK(recv_datagram(raw, &got, 10000, &from));
        p_frame_t f = port::get_frame(got.data());
        PEER_CHECK(f.f_try == 0);
        PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(f, FRM_WAIT)), from));
        PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(f, FRM_CONT)), from));
        PEER_CHECK(recv_datagram(raw, &got, 10000, &from));
        f = port::get_frame(got.data());
        PEER_CHECK(f.f_try == 1);
        PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(f, FRM_ACK)), from));
        return 0;
    });
    // A long time-out keeps the second transmission from being a timer retransmission, so it can
    // only come from CONT.
    pd_->pd_local.r_rto_min = pd_->pd_local.r_rto = 5000;  // no retransmission by time
    std::vector<uint8_t> packet = tagged_packet(10);
    EXPECT_EQ(__p_send(pd_, packet.data(), packet.size(), &pd_->pd_remote.r_addr), 0)
        << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0);
}

TEST_F(RawPeerTest, RefusedFrameEndsTheSendWithTheReason) {
    const int raw = raw_;
    pid_t peer = fork_peer([=] {
        std::vector<uint8_t> got;
        sockaddr_in from{};
        PEER_CHECK(recv_datagram(raw, &got, 10000, &from));
        p_frame_t f = port::get_frame(got.data());
        PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(f, FRM_NACK, port::E_NOMEM)), from));
        return 0;
    });
    std::vector<uint8_t> packet = tagged_packet(10);
    // The f_val of the NACK becomes the return value of __p_send.
    EXPECT_EQ(__p_send(pd_, packet.data(), packet.size(), &pd_->pd_remote.r_addr), port::E_NOMEM);
    EXPECT_EQ(join_peer(peer), 0);
}

// Datagrams that arrive at a port; `answer` is the flag of the expected answer (0: none)
// and `val` its reason.
struct Arrival {
    // make builds the bytes from the port's address and the raw peer's address; answer 0 means the
    // datagram is dropped without reply.
    const char *name;
    std::vector<uint8_t> (*make)(const p_addr_t &me, const p_addr_t &raw);
    int32_t answer;
    int32_t val;
};

// A lone header-only packet of 40 bytes from the raw peer to the port, numbered pkt.
p_frame_t one_frame(const p_addr_t &me, const p_addr_t &raw, int32_t pkt) {
    return data_frame(pkt, 0, FRM_START | FRM_DATA | FRM_END, me, raw, 40);
}

const Arrival arrivals[] = {
    {"ShorterThanAFrameHeader",
     [](const p_addr_t &me, const p_addr_t &raw) {
         std::vector<uint8_t> b = frame_bytes(one_frame(me, raw, 1));
         // 60 bytes is less than the 76-byte frame header.
         b.resize(60);
         return b;
     },
     0, 0},
    {"WithoutTheFrameTag",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         f.f_tag = P_HEAD_TAG;
         return frame_bytes(f, tagged_packet(0));
     },
     0, 0},
    {"LengthLongerThanTheDatagram",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         f.f_len = 400;
         return frame_bytes(f, tagged_packet(0));
     },
     0, 0},
    {"LengthShorterThanTheDatagram",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         f.f_len = 20;
         return frame_bytes(f, tagged_packet(0));
     },
     0, 0},
    {"NegativeLength",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         f.f_len = -1;
         return frame_bytes(f);
     },
     0, 0},
    {"MoreThanTheFrameSize",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         // The declared length matches the bytes sent but exceeds the 0x4400-byte payload seen in
         // the large-packet test, so it is dropped.
         f.f_len = 0x4400 + 40;
         return frame_bytes(f, tagged_packet(0x4400));
     },
     0, 0},
    {"ForAnUnknownHandle",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         // An unknown handle on this port is answered with E_REJECT rather than dropped.
         f.f_dst.a_handle += 77;
         return frame_bytes(f, tagged_packet(0));
     },
     FRM_NACK, port::E_REJECT},
    {"ForNoListeningPort",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         // Handle 0 addresses a listening port, and this client port does not listen, so it is
         // rejected too.
         f.f_dst.a_handle = 0;
         return frame_bytes(f, tagged_packet(0));
     },
     FRM_NACK, port::E_REJECT},
    {"ContinuationOfNothing",
     [](const p_addr_t &me, const p_addr_t &raw) {
         p_frame_t f = one_frame(me, raw, 1);
         // A middle frame with f_idx 1 and no start frame before it has no packet to continue.
         f.f_flag = FRM_DATA;
         f.f_idx = 1;
         return frame_bytes(f, tagged_packet(0));
     },
     FRM_NACK, port::E_LINK},
    {"PacketWhoseHeaderLies",
     [](const p_addr_t &me, const p_addr_t &raw) {
         std::vector<uint8_t> packet = tagged_packet(0);
         // The frame itself is sound but the packet header inside claims 1000 bytes where 40
         // arrived, which gives E_PACKET.
         port::put_i32(packet.data() + 20, 1000);  // h_len
         return frame_bytes(one_frame(me, raw, 1), packet);
     },
     FRM_NACK, port::E_PACKET},
};

class ArrivalTest : public RawPeerTest, public ::testing::WithParamInterface<Arrival> {};

// Whatever the bad datagram causes, the answer for pkt 1 must come before the ACK of probe pkt 2,
// and nothing but the probe is queued.
TEST_P(ArrivalTest, IsAnsweredOrDroppedAndNeverQueued) {
    const Arrival &c = GetParam();
    const p_addr_t me = pd_->pd_local.r_addr;
    const p_addr_t raw = loopback_addr(raw_port_, 5);
    ASSERT_TRUE(send_datagram(raw_, c.make(me, raw), port_sin()));
    // A proper frame behind it: its answer shows that the first was dealt with.
    p_frame_t probe = one_frame(me, raw, 2);
    ASSERT_TRUE(send_datagram(raw_, frame_bytes(probe, tagged_packet(0)), port_sin()));
    p_port_t *out = nullptr;
    // The loop relies on the bad datagram being handled before the probe, so once the probe is
    // queued the first has been dealt with.
    while (_p_data_packet(pd_, port::KINDS_ANY) == nullptr) {
        int code = __p_event_udp(pd_, &out, 5000);
        ASSERT_EQ(code, 0) << std::hex << code;
    }
    std::vector<uint8_t> got;
    if (c.answer != 0) {
        ASSERT_TRUE(recv_datagram(raw_, &got, 1000));
        ASSERT_EQ(got.size(), FRAME_SIZE);
        p_frame_t a = port::get_frame(got.data());
        EXPECT_EQ(a.f_flag, c.answer);
        EXPECT_EQ(a.f_val, c.val);
        EXPECT_EQ(a.f_pkt, 1);
    }
    ASSERT_TRUE(recv_datagram(raw_, &got, 1000));
    p_frame_t a = port::get_frame(got.data());
    EXPECT_EQ(a.f_pkt, 2) << "the probe's answer comes next";
    EXPECT_EQ(a.f_flag, FRM_ACK);
    p_qnode_t *node = _p_data_packet(pd_, port::KINDS_ANY);
    EXPECT_EQ(node->q_len, 40);
    _p_data_free(node);
    // After the probe's node is freed the queue must be empty, proving no bad datagram was queued.
    EXPECT_EQ(_dl_head(&pd_->pd_queue), nullptr) << "only the probe was queued";
}

INSTANTIATE_TEST_SUITE_P(Datagrams, ArrivalTest, ::testing::ValuesIn(arrivals),
                         [](const auto &info) { return std::string(info.param.name); });

// A keep-alive only refreshes r_trecv of the port it names and produces neither an event nor an
// answer.
TEST_F(RawPeerTest, KeepAliveRefreshesTheReceiveTimeOfItsPort) {
    const p_addr_t me = pd_->pd_local.r_addr;
    pd_->pd_local.r_trecv = 0;
    // Flag FRM_KEEP_ALIVE alone with f_len 0: no data and no payload.
    p_frame_t ka = data_frame(3, 0, FRM_KEEP_ALIVE, me, loopback_addr(raw_port_, 5), 0);
    ASSERT_TRUE(send_datagram(raw_, frame_bytes(ka), port_sin()));
    p_port_t *out = nullptr;
    // out is set to the port even though __p_event_udp reports only a time-out.
    EXPECT_EQ(__p_event_udp(pd_, &out, 0), port::E_TIMEOUT) << "a keep-alive is no event";
    EXPECT_EQ(out, pd_);
    EXPECT_GT(pd_->pd_local.r_trecv, 0);
    // One for a port that is gone.
    ka.f_dst.a_handle += 50;
    ASSERT_TRUE(send_datagram(raw_, frame_bytes(ka), port_sin()));
    EXPECT_EQ(__p_event_udp(pd_, &out, 0), port::E_DOWN);
    std::vector<uint8_t> got;
    EXPECT_FALSE(recv_datagram(raw_, &got, 0)) << "keep-alives are never answered";
}

// While a sender waits for the packet acknowledgement of what it sent, the peer sends
// it a request first.
struct CrossingCase {
    const char *name;
    int32_t sent_kind;
    bool refused;  // the request is answered with a packet NACK "rejected"
};

// A packet-level reply is awaited after a request, so an incoming request is refused then; after a
// reply it is kept.
class CrossingRequestTest : public RawPeerTest,
                            public ::testing::WithParamInterface<CrossingCase> {};

// Frame ACKs and packet ACKs are distinct: each packet the peer sends needs a frame ACK, and the
// sent packet is finished only by a packet of kind ACK.
TEST_P(CrossingRequestTest, IsRefusedAfterARequestAndKeptAfterAReply) {
    const CrossingCase &c = GetParam();
    const int raw = raw_;
    const p_addr_t me = pd_->pd_local.r_addr;
    const p_addr_t them = loopback_addr(raw_port_, 5);
    pid_t peer = fork_peer([=] {
        std::vector<uint8_t> got;
        sockaddr_in from{};
        // The port sends a packet again while its answer is late, and a loaded machine
        // can make it late: a repeat is acknowledged again and is not the next datagram.
        std::set<int32_t> heard;
        // A repeated data frame, already in heard, is acknowledged again and skipped; the first
        // sight of a pkt or any non-data frame ends the wait.
        auto next = [&] {
            for (;;) {
                if (!recv_datagram(raw, &got, 10000, &from)) return false;
                const p_frame_t f = port::get_frame(got.data());
                if (!(f.f_flag & FRM_DATA) || heard.insert(f.f_pkt).second) return true;
                if (!send_datagram(raw, frame_bytes(answer_to(f, FRM_ACK)), from)) return false;
            }
        };
        PEER_CHECK(next());
        const p_frame_t sent = port::get_frame(got.data());
        const p_head_t sent_head = port::get_head(got.data() + FRAME_SIZE);
        PEER_CHECK(send_datagram(raw, frame_bytes(answer_to(sent, FRM_ACK)), from));
        // h_seq sits at offset 12 of the packet header; the refusal must carry this 77 back.
        std::vector<uint8_t> request = tagged_packet(0, P_KIND_REQUEST);
        port::put_i32(request.data() + 12, 77);  // h_seq
        PEER_CHECK(
            send_datagram(raw, frame_bytes(data_frame(100, 0, 0x07, me, them, 40), request), from));
        PEER_CHECK(next());
        PEER_CHECK(port::get_frame(got.data()).f_flag == FRM_ACK);
        // The refusal is itself a packet, a 40-byte NACK header with no body, so it too needs a
        // frame ACK.
        if (c.refused) {
            PEER_CHECK(next());
            PEER_CHECK(got.size() == FRAME_SIZE + 40);
            const p_head_t nack = port::get_head(got.data() + FRAME_SIZE);
            PEER_CHECK(nack.h_kind == P_KIND_NACK && nack.h_err == port::E_REJECT);
            PEER_CHECK(nack.h_seq == 77 && nack.h_len == 0);
            PEER_CHECK(send_datagram(
                raw, frame_bytes(answer_to(port::get_frame(got.data()), FRM_ACK)), from));
        }
        // The packet ACK copies the sent header and keeps its h_seq, changing only the kind and
        // setting the length to 0.
        p_head_t ack = sent_head;
        ack.h_kind = P_KIND_ACK;
        ack.h_len = 0;
        std::vector<uint8_t> ack_bytes(40);
        port::put_head(ack_bytes.data(), ack);
        PEER_CHECK(send_datagram(
            raw, frame_bytes(data_frame(101, 0, 0x07, me, them, 40), ack_bytes), from));
        PEER_CHECK(next());
        PEER_CHECK(port::get_frame(got.data()).f_flag == FRM_ACK);
        return 0;
    });
    std::vector<uint8_t> packet = tagged_packet(0, c.sent_kind);
    EXPECT_EQ(_p_send(pd_, packet.data(), packet.size()), 0) << std::hex << qor_errno;
    EXPECT_EQ(join_peer(peer), 0);
    // The crossing request is left on the queue only when it was kept; drain_queue then frees
    // whatever remains.
    p_qnode_t *left = _p_data_packet(pd_, P_KIND_REQUEST);
    EXPECT_EQ(left != nullptr, !c.refused);
    port::drain_queue(pd_);
}

INSTANTIATE_TEST_SUITE_P(PacketAcknowledgement, CrossingRequestTest,
                         ::testing::Values(CrossingCase{"AfterARequest", P_KIND_REQUEST, true},
                                           CrossingCase{"AfterAReply", P_KIND_REPLY, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame header written to i_cfd is taken as a frame that was answered WAIT, and the idle server
// answers its sender with CONT.
TEST_F(RawPeerTest, ContinueNoticeIsSentWhenTheServerSocketIsIdle) {
    p_attr_t attr = dgram_attr(P_ROLE_SERVER);
    p_port_t *srv = p_open(&attr);
    ASSERT_NE(srv, nullptr);
    int notice[2];
    ASSERT_EQ(pipe(notice), 0);
    // The read end of the pipe stands in for the port's continue-notice descriptor.
    srv->i_cfd = notice[0];
    // The header of a frame that was answered with WAIT, as it was received.
    p_frame_t waited =
        data_frame(12, 1, FRM_DATA, srv->pd_local.r_addr, loopback_addr(raw_port_, 5), 300);
    std::vector<uint8_t> header = frame_bytes(waited);
    header.resize(port::FRAME_SIZE);
    // Exactly one 76-byte frame header, with f_src pointing at the raw socket, so the CONT goes
    // there.
    ASSERT_EQ(write(notice[1], header.data(), header.size()), 76);
    p_port_t *out = nullptr;
    // Sending the CONT is no event for the caller, so the call still ends in a time-out.
    EXPECT_EQ(__p_event_udp(srv, &out, 0), port::E_TIMEOUT);
    std::vector<uint8_t> got;
    ASSERT_TRUE(recv_datagram(raw_, &got, 1000));
    ASSERT_EQ(got.size(), port::FRAME_SIZE);
    p_frame_t cont = port::get_frame(got.data());
    EXPECT_EQ(cont.f_flag, FRM_CONT);
    EXPECT_EQ(cont.f_pkt, 12);
    EXPECT_EQ(cont.f_idx, 1);
    EXPECT_EQ(addr_bytes(cont.f_dst), addr_bytes(waited.f_src));
    // i_cfd is reset to -1 before the pipe's ends are closed and the port is closed.
    srv->i_cfd = -1;
    close(notice[0]);
    close(notice[1]);
    EXPECT_EQ(p_close(srv), 0);
}

}  // namespace
