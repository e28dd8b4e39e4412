// Tables through the database client calls: create, open, insert, find, positions,
// counts, compress, drop and list against a real ztServer.
#include <cmath>

#include "server_test.h"

namespace server_test {
namespace {

using TablesTest = ServerTest;

// Exercises the table calls of the database client against a running server, mostly through the
// fixture's link_ and its people-table helpers. Records come back as raw bytes: a 12-byte header
// read with head_of (rel, abs, stat), then the items at the offsets rdb_create chose, 36 bytes per
// record for the helper's table. Order of calls matters on a handle, because find advances a read
// position that seek and rewind move and that each opening keeps separately. One parameterised
// suite skips the client and speaks the wire protocol through RawLink to count records in each
// find reply.
TEST_F(TablesTest, CreateLaysOutItemsAfterTheRecordHeader) {
    rdb_item_t items[] = {item("NAME", STRING, 10), item("ID", INT, 4, "key"), item("VAL", LONG, 8),
                          item("F", FLOAT, 4), item("H", HEX, 4)};
    rdb_table_t *t = rdb_create(link_, "layout", 5, 5, items);
    ASSERT_NE(t, nullptr) << qor_errstr();
    // The 10-byte STRING is padded to 12 (see size below), so the record is 12 header bytes plus
    // 12 + 4 + 8 + 4 + 4 = 44.
    EXPECT_EQ(t->t_recsize, 12 + 12 + 4 + 8 + 4 + 4);
    EXPECT_EQ(t->t_max, 5);
    ASSERT_EQ(t->t_items->n, 5);
    const int offsets[] = {12, 24, 28, 36, 40};
    // The "key" attribute given to ID replaces its type name; the others keep the name of their
    // type.
    const char *attrs[] = {"string", "key", "long", "float", "hex"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(t->t_items->item[i].off, offsets[i]) << i;
        EXPECT_STREQ(t->t_items->item[i].attr, attrs[i]) << i;
    }
    EXPECT_EQ(t->t_items->item[0].size, 12);
    EXPECT_NE(t->td, 0u);
    EXPECT_NE(t->ud, 0u);
}

TEST_F(TablesTest, CreateOfAnExistingTableIsRefused) {
    ASSERT_NE(create_people("dup"), nullptr);
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    // The same name created through a second link to the same server fails even though the first
    // handle is still open elsewhere.
    EXPECT_EQ(create_people("dup", 10, other), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_EXIST);
    rdb_unlink(other);
}

TEST_F(TablesTest, OpenOfAMissingTableIsNoEntry) {
    EXPECT_EQ(rdb_open(link_, "nothing"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
}

TEST_F(TablesTest, InsertedRecordsComeBackWithTheirHeaders) {
    rdb_table_t *t = create_people();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(insert_people(t, 0, 3), 0) << qor_errstr();
    EXPECT_EQ(t->t_count, 3);
    ASSERT_EQ(rdb_close(t), 0);

    rdb_table_t *r = rdb_open(link_, "people");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->t_count, 3);
    std::vector<uint8_t> out(36 * 5);
    // Asking for 5 when only 3 exist returns the 3 and fills only the first 3 * 36 bytes.
    ASSERT_EQ(rdb_find(r, 5, out.data(), 0), 3);
    for (int i = 0; i < 3; ++i) {
        const uint8_t *rec = out.data() + 36 * i;
        const rdb_rec_head_t h = head_of(rec);
        EXPECT_EQ(h.rel, i);
        EXPECT_EQ(h.abs, i);
        // A stored record reads back with stat 1; rel and abs both equal the insertion order on a
        // fresh table.
        EXPECT_EQ(h.stat, 1u);
        EXPECT_EQ(id_of(rec), i);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec + 12)), "n" + std::to_string(i));
        // The helper's records carry i * 1000 as the LONG at offset 28 and "n" + i as the name at
        // 12.
        EXPECT_EQ(port::get_le64(rec + 28), static_cast<uint64_t>(i) * 1000);
    }
    // Nothing left: one empty answer.
    EXPECT_EQ(rdb_find(r, 5, out.data(), 0), 0);
}

TEST_F(TablesTest, InsertReturnsTheHeaderOfTheFirstNewRecord) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 2), 0);
    std::vector<uint8_t> buf(36 * 2, 0);
    // The buffer is zeroed, and after the call its first 12 bytes hold the header of record 2, the
    // first one this insert added after the two before it.
    ASSERT_EQ(rdb_insert(t, 2, buf.data(), 0, nullptr, 0), 0);
    const rdb_rec_head_t h = head_of(buf.data());
    EXPECT_EQ(h.rel, 2);
    EXPECT_EQ(h.abs, 2);
    EXPECT_EQ(h.stat, 1u);
    EXPECT_EQ(t->t_count, 4);
}

TEST_F(TablesTest, EveryItemTypeRoundTrips) {
    rdb_item_t items[] = {item("H", HEX, 4),   item("I", INT, 4),    item("U", UINT, 4),
                          item("F", FLOAT, 4), item("S", STRING, 6), item("L", LONG, 8),
                          item("UL", ULONG, 8)};
    rdb_table_t *t = rdb_create(link_, "types", 1, 7, items);
    ASSERT_NE(t, nullptr) << qor_errstr();
    // A zeroed record of exactly t_recsize bytes; rdb_set writes each value at its item's offset.
    std::vector<uint8_t> rec(static_cast<size_t>(t->t_recsize), 0);
    const uint32_t h = 0xdeadbeef;
    const int32_t i = -123456;
    const uint32_t u = 4000000000u;
    const float f = -2.5f;
    const char s[6] = {'a', 'b', 'c', 'd', 'e', 'f'};  // fills the field: no terminator
    const int64_t l = -(int64_t{1} << 40);
    const uint64_t ul = 0xfedcba9876543210ull;
    rdb_set(t, rec.data(), "H", &h);
    rdb_set(t, rec.data(), "I", &i);
    rdb_set(t, rec.data(), "U", &u);
    rdb_set(t, rec.data(), "F", &f);
    rdb_set(t, rec.data(), "S", s);
    rdb_set(t, rec.data(), "L", &l);
    rdb_set(t, rec.data(), "UL", &ul);
    // Kept before the insert so the sent bytes can be compared with what comes back.
    std::vector<uint8_t> sent = rec;
    ASSERT_EQ(rdb_insert(t, 1, rec.data(), 0, nullptr, 0), 0) << qor_errstr();
    // Rewinding first makes the read start at record 0 whatever position the insert left.
    ASSERT_EQ(rdb_rewind(t), 0);
    std::vector<uint8_t> got(rec.size());
    ASSERT_EQ(rdb_find(t, 1, got.data(), 0), 1);
    // Only bytes from 12 on are compared, since the server fills the header; every typed field
    // must come back bit for bit.
    EXPECT_TRUE(std::equal(sent.begin() + 12, sent.end(), got.begin() + 12));
}

// Replies carry as many whole records as fit in max(record size, 8192) bytes.
struct BatchCase {
    const char *label;
    // Record size is 12 + string_len, since each case here uses a multiple of 4.
    int string_len;  // the record: header + one STRING of this length
    int records;
    int wanted;
    // Expected record count in each reply, in order; the last reply is the one whose continuation
    // word is zero.
    std::vector<int> per_reply;
};

class FindBatchingTest : public ServerTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(FindBatchingTest, RepliesCarryWholeRecordsUpToTheBatchSize) {
    const BatchCase &c = GetParam();
    rdb_item_t items[] = {item("S", STRING, c.string_len)};
    rdb_table_t *t = rdb_create(link_, "batch", c.records, 1, items);
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> recs(static_cast<size_t>(t->t_recsize) * c.records, 0);
    // One non-zero byte per record is written into its string so that no record is empty.
    for (int i = 0; i < c.records; ++i) recs[static_cast<size_t>(t->t_recsize) * i + 12] = 'a';
    ASSERT_EQ(rdb_insert(t, c.records, recs.data(), 0, nullptr, 0), 0);

    RawLink raw(server_->name());
    ASSERT_TRUE(raw.ok());
    // An open request of 172 bytes with the table name at byte 40, after the 40-byte message head.
    Bytes open = RawLink::request(RDB_OPEN, 172);
    std::memcpy(open.data() + 40, "batch", 5);
    Bytes opened = raw.exchange(open);
    ASSERT_EQ(head(opened).h_err, 0);
    Bytes find = RawLink::request(RDB_FIND, 56);
    // The two words the open reply carries at 40 and 44 name the opened table and are copied
    // unchanged into the find request, with the wanted count at 48.
    port::put_le32(find.data() + 40, port::get_le32(opened.data() + 40));
    port::put_le32(find.data() + 44, port::get_le32(opened.data() + 44));
    port::put_i32(find.data() + 48, c.wanted);
    ASSERT_TRUE(raw.send(find));
    std::vector<int> seen;
    for (;;) {
        Bytes r = raw.reply();
        ASSERT_FALSE(r.empty());
        ASSERT_EQ(head(r).h_cmd, RDB_FIND);
        const int n = i32(r, 40);
        // A find reply is the 40-byte head, the record count at 40, a continuation word at 44,
        // then the records, so its size is 48 + n * recsize.
        EXPECT_EQ(static_cast<int>(r.size()), 48 + n * t->t_recsize);
        EXPECT_LE(r.size() - 48, static_cast<size_t>(std::max(t->t_recsize, 8192)));
        seen.push_back(n);
        if (i32(r, 44) == 0) break;
    }
    EXPECT_EQ(seen, c.per_reply);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FindBatchingTest,
                         testing::Values(
                             // 28-byte records: 292 fit in 8192 bytes.
                             BatchCase{"small", 16, 700, 700, {292, 292, 116}},
                             BatchCase{"small_fewer_wanted", 16, 700, 300, {292, 8}},
                             // 10012-byte records: one per reply, above the 8192-byte floor.
                             BatchCase{"large", 10000, 3, 3, {1, 1, 1}},
                             BatchCase{"exact", 8180, 2, 5, {1, 1}}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(TablesTest, ManyRepliesLandContiguouslyInTheCallersBuffer) {
    // Capacity 10 with 1000 inserts, so the table must grow on the way.
    rdb_table_t *t = create_people("many", 10);
    ASSERT_EQ(insert_people(t, 0, 1000), 0);
    ASSERT_EQ(rdb_rewind(t), 0);
    std::vector<uint8_t> out(36 * 1000);
    // By the batching rule 36-byte records give 227 per reply (8192 / 36), so this read spans five
    // replies (4 * 227 + 92) that must be placed one after another in out.
    ASSERT_EQ(rdb_find(t, 1000, out.data(), 0), 1000);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(id_of(out.data() + 36 * i), i);
}

TEST_F(TablesTest, RewindAndSeekMoveTheReadPosition) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 6), 0);
    std::vector<uint8_t> out(36 * 6);
    // Seeking to 4 of 6 records leaves only records 4 and 5, so a request for 6 yields 2.
    ASSERT_EQ(rdb_seek(t, 4), 0);
    ASSERT_EQ(rdb_find(t, 6, out.data(), 0), 2);
    EXPECT_EQ(id_of(out.data()), 4);
    ASSERT_EQ(rdb_rewind(t), 0);
    ASSERT_EQ(rdb_find(t, 2, out.data(), 0), 2);
    EXPECT_EQ(id_of(out.data()), 0);
    // The previous find of 2 left the position at 2, so this single read gets id 2.
    ASSERT_EQ(rdb_find(t, 1, out.data(), 0), 1);
    EXPECT_EQ(id_of(out.data()), 2);
    // A position past the end is accepted; the next find simply returns nothing.
    ASSERT_EQ(rdb_seek(t, 100), 0);
    EXPECT_EQ(rdb_find(t, 1, out.data(), 0), 0);
    EXPECT_EQ(rdb_seek(t, -1), -1);
    EXPECT_EQ(qor_errno, rdb::E_INVAL);
}

TEST_F(TablesTest, EachOpeningHasItsOwnReadPosition) {
    rdb_table_t *a = create_people();
    ASSERT_EQ(insert_people(a, 0, 4), 0);
    rdb_table_t *b = rdb_open(link_, "people");
    ASSERT_NE(b, nullptr);
    // Each opening gets its own user id but shares the table id, and b still reads from record 0
    // after a has read three.
    EXPECT_NE(a->ud, b->ud);
    EXPECT_EQ(a->td, b->td);
    std::vector<uint8_t> out(36 * 4);
    ASSERT_EQ(rdb_rewind(a), 0);
    ASSERT_EQ(rdb_find(a, 3, out.data(), 0), 3);
    ASSERT_EQ(rdb_find(b, 1, out.data(), 0), 1);
    EXPECT_EQ(id_of(out.data()), 0);
}

TEST_F(TablesTest, InsertsPastTheCapacityGrowIt) {
    rdb_table_t *t = create_people("grow", 2);
    ASSERT_EQ(insert_people(t, 0, 5), 0);
    EXPECT_GE(t->t_max, 5);
    // rdb_number with 1 reports the live record count, 0 at least that many slots, and 2 the slots
    // still free, t_max - count.
    EXPECT_EQ(rdb_number(t, 1), 5);
    EXPECT_GE(rdb_number(t, 0), 5);
    EXPECT_EQ(rdb_number(t, 2), t->t_max - 5);
}

TEST_F(TablesTest, CompressGivesANewUserIdThatKeepsWorking) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 3), 0);
    const uint32_t old_ud = t->ud;
    ASSERT_EQ(rdb_compress(t), 0) << qor_errstr();
    EXPECT_NE(t->ud, old_ud);
    // Compressing keeps the capacity of 10 the helper created the table with.
    EXPECT_EQ(t->t_max, 10);
    ASSERT_EQ(rdb_rewind(t), 0);
    std::vector<uint8_t> out(36 * 3);
    EXPECT_EQ(rdb_find(t, 3, out.data(), 0), 3);
    // The old id names nothing any more.
    rdb_table_t stale = *t;
    stale.ud = old_ud;
    EXPECT_EQ(rdb_rewind(&stale), -1);
}

TEST_F(TablesTest, DropIsRefusedWhileAnotherLinkHasTheTableOpen) {
    ASSERT_NE(create_people("victim"), nullptr);
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(rdb_drop(other, "victim"), -1);
    EXPECT_EQ(qor_errno, rdb::E_TBUSY);
    // rdb::first_table finds the handle create_people left open on link_; closing it is what lets
    // the drop through.
    rdb_close(rdb::first_table(link_));
    EXPECT_EQ(rdb_drop(other, "victim"), 0) << qor_errstr();
    EXPECT_EQ(rdb_open(other, "victim"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    // A second drop of the same name reports no entry rather than succeeding again.
    EXPECT_EQ(rdb_drop(other, "victim"), -1);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    rdb_unlink(other);
}

TEST_F(TablesTest, ListNamesEveryTable) {
    uint8_t *reply = nullptr;
    ASSERT_EQ(rdb_list(link_, &reply), 0);
    // The reply's count word at 40 is 0 on an empty database; the reply buffer is the caller's to
    // release with qor_free.
    EXPECT_EQ(port::get_i32(reply + 40), 0);
    qor_free(reply);
    rdb_close(create_people("alpha"));
    rdb_close(create_people("beta"));
    ASSERT_EQ(rdb_list(link_, &reply), 0);
    ASSERT_EQ(port::get_i32(reply + 40), 2);
    // h_len covers the 4-byte count plus the two fixed-size entries that start at byte 44.
    EXPECT_EQ(port::get_head(reply).h_len, 4 + 2 * RDB_LIST_ENTRY_SIZE);
    EXPECT_STREQ(reinterpret_cast<char *>(reply + 44), "alpha");
    // Each entry holds the name at its start and the kind 128 bytes in.
    EXPECT_STREQ(reinterpret_cast<char *>(reply + 44 + 128), "TABLE");
    EXPECT_STREQ(reinterpret_cast<char *>(reply + 44 + RDB_LIST_ENTRY_SIZE), "beta");
    qor_free(reply);
}

// One process linked to two servers at once: each link reaches only its own server, and
// losing one server leaves the other link as it was.
TEST_F(TablesTest, TwoLinksToTwoServersAtOnce) {
    zt_e2e::ServerProcess second("ZTTEST2");
    ASSERT_GT(second.port(), 0) << second.ready_line();
    rdb_link_t *other = rdb_link("CLIENT", second.name().c_str());
    ASSERT_NE(other, nullptr) << qor_errstr();

    rdb_table_t *here = create_people("people", 10);
    rdb_table_t *there = create_people("people", 10, other);
    ASSERT_NE(here, nullptr) << qor_errstr();
    ASSERT_NE(there, nullptr) << qor_errstr();
    // here gets ids 1 to 3 and there ids 100 to 104, so an id shows which server answered.
    ASSERT_EQ(insert_people(here, 1, 3), 0) << qor_errstr();
    ASSERT_EQ(insert_people(there, 100, 5), 0) << qor_errstr();
    EXPECT_EQ(rdb_number(here, 1), 3);
    EXPECT_EQ(rdb_number(there, 1), 5);

    uint8_t recs[10 * 36];
    ASSERT_EQ(rdb_find(there, 2, recs, 0), 2);
    EXPECT_EQ(id_of(recs), 100);
    ASSERT_EQ(rdb_find(here, 10, recs, 0), 3);
    // Three records from here, the third holding id 3.
    EXPECT_EQ(id_of(recs + 2 * 36), 3);
    // there already gave 100 and 101, so its three remaining records start at 102.
    ASSERT_EQ(rdb_find(there, 10, recs, 0), 3);  // its own read position, untouched
    EXPECT_EQ(id_of(recs), 102);

    // The first call meets the reset or the end of the stream; the port is down after it.
    second.kill_now();
    // Both calls fail with -1; only the second is checked for E_DOWN, since the first may see
    // either the reset or the end of the stream.
    EXPECT_EQ(rdb_number(there, 1), -1);
    EXPECT_EQ(rdb_number(there, 1), -1);
    EXPECT_EQ(qor_errno, port::E_DOWN) << qor_errstr();
    // Closing and unlinking still return 0 on the dead link, and afterwards the process port list
    // holds only link_'s port, head and tail both.
    EXPECT_EQ(rdb_close(there), 0);
    EXPECT_EQ(rdb_unlink(other), 0);
    EXPECT_EQ(_dl_head(&_p_port_list), static_cast<dl_link_t *>(link_->l_port));
    EXPECT_EQ(_dl_tail(&_p_port_list), static_cast<dl_link_t *>(link_->l_port));

    // The link to the first server is unaffected: here still counts its three records.
    EXPECT_EQ(rdb_number(here, 1), 3) << qor_errstr();
    EXPECT_EQ(rdb_close(here), 0);
}

}  // namespace
}  // namespace server_test
