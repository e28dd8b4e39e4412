// Supervision of linked datagram ports: the timer interval, keep-alives after silence,
// links declared down after four silent remote intervals, and the check deferred while
// a transport call is under way.  The clock is moved by setting r_tsend and r_trecv
// back, and the check is run by calling its entry as the timer would.
#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "dgram.h"

namespace {

using namespace port_test;

int g_keep_alives = 0;
bool count_keep_alives(const p_frame_t &frame) {
    if (frame.f_flag & FRM_KEEP_ALIVE) ++g_keep_alives;
    return false;
}

class SuperTest : public DgramTest {
  protected:
    void SetUp() override {
        DgramTest::SetUp();
        raw_ = udp_socket(&raw_port_);
        ASSERT_GE(raw_, 0);
        g_keep_alives = 0;
    }
    void TearDown() override {
        for (p_port_t *pd : ports_) {
            pd->i_stat &= ~PD_LINKED;
            EXPECT_EQ(p_close(pd), 0);
        }
        close(raw_);
        DgramTest::TearDown();
    }
    // A datagram port in the linked state with the raw socket as its peer, as
    // p_connect leaves it, with the given intervals; supervision is armed for it.
    p_port_t *link(int local_max, int remote_max) {
        p_attr_t attr = dgram_attr(P_ROLE_CLIENT);
        attr.r_maxtime = local_max;
        p_port_t *pd = p_open(&attr);
        EXPECT_NE(pd, nullptr);
        pd->pd_remote = dgram_attr(P_ROLE_SERVER, raw_port_);
        pd->pd_remote.r_maxtime = remote_max;
        pd->pd_remote.r_addr = loopback_addr(raw_port_, 42, -1);
        pd->i_stat |= PD_LINKED;
        pd->pd_local.r_tsend = pd->pd_local.r_trecv = now();
        _p_set_itimer(pd);
        ports_.push_back(pd);
        return pd;
    }
    void leave(p_port_t *pd) {
        pd->i_stat &= ~PD_LINKED;
        EXPECT_EQ(p_close(pd), 0);
        ports_.erase(std::find(ports_.begin(), ports_.end(), pd));
    }
    static int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }
    // A keep-alive from the peer, waiting on the port's socket.
    void peer_keep_alive(p_port_t *pd) {
        p_frame_t ka =
            data_frame(1, 0, FRM_KEEP_ALIVE, pd->pd_local.r_addr, pd->pd_remote.r_addr, 0);
        ASSERT_TRUE(send_datagram(raw_, frame_bytes(ka), pd->pd_local.r_addr.a_sin));
    }
    int raw_ = -1;
    uint16_t raw_port_ = 0;
    std::vector<p_port_t *> ports_;
};

TEST_F(SuperTest, IntervalIsTheSmallerMaxTimeButNeverUnder72111) {
    link(50000, 80000);
    EXPECT_EQ(port::alive_interval(), 72111);
}

TEST_F(SuperTest, LongerIntervalsLeaveTheTimerAndShorterOnesRearmIt) {
    link(100000, 100000);
    EXPECT_EQ(port::alive_interval(), 100000);
    link(200000, 200000);
    EXPECT_EQ(port::alive_interval(), 100000);
    link(60000, 60000);
    EXPECT_EQ(port::alive_interval(), 72111);
}

TEST_F(SuperTest, LeavingPortsRearmWithTheSmallestRemainingOrStopTheTimer) {
    p_port_t *fast = link(100000, 120000);
    p_port_t *slow = link(150000, 160000);
    EXPECT_EQ(port::alive_interval(), 100000);
    leave(fast);
    EXPECT_EQ(port::alive_interval(), 150000);
    leave(slow);
    EXPECT_EQ(port::alive_interval(), 0);
}

TEST_F(SuperTest, StreamPortsAreNotSupervised) {
    p_attr_t attr = loopback_attr(P_ROLE_CLIENT);
    p_port_t *pd = p_open(&attr);
    ASSERT_NE(pd, nullptr);
    pd->pd_remote = attr;
    EXPECT_EQ(_p_set_itimer(pd), 0);
    EXPECT_EQ(port::alive_interval(), 0);
    EXPECT_EQ(p_close(pd), 0);
}

TEST_F(SuperTest, SilentSenderSendsAKeepAliveToItsPeer) {
    p_port_t *pd = link(1000, 86400000);
    pd->pd_local.r_tsend = now() - 5;
    EXPECT_EQ(__p_alive_entry(0), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(recv_datagram(raw_, &got, 1000));
    ASSERT_EQ(got.size(), port::FRAME_SIZE);
    p_frame_t f = port::get_frame(got.data());
    EXPECT_EQ(f.f_tag, P_FRAME_TAG);
    EXPECT_EQ(f.f_flag, FRM_KEEP_ALIVE);
    EXPECT_EQ(f.f_idx, 0);
    EXPECT_EQ(f.f_len, 0);
    EXPECT_EQ(addr_bytes(f.f_dst), addr_bytes(pd->pd_remote.r_addr));
    EXPECT_EQ(addr_bytes(f.f_src), addr_bytes(pd->pd_local.r_addr));
    EXPECT_GE(pd->pd_local.r_tsend, now() - 1) << "the keep-alive counts as sending";
    EXPECT_TRUE(pd->i_stat & PD_LINKED);
}

struct Silence {
    const char *name;
    int since_send_s;
    int since_recv_s;
    int local_max;
    int remote_max;
    bool keep_alive;
    bool down;
};

class SilenceTest : public SuperTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilenceTest, DecidesBetweenNothingKeepAliveAndLinkDown) {
    const Silence &c = GetParam();
    p_port_t *pd = link(c.local_max, c.remote_max);
    pd->pd_local.r_tsend = now() - c.since_send_s;
    pd->pd_local.r_trecv = now() - c.since_recv_s;
    port::set_send_hook(count_keep_alives);
    EXPECT_EQ(__p_alive_entry(0), 0);
    EXPECT_EQ(g_keep_alives, c.keep_alive ? 1 : 0);
    EXPECT_EQ((pd->i_stat & PD_DOWN) != 0, c.down);
    EXPECT_EQ((pd->i_stat & PD_LINKED) != 0, !c.down);
    if (c.down) {
        std::vector<uint8_t> packet = tagged_packet(0);
        EXPECT_EQ(_p_send(pd, packet.data(), packet.size()), port::E_DOWN);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Supervision, SilenceTest,
    ::testing::Values(Silence{"RecentTrafficBothWays", 0, 0, 1000, 1000, false, false},
                      Silence{"QuietSenderOnly", 3, 0, 1000, 1000, true, false},
                      // A second may pass between setting the times and the check: the
                      // cases keep clear of the boundaries by more than that.
                      Silence{"UnderFourSilentRemoteIntervals", 0, 3, 1000, 1000, false, false},
                      Silence{"MoreThanFourSilentRemoteIntervals", 0, 5, 1000, 1000, false, true},
                      Silence{"DownEvenWhileWeKeepSending", 0, 9, 1000, 2000, false, true},
                      Silence{"RemoteIntervalNotOurs", 0, 5, 1000, 2000, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SuperTest, TimerInsideATransportCallDefersTheCheckToTheNextWait) {
    p_port_t *pd = link(1000, 1000);
    pd->pd_local.r_tsend = now() - 3;
    pd->pd_local.r_trecv = now() - 9;
    port::set_send_hook(count_keep_alives);
    _link_lock = 1;
    EXPECT_EQ(__p_alive_entry(0), 0);
    EXPECT_TRUE(port::alive_deferred());
    EXPECT_EQ(g_keep_alives, 0);
    EXPECT_TRUE(pd->i_stat & PD_LINKED) << "nothing is decided inside the call";
    // The next datagram wait runs it first.
    p_port_t *out = nullptr;
    EXPECT_EQ(__p_event_udp(pd, &out, 0), port::E_TIMEOUT);
    _link_lock = 0;
    EXPECT_FALSE(port::alive_deferred());
    EXPECT_TRUE(pd->i_stat & PD_DOWN);
}

TEST_F(SuperTest, DeferredCheckReadsWhatThePeerSentBeforeJudging) {
    p_port_t *pd = link(86400000, 1000);
    pd->pd_local.r_trecv = now() - 9;
    peer_keep_alive(pd);
    _link_lock = 1;
    EXPECT_EQ(__p_alive_entry(0), 0);
    p_port_t *out = nullptr;
    EXPECT_EQ(__p_event_udp(pd, &out, 0), port::E_TIMEOUT);
    _link_lock = 0;
    EXPECT_TRUE(pd->i_stat & PD_LINKED) << "the waiting keep-alive was heard";
    EXPECT_GE(pd->pd_local.r_trecv, now() - 1);
}

// The timer fires while the program is idle outside every transport call (_link_lock
// 0).  The handler reads nothing; a link whose peer's keep-alive waits unread keeps
// its verdict for the next datagram wait, which reads the keep-alive first, while a
// peer that sent nothing is declared down at once.
struct Idle {
    const char *name;
    bool peer_sent;
    bool down;
};

class IdleTimerTest : public SuperTest, public ::testing::WithParamInterface<Idle> {};

TEST_P(IdleTimerTest, HandlerLeavesUnreadInputToTheNextWait) {
    const Idle &c = GetParam();
    p_port_t *pd = link(86400000, 1000);
    pd->pd_local.r_trecv = now() - 10;
    if (c.peer_sent) peer_keep_alive(pd);
    ASSERT_EQ(_link_lock, 0);
    EXPECT_EQ(__p_alive_entry(0), 0);
    EXPECT_EQ((pd->i_stat & PD_DOWN) != 0, c.down);
    EXPECT_EQ(port::alive_deferred(), c.peer_sent);
    pollfd sock{pd->i_rfd, POLLIN, 0};
    EXPECT_EQ(poll(&sock, 1, 0), c.peer_sent ? 1 : 0) << "the handler reads nothing";
    if (c.down) return;
    p_port_t *out = nullptr;
    EXPECT_EQ(__p_event_udp(pd, &out, 0), port::E_TIMEOUT);
    EXPECT_FALSE(port::alive_deferred());
    EXPECT_TRUE(pd->i_stat & PD_LINKED) << "the waiting keep-alive was heard";
    EXPECT_GE(pd->pd_local.r_trecv, now() - 1);
}

INSTANTIATE_TEST_SUITE_P(Supervision, IdleTimerTest,
                         ::testing::Values(Idle{"PeerKeepAliveWaitsUnread", true, false},
                                           Idle{"PeerWentAway", false, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SuperTest, BusyPortsAreSkipped) {
    p_port_t *pd = link(1000, 1000);
    pd->pd_local.r_tsend = pd->pd_local.r_trecv = now() - 9;
    pd->i_busy = 1;
    port::set_send_hook(count_keep_alives);
    EXPECT_EQ(__p_alive_entry(0), 0);
    pd->i_busy = 0;
    EXPECT_EQ(g_keep_alives, 0);
    EXPECT_TRUE(pd->i_stat & PD_LINKED);
}

}  // namespace
