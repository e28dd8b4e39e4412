// Shared pieces of the ztServer tests: a fixture with a running server and one link, item
// and record helpers, and a raw link that sends hand-made request packets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbclient/rdb_wire.h"
#include "server_fixture.h"
#include "transport/port.h"

namespace server_test {

using Bytes = std::vector<uint8_t>;

using zt_test::item;

// How long `call` took, in milliseconds: a deadline the server keeps is asserted as a
// window, no earlier than its limit and no later than the slack after it.
template <class Call>
long ms_taken(Call &&call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}
// The server's turn and a loaded machine.
constexpr long kDeadlineSlackMs = 1500;

class ServerTest : public testing::Test {
  protected:
    void SetUp() override {
        if (zt_e2e::on_postgresql() && !zt_e2e::shared_cluster().ready())
            GTEST_SKIP() << zt_e2e::shared_cluster().why();
        zt_e2e::init_client_process("server_e2e_tests");
        server_ = std::make_unique<zt_e2e::ServerProcess>();
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
        link_ = rdb_link("CLIENT", server_->name().c_str());
        ASSERT_NE(link_, nullptr) << qor_errstr();
    }
    void TearDown() override {
        if (link_ != nullptr && server_->running()) {
            while (rdb_table_t *t = rdb::first_table(link_)) rdb_close(t);
            rdb_unlink(link_);
        }
        server_.reset();
    }

    rdb_link_t *another_link() { return rdb_link("CLIENT", server_->name().c_str()); }
    // The error word of each reply of a statement list.
    std::vector<int> errors(const std::string &text, int expected);
    // The number of records a select gives (-1 when it fails).
    int count(const std::string &select);

    // NAME STRING(10), ID INT, VAL LONG: record size 36.
    rdb_table_t *create_people(const char *name = "people", int capacity = 10,
                               rdb_link_t *link = nullptr) {
        return create_people_on(link != nullptr ? link : link_, name, capacity);
    }
    // Inserts records NAME "n<i>", ID i, VAL i * 1000 for i in [first, first + count).
  public:
    static rdb_table_t *create_people_on(rdb_link_t *link, const char *name, int capacity) {
        rdb_item_t items[] = {item("NAME", STRING, 10), item("ID", INT, 4), item("VAL", LONG, 8)};
        return rdb_create(link, name, capacity, 3, items);
    }
    // A people table of `rows` records, as insert_people makes them.
    static void make_people_table(rdb_link_t *link, const char *name, int rows) {
        rdb_table_t *t = create_people_on(link, name, 100);
        ASSERT_NE(t, nullptr) << qor_errstr();
        for (int first = 0; first < rows; first += 1000)
            ASSERT_EQ(insert_people(t, first, std::min(1000, rows - first)), 0);
        ASSERT_EQ(rdb_close(t), 0);
    }
    static int insert_people(rdb_table_t *t, int first, int count) {
        std::vector<uint8_t> buf(static_cast<size_t>(count) * 36, 0);
        for (int i = 0; i < count; ++i) {
            uint8_t *rec = buf.data() + static_cast<size_t>(i) * 36;
            char name[12] = {};  // "n" and any int; the item keeps its first 10
            std::snprintf(name, sizeof name, "n%d", first + i);
            int32_t id = first + i;
            int64_t val = int64_t{first + i} * 1000;
            rdb_set(t, rec, "NAME", name);
            rdb_set(t, rec, "ID", &id);
            rdb_set(t, rec, "VAL", &val);
        }
        return rdb_insert(t, count, buf.data(), 0, nullptr, 0);
    }
    static int32_t id_of(const uint8_t *rec) { return port::get_i32(rec + 24); }
    static rdb_rec_head_t head_of(const uint8_t *rec) { return rdb::get_rec_head(rec); }

  protected:
    std::unique_ptr<zt_e2e::ServerProcess> server_;
    rdb_link_t *link_ = nullptr;
};

// A link that sends hand-made packets and reads whatever comes back.
class RawLink {
  public:
    explicit RawLink(const std::string &server, bool link = true) {
        p_attr_t me{}, peer{};
        if (p_getaddrbyname("CLIENT", &me) != 0 || p_getaddrbyname(server.c_str(), &peer) != 0)
            return;
        me.r_role = P_ROLE_CLIENT;
        pd_ = p_open(&me);
        if (pd_ != nullptr && p_connect(pd_, &peer) != 0) {
            p_close(pd_);
            pd_ = nullptr;
        }
        if (pd_ != nullptr) p_set_timeout(pd_, 10000);
        // The server serves nothing before the database link request.
        if (pd_ != nullptr && link && exchange(request(RDB_LINK, 144)).size() != 144) {
            p_disconnect(pd_);
            p_close(pd_);
            pd_ = nullptr;
        }
    }
    // A port that has connected and sent nothing more.
    ~RawLink() {
        if (pd_ != nullptr && p_disconnect(pd_) == 0) p_close(pd_);
    }
    RawLink(const RawLink &) = delete;
    RawLink &operator=(const RawLink &) = delete;
    bool ok() const { return pd_ != nullptr; }
    p_port_t *port() { return pd_; }

    static Bytes request(int code, int total) {
        Bytes b(static_cast<size_t>(total), 0);
        rdb_head_init(b.data(), code, total);
        return b;
    }
    // A statement list (request 37).
    static Bytes statement(const std::string &text) {
        const int total = 41 + static_cast<int>(text.size());
        Bytes b = request(RDB_SQL, total);
        std::memcpy(b.data() + 40, text.data(), text.size());
        return b;
    }
    // An event wait (request 47) on an opened table: one event, no time-out.
    static Bytes event_wait(const rdb_table_t *t) {
        Bytes b = request(RDB_EVENT_WAIT, 56);
        port::put_i32(b.data() + 40, 1);
        port::put_i32(b.data() + 44, -1);
        port::put_le32(b.data() + 48, t->td);
        port::put_le32(b.data() + 52, t->ud);
        return b;
    }
    bool send(Bytes req) { return p_request(pd_, req.data(), static_cast<int>(req.size())) == 0; }
    // The next reply whole; empty when none could be read.
    Bytes reply() {
        uint8_t head[40];
        if (p_peek(pd_, head, 40, 1) < 40) return {};
        Bytes b(40 + static_cast<size_t>(port::get_head(head).h_len));
        int len = static_cast<int>(b.size());
        if (p_response(pd_, b.data(), &len) != 0) return {};
        return b;
    }
    Bytes exchange(Bytes req) { return send(std::move(req)) ? reply() : Bytes{}; }

  private:
    p_port_t *pd_ = nullptr;
};

// Sends a statement list (request 37) on `pd` and reads up to `expected` replies, stopping
// after an error reply, as the SQL client does.
inline std::vector<Bytes> run_sql(p_port_t *pd, const std::string &text, int expected) {
    Bytes req = RawLink::statement(text);
    std::vector<Bytes> out;
    if (p_request(pd, req.data(), static_cast<int>(req.size())) != 0) return out;
    for (int i = 0; i < expected; ++i) {
        uint8_t h[40];
        if (p_peek(pd, h, 40, 1) < 40) break;
        Bytes b(40 + static_cast<size_t>(port::get_head(h).h_len));
        int len = static_cast<int>(b.size());
        if (p_response(pd, b.data(), &len) != 0) break;
        out.push_back(b);
        if (port::get_head(b.data()).h_err != 0) break;
    }
    return out;
}

// A client descriptor for a result table announced by a reply coded 5, so that its
// records can be fetched with rdb_find and released with rdb_close.
inline rdb_table_t *adopt_result(rdb_link_t *link, const Bytes &reply) {
    auto *t = static_cast<rdb_table_t *>(qor_zalloc(sizeof(rdb_table_t)));
    const int n = port::get_i32(reply.data() + 60);
    t->t_items = static_cast<rdb_items_t *>(qor_zalloc(4 + 180L * n));
    t->t_items->n = n;
    for (int i = 0; i < n; ++i) t->t_items->item[i] = rdb::get_item(reply.data() + 64 + 180 * i);
    t->t_tag = RDB_TABLE_TAG;
    t->t_link = link;
    t->td = port::get_le32(reply.data() + 40);
    t->ud = port::get_le32(reply.data() + 44);
    t->t_max = port::get_i32(reply.data() + 48);
    t->t_count = port::get_i32(reply.data() + 52);
    t->t_recsize = port::get_i32(reply.data() + 56);
    _dl_insert(&t->link, &link->l_tables);
    return t;
}

// Runs `client(i)` for i in [0, n) in a child process each, all at once, and expects
// every one to exit with status 0.
inline void run_clients(int n, const std::function<int(int)> &client) {
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int c = 0; c < n; ++c) {
        const pid_t pid = fork();
        if (pid == 0) _exit(client(c));
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "client " << pid;
    }
}

inline p_head_t head(const Bytes &b) {
    return port::get_head(b.data());
}
inline int32_t i32(const Bytes &b, size_t off) {
    return port::get_i32(b.data() + off);
}

inline std::vector<int> ServerTest::errors(const std::string &text, int expected) {
    std::vector<int> out;
    for (const Bytes &b : run_sql(link_->l_port, text, expected)) out.push_back(head(b).h_err);
    return out;
}

inline int ServerTest::count(const std::string &select) {
    std::vector<Bytes> r = run_sql(link_->l_port, select, 1);
    if (r.size() != 1 || head(r[0]).h_cmd != RDB_OPEN) return -1;
    rdb_table_t *t = adopt_result(link_, r[0]);
    const int n = t->t_count;
    rdb_close(t);
    return n;
}

// A server started on a database file that is not one of ours: it says so and ends
// (one that started anyway is ended with the test, not waited for).
inline void expect_refused_database(zt_e2e::ServerProcess &server, const std::string &file) {
    ASSERT_EQ(server.port(), 0);
    EXPECT_EQ(server.ready_line(), "ztServer: " + file +
                                       " is not a zt database or its catalogue does not "
                                       "hold: invalid table-file type[b000013]");
    EXPECT_EQ(server.wait_exit(), 1);
}

// Raw sockets for peers that break the rules: a loopback connection (with a small receive
// buffer when `rcvbuf` is set, so that unread replies back up at once), or -1.
inline int connect_loopback(int port, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The transport's link request of a stream client, as p_connect sends it.
inline Bytes link_connect_request() {
    p_link_t link{};
    link.head.h_tag = P_HEAD_TAG;
    link.head.h_kind = P_KIND_REQUEST;
    link.head.h_len = static_cast<int32_t>(port::LINK_SIZE - port::HEAD_SIZE);
    link.head.h_type = P_LINK_TYPE;
    link.head.h_cmd = P_LINK_CONNECT;
    link.local.r_type = P_TYPE_STREAM;
    link.local.r_bufsize = 52000;
    Bytes b(port::LINK_SIZE);
    port::put_link(b.data(), link);
    return b;
}

// Whether the other end still holds the connection (it has sent neither FIN nor RST).
inline bool tcp_open(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    return info.tcpi_state == TCP_ESTABLISHED;
}

// A number of a process's status (its line `key`, as "Threads:"); -1 when unknown.
inline long status_value(pid_t pid, const char *key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word) {
        long value = 0;
        if (word == key && in >> value) return value;
        std::getline(in, word);
    }
    return -1;
}

// A process's resident memory in KiB (-1 when unknown).
inline long rss_kib(pid_t pid) {
    return status_value(pid, "VmRSS:");
}

}  // namespace server_test
