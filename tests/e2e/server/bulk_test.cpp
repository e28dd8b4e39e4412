// Many records at once, on both stores: batches of every item type come back byte for
// byte with their record numbers, a long list of statements runs whole in one
// transaction, and what such a transaction holds in the database does not grow with the
// records it writes.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "server_test.h"

namespace server_test {
namespace {

class BulkTest : public ServerTest {
  protected:
    // Busy marks (advisory locks) held in the test's database, by anyone.
    static int advisory_locks() {
        std::string out;
        if (!zt_e2e::shared_cluster().psql(
                "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                "(SELECT oid FROM pg_database WHERE datname = current_database())",
                &out))
            return -1;
        return std::atoi(out.c_str());
    }
};

// One item of each type, with the values at the edges of what it holds.
struct Edge {
    const char *name;
    std::string text;  // STRING(12): up to 12 bytes, no NUL needed at the full length
    int32_t i;
    uint32_t u;
    uint32_t h;
    float f;
    int64_t l;
    uint64_t ul;
};

const Edge kEdges[] = {
    {"zeros", "", 0, 0, 0, 0.0f, 0, 0},
    {"lowest", "a", INT_MIN, 0, 0, -FLT_MAX, INT64_MIN, 0},
    {"highest", "twelve bytes", INT_MAX, UINT_MAX, 0xffffffffu, FLT_MAX, INT64_MAX, UINT64_MAX},
    {"signs", "-1", -1, 0x80000000u, 0x80000000u, -FLT_MIN, -1, uint64_t{1} << 63},
    {"quotes", "'\"\\,;\t\n\r|", 7, 7, 7, 0.1f, 7, 7},
    {"utf8", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", 42, 42, 0xdeadbeefu, 1e-30f, 1LL << 40, 1ULL << 40},
};

rdb_item_t edge_items[] = {item("S", STRING, 12), item("I", INT, 4),   item("U", UINT, 4),
                           item("H", HEX, 4),     item("F", FLOAT, 4), item("L", LONG, 8),
                           item("UL", ULONG, 8)};
constexpr int kEdgeSize = 12 + 12 + 4 * 4 + 8 + 8;

void put_edge(rdb_table_t *t, uint8_t *rec, const Edge &e) {
    char s[13] = {};
    std::memcpy(s, e.text.data(), e.text.size());
    rdb_set(t, rec, "S", s);
    rdb_set(t, rec, "I", &e.i);
    rdb_set(t, rec, "U", &e.u);
    rdb_set(t, rec, "H", &e.h);
    rdb_set(t, rec, "F", &e.f);
    rdb_set(t, rec, "L", &e.l);
    rdb_set(t, rec, "UL", &e.ul);
}

TEST_F(BulkTest, EveryTypeAtItsEdgesComesBackAsWrittenInLargeBatches) {
    rdb_table_t *t = rdb_create(link_, "edges", 4, 7, edge_items);
    ASSERT_NE(t, nullptr) << qor_errstr();
    ASSERT_EQ(t->t_recsize, kEdgeSize);
    // Batches of the edges over and over, so that the table grows past its capacity in
    // one batch and record numbers go on from batch to batch; a few records at once are
    // written another way than many.
    const int batches[] = {700, 700, 5, 700, 3};
    std::vector<uint8_t> sent;
    int total = 0;
    for (int size : batches) {
        std::vector<uint8_t> batch(std::size_t(size) * kEdgeSize, 0);
        for (int r = 0; r < size; ++r)
            put_edge(t, batch.data() + std::size_t(r) * kEdgeSize,
                     kEdges[(total + r) % std::size(kEdges)]);
        ASSERT_EQ(rdb_insert(t, size, batch.data(), 0, nullptr, 0), 0) << qor_errstr();
        total += size;
        EXPECT_EQ(t->t_count, total);
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    EXPECT_GE(t->t_max, total);
    ASSERT_EQ(rdb_rewind(t), 0);
    std::vector<uint8_t> got(sent.size(), 0);
    // Read back in batches that do not divide the table evenly.
    int at = 0;
    while (at < total) {
        const int n = rdb_find(t, 997, got.data() + std::size_t(at) * kEdgeSize, 0);
        ASSERT_GT(n, 0) << qor_errstr();
        at += n;
    }
    ASSERT_EQ(at, total);
    for (int r = 0; r < total; ++r) {
        const uint8_t *g = got.data() + std::size_t(r) * kEdgeSize;
        const uint8_t *s = sent.data() + std::size_t(r) * kEdgeSize;
        EXPECT_EQ(head_of(g).rel, r);
        EXPECT_EQ(head_of(g).abs, r);
        ASSERT_EQ(std::memcmp(g + 12, s + 12, kEdgeSize - 12), 0)
            << "record " << r << " (" << kEdges[r % std::size(kEdges)].name << ")";
    }
}

TEST_F(BulkTest, RecordNumbersOfABatchFollowRecordsRemovedBeforeIt) {
    ASSERT_EQ(errors("create table gaps (n int);", 1), std::vector<int>{0});
    rdb_table_t *t = rdb_open(link_, "gaps");
    ASSERT_NE(t, nullptr) << qor_errstr();
    std::vector<uint8_t> batch(16 * 100, 0);
    for (int32_t i = 0; i < 100; ++i) rdb_set(t, batch.data() + 16 * i, "n", &i);
    ASSERT_EQ(rdb_insert(t, 100, batch.data(), 0, nullptr, 0), 0) << qor_errstr();
    // Removed through another link, between two batches of this one.
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(run_sql(other->l_port, "delete from gaps where n < 30;", 1).size(), 1u);
    rdb_unlink(other);
    ASSERT_EQ(rdb_insert(t, 100, batch.data(), 0, nullptr, 0), 0) << qor_errstr();
    EXPECT_EQ(t->t_count, 170);
    ASSERT_EQ(rdb_seek(t, 70), 0);
    std::vector<uint8_t> got(16, 0);
    ASSERT_EQ(rdb_find(t, 1, got.data(), 0), 1);
    EXPECT_EQ(head_of(got.data()).rel, 70);
    EXPECT_EQ(head_of(got.data()).abs, 100);
}

TEST_F(BulkTest, ALongListOfInsertsRunsWholeInOneTransaction) {
    ASSERT_EQ(errors("create table many (n int);", 1), std::vector<int>{0});
    constexpr int kInserts = 3000;
    std::string text = "begin;";
    for (int i = 0; i < kInserts; ++i)
        text += "insert into many values (" + std::to_string(i) + ");";
    const std::vector<int> e = errors(text, kInserts + 1);
    ASSERT_EQ(static_cast<int>(e.size()), kInserts + 1);
    EXPECT_EQ(std::count(e.begin(), e.end(), 0), kInserts + 1);
    // What an open transaction holds for the others to see busy does not grow with the
    // records it adds.
    if (zt_e2e::on_postgresql()) {
        EXPECT_LT(advisory_locks(), 10);
    }
    // Another link sees the new records busy until the commit.
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    rdb_table_t *seen = rdb_open(other, "many");
    ASSERT_NE(seen, nullptr) << qor_errstr();
    std::vector<uint8_t> out(16 * 4);
    EXPECT_EQ(rdb_find(seen, 4, out.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    ASSERT_EQ(errors("commit;", 1), std::vector<int>{0});
    EXPECT_EQ(count("select n from many;"), kInserts);
    rdb_close(seen);
    rdb_unlink(other);
}

// A batch that PostgreSQL refuses part way (a text it cannot hold, in its middle) leaves
// nothing of itself: the count, the record numbers and the capacity go on as if it had
// never been sent.
TEST_F(BulkTest, ABatchRefusedPartWayLeavesNothingOfItself) {
    if (!zt_e2e::on_postgresql())
        GTEST_SKIP() << "SQLite keeps the bytes of a text as they are given";
    rdb_item_t items[] = {item("S", STRING, 8), item("N", INT, 4)};
    rdb_table_t *t = rdb_create(link_, "halves", 100, 2, items);
    ASSERT_NE(t, nullptr) << qor_errstr();
    const int size = t->t_recsize;
    auto batch_of = [&](int first, int count, int bad) {
        std::vector<uint8_t> out(std::size_t(size) * count, 0);
        for (int r = 0; r < count; ++r) {
            const int32_t n = first + r;
            rdb_set(t, out.data() + std::size_t(r) * size, "N", &n);
            char text[8] = "ok";
            if (r == bad) std::memcpy(text, "a\xff", 3);
            rdb_set(t, out.data() + std::size_t(r) * size, "S", text);
        }
        return out;
    };
    std::vector<uint8_t> good = batch_of(0, 300, -1);
    ASSERT_EQ(rdb_insert(t, 300, good.data(), 0, nullptr, 0), 0) << qor_errstr();
    const int capacity = t->t_max;
    std::vector<uint8_t> bad = batch_of(300, 500, 250);
    EXPECT_EQ(rdb_insert(t, 500, bad.data(), 0, nullptr, 0), -1);
    EXPECT_EQ(qor_errno, rdb::E_INVAL);
    EXPECT_EQ(count("select N from halves where N >= 300;"), 0);
    std::vector<uint8_t> next = batch_of(300, 200, -1);
    ASSERT_EQ(rdb_insert(t, 200, next.data(), 0, nullptr, 0), 0) << qor_errstr();
    EXPECT_EQ(t->t_count, 500);
    EXPECT_GE(t->t_max, capacity);
    EXPECT_EQ(count("select N from halves;"), 500);
    ASSERT_EQ(rdb_seek(t, 300), 0);
    std::vector<uint8_t> got(std::size_t(size) * 200, 0);
    ASSERT_EQ(rdb_find(t, 200, got.data(), 0), 200) << qor_errstr();
    for (int r = 0; r < 200; ++r) {
        int32_t n = -1;
        int len = 0;
        rdb_get(t, got.data() + std::size_t(r) * size, "N", &n, &len);
        EXPECT_EQ(n, 300 + r);
        EXPECT_EQ(head_of(got.data() + std::size_t(r) * size).rel, 300 + r);
        EXPECT_EQ(head_of(got.data() + std::size_t(r) * size).abs, 300 + r);
    }
}

// Two front-ends on one schema: what one's open transaction changed is busy for the
// other through the store alone.
class BulkFrontEndsTest : public BulkTest {
  protected:
    void SetUp() override {
        if (!zt_e2e::on_postgresql())
            GTEST_SKIP() << "two front-ends need the PostgreSQL store (ZT_TEST_STORE=postgresql)";
        BulkTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        other_ = std::make_unique<zt_e2e::ServerProcess>("ZTB", std::vector<std::string>{},
                                                         server_->schema());
        ASSERT_GT(other_->port(), 0) << other_->ready_line();
        lb_ = rdb_link("CLIENT", "ZTB");
        ASSERT_NE(lb_, nullptr);
    }
    void TearDown() override {
        if (lb_ != nullptr) {
            while (rdb_table_t *t = rdb::first_table(lb_)) rdb_close(t);
            rdb_unlink(lb_);
        }
        other_.reset();
        BulkTest::TearDown();
    }
    // A table `rows` of `count` records n = 0, 1, ..., committed here, and its opening on
    // the other front-end.
    void make_rows(int count, rdb_table_t **seen) {
        ASSERT_EQ(errors("create table rows (n int);", 1), std::vector<int>{0});
        rdb_table_t *t = rdb_open(link_, "rows");
        ASSERT_NE(t, nullptr) << qor_errstr();
        std::vector<uint8_t> batch(std::size_t{16} * static_cast<std::size_t>(count), 0);
        for (int32_t i = 0; i < count; ++i) rdb_set(t, batch.data() + 16 * i, "n", &i);
        ASSERT_EQ(rdb_insert(t, count, batch.data(), 0, nullptr, 0), 0) << qor_errstr();
        *seen = rdb_open(lb_, "rows");
        ASSERT_NE(*seen, nullptr) << qor_errstr();
    }
    // Whether record number `at` of `t` is busy to a find that does not wait.
    static bool busy_at(rdb_table_t *t, int at) {
        std::vector<uint8_t> out(static_cast<std::size_t>(t->t_recsize));
        if (rdb_seek(t, at) != 0) return false;
        return rdb_find(t, 1, out.data(), RDB_NOWAIT) == -1 && qor_errno == rdb::E_RBUSY;
    }

    std::unique_ptr<zt_e2e::ServerProcess> other_;
    rdb_link_t *lb_ = nullptr;
};

TEST_F(BulkFrontEndsTest, ManyRecordsChangedInOneTransactionAreBusyForTheOtherFrontEnd) {
    constexpr int kRows = 3000;
    rdb_table_t *seen = nullptr;
    ASSERT_NO_FATAL_FAILURE(make_rows(kRows, &seen));
    struct Case {
        const char *change;
        std::vector<int> busy, free;
    };
    const Case cases[] = {
        // A few records: only those.
        {"update rows set n = -1 where n >= 1000 and n < 1003;", {1000, 1002}, {999, 1003}},
        // Many records: every one of them, the first as much as the last.
        {"update rows set n = n + 1;", {0, kRows / 2, kRows - 1}, {}},
        {"delete from rows where n >= 0;", {0, kRows - 1}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_EQ(errors(std::string("begin;") + c.change, 2), (std::vector<int>{0, 0}));
        EXPECT_LT(advisory_locks(), 10);
        for (int at : c.busy) EXPECT_TRUE(busy_at(seen, at)) << at;
        for (int at : c.free) EXPECT_FALSE(busy_at(seen, at)) << at;
        ASSERT_EQ(errors("rollback;", 1), std::vector<int>{0});
        for (int at : c.busy) EXPECT_FALSE(busy_at(seen, at)) << at;
    }
}

// Finds of many records at once see what the other front-end's open transaction has
// changed or added wherever it lies in their batch, and only while it is open; a find
// refused keeps its position.
TEST_F(BulkFrontEndsTest, LargeFindsSeeRecordsBusyOnTheOtherFrontEndAnywhereInTheirBatch) {
    constexpr int kRows = 3000;
    constexpr int kBatch = 1000;
    rdb_table_t *seen = nullptr;
    ASSERT_NO_FATAL_FAILURE(make_rows(kRows, &seen));
    std::vector<uint8_t> out(std::size_t{16} * kBatch);
    struct Case {
        const char *change;
        int busy_batch;  // the first batch that meets it
    };
    // Three full batches, then the find that reaches the end and finds nothing more.
    constexpr int kFinds = kRows / kBatch + 1;
    const Case cases[] = {
        {"update rows set n = -1 where n = 1500;", 1},
        {"update rows set n = -1 where n = 999;", 0},  // the last of a batch
        {"delete from rows where n = 2000;", 2},       // the first of a batch
        {"insert into rows values (7);", 3},           // after the last: what reaches the end
    };
    auto expect_batch = [&](int b, int n) {
        EXPECT_EQ(n, b < kRows / kBatch ? kBatch : 0) << b << ": " << qor_errstr();
        if (n > 0) {
            EXPECT_EQ(head_of(out.data()).rel, b * kBatch) << b;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        ASSERT_EQ(rdb_rewind(seen), 0);
        ASSERT_EQ(errors(std::string("begin;") + c.change, 2), (std::vector<int>{0, 0}));
        for (int b = 0; b <= c.busy_batch; ++b) {
            const int n = rdb_find(seen, kBatch, out.data(), RDB_NOWAIT);
            if (b < c.busy_batch) {
                expect_batch(b, n);
                continue;
            }
            EXPECT_EQ(n, -1) << b;
            EXPECT_EQ(qor_errno, rdb::E_RBUSY) << b;
        }
        ASSERT_EQ(errors("rollback;", 1), std::vector<int>{0});
        // Ended: the refused batch, and every one after it, comes back in order.
        for (int b = c.busy_batch; b < kFinds; ++b)
            expect_batch(b, rdb_find(seen, kBatch, out.data(), RDB_NOWAIT));
    }
}

}  // namespace
}  // namespace server_test
