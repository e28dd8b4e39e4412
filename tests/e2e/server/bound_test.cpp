// What all links together may make the server hold (-B), and the server out of
// descriptors: peers that never read their replies or hold results keep the server's
// memory within the bound while a well-behaved client is served beside them; a peer that
// starts reading is served again, one that never does is cut; newcomers the server has no
// descriptor for are closed at once, told in the log once per burst, and linked again
// once descriptors are free.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "raw_peer.h"

namespace server_test {
namespace {

constexpr int kDrainWaitS = 10;  // -W: queued replies that do not move
constexpr long kBoundKib = 4 * 1024;
// Over the bound: one request's replies per link, the heap's own keeping, and what a
// sanitizer build adds.  Far below what the same peers make an unbounded server hold
// (hundreds of MiB).
constexpr long kSlackKib = (kSanitized ? 96 : 24) * 1024;

// A sanitizer build keeps freed memory in quarantine, up to 256 MiB, all of it resident:
// the server under test gets a small one, so that what it holds is what is measured.
class SmallQuarantine {
  public:
    SmallQuarantine() {
        if (!kSanitized) return;
        const char *now = std::getenv("ASAN_OPTIONS");
        if (now != nullptr) before_ = now;
        had_ = now != nullptr;
        setenv("ASAN_OPTIONS", (before_ + (had_ ? ":" : "") + "quarantine_size_mb=4").c_str(), 1);
    }
    ~SmallQuarantine() {
        if (!kSanitized) return;
        if (had_) {
            setenv("ASAN_OPTIONS", before_.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    SmallQuarantine(const SmallQuarantine &) = delete;
    SmallQuarantine &operator=(const SmallQuarantine &) = delete;

  private:
    std::string before_;
    bool had_ = false;
};

// Descriptors the process has open (and the holes between them a new one fills first).
int descriptors_open(pid_t pid) {
    int open = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++open;
        closedir(d);
    }
    return open;
}

// A peer on a raw socket with a small receive buffer, so that replies it does not read
// back up at once.  It links as a client does, then sends what it is told without
// waiting, and reads only when asked to.
class Peer : public RawPeer {
  public:
    explicit Peer(int port) : RawPeer(port, 4096) {}

    // The transport's link exchange, then the database link request (its reply is left
    // unread like every other).
    bool link() {
        if (!RawPeer::link()) return false;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        return offer(RawLink::request(RDB_LINK, 144)) == 1;
    }
    // Sends the request unless the socket takes none of it now: 1 sent, 0 not taken, -1
    // failed.  What a full socket tears off is kept and goes first next time, so that the
    // stream stays whole without waiting here.
    int offer(const Bytes &req) {
        if (!flush()) return fd_ < 0 ? -1 : 0;
        const ssize_t k = send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (k <= 0) return -1;
        rest_.assign(req.begin() + k, req.end());
        return 1;
    }
    // Sends `req` as soon as the socket takes it, reading every reply meanwhile; true
    // once the reply to it (the first coded like it) has come within `seconds`.
    bool served_again(const Bytes &req, int seconds) {
        const int32_t cmd = port::get_head(req.data()).h_cmd;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        bool sent = false;
        Bytes in;
        while (Clock::now() < end) {
            if (!sent) {
                const int k = offer(req);
                if (k < 0) return false;
                sent = k == 1;
            }
            uint8_t buf[65536];
            const ssize_t k = recv(fd_, buf, sizeof buf, 0);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
            if (k < 0) {
                pollfd q{fd_, static_cast<short>(POLLIN | (sent ? 0 : POLLOUT)), 0};
                poll(&q, 1, 100);
                continue;
            }
            in.insert(in.end(), buf, buf + k);
            while (in.size() >= port::HEAD_SIZE) {
                const p_head_t h = port::get_head(in.data());
                const std::size_t whole = port::HEAD_SIZE + static_cast<std::size_t>(h.h_len);
                if (in.size() < whole) break;
                if (sent && h.h_cmd == cmd) return true;
                in.erase(in.begin(), in.begin() + static_cast<long>(whole));
            }
        }
        return false;
    }

  private:
    // The rest of a torn request is out: true; false while the socket takes no more (or
    // the connection failed: then the descriptor is closed).
    bool flush() {
        while (!rest_.empty()) {
            const ssize_t k = send(fd_, rest_.data(), rest_.size(), MSG_NOSIGNAL);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
            if (k <= 0) {
                close(fd_);
                fd_ = -1;
                return false;
            }
            rest_.erase(rest_.begin(), rest_.begin() + k);
        }
        return true;
    }
    Bytes rest_;
};

class BoundTest : public RawPeerTest {
  protected:
    void start(std::vector<std::string> options) {
        const SmallQuarantine small;
        RawPeerTest::start("bound_tests", std::move(options));
    }
    // A select of the well-behaved client: its result is made, read and closed.
    bool selected(const char *table) {
        const auto replies = run_sql(link_->l_port, std::string("select * from ") + table + ";", 1);
        if (replies.size() != 1 || head(replies[0]).h_err != 0) return false;
        rdb_table_t *t = adopt_result(link_, replies[0]);
        const bool closed = rdb_close(t) == 0;
        return closed;
    }
};

// Six peers send statement lists that each make ten results of the same table and read
// nothing, until the server takes no more of their requests.  Past the bound their
// selects are refused and their requests wait in their sockets; the server's memory
// stays within the bound and some slack, and the well-behaved client's lists and selects
// are answered all along.
TEST_F(BoundTest, PeersThatNeverReadStayWithinTheBoundWhileOthersAreServed) {
    start({"-B", "4M", "-W", std::to_string(kDrainWaitS)});
    ServerTest::make_people_table(link_, "big", 3000);  // a few hundred KiB per result
    ASSERT_TRUE(selected("big"));
    const long base = rss_kib(server_->pid());
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "select * from big;";
    const Bytes list = RawLink::statement(ten);
    const Bytes dump = RawLink::request(RDB_DUMP_INF, 40);  // 704 bytes of reply
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 6; ++i) {
        peers.push_back(std::make_unique<Peer>(server_->port()));
        ASSERT_TRUE(peers.back()->link());
    }
    // Each peer is offered 40 lists, each followed by ten dumps that fill its socket,
    // until it has taken none for a second (it is no longer read).
    constexpr int kLists = 40;
    std::vector<int> sent(peers.size(), 0);
    std::vector<Clock::time_point> taken(peers.size(), Clock::now());
    long peak = 0;
    const auto busy = [&](std::size_t i) {
        return sent[i] < kLists * 11 && Clock::now() - taken[i] < std::chrono::seconds(1);
    };
    for (bool any = true; any;) {
        any = false;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (!busy(i)) continue;
            any = true;
            const int k = peers[i]->offer(sent[i] % 11 == 0 ? list : dump);
            ASSERT_GE(k, 0) << "peer " << i << " was cut before the drain wait had passed";
            if (k == 1) {
                ++sent[i];
                taken[i] = Clock::now();
            }
        }
        peak = std::max(peak, rss_kib(server_->pid()));
        EXPECT_TRUE(answered()) << qor_errstr();
    }
    // What was taken is served meanwhile.
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, rss_kib(server_->pid()));
        EXPECT_TRUE(answered()) << qor_errstr();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(peak - base, kBoundKib + kSlackKib) << "server RSS grew by " << peak - base << " KiB";
    EXPECT_TRUE(selected("big")) << "a client holding nothing was refused its share";
    EXPECT_NE(server_->log().find("limit reached: a result of"), std::string::npos);

    // The first peer reads what it was sent: it is served again.
    EXPECT_TRUE(peers[0]->served_again(dump, 20)) << "a peer that reads was not served";
    // The others never read: the drain wait cuts them, and the client goes on.
    for (std::size_t i = 1; i < peers.size(); ++i)
        EXPECT_TRUE(peers[i]->cut_within(kDrainWaitS + 10)) << "peer " << i;
    EXPECT_TRUE(answered()) << qor_errstr();
}

// A peer that pipelines requests and reads nothing is read no further once its socket
// does not take its replies, long before its queue limit: the server holds no more than
// the replies of the requests it had already read, and builds none it cannot send.
TEST_F(BoundTest, APeerWhoseSocketIsFullIsReadNoFurther) {
    start({"-q", "64M"});
    const long base = rss_kib(server_->pid());
    Peer peer(server_->port());
    ASSERT_TRUE(peer.link());
    const Bytes dump = RawLink::request(RDB_DUMP_INF, 40);  // 704 bytes of reply
    // Three seconds of requests: far more replies than its socket takes.
    int sent = 0;
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
        const int k = peer.offer(dump);
        ASSERT_GE(k, 0);
        if (k == 1) {
            ++sent;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_TRUE(answered()) << qor_errstr();
    const long grown = rss_kib(server_->pid()) - base;
    EXPECT_LT(grown, kSlackKib / 3)
        << "server RSS grew by " << grown << " KiB for " << sent << " requests";
    // Requests it sent and the server did not read are still served once it reads.
    EXPECT_TRUE(peer.served_again(dump, 20));
}

// The option takes a size like the other limits, and nothing else.
TEST_F(BoundTest, TheBoundIsASize) {
    struct Case {
        const char *value;
        bool starts;
    };
    for (const Case &c : {Case{"4M", true}, Case{"64k", true}, Case{"1000", false},
                          Case{"-4M", false}, Case{"4X", false}, Case{"", false}}) {
        zt_e2e::ServerProcess server("ZTTEST", {"-B", c.value});
        EXPECT_EQ(server.port() > 0, c.starts) << "-B '" << c.value << "': " << server.ready_line();
        if (!c.starts) {
            EXPECT_NE(server.ready_line().find("-B"), std::string::npos);
        }
    }
}

// Newcomers the server has no descriptor for are closed at once, not left hanging; the
// linked client is still served; the log tells each burst once, not each newcomer; and
// when descriptors are free again newcomers link as before, and a later burst is told
// again.
TEST_F(BoundTest, OutOfDescriptorsEachBurstIsLoggedOnceAndServiceGoesOn) {
    start({});
    // Room for what the running server has open (its store, listener, reserve, this
    // client's link) and about ten links more.
    rlimit low{};
    ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = static_cast<rlim_t>(descriptors_open(server_->pid()) + 12);
    ASSERT_EQ(prlimit(server_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_NE(link_, nullptr);
    const auto bursts = [this] {
        const std::string log = server_->log();
        int n = 0;
        for (std::size_t at = 0;
             (at = log.find("out of file descriptors", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    for (int burst = 1; burst <= 2; ++burst) {
        std::vector<std::unique_ptr<Peer>> hogs;
        int refused = 0;
        for (int i = 0; i < 80 && refused < 10; ++i) {
            auto p = std::make_unique<Peer>(server_->port());
            if (p->link()) {
                hogs.push_back(std::move(p));
            } else {
                EXPECT_TRUE(p->cut_within(5)) << "a refused newcomer was left hanging";
                ++refused;
            }
        }
        EXPECT_EQ(refused, 10) << hogs.size() << " links";
        EXPECT_TRUE(answered()) << qor_errstr();
        EXPECT_EQ(bursts(), burst) << server_->log();
        hogs.clear();
        expect_linked_again();
    }
    EXPECT_NE(server_->log().find("newcomers accepted again"), std::string::npos);
}

}  // namespace
}  // namespace server_test
