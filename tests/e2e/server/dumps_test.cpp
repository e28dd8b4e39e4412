// The dumps: the information record, table and user records, record slots, and walks of
// the server's lists through the dump address space.
#include "server_test.h"

namespace server_test {
namespace {

using DumpsTest = ServerTest;

// Drives the server's dump calls through a link and checks the bytes they return: the information
// record and the circular list of open tables it heads, a table's own record, user records by
// index, a walk from the port list to every user, raw reads clipped at an object's end, and record
// slots up to the capacity. Most checks read little-endian words at fixed offsets, then follow the
// addresses found there with further memory dumps. Each such read is asserted to return the full
// record size before its fields are used.
uint32_t u32(const uint8_t *p, size_t off) {
    return port::get_le32(p + off);
}

// Reads up to `length` bytes at a dump address. The server may return fewer, so the buffer is cut
// to the count returned. A negative count gives an empty buffer, which the callers' size
// assertions then catch.
Bytes mem(rdb_link_t *link, uint32_t addr, int length) {
    Bytes b(static_cast<size_t>(length));
    const int n = rdb_dump_mem(link, addr, length, b.data());
    if (n < 0) return {};
    b.resize(static_cast<size_t>(n));
    return b;
}

TEST_F(DumpsTest, TheInformationRecordLeadsToTheOpenTables) {
    uint8_t info[RDB_INFO_SIZE];
    ASSERT_EQ(rdb_dump_inf(link_, info), 0);
    // Offset 40 holds the list head's own address and 44 the first table. With nothing open, that
    // first link points back at the head.
    const uint32_t head = u32(info, 40);
    EXPECT_EQ(u32(info, 44), head);  // no table open
    EXPECT_EQ(port::get_i32(info + 40 + 532), 1);

    rdb_table_t *a = create_people("alpha");
    rdb_table_t *b = create_people("beta");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(insert_people(a, 0, 4), 0);
    ASSERT_EQ(rdb_dump_inf(link_, info), 0);
    EXPECT_EQ(u32(info, 44), a->td);

    // The circular list: alpha -> beta -> head.
    std::vector<std::string> names;
    uint32_t at = u32(info, 44);
    // Each table record's first word links to the next table, and its name is a string at offset
    // 12. The cap of ten steps ends a walk that never returns to the head.
    for (int steps = 0; at != head && steps < 10; ++steps) {
        Bytes rec = mem(link_, at, RDB_TABLE_DUMP_SIZE);
        ASSERT_EQ(rec.size(), static_cast<size_t>(RDB_TABLE_DUMP_SIZE));
        names.emplace_back(reinterpret_cast<char *>(rec.data() + 12));
        at = u32(rec.data(), 0);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));

    uint8_t table[RDB_TABLE_DUMP_SIZE];
    ASSERT_EQ(rdb_dump_table(a, table), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(table + 12), "alpha");
    EXPECT_EQ(port::get_i32(table + 148), 1);   // users
    EXPECT_EQ(port::get_i32(table + 188), 36);  // record size
    EXPECT_EQ(port::get_i32(table + 192), 10);  // capacity
    EXPECT_EQ(port::get_i32(table + 196), 4);   // records
    EXPECT_EQ(u32(table, 212), RDB_TABLE_TAG);
    // The dump of the table handle and a raw read at a->td must agree byte for byte.
    EXPECT_EQ(Bytes(table, table + RDB_TABLE_DUMP_SIZE), mem(link_, a->td, RDB_TABLE_DUMP_SIZE));
}

TEST_F(DumpsTest, UsersAreNumberedInOpeningOrder) {
    rdb_table_t *a = create_people();
    rdb_table_t *b = rdb_open(link_, "people");
    ASSERT_NE(b, nullptr);
    uint8_t user[RDB_USER_SIZE];
    uint32_t addr = 0;
    // Users are indexed from 0 in opening order. The out-parameter receives the user record's dump
    // address, which must equal the opening's ud.
    ASSERT_EQ(rdb_dump_usr(a, 0, user, &addr), 0);
    EXPECT_EQ(addr, a->ud);
    EXPECT_EQ(u32(user, 32), RDB_USER_TAG);
    EXPECT_EQ(u32(user, 84), a->td);
    ASSERT_EQ(rdb_dump_usr(a, 1, user, &addr), 0);
    EXPECT_EQ(addr, b->ud);
    // Index 2 is past the two openings, so the call fails with E_NOENT.
    EXPECT_EQ(rdb_dump_usr(a, 2, user, &addr), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    rdb_close(b);
    // Once b is closed, its user is gone and index 1 no longer answers.
    EXPECT_EQ(rdb_dump_usr(a, 1, user, &addr), -1);
}

TEST_F(DumpsTest, AWalkFromThePortListReachesEveryUser) {
    rdb_table_t *a = create_people();
    ASSERT_NE(a, nullptr);
    uint8_t info[RDB_INFO_SIZE];
    ASSERT_EQ(rdb_dump_inf(link_, info), 0);
    // The port list's head sits at 40 + 528 in the information record, and its first word is the
    // first port record.
    const uint32_t port_head = u32(info, 40 + 528);
    Bytes head = mem(link_, port_head, 8);
    ASSERT_EQ(head.size(), 8u);
    uint32_t at = u32(head.data(), 0);
    int ports = 0;
    std::vector<uint32_t> users;
    bool found_us = false;
    for (int steps = 0; at != port_head && steps < 100; ++steps) {
        // Each port record is read as 372 bytes: word 0 links to the next port and word 8 points
        // at its port entry.
        Bytes pd = mem(link_, at, 372);
        ASSERT_EQ(pd.size(), 372u);
        ++ports;
        Bytes entry = mem(link_, u32(pd.data(), 8), 120);
        ASSERT_EQ(entry.size(), 120u);
        if (port::get_i32(entry.data() + 44) == qor_pid &&
            std::string(reinterpret_cast<char *>(entry.data() + 12)) == "server_e2e_tests")
            found_us = true;
        // Users of the port entry: links at offset 8 of each user record.
        const uint32_t entry_addr = u32(pd.data(), 8);
        // The entry's first word starts a circular list through offset 8 of each user record, so a
        // link minus 8 is the record's address. The walk ends when a link comes back to the entry.
        for (uint32_t link = u32(entry.data(), 0); link != entry_addr;) {
            Bytes user = mem(link_, link - 8, RDB_USER_SIZE);
            ASSERT_EQ(user.size(), static_cast<size_t>(RDB_USER_SIZE));
            users.push_back(link - 8);
            link = u32(user.data(), 8);
        }
        at = u32(pd.data(), 0);
    }
    EXPECT_EQ(ports, 1);
    EXPECT_TRUE(found_us);
    // Only this process's one port is expected, holding a single user, the opening of a.
    EXPECT_EQ(users, std::vector<uint32_t>{a->ud});
}

TEST_F(DumpsTest, PartialDumpsStopAtTheEndOfTheObject) {
    rdb_table_t *a = create_people();
    // Asking for 100 bytes at offset 200 returns only the RDB_TABLE_DUMP_SIZE - 200 bytes left.
    // The tag at record offset 212 therefore sits at 12 in the tail.
    Bytes tail = mem(link_, a->td + 200, 100);
    EXPECT_EQ(tail.size(), static_cast<size_t>(RDB_TABLE_DUMP_SIZE - 200));
    EXPECT_EQ(port::get_le32(tail.data() + 12), RDB_TABLE_TAG);  // offset 212
    Bytes b(16);
    // An address inside no object fails with E_NOENT rather than returning zero bytes.
    EXPECT_EQ(rdb_dump_mem(link_, 0x10, 16, b.data()), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
}

TEST_F(DumpsTest, RecordSlotsBelowTheCapacityCanBeDumped) {
    rdb_table_t *t = create_people("slots", 4);
    ASSERT_EQ(insert_people(t, 0, 2), 0);
    uint8_t slot_head[16];
    std::vector<uint8_t> rec(36);
    ASSERT_EQ(rdb_dump_record(t, 1, slot_head, rec.data()), 0) << qor_errstr();
    // A filled slot's header starts with the word 1, while an empty slot's header is all zero.
    EXPECT_EQ(port::get_le32(slot_head), 0x1u);
    EXPECT_EQ(id_of(rec.data()), 1);
    EXPECT_EQ(head_of(rec.data()).abs, 1);
    // An empty slot: zero header and zero record.
    ASSERT_EQ(rdb_dump_record(t, 3, slot_head, rec.data()), 0);
    EXPECT_EQ(Bytes(slot_head, slot_head + 16), Bytes(16, 0));
    EXPECT_EQ(rec, std::vector<uint8_t>(36, 0));
    // Slot 4 equals the capacity of 4, so it is out of range.
    EXPECT_EQ(rdb_dump_record(t, 4, slot_head, rec.data()), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
}

}  // namespace
}  // namespace server_test
