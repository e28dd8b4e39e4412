// How the database client reads what servers answer: batches, busy records, errors,
// a wait cut short by a terminate request, and replies that contradict themselves.
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace {

using namespace db_test;

using DbReplyTest = DbClientTest;

TEST_F(DbReplyTest, FindAnsweredInThreeRepliesDeliversContiguousRecords) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer({find_reply(5, 1, 1), find_reply(5, 1, 6), find_reply(2, 0, 11)}),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> dest(20 * kRecSize, 0);
    EXPECT_EQ(rdb_find(t, 20, dest.data(), 0), 12);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dest[static_cast<size_t>(i * kRecSize)], i + 1) << i;
    EXPECT_EQ(dest[12 * kRecSize], 0);
    rdb_close(t);
    rdb_unlink(link);
}

TEST_F(DbReplyTest, BusyRecordIsWaitedForAndTheRestAskedAgain) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer({find_reply(2, 1, 1), reply(RDB_FIND, 48, rdb::E_RBUSY)}),
                       ok40(RDB_EVENT_WAIT), answer(find_reply(3, 0, 3)), ok40(RDB_CLOSE),
                       ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    std::vector<uint8_t> dest(10 * kRecSize, 0);
    EXPECT_EQ(rdb_find(t, 10, dest.data(), 0), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dest[static_cast<size_t>(i * kRecSize)], i + 1) << i;
    rdb_close(t);
    rdb_unlink(link);
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r), (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_FIND, RDB_EVENT_WAIT, RDB_FIND,
                                          RDB_CLOSE, RDB_UNLINK}));
    EXPECT_EQ(field(r[4], 48), 8);  // what was still wanted
}

TEST_F(DbReplyTest, BusyRecordWithNoWaitFailsAtOnce) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(reply(RDB_FIND, 48, rdb::E_RBUSY)),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    uint8_t dest[kRecSize];
    EXPECT_EQ(rdb_find(t, 1, dest, RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    EXPECT_EQ(rdb_close(t), 0);  // the link is still in step
    rdb_unlink(link);
    EXPECT_EQ(codes(peer.requests()),
              (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_FIND, RDB_CLOSE, RDB_UNLINK}));
}

TEST_F(DbReplyTest, ServerErrorsLandInTheErrorWord) {
    ScriptedPeer peer({link_ok(), answer(reply(RDB_OPEN, 40, rdb::E_NOENT)),
                       answer(reply(RDB_LIST, 40, rdb::E_STOP)), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    EXPECT_EQ(rdb_open(link, "MISSING"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    uint8_t *list = nullptr;
    EXPECT_EQ(rdb_list(link, &list), -1);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(rdb_unlink(link), 0);
}

TEST_F(DbReplyTest, TerminateRequestCancelsAnEventWait) {
    _qor_init_prcs();
    _qor_init_signal();
    signal(SIGCHLD, SIG_DFL);  // the peer is reaped by the test, not by the runtime
    Step wait;
    wait.signal_parent = SIGTERM;  // the wait is answered only after the cancel
    Step cancel;
    cancel.replies = {reply(RDB_EVENT_WAIT, 40, qor::E_SIGTERM), reply(RDB_EVENT_CANCEL, 40)};
    cancel.last = true;
    ScriptedPeer peer({link_ok(), answer(open_reply()), wait, cancel});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(rdb_event(t, 1, -1), -1);
    EXPECT_EQ(qor_errno, qor::E_SIGTERM);
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r), (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_EVENT_WAIT, RDB_EVENT_CANCEL}));
    EXPECT_EQ(Bytes(r[3].begin() + 40, r[3].end()), Bytes(r[2].begin() + 40, r[2].end()));
}

// Replies that disagree with themselves or with the request are refused as
// "server status is confused", without reading or writing past a buffer.
struct HostileCase {
    const char *name;
    Bytes reply;
    std::function<int(rdb_link_t *, rdb_table_t *)> call;
};

class DbHostileReplyTest : public DbClientTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(DbHostileReplyTest, IsRefusedAsConfused) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(GetParam().reply)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr) << qor_errstr();
    qor_errno = 0;
    EXPECT_EQ(GetParam().call(link, t), -1);
    EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << qor_errstr();
    hang_up(link);
}

std::vector<rdb_item_t> with_item(rdb_item_t extra) {
    std::vector<rdb_item_t> items = table_items();
    items.push_back(extra);
    return items;
}

int open_again(rdb_link_t *link, rdb_table_t *) {
    return rdb_open(link, "U") != nullptr ? 0 : -1;
}
int find10(rdb_link_t *, rdb_table_t *t) {
    static uint8_t dest[10 * kRecSize];
    return rdb_find(t, 10, dest, 0);
}
int find2(rdb_link_t *, rdb_table_t *t) {
    static uint8_t dest[2 * kRecSize];
    return rdb_find(t, 2, dest, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DbHostileReplyTest,
    testing::Values(
        HostileCase{"OpenItemCountBeyondTheBody",
                    reply(RDB_OPEN, 64 + 180, 0,
                          [](uint8_t *p) {
                              put32(p, 56, kRecSize);
                              put32(p, 60, 1000);
                          }),
                    open_again},
        HostileCase{"OpenItemOutsideTheRecord", open_reply(with_item(item("X", INT, 4, 34))),
                    open_again},
        HostileCase{"OpenNumericItemOfWrongLength", open_reply(with_item(item("X", INT, 6, 12))),
                    open_again},
        HostileCase{"OpenUnknownItemType", open_reply(with_item(item("X", 9, 4, 12))), open_again},
        HostileCase{"OpenRecordSizeBelowTheHeader", open_reply({}, 8), open_again},
        HostileCase{"FindMoreRecordsThanAsked", find_reply(3, 0), find2},
        HostileCase{"FindCountDisagreesWithLength",
                    reply(RDB_FIND, 48 + kRecSize, 0, [](uint8_t *p) { put32(p, 40, 2); }), find10},
        HostileCase{"FindNegativeCount",
                    reply(RDB_FIND, 48, 0, [](uint8_t *p) { put32(p, 40, -1); }), find10},
        HostileCase{"FindReplyLargerThanTheBuffer", find_reply(300, 0), find10},
        HostileCase{"FixedReplyOfWrongLength", reply(RDB_NUMBER, 44),
                    [](rdb_link_t *, rdb_table_t *t) { return rdb_number(t, 0); }},
        HostileCase{"DumpRecordOfWrongLength", reply(RDB_DUMP_RECORD, 52 + kRecSize),
                    [](rdb_link_t *, rdb_table_t *t) {
                        uint8_t slot[16];
                        uint8_t record[kRecSize];
                        return rdb_dump_record(t, 0, slot, record);
                    }},
        HostileCase{"ListCountBeyondTheBody",
                    reply(RDB_LIST, 44 + 1152, 0, [](uint8_t *p) { put32(p, 40, 5); }),
                    [](rdb_link_t *link, rdb_table_t *) {
                        uint8_t *list = nullptr;
                        return rdb_list(link, &list);
                    }},
        HostileCase{"DumpMemMoreThanAsked",
                    reply(RDB_DUMP_MEM, 44 + 8, 0, [](uint8_t *p) { put32(p, 40, 8); }),
                    [](rdb_link_t *link, rdb_table_t *) {
                        uint8_t dest[4];
                        return rdb_dump_mem(link, 0x10, 4, dest);
                    }},
        HostileCase{
            "DumpInfoWithTooManySegments",
            reply(RDB_DUMP_INF, RDB_INFO_SIZE, 0, [](uint8_t *p) { put32(p, 40 + 532, 17); }),
            [](rdb_link_t *link, rdb_table_t *) {
                uint8_t info[RDB_INFO_SIZE];
                return rdb_dump_inf(link, info);
            }}),
    [](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

}  // namespace
