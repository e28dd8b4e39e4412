// Record numbers and counts the server reuses between requests stay right when rows
// change under them: after another link's commit, a rollback, and deletes through SQL.
#include <vector>

#include "server_test.h"
#include "sql/sql.h"

namespace {

using server_test::ServerTest;

class CountsTest : public ServerTest {
  protected:
    // The rel of every record from the start, in batches of `batch`.
    std::vector<int32_t> rels(rdb_table_t *t, int batch) {
        std::vector<int32_t> out;
        EXPECT_EQ(rdb_rewind(t), 0);
        std::vector<uint8_t> buf(static_cast<size_t>(batch) * 36);
        for (int n; (n = rdb_find(t, batch, buf.data(), 0)) > 0;) {
            for (int i = 0; i < n; ++i) out.push_back(head_of(buf.data() + 36 * i).rel);
        }
        return out;
    }
    static std::vector<int32_t> iota(int n) {
        std::vector<int32_t> v(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
        return v;
    }
};

TEST_F(CountsTest, InsertCountsFollowOtherLinksAndRollbacks) {
    rdb_table_t *t = create_people();
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> rec(36 * 5, 0);
    ASSERT_EQ(rdb_insert(t, 5, rec.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_count, 5);
    EXPECT_EQ(head_of(rec.data()).rel, 0);

    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    rdb_table_t *t2 = rdb_open(other, "people");
    ASSERT_EQ(insert_people(t2, 100, 3), 0);  // committed by another connection
    rdb_close(t2);
    ASSERT_EQ(rdb_insert(t, 1, rec.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_count, 9);
    EXPECT_EQ(head_of(rec.data()).rel, 8);

    ASSERT_EQ(sql_execute(link_, "begin;"), 0);
    ASSERT_EQ(rdb_insert(t, 4, rec.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_count, 13);
    ASSERT_EQ(sql_execute(link_, "rollback;"), 0);
    ASSERT_EQ(rdb_insert(t, 1, rec.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_count, 10);  // the rolled back four are not counted
    EXPECT_EQ(head_of(rec.data()).rel, 9);

    ASSERT_EQ(sql_execute(link_, "delete from people where ID >= 100;"), 0);
    ASSERT_EQ(rdb_insert(t, 1, rec.data(), 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_count, 8);
    rdb_unlink(other);
}

TEST_F(CountsTest, RecordNumbersOfFindsFollowChanges) {
    rdb_table_t *t = create_people("people", 100);
    ASSERT_EQ(insert_people(t, 0, 30), 0);
    EXPECT_EQ(rels(t, 7), iota(30));

    // A delete at the front between two finds renumbers what follows.
    ASSERT_EQ(rdb_rewind(t), 0);
    std::vector<uint8_t> buf(36 * 10);
    ASSERT_EQ(rdb_find(t, 10, buf.data(), 0), 10);
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(sql_execute(other, "delete from people where ID < 5;"), 0);
    ASSERT_EQ(rdb_find(t, 10, buf.data(), 0), 10);
    EXPECT_EQ(head_of(buf.data()).rel, 5);
    EXPECT_EQ(id_of(buf.data()), 10);

    ASSERT_EQ(sql_execute(link_, "begin;"), 0);
    ASSERT_EQ(sql_execute(link_, "delete from people where ID < 8;"), 0);
    EXPECT_EQ(rels(t, 4), iota(22));
    ASSERT_EQ(sql_execute(link_, "rollback;"), 0);
    EXPECT_EQ(rels(t, 4), iota(25));
    rdb_unlink(other);
}

}  // namespace
