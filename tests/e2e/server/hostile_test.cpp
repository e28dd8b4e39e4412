// Peers that try to stall the server or grow its memory, each a small scripted peer on
// a raw socket, while a well-behaved client keeps asking: that client is answered
// without waiting for them, they are cut, throttled or refused, and the server keeps
// serving.  The server runs with short deadlines and small limits so that each case
// ends within seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "raw_peer.h"

namespace server_test {
namespace {

constexpr int kLinkWaitMs = 1000;  // -L: link request and a request once begun
constexpr int kDrainWaitS = 3;     // -W: queued replies that do not move
// How late after its deadline a stalling peer may be cut: the server's turn and this
// test's polling, on a loaded machine.
constexpr int kCutSlackMs = 1500;

// What "memory stays bounded" allows the server's resident set: far below what the
// unbounded server reached (hundreds of MiB and growing).  A sanitizer build keeps freed
// memory in quarantine and shadows all of it, so it is given more room.
constexpr long kRssBoundKib = (kSanitized ? 800 : 200) * 1024;

// Server options of these tests: short deadlines, small queues and result memory.
std::vector<std::string> tight_options() {
    return {"-L", std::to_string(kLinkWaitMs),
            "-W", std::to_string(kDrainWaitS),
            "-q", "64K",
            "-m", "4M",
            "-M", "8M"};
}

// A request packet as our clients send it (kind, tag and length set).
Bytes request_packet(int code, int total) {
    Bytes b = RawLink::request(code, total);
    p_head_t h = port::get_head(b.data());
    h.h_tag = P_HEAD_TAG;
    h.h_kind = P_KIND_REQUEST;
    port::put_head(b.data(), h);
    return b;
}

// One end of a hostile connection, driven byte by byte.
class Peer : public RawPeer {
  public:
    using RawPeer::RawPeer;
    // Links at the transport level, then sends the database link request, before which
    // the server serves nothing (any other request is refused and the peer cut).
    bool admit() {
        uint8_t reply[144];
        return link() && put(request_packet(RDB_LINK, 144)) && get(reply, sizeof reply) &&
               port::get_head(reply).h_err == 0;
    }
    // The milliseconds from `since` until the server closed the connection, or -1 when
    // it was still open `give_up_ms` after `since`.
    long cut_after(Clock::time_point since, int give_up_ms) {
        const auto end = since + std::chrono::milliseconds(give_up_ms);
        for (;;) {
            const auto now = Clock::now();
            if (!open_now())
                return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
            if (now >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
};

class HostileTest : public RawPeerTest {
  protected:
    void SetUp() override { start(tight_options()); }
    void start(std::vector<std::string> options) {
        RawPeerTest::start("hostile_tests", std::move(options));
    }
};

// ---------------------------------------------------------------------------------
// Peers that stop in the middle: before the link request, in a header, in a body, or
// that dribble a header.  Each is cut after the deadline; meanwhile the other client is
// answered while the stalling peer is still connected.
struct Stall {
    const char *name;
    bool linked;        // the transport link exchange first
    std::size_t bytes;  // of the next packet sent, then nothing more
    bool dribble;       // the bytes one at a time, 500 ms apart, for as long as it lasts
};

class StallTest : public HostileTest, public testing::WithParamInterface<Stall> {};

// The link wait runs from the first byte the peer leaves unfinished (from its connect
// when it has not linked): the server's own start is no earlier than the test's, so a
// cut is never before the limit, and it must come within the slack after it.
void expect_cut_in_window(Peer &peer, Clock::time_point since) {
    const long ms = peer.cut_after(since, kLinkWaitMs + kCutSlackMs + 1000);
    if (ms == -1) {
        ADD_FAILURE() << "still open long after the link wait";
        return;
    }
    EXPECT_GE(ms, kLinkWaitMs) << "cut before the link wait was over";
    EXPECT_LE(ms, kLinkWaitMs + kCutSlackMs) << "cut late";
}

TEST_P(StallTest, OthersAreAnsweredAndThePeerIsCut) {
    const Stall &s = GetParam();
    auto since = Clock::now();
    Peer peer(server_->port());
    ASSERT_TRUE(peer.ok());
    if (s.linked) {
        ASSERT_TRUE(peer.link());
        since = Clock::now();
    }
    // A header that announces 64 MiB of body, followed by 1 KiB of it.
    Bytes packet = request_packet(RDB_INSERT, 40);
    p_head_t h = port::get_head(packet.data());
    h.h_len = 64 << 20;
    port::put_head(packet.data(), h);
    packet.resize(40 + 1024, 0x55);
    const Bytes start = s.linked ? packet : link_connect_request();
    ASSERT_LE(s.bytes, start.size());
    std::thread dribbler;
    if (s.dribble) {
        // A byte at a time, often enough that a wait counted from the last byte would
        // never end.
        dribbler = std::thread([&peer, start] {
            for (std::size_t i = 0; i < start.size() && peer.open_now(); ++i) {
                if (!peer.put(start.data() + i, 1)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    } else {
        ASSERT_TRUE(peer.put(start.data(), s.bytes));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(answered()) << qor_errstr();
    EXPECT_TRUE(peer.open_now()) << "cut before the others were served";
    expect_cut_in_window(peer, since);
    if (dribbler.joinable()) dribbler.join();
    EXPECT_TRUE(answered()) << qor_errstr();
}

INSTANTIATE_TEST_SUITE_P(Peers, StallTest,
                         testing::Values(Stall{"Silent", false, 0, false},
                                         Stall{"HalfLinkRequest", false, 20, false},
                                         Stall{"HalfHeader", true, 20, false},
                                         Stall{"HugeBodyBarelyBegun", true, 40 + 1024, false},
                                         Stall{"DribbledHeader", true, 40, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Several silent connections at once hold nobody up either.
TEST_F(HostileTest, SixSilentConnectionsAtOnceDelayNobody) {
    std::vector<std::unique_ptr<Peer>> silent;
    const auto since = Clock::now();
    for (int i = 0; i < 6; ++i) {
        silent.push_back(std::make_unique<Peer>(server_->port()));
        ASSERT_TRUE(silent.back()->ok());
    }
    EXPECT_TRUE(answered());
    for (auto &p : silent) EXPECT_TRUE(p->open_now());
    for (auto &p : silent) expect_cut_in_window(*p, since);
}

// A peer that pipelines requests and never reads their replies: once its queued replies
// pass the limit it is no longer read, and when they have not moved for the drain time
// it is cut.  The other client is answered all along.
TEST_F(HostileTest, APeerThatNeverReadsIsThrottledThenCut) {
    Peer peer(server_->port(), 4096);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.admit());
    // Dumps of the information record: 704 bytes of reply for 40 bytes of request.
    const Bytes dump = request_packet(RDB_DUMP_INF, 40);
    const int fd = peer.fd();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Requests until the server has not taken a byte for a second: it stopped reading.
    // A request the socket takes only in part is finished by the next sends.
    int sent = 0;
    std::size_t at = 0;
    const auto started = Clock::now();
    auto taken = started;
    const auto end = taken + std::chrono::seconds(20);
    while (Clock::now() < end && Clock::now() - taken < std::chrono::seconds(1)) {
        const ssize_t k = send(fd, dump.data() + at, dump.size() - at, MSG_NOSIGNAL);
        if (k > 0) {
            taken = Clock::now();
            at += static_cast<std::size_t>(k);
            if (at < dump.size()) continue;
            at = 0;
            if (++sent % 500 == 0) {
                EXPECT_TRUE(answered());
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(Clock::now(), end) << "the server kept reading a peer that reads nothing";
    // Served until its replies passed the queue's limit (64 KiB: about 93 of them), not
    // refused at its first request.
    EXPECT_GT(sent, 93);
    EXPECT_TRUE(answered());
    // The replies last moved between the first request and the last one taken: the cut
    // comes the drain time after that, never sooner.
    const long drain_ms = kDrainWaitS * 1000L;
    const long last_taken_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(taken - started).count();
    const long ms = peer.cut_after(started, last_taken_ms + drain_ms + kCutSlackMs + 5000);
    ASSERT_NE(ms, -1) << "still open long after the drain wait";
    EXPECT_GE(ms, drain_ms) << "cut before the drain wait was over\n" << server_->log();
    EXPECT_LE(ms, last_taken_ms + drain_ms + kCutSlackMs) << "cut late";
    EXPECT_TRUE(answered());
}

// A client that pipelines many requests and reads its replies late gets every reply, in
// order, although its queue passed the limit meanwhile.
TEST_F(HostileTest, PipelinedRepliesReadLateArriveWholeAndInOrder) {
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    constexpr int kRequests = 400;  // 400 x 704 bytes of replies: four times the limit
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(raw.send(RawLink::request(RDB_DUMP_INF, 40)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(answered());
    int32_t last_seq = -1;
    int got = 0;
    for (; got < kRequests; ++got) {
        const Bytes r = raw.reply();
        if (r.size() != RDB_INFO_SIZE) break;
        EXPECT_EQ(head(r).h_err, 0);
        EXPECT_GT(head(r).h_seq, last_seq);
        last_seq = head(r).h_seq;
    }
    EXPECT_EQ(got, kRequests);
}

// A peer streaming requests as fast as it can (and reading its replies) gets its turn
// like everybody else: the other client is answered meanwhile and the server's memory
// stays bounded.
TEST_F(HostileTest, AFloodingPeerGetsItsTurnAndMemoryStaysBounded) {
    const pid_t child = fork();
    if (child == 0) {
        Peer peer(server_->port());
        if (!peer.ok() || !peer.admit()) _exit(1);
        const int fd = peer.fd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        Bytes burst;
        for (int i = 0; i < 256; ++i) {
            const Bytes req = request_packet(RDB_LIST, 40);
            burst.insert(burst.end(), req.begin(), req.end());
        }
        std::size_t at = 0;
        uint8_t sink[65536];
        long answered_bytes = 0;
        const auto end = Clock::now() + std::chrono::seconds(4);
        while (Clock::now() < end) {
            const ssize_t k = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (k > 0) at = (at + static_cast<std::size_t>(k)) % burst.size();
            ssize_t got = 0;
            while ((got = recv(fd, sink, sizeof sink, 0)) > 0) answered_bytes += got;
            pollfd q{fd, POLLIN | POLLOUT, 0};
            poll(&q, 1, 10);
        }
        // It was served all along (a thousand lists at least), not cut.
        _exit(answered_bytes >= 1000 * 40 && peer.open_now() ? 0 : 2);
    }
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(answered()) << qor_errstr();
        peak = std::max(peak, rss_kib(server_->pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(peak, kRssBoundKib) << "server RSS in KiB";
    EXPECT_TRUE(answered());
}

// SELECT results kept open are bounded: past the link's share the next select is
// refused with "no memory", and closing the results gives the memory back.
TEST_F(HostileTest, OpenResultsAreBoundedAndGivenBackWhenClosed) {
    ServerTest::make_people_table(link_, "big", 20000);  // about 1.5 MB of result per select
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    std::vector<Bytes> opened;
    Bytes refused;
    for (int i = 0; i < 40 && refused.empty(); ++i) {
        auto replies = run_sql(raw.port(), "select * from big;", 1);
        ASSERT_EQ(replies.size(), 1u);
        if (head(replies[0]).h_err != 0) {
            refused = replies[0];
        } else {
            opened.push_back(replies[0]);
        }
    }
    ASSERT_FALSE(refused.empty()) << "40 results of 20000 rows were all kept";
    EXPECT_EQ(head(refused).h_err, rdb::E_NOMEM);
    EXPECT_GE(opened.size(), 1u);
    EXPECT_LT(rss_kib(server_->pid()), kRssBoundKib);
    EXPECT_TRUE(answered());
    // Closing them makes room again.
    for (const Bytes &r : opened) {
        Bytes close_req = RawLink::request(RDB_CLOSE, 48);
        port::put_le32(close_req.data() + 40, port::get_le32(r.data() + 40));
        port::put_le32(close_req.data() + 44, port::get_le32(r.data() + 44));
        const Bytes closed = raw.exchange(close_req);
        ASSERT_EQ(closed.size(), 40u);
        EXPECT_EQ(head(closed).h_err, 0);
    }
    auto again = run_sql(raw.port(), "select * from big;", 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(head(again[0]).h_err, 0);
}

// A result costs what its records take: one of exactly the link's bound (-m 4M, records
// of 36 bytes) is held, one record more is refused with "no memory", and the link goes
// on as before.
TEST_F(HostileTest, AResultIsHeldUpToItsLinksBoundAndRefusedOneRecordPast) {
    constexpr int kFit = (4 << 20) / 36;
    ServerTest::make_people_table(link_, "big", kFit + 1);
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    const auto select = [&](int rows) {
        auto replies =
            run_sql(raw.port(), "select * from big where ID < " + std::to_string(rows) + ";", 1);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Bytes{} : replies[0];
    };
    const Bytes refused = select(kFit + 1);
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(head(refused).h_err, rdb::E_NOMEM);
    EXPECT_TRUE(answered());
    const Bytes held = select(kFit);
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(head(held).h_err, 0);
    EXPECT_EQ(port::get_i32(held.data() + 48), kFit);  // capacity: the rows
    // Full: even a result of one record is refused until it is closed.
    EXPECT_EQ(head(select(1)).h_err, rdb::E_NOMEM);
    Bytes close_req = RawLink::request(RDB_CLOSE, 48);
    port::put_le32(close_req.data() + 40, port::get_le32(held.data() + 40));
    port::put_le32(close_req.data() + 44, port::get_le32(held.data() + 44));
    EXPECT_EQ(head(raw.exchange(close_req)).h_err, 0);
    EXPECT_EQ(head(select(kFit)).h_err, 0);
}

// A server out of descriptors neither spins nor leaves newcomers hanging: they are
// closed at once, the linked client is still served, and once descriptors are free
// again newcomers link as before.
TEST_F(HostileTest, OutOfDescriptorsNewcomersAreRefusedAndServiceRecovers) {
    TearDown();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 40;  // the server's own: database, listener, reserve, a few links
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    start(tight_options());
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_NE(link_, nullptr);

    std::vector<std::unique_ptr<Peer>> hogs;
    bool refused = false;
    for (int i = 0; i < 60 && !refused; ++i) {
        auto p = std::make_unique<Peer>(server_->port());
        ASSERT_TRUE(p->ok());
        if (!p->link()) {
            refused = p->cut_within(5);
            break;
        }
        hogs.push_back(std::move(p));
    }
    EXPECT_TRUE(refused) << hogs.size() << " links, none refused";
    EXPECT_TRUE(answered()) << qor_errstr();
    hogs.clear();
    expect_linked_again();
}

}  // namespace
}  // namespace server_test
