// Statement execution: the request, the two reply forms, errors and hostile replies,
// against a scripted server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "sql/sql.h"

namespace {

using namespace db_test;

using SqlStatementTest = DbClientTest;

// A statement result carrying one INT item and `records` records (value 7 + i).
Bytes inline_result(int count, int carried, int records, int recsize = 16) {
    // Builds an RDB_SQL reply carrying a result inline. At 44 is count, at 48 carried, at 52 the
    // record size and at 56 the number of items. The single item descriptor follows at 60, and
    // records start at 240. Each record has a head {i, 12, 5} and the int 7 + i at byte 12.
    const rdb_item_t it = item("A", INT, 4, 12);
    return reply(RDB_SQL, 60 + 180 + records * recsize, 0, [&](uint8_t *p) {
        put32(p, 44, count);
        put32(p, 48, carried);
        put32(p, 52, recsize);
        put32(p, 56, 1);
        rdb::put_item(p + 60, it);
        for (int i = 0; i < records; ++i) {
            uint8_t *rec = p + 240 + i * recsize;
            rdb::put_rec_head(rec, {i, 12, 5});
            put32(rec, 12, 7 + i);
        }
    });
}

// Walks the link's result list from its head until the walk reaches the list head again or a null
// link, collecting each entry as a result table.
std::vector<rdb_table_t *> results(rdb_link_t *link) {
    std::vector<rdb_table_t *> out;
    for (dl_link_t *e = _dl_head(&link->l_results); e != nullptr && e != &link->l_results;
         e = e->next) {
        out.push_back(reinterpret_cast<rdb_table_t *>(e));
    }
    return out;
}

// A 25-character statement plus its terminator is 26 bytes. The request is a 40-byte header
// followed by the text, so 66 bytes in all with h_len 26.
TEST_F(SqlStatementTest, RequestCarriesTheTextAndItsTerminator) {
    ScriptedPeer peer({link_ok(), answer(reply(RDB_SQL, 44)), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    const std::string text = "insert into t values (1);";
    EXPECT_EQ(sql_execute(link, text.c_str()), 0);
    EXPECT_EQ(qor_errno, 0);
    EXPECT_TRUE(results(link).empty());
    rdb_unlink(link);
    const std::vector<Bytes> r = peer.requests();
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r[1].size(), 66u);
    EXPECT_EQ(head_of(r[1]).h_cmd, RDB_SQL);
    EXPECT_EQ(head_of(r[1]).h_len, 26);
    EXPECT_EQ(text_field(r[1], 40, 26), text + '\0');
}

// The parse fails on the client, so sql_execute still returns 0 with the code in qor_errno, and
// only link and unlink reach the server.
TEST_F(SqlStatementTest, ParseErrorSendsNothing) {
    ScriptedPeer peer({link_ok(), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    EXPECT_EQ(sql_execute(link, "select from;"), 0);
    EXPECT_EQ(qor_errno, 0x1e000001);
    rdb_unlink(link);
    EXPECT_EQ(codes(peer.requests()), (std::vector<int>{RDB_LINK, RDB_UNLINK}));
}

// One request answers three statements with three replies in order. The inline result becomes a
// table with no link. The 44-byte reply adds nothing. The open reply becomes a table bound to the
// link and the server's descriptor.
TEST_F(SqlStatementTest, ResultsKeepReplyOrderAndPrint) {
    ScriptedPeer peer({link_ok(),
                       answer({inline_result(2, 2, 2), reply(RDB_SQL, 44), open_reply()}),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_EQ(sql_execute(link, "select a from x; delete from y; select * from z;"), 0);
    const std::vector<rdb_table_t *> got = results(link);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->t_link, nullptr);
    EXPECT_EQ(got[0]->t_max, 2);
    EXPECT_EQ(got[1]->t_link, link);
    EXPECT_EQ(got[1]->td, kTd);
    testing::internal::CaptureStdout();
    sql_print_result(got[0]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[A(,4)]\n0.[0,12,I-U(0x5L)] 7\n1.[1,12,I-U(0x5L)] 8\n");
    // Only the server-side table sends RDB_CLOSE; the inline one is closed locally, as the request
    // codes below show.
    sql_close(got[1]);  // a result table is closed on the server
    sql_close(got[0]);
    EXPECT_TRUE(results(link).empty());
    rdb_unlink(link);
    EXPECT_EQ(codes(peer.requests()), (std::vector<int>{RDB_LINK, RDB_SQL, RDB_CLOSE, RDB_UNLINK}));
}

// The first reply's error is printed, left in qor_errno, and ends reading. The other two replies
// stay on the port, so the link is out of step and must be hung up rather than unlinked.
TEST_F(SqlStatementTest, ErrorInTheFirstReplyLeavesTheOthersUnread) {
    ScriptedPeer peer({link_ok(), answer({reply(RDB_SQL, 44, rdb::E_NOENT), reply(RDB_SQL, 44),
                                          reply(RDB_SQL, 44)})});
    rdb_link_t *link = link_to_peer();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sql_execute(link, "delete from a; delete from b; delete from c;"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ":no entry[b00000f]\n");
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    uint8_t peek[40];
    EXPECT_EQ(p_peek(link->l_port, peek, 40, 1), 40);  // the second reply is still there
    hang_up(link);
}

// A reply with a different command code is read and dropped, and the second statement's result is
// still found. The following unlink then succeeds, which shows no bytes were left behind.
TEST_F(SqlStatementTest, ReplyOfAnotherCodeIsTakenOffAndCounted) {
    ScriptedPeer peer(
        {link_ok(), answer({reply(RDB_FIND, 48), inline_result(1, 1, 1)}), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_EQ(sql_execute(link, "select a from x; select a from y;"), 0);
    const std::vector<rdb_table_t *> got = results(link);
    ASSERT_EQ(got.size(), 1u);
    sql_close(got[0]);
    EXPECT_EQ(rdb_unlink(link), 0);  // the link is still in step
}

// A count of 5 with 3 carried but only 2 records in the body is refused with E_CONFUSED, no result
// is kept, and the link is hung up.
TEST_F(SqlStatementTest, InlineResultThatContradictsItselfIsRefused) {
    ScriptedPeer peer({link_ok(), answer(inline_result(5, 3, 2))});
    rdb_link_t *link = link_to_peer();
    testing::internal::CaptureStdout();
    EXPECT_EQ(sql_execute(link, "select a from x;"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ":server status is confused[b000004]\n");
    EXPECT_TRUE(results(link).empty());
    hang_up(link);
}

// A result table the server refuses to announce (a code-5 reply carrying an error) gives
// no result and leaves its code in qor_errno; the results before it are kept and the
// link stays in step.
TEST_F(SqlStatementTest, RefusedResultTableGivesNoResult) {
    ScriptedPeer peer({link_ok(), answer({open_reply(), reply(RDB_OPEN, 40, rdb::E_NOENT)}),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(sql_execute(link, "select * from t; select * from gone;"), 0);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    const std::vector<rdb_table_t *> got = results(link);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->td, kTd);
    EXPECT_EQ(got[0]->t_count, 3);
    sql_close(got[0]);
    EXPECT_TRUE(results(link).empty());
    EXPECT_EQ(rdb_unlink(link), 0) << qor_errstr();
    EXPECT_EQ(codes(peer.requests()), (std::vector<int>{RDB_LINK, RDB_SQL, RDB_CLOSE, RDB_UNLINK}));
}

// A find that fails while a result table is fetched ends the fetch: what arrived is kept
// and counted, the reason stays in qor_errno, and the result still closes.
TEST_F(SqlStatementTest, FindFailingInsideASelectKeepsWhatArrived) {
    // The table announces 5 records. The first find brings 2, starting at value 7, and the second
    // fails with E_STOP.
    ScriptedPeer peer({link_ok(), answer(open_reply(table_items(), kRecSize, 100, 5)),
                       answer(find_reply(2, 0, 7)), answer(reply(RDB_FIND, 48, rdb::E_STOP)),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(sql_execute(link, "select * from t;"), 0);
    const std::vector<rdb_table_t *> got = results(link);
    ASSERT_EQ(got.size(), 1u);
    // Cleared so the E_STOP checked below can only come from this fetch.
    qor_errno = 0;
    EXPECT_EQ(sql_select(link->l_port, got[0]), 0);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    EXPECT_EQ(got[0]->t_count, 5);
    EXPECT_EQ(got[0]->t_max, 2);
    ASSERT_NE(got[0]->t_data, nullptr);
    EXPECT_EQ(got[0]->t_data[0], 7);
    EXPECT_EQ(got[0]->t_data[kRecSize], 8);
    sql_close(got[0]);
    EXPECT_EQ(rdb_unlink(link), 0) << qor_errstr();
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r),
              (std::vector<int>{RDB_LINK, RDB_SQL, RDB_FIND, RDB_FIND, RDB_CLOSE, RDB_UNLINK}));
    ASSERT_EQ(r.size(), 6u);
    // The first find asks for all 5 records; the second asks for the 3 still missing after 2
    // arrived.
    EXPECT_EQ(field(r[2], 48), 5);  // all the records, then what is still missing
    EXPECT_EQ(field(r[3], 48), 3);
}

// Prints an 8-byte STRING item at byte 12 of a zeroed record. The text up to its terminator is
// shown in brackets, then '-' and the hex of the byte after the terminator when that byte is
// inside the field. A field with no terminator gets no suffix.
TEST(SqlPrintTest, StringShowsTheByteAfterItsTerminatorWithinTheField) {
    const rdb_item_t s = item("S", STRING, 8, 12);
    struct Case {
        const char *bytes;
        const char *shown;
    };
    for (const Case &c : {Case{"abc\0\0\0\0\0", " [abc]-0"}, Case{"abc\0x\0\0\0", " [abc]-78"},
                          Case{"abcdefg\0", " [abcdefg]-0"}, Case{"abcdefgh", " [abcdefgh]"}}) {
        uint8_t record[20] = {};
        std::memcpy(record + 12, c.bytes, 8);
        testing::internal::CaptureStdout();
        sql_print_record(3, record, 1, &s);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("3.[0,0,---(0x0L)]") + c.shown + "\n");
    }
}

}  // namespace
