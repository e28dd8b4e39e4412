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

// The third step answers a single find request with three replies. Their second argument (1, 1,
// then 0) is the "more" field that keeps the client reading. Their third gives the batch's first
// fill byte, so the batches start at 1, 6 and 11.
TEST_F(DbReplyTest, FindAnsweredInThreeRepliesDeliversContiguousRecords) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer({find_reply(5, 1, 1), find_reply(5, 1, 6), find_reply(2, 0, 11)}),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> dest(20 * kRecSize, 0);
    // Twenty records are asked for, and 5 + 5 + 2 = 12 arrive before a reply says nothing more
    // follows.
    EXPECT_EQ(rdb_find(t, 20, dest.data(), 0), 12);
    // Record i of the whole result must start with byte i + 1. This only holds if each batch was
    // written directly after the one before it.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(dest[static_cast<size_t>(i * kRecSize)], i + 1) << i;
    // The slot after the twelfth record keeps its zero, so nothing was written past the records
    // that arrived.
    EXPECT_EQ(dest[12 * kRecSize], 0);
    rdb_close(t);
    rdb_unlink(link);
}

// Two records arrive, then a busy error ends the batch. The client must then send an event wait,
// followed by a new find for only what it still lacks. That find is answered with three records
// filled from byte 3.
TEST_F(DbReplyTest, BusyRecordIsWaitedForAndTheRestAskedAgain) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer({find_reply(2, 1, 1), reply(RDB_FIND, 48, rdb::E_RBUSY)}),
                       ok40(RDB_EVENT_WAIT), answer(find_reply(3, 0, 3)), ok40(RDB_CLOSE),
                       ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    std::vector<uint8_t> dest(10 * kRecSize, 0);
    // 2 + 3 = 5 records, with first bytes 1 to 5 in order, so the second find continues where the
    // first stopped.
    EXPECT_EQ(rdb_find(t, 10, dest.data(), 0), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(dest[static_cast<size_t>(i * kRecSize)], i + 1) << i;
    rdb_close(t);
    rdb_unlink(link);
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r), (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_FIND, RDB_EVENT_WAIT, RDB_FIND,
                                          RDB_CLOSE, RDB_UNLINK}));
    // The count of the second find is 10 asked minus 2 already received, that is 8.
    EXPECT_EQ(field(r[4], 48), 8);  // what was still wanted
}

// With RDB_NOWAIT the busy reply fails the call at once, and no event wait or second find is sent.
TEST_F(DbReplyTest, BusyRecordWithNoWaitFailsAtOnce) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(reply(RDB_FIND, 48, rdb::E_RBUSY)),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    uint8_t dest[kRecSize];
    EXPECT_EQ(rdb_find(t, 1, dest, RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    // The close is answered normally, so the refused find left no unread reply on the link.
    EXPECT_EQ(rdb_close(t), 0);  // the link is still in step
    rdb_unlink(link);
    EXPECT_EQ(codes(peer.requests()),
              (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_FIND, RDB_CLOSE, RDB_UNLINK}));
}

// The error code in a reply header becomes qor_errno and the call returns failure. The list
// pointer is not set, and the link still unlinks.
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
    // Process and signal state are set up again, so that the SIGTERM from the peer reaches the
    // client as a terminate request and ends its wait with qor::E_SIGTERM.
    _qor_init_prcs();
    _qor_init_signal();
    signal(SIGCHLD, SIG_DFL);  // the peer is reaped by the test, not by the runtime
    // The wait step sends SIGTERM to the test process instead of replying. Both replies come only
    // after the client has sent its cancel.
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
    // The cancel's body, after the 40-byte header, must repeat the wait's body exactly, so the
    // server can match it to the wait it cancels.
    EXPECT_EQ(Bytes(r[3].begin() + 40, r[3].end()), Bytes(r[2].begin() + 40, r[2].end()));
}

// A close or an unlink the server refuses leaves the descriptor or the link as it was,
// usable, and a later try that is accepted releases everything.
TEST_F(DbReplyTest, RefusedCloseKeepsTheTableOpen) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(reply(RDB_CLOSE, 40, rdb::E_NOENT)),
                       answer(find_reply(2, 0)), ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr) << qor_errstr();
    // The count of allocated heap blocks, taken after the open, is the reference for what the
    // refusal and the final close may change.
    const long heap = _qor_debug_halloc();
    EXPECT_EQ(rdb_close(t), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    // The refused close must neither free nor allocate blocks.
    EXPECT_EQ(_qor_debug_halloc(), heap) << "the refusal left blocks behind";
    // The descriptor keeps its tag and stays first in the link's table list, so the find below can
    // still use it.
    EXPECT_EQ(t->t_tag, RDB_TABLE_TAG);
    EXPECT_EQ(_dl_head(&link->l_tables), &t->link);
    uint8_t dest[2 * kRecSize];
    EXPECT_EQ(rdb_find(t, 2, dest, 0), 2) << qor_errstr();
    EXPECT_EQ(rdb_close(t), 0) << qor_errstr();
    // Only the accepted close frees the descriptor, which brings the block count below the count
    // taken after the open.
    EXPECT_LT(_qor_debug_halloc(), heap) << "the descriptor was not released";
    EXPECT_EQ(_dl_head(&link->l_tables), nullptr);
    EXPECT_EQ(rdb_unlink(link), 0);
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r),
              (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_CLOSE, RDB_FIND, RDB_CLOSE, RDB_UNLINK}));
    ASSERT_EQ(r.size(), 6u);
    // The second close sends the same body as the refused one, so the descriptor's identifiers
    // were kept unchanged.
    EXPECT_EQ(Bytes(r[4].begin() + 40, r[4].end()), Bytes(r[2].begin() + 40, r[2].end()));
}

TEST_F(DbReplyTest, RefusedUnlinkKeepsTheLink) {
    ScriptedPeer peer({link_ok(), answer(reply(RDB_UNLINK, 40, rdb::E_TBUSY)),
                       answer(reply(RDB_LIST, 44, 0, [](uint8_t *p) { put32(p, 40, 0); })),
                       ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    // The count is taken after the link exists, so the refused unlink must leave it unchanged.
    const long heap = _qor_debug_halloc();
    EXPECT_EQ(rdb_unlink(link), -1);
    EXPECT_EQ(qor_errno, rdb::E_TBUSY);
    EXPECT_EQ(_qor_debug_halloc(), heap) << "the refusal left blocks behind";
    EXPECT_EQ(link->l_tag, RDB_LINK_TAG);
    // The link's port is still first in the global port list after the refusal.
    EXPECT_EQ(_dl_head(&_p_port_list), static_cast<dl_link_t *>(link->l_port));
    uint8_t *list = nullptr;
    EXPECT_EQ(rdb_list(link, &list), 0) << qor_errstr();
    // The list buffer that rdb_list returns belongs to the caller, who frees it.
    qor_free(list);
    EXPECT_EQ(rdb_unlink(link), 0) << qor_errstr();
    // Only the accepted unlink removes the port from the global list.
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);
    EXPECT_EQ(codes(peer.requests()),
              (std::vector<int>{RDB_LINK, RDB_UNLINK, RDB_LIST, RDB_UNLINK}));
}

// The server made the table and opened it for this link; a reply that cannot be taken
// over must not leave that opening behind until the link ends.
TEST_F(DbReplyTest, CreateReplyThatCannotBeTakenOverIsClosedAgain) {
    // In a create reply the capacity, record size and item count sit at 48, 52 and 56, four bytes
    // earlier than in an open reply. The item descriptions follow from 60.
    const Bytes created = reply(RDB_CREATE, 60 + 180 * 3, 0, [](uint8_t *p) {
        port::put_le32(p + 40, kTd);
        port::put_le32(p + 44, kUd);
        put32(p, 48, 50);
        put32(p, 52, 8);  // a record smaller than its own header
        put32(p, 56, 3);
    });
    // The script expects a close right after the create. The table was opened by the server, so
    // the client must release it even though it refuses the reply.
    ScriptedPeer peer({link_ok(), answer(created), ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    std::vector<rdb_item_t> items = table_items();
    EXPECT_EQ(rdb_create(link, "NEW", 50, 3, items.data()), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << qor_errstr();
    EXPECT_EQ(_dl_head(&link->l_tables), nullptr);
    EXPECT_EQ(rdb_unlink(link), 0);
    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r), (std::vector<int>{RDB_LINK, RDB_CREATE, RDB_CLOSE, RDB_UNLINK}));
    ASSERT_EQ(r.size(), 4u);
    // The close names the identifiers from the create reply, so it releases exactly the opening
    // that the server reported.
    EXPECT_EQ(static_cast<uint32_t>(field(r[2], 40)), kTd);
    EXPECT_EQ(static_cast<uint32_t>(field(r[2], 44)), kUd);
}

// Replies that disagree with themselves or with the request are refused as
// "server status is confused", without reading or writing past a buffer.
struct HostileCase {
    // Used as the suffix of the parameterized test's name.
    const char *name;
    // The third reply of the script, which answers whatever request the call sends after the open.
    Bytes reply;
    // Sends the request under test and returns its result, which is expected to be -1.
    std::function<int(rdb_link_t *, rdb_table_t *)> call;
    // An open reply that is whole but cannot be taken over names an opening the server
    // holds: the client closes it again.
    bool closes_the_opening = false;
};

// Runs each HostileCase with the DbClientTest setup.
class DbHostileReplyTest : public DbClientTest, public testing::WithParamInterface<HostileCase> {};

TEST_P(DbHostileReplyTest, IsRefusedAsConfused) {
    const HostileCase &c = GetParam();
    // The link and the open are answered normally, so only the third reply is hostile.
    std::vector<Step> script{link_ok(), answer(open_reply()), answer(c.reply)};
    if (c.closes_the_opening) script.push_back(ok40(RDB_CLOSE));
    ScriptedPeer peer(script);
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr) << qor_errstr();
    // Cleared, so that E_CONFUSED must come from the hostile call and not from an earlier one.
    qor_errno = 0;
    EXPECT_EQ(c.call(link, t), -1);
    EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << qor_errstr();
    // The script holds no unlink step after a confused reply, so the port is closed directly.
    hang_up(link);
    const std::vector<Bytes> r = peer.requests();
    ASSERT_EQ(r.size(), c.closes_the_opening ? 4u : 3u);
    if (c.closes_the_opening) {
        EXPECT_EQ(head_of(r[3]).h_cmd, RDB_CLOSE);
        // open_reply always carries kTd and kUd, so the close must name those identifiers of the
        // opening it gives back.
        EXPECT_EQ(static_cast<uint32_t>(field(r[3], 40)), kTd);
        EXPECT_EQ(static_cast<uint32_t>(field(r[3], 44)), kUd);
    }
}

// Returns the three table items with one more appended, for open replies whose fourth item is
// wrong.
std::vector<rdb_item_t> with_item(rdb_item_t extra) {
    std::vector<rdb_item_t> items = table_items();
    items.push_back(extra);
    return items;
}

// Opens a second table so that the hostile open reply answers this open. The pointer result is
// mapped to 0 or -1.
int open_again(rdb_link_t *link, rdb_table_t *) {
    return rdb_open(link, "U") != nullptr ? 0 : -1;
}
int find10(rdb_link_t *, rdb_table_t *t) {
    // Room for exactly 10 records. A reply holding more must be refused before anything is copied.
    static uint8_t dest[10 * kRecSize];
    return rdb_find(t, 10, dest, 0);
}
int find2(rdb_link_t *, rdb_table_t *t) {
    // Room for 2 records, against a reply that carries 3.
    static uint8_t dest[2 * kRecSize];
    return rdb_find(t, 2, dest, 0);
}

// Each case is checked as its name describes. "Outside the record": offset 34 plus length 4 ends
// at 38, past the 36-byte record. "Count disagrees with length": the body holds one record but
// claims 2. The number reply has 44 bytes where 48 are answered in the normal case.
INSTANTIATE_TEST_SUITE_P(
    Table, DbHostileReplyTest,
    testing::Values(
        HostileCase{"OpenItemCountBeyondTheBody",
                    reply(RDB_OPEN, 64 + 180, 0,
                          [](uint8_t *p) {
                              // A body of 64 + 180 bytes has room for one item description, but
                              // the count at 60 claims 1000.
                              put32(p, 56, kRecSize);
                              put32(p, 60, 1000);
                          }),
                    open_again},
        HostileCase{"OpenItemOutsideTheRecord", open_reply(with_item(item("X", INT, 4, 34))),
                    open_again, true},
        HostileCase{"OpenNumericItemOfWrongLength", open_reply(with_item(item("X", INT, 6, 12))),
                    open_again, true},
        HostileCase{"OpenUnknownItemType", open_reply(with_item(item("X", 9, 4, 12))), open_again,
                    true},
        HostileCase{"OpenRecordSizeBelowTheHeader", open_reply({}, 8), open_again, true},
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
                        // The reply is 52 + kRecSize bytes long, four bytes short of the 56 +
                        // kRecSize of an accepted dump record reply.
                        return rdb_dump_record(t, 0, slot, record);
                    }},
        HostileCase{"ListCountBeyondTheBody",
                    reply(RDB_LIST, 44 + 1152, 0, [](uint8_t *p) { put32(p, 40, 5); }),
                    [](rdb_link_t *link, rdb_table_t *) {
                        uint8_t *list = nullptr;
                        // The count of 5 at offset 40 claims more than the 1152 bytes that follow
                        // it.
                        return rdb_list(link, &list);
                    }},
        HostileCase{"DumpMemMoreThanAsked",
                    reply(RDB_DUMP_MEM, 44 + 8, 0, [](uint8_t *p) { put32(p, 40, 8); }),
                    [](rdb_link_t *link, rdb_table_t *) {
                        uint8_t dest[4];
                        // Four bytes are asked for, but the reply's count of 8, backed by 8 bytes,
                        // offers more than the buffer holds.
                        return rdb_dump_mem(link, 0x10, 4, dest);
                    }},
        HostileCase{
            "DumpInfoWithTooManySegments",
            reply(RDB_DUMP_INF, RDB_INFO_SIZE, 0, [](uint8_t *p) { put32(p, 40 + 532, 17); }),
            [](rdb_link_t *link, rdb_table_t *) {
                uint8_t info[RDB_INFO_SIZE];
                // The field at body offset 532 is set to 17, more segments than the client
                // accepts.
                return rdb_dump_inf(link, info);
            }}),
    [](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

}  // namespace
