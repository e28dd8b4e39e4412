// Scripted peers on raw sockets, and the fixture of the tests that set them against a
// server beside one well-behaved client: the peer breaks the rules byte by byte, the
// client's requests show whether the server still serves everybody else.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_test.h"

namespace server_test {

using Clock = std::chrono::steady_clock;

// A sanitizer build keeps freed memory in quarantine and shadows all of it, so what the
// server under test holds is measured with more room.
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

// One end of a connection that obeys no client's rules.  Its socket may be blocking or
// not: writes and reads wait for the socket themselves.
class RawPeer {
  public:
    // `rcvbuf`: a small receive buffer, so that replies it does not read back up at once.
    explicit RawPeer(int port, int rcvbuf = 0) : fd_(connect_loopback(port, rcvbuf)) {}
    ~RawPeer() {
        if (fd_ >= 0) close(fd_);
    }
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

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
    // Reads exactly n bytes within `seconds`.
    bool get(uint8_t *p, std::size_t n, int seconds = 10) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (n > 0) {
            pollfd q{fd_, POLLIN, 0};
            if (poll(&q, 1, 100) < 0) return false;
            if (Clock::now() > end) return false;
            if (!(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t k = recv(fd_, p, n, 0);
            if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (k <= 0) return false;
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }
    // Links at the transport level, as p_connect does.
    bool link() {
        uint8_t reply[port::LINK_SIZE];
        return ok() && put(link_connect_request()) && get(reply, sizeof reply) &&
               port::get_head(reply).h_err == 0;
    }
    bool open_now() const { return tcp_open(fd_); }
    // The server has closed the connection (its end sent FIN or RST), within
    // `seconds`.  Nothing is read, so a peer that never reads stays one.
    bool cut_within(int seconds) const {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (!open_now()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

  protected:
    int fd_ = -1;
};

// A server started by the test with the options it needs, and a client linked to it that
// behaves.
class RawPeerTest : public testing::Test {
  protected:
    void TearDown() override {
        if (link_ != nullptr && server_ != nullptr && server_->running()) {
            while (rdb_table_t *t = rdb::first_table(link_)) rdb_close(t);
            rdb_unlink(link_);
        }
        link_ = nullptr;
        server_.reset();
    }
    void start(const char *client, std::vector<std::string> options) {
        zt_e2e::init_client_process(client);
        server_ = std::make_unique<zt_e2e::ServerProcess>("ZTTEST", std::move(options));
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
        link_ = rdb_link("CLIENT", server_->name().c_str());
        ASSERT_NE(link_, nullptr) << qor_errstr();
    }
    // The well-behaved client's request: a list of the tables, answered.
    bool answered() {
        uint8_t *reply = nullptr;
        const int n = rdb_list(link_, &reply);
        if (reply != nullptr) qor_free(reply);
        return n >= 0;
    }
    // A newcomer is linked again within five seconds of the peers' leaving: the server
    // notices closed links on its next turns.
    void expect_linked_again() {
        rdb_link_t *later = nullptr;
        for (int i = 0; i < 50 && later == nullptr; ++i) {
            later = rdb_link("CLIENT", server_->name().c_str());
            if (later == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_NE(later, nullptr) << qor_errstr();
        EXPECT_EQ(rdb_unlink(later), 0);
    }

    std::unique_ptr<zt_e2e::ServerProcess> server_;
    rdb_link_t *link_ = nullptr;
};

}  // namespace server_test
