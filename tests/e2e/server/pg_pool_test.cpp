// A front-end on PostgreSQL with fewer connections than links: every link is served in
// turn, a link holds a connection only for a request or its open transaction, a request
// that finds them all taken waits like a lock wait (and gives up like one), a connection
// comes to the next link as a fresh one would, one that broke is not handed out again,
// and the front-end's threads stay few however many links there are.
#include <fstream>
#include <sstream>
#include <string>

#include "server_test.h"

namespace server_test {
namespace {

class PgPoolTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why =
                zt_e2e::postgresql_missing("shares the PostgreSQL store's connections");
            !why.empty())
            GTEST_SKIP() << why;
        zt_e2e::init_client_process("server_e2e_tests");
    }

    // A front-end keeping at most `connections`, whose lock waits give up after `wait_s`.
    void start(int connections, int wait_s = 30) {
        server_ = std::make_unique<zt_e2e::ServerProcess>(
            "ZTTEST", std::vector<std::string>{"-c", std::to_string(connections), "-t",
                                               std::to_string(wait_s)});
        ASSERT_GT(server_->port(), 0) << server_->ready_line();
    }
    std::unique_ptr<RawLink> link() {
        auto l = std::make_unique<RawLink>(server_->name());
        EXPECT_TRUE(l->ok());
        return l;
    }
    // The error code of the last reply to a list of `count` statements (-1: none came).
    static int sql(RawLink &l, const std::string &text, int count = 1) {
        const std::vector<Bytes> replies = run_sql(l.port(), text, count);
        return replies.empty() ? -1 : head(replies.back()).h_err;
    }
    // How many records of t the link sees (its own uncommitted ones among them); -1 when
    // the select fails.
    static int rows(RawLink &l, const std::string &table = "t") {
        const std::vector<Bytes> r = run_sql(l.port(), "select n from " + table + ";", 1);
        return r.size() == 1 && head(r[0]).h_cmd == RDB_OPEN ? i32(r[0], 52) : -1;
    }
    static int connections() { return zt_e2e::shared_cluster().client_backends(); }
    static int latest_backend() { return zt_e2e::shared_cluster().latest_backend(); }
    int threads() const { return static_cast<int>(status_value(server_->pid(), "Threads:")); }

    std::unique_ptr<zt_e2e::ServerProcess> server_;
};

TEST_F(PgPoolTest, ManyMoreLinksThanConnectionsAreAllServedOnAFewThreads) {
    start(2);
    auto first = link();
    ASSERT_EQ(sql(*first, "create table u (n integer);"), 0);
    std::vector<std::unique_ptr<RawLink>> links;
    for (int i = 0; i < 40; ++i) links.push_back(link());
    // Round after round, every link has a request in at once, and each is served; none
    // is refused.
    for (int round = 0; round < 3; ++round) {
        for (auto &l : links) ASSERT_TRUE(l->send(RawLink::statement("insert into u values (1);")));
        for (std::size_t i = 0; i < links.size(); ++i) {
            const Bytes r = links[i]->reply();
            ASSERT_FALSE(r.empty()) << "link " << i << " round " << round;
            EXPECT_EQ(head(r).h_err, 0) << "link " << i << " round " << round;
        }
    }
    EXPECT_EQ(rows(*first, "u"), 120);
    EXPECT_LE(connections(), 2);
    // The loop, the listener and the workers (as many as connections), whatever the
    // number of links; one more where a sanitizer runs a thread of its own.
    EXPECT_LE(threads(), 2 + 2 + 1);
}

TEST_F(PgPoolTest, ATransactionKeepsItsConnectionAcrossRequests) {
    start(2);
    auto a = link(), b = link(), c = link();
    ASSERT_EQ(sql(*a, "create table t (n integer); create table u (n integer);", 2), 0);
    ASSERT_EQ(sql(*a, "begin; insert into t values (1);", 2), 0);
    // Other links take turns on the other connection meanwhile.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sql(*b, "insert into u values (10);"), 0);
        EXPECT_EQ(sql(*c, "select n from u;"), 0);
        EXPECT_EQ(rows(*c), 0);
    }
    EXPECT_EQ(sql(*a, "insert into t values (2);"), 0);
    EXPECT_EQ(rows(*a), 2);  // its own, uncommitted
    EXPECT_EQ(rows(*b), 0);
    EXPECT_EQ(sql(*a, "commit;"), 0);
    EXPECT_EQ(rows(*b), 2);
}

// One connection: while a link's transaction holds it, another link's request waits for
// it, and is served once the transaction ends, or gives up at the lock time-out.
TEST_F(PgPoolTest, ARequestWaitsForAConnectionOrGivesUpAtTheLockTimeOut) {
    const int wait_s = 2;
    start(1, wait_s);
    auto a = link(), b = link();
    ASSERT_EQ(sql(*a, "create table t (n integer);"), 0);
    ASSERT_EQ(sql(*a, "begin; insert into t values (1);", 2), 0);

    ASSERT_TRUE(b->send(RawLink::statement("insert into t values (2);")));
    EXPECT_EQ(sql(*a, "insert into t values (3);"), 0);  // its own connection still
    EXPECT_EQ(sql(*a, "commit;"), 0);
    const Bytes got = b->reply();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(head(got).h_err, 0);
    EXPECT_EQ(rows(*b), 3);

    ASSERT_EQ(sql(*a, "begin; insert into t values (4);", 2), 0);
    Bytes refused;
    const long ms =
        ms_taken([&] { refused = b->exchange(RawLink::statement("insert into t values (5);")); });
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(head(refused).h_err, rdb::E_LOCKED);
    EXPECT_GE(ms, wait_s * 1000);
    EXPECT_LE(ms, wait_s * 1000 + kDeadlineSlackMs);
    // The link that waited in vain goes on once the connection is free.
    EXPECT_EQ(sql(*a, "rollback;"), 0);
    EXPECT_EQ(sql(*b, "insert into t values (6);"), 0);
    EXPECT_EQ(rows(*b), 4);
}

// Whatever a link left on its connection is gone before the next link has it: a
// transaction left open by a link that went away, or one failed by an error.
TEST_F(PgPoolTest, TheNextLinkGetsTheConnectionOutsideAnyTransaction) {
    start(1);
    auto a = link();
    ASSERT_EQ(sql(*a, "create table t (n integer); insert into t values (1);", 2), 0);
    struct Case {
        const char *name;
        const char *left;  // what the first link does and leaves
        int statements;
        bool unlinks;
    };
    const Case cases[] = {
        {"open transaction, link gone", "begin; insert into t values (100);", 2, true},
        {"failed transaction, rolled back", "begin; insert into nosuch values (1);", 2, false},
        {"open transaction, rolled back", "begin; insert into t values (100);", 2, false},
    };
    int committed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto first = link();
        sql(*first, c.left, c.statements);
        if (c.unlinks) {
            first.reset();
        } else {
            EXPECT_EQ(sql(*first, "rollback;"), 0);
        }
        // A write of the next link commits on its own: a second front-end sees it.
        auto next = link();
        EXPECT_EQ(sql(*next, "insert into t values (2);"), 0);
        ++committed;
        zt_e2e::ServerProcess other("ZTOTHER", {}, server_->schema());
        ASSERT_GT(other.port(), 0) << other.ready_line();
        RawLink elsewhere(other.name());
        ASSERT_TRUE(elsewhere.ok());
        EXPECT_EQ(rows(elsewhere), committed);
        EXPECT_EQ(rows(*next), committed);
    }
}

TEST_F(PgPoolTest, ABackendThatWasEndedIsNotHandedOutAgain) {
    start(1);
    auto a = link();
    ASSERT_EQ(sql(*a, "create table t (n integer); insert into t values (1);", 2), 0);
    const int killed = latest_backend();
    ASSERT_GT(killed, 0);
    // Gone for good before the next request (the call waits until it is).
    ASSERT_TRUE(zt_e2e::shared_cluster().psql("SELECT pg_terminate_backend(" +
                                              std::to_string(killed) + ", 10000)"));
    // The ended backend's connection is dropped and a new one made, for this link and
    // any other.
    auto b = link();
    EXPECT_EQ(sql(*b, "insert into t values (2);"), 0);
    EXPECT_EQ(rows(*a), 2);
    EXPECT_NE(latest_backend(), killed);
    EXPECT_LE(connections(), 1);

    // A transaction goes with its connection, as after a restart of the database: its
    // next write and its COMMIT fail once, then the link goes on.
    auto c = link();
    ASSERT_EQ(sql(*c, "begin; insert into t values (3);", 2), 0);
    const int held = latest_backend();
    ASSERT_TRUE(zt_e2e::shared_cluster().psql("SELECT pg_terminate_backend(" +
                                              std::to_string(held) + ", 10000)"));
    EXPECT_EQ(sql(*c, "insert into t values (4);"), rdb::E_STOP);
    EXPECT_EQ(sql(*c, "commit;"), rdb::E_STOP);
    EXPECT_EQ(sql(*c, "insert into t values (5);"), 0);
    EXPECT_EQ(rows(*a), 3);
}

TEST_F(PgPoolTest, TheConnectionCountIsAnOptionWithinLimits) {
    for (const char *bad : {"0", "10001", "x"}) {
        zt_e2e::ServerProcess refused("ZTBAD", {"-c", bad});
        EXPECT_EQ(refused.port(), 0) << bad;
        EXPECT_NE(refused.ready_line().find("-c"), std::string::npos) << bad;
    }
}

}  // namespace
}  // namespace server_test
