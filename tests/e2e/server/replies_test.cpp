// Every request code answered with the reply form and length the clients read, in one
// conversation over a raw link (each step builds on the state the steps before made).
#include "server_test.h"

namespace server_test {
namespace {

// One request of the conversation: its code, the full request length in bytes, an optional filler
// that writes the table's ids into the request, and the exact reply length the client expects.
struct Step {
    const char *label;
    int code;
    int total;
    std::function<void(uint8_t *, uint32_t td, uint32_t ud)> fill;
    int reply_len;  // -1: checked by the step's own expectation below
};

// Writes a plain 32-bit count at a byte offset. The table ids go through put_le32 instead.
void put(uint8_t *p, int off, int32_t v) {
    port::put_i32(p + off, v);
}

TEST_F(ServerTest, EveryRequestIsAnsweredWithTheLengthItsClientReads) {
    rdb_table_t *t = create_people("lengths", 4);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(insert_people(t, 0, 2), 0);
    rdb_close(create_people("spare"));
    rdb_close(t);

    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    // The open request is 172 bytes, with the table name right after the 40-byte header.
    Bytes open = RawLink::request(RDB_OPEN, 172);
    std::memcpy(open.data() + 40, "lengths", 7);
    Bytes opened = raw.exchange(open);
    ASSERT_EQ(head(opened).h_err, 0);
    ASSERT_EQ(opened.size(), 64u + 3 * 180);
    EXPECT_EQ(head(opened).h_cmd, RDB_OPEN);
    // The two ids from the open reply name the table in every later step that touches it.
    uint32_t td = port::get_le32(opened.data() + 40);
    uint32_t ud = port::get_le32(opened.data() + 44);

    const auto ids = [](uint8_t *p, uint32_t td, uint32_t ud) {
        port::put_le32(p + 40, td);
        port::put_le32(p + 44, ud);
    };
    // The steps run in this order on the one link, so each depends on the ones before. Find sees
    // the two people inserted above. Drop removes the "spare" table made at the start. Close needs
    // the ids that compress hands back.
    const Step steps[] = {
        {"link", RDB_LINK, 144, {}, 144},
        {"rewind", RDB_REWIND, 48, ids, 40},
        {"seek", RDB_SEEK, 52, ids, 40},
        {"number", RDB_NUMBER, 48, ids, 48},
        {"insert_nothing", RDB_INSERT, 60, ids, 60},
        {"find", RDB_FIND, 56,
         [&](uint8_t *p, uint32_t a, uint32_t b) {
             ids(p, a, b);
             // Find asks for up to 10 records and gets the two that exist: 48 + 2 * 36 = 120
             // bytes.
             put(p, 48, 10);
         },
         48 + 2 * 36},
        {"event_wait", RDB_EVENT_WAIT, 56,
         [](uint8_t *p, uint32_t a, uint32_t b) {
             // The event requests carry the ids at 48 and 52, not at 40 and 44.
             port::put_le32(p + 48, a);
             port::put_le32(p + 52, b);
         },
         40},
        {"event_cancel", RDB_EVENT_CANCEL, 56,
         [](uint8_t *p, uint32_t a, uint32_t b) {
             port::put_le32(p + 48, a);
             port::put_le32(p + 52, b);
         },
         40},
        {"dump_record", RDB_DUMP_RECORD, 52, ids, 56 + 36},
        {"dump_table", RDB_DUMP_TABLE, 44,
         [](uint8_t *p, uint32_t a, uint32_t) { port::put_le32(p + 40, a); }, 272},
        {"dump_usr", RDB_DUMP_USR, 48,
         [](uint8_t *p, uint32_t a, uint32_t) { port::put_le32(p + 40, a); }, 1648},
        {"dump_mem", RDB_DUMP_MEM, 48,
         [](uint8_t *p, uint32_t a, uint32_t) {
             port::put_le32(p + 40, a);
             // Dump_mem asks for 16 bytes, so its reply is the 44-byte head plus those 16.
             put(p, 44, 16);
         },
         44 + 16},
        {"dump_inf", RDB_DUMP_INF, 40, {}, RDB_INFO_SIZE},
        {"dump_poc", RDB_DUMP_POC, 40, {}, 40},
        {"list", RDB_LIST, 40, {}, 44 + 2 * RDB_LIST_ENTRY_SIZE},
        {"compress", RDB_COMPRESS, 48, ids, 52},
        {"drop", RDB_DROP, 168,
         [](uint8_t *p, uint32_t, uint32_t) { std::memcpy(p + 40, "spare", 5); }, 40},
        {"stop", RDB_STOP, 40, {}, 40},
        {"restart", RDB_RESTART, 296, {}, 40},
        {"close", RDB_CLOSE, 48, ids, 40},
        {"unlink", RDB_UNLINK, 40, {}, 40},
    };
    for (const Step &s : steps) {
        Bytes req = RawLink::request(s.code, s.total);
        if (s.fill) s.fill(req.data(), td, ud);
        Bytes r = raw.exchange(req);
        ASSERT_FALSE(r.empty()) << s.label;
        EXPECT_EQ(head(r).h_err, 0) << s.label;
        EXPECT_EQ(head(r).h_cmd, s.code) << s.label;
        EXPECT_EQ(head(r).h_type, RDB_FAMILY) << s.label;
        // The header's length counts only what follows the 40-byte header. Rewind's 40-byte reply
        // has 0, and find's 120-byte reply has 80.
        EXPECT_EQ(head(r).h_len, s.reply_len - 40) << s.label;
        EXPECT_EQ(static_cast<int>(r.size()), s.reply_len) << s.label;
        // The compressed table is reached through its new user id.
        if (s.code == RDB_COMPRESS && r.size() == 52u) {
            // The size check keeps the ids from being read past the end of a shorter reply. The
            // later close sends these new ids.
            td = port::get_le32(r.data() + 40);
            ud = port::get_le32(r.data() + 44);
        }
    }
}

}  // namespace
}  // namespace server_test
