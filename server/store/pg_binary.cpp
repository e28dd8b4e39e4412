// The binary COPY rows and result values of the PostgreSQL store.
#include "server/store/pg_binary.h"

#include <bit>
#include <cstring>

namespace ztserver::pgbin {
namespace {

// The fixed signature, flags and header extension of a binary COPY.
constexpr char kSignature[] = "PGCOPY\n\377\r\n";  // 11 bytes with its NUL

void put_be(std::string *out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_int8(std::string *out, int64_t v) {
    put_be(out, 8, 4);
    put_be(out, static_cast<uint64_t>(v), 8);
}
void put_float8(std::string *out, double v) {
    put_be(out, 8, 4);
    put_be(out, std::bit_cast<uint64_t>(v), 8);
}
void put_text(std::string *out, const std::string &text) {
    put_be(out, text.size(), 4);
    out->append(text);
}

void put_item(std::string *out, const rdb_item_t &item, const uint8_t *record) {
    // The values bound one by one otherwise, as the columns' own types.
    const SqlValue v = item_value(item, record);
    if (auto *i = std::get_if<int64_t>(&v)) {
        put_int8(out, *i);
    } else if (auto *d = std::get_if<double>(&v)) {
        put_float8(out, *d);
    } else {
        put_text(out, std::get<std::string>(v));
    }
}

uint64_t get_be(const char *value, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(value[i]);
    return v;
}

}  // namespace

void copy_rows(const TableDef &def, const uint8_t *records, int32_t count, int64_t first_slot,
               std::string *out) {
    out->clear();
    const std::size_t recsize = static_cast<std::size_t>(def.recsize);
    out->reserve(19 + static_cast<std::size_t>(count) * (recsize + 26 + 4 * def.items.size()) + 2);
    out->append(kSignature, sizeof kSignature);
    put_be(out, 0, 4);  // flags: no OIDs
    put_be(out, 0, 4);  // no header extension
    const auto fields = static_cast<uint64_t>(def.items.size() + 2);
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t *rec = records + static_cast<std::size_t>(r) * recsize;
        put_be(out, fields, 2);
        put_int8(out, first_slot + r);
        put_int8(out, 1);  // a new record's slot flags
        for (const rdb_item_t &item : def.items) put_item(out, item, rec);
    }
    put_be(out, 0xffff, 2);  // the end of the rows
}

int64_t int8_of(const char *value, int len) {
    return len == 8 ? static_cast<int64_t>(get_be(value, 8)) : 0;
}

double float8_of(const char *value, int len) {
    return len == 8 ? std::bit_cast<double>(get_be(value, 8)) : 0.0;
}

}  // namespace ztserver::pgbin
