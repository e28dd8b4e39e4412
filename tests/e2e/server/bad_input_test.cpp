// Bad input over a real link: wrong lengths, unknown codes, ids and addresses that name
// nothing get error replies of the length the client expects, and the server goes on
// serving everyone.
#include "server_test.h"

namespace server_test {
namespace {

// One malformed request and its expected answer: the command code, the request's total length in
// bytes, an optional writer of body bytes, and the error code and reply length in bytes that the
// server must reply with.
struct BadCase {
    const char *label;
    int code;
    int total;
    std::function<void(uint8_t *)> fill;
    int err;
    int reply_len;
};

// Writes a 32-bit value at a byte offset of a request, so the fill functions below can place
// counts, ids and types.
void put(uint8_t *p, int off, int32_t v) {
    port::put_i32(p + off, v);
}

class BadInputTest : public ServerTest, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInputTest, IsAnsweredWithAnErrorReplyOfTheExpectedLength) {
    const BadCase &c = GetParam();
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    Bytes req = RawLink::request(c.code, c.total);
    if (c.fill) c.fill(req.data());
    Bytes r = raw.exchange(req);
    // An empty reply means the server closed the link instead of answering; the assertion stops
    // here so head() never reads an empty buffer.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(head(r).h_err, c.err);
    EXPECT_EQ(static_cast<int>(r.size()), c.reply_len);
    // The reply echoes the request's code, even for codes such as 7 or 99 that no handler answers.
    EXPECT_EQ(head(r).h_cmd, c.code);
    EXPECT_EQ(head(r).h_kind, P_KIND_REPLY);
    // The link and the server still serve.
    Bytes poc = raw.exchange(RawLink::request(RDB_DUMP_POC, 40));
    // A fresh request on the same raw link shows the bad one left the stream in step, and the call
    // on link_ shows other clients are still served.
    ASSERT_EQ(poc.size(), 40u);
    EXPECT_EQ(head(poc).h_err, 0);
    EXPECT_EQ(rdb_dump_poc(link_), 0);
}

// The last argument makes each label the test's name, so every label must stay a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Requests, BadInputTest,
    testing::Values(BadCase{"unknown_code", 7, 40, {}, rdb::E_PROTO, 40},
                    BadCase{"code_past_the_table", 99, 48, {}, rdb::E_PROTO, 40},
                    BadCase{"other_family", RDB_DUMP_POC, 40, [](uint8_t *p) { put(p, 24, 3); },
                            rdb::E_PROTO, 40},
                    BadCase{"open_too_short", RDB_OPEN, 100, {}, rdb::E_INVAL, 40},
                    BadCase{"find_too_long", RDB_FIND, 60, {}, rdb::E_INVAL, 48},
                    BadCase{"find_unknown_ids", RDB_FIND, 56,
                            [](uint8_t *p) {
                                // Ids 0x1234 and 0x5678 at offsets 40 and 44 name nothing open on
                                // this link, so the server answers E_USER rather than E_INVAL.
                                put(p, 40, 0x1234);
                                put(p, 44, 0x5678);
                                put(p, 48, 1);
                            },
                            rdb::E_USER, 48},
                    BadCase{"number_unknown_ids", RDB_NUMBER, 48, {}, rdb::E_USER, 48},
                    BadCase{"compress_unknown_ids", RDB_COMPRESS, 48, {}, rdb::E_USER, 52},
                    BadCase{"insert_too_short", RDB_INSERT, 50, {}, rdb::E_INVAL, 60},
                    BadCase{"create_negative_items", RDB_CREATE, 180,
                            [](uint8_t *p) {
                                std::memcpy(p + 40, "t", 1);
                                // The request stops at offset 180 with no item bytes; the -1 at
                                // offset 176 is what sets this case apart from the two below,
                                // which write 1 there.
                                put(p, 172, 1);
                                put(p, 176, -1);
                            },
                            rdb::E_INVAL, 60},
                    BadCase{"create_bad_type", RDB_CREATE, 360,
                            [](uint8_t *p) {
                                // From offset 180 lies one 180-byte item: a name, then integers at
                                // 340 and 344; only the 9 at 340 differs from create_bad_name,
                                // which writes INT there.
                                std::memcpy(p + 40, "t", 1);
                                put(p, 172, 1);
                                put(p, 176, 1);
                                std::memcpy(p + 180, "X", 1);
                                put(p, 180 + 160, 9);
                                put(p, 180 + 164, 4);
                            },
                            rdb::E_INVAL, 240},
                    BadCase{"create_bad_name", RDB_CREATE, 360,
                            [](uint8_t *p) {
                                // Same request as create_bad_type except that the integer at 340
                                // is INT and the name holds a double quote.
                                std::memcpy(p + 40, "a\"b", 3);
                                put(p, 172, 1);
                                put(p, 176, 1);
                                std::memcpy(p + 180, "X", 1);
                                put(p, 180 + 160, INT);
                                put(p, 180 + 164, 4);
                            },
                            rdb::E_INVAL, 240},
                    BadCase{"create_name_without_terminator", RDB_CREATE, 360,
                            [](uint8_t *p) {
                                // All 128 bytes from offset 40 to 167 are 'a', so the name field
                                // holds no terminating zero.
                                std::memset(p + 40, 'a', 128);
                                put(p, 172, 1);
                                put(p, 176, 1);
                                std::memcpy(p + 180, "X", 1);
                                put(p, 180 + 160, INT);
                                put(p, 180 + 164, 4);
                            },
                            rdb::E_INVAL, 240},
                    BadCase{"dump_mem_nowhere", RDB_DUMP_MEM, 48, [](uint8_t *p) { put(p, 40, 4); },
                            rdb::E_NOENT, 44},
                    BadCase{"dump_mem_negative_length", RDB_DUMP_MEM, 48,
                            [](uint8_t *p) { put(p, 44, -5); }, rdb::E_INVAL, 44},
                    BadCase{"dump_table_unknown", RDB_DUMP_TABLE, 44, {}, rdb::E_TABLE, 272},
                    BadCase{"dump_usr_unknown", RDB_DUMP_USR, 48, {}, rdb::E_TABLE, 1648},
                    BadCase{"dump_record_unknown", RDB_DUMP_RECORD, 52, {}, rdb::E_USER, 56},
                    BadCase{"event_wait_unknown", RDB_EVENT_WAIT, 56, {}, rdb::E_USER, 40},
                    BadCase{"restart_path_without_terminator", RDB_RESTART, 296,
                            [](uint8_t *p) { std::memset(p + 40, 'x', 256); }, rdb::E_INVAL, 40},
                    BadCase{"info_with_a_body", RDB_DUMP_INF, 44, {}, rdb::E_INVAL, RDB_INFO_SIZE}),
    [](const auto &info) { return std::string(info.param.label); });

// The table's ids are sent on a second raw link; E_USER there and the table still answering on
// link_ show the close had no effect.
TEST_F(ServerTest, AnotherLinksIdsAreNotUsable) {
    rdb_table_t *t = create_people();
    ASSERT_NE(t, nullptr);
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    Bytes close = RawLink::request(RDB_CLOSE, 48);
    port::put_le32(close.data() + 40, t->td);
    port::put_le32(close.data() + 44, t->ud);
    Bytes r = raw.exchange(close);
    EXPECT_EQ(head(r).h_err, rdb::E_USER);
    EXPECT_EQ(rdb_number(t, 1), 0);
}

TEST_F(ServerTest, InsertWhoseLengthDisagreesWithItsCountsIsRefused) {
    rdb_table_t *t = create_people();
    ASSERT_NE(t, nullptr);
    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    Bytes open = RawLink::request(RDB_OPEN, 172);
    std::memcpy(open.data() + 40, "people", 6);
    Bytes o = raw.exchange(open);
    ASSERT_EQ(head(o).h_err, 0);
    // Two records of 36 bytes follow the first 60 bytes, while the count at offset 52 announces
    // three.
    Bytes ins = RawLink::request(RDB_INSERT, 60 + 36 * 2);
    // Copies the 8 bytes of ids from the open reply's body into the insert request.
    std::memcpy(ins.data() + 40, o.data() + 40, 8);
    port::put_i32(ins.data() + 52, 3);  // three records announced, two sent
    Bytes r = raw.exchange(ins);
    EXPECT_EQ(head(r).h_err, rdb::E_INVAL);
    EXPECT_EQ(r.size(), 60u);
    // The refused insert left the table as create_people made it, as seen from the fixture's own
    // link.
    EXPECT_EQ(rdb_number(t, 1), 0);
}

// A packet whose head carries kind 0x40 is sent with no exchange; the next request on the same
// link must still get its own 40-byte reply with no error.
TEST_F(ServerTest, APacketOfNoKnownKindIsPassedOver) {
    {
        RawLink raw(server_->name());
        ASSERT_TRUE(raw.ok());
        Bytes junk(40, 0);
        p_head_t h{};
        h.h_tag = P_HEAD_TAG;
        h.h_kind = 0x40;
        h.h_type = RDB_FAMILY;
        port::put_head(junk.data(), h);
        ASSERT_EQ(send(raw.port()->i_sfd, junk.data(), junk.size(), MSG_NOSIGNAL), 40);
        Bytes r = raw.exchange(RawLink::request(RDB_DUMP_POC, 40));
        ASSERT_EQ(r.size(), 40u);
        EXPECT_EQ(head(r).h_err, 0);
    }
    // After the raw link closes at the end of the block, link_ still works and a new link can be
    // made and unlinked.
    EXPECT_EQ(rdb_dump_poc(link_), 0);
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rdb_unlink(other), 0);
}

TEST_F(ServerTest, AGarbledStreamClosesOnlyItsOwnLink) {
    {
        RawLink raw(server_->name());
        ASSERT_TRUE(raw.ok());
        const char garbage[] = "this is not a packet header at all, no sir";
        // sizeof counts the closing zero byte too; these bytes do not form a valid packet head.
        ASSERT_GT(send(raw.port()->i_sfd, garbage, sizeof garbage, MSG_NOSIGNAL), 0);
        Bytes r = raw.exchange(RawLink::request(RDB_DUMP_POC, 40));
        // An empty reply means the server closed this link; the call on link_ below shows it kept
        // serving everyone else.
        EXPECT_TRUE(r.empty());
    }
    EXPECT_EQ(rdb_dump_poc(link_), 0);
}

}  // namespace
}  // namespace server_test
