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

#include "server_test.h"

namespace server_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrainWaitS = 10;  // -W: queued replies that do not move
constexpr long kBoundKib = 4 * 1024;
// Over the bound: one request's replies per link, the heap's own keeping, and what a
// sanitizer build adds.  Far below what the same peers make an unbounded server hold
// (hundreds of MiB).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif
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

Bytes sql_request(const std::string &text) {
    const int total = 41 + static_cast<int>(text.size());
    Bytes req(static_cast<std::size_t>(total), 0);
    rdb_head_init(req.data(), RDB_SQL, total);
    std::memcpy(req.data() + 40, text.data(), text.size());
    return req;
}

// A peer on a raw socket with a small receive buffer, so that replies it does not read
// back up at once.  It links as a client does, then sends what it is told without
// waiting, and reads only when asked to.
class Peer {
  public:
    explicit Peer(int port) : fd_(connect_loopback(port, 4096)) {}
    ~Peer() {
        if (fd_ >= 0) close(fd_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // The transport's link exchange, then the database link request (its reply is left
    // unread like every other).
    bool link() {
        const Bytes b = link_connect_request();
        Bytes reply(port::LINK_SIZE);
        if (fd_ < 0 || !put(b) || !get(reply.data(), reply.size())) return false;
        if (port::get_head(reply.data()).h_err != 0) return false;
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
    bool open_now() const { return tcp_open(fd_); }
    bool cut_within(int seconds) const {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (!open_now()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    bool put(const uint8_t *p, std::size_t n) {
        while (n > 0) {
            const ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd q{fd_, POLLOUT, 0};
                poll(&q, 1, 100);
                continue;
            }
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    bool put(const Bytes &b) { return put(b.data(), b.size()); }
    bool get(uint8_t *p, std::size_t n) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (n > 0) {
            if (Clock::now() > end) return false;
            pollfd q{fd_, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0) continue;
            const ssize_t k = recv(fd_, p, n, 0);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }

    int fd_ = -1;
    Bytes rest_;
};

class BoundTest : public testing::Test {
  protected:
    void TearDown() override {
        if (link_ != nullptr && server_ != nullptr && server_->running()) rdb_unlink(link_);
        link_ = nullptr;
        server_.reset();
    }
    void start(std::vector<std::string> options) {
        zt_e2e::init_client_process("bound_tests");
        {
            const SmallQuarantine small;
            server_ = std::make_unique<zt_e2e::ServerProcess>("ZTTEST", std::move(options));
        }
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
        link_ = rdb_link("CLIENT", server_->name().c_str());
        ASSERT_NE(link_, nullptr) << qor_errstr();
    }
    bool answered() {
        uint8_t *reply = nullptr;
        const int n = rdb_list(link_, &reply);
        if (reply != nullptr) qor_free(reply);
        return n >= 0;
    }
    // A select of the well-behaved client: its result is made, read and closed.
    bool selected(const char *table) {
        const auto replies = run_sql(link_->l_port, std::string("select * from ") + table + ";", 1);
        if (replies.size() != 1 || head(replies[0]).h_err != 0) return false;
        rdb_table_t *t = adopt_result(link_, replies[0]);
        const bool closed = rdb_close(t) == 0;
        return closed;
    }
    void make_table(const char *name, int rows) {
        rdb_item_t items[] = {item("NAME", STRING, 10), item("ID", INT, 4), item("VAL", LONG, 8)};
        rdb_table_t *t = rdb_create(link_, name, 100, 3, items);
        ASSERT_NE(t, nullptr) << qor_errstr();
        for (int first = 0; first < rows; first += 1000)
            ASSERT_EQ(ServerTest::insert_people(t, first, std::min(1000, rows - first)), 0);
        ASSERT_EQ(rdb_close(t), 0);
    }

    std::unique_ptr<zt_e2e::ServerProcess> server_;
    rdb_link_t *link_ = nullptr;
};

// Six peers send statement lists that each make ten results of the same table and read
// nothing, until the server takes no more of their requests.  Past the bound their
// selects are refused and their requests wait in their sockets; the server's memory
// stays within the bound and some slack, and the well-behaved client's lists and selects
// are answered all along.
TEST_F(BoundTest, PeersThatNeverReadStayWithinTheBoundWhileOthersAreServed) {
    start({"-B", "4M", "-W", std::to_string(kDrainWaitS)});
    make_table("big", 3000);  // a few hundred KiB per result
    ASSERT_TRUE(selected("big"));
    const long base = rss_kib(server_->pid());
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "select * from big;";
    const Bytes list = sql_request(ten);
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
        // The server notices the closed links on its next turns.
        rdb_link_t *later = nullptr;
        for (int i = 0; i < 50 && later == nullptr; ++i) {
            later = rdb_link("CLIENT", server_->name().c_str());
            if (later == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(later, nullptr) << qor_errstr();
        EXPECT_EQ(rdb_unlink(later), 0);
    }
    EXPECT_NE(server_->log().find("newcomers accepted again"), std::string::npos);
}

}  // namespace
}  // namespace server_test
