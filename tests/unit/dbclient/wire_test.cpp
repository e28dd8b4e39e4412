// The request and reply layouts: what an encoder writes its decoder reads back, and a
// record cut short or padded is refused without reading past its bytes (each record is
// copied into a buffer of exactly its length, so the sanitizer build sees any overrun).
#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_fixture.h"

namespace {

using namespace db_test;

// A zeroed record of `size` bytes whose header says so.
Bytes record(int code, size_t size) {
    // Every byte starts at zero, so only the header that rdb_head_init writes from `code` and
    // `size` differs. The Layout builders then encode the body over the rest, and the record's own
    // length agrees with the buffer it sits in.
    Bytes r(size);
    rdb_head_init(r.data(), code, static_cast<int>(size));
    return r;
}

// Each object type gets its fixed wire size through overload resolution, and object() below relies
// on this. Using object() with a type that has no overload here fails to compile rather than
// guessing a size.
size_t object_size(const rdb::InfoBody &) {
    return rdb::INFO_BODY_SIZE;
}
size_t object_size(const rdb::ListLinks &) {
    return rdb::LIST_HEAD_SIZE;
}
size_t object_size(const rdb::TableStatus &) {
    return RDB_TABLE_DUMP_SIZE;
}
size_t object_size(const rdb::SlotHead &) {
    return RDB_SLOT_HEAD_SIZE;
}
size_t object_size(const rdb::UserRecord &) {
    return RDB_USER_SIZE;
}
size_t object_size(const rdb::PortRecord &) {
    return rdb::PORT_RECORD_SIZE;
}
size_t object_size(const rdb::PortEntry &) {
    return rdb::PORT_ENTRY_SIZE;
}
size_t object_size(const rdb::WaitRecord &) {
    return rdb::WAIT_RECORD_SIZE;
}
size_t object_size(const rdb::NameEntry &) {
    return rdb::NAME_ENTRY_SIZE;
}

// One of the server's objects, encoded into a buffer of its size.
template <typename T>
Bytes object(const T &value) {
    // The buffer is exactly the object's size. An encoder that wrote past it would write past the
    // vector's end, where the sanitizer build reports it.
    Bytes b(object_size(value), 0);
    rdb::encode(b.data(), value);
    return b;
}

// Decodes a copy of exactly `size` bytes of `whole`.
using Decode = std::function<bool(const uint8_t *, size_t)>;

// `size` must not exceed whole.size(). The copy gives the decoder a buffer that ends exactly at
// `size`, so any read past the claimed length leaves the allocation. For a 56-byte Find record cut
// at 10, the decoder sees a 10-byte vector. At size 0 the decoder gets n == 0 and a data pointer
// that may be null, so it must check the length before touching a byte.
bool decodes(const Bytes &whole, size_t size, const Decode &decode) {
    std::vector<uint8_t> exact(whole.begin(), whole.begin() + static_cast<long>(size));
    return decode(exact.data(), exact.size());
}

// One wire layout under test. `name` becomes the test-name suffix, `encode` builds a whole valid
// record, and `decode` returns true when it accepts the bytes it is given.
struct Layout {
    const char *name;
    std::function<Bytes()> encode;  // a whole, valid record
    Decode decode;
};

class WireLayoutTest : public testing::TestWithParam<Layout> {};

// For a record of N bytes this runs N + 2 decodes. The whole record must pass. Each of the N
// proper prefixes, from 0 bytes to N - 1, must fail with E_CONFUSED. A copy with one zero byte
// appended must fail too.
TEST_P(WireLayoutTest, DecodesWhatWasEncodedAndNothingShorterOrLonger) {
    const Bytes whole = GetParam().encode();
    EXPECT_TRUE(decodes(whole, whole.size(), GetParam().decode));
    for (size_t size = 0; size < whole.size(); ++size) {
        // This is reset on every cut, so the check below sees the code set by this decode and not
        // one left over from the previous prefix.
        qor_errno = 0;
        EXPECT_FALSE(decodes(whole, size, GetParam().decode)) << "cut at " << size;
        EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << "cut at " << size;
    }
    // A padded record only has to be refused here; its error code is not checked.
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(decodes(longer, longer.size(), GetParam().decode));
}

// A fresh zeroed `out` is made on every call, so nothing from an earlier decode carries into the
// next. This form suits layouts whose length follows from the bytes alone.
template <typename T>
Decode decoder() {
    return [](const uint8_t *p, size_t n) {
        T out{};
        return rdb::decode(p, n, &out);
    };
}

// This form is for replies that carry whole records. The caller supplies the record size, because
// the body length depends on it: FindReply uses 16 and DumpRecordReply uses kRecSize, matching the
// sizes their encoders were built with.
template <typename T>
Decode decoder_for(int32_t recsize) {
    return [recsize](const uint8_t *p, size_t n) {
        T out{};
        return rdb::decode(p, n, recsize, &out);
    };
}

// This is built once at static initialisation and shared by the encoders below and the later
// tests. The Create, OpenReply and CreateReply layouts read three entries. The statement test
// starts from the second entry, and FieldsComeBackAsTheyWent expects the third to be "VAL" at
// offset 28.
const std::vector<rdb_item_t> kItems = table_items();

// Each request or reply is made as record(code, size), then encoded over it. The size is either a
// fixed length (Link 144, Open 172, Find and Event 56, Restart 296) or one computed from the
// counts the body is encoded with, so the header length and the encoded body agree.
INSTANTIATE_TEST_SUITE_P(
    Layouts, WireLayoutTest,
    testing::Values(
        Layout{"Link",
               [] {
                   Bytes r = record(RDB_LINK, 144);
                   rdb::encode(r.data(), rdb::LinkRequest{"prog", 7, "CLIENT", "host", 9});
                   return r;
               },
               decoder<rdb::LinkRequest>()},
        Layout{"Open",
               [] {
                   Bytes r = record(RDB_OPEN, 172);
                   rdb::encode(r.data(), rdb::OpenRequest{"T", 3});
                   return r;
               },
               decoder<rdb::OpenRequest>()},
        Layout{"Create",
               [] {
                   // The item table is passed as a separate argument to encode, not through the
                   // struct's pointer field, which is left null. create_request_size(3) must match
                   // the three items encode reads from kItems.
                   Bytes r = record(RDB_CREATE, static_cast<size_t>(rdb::create_request_size(3)));
                   rdb::encode(r.data(), rdb::CreateRequest{"T", 1, 10, 3, nullptr}, kItems.data());
                   return r;
               },
               decoder<rdb::CreateRequest>()},
        Layout{"Find",
               [] {
                   Bytes r = record(RDB_FIND, 56);
                   rdb::encode(r.data(), rdb::FindRequest{1, 2, 3, 0});
                   return r;
               },
               decoder<rdb::FindRequest>()},
        Layout{"Event",
               [] {
                   Bytes r = record(RDB_EVENT_WAIT, 56);
                   rdb::encode(r.data(), rdb::EventRequest{1, -1, 2, 3});
                   return r;
               },
               decoder<rdb::EventRequest>()},
        Layout{"Restart",
               [] {
                   Bytes r = record(RDB_RESTART, 296);
                   rdb::encode(r.data(), rdb::RestartRequest{"x.db"});
                   return r;
               },
               decoder<rdb::RestartRequest>()},
        Layout{"OpenReply",
               [] {
                   // As with Create, the items come from the separate argument.
                   // FieldsComeBackAsTheyWent shows that decoding fills the `items` field, which
                   // encoding leaves null.
                   Bytes r = record(RDB_OPEN, static_cast<size_t>(rdb::open_reply_size(3)));
                   rdb::encode(r.data(), rdb::OpenReply{1, 2, 100, 3, kRecSize, 3, nullptr},
                               kItems.data());
                   return r;
               },
               decoder<rdb::OpenReply>()},
        Layout{"CreateReply",
               [] {
                   Bytes r = record(RDB_CREATE, static_cast<size_t>(rdb::create_reply_size(3)));
                   rdb::encode(r.data(), rdb::CreateReply{1, 2, 10, kRecSize, 3, nullptr},
                               kItems.data());
                   return r;
               },
               decoder<rdb::CreateReply>()},
        Layout{"FindReply",
               [] {
                   // The 2 and 16 here (two records of 16 bytes) must agree with the count in
                   // FindReply and with decoder_for(16). Otherwise the full record would already
                   // fail to decode.
                   Bytes r = record(RDB_FIND, static_cast<size_t>(rdb::find_reply_size(2, 16)));
                   rdb::encode(r.data(), rdb::FindReply{2, 0, nullptr});
                   return r;
               },
               decoder_for<rdb::FindReply>(16)},
        Layout{"ListReply",
               [] {
                   // The reply head says one entry, and encode_list_entry writes that entry, index
                   // 0, into the same record. list_reply_size(1) leaves room for exactly it.
                   Bytes r = record(RDB_LIST, static_cast<size_t>(rdb::list_reply_size(1)));
                   rdb::encode(r.data(), rdb::ListReply{1, nullptr});
                   rdb::encode_list_entry(r.data(), 0, "T", "TABLE");
                   return r;
               },
               decoder<rdb::ListReply>()},
        Layout{"DumpRecordReply",
               [] {
                   Bytes r = record(RDB_DUMP_RECORD,
                                    static_cast<size_t>(rdb::dump_record_reply_size(kRecSize)));
                   // Aggregate initialisation sets the first byte to 1 and zeroes the rest of the
                   // slot head.
                   const uint8_t slot[RDB_SLOT_HEAD_SIZE] = {1};
                   rdb::encode(r.data(), rdb::DumpRecordReply{slot, nullptr});
                   return r;
               },
               decoder_for<rdb::DumpRecordReply>(kRecSize)},
        Layout{"DumpMemReply",
               [] {
                   // The five bytes are the dumped memory. dump_mem_reply_size(5) sizes the record
                   // for exactly that count, which the reply also states.
                   const uint8_t bytes[5] = {1, 2, 3, 4, 5};
                   Bytes r = record(RDB_DUMP_MEM, static_cast<size_t>(rdb::dump_mem_reply_size(5)));
                   rdb::encode(r.data(), rdb::DumpMemReply{5, bytes});
                   return r;
               },
               decoder<rdb::DumpMemReply>()},
        Layout{"InfoBody",
               [] {
                   // The objects from here on have no record header. object() encodes them from
                   // offset 0 into a buffer of their fixed size.
                   return object(rdb::InfoBody{1, 2, 0, "zt.db", 3, 1, {{4, 5}}});
               },
               decoder<rdb::InfoBody>()},
        Layout{"ListLinks",
               [] {
                   return object(rdb::ListLinks{1, 2});
               },
               decoder<rdb::ListLinks>()},
        Layout{"TableStatus",
               [] {
                   // TableStatus is value-initialised, so every field not set here is zero.
                   rdb::TableStatus t{};
                   std::strcpy(t.name, "T");
                   t.tag = RDB_TABLE_TAG;
                   return object(t);
               },
               decoder<rdb::TableStatus>()},
        Layout{"SlotHead",
               [] {
                   return object(rdb::SlotHead{9, 1, 2, 3});
               },
               decoder<rdb::SlotHead>()},
        Layout{"UserRecord",
               [] {
                   rdb::UserRecord u{};
                   u.tag = RDB_USER_TAG;
                   return object(u);
               },
               decoder<rdb::UserRecord>()},
        Layout{"PortRecord", [] { return object(rdb::PortRecord{}); }, decoder<rdb::PortRecord>()},
        Layout{"PortEntry",
               [] {
                   return object(rdb::PortEntry{{1, 1}, 0, "prog", 7, "P", "h", 2, 0});
               },
               decoder<rdb::PortEntry>()},
        Layout{"WaitRecord",
               [] {
                   return object(rdb::WaitRecord{{1, 1}, 2});
               },
               decoder<rdb::WaitRecord>()},
        Layout{"NameEntry",
               [] {
                   return object(rdb::NameEntry{"T", 5});
               },
               decoder<rdb::NameEntry>()}),
    [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// The server's objects as the tools read them: each field at its documented offset.  The
// bytes are laid out by hand here (not by the encoder), decoded, checked field by field,
// and encoded again to the same bytes.
struct Placed {
    // A 32-bit word written little-endian at `offset` of the hand-built bytes.
    size_t offset;
    uint32_t value;
};

// `size` is the object's wire size. `words` and `texts` place known values at fixed offsets, and
// every other byte stays zero.
struct ObjectLayout {
    const char *name;
    size_t size;
    std::vector<Placed> words;
    std::vector<std::pair<size_t, std::string>> texts;
    // Decodes the bytes, checks the fields and returns them encoded again.
    std::function<Bytes(const Bytes &)> decode_check_encode;
};

class ObjectLayoutTest : public testing::TestWithParam<ObjectLayout> {};

// Texts are copied without a terminator; the zero fill after them ends them, unless a text fills
// its whole field. The result must equal `laid` byte for byte. That means the decoder must find
// every field at its offset, and the encoder must write every byte of the object, zeros included,
// back to the same places.
TEST_P(ObjectLayoutTest, FieldsLieAtTheirOffsets) {
    const ObjectLayout &layout = GetParam();
    Bytes laid(layout.size, 0);
    for (const Placed &w : layout.words) port::put_le32(laid.data() + w.offset, w.value);
    for (const auto &[offset, text] : layout.texts)
        std::memcpy(laid.data() + offset, text.data(), text.size());
    EXPECT_EQ(layout.decode_check_encode(laid), laid);
}

// Decoding uses EXPECT, not ASSERT, so `check` still runs when decoding fails, on a zeroed `out`.
// Its field mismatches then show where the layout went wrong.
template <typename T, typename Check>
std::function<Bytes(const Bytes &)> checked(size_t size, Check check) {
    return [size, check](const Bytes &laid) {
        T out{};
        EXPECT_TRUE(rdb::decode(laid.data(), laid.size(), &out));
        check(out);
        // The 0xee filler catches any byte the encoder skips: that byte stays 0xee and no longer
        // matches the zero in `laid`.
        Bytes again(size, 0xee);
        rdb::encode(again.data(), out);
        return again;
    };
}

// In InfoBody the segment pairs start at 536 and take 8 bytes each, so segment[1] is at 544 and
// 548. The path text starts at 16 and ends before port_head at 528.
INSTANTIATE_TEST_SUITE_P(
    Objects, ObjectLayoutTest,
    testing::Values(
        ObjectLayout{"InfoBody",
                     rdb::INFO_BODY_SIZE,
                     {{0, 0x100},
                      {4, 0x110},
                      {12, 1},
                      {528, 0x200},
                      {532, 2},
                      {536, 70},
                      {540, 71},
                      {544, 72},
                      {548, 73}},
                     {{16, "/data/zt.db"}},
                     checked<rdb::InfoBody>(rdb::INFO_BODY_SIZE,
                                            [](const rdb::InfoBody &b) {
                                                EXPECT_EQ(b.table_head, 0x100u);
                                                EXPECT_EQ(b.first_table, 0x110u);
                                                EXPECT_EQ(b.status, 1);
                                                EXPECT_STREQ(b.path, "/data/zt.db");
                                                EXPECT_EQ(b.port_head, 0x200u);
                                                EXPECT_EQ(b.segments, 2);
                                                EXPECT_EQ(b.segment[1].alloc, 72);
                                                EXPECT_EQ(b.segment[1].free, 73);
                                            })},
        ObjectLayout{"TableStatus",
                     RDB_TABLE_DUMP_SIZE,
                     {{0, 0x100},
                      {4, 0x104},
                      {140, 0x100c},
                      {148, 2},
                      {160, 0x300},
                      {164, 1},
                      {188, 40},
                      {192, 10},
                      {196, 8},
                      {200, 7},
                      {212, RDB_TABLE_TAG},
                      {216, 1000},
                      {220, 2000},
                      {224, 1},
                      {228, 0x400}},
                     {{12, std::string(128, 'N')}},
                     checked<rdb::TableStatus>(RDB_TABLE_DUMP_SIZE,
                                               [](const rdb::TableStatus &t) {
                                                   EXPECT_EQ(t.links.next, 0x100u);
                                                   EXPECT_EQ(t.links.prev, 0x104u);
                                                   // A name filling its field still ends.
                                                   EXPECT_EQ(std::string(t.name),
                                                             std::string(128, 'N'));
                                                   // The 128-byte name runs from 12 to 139, so stat at
                                                   // 140 is the very next byte after the last 'N'. A
                                                   // decoder that looked for a terminator would run
                                                   // into it.
                                                   EXPECT_EQ(t.stat, 0x100cu);
                                                   EXPECT_EQ(t.users, 2);
                                                   EXPECT_EQ(t.lock_user, 0x300u);
                                                   EXPECT_EQ(t.waits, 1);
                                                   EXPECT_EQ(t.recsize, 40);
                                                   EXPECT_EQ(t.total, 10);
                                                   EXPECT_EQ(t.used, 8);
                                                   EXPECT_EQ(t.in_file, 7);
                                                   EXPECT_EQ(t.tag, RDB_TABLE_TAG);
                                                   EXPECT_EQ(t.atime, 1000u);
                                                   EXPECT_EQ(t.mtime, 2000u);
                                                   EXPECT_EQ(t.type, 1);
                                                   EXPECT_EQ(t.names, 0x400u);
                                               })},
        ObjectLayout{"SlotHead",
                     RDB_SLOT_HEAD_SIZE,
                     {{0, 0x9}, {4, 1}, {8, 2}, {12, 3}},
                     {},
                     checked<rdb::SlotHead>(RDB_SLOT_HEAD_SIZE,
                                            [](const rdb::SlotHead &h) {
                                                EXPECT_EQ(h.flags, 0x9u);
                                                EXPECT_EQ(h.h, 1u);
                                                EXPECT_EQ(h.a, 2u);
                                                EXPECT_EQ(h.w, 3u);
                                            })},
        ObjectLayout{"UserRecord",
                     RDB_USER_SIZE,
                     {{8, 0x208},
                      {12, 0x20c},
                      {16, 0x310},
                      {20, 0x314},
                      {32, RDB_USER_TAG},
                      {36, 1},
                      {40, 0x500},
                      {84, 0x600},
                      {88, 0x604},
                      {100, 50},
                      {1568, 3},
                      {1572, 0x100},
                      {1576, 4},
                      {1580, 5},
                      {1584, 6},
                      {1588, 7},
                      {1592, 8}},
                     {{1312, "NAME = 'x'"}},
                     checked<rdb::UserRecord>(RDB_USER_SIZE,
                                              [](const rdb::UserRecord &u) {
                                                  // The list links are pairs of next and prev:
                                                  // in_entry is at 8 and 12, and in_wait is at 16 and
                                                  // 20, which is why prev reads the word placed at 20.
                                                  EXPECT_EQ(u.in_entry.next, 0x208u);
                                                  EXPECT_EQ(u.in_wait.prev, 0x314u);
                                                  EXPECT_EQ(u.tag, RDB_USER_TAG);
                                                  EXPECT_EQ(u.stat, 1u);
                                                  EXPECT_EQ(u.port, 0x500u);
                                                  EXPECT_EQ(u.my_td, 0x600u);
                                                  EXPECT_EQ(u.remote_td, 0x604u);
                                                  EXPECT_EQ(u.limit, 50);
                                                  EXPECT_STREQ(u.search, "NAME = 'x'");
                                                  EXPECT_EQ(u.cursor, 3);
                                                  EXPECT_EQ(u.mode, 0x100u);
                                                  EXPECT_EQ(u.index, 4);
                                                  EXPECT_EQ(u.added, 5);
                                                  EXPECT_EQ(u.inserted, 6);
                                                  EXPECT_EQ(u.updated, 7);
                                                  EXPECT_EQ(u.deleted, 8);
                                              })},
        // Addresses and port numbers in network order, as the tools print them.
        ObjectLayout{"PortRecord",
                     rdb::PORT_RECORD_SIZE,
                     {{0, 0x700},
                      {8, 0x800},
                      {12, 0x1234},
                      {16, 0x10000},
                      {20, 3},
                      {24, 4},
                      {28, 5},
                      {32, 6},
                      {36, 7},
                      {48, 2 | (0x1389u << 16)},
                      {52, 0x0100007f},
                      {124, 2 | (0x8813u << 16)},
                      {128, 0x0200007f}},
                     {},
                     checked<rdb::PortRecord>(rdb::PORT_RECORD_SIZE,
                                              [](const rdb::PortRecord &pd) {
                                                  // In PortRecord the address structures begin at 48
                                                  // (local) and 124 (remote). Take the word 2 |
                                                  // (0x1389 << 16) at 48: it is stored little-endian
                                                  // as 02 00 89 13, so the family gets the low half
                                                  // and the port bytes read 0x8913 in network order.
                                                  // The word 0x0100007f at 52 gives the bytes 7f 00 00
                                                  // 01, which is 127.0.0.1.
                                                  EXPECT_EQ(pd.links.next, 0x700u);
                                                  EXPECT_EQ(pd.entry, 0x800u);
                                                  EXPECT_EQ(pd.words.id, 0x1234);
                                                  EXPECT_EQ(pd.words.stat, 0x10000);
                                                  EXPECT_EQ(pd.words.rfd, 6);
                                                  EXPECT_EQ(pd.words.cfd, 7);
                                                  EXPECT_EQ(ntohs(pd.local.r_addr.a_sin.sin_port),
                                                            0x8913);
                                                  EXPECT_EQ(pd.local.r_addr.a_sin.sin_addr.s_addr,
                                                            htonl(0x7f000001));
                                                  // Here the port bytes are 13 88, compared raw
                                                  // against htons(0x1388), with no conversion on
                                                  // either side.
                                                  EXPECT_EQ(pd.remote.r_addr.a_sin.sin_port,
                                                            htons(0x1388));
                                                  EXPECT_EQ(pd.remote.r_addr.a_sin.sin_addr.s_addr,
                                                            htonl(0x7f000002));
                                              })},
        ObjectLayout{"PortEntry",
                     rdb::PORT_ENTRY_SIZE,
                     {{0, 0x908}, {4, 0x908}, {8, 0xa00}, {44, 4321}, {112, 0x77}, {116, 1}},
                     {{12, std::string(32, 'p')}, {48, "CLIENT"}, {80, "localhost"}},
                     checked<rdb::PortEntry>(rdb::PORT_ENTRY_SIZE,
                                             [](const rdb::PortEntry &e) {
                                                 // In PortEntry, `proc` fills all 32 bytes from 12 to
                                                 // 43 and `pid` follows at 44. As with the table
                                                 // name, the text must end at its field's width.
                                                 EXPECT_EQ(e.users.next, 0x908u);
                                                 EXPECT_EQ(e.twait, 0xa00u);
                                                 EXPECT_EQ(std::string(e.proc),
                                                           std::string(32, 'p'));
                                                 EXPECT_EQ(e.pid, 4321);
                                                 EXPECT_STREQ(e.port, "CLIENT");
                                                 EXPECT_STREQ(e.host, "localhost");
                                                 EXPECT_EQ(e.handle, 0x77u);
                                                 EXPECT_EQ(e.txn_mode, 1);
                                             })},
        ObjectLayout{"WaitRecord",
                     rdb::WAIT_RECORD_SIZE,
                     {{8, 0xb10}, {12, 0xb10}, {16, 0xc00}},
                     {},
                     checked<rdb::WaitRecord>(rdb::WAIT_RECORD_SIZE,
                                              [](const rdb::WaitRecord &w) {
                                                  // The first 8 bytes of the wait record stay zero,
                                                  // and its user links sit at 8 and 12.
                                                  EXPECT_EQ(w.users.next, 0xb10u);
                                                  EXPECT_EQ(w.users.prev, 0xb10u);
                                                  EXPECT_EQ(w.table, 0xc00u);
                                              })},
        ObjectLayout{"NameEntry",
                     rdb::NAME_ENTRY_SIZE,
                     {{128, 86400}},
                     {{0, "T_1"}},
                     checked<rdb::NameEntry>(rdb::NAME_ENTRY_SIZE,
                                             [](const rdb::NameEntry &n) {
                                                 // In NameEntry the name field occupies bytes 0 to
                                                 // 127, and the time word follows at 128.
                                                 EXPECT_STREQ(n.name, "T_1");
                                                 EXPECT_EQ(n.time, 86400u);
                                             })}),
    [](const testing::TestParamInfo<ObjectLayout> &info) { return std::string(info.param.name); });

TEST(WireTest, InfoBodyRefusesMoreSegmentsThanItHolds) {
    // Encoding accepts the count as given. The decoder must compare it against the fixed segment
    // array and refuse it, and it reports the same E_CONFUSED as a cut record.
    rdb::InfoBody info{};
    info.segments = rdb::MAX_SEGMENTS + 1;
    const Bytes b = object(info);
    rdb::InfoBody back{};
    qor_errno = 0;
    EXPECT_FALSE(rdb::decode(b.data(), b.size(), &back));
    EXPECT_EQ(qor_errno, rdb::E_CONFUSED);
}

// A name array is read in two steps, its count and then the whole array: the count is
// refused when it could not be right, and an entry past the bytes read is refused.
TEST(WireTest, NameArrayIsReadWithinItsBytes) {
    // The array is a 4-byte count followed by fixed-size entries, so entry 1 starts at 4 +
    // NAME_ENTRY_SIZE. Entry 0 stays all zero.
    const int32_t count = 2;
    Bytes array(rdb::name_array_size(count), 0);
    port::put_i32(array.data(), count);
    rdb::encode(array.data() + 4 + rdb::NAME_ENTRY_SIZE, rdb::NameEntry{"second", 9});
    int32_t got = -1;
    // Only the 4 count bytes are given here, so the count is judged on its own and not against an
    // array length.
    ASSERT_TRUE(rdb::decode_name_count(array.data(), 4, &got));
    EXPECT_EQ(got, count);
    rdb::NameEntry entry{};
    ASSERT_TRUE(rdb::decode_name_entry(array.data(), array.size(), 1, &entry));
    EXPECT_STREQ(entry.name, "second");
    EXPECT_EQ(entry.time, 9u);
    // Dropping one byte leaves entry 1 incomplete. Index 2 equals the count and lies past the end,
    // and a negative index is refused before any offset is computed.
    std::vector<uint8_t> short_array(array.begin(), array.end() - 1);
    EXPECT_FALSE(rdb::decode_name_entry(short_array.data(), short_array.size(), 1, &entry));
    EXPECT_FALSE(rdb::decode_name_entry(array.data(), array.size(), 2, &entry));
    EXPECT_FALSE(rdb::decode_name_entry(array.data(), array.size(), -1, &entry));
    // A negative count and a count of 1000001 are both refused from the count word alone, while 2
    // is accepted above.
    for (int32_t bad : {-1, 1000001}) {
        port::put_i32(array.data(), bad);
        EXPECT_FALSE(rdb::decode_name_count(array.data(), 4, &got)) << bad;
    }
}

// A fresh user record carries its tag and the word at 100; a freed one no longer does.
TEST(WireTest, UserRecordFromTheClientIsTagged) {
    // The client's allocator builds the record in its wire layout, so it decodes straight from
    // that memory over RDB_USER_SIZE bytes. The limit of 50 is the word at offset 100.
    void *user = r_usr_alloc();
    ASSERT_NE(user, nullptr);
    rdb::UserRecord u{};
    ASSERT_TRUE(rdb::decode(static_cast<const uint8_t *>(user), RDB_USER_SIZE, &u));
    EXPECT_EQ(u.tag, RDB_USER_TAG);
    EXPECT_EQ(u.limit, 50);
    EXPECT_EQ(u.in_entry.next, 0u);
    r_usr_free(user);
}

// A statement reply of 44 bytes or less carries no result; anything between that and a
// whole result is refused.
TEST(WireTest, StatementResultCutShortIsRefused) {
    // Each cut gets a fresh `back`. Prefixes of 40 to 44 bytes decode with no result. A prefix
    // from 45 bytes up to one byte short of the whole is refused, as is anything under 40.
    rdb::StatementReply s{true, 0, 2, 2, 16, 1, nullptr, nullptr};
    Bytes whole = record(RDB_SQL, static_cast<size_t>(rdb::statement_reply_size(s)));
    rdb::encode(whole.data(), s, kItems.data() + 1);
    const Decode decode = decoder<rdb::StatementReply>();
    EXPECT_TRUE(decodes(whole, whole.size(), decode));
    for (size_t size = 0; size < whole.size(); ++size) {
        rdb::StatementReply back{};
        std::vector<uint8_t> exact(whole.begin(), whole.begin() + static_cast<long>(size));
        const bool ok = rdb::decode(exact.data(), exact.size(), &back);
        EXPECT_EQ(ok, size >= 40 && size <= 44) << "cut at " << size;
        EXPECT_FALSE(back.has_result && ok) << "cut at " << size;
    }
}

TEST(WireTest, FieldsComeBackAsTheyWent) {
    // Three items from kItems travel in the reply. After decoding, the third reads back as "VAL"
    // at offset 28 through item_at on the decoded `items`.
    Bytes r = record(RDB_OPEN, static_cast<size_t>(rdb::open_reply_size(3)));
    rdb::encode(r.data(), rdb::OpenReply{0x11, 0x22, 100, 7, kRecSize, 3, nullptr}, kItems.data());
    rdb::OpenReply open{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &open));
    EXPECT_EQ(open.td, 0x11u);
    EXPECT_EQ(open.ud, 0x22u);
    EXPECT_EQ(open.capacity, 100);
    EXPECT_EQ(open.count, 7);
    EXPECT_EQ(open.recsize, kRecSize);
    ASSERT_EQ(open.n, 3);
    EXPECT_STREQ(rdb::item_at(open.items, 2).name, "VAL");
    EXPECT_EQ(rdb::item_at(open.items, 2).off, 28);
}

TEST(WireTest, TextFieldsAreBoundedAndNulPadded) {
    // The 128-character name fills its field with no NUL. It must still encode into the 172-byte
    // request and come back as exactly 128 characters.
    Bytes r = record(RDB_OPEN, 172);
    rdb::OpenRequest open{};
    std::memset(open.name, 'x', sizeof open.name);  // 128 characters, no terminator
    open.handle = 5;
    rdb::encode(r.data(), open);
    rdb::OpenRequest back{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &back));
    EXPECT_EQ(std::string(back.name, sizeof back.name), std::string(128, 'x'));
    EXPECT_EQ(back.handle, 5u);
}

TEST(WireTest, SqlTextNeedsItsTerminator) {
    // The request's last byte is the text's terminator. Overwriting it with 'd' leaves "abc"
    // unterminated within the record, and the decoder must refuse it.
    Bytes r = record(RDB_SQL, static_cast<size_t>(rdb::sql_request_size(3)));
    rdb::encode(r.data(), rdb::SqlRequest{"abc", 3});
    rdb::SqlRequest back{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &back));
    EXPECT_EQ(std::string(back.text, back.length), "abc");
    r.back() = 'd';
    EXPECT_FALSE(rdb::decode(r.data(), r.size(), &back));
}

TEST(WireTest, InsertBodyMustMatchTheRecordSize) {
    // The record holds two records of 16 bytes and one name. encode returns the start of the
    // records, which is byte 60 of the request, and the names follow 2 * 16 = 32 bytes later.
    Bytes r = record(RDB_INSERT, static_cast<size_t>(rdb::insert_request_size(2, 16, 1)));
    uint8_t *records = rdb::encode(r.data(), rdb::InsertRequest{1, 2, 0, 2, 1, nullptr, 0});
    std::strcpy(rdb::insert_name(reinterpret_cast<char *>(records + 32), 0), "ID");
    rdb::InsertRequest insert{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &insert));
    const uint8_t *at = nullptr;
    const char *names = nullptr;
    // With record size 16 the body splits exactly into records and names. With size 20 the records
    // would need 40 bytes and the split is refused; a negative record count is refused as well.
    ASSERT_TRUE(rdb::insert_parts(insert, 16, &at, &names));
    EXPECT_EQ(at, r.data() + 60);
    EXPECT_STREQ(rdb::insert_name(names, 0), "ID");
    EXPECT_FALSE(rdb::insert_parts(insert, 20, &at, &names));
    insert.records = -1;
    EXPECT_FALSE(rdb::insert_parts(insert, 16, &at, &names));
}

// These are the IEEE 754 bit patterns, written low byte first: 1.0f is 0x3f800000, stored as 00 00
// 80 3f. The 64-bit value comes out as 08 down to 01. The double is checked only by its round
// trip.
TEST(WireTest, FloatsAndLongsAreLittleEndian) {
    uint8_t b[8];
    port::put_float(b, 1.0f);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0x00, 0x00, 0x80, 0x3f}));
    EXPECT_EQ(port::get_float(b), 1.0f);
    port::put_le64(b, 0x0102030405060708ull);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(port::get_le64(b), 0x0102030405060708ull);
    port::put_double(b, -2.5);
    EXPECT_EQ(port::get_double(b), -2.5);
}

}  // namespace
