// Two ztServer front-ends on one PostgreSQL schema: tables made and dropped through one
// are known to the other, a commit through one is seen by the other's next find, and
// clients writing through both at once lose, double and share nothing.
#include <algorithm>
#include <set>

#include "server_test.h"

namespace server_test {
namespace {

class FrontEndsTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why =
                zt_e2e::postgresql_missing("two front-ends need the PostgreSQL store");
            !why.empty())
            GTEST_SKIP() << why;
        zt_e2e::init_client_process("server_e2e_tests");
        // A write parked behind the other front-end's lock gives up soon: the clients
        // below send it again.
        a_ = std::make_unique<zt_e2e::ServerProcess>("ZTA", std::vector<std::string>{"-t", "2"});
        ASSERT_GT(a_->port(), 0) << a_->ready_line();
        b_ = std::make_unique<zt_e2e::ServerProcess>("ZTB", std::vector<std::string>{"-t", "2"},
                                                     a_->schema());
        ASSERT_GT(b_->port(), 0) << b_->ready_line();
        la_ = rdb_link("CLIENT", "ZTA");
        lb_ = rdb_link("CLIENT", "ZTB");
        ASSERT_NE(la_, nullptr);
        ASSERT_NE(lb_, nullptr);
    }
    void TearDown() override {
        for (rdb_link_t *l : {la_, lb_}) {
            if (l == nullptr) continue;
            while (rdb_table_t *t = rdb::first_table(l)) rdb_close(t);
            rdb_unlink(l);
        }
    }

    static rdb_table_t *create_people(rdb_link_t *link, const char *name) {
        rdb_item_t items[] = {item("NAME", STRING, 10), item("ID", INT, 4), item("VAL", LONG, 8)};
        return rdb_create(link, name, 10, 3, items);
    }
    // The error code of each reply of a statement list.
    static std::vector<int> sql(rdb_link_t *link, const std::string &text, int statements) {
        std::vector<int> codes;
        for (const Bytes &r : run_sql(link->l_port, text, statements))
            codes.push_back(head(r).h_err);
        return codes;
    }
    static bool listed(rdb_link_t *link, const std::string &name) {
        uint8_t *reply = nullptr;
        if (rdb_list(link, &reply) != 0) return false;
        const int n = rdb::list_count(reply);
        bool found = false;
        for (int i = 0; i < n; ++i)
            found = found || std::string(rdb::list_entry_name(reply, i),
                                         strnlen(rdb::list_entry_name(reply, i),
                                                 rdb::LIST_NAME_WIDTH)) == name;
        qor_free(reply);
        return found;
    }

    std::unique_ptr<zt_e2e::ServerProcess> a_, b_;
    rdb_link_t *la_ = nullptr;
    rdb_link_t *lb_ = nullptr;
};

TEST_F(FrontEndsTest, TablesMadeAndDroppedThroughOneAreKnownToTheOther) {
    rdb_table_t *ta = create_people(la_, "people");
    ASSERT_NE(ta, nullptr) << qor_errstr();
    ASSERT_EQ(ServerTest::insert_people(ta, 0, 5), 0);
    EXPECT_TRUE(listed(lb_, "people"));
    rdb_table_t *tb = rdb_open(lb_, "people");
    ASSERT_NE(tb, nullptr) << qor_errstr();
    EXPECT_EQ(tb->t_count, 5);
    EXPECT_EQ(tb->t_recsize, 36);
    ASSERT_EQ(rdb_close(tb), 0);
    ASSERT_EQ(rdb_close(ta), 0);

    ASSERT_EQ(rdb_drop(lb_, "people"), 0) << qor_errstr();
    EXPECT_FALSE(listed(la_, "people"));
    EXPECT_EQ(rdb_open(la_, "people"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);

    // Made again, with another layout, through the other front-end.
    ASSERT_EQ(sql(lb_, "create table people (a int, b char(4));", 1), std::vector<int>{0});
    EXPECT_EQ(sql(la_, "insert into people values (1, 'one');", 1), std::vector<int>{0});
    ta = rdb_open(la_, "people");
    ASSERT_NE(ta, nullptr) << qor_errstr();
    EXPECT_EQ(ta->t_items->n, 2);
    EXPECT_EQ(ta->t_count, 1);
    // A name made elsewhere is not taken twice.
    EXPECT_EQ(sql(la_, "drop table people;", 1), std::vector<int>{rdb::E_TBUSY});
    EXPECT_EQ(sql(la_, "create table people (c int);", 1), std::vector<int>{rdb::E_EXIST});
}

TEST_F(FrontEndsTest, AnOpeningOfATableMadeAgainElsewhereFindsItGone) {
    rdb_table_t *ta = create_people(la_, "moved");
    ASSERT_NE(ta, nullptr) << qor_errstr();
    ASSERT_EQ(ServerTest::insert_people(ta, 0, 3), 0);
    // The other front-end knows nothing of this opening.
    ASSERT_EQ(sql(lb_, "drop table moved; create table moved (x char(36));", 2),
              (std::vector<int>{0, 0}));
    ASSERT_EQ(sql(lb_, "insert into moved values ('not a person');", 1), std::vector<int>{0});
    // Whatever this front-end learns meanwhile, the old opening never reads the new rows
    // with the old layout.
    EXPECT_TRUE(listed(la_, "moved"));
    std::vector<uint8_t> out(36 * 4);
    EXPECT_EQ(rdb_find(ta, 4, out.data(), 0), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    rdb_table_t *fresh = rdb_open(la_, "moved");
    ASSERT_NE(fresh, nullptr) << qor_errstr();
    EXPECT_EQ(fresh->t_items->n, 1);
    ASSERT_EQ(rdb_find(fresh, 4, out.data(), 0), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data() + 12)), "not a person");
}

TEST_F(FrontEndsTest, ACommitThroughOneIsSeenByTheOthersNextFind) {
    ASSERT_EQ(sql(la_, "create table seen (n int);", 1), std::vector<int>{0});
    rdb_table_t *tb = rdb_open(lb_, "seen");
    ASSERT_NE(tb, nullptr) << qor_errstr();
    ASSERT_EQ(sql(la_, "begin; insert into seen values (1); insert into seen values (2);", 3),
              (std::vector<int>{0, 0, 0}));
    std::vector<uint8_t> out(16 * 4);
    // What the other's open transaction added is busy at the end, as on one front-end.
    EXPECT_EQ(rdb_find(tb, 4, out.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    ASSERT_EQ(sql(la_, "commit;", 1), std::vector<int>{0});
    ASSERT_EQ(rdb_find(tb, 4, out.data(), 0), 2);
    EXPECT_EQ(port::get_i32(out.data() + 12), 1);
    EXPECT_EQ(port::get_i32(out.data() + 16 + 12), 2);
    // And a rollback through one leaves the other's view as it was.
    ASSERT_EQ(sql(la_, "begin; insert into seen values (3); rollback;", 3),
              (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(rdb_number(tb, 1), 2);
}

// One client: `batches` inserts of 50 records with ids index * 100000 + i.  An insert
// refused because the table stayed locked (by the other front-end's writers) wrote
// nothing and is sent again.
int insert_client(const char *server, int index, int batches) {
    zt_e2e::init_client_process("insert_client");
    rdb_link_t *link = rdb_link("CLIENT", server);
    if (link == nullptr) return 10;
    rdb_table_t *t = rdb_open(link, "shared");
    if (t == nullptr) return 11;
    for (int b = 0; b < batches; ++b) {
        int tries = 0;
        while (ServerTest::insert_people(t, index * 100000 + b * 50, 50) != 0) {
            if (qor_errno != rdb::E_LOCKED || ++tries > 20) return 12;
        }
    }
    if (rdb_close(t) != 0 || rdb_unlink(link) != 0) return 13;
    return 0;
}

TEST_F(FrontEndsTest, EightClientsOnEachFrontEndLoseDoubleAndShareNothing) {
    constexpr int kClients = 16;
    constexpr int kBatches = 10;
    rdb_table_t *t = create_people(la_, "shared");
    ASSERT_NE(t, nullptr) << qor_errstr();
    run_clients(kClients,
                [](int c) { return insert_client(c % 2 == 0 ? "ZTA" : "ZTB", c + 1, kBatches); });
    constexpr int kTotal = kClients * kBatches * 50;
    EXPECT_EQ(rdb_number(t, 1), kTotal);
    std::set<int32_t> ids;
    std::set<int32_t> slots;
    std::vector<uint8_t> out(36 * 1000);
    ASSERT_EQ(rdb_rewind(t), 0);
    for (;;) {
        const int n = rdb_find(t, 1000, out.data(), 0);
        ASSERT_GE(n, 0) << qor_errstr();
        if (n == 0) break;
        for (int i = 0; i < n; ++i) {
            ids.insert(ServerTest::id_of(out.data() + 36 * i));
            slots.insert(ServerTest::head_of(out.data() + 36 * i).abs);
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTotal));
    EXPECT_EQ(slots.size(), static_cast<std::size_t>(kTotal));
    for (int c = 1; c <= kClients; ++c)
        for (int i = 0; i < kBatches * 50; i += 97)
            EXPECT_EQ(ids.count(c * 100000 + i), 1u) << c << " " << i;
    // Both front-ends count the same.
    rdb_table_t *tb = rdb_open(lb_, "shared");
    ASSERT_NE(tb, nullptr);
    EXPECT_EQ(tb->t_count, kTotal);
    EXPECT_GE(tb->t_max, kTotal);
}

}  // namespace
}  // namespace server_test
