// A lock that no transaction of the front-end holds: PostgreSQL's own (a vacuum that
// truncates an emptied table takes its table for a moment), or another client's of the
// same database.  Nothing tells the front-end when it ends, so a request that meets it
// is tried again on a timer: it goes on soon after the lock is let go, not at its
// lock-wait deadline, and a lock held past the deadline still makes it give up then.
#include <chrono>
#include <thread>

#include "server_test.h"

namespace server_test {
namespace {

using Clock = std::chrono::steady_clock;

long ms_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

class StoreLockTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!zt_e2e::on_postgresql())
            GTEST_SKIP() << "locks of the PostgreSQL store (ZT_TEST_STORE=postgresql)";
        if (!zt_e2e::shared_cluster().ready()) GTEST_SKIP() << zt_e2e::shared_cluster().why();
        zt_e2e::init_client_process("server_e2e_tests");
    }

    // A front-end whose lock waits give up after `wait_s`, with t holding one row.
    void start(int wait_s) {
        server_ = std::make_unique<zt_e2e::ServerProcess>(
            "ZTTEST", std::vector<std::string>{"-t", std::to_string(wait_s)});
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
        link_ = std::make_unique<RawLink>(server_->name());
        ASSERT_TRUE(link_->ok());
        const std::vector<Bytes> r =
            run_sql(link_->port(),
                    "create table t (n integer, s char(8)); insert into t values (1, 'one');", 2);
        ASSERT_EQ(r.size(), 2u);
        ASSERT_EQ(head(r[1]).h_err, 0);
    }

    // The PostgreSQL table that holds t's rows (the server's only table of rows).
    std::string rows_table() {
        std::string out;
        zt_e2e::shared_cluster().psql(
            "SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname = '" +
                server_->schema() + "' AND tablename ~ '^d[0-9]+$'",
            &out);
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // Another client of the database takes `table` exclusively, as a vacuum's truncation
    // does, and lets it go `hold_ms` after it has it; returns once the lock is granted.
    // The lock is let go no sooner than `hold_ms` after `asked_`, and before `released_`.
    void hold_lock(const std::string &table, int hold_ms) {
        asked_ = Clock::now();
        holder_ = std::thread([this, table, hold_ms] {
            zt_e2e::shared_cluster().psql("BEGIN; LOCK TABLE " + table +
                                          " IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(" +
                                          std::to_string(hold_ms / 1000.0) + "); COMMIT;");
            released_ = Clock::now();
        });
        const Clock::time_point until = asked_ + std::chrono::seconds(10);
        while (!granted(table) && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static bool granted(const std::string &table) {
        std::string out;
        zt_e2e::shared_cluster().psql(
            "SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND granted AND "
            "relation = '" +
                table + "'::regclass",
            &out);
        return std::atoi(out.c_str()) > 0;
    }
    void TearDown() override {
        if (holder_.joinable()) holder_.join();
        link_.reset();
        server_.reset();
    }

    std::unique_ptr<zt_e2e::ServerProcess> server_;
    std::unique_ptr<RawLink> link_;
    std::thread holder_;
    Clock::time_point asked_, released_;
};

struct Case {
    const char *statement;
    int32_t cmd;    // the reply expected
    int32_t count;  // the rows it reports (a select's count, a write's rows)
};

TEST_F(StoreLockTest, ARequestThatMeetsALockNoTransactionOfOursHoldsGoesOnWhenItIsLetGo) {
    constexpr int kHoldMs = 1500;
    const Case cases[] = {
        {"insert into t values (2, 'two');", RDB_SQL, 1},
        {"update t set n = n + 10;", RDB_SQL, 2},
        {"select n from t;", RDB_OPEN, 2},
        {"delete from t where n = 12;", RDB_SQL, 1},
    };
    // Far beyond the hold: a request woken only at its deadline fails the window.
    ASSERT_NO_FATAL_FAILURE(start(20));
    const std::string table = rows_table();
    ASSERT_FALSE(table.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.statement);
        hold_lock(table, kHoldMs);
        ASSERT_TRUE(granted(table)) << "the lock was not taken";
        std::vector<Bytes> r;
        const long ms = ms_taken([&] { r = run_sql(link_->port(), c.statement, 1); });
        const Clock::time_point answered = Clock::now();
        holder_.join();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(head(r[0]).h_err, 0);
        EXPECT_EQ(head(r[0]).h_cmd, c.cmd);
        EXPECT_EQ(i32(r[0], c.cmd == RDB_OPEN ? 52 : 40), c.count);
        // It waited for the lock, and went on soon after the lock was let go.
        EXPECT_GE(ms_between(asked_, answered), kHoldMs) << ms << " ms";
        EXPECT_LE(ms_between(released_, answered), kDeadlineSlackMs) << ms << " ms";
    }
}

TEST_F(StoreLockTest, ALockHeldPastTheDeadlineStillGivesUpAtIt) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    const std::string table = rows_table();
    ASSERT_FALSE(table.empty());
    hold_lock(table, 3000);
    ASSERT_TRUE(granted(table));
    std::vector<Bytes> r;
    const long ms =
        ms_taken([&] { r = run_sql(link_->port(), "insert into t values (3, 'x');", 1); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, rdb::E_LOCKED);
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 1000 + kDeadlineSlackMs);
    holder_.join();
    // Nothing was written, and the link goes on.
    r = run_sql(link_->port(), "select n from t;", 1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(head(r[0]).h_cmd, RDB_OPEN);
    EXPECT_EQ(i32(r[0], 52), 1);
}

// An event wait looks at the other front-ends' busy records through a connection of the
// store; with every one held by open transactions it cannot look, and must go on waiting
// rather than tell its client that nothing is busy.
TEST_F(StoreLockTest, AnEventWaitWithNoConnectionToLookWithGoesOnWaiting) {
    auto server =
        std::make_unique<zt_e2e::ServerProcess>("ZTTEST", std::vector<std::string>{"-c", "2"});
    ASSERT_GT(server->port(), 0) << server->ready_line();
    zt_e2e::ServerProcess other("ZTOTHER", {}, server->schema());
    ASSERT_GT(other.port(), 0) << other.ready_line();
    RawLink setup(server->name()), holder(other.name()), notifier(other.name());
    ASSERT_TRUE(setup.ok() && holder.ok() && notifier.ok());
    ASSERT_EQ(
        run_sql(setup.port(), "create table t (n integer); create table u (n integer);", 2).size(),
        2u);
    // The other front-end's open transaction adds a record to t: busy for every waiter.
    std::vector<Bytes> r = run_sql(holder.port(), "begin; insert into t values (9);", 2);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(head(r[1]).h_err, 0);

    rdb_link_t *waiter = rdb_link("CLIENT", server->name().c_str());
    ASSERT_NE(waiter, nullptr) << qor_errstr();
    rdb_table_t *t = rdb_open(waiter, "t");
    ASSERT_NE(t, nullptr) << qor_errstr();
    Bytes wait = RawLink::request(RDB_EVENT_WAIT, 56);
    port::put_i32(wait.data() + 40, 1);
    port::put_i32(wait.data() + 44, -1);
    port::put_le32(wait.data() + 48, t->td);
    port::put_le32(wait.data() + 52, t->ud);
    ASSERT_EQ(p_request(waiter->l_port, wait.data(), static_cast<int>(wait.size())), 0);
    // True once a reply is there, looked for without waiting until `within_ms` pass.
    auto answered = [&](int within_ms) {
        uint8_t h[40];
        for (int waited = 0;; waited += 20) {
            if (p_peek(waiter->l_port, h, 40, 0) > 0) return true;
            if (waited >= within_ms) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    EXPECT_FALSE(answered(500)) << "answered while the other front-end's record is busy";

    // Both connections go to open transactions of this front-end's links.
    RawLink first(server->name()), second(server->name());
    for (RawLink *l : {&first, &second}) {
        r = run_sql(l->port(), "begin; select n from u;", 2);
        ASSERT_EQ(r.size(), 2u);
        ASSERT_EQ(head(r[1]).h_err, 0);
    }
    // A transaction of the other front-end ends: the wait looks again, with nothing to
    // look with.
    r = run_sql(notifier.port(), "insert into u values (1);", 1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(head(r[0]).h_err, 0);
    EXPECT_FALSE(answered(1500)) << "answered while it could not look";

    // The holder commits, and a connection comes free: now the wait ends.
    r = run_sql(holder.port(), "commit;", 1);
    ASSERT_EQ(r.size(), 1u);
    r = run_sql(first.port(), "commit;", 1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(answered(5000)) << "the wait was never answered";
    Bytes reply(40);
    int len = 40;
    ASSERT_EQ(p_response(waiter->l_port, reply.data(), &len), 0);
    EXPECT_EQ(head(reply).h_err, 0);
    rdb_close(t);
    rdb_unlink(waiter);
}

}  // namespace
}  // namespace server_test
