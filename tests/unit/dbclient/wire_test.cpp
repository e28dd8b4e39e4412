// The request and reply layouts: what an encoder writes its decoder reads back, and a
// record cut short or padded is refused without reading past its bytes (each record is
// copied into a buffer of exactly its length, so the sanitizer build sees any overrun).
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
    Bytes r(size);
    rdb_head_init(r.data(), code, static_cast<int>(size));
    return r;
}

// Decodes a copy of exactly `size` bytes of `whole`.
using Decode = std::function<bool(const uint8_t *, size_t)>;

bool decodes(const Bytes &whole, size_t size, const Decode &decode) {
    std::vector<uint8_t> exact(whole.begin(), whole.begin() + static_cast<long>(size));
    return decode(exact.data(), exact.size());
}

struct Layout {
    const char *name;
    std::function<Bytes()> encode;  // a whole, valid record
    Decode decode;
};

class WireLayoutTest : public testing::TestWithParam<Layout> {};

TEST_P(WireLayoutTest, DecodesWhatWasEncodedAndNothingShorterOrLonger) {
    const Bytes whole = GetParam().encode();
    EXPECT_TRUE(decodes(whole, whole.size(), GetParam().decode));
    for (size_t size = 0; size < whole.size(); ++size) {
        qor_errno = 0;
        EXPECT_FALSE(decodes(whole, size, GetParam().decode)) << "cut at " << size;
        EXPECT_EQ(qor_errno, rdb::E_CONFUSED) << "cut at " << size;
    }
    Bytes longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(decodes(longer, longer.size(), GetParam().decode));
}

template <typename T>
Decode decoder() {
    return [](const uint8_t *p, size_t n) {
        T out{};
        return rdb::decode(p, n, &out);
    };
}

template <typename T>
Decode decoder_for(int32_t recsize) {
    return [recsize](const uint8_t *p, size_t n) {
        T out{};
        return rdb::decode(p, n, recsize, &out);
    };
}

const std::vector<rdb_item_t> kItems = table_items();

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
                   Bytes r = record(RDB_FIND, static_cast<size_t>(rdb::find_reply_size(2, 16)));
                   rdb::encode(r.data(), rdb::FindReply{2, 0, nullptr});
                   return r;
               },
               decoder_for<rdb::FindReply>(16)},
        Layout{"ListReply",
               [] {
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
                   const uint8_t slot[RDB_SLOT_HEAD_SIZE] = {1};
                   rdb::encode(r.data(), rdb::DumpRecordReply{slot, nullptr});
                   return r;
               },
               decoder_for<rdb::DumpRecordReply>(kRecSize)},
        Layout{"DumpMemReply",
               [] {
                   const uint8_t bytes[5] = {1, 2, 3, 4, 5};
                   Bytes r = record(RDB_DUMP_MEM, static_cast<size_t>(rdb::dump_mem_reply_size(5)));
                   rdb::encode(r.data(), rdb::DumpMemReply{5, bytes});
                   return r;
               },
               decoder<rdb::DumpMemReply>()}),
    [](const testing::TestParamInfo<Layout> &info) { return std::string(info.param.name); });

// A statement reply of 44 bytes or less carries no result; anything between that and a
// whole result is refused.
TEST(WireTest, StatementResultCutShortIsRefused) {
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
    Bytes r = record(RDB_SQL, static_cast<size_t>(rdb::sql_request_size(3)));
    rdb::encode(r.data(), rdb::SqlRequest{"abc", 3});
    rdb::SqlRequest back{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &back));
    EXPECT_EQ(std::string(back.text, back.length), "abc");
    r.back() = 'd';
    EXPECT_FALSE(rdb::decode(r.data(), r.size(), &back));
}

TEST(WireTest, InsertBodyMustMatchTheRecordSize) {
    Bytes r = record(RDB_INSERT, static_cast<size_t>(rdb::insert_request_size(2, 16, 1)));
    uint8_t *records = rdb::encode(r.data(), rdb::InsertRequest{1, 2, 0, 2, 1, nullptr, 0});
    std::strcpy(rdb::insert_name(reinterpret_cast<char *>(records + 32), 0), "ID");
    rdb::InsertRequest insert{};
    ASSERT_TRUE(rdb::decode(r.data(), r.size(), &insert));
    const uint8_t *at = nullptr;
    const char *names = nullptr;
    ASSERT_TRUE(rdb::insert_parts(insert, 16, &at, &names));
    EXPECT_EQ(at, r.data() + 60);
    EXPECT_STREQ(rdb::insert_name(names, 0), "ID");
    EXPECT_FALSE(rdb::insert_parts(insert, 20, &at, &names));
    insert.records = -1;
    EXPECT_FALSE(rdb::insert_parts(insert, 16, &at, &names));
}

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
