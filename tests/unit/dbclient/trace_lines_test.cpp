// The database calls' trace lines against a scripted server: the labels of the
// failure paths name what is released, an opened table traces its ids, and the calls
// made in two halves trace as one.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "runtime/skl_mem.h"
#include "trace_lines.h"

namespace {

using namespace db_test;

struct LinesCase {
    const char *name;
    int levels;               // of M_RDB; nothing else is traced
    std::vector<Step> steps;  // the server's answers between linking and unlinking
    std::function<void(rdb_link_t *)> call;
    std::vector<std::string> expected;  // source name and message; '*' for any text
};

void PrintTo(const LinesCase &c, std::ostream *os) {
    *os << c.name;
}

class DbTraceLinesTest : public DbClientTest, public testing::WithParamInterface<LinesCase> {
  protected:
    zt_test::TempDir dir_;
};

TEST_P(DbTraceLinesTest, WritesWhatTheCallTraces) {
    const LinesCase &c = GetParam();
    std::vector<Step> script{link_ok()};
    script.insert(script.end(), c.steps.begin(), c.steps.end());
    script.push_back(ok40(RDB_UNLINK));
    ScriptedPeer peer(script);
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    std::vector<std::string> lines;
    {
        zt_test::TraceCapture capture(dir_, 0);
        ASSERT_TRUE(capture.open());
        dbg_tbl[M_RDB] = static_cast<unsigned char>(c.levels);
        c.call(link);
        lines = capture.lines();
    }
    EXPECT_EQ(rdb_unlink(link), 0);
    const std::string diff = zt_test::compare_lines(c.expected, lines);
    EXPECT_TRUE(diff.empty()) << diff;
}

void create_three(rdb_link_t *link) {
    std::vector<rdb_item_t> items = table_items();
    EXPECT_EQ(rdb_create(link, "NEW", 50, 3, items.data()), nullptr);
}

// The n-th allocation of the create fails: 1 the descriptor, 2 its item table, 3 the
// request, 4 the reply buffer.  Nothing is sent.
std::function<void(rdb_link_t *)> create_short_of(long n) {
    return [n](rdb_link_t *link) {
        std::vector<rdb_item_t> items = table_items();
        qor::mem_fail_nth(n);
        rdb_table_t *t = rdb_create(link, "NEW", 50, 3, items.data());
        const bool failed = qor::mem_fail_happened();
        qor::mem_fail_nth(0);
        EXPECT_TRUE(failed);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(qor_errno, rdb::E_NOMEM);
    };
}

// An opened table for the calls in two halves, closed afterwards: their lines come
// between the open's and the close's.
std::function<void(rdb_link_t *)> on_table(std::function<void(rdb_table_t *)> call) {
    return [call](rdb_link_t *link) {
        rdb_table_t *t = rdb_open(link, "T");
        ASSERT_NE(t, nullptr);
        call(t);
        EXPECT_EQ(rdb_close(t), 0);
    };
}

std::vector<std::string> around_table(std::vector<std::string> lines) {
    lines.insert(lines.begin(),
                 {"rdb_open << Enter : rdb_open >>", "rdb_open << Exit  : rdb_open (*) >>"});
    lines.insert(lines.end(),
                 {"rdb_open << Enter : rdb_close >>", "rdb_open << Exit  : rdb_close (0,0) >>"});
    return lines;
}

Bytes insert_reply() {
    return reply(RDB_INSERT, 60, 0, [](uint8_t *p) {
        put32(p, 40, 100);
        put32(p, 44, 5);
    });
}

const LinesCase kCases[] = {
    // A find and an insert in two halves trace as the one call they make.
    {"FindInHalvesIsOneFind",
     qor::LV_T,
     {answer(open_reply()), answer(find_reply(2, 0)), ok40(RDB_CLOSE)},
     on_table([](rdb_table_t *t) {
         std::vector<uint8_t> dest(2 * kRecSize);
         EXPECT_EQ(rdb::find_send(t, 2, 0), 0);
         EXPECT_EQ(rdb::find_receive(t, 2, dest.data(), 0), 2);
     }),
     around_table({"rdb_find << Enter : rdb_find >>", "rdb_find << Exit  : rdb_find (2,0x2) >>"})},
    {"FindInHalvesAnsweredWithAnError",
     qor::LV_T,
     {answer(open_reply()), answer(reply(RDB_FIND, 48, rdb::E_NOENT)), ok40(RDB_CLOSE)},
     on_table([](rdb_table_t *t) {
         std::vector<uint8_t> dest(2 * kRecSize);
         EXPECT_EQ(rdb::find_send(t, 2, 0), 0);
         EXPECT_EQ(rdb::find_receive(t, 2, dest.data(), 0), -1);
     }),
     around_table({"rdb_find << Enter : rdb_find >>", "rdb_find << Trace : rdb_find : err2 >>",
                   "rdb_find << Exit  : rdb_find (-1,*) >>"})},
    {"InsertInHalvesIsOneInsert",
     qor::LV_T,
     {answer(open_reply()), answer(insert_reply()), ok40(RDB_CLOSE)},
     on_table([](rdb_table_t *t) {
         std::vector<uint8_t> records(2 * kRecSize, 0);
         EXPECT_EQ(rdb::insert_send(t, 2, records.data()), 0);
         EXPECT_EQ(rdb::insert_receive(t, 2, records.data()), 0);
     }),
     around_table(
         {"rdb_insert << Enter : rdb_insert >>", "rdb_insert << Exit  : rdb_insert (0,0) >>"})},
    // Nothing sent: the sending half ends the call itself.
    {"InsertHalfThatSendsNothing",
     qor::LV_T,
     {answer(open_reply()), ok40(RDB_CLOSE)},
     on_table([](rdb_table_t *t) {
         std::vector<uint8_t> records(kRecSize, 0);
         EXPECT_EQ(rdb::insert_send(t, -1, records.data()), -1);
     }),
     around_table(
         {"rdb_insert << Enter : rdb_insert >>", "rdb_insert << Exit  : rdb_insert (-1,*) >>"})},

    {"OpenTracesTheIds",
     qor::LV_T | qor::LV_A,
     {answer(open_reply()), ok40(RDB_CLOSE)},
     [](rdb_link_t *link) {
         rdb_table_t *t = rdb_open(link, "T");
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(rdb_close(t), 0);
     },
     {"rdb_open << Enter : rdb_open >>", "rdb_open    REMOTE(td=0x11,ud=0x22",
      "rdb_open << Exit  : rdb_open (*) >>", "rdb_open << Enter : rdb_close >>",
      "rdb_open << Exit  : rdb_close (0,0) >>"}},
    // The reply buffer existed and is gone: err3 before err2.
    {"OpenAnsweredWithAnError",
     qor::LV_T,
     {answer(reply(RDB_OPEN, 40, rdb::E_NOENT))},
     [](rdb_link_t *link) { EXPECT_EQ(rdb_open(link, "MISSING"), nullptr); },
     {"rdb_open << Enter : rdb_open >>", "rdb_open << Trace : rdb_open : err3 >>",
      "rdb_open << Trace : rdb_open : err2 >>", "rdb_open << Exit  : rdb_open (0,0) >>"}},
    {"OpenReplyThatContradictsItself",
     qor::LV_T,
     {answer(reply(RDB_OPEN, 64, 0,
                   [](uint8_t *p) {
                       put32(p, 56, kRecSize);
                       put32(p, 60, 3);  // three items said, none sent
                   }))},
     [](rdb_link_t *link) { EXPECT_EQ(rdb_open(link, "T"), nullptr); },
     {"rdb_open << Enter : rdb_open >>", "rdb_open << Trace : rdb_open : err3 >>",
      "rdb_open << Trace : rdb_open : err2 >>", "rdb_open << Exit  : rdb_open (0,0) >>"}},
    // Reply buffer, request, item table and descriptor are released in that order.
    {"CreateAnsweredWithAnError",
     qor::LV_T,
     {answer(reply(RDB_CREATE, 60 + 180 * 3, rdb::E_EXIST))},
     create_three,
     {"rdb_create << Enter : rdb_create >>", "rdb_create << Trace : rdb_create : err5 >>",
      "rdb_create << Trace : rdb_create : err4 >>", "rdb_create << Trace : rdb_create : err3 >>",
      "rdb_create << Trace : rdb_create : err2 >>", "rdb_create << Exit  : rdb_create (0,0) >>"}},
    // The server made the table, but its reply lists fewer items than were sent: the
    // client closes the opening the reply names before it lets go of its buffers.
    {"CreateReplyWithTooFewItems",
     qor::LV_T,
     {answer(reply(RDB_CREATE, 60 + 180 * 3, 0,
                   [](uint8_t *p) {
                       port::put_le32(p + 40, kTd);
                       port::put_le32(p + 44, kUd);
                       put32(p, 48, 50);
                       put32(p, 52, kRecSize);
                       put32(p, 56, 2);
                   })),
      ok40(RDB_CLOSE)},
     create_three,
     {"rdb_create << Enter : rdb_create >>", "rdb_create << Trace : rdb_create : err5 >>",
      "rdb_create << Trace : rdb_create : err4 >>", "rdb_create << Trace : rdb_create : err3 >>",
      "rdb_create << Trace : rdb_create : err2 >>", "rdb_create << Exit  : rdb_create (0,0) >>"}},
    {"CreateWithoutMemoryForTheItemTable",
     qor::LV_T,
     {},
     create_short_of(2),
     {"rdb_create << Enter : rdb_create >>", "rdb_create << Trace : rdb_create : err2 >>",
      "rdb_create << Exit  : rdb_create (0,0) >>"}},
    {"CreateWithoutMemoryForTheRequest",
     qor::LV_T,
     {},
     create_short_of(3),
     {"rdb_create << Enter : rdb_create >>", "rdb_create << Trace : rdb_create : err3 >>",
      "rdb_create << Trace : rdb_create : err2 >>", "rdb_create << Exit  : rdb_create (0,0) >>"}},
    {"CreateWithoutMemoryForTheReply",
     qor::LV_T,
     {},
     create_short_of(4),
     {"rdb_create << Enter : rdb_create >>", "rdb_create << Trace : rdb_create : err4 >>",
      "rdb_create << Trace : rdb_create : err3 >>", "rdb_create << Trace : rdb_create : err2 >>",
      "rdb_create << Exit  : rdb_create (0,0) >>"}},
};

INSTANTIATE_TEST_SUITE_P(DbClient, DbTraceLinesTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
