// The database client's requests, byte for byte, and what it refuses before sending.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace {

using namespace db_test;

// The header every request carries.
void expect_request(const Bytes &r, int code, size_t length) {
    // ASSERT_EQ ends the helper on a length mismatch, so the fields below are never read past a
    // short request.
    ASSERT_EQ(r.size(), length) << "request " << code;
    // Every request starts with these four fixed bytes, compared as raw bytes.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 4), (Bytes{0x74, 0x6b, 0x63, 0x70}));
    const p_head_t h = head_of(r);
    EXPECT_EQ(h.h_kind, P_KIND_REQUEST);
    EXPECT_EQ(h.h_err, 0);
    // h_len counts only the body, which is the whole request minus its 40-byte header.
    EXPECT_EQ(h.h_len, static_cast<int>(length) - 40);
    EXPECT_EQ(h.h_type, RDB_FAMILY);
    EXPECT_EQ(h.h_sub, 0);
    EXPECT_EQ(h.h_cmd, code);
}

using DbRequestTest = DbClientTest;

// The link request is 144 bytes. The body holds the program name (32 bytes at 40), the pid at 72,
// the client name (32 at 76), the host name (32 at 108) and a word at 140.
TEST_F(DbRequestTest, LinkAndUnlinkRequests) {
    ScriptedPeer peer({link_ok(), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr) << qor_errstr();
    EXPECT_EQ(link->l_tag, RDB_LINK_TAG);
    EXPECT_EQ(std::string(link->l_name), "ZTPEER");
    // The port points back to its link through pd_user.
    EXPECT_EQ(link->l_port->pd_user, link);
    EXPECT_EQ(rdb_unlink(link), 0);
    // After the unlink no port is left in the global list.
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);

    const std::vector<Bytes> r = peer.requests();
    ASSERT_EQ(r.size(), 2u);
    expect_request(r[0], RDB_LINK, 144);
    // "dbclient_tests" has 14 characters, so 18 zero bytes fill the 32-byte field.
    EXPECT_EQ(text_field(r[0], 40, 32), std::string("dbclient_tests") + std::string(18, '\0'));
    EXPECT_EQ(field(r[0], 72), 4321);
    EXPECT_EQ(text_field(r[0], 76, 32), std::string("CLIENT") + std::string(26, '\0'));
    EXPECT_EQ(text_field(r[0], 108, 32), std::string("testhost") + std::string(24, '\0'));
    // This word is only checked to be nonzero.
    EXPECT_NE(field(r[0], 140), 0);
    expect_request(r[1], RDB_UNLINK, 40);
    // The peer ended with status 0 after running its whole script.
    EXPECT_EQ(peer.exit_code(), 0);
}

// The 40-character name is cut to its first 32 bytes. The field is full, so no terminator is sent.
TEST_F(DbRequestTest, ProgramNameOf32CharactersHasNoTerminator) {
    char long_name[] = "a_program_name_of_40_characters_long_xyz";
    qor_prog_name = long_name;
    ScriptedPeer peer({link_ok(), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    rdb_unlink(link);
    EXPECT_EQ(text_field(peer.requests()[0], 40, 32), std::string(long_name, 32));
}

TEST_F(DbRequestTest, LongServerNameIsKeptAsItsFirst32Bytes) {
    const std::string name(40, 'S');
    // The peer is started under the same 40-character name that the link uses.
    ScriptedPeer peer({link_ok(), ok40(RDB_UNLINK)}, name);
    rdb_link_t *link = rdb_link("CLIENT", name.c_str());
    ASSERT_NE(link, nullptr) << qor_errstr();
    // Exactly 32 bytes are compared, since the kept name fills l_name with no terminator.
    EXPECT_EQ(std::string(link->l_name, 32), name.substr(0, 32));
    EXPECT_EQ(rdb_unlink(link), 0);
}

// The server refuses the link with E_STOP. The call returns null, and the port it opened is gone
// from the global list.
TEST_F(DbRequestTest, LinkRefusedByAStoppedServerLeavesNoPort) {
    ScriptedPeer peer({answer(reply(RDB_LINK, 144, rdb::E_STOP))});
    EXPECT_EQ(link_to_peer(), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);
    EXPECT_EQ(codes(peer.requests()), std::vector<int>{RDB_LINK});
}

TEST_F(DbRequestTest, UnknownServerNameFailsInTheTransport) {
    // ZTNOWHERE is held out of the environment for the length of the test. No peer is started, and
    // the failure comes from the transport as port::E_NAME, with no port left behind.
    zt_test::ScopedEnv unset("ZTNOWHERE", std::nullopt);
    qor_errno = 0;
    EXPECT_EQ(rdb_link("CLIENT", "ZTNOWHERE"), nullptr);
    EXPECT_EQ(qor_errno, port::E_NAME);
    EXPECT_EQ(_dl_head(&_p_port_list), nullptr);
}

TEST_F(DbRequestTest, TableRequests) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(find_reply(0, 0)), ok40(RDB_REWIND),
                       ok40(RDB_SEEK),
                       answer(reply(RDB_NUMBER, 48, 0,
                                    [](uint8_t *p) {
                                        // The number reply carries 100 at offset 40 and 7 at 44.
                                        // Mode 2 below returns 93, which is 100 minus 7.
                                        put32(p, 40, 100);
                                        put32(p, 44, 7);
                                    })),
                       ok40(RDB_EVENT_WAIT), ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    ASSERT_NE(link, nullptr);
    // An open name of exactly 128 characters is accepted, while 129 is refused locally. The 128
    // bytes fill the field, so no terminator is sent.
    const std::string name(128, 'T');  // exactly 128: sent without terminator
    rdb_table_t *t = rdb_open(link, name.c_str());
    ASSERT_NE(t, nullptr) << qor_errstr();
    // The descriptor takes its identifiers, record size, capacity (100), count (3) and items from
    // the open reply.
    EXPECT_EQ(t->td, kTd);
    EXPECT_EQ(t->ud, kUd);
    EXPECT_EQ(t->t_recsize, kRecSize);
    EXPECT_EQ(t->t_max, 100);
    EXPECT_EQ(t->t_count, 3);
    ASSERT_EQ(t->t_items->n, 3);
    EXPECT_STREQ(t->t_items->item[2].name, "VAL");
    EXPECT_EQ(rdb_record_size(t), kRecSize);
    uint8_t records[10 * kRecSize];
    qor_errno = 1234;
    // A find answered with zero records and no more to come returns 0 and leaves qor_errno as it
    // was.
    EXPECT_EQ(rdb_find(t, 10, records, RDB_FIND_0200), 0);
    EXPECT_EQ(qor_errno, 1234);  // nothing left is no error
    EXPECT_EQ(rdb_rewind(t), 0);
    EXPECT_EQ(rdb_seek(t, -5), 0);
    EXPECT_EQ(rdb_number(t, 2), 93);
    EXPECT_EQ(rdb_event(t, 1, -1), 0);
    EXPECT_EQ(rdb_close(t), 0);
    EXPECT_EQ(rdb_unlink(link), 0);

    const std::vector<Bytes> r = peer.requests();
    ASSERT_EQ(r.size(), 9u);
    // The open request is 172 bytes: the 40-byte header, the 128-byte name at 40 and a nonzero
    // word at 168.
    expect_request(r[1], RDB_OPEN, 172);
    EXPECT_EQ(text_field(r[1], 40, 128), name);
    EXPECT_NE(field(r[1], 168), 0);
    // The find body holds td, ud, the number of records wanted (10) and the flags.
    expect_request(r[2], RDB_FIND, 56);
    EXPECT_EQ(field(r[2], 40), static_cast<int>(kTd));
    EXPECT_EQ(field(r[2], 44), static_cast<int>(kUd));
    EXPECT_EQ(field(r[2], 48), 10);
    EXPECT_EQ(field(r[2], 52), RDB_FIND_0200);
    // The rewind body holds only the two identifiers, 8 bytes.
    expect_request(r[3], RDB_REWIND, 48);
    EXPECT_EQ(field(r[3], 44), static_cast<int>(kUd));
    // A seek adds the offset at 48, here -5, to the identifiers.
    expect_request(r[4], RDB_SEEK, 52);
    EXPECT_EQ(field(r[4], 48), -5);
    expect_request(r[5], RDB_NUMBER, 48);
    // An event wait puts its two arguments first, at 40 and 44, and the identifiers after them at
    // 48 and 52, the reverse of the order in the other table requests.
    expect_request(r[6], RDB_EVENT_WAIT, 56);
    EXPECT_EQ(field(r[6], 40), 1);
    EXPECT_EQ(field(r[6], 44), -1);
    EXPECT_EQ(field(r[6], 48), static_cast<int>(kTd));
    EXPECT_EQ(field(r[6], 52), static_cast<int>(kUd));
    // The close body holds only the identifiers.
    expect_request(r[7], RDB_CLOSE, 48);
    EXPECT_EQ(field(r[7], 40), static_cast<int>(kTd));
}

TEST_F(DbRequestTest, RecordWriting) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer(reply(RDB_INSERT, 60, 0,
                                    [](uint8_t *p) {
                                        // An insert reply holds the new capacity (200), the new
                                        // count (5) and, at 48 to 56, the record header that is
                                        // written into the first record sent.
                                        put32(p, 40, 200);
                                        put32(p, 44, 5);
                                        put32(p, 48, 9);
                                        put32(p, 52, 10);
                                        put32(p, 56, 1);
                                    })),
                       answer(reply(RDB_INSERT, 60, 0,
                                    [](uint8_t *p) {
                                        put32(p, 40, 201);
                                        put32(p, 44, 6);
                                    })),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr);

    uint8_t records[2][kRecSize];
    // The 0xee filler shows which bytes rdb_set leaves untouched.
    std::memset(records, 0xee, sizeof records);
    // STRING(10) takes exactly 10 bytes of text. The item's size is 12, so the last two bytes of
    // its slot stay 0xee.
    char text[10] = "abc";  // zero-filled after the text
    const int32_t id = -7;
    const int64_t val = 0x0102030405060708;
    ASSERT_EQ(rdb_set(t, records[0], "NAME", text), 0);
    ASSERT_EQ(rdb_set(t, records[0], "ID", &id), 0);
    ASSERT_EQ(rdb_set(t, records[0], "VAL", &val), 0);
    EXPECT_EQ(Bytes(records[0] + 12, records[0] + 24),
              (Bytes{'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0xee, 0xee}));  // padding untouched
    int64_t back = 0;
    int len = 0;
    // rdb_get copies the value and reports its length of 8.
    ASSERT_EQ(rdb_get(t, records[0], "VAL", &back, &len), 0);
    EXPECT_EQ(back, val);
    EXPECT_EQ(len, 8);
    qor_errno = 0;
    // Item names are matched with case, so "name" is an unknown item and gives E_ITEM.
    EXPECT_EQ(rdb_set(t, records[0], "name", text), -1);  // names are exact
    EXPECT_EQ(qor_errno, rdb::E_ITEM);
    EXPECT_EQ(rdb_get(t, records[0], "NOPE", &back, &len), -1);

    // A copy of the second record, taken before the insert, to show that only the first record
    // receives the reply's header.
    const Bytes second(records[1], records[1] + kRecSize);
    ASSERT_EQ(rdb_insert(t, 2, records, 0, nullptr, 0), 0);
    EXPECT_EQ(t->t_max, 200);
    EXPECT_EQ(t->t_count, 5);
    // The header read back from the first record holds rel 9, abs 10 and stat 1, the values from
    // the reply.
    const rdb_rec_head_t head = rdb::get_rec_head(records[0]);
    EXPECT_EQ(head.rel, 9);
    EXPECT_EQ(head.abs, 10);
    EXPECT_EQ(head.stat, 1u);
    EXPECT_EQ(Bytes(records[1], records[1] + kRecSize), second);

    // Item names are passed as 128-byte fields.
    const char names[1][128] = {"ID"};
    ASSERT_EQ(rdb_insert(t, 0, nullptr, 1, names, RDB_FIND_0100), 0);  // no record: no header back
    EXPECT_EQ(t->t_max, 201);
    rdb_close(t);
    rdb_unlink(link);

    const std::vector<Bytes> r = peer.requests();
    ASSERT_EQ(r.size(), 6u);
    // The request is 60 bytes plus the two records. The body holds flags 0 at 48, record count 2
    // at 52 and name count 0 at 56.
    expect_request(r[2], RDB_INSERT, 60 + 2 * kRecSize);
    EXPECT_EQ(field(r[2], 48), 0);
    EXPECT_EQ(field(r[2], 52), 2);
    EXPECT_EQ(field(r[2], 56), 0);
    // The records follow in the order they were given, so the second record is the last kRecSize
    // bytes.
    EXPECT_EQ(Bytes(r[2].begin() + 60 + kRecSize, r[2].end()), second);
    // One name adds its 128-byte field after the 60 bytes, with the flag at 48 and the name
    // followed by 126 zero bytes.
    expect_request(r[3], RDB_INSERT, 60 + 128);
    EXPECT_EQ(field(r[3], 48), RDB_FIND_0100);
    EXPECT_EQ(text_field(r[3], 60, 128), std::string("ID") + std::string(126, '\0'));
}

TEST_F(DbRequestTest, TableDefinitionRequests) {
    std::vector<rdb_item_t> items = {item("NAME", STRING, 10, 0), item("ID", INT, 4, 0),
                                     item("VAL", LONG, 8, 0)};
    // rdb_create writes each item's size back into the caller's array: STRING(10) becomes 12, INT
    // 4 and LONG 8.
    for (rdb_item_t &i : items) i.size = 0;  // filled in by the call
    ScriptedPeer peer({link_ok(),
                       answer(reply(RDB_CREATE, 60 + 180 * 3, 0,
                                    [](uint8_t *p) {
                                        port::put_le32(p + 40, kTd);
                                        port::put_le32(p + 44, kUd);
                                        put32(p, 48, 50);
                                        put32(p, 52, kRecSize);
                                        put32(p, 56, 3);
                                        const std::vector<rdb_item_t> done = table_items();
                                        for (int i = 0; i < 3; ++i)
                                            rdb::put_item(p + 60 + 180 * i,
                                                          done[static_cast<size_t>(i)]);
                                    })),
                       answer(reply(RDB_COMPRESS, 52, 0,
                                    [](uint8_t *p) {
                                        // The compress reply gives the descriptor new identifiers
                                        // (0x33, 0x44) and a new capacity of 60.
                                        put32(p, 40, 0x33);
                                        put32(p, 44, 0x44);
                                        put32(p, 48, 60);
                                    })),
                       ok40(RDB_CLOSE), ok40(RDB_CLOSE), ok40(RDB_DROP), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_create(link, "NEW", 50, 3, items.data());
    ASSERT_NE(t, nullptr) << qor_errstr();
    EXPECT_EQ(items[0].size, 12);
    EXPECT_EQ(items[1].size, 4);
    EXPECT_EQ(items[2].size, 8);
    EXPECT_EQ(t->t_recsize, kRecSize);
    EXPECT_EQ(t->t_max, 50);
    EXPECT_EQ(t->t_items->item[1].off, 24);
    qor_errno = 0;
    // The table is already open on this link, so the create is refused with E_EXIST without
    // sending anything. Only one CREATE request reaches the peer.
    EXPECT_EQ(rdb_create(link, "NEW", 50, 3, items.data()), nullptr);  // open on this link
    EXPECT_EQ(qor_errno, rdb::E_EXIST);
    // Dropping a table that is open on this link is also refused locally, with E_TBUSY.
    EXPECT_EQ(rdb_drop(link, "NEW"), -1);
    EXPECT_EQ(qor_errno, rdb::E_TBUSY);
    EXPECT_EQ(rdb_compress(t), 0);
    EXPECT_EQ(t->td, 0x33u);
    EXPECT_EQ(t->t_max, 60);
    EXPECT_EQ(rdb_close(t), 0);
    EXPECT_EQ(rdb_drop(link, "NEW"), 0);
    rdb_unlink(link);

    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r), (std::vector<int>{RDB_LINK, RDB_CREATE, RDB_COMPRESS, RDB_CLOSE, RDB_DROP,
                                          RDB_UNLINK}));
    // The create request is 180 bytes plus 180 for each item. The body holds the name (128 bytes
    // at 40), the capacity at 172, the item count at 176 and the items from 180.
    expect_request(r[1], RDB_CREATE, 180 + 3 * 180);
    EXPECT_EQ(text_field(r[1], 40, 4), std::string("NEW\0", 4));
    EXPECT_EQ(field(r[1], 172), 50);
    EXPECT_EQ(field(r[1], 176), 3);
    const rdb_item_t sent = rdb::get_item(r[1].data() + 180);
    EXPECT_STREQ(sent.name, "NAME");
    EXPECT_EQ(sent.size, 12);
    expect_request(r[2], RDB_COMPRESS, 48);
    expect_request(r[3], RDB_CLOSE, 48);
    // The close after the compress uses the identifiers from the compress reply, not those from
    // the create.
    EXPECT_EQ(field(r[3], 40), 0x33);  // the new ids
    EXPECT_EQ(field(r[3], 44), 0x44);
    expect_request(r[4], RDB_DROP, 168);
    EXPECT_EQ(text_field(r[4], 40, 128), std::string("NEW") + std::string(125, '\0'));
}

TEST_F(DbRequestTest, ServerControlAndDumpRequests) {
    // 255 characters plus a terminator exactly fill the 256-byte path field. A path of 256
    // characters is refused locally.
    const std::string path(255, 'p');
    ScriptedPeer peer({link_ok(), ok40(RDB_STOP), ok40(RDB_RESTART), ok40(RDB_RESTART),
                       answer(reply(RDB_LIST, 44, 0, [](uint8_t *p) { put32(p, 40, 0); })),
                       ok40(RDB_DUMP_POC), answer(reply(RDB_DUMP_INF, RDB_INFO_SIZE)),
                       answer(reply(RDB_DUMP_MEM, 44 + 3, 0,
                                    [](uint8_t *p) {
                                        put32(p, 40, 3);
                                        p[44] = 'x';
                                    })),
                       answer(open_reply()),
                       answer(reply(RDB_DUMP_RECORD, 56 + kRecSize, 0,
                                    [](uint8_t *p) {
                                        put32(p, 40, 0x101);
                                        p[56] = 7;
                                    })),
                       answer(reply(RDB_DUMP_TABLE, 272, 0, [](uint8_t *p) { p[40 + 12] = 'T'; })),
                       answer(reply(RDB_DUMP_USR, 1648, 0,
                                    [](uint8_t *p) {
                                        port::put_le32(p + 40 + 32, RDB_USER_TAG);
                                        put32(p, 1640, 0x5000);
                                    })),
                       ok40(RDB_CLOSE), ok40(RDB_SHUTDOWN)});
    rdb_link_t *link = link_to_peer();
    EXPECT_EQ(rdb_stop(link), 0);
    EXPECT_EQ(rdb_restart(link, nullptr), 0);
    EXPECT_EQ(rdb_restart(link, path.c_str()), 0);
    uint8_t *list = nullptr;
    ASSERT_EQ(rdb_list(link, &list), 0);
    EXPECT_EQ(port::get_i32(list + 40), 0);
    qor_free(list);
    EXPECT_EQ(rdb_dump_poc(link), 0);
    uint8_t info[RDB_INFO_SIZE];
    EXPECT_EQ(rdb_dump_inf(link, info), 0);
    uint8_t mem[16] = {};
    // Sixteen bytes are asked for, and the reply's count of 3 is both the returned value and the
    // number of bytes copied.
    EXPECT_EQ(rdb_dump_mem(link, 0x1000, 16, mem), 3);
    EXPECT_EQ(mem[0], 'x');
    rdb_table_t *t = rdb_open(link, "T");
    uint8_t slot[RDB_SLOT_HEAD_SIZE];
    uint8_t record[kRecSize];
    // The reply puts the slot header at offset 40 and the record at 56, and these land in slot and
    // record.
    EXPECT_EQ(rdb_dump_record(t, 4, slot, record), 0);
    EXPECT_EQ(port::get_i32(slot), 0x101);
    EXPECT_EQ(record[0], 7);
    uint8_t status[RDB_TABLE_DUMP_SIZE];
    // The status buffer receives the reply body from offset 40, so reply byte 52 appears in
    // status[12].
    EXPECT_EQ(rdb_dump_table(t, status), 0);
    EXPECT_EQ(status[12], 'T');
    uint8_t user[RDB_USER_SIZE];
    uint32_t address = 0;
    // The user block comes from the body, and the address comes from the reply's word at 1640.
    EXPECT_EQ(rdb_dump_usr(t, 2, user, &address), 0);
    EXPECT_EQ(address, 0x5000u);
    EXPECT_EQ(port::get_le32(user + 32), RDB_USER_TAG);
    // The shutdown is refused locally while a table is open. Only the second shutdown is sent.
    EXPECT_EQ(rdb_shutdown(link), -1);  // a table is open
    EXPECT_EQ(qor_errno, rdb::E_TBUSY);
    EXPECT_EQ(rdb_close(t), 0);
    EXPECT_EQ(rdb_shutdown(link), 0);
    // The script has no unlink after the shutdown, so the port is closed directly.
    hang_up(link);

    const std::vector<Bytes> r = peer.requests();
    EXPECT_EQ(codes(r),
              (std::vector<int>{RDB_LINK, RDB_STOP, RDB_RESTART, RDB_RESTART, RDB_LIST,
                                RDB_DUMP_POC, RDB_DUMP_INF, RDB_DUMP_MEM, RDB_OPEN, RDB_DUMP_RECORD,
                                RDB_DUMP_TABLE, RDB_DUMP_USR, RDB_CLOSE, RDB_SHUTDOWN}));
    expect_request(r[1], RDB_STOP, 40);
    expect_request(r[2], RDB_RESTART, 296);
    EXPECT_EQ(text_field(r[2], 40, 256), std::string(256, '\0'));
    // A null path sent 256 zero bytes. The 255-character path is sent with its one terminator.
    EXPECT_EQ(text_field(r[3], 40, 256), path + '\0');
    expect_request(r[4], RDB_LIST, 40);
    expect_request(r[5], RDB_DUMP_POC, 40);
    expect_request(r[6], RDB_DUMP_INF, 40);
    expect_request(r[7], RDB_DUMP_MEM, 48);
    EXPECT_EQ(field(r[7], 40), 0x1000);
    EXPECT_EQ(field(r[7], 44), 16);
    // A dump record request carries the slot number at 48, after the identifiers.
    expect_request(r[9], RDB_DUMP_RECORD, 52);
    EXPECT_EQ(field(r[9], 48), 4);
    // A dump table request carries only td.
    expect_request(r[10], RDB_DUMP_TABLE, 44);
    EXPECT_EQ(field(r[10], 40), static_cast<int>(kTd));
    // A dump user request carries the user index at 44.
    expect_request(r[11], RDB_DUMP_USR, 48);
    EXPECT_EQ(field(r[11], 44), 2);
    expect_request(r[13], RDB_SHUTDOWN, 40);
}

// Calls refused before anything is sent: the peer sees only the link, the open, the
// close and the unlink.
// A call that gives a pointer, seen as one that gives -1 on failure.
long as_result(const void *p) {
    // Maps null to -1 and any other pointer to 1, so that calls returning pointers fit the list of
    // refusals.
    return p == nullptr ? -1 : 1;
}

// The tag check is what refuses these casts. A table passed as a link is rejected with E_SERVER,
// and a link passed as a table with E_TABLE.
TEST_F(DbRequestTest, LocalRefusalsSendNothing) {
    ScriptedPeer peer({link_ok(), answer(open_reply()), ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    ASSERT_NE(t, nullptr);
    auto *not_a_link = reinterpret_cast<rdb_link_t *>(t);
    auto *not_a_table = reinterpret_cast<rdb_table_t *>(link);
    uint8_t buf[RDB_USER_SIZE * 2];
    std::vector<rdb_item_t> dup = {item("NAME", STRING, 10, 0), item("NAME", INT, 4, 0)};
    std::vector<rdb_item_t> bad_type = {item("A", 8, 4, 0)};
    std::vector<rdb_item_t> bad_len = {item("A", INT, 0, 0)};
    const std::string n129(129, 'n');
    const std::string n128(128, 'n');
    const std::string p256(256, 'p');
    // Four names against a table of three items.
    char names[4][128] = {"ID", "NAME", "VAL", "X"};
    char unknown[1][128] = {"NOPE"};

    struct Refusal {
        const char *what;
        std::function<long()> call;
        int code;
    };
    // "Create capacity 0" passes duplicate items yet expects E_INVAL, not E_EXIST, so the capacity
    // is checked before duplicate names. Names of 128 characters are refused for create and drop,
    // though an open accepts 128.
    const std::vector<Refusal> refusals = {
        {"unlink of a table", [&] { return long{rdb_unlink(not_a_link)}; }, rdb::E_SERVER},
        {"open on a table", [&] { return as_result(rdb_open(not_a_link, "T")); }, rdb::E_SERVER},
        {"open 129", [&] { return as_result(rdb_open(link, n129.c_str())); }, rdb::E_INVAL},
        {"find on a link", [&] { return long{rdb_find(not_a_table, 1, buf, 0)}; }, rdb::E_TABLE},
        {"find num 0", [&] { return long{rdb_find(t, 0, buf, 0)}; }, rdb::E_INVAL},
        {"find flags 0x300", [&] { return long{rdb_find(t, 1, buf, 0x300)}; }, rdb::E_INVAL},
        {"find flags 0x800", [&] { return long{rdb_find(t, 1, buf, 0x800)}; }, rdb::E_INVAL},
        {"record size", [&] { return long{rdb_record_size(not_a_table)}; }, rdb::E_TABLE},
        {"insert negative", [&] { return long{rdb_insert(t, -1, buf, 0, nullptr, 0)}; },
         rdb::E_INVAL},
        {"insert names > items", [&] { return long{rdb_insert(t, 0, buf, 4, names, 0)}; },
         rdb::E_INVAL},
        {"insert flag 0x400", [&] { return long{rdb_insert(t, 0, buf, 0, nullptr, 0x400)}; },
         rdb::E_INVAL},
        {"insert unknown name", [&] { return long{rdb_insert(t, 0, buf, 1, unknown, 0)}; },
         rdb::E_ITEM},
        {"create duplicate items",
         [&] { return as_result(rdb_create(link, "N", 5, 2, dup.data())); }, rdb::E_EXIST},
        {"create bad type", [&] { return as_result(rdb_create(link, "N", 5, 1, bad_type.data())); },
         rdb::E_INVAL},
        {"create len 0", [&] { return as_result(rdb_create(link, "N", 5, 1, bad_len.data())); },
         rdb::E_INVAL},
        {"create capacity 0", [&] { return as_result(rdb_create(link, "N", 0, 2, dup.data())); },
         rdb::E_INVAL},
        {"create name 128",
         [&] { return as_result(rdb_create(link, n128.c_str(), 5, 1, bad_len.data())); },
         rdb::E_INVAL},
        {"drop open table", [&] { return long{rdb_drop(link, "T")}; }, rdb::E_TBUSY},
        {"drop name 128", [&] { return long{rdb_drop(link, n128.c_str())}; }, rdb::E_INVAL},
        {"stop with open table", [&] { return long{rdb_stop(link)}; }, rdb::E_TBUSY},
        {"restart path 256", [&] { return long{rdb_restart(link, p256.c_str())}; }, rdb::E_INVAL},
        {"list on a table", [&] { return long{rdb_list(not_a_link, nullptr)}; }, rdb::E_SERVER},
        {"dump slot -1", [&] { return long{rdb_dump_record(t, -1, buf, buf)}; }, rdb::E_INVAL},
        {"dump mem on a table", [&] { return long{rdb_dump_mem(not_a_link, 0, 4, buf)}; },
         rdb::E_SERVER},
        {"dump table on a link", [&] { return long{rdb_dump_table(not_a_table, buf)}; },
         rdb::E_TABLE},
        {"event on a link", [&] { return long{rdb_event(not_a_table, 1, -1)}; }, rdb::E_TABLE},
    };
    for (const Refusal &r : refusals) {
        // Cleared before each call, so each code comes from that call alone.
        qor_errno = 0;
        const long result = r.call();
        EXPECT_EQ(result, -1) << r.what;
        EXPECT_EQ(qor_errno, r.code) << r.what;
    }
    EXPECT_EQ(rdb_close(t), 0);
    EXPECT_EQ(rdb_unlink(link), 0);
    // None of the refusals reached the peer.
    EXPECT_EQ(codes(peer.requests()),
              (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_CLOSE, RDB_UNLINK}));
}

// Mode 3 fails with E_INVAL only after the request is answered. The reply's 70 and 9 still become
// the descriptor's capacity and count.
TEST_F(DbRequestTest, NumberWithABadModeStillRefreshesTheCounts) {
    ScriptedPeer peer({link_ok(), answer(open_reply()),
                       answer(reply(RDB_NUMBER, 48, 0,
                                    [](uint8_t *p) {
                                        put32(p, 40, 70);
                                        put32(p, 44, 9);
                                    })),
                       ok40(RDB_CLOSE), ok40(RDB_UNLINK)});
    rdb_link_t *link = link_to_peer();
    rdb_table_t *t = rdb_open(link, "T");
    qor_errno = 0;
    EXPECT_EQ(rdb_number(t, 3), -1);
    EXPECT_EQ(qor_errno, rdb::E_INVAL);
    EXPECT_EQ(t->t_max, 70);
    EXPECT_EQ(t->t_count, 9);
    rdb_close(t);
    rdb_unlink(link);
    EXPECT_EQ(codes(peer.requests())[2], RDB_NUMBER);
}

}  // namespace
