// The binary arrays and result values of the PostgreSQL store.
#include "server/store/pg_binary.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

namespace ztserver::pgbin {
namespace {

constexpr unsigned kFloat8 = 701;  // the arrays' other element types
constexpr unsigned kText = 25;

void put_be(std::string *out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// An array element: its length, always 8, as four bytes, then the value's eight bytes, most
// significant first.
void put_int8(std::string *out, int64_t v) {
    put_be(out, 8, 4);
    put_be(out, static_cast<uint64_t>(v), 8);
}
// The double's bits are copied as they are, not converted, so put_float8(out, 1.0) writes the same
// eight bytes a float8 value of 1 has on the wire.
void put_float8(std::string *out, double v) {
    put_be(out, 8, 4);
    put_be(out, std::bit_cast<uint64_t>(v), 8);
}

// One dimension, no NULLs, `count` elements of type `element`, numbered from 1.
void array_head(std::string *out, unsigned element, int32_t count) {
    // The dimension count, a flag of zero for no NULLs, and the element type, then the one
    // dimension's length and its lower bound.
    put_be(out, 1, 4);
    put_be(out, 0, 4);
    put_be(out, element, 4);
    put_be(out, static_cast<uint32_t>(count), 4);
    put_be(out, 1, 4);
}

// One item of every record, as its column keeps it: what item_value binds for it alone.
void item_array(const rdb_item_t &item, const uint8_t *records, std::size_t recsize, int32_t count,
                std::string *out, unsigned *type) {
    const bool text = item.type == STRING;
    const bool real = item.type == FLOAT;
    *type = text ? kTextArray : real ? kFloat8Array : kInt8Array;
    // An estimate per element: a four-byte length before the text, or four plus eight for a
    // number.
    const std::size_t per = text ? 4 + static_cast<std::size_t>(item.len) : 12;
    // Capped at 64 per element, so a wide text item that mostly holds short strings does not
    // reserve its full width for every record.
    out->reserve(20 + static_cast<std::size_t>(count) * std::min<std::size_t>(per, 64));
    array_head(out, text ? kText : real ? kFloat8 : kInt8, count);
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t *rec = records + static_cast<std::size_t>(r) * recsize;
        if (text) {
            const auto *chars = reinterpret_cast<const char *>(rec + item.off);
            // The text ends at its first NUL within the item: with len 10 and "abc" followed by
            // zeros, the element's length is 3; a text filling all 10 bytes takes all of them.
            const std::size_t len = strnlen(chars, static_cast<std::size_t>(item.len));
            put_be(out, len, 4);
            out->append(chars, len);
            continue;
        }
        // Numbers go through item_value, so an array holds what a single record's statement binds;
        // a double becomes float8, anything else int8.
        const SqlValue v = item_value(item, rec);
        if (auto *d = std::get_if<double>(&v)) {
            put_float8(out, *d);
        } else {
            put_int8(out, std::get<int64_t>(v));
        }
    }
}

uint64_t get_be(const char *value, int bytes) {
    uint64_t v = 0;
    // Each byte is made unsigned first, so a byte with its high bit set does not sign-extend into
    // the bits already read.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(value[i]);
    return v;
}

}  // namespace

std::string int8_value(int64_t v) {
    std::string out;
    // A bare parameter, with no length before it: libpq is given its length apart.
    put_be(&out, static_cast<uint64_t>(v), 8);
    return out;
}

void item_arrays(const TableDef &def, const uint8_t *records, int32_t count,
                 std::vector<std::string> *arrays, std::vector<unsigned> *types) {
    arrays->assign(def.items.size(), std::string());
    types->assign(def.items.size(), kInt8Array);
    const auto recsize = static_cast<std::size_t>(def.recsize);
    for (std::size_t i = 0; i < def.items.size(); ++i)
        item_array(def.items[i], records, recsize, count, &(*arrays)[i], &(*types)[i]);
}

void put_item(const rdb_item_t &item, const char *value, int len, uint8_t *record) {
    uint8_t *at = record + item.off;
    switch (item.type) {
        case HEX:
        case INT:
        case UINT:
            // Only the low 32 bits of the 64-bit value are written, little-endian.
            port::put_le32(at, static_cast<uint32_t>(int8_of(value, len)));
            break;
        case FLOAT: {
            // One zero: a computed negative zero reads as zero on every store.
            const auto f = static_cast<float>(float8_of(value, len));
            port::put_float(at, f == 0 ? 0.0f : f);
            break;
        }
        case LONG:
        case ULONG:
            port::put_le64(at, static_cast<uint64_t>(int8_of(value, len)));
            break;
        case STRING:
            // At most item.len bytes and no terminator: the zeroed record supplies one, and an
            // empty value leaves the item all zeros.
            if (len > 0)
                std::memcpy(
                    at, value,
                    std::min(static_cast<std::size_t>(len), static_cast<std::size_t>(item.len)));
            break;
        default:
            break;
    }
}

int64_t int8_of(const char *value, int len) {
    return len == 8 ? static_cast<int64_t>(get_be(value, 8)) : 0;
}

double float8_of(const char *value, int len) {
    return len == 8 ? std::bit_cast<double>(get_be(value, 8)) : 0.0;
}

}  // namespace ztserver::pgbin
