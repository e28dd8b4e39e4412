// Statement lists (request 37) against a real server: one reply per statement, result
// tables fetched with find, and the SQL a user expects.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "server_test.h"

namespace server_test {
namespace {

class SqlTest : public ServerTest {
  protected:
    std::vector<Bytes> sql(const std::string &text, int expected) {
        return run_sql(link_->l_port, text, expected);
    }
    // Runs a list whose statements must all succeed.
    void ok(const std::string &text, int expected) {
        std::vector<Bytes> r = sql(text, expected);
        ASSERT_EQ(static_cast<int>(r.size()), expected) << text;
        for (const Bytes &b : r) ASSERT_EQ(head(b).h_err, 0) << text;
    }
    // The records of a select, each as the values of its items printed as text.
    std::vector<std::string> rows(const std::string &select) {
        std::vector<Bytes> r = sql(select, 1);
        EXPECT_EQ(r.size(), 1u);
        if (r.size() != 1) return {};
        EXPECT_EQ(head(r[0]).h_cmd, RDB_OPEN) << head(r[0]).h_err;
        if (head(r[0]).h_cmd != RDB_OPEN) return {};
        rdb_table_t *t = adopt_result(link_, r[0]);
        std::vector<uint8_t> buf(static_cast<size_t>(t->t_recsize) * (t->t_count + 1));
        const int n = t->t_count > 0 ? rdb_find(t, t->t_count, buf.data(), 0) : 0;
        EXPECT_EQ(n, t->t_count);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            const uint8_t *rec = buf.data() + static_cast<size_t>(t->t_recsize) * i;
            std::string line;
            for (int k = 0; k < t->t_items->n; ++k) {
                const rdb_item_t &it = t->t_items->item[k];
                const uint8_t *v = rec + it.off;
                if (!line.empty()) line += ",";
                char b[64];
                switch (it.type) {
                    case INT:
                        line += std::to_string(port::get_i32(v));
                        break;
                    case FLOAT: {
                        std::snprintf(b, sizeof b, "%g", port::get_float(v));
                        line += b;
                        break;
                    }
                    case LONG:
                        line += std::to_string(static_cast<int64_t>(port::get_le64(v)));
                        break;
                    case ULONG:
                        line += std::to_string(port::get_le64(v));
                        break;
                    case HEX:
                    case UINT:
                        line += std::to_string(port::get_le32(v));
                        break;
                    case STRING:
                        line += std::string(reinterpret_cast<const char *>(v),
                                            strnlen(reinterpret_cast<const char *>(v),
                                                    static_cast<size_t>(it.len)));
                        break;
                    default:
                        line += "?";
                }
            }
            out.push_back(line);
        }
        last_heads_.clear();
        for (int i = 0; i < n; ++i)
            last_heads_.push_back(
                rdb::get_rec_head(buf.data() + static_cast<size_t>(t->t_recsize) * i));
        last_items_.assign(t->t_items->item, t->t_items->item + t->t_items->n);
        EXPECT_EQ(rdb_close(t), 0);
        return out;
    }
    void make_people() {
        ok("create table people (id int, name char(8), score float, big long);"
           "insert into people values (1, 'ann', 2.5, -7);"
           "insert into people values (2, 'bob', -1.25, 8000000000);"
           "insert into people (name, id) values ('pat', 3);",
           4);
    }
    // The code of the last reply to a list (0: every statement succeeded).
    int code_of(const std::string &text) {
        std::vector<Bytes> r =
            sql(text, static_cast<int>(std::count(text.begin(), text.end(), ';')));
        EXPECT_FALSE(r.empty()) << text;
        return r.empty() ? -1 : head(r.back()).h_err;
    }
    std::vector<rdb_rec_head_t> last_heads_;
    std::vector<rdb_item_t> last_items_;
};

using Lines = std::vector<std::string>;

TEST_F(SqlTest, StatementsWithoutAResultAnswerTheRowsAffected) {
    std::vector<Bytes> r = sql("create table t (a int); insert into t values (5);", 2);
    ASSERT_EQ(r.size(), 2u);
    for (const Bytes &b : r) {
        EXPECT_EQ(head(b).h_cmd, RDB_SQL);
        EXPECT_EQ(b.size(), 44u);
    }
    EXPECT_EQ(i32(r[1], 40), 1);
}

TEST_F(SqlTest, CreateTableMapsTypeNamesToItems) {
    ok("create table m (h hex, i integer, u unsigned, f real, l bigint, ul ulong, "
       "c char(5), v varchar(9), s string(3), t text);",
       1);
    rdb_table_t *t = rdb_open(link_, "m");
    ASSERT_NE(t, nullptr);
    struct Want {
        const char *attr;
        int type;
        int len;
    };
    const Want want[] = {{"hex", HEX, 4},      {"integer", INT, 4},    {"unsigned", UINT, 4},
                         {"real", FLOAT, 4},   {"bigint", LONG, 8},    {"ulong", ULONG, 8},
                         {"char", STRING, 5},  {"varchar", STRING, 9}, {"string", STRING, 3},
                         {"text", STRING, 256}};
    ASSERT_EQ(t->t_items->n, 10);
    int off = 12;
    for (int i = 0; i < 10; ++i) {
        const rdb_item_t &it = t->t_items->item[i];
        EXPECT_STREQ(it.attr, want[i].attr);
        EXPECT_EQ(it.type, want[i].type);
        EXPECT_EQ(it.len, want[i].len);
        EXPECT_EQ(it.off, off);
        off += rdb::item_size(it.len);
    }
    EXPECT_EQ(t->t_recsize, off);
}

TEST_F(SqlTest, SelectAllGivesEveryRecordInInsertOrder) {
    make_people();
    EXPECT_EQ(rows("select * from people;"),
              (Lines{"1,ann,2.5,-7", "2,bob,-1.25,8000000000", "3,pat,0,0"}));
    ASSERT_EQ(last_heads_.size(), 3u);
    EXPECT_EQ(last_heads_[2].rel, 2);
    EXPECT_EQ(last_heads_[2].abs, 2);
    EXPECT_EQ(last_heads_[2].stat, 1u);
    ASSERT_EQ(last_items_.size(), 4u);
    EXPECT_STREQ(last_items_[1].attr, "char");
}

TEST_F(SqlTest, SelectListAliasesWhereAndOrder) {
    make_people();
    EXPECT_EQ(
        rows("select name as who, id from people where id > 1 or score > 2 order by id desc;"),
        (Lines{"pat,3", "bob,2", "ann,1"}));
    EXPECT_STREQ(last_items_[0].name, "who");
    EXPECT_EQ(last_items_[0].off, 12);
    EXPECT_EQ(last_items_[1].off, 20);
    EXPECT_EQ(rows("select p.id from people p where p.id >= 2 and name <> 'bob';"), (Lines{"3"}));
    EXPECT_EQ(rows("select id from people where name like 'b%';"), (Lines{"2"}));
    EXPECT_EQ(rows("select id from people where name like 'B%';"), Lines{});
    EXPECT_EQ(rows("select id from people where name not like 'b%' order by id;"),
              (Lines{"1", "3"}));
}

TEST_F(SqlTest, LikeHonoursItsEscapeCharacter) {
    ok("create table w (s char(8)); insert into w values ('a_b'); insert into w values ('axb');",
       3);
    EXPECT_EQ(rows("select s from w where s like 'a!_b' escape '!';"), (Lines{"a_b"}));
    EXPECT_EQ(rows("select s from w where s like 'a_b' order by s;"), (Lines{"a_b", "axb"}));
}

TEST_F(SqlTest, SelectFromSeveralTables) {
    make_people();
    ok("create table pets (owner int, pet char(8));"
       "insert into pets values (1, 'cat'); insert into pets values (3, 'dog');",
       3);
    EXPECT_EQ(
        rows("select p.name, q.pet from people p, pets q where p.id = q.owner order by q.pet;"),
        (Lines{"ann,cat", "pat,dog"}));
    ASSERT_EQ(last_heads_.size(), 2u);
    EXPECT_EQ(last_heads_[1].abs, 1);  // a join numbers its rows
}

TEST_F(SqlTest, UpdateComputesAndMarksRecordsUpdated) {
    make_people();
    std::vector<Bytes> r = sql("update people set id = (id + 1) * 2, name = 'x' where id < 3;", 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, 0);
    EXPECT_EQ(i32(r[0], 40), 2);
    EXPECT_EQ(rows("select id, name from people;"), (Lines{"4,x", "6,x", "3,pat"}));
    EXPECT_EQ(last_heads_[0].stat, 3u);
    EXPECT_EQ(last_heads_[2].stat, 1u);
}

TEST_F(SqlTest, DeleteLeavesHolesThatCompressCloses) {
    make_people();
    ok("insert into people (id) values (4);", 1);
    std::vector<Bytes> r = sql("delete from people where id = 1 or id = 3;", 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(i32(r[0], 40), 2);
    rdb_table_t *t = rdb_open(link_, "people");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(t->t_recsize) * 4);
    ASSERT_EQ(rdb_find(t, 4, buf.data(), 0), 2);
    EXPECT_EQ(rdb::get_rec_head(buf.data()).abs, 1);
    EXPECT_EQ(rdb::get_rec_head(buf.data() + t->t_recsize).abs, 3);
    EXPECT_EQ(rdb::get_rec_head(buf.data() + t->t_recsize).rel, 1);
    ASSERT_EQ(rdb_compress(t), 0) << qor_errstr();
    ASSERT_EQ(rdb_rewind(t), 0);
    ASSERT_EQ(rdb_find(t, 4, buf.data(), 0), 2);
    EXPECT_EQ(rdb::get_rec_head(buf.data()).abs, 0);
    EXPECT_EQ(rdb::get_rec_head(buf.data() + t->t_recsize).abs, 1);
    EXPECT_EQ(port::get_i32(buf.data() + t->t_recsize + 12), 4);
}

// A connection keeps the statements it has compiled.  A table dropped and made again
// under its name with other item types must be written and read by its new layout, not
// by statements compiled for the old one.
TEST_F(SqlTest, TableMadeAgainUnderItsNameTakesItsNewLayout) {
    ok("create table t (a int, b int); insert into t values (1, 2);", 2);
    EXPECT_EQ(rows("select * from t;"), (Lines{"1,2"}));
    ok("drop table t; create table t (a char(8), b long);"
       "insert into t values ('x', 9000000000);",
       3);
    EXPECT_EQ(rows("select * from t;"), (Lines{"x,9000000000"}));
}

// More tables than a connection keeps statements for, written and read in turn.
TEST_F(SqlTest, ManyTablesOnOneLinkKeepTheirOwnRows) {
    constexpr int kTables = 80;
    for (int i = 0; i < kTables; ++i) {
        const std::string n = std::to_string(i);
        ok("create table t" + n + " (a int); insert into t" + n + " values (" + n + ");", 2);
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kTables; ++i) {
            const std::string n = std::to_string(i);
            const std::string later = std::to_string(1000 + i);
            if (round == 1) ok("insert into t" + n + " values (" + later + ");", 1);
            const Lines want = round == 0 ? Lines{n} : Lines{n, later};
            ASSERT_EQ(rows("select a from t" + n + ";"), want) << n;
        }
    }
}

// The catalogue keeps when each table last changed; a change rolled back must not stand
// in for a later one within the same second.
TEST_F(SqlTest, ChangeTimeIsWrittenAgainAfterARollback) {
    ZT_SQLITE_ONLY("reads the catalogue of the database file");
    ok("create table t (a int);", 1);
    const time_t made = time(nullptr);
    while (time(nullptr) == made) usleep(10000);
    const time_t later = time(nullptr);
    ok("begin; insert into t values (1); rollback;", 3);
    ok("insert into t values (2);", 1);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(server_->db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT mtime FROM zt_catalog WHERE lower(name) = 't'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_GE(sqlite3_column_int64(st, 0), later);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(SqlTest, ViewsWithUnionAllAreListedAndSelectable) {
    make_people();
    ok("create table more (id int, name char(8)); insert into more values (9, 'zed');", 2);
    ok("create view everyone as select id, name from people where id < 3 "
       "union all select id, name from more;",
       1);
    EXPECT_EQ(rows("select * from everyone;"), (Lines{"1,ann", "2,bob", "9,zed"}));
    EXPECT_EQ(rows("select name from everyone where id > 1 order by id desc;"),
              (Lines{"zed", "bob"}));
    uint8_t *list = nullptr;
    ASSERT_EQ(rdb_list(link_, &list), 0);
    bool saw_view = false;
    for (int i = 0; i < port::get_i32(list + 40); ++i) {
        const char *entry = reinterpret_cast<char *>(list + 44 + RDB_LIST_ENTRY_SIZE * i);
        if (std::string(entry) == "everyone") saw_view = std::string(entry + 128) == "VIEW";
    }
    qor_free(list);
    EXPECT_TRUE(saw_view);
    // A table a view reads stays while the view does.
    for (const char *drop : {"drop table more;", "drop table people;"}) {
        const std::vector<Bytes> refused = sql(drop, 1);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(head(refused[0]).h_err, rdb::E_TBUSY) << drop;
    }
    EXPECT_EQ(rdb_drop(link_, "more"), -1);
    EXPECT_EQ(qor_errno, rdb::E_TBUSY);
    ok("drop view everyone;", 1);
    ok("drop table more;", 1);
    EXPECT_EQ(rdb_open(link_, "everyone"), nullptr);
}

// A failing statement ends the list: its error reply is the last reply.
struct ErrorCase {
    const char *label;
    const char *text;
    int replies_before;
    int err;
};

class SqlErrorTest : public SqlTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(SqlErrorTest, StopsTheListAtTheFirstFailingStatement) {
    const ErrorCase &c = GetParam();
    ok("create table t (a int, s char(4));", 1);
    std::vector<Bytes> r = sql(c.text, 10);
    ASSERT_EQ(static_cast<int>(r.size()), c.replies_before + 1);
    for (int i = 0; i < c.replies_before; ++i) EXPECT_EQ(head(r[static_cast<size_t>(i)]).h_err, 0);
    EXPECT_EQ(head(r.back()).h_err, c.err);
    EXPECT_EQ(head(r.back()).h_cmd, RDB_SQL);
    // Nothing more follows: the next reply on the link answers the next request.
    EXPECT_EQ(rdb_dump_poc(link_), 0);
    EXPECT_EQ(rows("select a from t;").size(), static_cast<size_t>(c.replies_before > 0 ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SqlErrorTest,
    testing::Values(
        ErrorCase{"parse_error", "select from;", 0, qor::code(M_SQL, 1)},
        ErrorCase{"unknown_column",
                  "insert into t values (1, 'a'); select nope from t; "
                  "insert into t values (2, 'b');",
                  1, rdb::E_ITEM},
        ErrorCase{"unknown_table", "insert into t values (1, 'a'); insert into nope values (1);", 1,
                  rdb::E_NOENT},
        ErrorCase{"table_exists", "insert into t values (1, 'a'); create table t (b int);", 1,
                  rdb::E_EXIST},
        ErrorCase{"unknown_insert_item", "insert into t (zz) values (1);", 0, rdb::E_ITEM},
        ErrorCase{"wrong_value_count", "insert into t values (1);", 0, rdb::E_INVAL},
        ErrorCase{"unknown_type", "create table u (a blob);", 0, rdb::E_INVAL},
        ErrorCase{"drop_missing", "drop table nope;", 0, rdb::E_NOENT}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(SqlTest, ATextWithoutItsTerminatorIsRefused) {
    Bytes req(45, 'x');
    rdb_head_init(req.data(), RDB_SQL, 45);
    ASSERT_EQ(p_request(link_->l_port, req.data(), 45), 0);
    Bytes r(40);
    int len = 40;
    ASSERT_EQ(p_response(link_->l_port, r.data(), &len), 0);
    EXPECT_EQ(head(r).h_err, rdb::E_INVAL);
}

TEST_F(SqlTest, ResultTablesAreNotListedAndCloseWithTheirUser) {
    make_people();
    std::vector<Bytes> r = sql("select * from people; select id from people;", 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(head(r[0]).h_cmd, RDB_OPEN);
    EXPECT_EQ(head(r[1]).h_cmd, RDB_OPEN);
    uint8_t *list = nullptr;
    ASSERT_EQ(rdb_list(link_, &list), 0);
    EXPECT_EQ(port::get_i32(list + 40), 1);
    qor_free(list);
    rdb_table_t *a = adopt_result(link_, r[0]);
    rdb_table_t *b = adopt_result(link_, r[1]);
    uint8_t dump[RDB_TABLE_DUMP_SIZE];
    ASSERT_EQ(rdb_dump_table(a, dump), 0);
    EXPECT_NE(port::get_le32(dump + 140) & 0x1000u, 0u);  // TMP
    EXPECT_EQ(rdb_close(a), 0);
    EXPECT_EQ(rdb_close(b), 0);
}

// A result far larger than one find reads back whole and in order, in finds whose
// pieces straddle the places its records are kept in, after a seek and record by record
// with dump; and it stays what the select saw while another link deletes, updates and
// inserts in its table.
TEST_F(SqlTest, ALargeResultReadsBackWholeAndInOrderWhateverOthersWrite) {
    constexpr int kRows = 100000;
    make_people_table(link_, "big", kRows);
    std::vector<Bytes> r = sql("select * from big;", 1);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(head(r[0]).h_cmd, RDB_OPEN) << head(r[0]).h_err;
    rdb_table_t *res = adopt_result(link_, r[0]);
    EXPECT_EQ(res->t_count, kRows);
    EXPECT_EQ(res->t_max, kRows);
    ASSERT_EQ(res->t_recsize, 36);

    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr) << qor_errstr();
    EXPECT_EQ(run_sql(other->l_port,
                      "delete from big where ID < 50000; update big set VAL = -1 where ID > 0;"
                      "insert into big values ('new', -5, 0);",
                      3)
                  .size(),
              3u);
    EXPECT_EQ(rdb_unlink(other), 0);

    // Record i of the result is the record in slot i, as the select saw it.
    const auto expect_record = [](const uint8_t *rec, int i) {
        const rdb_rec_head_t h = rdb::get_rec_head(rec);
        EXPECT_EQ(h.rel, i);
        EXPECT_EQ(h.abs, i);
        EXPECT_EQ(port::get_i32(rec + 24), i);
        EXPECT_EQ(static_cast<int64_t>(port::get_le64(rec + 28)), int64_t{i} * 1000);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec + 12)), "n" + std::to_string(i));
        return h.rel == i && port::get_i32(rec + 24) == i;
    };
    constexpr int kPiece = 7919;
    std::vector<uint8_t> buf(static_cast<std::size_t>(kPiece) * 36);
    int read = 0;
    for (int n; (n = rdb_find(res, kPiece, buf.data(), 0)) > 0; read += n) {
        ASSERT_EQ(n, std::min(kPiece, kRows - read));
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(expect_record(buf.data() + static_cast<std::size_t>(i) * 36, read + i));
    }
    EXPECT_EQ(read, kRows);
    for (int at : {0, 15, 16, 31, 32, 65535, 65536, 99997}) {
        ASSERT_EQ(rdb_seek(res, at), 0);
        const int n = rdb_find(res, 3, buf.data(), 0);
        ASSERT_EQ(n, std::min(3, kRows - at)) << at;
        for (int i = 0; i < n; ++i)
            expect_record(buf.data() + static_cast<std::size_t>(i) * 36, at + i);
        uint8_t slot_head[16];
        ASSERT_EQ(rdb_dump_record(res, at, slot_head, buf.data()), 0) << at;
        EXPECT_EQ(port::get_le32(slot_head), 0x1u);
        expect_record(buf.data(), at);
    }
    EXPECT_EQ(rdb_close(res), 0);
    EXPECT_EQ(rows("select ID from big where ID < 50001;"), (Lines{"50000", "-5"}));
}

// A large select of one table reads the rows its transaction sees, the same as a select
// that reads them in one piece (in an order of its own): its own rows not yet committed,
// and others' commits only as far as its transaction sees them.  Its rows on either side
// of the table's middle come in slot order.
TEST_F(SqlTest, ALargeSelectReadsWhatItsTransactionSees) {
    constexpr int kRows = 100000;
    make_people_table(link_, "big", kRows);
    EXPECT_EQ(rows("select ID from big where ID > 49996 and ID < 50003 or ID > 99998;"),
              (Lines{"49997", "49998", "49999", "50000", "50001", "50002", "99999"}));
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr) << qor_errstr();
    const auto others_insert = [&] {
        EXPECT_EQ(run_sql(other->l_port, "insert into big values ('late', -1, 0);", 1).size(), 1u);
    };
    const auto expect_as_in_one_piece = [&](int at_least, const char *when) {
        const int n = count("select * from big;");
        EXPECT_GE(n, at_least) << when;
        EXPECT_EQ(n, count("select * from big order by ID;")) << when;
    };
    // Read before another link commits, and after.
    ok("begin; select ID from big where ID = 0;", 2);
    others_insert();
    expect_as_in_one_piece(kRows, "read before the other's commit");
    ok("commit;", 1);
    expect_as_in_one_piece(kRows + 1, "outside a transaction");
    // Its own rows, not yet committed.
    ok("begin; insert into big values ('mine', -2, 0);", 2);
    expect_as_in_one_piece(kRows + 2, "with its own row");
    ok("rollback;", 1);
    // Begun, and another link commits before it reads.
    ok("begin;", 1);
    others_insert();
    expect_as_in_one_piece(kRows + 1, "begun before the other's commit");
    ok("commit;", 1);
    EXPECT_EQ(rdb_unlink(other), 0);
}

// ---------------------------------------------------------------------------------
// One meaning on every store: each of these runs on SQLite and on PostgreSQL.

// A view's columns are read by their place in its select list, whatever the order and
// whichever columns of the table it leaves out.
TEST_F(SqlTest, ViewColumnsAreTheColumnsTheirSelectNames) {
    ok("create table t (x int, a int); insert into t values (1, 2);"
       "create view v as select a, x from t; create view w as select a from t;"
       "create view j as select a as y from t where x = 1 union all select x as y from t;",
       5);
    EXPECT_EQ(rows("select a from v;"), (Lines{"2"}));
    EXPECT_EQ(rows("select a, x from v where a = 2;"), (Lines{"2,1"}));
    EXPECT_EQ(rows("select * from v;"), (Lines{"2,1"}));
    EXPECT_EQ(rows("select * from w;"), (Lines{"2"}));
    EXPECT_EQ(rows("select y from j order by y;"), (Lines{"1", "2"}));
}

// A statement that fails inside a transaction undoes only itself: what came before and
// after it commits, and the link goes on.
TEST_F(SqlTest, AFailedStatementInsideATransactionUndoesOnlyItself) {
    ok("create table w (v ulong); insert into w values (18446744073709551615);"
       "create table t (x int, a int, s char(4)); begin; insert into t values (1, 1, 'p');",
       5);
    const char *failing[] = {
        "select * from t where a like '1%';",       // refused while translated
        "insert into t values (3, 3, 'toolong');",  // refused before the store
        "update t set a = a / (x - 1);",            // fails in the store, row changed first
        "update t set a = a * 99999999999;",        // does not fit the item it lands in
    };
    for (const char *text : failing) EXPECT_EQ(code_of(text), rdb::E_INVAL) << text;
    EXPECT_EQ(rows("select v from w where v > 0;"), (Lines{"18446744073709551615"}));
    ok("insert into t values (2, 2, 'q'); commit;", 2);
    EXPECT_EQ(rows("select x, a, s from t;"), (Lines{"1,1,p", "2,2,q"}));
    ok("create table u (b int); insert into u values (7);", 2);
    EXPECT_EQ(rows("select b from u;"), (Lines{"7"}));
}

// An expression without a value (division by zero, overflow) refuses the statement on
// every store and writes nothing; rows the WHERE leaves out are never computed for SET.
TEST_F(SqlTest, AnExpressionWithoutAValueRefusesTheStatement) {
    ok("create table t (s string(5), a int, l long, f float, d int);"
       "insert into t values ('abc', 0, 9000000000000000000, 1.5, 1);",
       2);
    struct Case {
        const char *text;
        int err;
    };
    const Case cases[] = {
        {"update t set s = 1 / a;", rdb::E_INVAL},  // a number into a string item
        {"update t set a = 1 / a;", rdb::E_INVAL},
        {"update t set l = l + l;", rdb::E_INVAL},
        {"update t set l = l * 2 - l;", rdb::E_INVAL},  // overflows on the way
        {"update t set f = f / 0;", rdb::E_INVAL},
        {"update t set a = 2147483647 + 1;", rdb::E_INVAL},                // beyond the item
        {"update t set l = f * 1000000000000000.0 + 0.5;", rdb::E_INVAL},  // a fraction far out
        {"update t set a = 1 / 0 where d = 99;", 0},                       // no row reaches it
        {"update t set f = f / 0 where d = 99;", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(code_of(c.text), c.err) << c.text;
    EXPECT_EQ(rows("select s, a, l, f from t;"), (Lines{"abc,0,9000000000000000000,1.5"}));
    // Integer arithmetic stays integer, and divides towards zero.
    ok("update t set a = (0 - 7) / 2, l = l / 1000 * 3;", 1);
    EXPECT_EQ(rows("select a, l from t;"), (Lines{"-3,27000000000000000"}));
}

// LIKE: no escape character unless ESCAPE names one, a pattern ending in its escape
// character is refused, case and bytes count, '_' is one character.
TEST_F(SqlTest, LikeHasOneRuleOnEveryStore) {
    ok("create table w (s char(8));"
       "insert into w values ('b\\c'); insert into w values ('b%'); insert into w values ('B%');"
       "insert into w values ('bx'); insert into w values ('\xc3\xa9t\xc3\xa9');",
       6);
    struct Case {
        const char *where;
        Lines want;
    };
    const Case cases[] = {
        {"s like 'b\\%'", Lines{"b\\c"}},
        {"s like 'b!%' escape '!'", Lines{"b%"}},
        {"s like 'b%' escape '!'", Lines{"b\\c", "b%", "bx"}},
        {"s like 'B%'", Lines{"B%"}},
        {"s like '_x'", Lines{"bx"}},
        {"s like '_t_'", Lines{"\xc3\xa9t\xc3\xa9"}},
        {"s not like 'b%'", Lines{"B%", "\xc3\xa9t\xc3\xa9"}},
        {"s like 'b!!' escape '!'", Lines{}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rows(std::string("select s from w where ") + c.where + ";"), c.want) << c.where;
    for (const char *bad : {"s like 'b!' escape '!'", "s like 'b!!!' escape '!'",
                            "s like 'b%' escape '!!'", "s not like '%!' escape '!'"})
        EXPECT_EQ(code_of(std::string("select s from w where ") + bad + ";"), rdb::E_INVAL) << bad;
    // A view whose condition uses LIKE is read as any other.
    ok("create view bv as select s from w where s like 'b%';", 1);
    EXPECT_EQ(rows("select * from bv;"), (Lines{"b\\c", "b%", "bx"}));
}

// Numbers compare with numbers, texts with texts; a statement that mixes them is refused
// on every store.
TEST_F(SqlTest, ValuesOfDifferentKindsNeverMeet) {
    ok("create table t (a int, s char(4), f float); insert into t values (1, '1', 2.5);", 2);
    for (const char *bad : {"select a from t where a like '1%';", "select a from t where a = '1';",
                            "select a from t where s = 1;", "select a from t where f < '2.5';",
                            "select a from t where s > a;", "update t set a = s;",
                            "update t set s = a;", "update t set s = s + 1;",
                            "update t set a = '2';", "insert into t values ('1', '1', 1);"})
        EXPECT_EQ(code_of(bad), rdb::E_INVAL) << bad;
    EXPECT_EQ(rows("select a from t where a = 1 and s = '1' and f < 3 and f > 2.25;"),
              (Lines{"1"}));
    EXPECT_EQ(rows("select a, s, f from t;"), (Lines{"1,1,2.5"}));
}

// A number written into a string item takes one text on every store: an integer in
// decimal, a float with the fewest digits that read back as the same float, and no
// negative zero.
TEST_F(SqlTest, ANumberWrittenAsTextHasOneText) {
    ok("create table t (k int, s char(24));", 1);
    struct Case {
        const char *value;
        const char *text;
    };
    const Case cases[] = {{"0.0", "0"},
                          {"-0.0", "0"},
                          {"-7.0", "-7"},
                          {"0.7", "0.7"},
                          {"2.5", "2.5"},
                          {"-12", "-12"},
                          {"-18446744073709551615", "-18446744073709551615"},
                          {"100000.0", "100000"},
                          {"0.001", "0.001"},
                          {"18446744073709551615", "18446744073709551615"}};
    int k = 0;
    for (const Case &c : cases) {
        ++k;
        const std::string key = std::to_string(k);
        ok("insert into t values (" + key + ", " + c.value + ");", 1);
        EXPECT_EQ(rows("select s from t where k = " + key + ";"), Lines{c.text}) << c.value;
        ok("update t set s = 'x' where k = " + key + "; update t set s = " + c.value +
               " where k = " + key + ";",
           2);
        EXPECT_EQ(rows("select s from t where k = " + key + ";"), Lines{c.text}) << c.value;
    }
}

// A float item never holds a negative zero, however it was computed.
TEST_F(SqlTest, NegativeZeroReadsAsZero) {
    ok("create table t (k int, f float); insert into t values (1, -0.0);"
       "insert into t values (2, 0.0); update t set f = f * -1 where k = 2;"
       "insert into t values (3, 1.0); update t set f = (f - 1) / -3 where k = 3;",
       6);
    EXPECT_EQ(rows("select f from t;"), (Lines{"0", "0", "0"}));
    EXPECT_EQ(rows("select k from t where f = 0;"), (Lines{"1", "2", "3"}));
}

// A constant is the number written: beyond what its item holds it is refused, never
// wrapped, and an unsigned 64-bit item takes its whole range.
TEST_F(SqlTest, ConstantsKeepTheirValueOrAreRefused) {
    ok("create table u (k int, v ulong, l long, i int, h uint);", 1);
    struct Case {
        const char *values;
        int err;
        const char *stored;
    };
    const Case cases[] = {
        {"0, 18446744073709551615, 0, 0, 0", 0, "0,18446744073709551615,0,0,0"},
        {"0, 9223372036854775808, -9223372036854775808, -2147483648, 4294967295", 0,
         "0,9223372036854775808,-9223372036854775808,-2147483648,4294967295"},
        {"1, 18446744073709551616, 0, 0, 0", rdb::E_INVAL, nullptr},
        {"1, 18446744073709551617, 0, 0, 0", rdb::E_INVAL, nullptr},
        {"1, 0, 9223372036854775808, 0, 0", rdb::E_INVAL, nullptr},
        {"1, 0, 99999999999999999999999, 0, 0", rdb::E_INVAL, nullptr},
        {"1, 0, -9223372036854775809, 0, 0", rdb::E_INVAL, nullptr},
        {"1, -1, 0, 0, 0", rdb::E_INVAL, nullptr},
        {"1, 0, 0, 2147483648, 0", rdb::E_INVAL, nullptr},
        {"1, 0, 0, 0, 4294967296", rdb::E_INVAL, nullptr},
        {"1, 0, 0, 0, -1", rdb::E_INVAL, nullptr},
        {"1, 0, 0, 1.5, 0", rdb::E_INVAL, nullptr},
    };
    for (const Case &c : cases) {
        ok("delete from u;", 1);
        EXPECT_EQ(code_of(std::string("insert into u values (") + c.values + ");"), c.err)
            << c.values;
        EXPECT_EQ(rows("select * from u;"), c.stored ? Lines{c.stored} : Lines{}) << c.values;
    }
    ok("delete from u; insert into u values (1, 5, 0, 0, 0);"
       "update u set v = 18446744073709551615;",
       3);
    EXPECT_EQ(rows("select v from u;"), (Lines{"18446744073709551615"}));
    EXPECT_EQ(code_of("update u set v = 18446744073709551616;"), rdb::E_INVAL);
    EXPECT_EQ(code_of("update u set l = 9223372036854775808;"), rdb::E_INVAL);
    EXPECT_EQ(rows("select v, l from u;"), (Lines{"18446744073709551615,0"}));
    // Above the signed range a value is returned and sorted, never read as a negative.
    ok("insert into u values (2, 9223372036854775808, 0, 0, 0); insert into u values (3, 0, 0, 0, "
       "0);"
       "insert into u values (4, 5, 0, 0, 0);",
       3);
    EXPECT_EQ(rows("select k from u order by v;"), (Lines{"3", "4", "2", "1"}));
    EXPECT_EQ(rows("select k from u order by v desc;"), (Lines{"1", "2", "4", "3"}));
}

// ULONG through SQL over its whole range: conditions compare the value exactly, never its
// bits as a negative number nor as a float; arithmetic with a ULONG is exact from -2^63
// to 2^64-1 and lands only where the target holds the result.
TEST_F(SqlTest, UnsignedValuesCompareAndComputeOverTheirWholeRange) {
    ok("create table u (k int, v ulong, l long, f float);"
       "insert into u values (1, 0, -1, 0.5);"
       "insert into u values (2, 9223372036854775807, 9223372036854775807, 1.0);"
       "insert into u values (3, 9223372036854775808, -9223372036854775808, "
       "9223372036854775808.0);"
       "insert into u values (4, 18446744073709551614, 0, 18446744073709551616.0);"
       "insert into u values (5, 18446744073709551615, 5, -1.0);",
       6);
    struct Case {
        const char *where;
        const char *keys;
    };
    const Case conditions[] = {
        {"v > 0", "2,3,4,5"},
        {"v >= 9223372036854775808", "3,4,5"},
        {"v < 9223372036854775808", "1,2"},
        {"v = 18446744073709551615", "5"},
        {"v <> 18446744073709551615", "1,2,3,4"},
        {"18446744073709551614 < v", "5"},
        {"v <= 9223372036854775807", "1,2"},
        {"v > l", "1,3,4,5"},  // 0 > -1; 2^63 > -2^63; never -1 > 5
        {"v = l", "2"},
        {"l < v", "1,3,4,5"},
        {"v > -1", "1,2,3,4,5"},
        {"v < -9223372036854775809", ""},  // below the signed range: a float
        {"v > 1.5", "2,3,4,5"},            // with a float: as the nearest 64-bit floats
        {"v = 9223372036854775808.0", "2,3"},
        {"v >= f", "2,3,4,5"},  // 2^64-2 is 2^64 as a float
        {"f < v", "2,5"},
        {"18446744073709551615 > 9223372036854775808", "1,2,3,4,5"},
        {"(v > 9223372036854775807 and v < 18446744073709551615) or k = 1", "1,3,4"},
    };
    for (const Case &c : conditions) {
        std::string keys;
        for (const std::string &r : rows(std::string("select k from u where ") + c.where + ";"))
            keys += (keys.empty() ? "" : ",") + r;
        EXPECT_EQ(keys, c.keys) << c.where;
    }
    // A view keeps its constants whole.
    ok("create view uv as select k, v from u where v > 9223372036854775807 and v < "
       "18446744073709551615;",
       1);
    EXPECT_EQ(rows("select k from uv where v <> 9223372036854775808;"), (Lines{"4"}));

    struct Update {
        const char *set;
        int err;
        const char *value;  // of v for k = 1 after it (nullptr: unchanged)
    };
    const Update updates[] = {
        {"v = 18446744073709551615 - 1", 0, "18446744073709551614"},
        {"v = v + 1", 0, "18446744073709551615"},
        {"v = v + 1", rdb::E_INVAL, nullptr},  // 2^64: beyond the item
        {"v = v - 9223372036854775808", 0, "9223372036854775807"},
        {"v = v * 2 + 1", 0, "18446744073709551615"},
        {"v = v / 3", 0, "6148914691236517205"},
        {"v = v * 3", 0, "18446744073709551615"},
        {"v = v * 4", rdb::E_INVAL, nullptr},  // beyond every integer on the way
        {"v = 0 - v + v", rdb::E_INVAL, nullptr},
        {"v = l", rdb::E_INVAL, nullptr},  // -1 is no ULONG
        {"v = l + 1", 0, "0"},
        {"v = 9223372036854775807 + 1", rdb::E_INVAL, nullptr},  // signed: overflows
        {"v = v + 9223372036854775807 + 1", 0, "9223372036854775808"},
        {"v = v / 0", rdb::E_INVAL, nullptr},
        {"v = f * 2", 0, "1"},
        {"v = f", rdb::E_INVAL, nullptr},                           // a fraction
        {"v = f * 36893488147419103232.0", rdb::E_INVAL, nullptr},  // 2^64
        {"v = f * 18446744073709551616.0", 0, "9223372036854775808"},
        {"v = 18446744073709551616.0", rdb::E_INVAL, nullptr},  // a float constant as computed
        {"v = 17293822569102704640.0", 0, "17293822569102704640"},
        {"v = 2.5", rdb::E_INVAL, nullptr},
    };
    for (const Update &c : updates) {
        const std::string before = rows("select v from u where k = 1;").at(0);
        EXPECT_EQ(code_of(std::string("update u set ") + c.set + " where k = 1;"), c.err) << c.set;
        EXPECT_EQ(rows("select v from u where k = 1;").at(0), c.value ? c.value : before) << c.set;
    }
    // A wide result lands in a signed or float item when the item holds it.
    ok("update u set l = v - 9223372036854775808, f = v where k = 5;", 1);
    EXPECT_EQ(rows("select l, f from u where k = 5;"), (Lines{"9223372036854775807,1.84467e+19"}));
    EXPECT_EQ(code_of("update u set l = v where k = 5;"), rdb::E_INVAL);
    EXPECT_EQ(code_of("update u set l = v where k = 99;"), 0);  // no row reaches it
}

// Texts of a statement are UTF-8: other bytes are refused wherever they stand, and
// nothing is written; characters of every length are taken whole.
TEST_F(SqlTest, TextsThatAreNotUtf8AreRefused) {
    ok("create table w (s char(12), a int); insert into w values ('a', 1);", 2);
    const char *bad[] = {
        "\xff",
        "\xc3",
        "a\xc3"
        "a",
        "\xc0\xaf",  // lone, cut, overlong
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",
        "\x80",  // surrogate, past U+10FFFF
    };
    for (const char *text : bad) {
        const std::string q = std::string("'") + text + "'";
        for (const std::string &stmt :
             {"insert into w values (" + q + ", 2);", "update w set s = " + q + ";",
              "select a from w where s = " + q + ";", "select a from w where s like " + q + ";",
              "select a from w where s like 'a' escape " + q + ";"})
            EXPECT_EQ(code_of(stmt), rdb::E_INVAL) << stmt;
    }
    EXPECT_EQ(rows("select s, a from w;"), (Lines{"a,1"}));
    ok("insert into w values ('\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80', 2);", 1);
    EXPECT_EQ(rows("select a from w where s like '_\xe2\x82\xac_';"), (Lines{"2"}));
}

// Names of tables, views and their qualifiers are found whatever their case; a column
// two tables of the statement both have must be qualified, and two tables of a
// statement need names of their own.
TEST_F(SqlTest, NamesAreFoundByOneRule) {
    ok("create table pa (id int, a int); create table pb (id int, b int);"
       "insert into pa values (1, 10); insert into pb values (1, 20);",
       4);
    EXPECT_EQ(rows("select * from PA where pa.a = 10;"), (Lines{"1,10"}));
    EXPECT_EQ(rows("select PA.id from pa where Pa.a = 10;"), (Lines{"1"}));
    EXPECT_EQ(rows("select x.a from pa X where X.id = 1;"), (Lines{"10"}));
    EXPECT_EQ(rows("select pa.id, b from pa, pb where pa.id = pb.id;"), (Lines{"1,20"}));
    struct Case {
        const char *text;
        int err;
    };
    const Case cases[] = {
        {"select id from pa, pb;", rdb::E_ITEM},
        {"select a from pa, pb where id = 1;", rdb::E_ITEM},
        {"select a from pa, pb order by id;", rdb::E_ITEM},
        {"select a from pa, pa;", rdb::E_INVAL},
        {"select a from pa x, pb X;", rdb::E_INVAL},
        {"select pc.a from pa;", rdb::E_ITEM},
    };
    for (const Case &c : cases) EXPECT_EQ(code_of(c.text), c.err) << c.text;
    EXPECT_EQ(rows("select p.a, q.b from pa p, pa q2, pb q where p.id = q.id and q2.id = 1;"),
              (Lines{"10,20"}));
}

// ORDER BY a name that is both an output column and a column of the table sorts by the
// output column; a qualified name is the table's.
TEST_F(SqlTest, OrderByTakesTheOutputColumnFirst) {
    ok("create table t (a int, k int); insert into t values (1, 2); insert into t values (2, 1);"
       "insert into t values (3, 3);",
       4);
    EXPECT_EQ(rows("select a as k, k as a from t order by a;"), (Lines{"2,1", "1,2", "3,3"}));
    EXPECT_EQ(rows("select a as k, k as a from t order by t.a;"), (Lines{"1,2", "2,1", "3,3"}));
    EXPECT_EQ(rows("select a as k from t order by k desc;"), (Lines{"3", "2", "1"}));
    EXPECT_EQ(rows("select a, a from t order by a desc;"), (Lines{"3,3", "2,2", "1,1"}));
    EXPECT_EQ(code_of("select a as z, k as z from t order by z;"), rdb::E_ITEM);
}

// The members of UNION ALL give each column one type: a string is as long as its longest
// member's, and members of different types are refused.
TEST_F(SqlTest, UnionAllMembersAgreeOnTheirTypes) {
    ok("create table i (n int, s char(2)); create table f (n float, s char(9));"
       "create table l (n long, s char(9));"
       "insert into i values (1, 'ab'); insert into f values (2.5, 'abcdefghi');",
       5);
    for (const char *bad : {"create view v as select n from i union all select n from f;",
                            "create view v as select n from i union all select n from l;",
                            "create view v as select n from i union all select s from f;",
                            "create view v as select n, s from i union all select n from i;",
                            "create view v as select n as x, s as x from i;"})
        EXPECT_EQ(code_of(bad), rdb::E_INVAL) << bad;
    ok("create view v as select s from i union all select s from f;", 1);
    EXPECT_EQ(rows("select s from v order by s;"), (Lines{"ab", "abcdefghi"}));
    EXPECT_EQ(rows("select s from v where s like 'abc%';"), (Lines{"abcdefghi"}));
}

}  // namespace
}  // namespace server_test
