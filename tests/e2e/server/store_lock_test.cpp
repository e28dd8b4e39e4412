// A lock that no transaction of the front-end holds: PostgreSQL's own (a vacuum that
// truncates an emptied table takes its table for a moment), or another client's of the
// same database.  Nothing tells the front-end when it ends, so a request that meets it
// is tried again on a timer: it goes on soon after the lock is let go, not at its
// lock-wait deadline, and a lock held past the deadline still makes it give up then.
#include <libpq-fe.h>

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

// Another client of the database, on a connection of its own.
class PgClient {
  public:
    PgClient() {
        setenv("PGPASSFILE", zt_e2e::shared_cluster().passfile().c_str(), 1);
        conn_ = PQconnectdb(zt_e2e::shared_cluster().conninfo().c_str());
    }
    ~PgClient() { PQfinish(conn_); }
    PgClient(const PgClient &) = delete;
    PgClient &operator=(const PgClient &) = delete;
    bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    std::string error() const { return PQerrorMessage(conn_); }
    // Runs `sql`; true when it went through.  Waits for any lock it asks for.
    bool run(const std::string &sql) {
        PGresult *res = PQexec(conn_, sql.c_str());
        const ExecStatusType st = PQresultStatus(res);
        PQclear(res);
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    }
    // The first field of the first row of `sql`; empty when none.
    std::string value(const std::string &sql) {
        PGresult *res = PQexec(conn_, sql.c_str());
        std::string out = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0
                              ? PQgetvalue(res, 0, 0)
                              : "";
        PQclear(res);
        return out;
    }
    // Takes `table` as a vacuum's truncation does (returns once it has it) ...
    bool lock(const std::string &table) {
        return run("BEGIN") && run("LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");
    }
    // ... and lets it go.
    bool release() { return run("COMMIT"); }

  private:
    PGconn *conn_ = nullptr;
};

class StoreLockTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = zt_e2e::postgresql_missing("locks of the PostgreSQL store");
            !why.empty())
            GTEST_SKIP() << why;
        zt_e2e::init_client_process("server_e2e_tests");
        holder_ = std::make_unique<PgClient>();
        ASSERT_TRUE(holder_->ok()) << holder_->error();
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
        return holder_->value(
            "SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname = '" +
            server_->schema() + "' AND tablename ~ '^d[0-9]+$'");
    }
    static Bytes statement(const std::string &text) {
        Bytes req = RawLink::request(RDB_SQL, 41 + static_cast<int>(text.size()));
        std::memcpy(req.data() + 40, text.data(), text.size());
        return req;
    }
    void TearDown() override {
        link_.reset();
        server_.reset();
        holder_.reset();
    }

    std::unique_ptr<PgClient> holder_;
    std::unique_ptr<zt_e2e::ServerProcess> server_;
    std::unique_ptr<RawLink> link_;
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
        ASSERT_TRUE(holder_->lock(table)) << holder_->error();
        const Clock::time_point locked = Clock::now();
        ASSERT_TRUE(link_->send(statement(c.statement)));
        std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
        ASSERT_TRUE(holder_->release()) << holder_->error();
        const Clock::time_point released = Clock::now();
        const Bytes r = link_->reply();
        const Clock::time_point answered = Clock::now();
        ASSERT_FALSE(r.empty());
        EXPECT_EQ(head(r).h_err, 0);
        EXPECT_EQ(head(r).h_cmd, c.cmd);
        EXPECT_EQ(i32(r, c.cmd == RDB_OPEN ? 52 : 40), c.count);
        // It waited for the lock, and went on soon after the lock was let go.
        EXPECT_GE(ms_between(locked, answered), kHoldMs);
        EXPECT_LE(ms_between(released, answered), kDeadlineSlackMs);
    }
}

TEST_F(StoreLockTest, ALockHeldPastTheDeadlineStillGivesUpAtIt) {
    ASSERT_NO_FATAL_FAILURE(start(1));
    const std::string table = rows_table();
    ASSERT_FALSE(table.empty());
    ASSERT_TRUE(holder_->lock(table)) << holder_->error();
    std::vector<Bytes> r;
    const long ms =
        ms_taken([&] { r = run_sql(link_->port(), "insert into t values (3, 'x');", 1); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, rdb::E_LOCKED);
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 1000 + kDeadlineSlackMs);
    ASSERT_TRUE(holder_->release()) << holder_->error();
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
    Bytes wait = RawLink::event_wait(t);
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
