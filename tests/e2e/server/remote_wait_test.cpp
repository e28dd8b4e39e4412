// A front-end on PostgreSQL while PostgreSQL keeps one link waiting: the link's backend
// is stopped (SIGSTOP) after it has connected, so that its next request hangs inside
// PostgreSQL until the backend goes on.  Meanwhile the server serves every other link,
// and what they change under the waiting request cannot take its ground from under it.
// A server that waited with its link would serve nobody until the backend went on: a
// watchdog lets the backend go on after a minute, and the test fails when it had to.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "server_test.h"
#include "test_support.h"

namespace {

using server_test::Bytes;
using server_test::head;
using server_test::kDeadlineSlackMs;
using server_test::ms_taken;
using server_test::RawLink;
using server_test::run_sql;

// The front-end hands a link the connection given back last, so a link's next request
// goes to the backend of its previous one while no other link comes between.
pid_t latest_backend() {
    return zt_e2e::shared_cluster().latest_backend();
}

class RemoteWaitTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!zt_e2e::shared_cluster().ready()) GTEST_SKIP() << zt_e2e::shared_cluster().why();
        zt_e2e::init_client_process("server_e2e_tests");
        {
            zt_test::ScopedEnv store("ZT_TEST_STORE", std::string("postgresql"));
            server_ = std::make_unique<zt_e2e::ServerProcess>();
        }
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
        waiting_ = std::make_unique<RawLink>(server_->name());
        ASSERT_TRUE(waiting_->ok());
        ASSERT_EQ(sql(*waiting_,
                      "create table t (n integer, s char(8)); insert into t values (1, 'one');", 2),
                  0);
        backend_ = latest_backend();
        ASSERT_GT(backend_, 0);
        ASSERT_EQ(::kill(backend_, SIGSTOP), 0);
        watchdog_ = std::thread([this] {
            std::unique_lock<std::mutex> hold(mutex_);
            if (!done_.wait_for(hold, std::chrono::seconds(60), [this] { return went_on_; })) {
                fired_ = true;
                ::kill(backend_, SIGCONT);
            }
        });
        // Hangs inside PostgreSQL from now on.
        ASSERT_TRUE(waiting_->send(RawLink::statement("insert into t values (3, 'three');")));
    }
    void TearDown() override {
        release_backend();
        waiting_.reset();
        server_.reset();
    }

    // The error code of the last reply to a list of `count` statements (-1 when none came).
    static int sql(RawLink &link, const std::string &text, int count = 1) {
        const std::vector<Bytes> replies = run_sql(link.port(), text, count);
        return replies.empty() ? -1 : head(replies.back()).h_err;
    }
    // The stopped backend goes on; false when the watchdog had to do it.
    bool go_on() {
        release_backend();
        return !fired_;
    }
    void release_backend() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            went_on_ = true;
        }
        done_.notify_one();
        if (watchdog_.joinable()) watchdog_.join();
        if (backend_ > 0) ::kill(backend_, SIGCONT);
        backend_ = -1;
    }

    std::unique_ptr<zt_e2e::ServerProcess> server_;
    std::unique_ptr<RawLink> waiting_;
    pid_t backend_ = -1;
    std::thread watchdog_;
    std::mutex mutex_;
    std::condition_variable done_;
    bool went_on_ = false;
    bool fired_ = false;
};

TEST_F(RemoteWaitTest, OtherLinksAreServedMeanwhile) {
    RawLink other(server_->name());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(sql(other, "insert into t values (2, 'two');"), 0);
    EXPECT_EQ(sql(other, "create table u (n integer);"), 0);
    rdb_link_t *link = rdb_link("CLIENT", server_->name().c_str());
    ASSERT_NE(link, nullptr) << qor_errstr();
    rdb_table_t *t = rdb_open(link, "t");
    ASSERT_NE(t, nullptr) << qor_errstr();
    EXPECT_EQ(t->t_count, 2);
    rdb_close(t);
    rdb_unlink(link);

    ASSERT_TRUE(go_on()) << "nothing was served while one link waited";
    const Bytes reply = waiting_->reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(head(reply).h_err, 0);
}

TEST_F(RemoteWaitTest, TableDroppedUnderTheWaitingRequestFailsItCleanly) {
    RawLink other(server_->name());
    ASSERT_TRUE(other.ok());
    // A new table of the same name, laid out otherwise, and then gone again.
    EXPECT_EQ(sql(other, "drop table t;"), 0);
    EXPECT_EQ(sql(other, "create table t (a char(40), b real, c integer, d integer);"), 0);
    EXPECT_EQ(sql(other, "drop table t;"), 0);

    ASSERT_TRUE(go_on()) << "nothing was served while one link waited";
    const Bytes reply = waiting_->reply();
    ASSERT_FALSE(reply.empty());
    EXPECT_NE(head(reply).h_err, 0);
    // The server is whole and serves the link further.
    EXPECT_EQ(sql(*waiting_, "create table v (n integer); insert into v values (5);", 2), 0);
    EXPECT_TRUE(server_->running());
}

TEST_F(RemoteWaitTest, RestartWaitsForTheWaitingRequest) {
    rdb_link_t *link = rdb_link("CLIENT", server_->name().c_str());
    ASSERT_NE(link, nullptr) << qor_errstr();
    // The restart parks until the waiting request is done, then goes through.
    RawLink control(server_->name());
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(control.send(RawLink::request(RDB_RESTART, rdb::request_size(RDB_RESTART))));
    ASSERT_TRUE(go_on()) << "nothing was served while one link waited";
    const Bytes answered = waiting_->reply();
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(head(answered).h_err, 0);
    const Bytes restarted = control.reply();
    ASSERT_FALSE(restarted.empty());
    EXPECT_EQ(head(restarted).h_err, 0);
    rdb_table_t *t = rdb_open(link, "t");
    ASSERT_NE(t, nullptr) << qor_errstr();
    EXPECT_EQ(t->t_count, 2);
    rdb_close(t);
    rdb_unlink(link);
}

// A front-end that reads its catalogue again learns of the tables another one made.
void reread_catalogue(const std::string &server) {
    RawLink control(server);
    ASSERT_TRUE(control.ok());
    ASSERT_TRUE(control.send(RawLink::request(RDB_RESTART, rdb::request_size(RDB_RESTART))));
    ASSERT_EQ(head(control.reply()).h_err, 0);
}

// Two front-ends on one schema: a write on one that meets the other's open transaction
// parks, and goes through as soon as that transaction ends there, well within the lock
// time-out; one whose wait outlasts the time-out ends with "table is locked".
class FrontEndWaitTest : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        if (!zt_e2e::shared_cluster().ready()) GTEST_SKIP() << zt_e2e::shared_cluster().why();
        zt_e2e::init_client_process("server_e2e_tests");
        static int n = 0;
        const std::string schema = "fe" + std::to_string(getpid()) + "_" + std::to_string(n++);
        zt_test::ScopedEnv store("ZT_TEST_STORE", std::string("postgresql"));
        first_ = std::make_unique<zt_e2e::ServerProcess>("ZTFIRST",
                                                         std::vector<std::string>{"-s", schema});
        ASSERT_GT(first_->port(), 0) << first_->ready_line();
        second_ = std::make_unique<zt_e2e::ServerProcess>(
            "ZTSECOND", std::vector<std::string>{"-s", schema, "-t", "1000"});
        ASSERT_GT(second_->port(), 0) << second_->ready_line();
    }
    void TearDown() override {
        if (table_ != nullptr) rdb_close(table_);
        if (reader_ != nullptr) rdb_unlink(reader_);
    }
    static int last_code(const std::vector<Bytes> &replies) {
        return replies.empty() ? -1 : head(replies.back()).h_err;
    }
    // A link of the second front-end with table t open, and room for ten of its records.
    void open_on_second() {
        reread_catalogue(second_->name());
        reader_ = rdb_link("CLIENT", second_->name().c_str());
        ASSERT_NE(reader_, nullptr) << qor_errstr();
        table_ = rdb_open(reader_, "t");
        ASSERT_NE(table_, nullptr) << qor_errstr();
        out_.resize(static_cast<std::size_t>(table_->t_recsize) * 10);
    }

    std::unique_ptr<zt_e2e::ServerProcess> first_;
    std::unique_ptr<zt_e2e::ServerProcess> second_;
    rdb_link_t *reader_ = nullptr;
    rdb_table_t *table_ = nullptr;
    std::vector<uint8_t> out_;
};

TEST_P(FrontEndWaitTest, WriteParkedOnAnotherFrontEndGoesOnWhenItsTransactionEnds) {
    RawLink holder(first_->name());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(last_code(run_sql(holder.port(), "create table t (n integer);", 1)), 0);
    ASSERT_EQ(last_code(run_sql(holder.port(), "begin; insert into t values (1);", 2)), 0);
    reread_catalogue(second_->name());
    RawLink writer(second_->name());
    ASSERT_TRUE(writer.ok());
    const std::string insert = "insert into t values (2);";
    ASSERT_TRUE(writer.send(RawLink::statement(insert)));
    // Parked: no answer yet (a server slower than this only makes the test weaker).
    p_set_timeout(writer.port(), 1000);
    uint8_t early[40];
    ASSERT_LT(p_peek(writer.port(), early, 40, 1), 40);
    p_set_timeout(writer.port(), 10000);
    ASSERT_EQ(last_code(run_sql(holder.port(), std::string(GetParam()) + ";", 1)), 0);
    // Without word of the end, the write would wait out its 1000 s; the reply's wait
    // is the link's own (10 s).
    const Bytes reply = writer.reply();
    ASSERT_FALSE(reply.empty()) << "the parked write was not woken";
    EXPECT_EQ(head(reply).h_err, 0);
}

// A record changed in an open transaction on one front-end is busy for a find on the
// other, and the other's event wait ends when that transaction ends.
TEST_P(FrontEndWaitTest, RecordBusyOnAnotherFrontEndEndsItsEventWaitWithItsTransaction) {
    RawLink holder(first_->name());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(last_code(run_sql(holder.port(),
                                "create table t (n integer); insert into t values (1); "
                                "insert into t values (2);",
                                3)),
              0);
    ASSERT_EQ(last_code(run_sql(holder.port(), "begin; update t set n = 10 where n = 1;", 2)), 0);
    open_on_second();
    EXPECT_EQ(rdb_find(table_, 10, out_.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);

    Bytes wait = RawLink::event_wait(table_);
    ASSERT_EQ(p_request(reader_->l_port, wait.data(), static_cast<int>(wait.size())), 0);
    p_set_timeout(reader_->l_port, 1000);
    uint8_t h[40];
    EXPECT_LT(p_peek(reader_->l_port, h, 40, 1), 40) << "the event wait did not wait";
    p_set_timeout(reader_->l_port, 10000);
    ASSERT_EQ(last_code(run_sql(holder.port(), std::string(GetParam()) + ";", 1)), 0);
    ASSERT_EQ(p_peek(reader_->l_port, h, 40, 1), 40) << "the event wait was not woken";
    Bytes reply(40 + static_cast<std::size_t>(port::get_head(h).h_len));
    int len = static_cast<int>(reply.size());
    ASSERT_EQ(p_response(reader_->l_port, reply.data(), &len), 0);
    EXPECT_EQ(head(reply).h_cmd, RDB_EVENT_WAIT);
    EXPECT_EQ(head(reply).h_err, 0);
    EXPECT_EQ(rdb_find(table_, 10, out_.data(), 0), 2);
}

TEST_P(FrontEndWaitTest, RecordsAddedOnAnotherFrontEndAreBusyAtTheEnd) {
    RawLink holder(first_->name());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(last_code(run_sql(holder.port(),
                                "create table t (n integer); insert into t values (1);", 2)),
              0);
    ASSERT_EQ(last_code(run_sql(holder.port(), "begin; insert into t values (2);", 2)), 0);
    open_on_second();
    // One record reaches no further than the committed one; more reach the end.
    EXPECT_EQ(rdb_find(table_, 1, out_.data(), 0), 1);
    EXPECT_EQ(rdb_find(table_, 10, out_.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    ASSERT_EQ(last_code(run_sql(holder.port(), std::string(GetParam()) + ";", 1)), 0);
    EXPECT_EQ(rdb_find(table_, 10, out_.data(), 0), std::string(GetParam()) == "commit" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, FrontEndWaitTest, testing::Values("commit", "rollback"),
                         [](const auto &info) { return std::string(info.param); });

TEST(FrontEndWaitLockTest, WriteThatWaitsPastTheLockTimeOutIsRefused) {
    if (!zt_e2e::shared_cluster().ready()) GTEST_SKIP() << zt_e2e::shared_cluster().why();
    zt_e2e::init_client_process("server_e2e_tests");
    static int n = 0;
    const std::string schema = "fel" + std::to_string(getpid()) + "_" + std::to_string(n++);
    zt_test::ScopedEnv store("ZT_TEST_STORE", std::string("postgresql"));
    zt_e2e::ServerProcess first("ZTFIRST", {"-s", schema});
    zt_e2e::ServerProcess second("ZTSECOND", {"-s", schema, "-t", "1"});
    ASSERT_GT(first.port(), 0) << first.ready_line();
    ASSERT_GT(second.port(), 0) << second.ready_line();
    RawLink holder(first.name());
    ASSERT_TRUE(holder.ok());
    ASSERT_EQ(head(run_sql(holder.port(), "create table t (n integer);", 1).back()).h_err, 0);
    ASSERT_EQ(head(run_sql(holder.port(), "begin; insert into t values (1);", 2).back()).h_err, 0);
    reread_catalogue(second.name());
    RawLink writer(second.name());
    ASSERT_TRUE(writer.ok());
    std::vector<Bytes> r;
    const long ms = ms_taken([&] { r = run_sql(writer.port(), "insert into t values (2);", 1); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, rdb::E_LOCKED);
    // -t 1 on the second front-end: it waited its second, and gave up then.
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 1000 + kDeadlineSlackMs);
}

}  // namespace
