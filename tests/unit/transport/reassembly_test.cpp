// Filing datagram frames in a port's receive queue: packets put together frame by
// frame, duplicates recognised, answers matched to the frame they answer.
#include <gtest/gtest.h>

#include <vector>

#include "dgram.h"

namespace {

using namespace port_test;

// Opens one datagram client port and hands it frames by calling _p_put_frame on built buffers. me_
// is the frame destination, and peer_ or other_ is the sender.
class ReassemblyTest : public DgramTest {
  protected:
    void SetUp() override {
        DgramTest::SetUp();
        p_attr_t attr = dgram_attr(P_ROLE_CLIENT);
        pd_ = p_open(&attr);
        ASSERT_NE(pd_, nullptr) << std::hex << qor_errno;
        // Frames are addressed to this copy so that filing finds pd_.
        me_ = pd_->pd_local.r_addr;
    }
    void TearDown() override {
        if (pd_ != nullptr) {
            EXPECT_EQ(p_close(pd_), 0);
        }
        DgramTest::TearDown();
    }
    // Files a frame of packet `pkt` from `src` carrying `data`; the filing result.
    int file(int32_t pkt, int32_t idx, int32_t flags, const std::vector<uint8_t> &data,
             int32_t attempt = 0, const p_addr_t *src = nullptr) {
        p_frame_t f = data_frame(pkt, idx, flags, me_, src ? *src : peer_, data.size());
        // The attempt number is what separates a retransmission (a higher f_try) from a copy the
        // network repeated (the same f_try).
        f.f_try = attempt;
        p_port_t *out = nullptr;
        int code = _p_put_frame(frame_buffer(f, data), &out);
        // out is checked only on success; on refusal it is not inspected.
        if (code == 0) {
            EXPECT_EQ(out, pd_);
        }
        return code;
    }
    // Walks the circular list up to its sentinel head. The count includes unfinished assemblies as
    // well as complete packets.
    std::size_t queued() {
        std::size_t n = 0;
        for (dl_link_t *at = pd_->pd_queue.next; at != &pd_->pd_queue; at = at->next) ++n;
        return n;
    }
    p_port_t *pd_ = nullptr;
    p_addr_t me_{};
    // Two distinct senders, so the tests can tell per-sender assembly and matching apart.
    p_addr_t peer_ = loopback_addr(40001, 7);
    p_addr_t other_ = loopback_addr(40002, 9);
};

// Precondition: from + n <= bytes.size().
std::vector<uint8_t> slice(const std::vector<uint8_t> &bytes, std::size_t from, std::size_t n) {
    return {bytes.begin() + from, bytes.begin() + from + n};
}

// 260 body bytes plus a 40-byte header make 300 bytes, sent as three 100-byte frames; only the
// first carries the header. _p_data_copy takes a capacity of 1000 in len and hands back the 300
// bytes copied.
TEST_F(ReassemblyTest, ThreeFramesMakeOnePacketWithTheirBytesInOrder) {
    std::vector<uint8_t> packet = tagged_packet(260);  // 300 bytes
    EXPECT_EQ(file(5, 0, FRM_START | FRM_DATA, slice(packet, 0, 100)), 0);
    EXPECT_EQ(_p_data_packet(pd_, port::KINDS_ANY), nullptr) << "not complete yet";
    EXPECT_EQ(file(5, 1, FRM_DATA, slice(packet, 100, 100)), 0);
    EXPECT_EQ(file(5, 2, FRM_DATA | FRM_END, slice(packet, 200, 100)), 0);
    p_qnode_t *node = _p_data_packet(pd_, port::KINDS_ANY);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->q_len, 300);
    EXPECT_EQ(pd_->pd_last_pkt, 5);
    std::vector<uint8_t> copy(1000);
    std::size_t len = copy.size();
    _p_data_copy(node, copy.data(), &len);
    EXPECT_EQ(len, 300u);
    copy.resize(len);
    EXPECT_EQ(copy, packet);
    _p_data_free(node);
    EXPECT_EQ(queued(), 0u);
}

// 80 body bytes plus the header make 120 bytes in three 40-byte frames. Refusing the repeat of
// frame 1 is what keeps q_len at 120 instead of 160.
TEST_F(ReassemblyTest, RetransmittedMiddleFrameIsFiledOnce) {
    std::vector<uint8_t> packet = tagged_packet(80);
    EXPECT_EQ(file(1, 0, FRM_START | FRM_DATA, slice(packet, 0, 40)), 0);
    EXPECT_EQ(file(1, 1, FRM_DATA, slice(packet, 40, 40)), 0);
    EXPECT_EQ(file(1, 1, FRM_DATA, slice(packet, 40, 40), 1), port::E_DUP);
    EXPECT_EQ(file(1, 2, FRM_DATA | FRM_END, slice(packet, 80, 40)), 0);
    p_qnode_t *node = _p_data_packet(pd_, port::KINDS_ANY);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->q_len, 120);
    _p_data_free(node);
}

// Once packet 7 is complete, any frame of it, or of an earlier packet number from the same sender,
// is E_DUP. Only the finished packet stays queued.
TEST_F(ReassemblyTest, LateCopiesOfTheCompletedPacketQueueNothing) {
    std::vector<uint8_t> packet = tagged_packet(40);
    EXPECT_EQ(file(7, 0, FRM_START | FRM_DATA, slice(packet, 0, 40)), 0);
    EXPECT_EQ(file(7, 1, FRM_DATA | FRM_END, slice(packet, 40, 40)), 0);
    // A retransmission, and a copy the network duplicated (same attempt number).
    EXPECT_EQ(file(7, 1, FRM_DATA | FRM_END, slice(packet, 40, 40), 1), port::E_DUP);
    EXPECT_EQ(file(7, 0, FRM_START | FRM_DATA, slice(packet, 0, 40), 0), port::E_DUP);
    // A copy of an even older packet of the same peer.
    EXPECT_EQ(file(6, 0, FRM_START | FRM_DATA | FRM_END, tagged_packet(0)), port::E_DUP);
    EXPECT_EQ(queued(), 1u);
    _p_data_free(_p_data_packet(pd_, port::KINDS_ANY));
}

// A repeated start from peer_ is refused, while other_'s start opens a second assembly. Queue
// order follows the starts, not the completions.
TEST_F(ReassemblyTest, SecondStartFromTheSameSenderIsDuplicateButAnotherSenderStartsItsOwn) {
    std::vector<uint8_t> packet = tagged_packet(40);
    EXPECT_EQ(file(3, 0, FRM_START | FRM_DATA, slice(packet, 0, 40)), 0);
    EXPECT_EQ(file(3, 0, FRM_START | FRM_DATA, slice(packet, 0, 40), 1), port::E_DUP);
    EXPECT_EQ(file(4, 0, FRM_START | FRM_DATA, slice(packet, 0, 40), 0, &other_), 0);
    EXPECT_EQ(queued(), 2u);
    EXPECT_EQ(file(3, 1, FRM_DATA | FRM_END, slice(packet, 40, 40)), 0);
    EXPECT_EQ(file(4, 1, FRM_DATA | FRM_END, slice(packet, 40, 40), 0, &other_), 0);
    p_qnode_t *first = _p_data_packet(pd_, port::KINDS_ANY);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->q_peer.a_handle, peer_.a_handle) << "packets keep the order of their starts";
    _p_data_free(first);
    _p_data_free(_p_data_packet(pd_, port::KINDS_ANY));
    EXPECT_EQ(queued(), 0u);
}

// Starting packet 11 while packet 10 is unfinished leaves one queued entry, so 10's assembly has
// been dropped.
TEST_F(ReassemblyTest, StartOfANewerPacketReplacesAnAbandonedAssembly) {
    std::vector<uint8_t> packet = tagged_packet(40);
    EXPECT_EQ(file(10, 0, FRM_START | FRM_DATA, slice(packet, 0, 40)), 0);
    EXPECT_EQ(file(11, 0, FRM_START | FRM_DATA, slice(packet, 0, 40)), 0);
    EXPECT_EQ(queued(), 1u);
    // The abandoned packet's next frame no longer belongs anywhere.
    EXPECT_EQ(file(10, 1, FRM_DATA | FRM_END, slice(packet, 40, 40)), port::E_DUP);
    EXPECT_EQ(file(11, 1, FRM_DATA | FRM_END, slice(packet, 40, 40)), 0);
    p_qnode_t *node = _p_data_packet(pd_, port::KINDS_ANY);
    ASSERT_NE(node, nullptr);
    _p_data_free(node);
}

struct RefusedFrame {
    const char *name;
    int32_t idx;
    int32_t flags;
    std::size_t header_len;  // h_len written in the packet header
    std::size_t bytes;       // bytes the frame carries
    int expected;
};

// Each row files a single frame of packet 20 and expects it to be refused with the row's code.
class RefusedFrameTest : public ReassemblyTest,
                         public ::testing::WithParamInterface<RefusedFrame> {};

TEST_P(RefusedFrameTest, IsAnsweredWithItsReasonAndQueuesNothing) {
    const RefusedFrame &c = GetParam();
    // tagged_packet(n) is n + 40 bytes, so for 40 bytes or more the resize changes nothing. For
    // the 20-byte row, a 40-byte packet is cut to 20, too short for a header.
    std::vector<uint8_t> data = tagged_packet(c.bytes >= 40 ? c.bytes - 40 : 0);
    data.resize(c.bytes);
    // Only a buffer with room for a header gets the tag and the chosen h_len. For example, h_len
    // 10 with 40 bytes carried gives a header claiming more than the packet holds.
    if (c.bytes >= 40) {
        p_head_t head = port::get_head(data.data());
        head.h_tag = P_HEAD_TAG;
        head.h_len = static_cast<int32_t>(c.header_len);
        port::put_head(data.data(), head);
    }
    EXPECT_EQ(file(20, c.idx, c.flags, data), c.expected);
    EXPECT_EQ(_p_data_packet(pd_, port::KINDS_ANY), nullptr);
    port::drain_queue(pd_);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefusedFrameTest,
    ::testing::Values(RefusedFrame{"ContinuationWithoutStart", 1, FRM_DATA, 0, 40, port::E_LINK},
                      RefusedFrame{"HeaderLongerThanPacket", 0, FRM_START | FRM_DATA | FRM_END, 10,
                                   40, port::E_PACKET},
                      RefusedFrame{"HeaderShorterThanPacket", 0, FRM_START | FRM_DATA | FRM_END, 0,
                                   50, port::E_PACKET},
                      RefusedFrame{"NoRoomForAHeader", 0, FRM_START | FRM_DATA | FRM_END, 0, 20,
                                   port::E_PACKET}),
    [](const auto &info) { return std::string(info.param.name); });

// A destination handle that no port owns is refused before anything is filed, and out stays null.
TEST_F(ReassemblyTest, FramesForNoPortAreRejected) {
    p_frame_t f = data_frame(1, 0, FRM_START | FRM_DATA | FRM_END, me_, peer_, 40);
    f.f_dst.a_handle = me_.a_handle + 1000;
    p_port_t *out = nullptr;
    EXPECT_EQ(_p_put_frame(frame_buffer(f, tagged_packet(0)), &out), port::E_REJECT);
    EXPECT_EQ(out, nullptr);
    // Handle 0 reaches only a server port waiting for links, by its id; this is a client.
    f.f_dst.a_handle = 0;
    f.f_dst.a_id = me_.a_id;
    EXPECT_EQ(_p_put_frame(frame_buffer(f, tagged_packet(0)), &out), port::E_REJECT);
    EXPECT_EQ(queued(), 0u);
}

// Once the remote record is set, a frame from any other sender gets E_DOWN, and only peer_'s frame
// is queued.
TEST_F(ReassemblyTest, AcceptedPortTakesFramesFromItsOwnPeerOnly) {
    // What p_accept makes of a port: id -1 and the peer's record.
    pd_->pd_local.r_addr.a_id = -1;
    pd_->pd_remote.r_addr = peer_;
    EXPECT_EQ(file(1, 0, FRM_START | FRM_DATA | FRM_END, tagged_packet(0), 0, &other_),
              port::E_DOWN);
    EXPECT_EQ(file(1, 0, FRM_START | FRM_DATA | FRM_END, tagged_packet(0)), 0);
    EXPECT_EQ(queued(), 1u);
    port::drain_queue(pd_);
}

TEST_F(ReassemblyTest, DisconnectRequestIsNoticedWhenASearchPassesIt) {
    // The link request body is 152 bytes after the 40-byte header.
    std::vector<uint8_t> request(port::LINK_SIZE);
    p_link_t link{};
    link.head.h_tag = P_HEAD_TAG;
    link.head.h_kind = P_KIND_REQUEST;
    link.head.h_len = 152;
    link.head.h_type = P_LINK_TYPE;
    link.head.h_cmd = P_LINK_DISCONNECT;
    port::put_link(request.data(), link);
    EXPECT_EQ(file(2, 0, FRM_START | FRM_DATA | FRM_END, request), 0);
    // Filing alone does not raise PD_DISC_REQ. The flag appears only when a search for data walks
    // past the queued request.
    EXPECT_FALSE(pd_->i_stat & PD_DISC_REQ);
    EXPECT_EQ(_p_data_packet(pd_, P_KIND_DATA), nullptr) << "a request is not data";
    EXPECT_TRUE(pd_->i_stat & PD_DISC_REQ);
    port::drain_queue(pd_);
    pd_->i_stat &= ~PD_DISC_REQ;  // there is no peer to answer
}

// The search drops peer_'s ACK for the earlier frame 2 and skips other_'s ACK for frame 3, so it
// returns null. An ACK whose f_val is E_DUP still answers the awaited frame and is returned.
TEST_F(ReassemblyTest, WaitingSenderFindsItsAnswerAndDropsStaleOnes) {
    // We sent frame 3 of packet 9 to the peer; a late ACK for frame 2 is still queued.
    p_frame_t sent = data_frame(9, 3, FRM_DATA, peer_, me_, 10);
    p_port_t *out = nullptr;
    p_frame_t stale = answer_to(data_frame(9, 2, FRM_DATA, peer_, me_, 10), FRM_ACK);
    p_frame_t from_other = answer_to(data_frame(9, 3, FRM_DATA, other_, me_, 10), FRM_ACK);
    ASSERT_EQ(_p_put_frame(frame_buffer(stale), &out), 0);
    ASSERT_EQ(_p_put_frame(frame_buffer(from_other), &out), 0);
    EXPECT_EQ(_p_data_frame(pd_, &sent, FRM_ACK | FRM_NACK | FRM_WAIT), nullptr);
    EXPECT_EQ(queued(), 1u) << "the stale ACK is gone, the other peer's answer stays";
    // A "dupricated" ACK of the awaited frame is its ACK.
    p_frame_t dup = answer_to(sent, FRM_ACK, port::E_DUP);
    ASSERT_EQ(_p_put_frame(frame_buffer(dup), &out), 0);
    p_qnode_t *node = _p_data_frame(pd_, &sent, FRM_ACK | FRM_NACK | FRM_WAIT);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(port::get_frame(node->q_buf).f_val, port::E_DUP);
    _p_data_free(node);
    port::drain_queue(pd_);
}

TEST_F(ReassemblyTest, ControlFrameIsRecordedOnThePort) {
    // A control frame queues nothing: its f_val is copied into pd_cntl and PD_CNTL is set.
    p_frame_t f = data_frame(4, 0, FRM_CNTL, me_, peer_, 0);
    f.f_val = -128;
    p_port_t *out = nullptr;
    EXPECT_EQ(_p_put_frame(frame_buffer(f), &out), 0);
    EXPECT_TRUE(pd_->i_stat & PD_CNTL);
    EXPECT_EQ(pd_->pd_cntl, -128);
    EXPECT_EQ(queued(), 0u);
}

}  // namespace
