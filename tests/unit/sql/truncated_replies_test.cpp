// Every variable-length reply, and the fixed ones that carry more than a header, cut
// short at each of its field boundaries: the client refuses it as "server status is
// confused" and reads nothing past the bytes that arrived (the sanitizer build checks
// the second half).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"
#include "sql/sql.h"

namespace {

using namespace db_test;

// The first `length` bytes of a whole reply, its header saying so.
Bytes cut(const Bytes &whole, size_t length) {
    // length must be at least 40, the header size, since the header is read back from part. h_len
    // is rewritten to count only the bytes after the header, so a cut at 44 announces 4 bytes and
    // the reply looks whole, only too short.
    Bytes part(whole.begin(), whole.begin() + static_cast<long>(length));
    p_head_t head = port::get_head(part.data());
    head.h_len = static_cast<int32_t>(length) - 40;
    port::put_head(part.data(), head);
    return part;
}

// The client call that reads the reply; it gets the link and a table opened on it.
using Call = std::function<int(rdb_link_t *, rdb_table_t *)>;

struct Reply {
    const char *name;
    std::function<Bytes()> whole;
    // Each boundary must be below the whole reply's size.
    std::vector<size_t> boundaries;  // where the reply is cut
    Call call;
};

// The test's own rdb_open of "T" consumes the open reply, so this second open is the one that
// reads the cut reply.
int open_again(rdb_link_t *link, rdb_table_t *) {
    return rdb_open(link, "U") != nullptr ? 0 : -1;
}

int create_two(rdb_link_t *link, rdb_table_t *) {
    rdb_item_t items[2] = {item("A", INT, 4, 0), item("B", STRING, 6, 0)};
    return rdb_create(link, "NEW", 10, 2, items) != nullptr ? 0 : -1;
}

// A statement list of one statement; the reply it reads is refused like the others,
// without a result.
int statement(rdb_link_t *link, rdb_table_t *) {
    // sql_execute may still return 0 when the reply is refused. No result is queued then, and
    // qor_errno carries the failure, which is mapped to -1.
    if (sql_execute(link, "select * from t;") != 0) return -1;
    if (_dl_head(&link->l_results) != nullptr) return 0;
    return qor_errno != 0 ? -1 : 0;
}

Bytes created_reply() {
    std::vector<rdb_item_t> items = {item("A", INT, 4, 12), item("B", STRING, 6, 16)};
    // Five words at 40 to 56, then two 180-byte items from 60.
    return reply(RDB_CREATE, 60 + 2 * 180, 0, [&](uint8_t *p) {
        put32(p, 40, 5);
        put32(p, 44, 6);
        put32(p, 48, 10);
        put32(p, 52, 24);
        put32(p, 56, 2);
        for (int i = 0; i < 2; ++i) rdb::put_item(p + 60 + 180 * i, items[static_cast<size_t>(i)]);
    });
}

// A statement result carrying one INT item and two records of 16 bytes.
Bytes statement_result() {
    // The single item, at 60, ends at 240, where the two 16-byte records start. Each record's word
    // at 12, the item's offset, holds 7 and then 8.
    return reply(RDB_SQL, 60 + 180 + 2 * 16, 0, [](uint8_t *p) {
        put32(p, 44, 2);
        put32(p, 48, 2);
        put32(p, 52, 16);
        put32(p, 56, 1);
        rdb::put_item(p + 60, item("A", INT, 4, 12));
        for (int i = 0; i < 2; ++i) put32(p, 240 + 16 * i + 12, 7 + i);
    });
}

Bytes list_reply() {
    // The entry count 2 sits at 40, followed from 44 by one RDB_LIST_ENTRY_SIZE name slot per
    // entry.
    return reply(RDB_LIST, 44 + 2 * RDB_LIST_ENTRY_SIZE, 0, [](uint8_t *p) {
        put32(p, 40, 2);
        std::strcpy(reinterpret_cast<char *>(p + 44), "A");
        std::strcpy(reinterpret_cast<char *>(p + 44 + RDB_LIST_ENTRY_SIZE), "B");
    });
}

Bytes dump_record_reply() {
    // A record count of 1 at 40, and kRecSize record bytes after the 56-byte fixed part.
    return reply(RDB_DUMP_RECORD, 56 + kRecSize, 0, [](uint8_t *p) { put32(p, 40, 1); });
}

Bytes dump_mem_reply() {
    // A length of 8 at 40, followed by those eight bytes.
    return reply(RDB_DUMP_MEM, 44 + 8, 0, [](uint8_t *p) { put32(p, 40, 8); });
}

std::vector<size_t> every_word(size_t from, size_t to) {
    std::vector<size_t> out;
    // Half-open in steps of 4: every_word(40, 60) gives 40, 44, 48, 52, 56.
    for (size_t at = from; at < to; at += 4) out.push_back(at);
    return out;
}

class TruncatedReplyTest : public DbClientTest, public testing::WithParamInterface<Reply> {};

TEST_P(TruncatedReplyTest, IsRefusedAtEveryFieldBoundary) {
    const Reply &r = GetParam();
    const Bytes whole = r.whole();
    // Each boundary gets a fresh peer whose script is the link handshake, the reply to opening T,
    // and then the cut reply.
    for (size_t at : r.boundaries) {
        SCOPED_TRACE(testing::Message() << r.name << " cut at " << at);
        ASSERT_LT(at, whole.size());
        ScriptedPeer peer({link_ok(), answer(open_reply()), answer(cut(whole, at))});
        rdb_link_t *link = link_to_peer();
        ASSERT_NE(link, nullptr) << qor_errstr();
        rdb_table_t *t = rdb_open(link, "T");
        ASSERT_NE(t, nullptr) << qor_errstr();
        qor_errno = 0;
        // Anything printed while the reply is refused is captured and dropped, keeping it out of
        // the test log.
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.call(link, t), -1);
        testing::internal::GetCapturedStdout();
        // The call failing is not enough: it must fail with the confused-status error and no other
        // code.
        EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << qor_errstr();
        // Hung up at each boundary, so the next cut starts on a new link.
        hang_up(link);
    }
}

// Each instance is named after its Reply's name.
INSTANTIATE_TEST_SUITE_P(
    Table, TruncatedReplyTest,
    testing::Values(
        // open: ids, counts, record size, item count, then whole items
        Reply{"Open",
              [] { return open_reply(); },
              {40, 44, 48, 52, 56, 60, 64, 64 + 180, 64 + 360},
              open_again},
        Reply{"Create", created_reply, {40, 44, 48, 52, 56, 60, 60 + 180}, create_two},
        Reply{"StatementResult",
              statement_result,
              {48, 52, 56, 60, 60 + 180, 60 + 180 + 16},
              statement},
        Reply{"ResultTable",
              [] { return open_reply(); },
              {40, 44, 48, 52, 56, 60, 64, 64 + 180},
              statement},
        Reply{"Find",
              [] { return find_reply(2, 0); },
              {40, 44, 48, 48 + kRecSize},
              [](rdb_link_t *, rdb_table_t *t) {
                  static uint8_t dest[10 * kRecSize];
                  // dest holds room for the 10 records that are asked for.
                  return rdb_find(t, 10, dest, 0);
              }},
        Reply{"Number",
              [] { return reply(RDB_NUMBER, 48); },
              {40, 44},
              [](rdb_link_t *, rdb_table_t *t) { return rdb_number(t, 0); }},
        Reply{"Insert", [] { return reply(RDB_INSERT, 60); }, every_word(40, 60),
              [](rdb_link_t *, rdb_table_t *t) {
                  static uint8_t record[kRecSize];
                  return rdb_insert(t, 1, record, 0, nullptr, 0);
              }},
        Reply{"Compress",
              [] { return reply(RDB_COMPRESS, 52); },
              {40, 44, 48},
              [](rdb_link_t *, rdb_table_t *t) { return rdb_compress(t); }},
        Reply{"List",
              list_reply,
              {40, 44, 44 + RDB_LIST_ENTRY_SIZE},
              [](rdb_link_t *link, rdb_table_t *) {
                  uint8_t *list = nullptr;
                  return rdb_list(link, &list);
              }},
        Reply{"DumpRecord", dump_record_reply, every_word(40, 56 + kRecSize),
              [](rdb_link_t *, rdb_table_t *t) {
                  uint8_t slot[RDB_SLOT_HEAD_SIZE];
                  uint8_t record[kRecSize];
                  return rdb_dump_record(t, 0, slot, record);
              }},
        Reply{"DumpTable",
              [] { return reply(RDB_DUMP_TABLE, 40 + RDB_TABLE_DUMP_SIZE); },
              {40, 44, 52, 180, 228, 268},
              [](rdb_link_t *, rdb_table_t *t) {
                  uint8_t status[RDB_TABLE_DUMP_SIZE];
                  return rdb_dump_table(t, status);
              }},
        Reply{"DumpUser",
              [] { return reply(RDB_DUMP_USR, 48 + RDB_USER_SIZE); },
              {40, 72, 1640, 1644},
              [](rdb_link_t *, rdb_table_t *t) {
                  uint8_t user[RDB_USER_SIZE];
                  uint32_t address = 0;
                  return rdb_dump_usr(t, 0, user, &address);
              }},
        Reply{"DumpMem",
              dump_mem_reply,
              {40, 44, 48},
              [](rdb_link_t *link, rdb_table_t *) {
                  uint8_t dest[8];
                  // Asks for 8 bytes at 0x10, the length that dump_mem_reply announces.
                  return rdb_dump_mem(link, 0x10, 8, dest);
              }},
        Reply{"DumpInfo",
              [] { return reply(RDB_DUMP_INF, RDB_INFO_SIZE); },
              {40, 44, 56, 572, 576, 700},
              [](rdb_link_t *link, rdb_table_t *) {
                  uint8_t info[RDB_INFO_SIZE];
                  return rdb_dump_inf(link, info);
              }}),
    [](const testing::TestParamInfo<Reply> &info) { return std::string(info.param.name); });

}  // namespace
