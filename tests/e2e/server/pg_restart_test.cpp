// PostgreSQL stopped and started under a running front-end: meanwhile every request that
// needs the database fails at once with a code of its own and the rest are answered; once
// it is back each link connects again on its next request, and a transaction lost with
// its connection makes that link's next write and its COMMIT fail.
#include <cerrno>
#include <set>

#include "server_test.h"

namespace server_test {
namespace {

class PgRestartTest : public ServerTest {
  protected:
    void SetUp() override {
        if (!zt_e2e::on_postgresql())
            GTEST_SKIP() << "stops the PostgreSQL store's cluster (ZT_TEST_STORE=postgresql)";
        ServerTest::SetUp();
    }
    void TearDown() override {
        // Whatever failed, the tests after this one find the cluster running.
        if (zt_e2e::on_postgresql()) zt_e2e::shared_cluster().start();
        ServerTest::TearDown();
    }
    static int sql(rdb_link_t *link, const std::string &statement) {
        std::vector<Bytes> r = run_sql(link->l_port, statement, 1);
        return r.size() == 1 ? head(r[0]).h_err : -1;
    }
    static std::set<int32_t> values(rdb_link_t *link) {
        std::set<int32_t> out;
        std::vector<Bytes> r = run_sql(link->l_port, "select n from t;", 1);
        if (r.size() != 1 || head(r[0]).h_cmd != RDB_OPEN) return out;
        rdb_table_t *t = adopt_result(link, r[0]);
        std::vector<uint8_t> rec(static_cast<std::size_t>(t->t_recsize) * 16);
        const int n = rdb_find(t, 16, rec.data(), 0);
        for (int i = 0; i < n; ++i)
            out.insert(port::get_i32(rec.data() + static_cast<std::size_t>(t->t_recsize) * i + 12));
        rdb_close(t);
        return out;
    }
    // The codes a request may fail with while the database is away: its connection was
    // cut, or a new one is refused.
    static bool database_away(int code) {
        errno = ECONNRESET;
        const int reset = qor_unix_errno();
        errno = ECONNREFUSED;
        const int refused = qor_unix_errno();
        return code == reset || code == refused;
    }
};

TEST_F(PgRestartTest, RequestsFailCleanlyMeanwhileAndWorkAgainAfterwards) {
    ASSERT_EQ(sql(link_, "create table t (n int);"), 0);
    ASSERT_EQ(sql(link_, "insert into t values (1);"), 0);
    rdb_link_t *txn = another_link();
    ASSERT_NE(txn, nullptr);
    ASSERT_EQ(sql(txn, "begin;"), 0);
    ASSERT_EQ(sql(txn, "insert into t values (2);"), 0);

    ASSERT_TRUE(zt_e2e::shared_cluster().stop());
    // Every request that needs the database fails with its own code, twice over (the
    // second time a new connection is tried and refused).
    for (int i = 0; i < 2; ++i) {
        EXPECT_PRED1(database_away, sql(link_, "insert into t values (3);"));
        EXPECT_EQ(rdb_open(link_, "t"), nullptr);
        EXPECT_PRED1(database_away, qor_errno);
    }
    // The log says why, in PostgreSQL's (or libpq's) own words.
    EXPECT_NE(server_->log().find("storage failure: PostgreSQL: "), std::string::npos)
        << server_->log();
    // What needs no database is still answered, and so is a link made meanwhile.
    uint8_t *list = nullptr;
    EXPECT_EQ(rdb_list(link_, &list), 0) << qor_errstr();
    qor_free(list);
    rdb_link_t *late = another_link();
    EXPECT_NE(late, nullptr) << qor_errstr();
    EXPECT_TRUE(server_->running());

    ASSERT_TRUE(zt_e2e::shared_cluster().start()) << zt_e2e::shared_cluster().why();
    EXPECT_EQ(sql(link_, "insert into t values (4);"), 0);
    if (late != nullptr) {
        EXPECT_EQ(sql(late, "insert into t values (5);"), 0);
        rdb_unlink(late);
    }
    // The transaction went with its connection: nothing more is written for it, and its
    // COMMIT fails once; the link then works as any other.
    EXPECT_EQ(sql(txn, "insert into t values (6);"), rdb::E_STOP);
    EXPECT_EQ(sql(txn, "commit;"), rdb::E_STOP);
    EXPECT_EQ(sql(txn, "insert into t values (7);"), 0);
    rdb_unlink(txn);
    EXPECT_EQ(values(link_), (std::set<int32_t>{1, 4, 5, 7}));
}

}  // namespace
}  // namespace server_test
