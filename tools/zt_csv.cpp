#include "tools/zt_csv.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ztcsv {

namespace {

// Values are written through a pointer into room made beforehand: the longest text
// each item can give is known from its type and length.
std::size_t value_bound(const rdb_item_t &item) {
    switch (item.type) {
        case HEX:
            return 10;  // 0x and 8 digits
        case INT:
        case UINT:
            return 11;
        case FLOAT:
            return 48;  // the largest float has 39 digits before the point
        case STRING:
            return 2 * static_cast<std::size_t>(item.len) + 2;  // every byte a doubled quote
        case LONG:
        case ULONG:
            return 20;
        default:
            return 0;
    }
}

template <class T>
char *put_number(char *to, T value, int base = 10) {
    return std::to_chars(to, to + 24, value, base).ptr;
}

// "%f" the general way: six decimals, exactly as printf rounds them.
char *put_float_general(char *to, float value) {
    return std::to_chars(to, to + 48, static_cast<double>(value), std::chars_format::fixed, 6).ptr;
}

// "%f" of a float below 2^40 without a general formatter.  A float is m * 2^e with m
// below 2^24, so its value times 10^6 is m * 5^6 * 2^(e + 6) exactly; that rounded to a
// whole number (a half to the even one, as the exact binary value is rounded) is the
// number of millionths.  Larger values, infinities and NaNs go the general way.
char *put_float(char *to, float value) {
    const auto bits = std::bit_cast<uint32_t>(value);
    const int biased = static_cast<int>((bits >> 23) & 0xff);
    const uint64_t m = biased == 0 ? (bits & 0x7fffff) : (bits & 0x7fffff) | 0x800000;
    const int shift = (biased == 0 ? -149 : biased - 150) + 6;
    if (shift > 25) return put_float_general(to, value);
    const uint64_t scaled = m * 15625;  // below 2^38
    uint64_t millionths;
    if (shift >= 0) {
        millionths = scaled << shift;
    } else if (-shift >= 40) {
        millionths = 0;  // below half a millionth
    } else {
        const uint64_t rest = scaled & ((uint64_t{1} << -shift) - 1);
        const uint64_t half = uint64_t{1} << (-shift - 1);
        millionths = scaled >> -shift;
        if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
    }
    if ((bits >> 31) != 0) *to++ = '-';
    to = put_number(to, millionths / 1000000);
    *to++ = '.';
    uint64_t fraction = millionths % 1000000;
    for (int i = 5; i >= 0; --i) {
        to[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return to + 6;
}

char *put_text(char *to, const char *text, std::size_t len) {
    if (std::memchr(text, ',', len) == nullptr && std::memchr(text, '"', len) == nullptr) {
        std::memcpy(to, text, len);
        return to + len;
    }
    *to++ = '"';
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] == '"') *to++ = '"';
        *to++ = text[i];
    }
    *to++ = '"';
    return to;
}

char *put_value(char *to, const rdb_item_t &item, const uint8_t *record) {
    const uint8_t *v = record + item.off;
    switch (item.type) {
        case HEX:
            *to++ = '0';
            *to++ = 'x';
            return put_number(to, port::get_le32(v), 16);
        case INT:
            return put_number(to, port::get_i32(v));
        case UINT:
            return put_number(to, port::get_le32(v));
        case FLOAT:
            return put_float(to, port::get_float(v));
        case STRING: {
            const auto *text = reinterpret_cast<const char *>(v);
            return put_text(to, text, strnlen(text, static_cast<std::size_t>(item.len)));
        }
        case LONG:
        case ULONG:
            return put_number(to, static_cast<int64_t>(port::get_le64(v)));
        default:
            return to;
    }
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at the start of a field after blanks, as the scanf conversions read it;
// whatever follows the number (a carriage return, say) is passed over.  Plain digits
// (with a minus) are read without the C library; a plus, a 0x prefix, a number out of
// range or anything else unusual is left to it, so that the same texts give the same
// values as ever.
const char *number_start(const Field &f) {
    const char *p = f.text;
    while (blank(*p)) ++p;
    return p;
}

bool hex_prefix_follows(const char *at) {
    return *at == 'x' || *at == 'X';
}

bool parse_signed(const Field &f, long long min, long long max, long long &value) {
    const char *p = number_start(f);
    if (*p == '\0') return false;
    long long v = 0;
    const auto fast = std::from_chars(p, f.text + f.len, v);
    if (fast.ec != std::errc{}) {
        char *end = nullptr;
        errno = 0;
        v = std::strtoll(p, &end, 10);
        if (end == p || errno == ERANGE) return false;
    }
    if (v < min || v > max) return false;
    value = v;
    return true;
}

bool parse_unsigned(const Field &f, int base, unsigned long long max, unsigned long long &value) {
    const char *p = number_start(f);
    if (*p == '\0') return false;
    // The 0x the export writes before hexadecimal digits.
    const bool prefixed = base == 16 && p[0] == '0' && hex_prefix_follows(p + 1);
    unsigned long long v = 0;
    const auto fast = std::from_chars(prefixed ? p + 2 : p, f.text + f.len, v, base);
    if (fast.ec == std::errc{} && !hex_prefix_follows(fast.ptr)) {
        if (v > max) return false;
        value = v;
        return true;
    }
    char *end = nullptr;
    errno = 0;
    v = std::strtoull(p, &end, base);
    // strtoull takes "-1" as the largest value, like the %u and %x conversions.
    const bool negative = *p == '-';
    if (end == p || errno == ERANGE || (!negative && v > max)) return false;
    value = negative ? (v & max) : v;
    return true;
}

bool parse_float(const Field &f, float &value) {
    const char *p = number_start(f);
    const char *digits = *p == '-' ? p + 1 : p;
    if (*digits >= '0' && *digits <= '9') {
        const auto fast = std::from_chars(p, f.text + f.len, value);
        if (fast.ec == std::errc{} && !hex_prefix_follows(fast.ptr)) return true;
    }
    char *end = nullptr;
    errno = 0;
    value = std::strtof(p, &end);
    // A number too large for a FLOAT would be stored as infinity: refused like an integer
    // out of range.  The words inf and nan are taken as they are written.
    if (errno == ERANGE && std::isinf(value)) return false;
    return *p != '\0' && end != p;
}

// A line without quotes, as the rules below split it: every comma ends a field, and
// the line's end closes one unless a comma was its last character.  The line is copied
// whole and each field ended where its comma was.
bool split_unquoted(const char *line, size_t len, int n, std::vector<Field> &fields,
                    std::vector<char> &scratch) {
    char *text = scratch.data();
    std::memcpy(text, line, len);
    text[len] = '\0';
    for (size_t start = 0; start < len;) {
        if (static_cast<int>(fields.size()) == n) return false;
        const void *comma = std::memchr(text + start, ',', len - start);
        const size_t end =
            comma != nullptr ? static_cast<size_t>(static_cast<const char *>(comma) - text) : len;
        text[end] = '\0';
        fields.push_back({text + start, end - start});
        start = end + 1;
    }
    return static_cast<int>(fields.size()) == n;
}

void put32(uint8_t *at, uint32_t v) {
    port::put_le32(at, v);
}

}  // namespace

void append_value(std::string &out, const rdb_item_t &item, const uint8_t *record) {
    const std::size_t at = out.size();
    out.resize(at + value_bound(item));
    out.resize(static_cast<std::size_t>(put_value(out.data() + at, item, record) - out.data()));
}

void append_record(std::string &out, const rdb_items_t &items, const uint8_t *record) {
    std::size_t bound = static_cast<std::size_t>(items.n) + 1;  // separators, line feed
    for (int i = 0; i < items.n; ++i) bound += value_bound(items.item[i]);
    const std::size_t at = out.size();
    out.resize(at + bound);
    char *to = out.data() + at;
    for (int i = 0; i < items.n; ++i) {
        if (i > 0) *to++ = ',';
        to = put_value(to, items.item[i], record);
    }
    *to++ = '\n';
    out.resize(static_cast<std::size_t>(to - out.data()));
}

bool split_line(const char *line, size_t len, int n, std::vector<Field> &fields,
                std::vector<char> &scratch) {
    fields.clear();
    // Every kept character plus one terminator per field: the scratch never grows while
    // the fields point into it.
    scratch.resize(len + static_cast<size_t>(n) + 1);
    if (std::memchr(line, '"', len) == nullptr)
        return split_unquoted(line, len, n, fields, scratch);
    size_t at = 0;           // next free byte of scratch
    size_t field_start = 0;  // where the current field's kept characters begin
    int quotes = 0;
    auto close_field = [&]() {
        size_t kept = at - field_start;
        if (quotes > 0 && kept > 0) --kept;  // the closing quote of a quoted field
        if (static_cast<int>(fields.size()) == n) return false;
        scratch[field_start + kept] = '\0';
        fields.push_back({scratch.data() + field_start, kept});
        at = field_start + kept + 1;
        field_start = at;
        quotes = 0;
        return true;
    };
    for (size_t j = 0; j < len; ++j) {
        const char c = line[j];
        bool ends_field = false;
        if (c == '"') {
            ++quotes;
            if (quotes % 2 == 0) scratch[at++] = c;
        } else if (c == ',' && quotes % 2 == 0) {
            ends_field = true;
        } else {
            scratch[at++] = c;
        }
        if ((ends_field || j == len - 1) && !close_field()) return false;
    }
    return static_cast<int>(fields.size()) == n;
}

int count_fields(const char *line, size_t len) {
    int fields = 0;
    int quotes = 0;
    for (size_t j = 0; j < len; ++j) {
        if (line[j] == '"') ++quotes;
        const bool ends_field = line[j] == ',' && quotes % 2 == 0;
        if (ends_field) quotes = 0;
        if (ends_field || j == len - 1) ++fields;
    }
    return fields;
}

bool store_value(const rdb_item_t &item, const Field &field, uint8_t *record) {
    uint8_t *at = record + item.off;
    switch (item.type) {
        case HEX: {
            unsigned long long v;
            if (!parse_unsigned(field, 16, UINT32_MAX, v)) return false;
            put32(at, static_cast<uint32_t>(v));
            return true;
        }
        case INT: {
            long long v;
            if (!parse_signed(field, INT32_MIN, INT32_MAX, v)) return false;
            put32(at, static_cast<uint32_t>(v));
            return true;
        }
        case UINT: {
            unsigned long long v;
            if (!parse_unsigned(field, 10, UINT32_MAX, v)) return false;
            put32(at, static_cast<uint32_t>(v));
            return true;
        }
        case FLOAT: {
            float f;
            if (!parse_float(field, f)) return false;
            port::put_float(at, f);
            return true;
        }
        case STRING: {
            // Cut to len bytes and NUL-padded within len; the padding up to size stays.
            const size_t len = static_cast<size_t>(item.len);
            const size_t n = field.len < len ? field.len : len;
            std::memcpy(at, field.text, n);
            std::memset(at + n, 0, len - n);
            return true;
        }
        case LONG:
        case ULONG: {
            long long v;
            if (!parse_signed(field, LLONG_MIN, LLONG_MAX, v)) return false;
            port::put_le64(at, static_cast<uint64_t>(v));
            return true;
        }
        default:
            return true;  // not ours to convert
    }
}

const char *value_problem(const rdb_item_t &item, const Field &field) {
    const char *p = field.text;
    while (blank(*p)) ++p;
    if (*p == '\0') return "is empty";
    char *end = nullptr;
    if (item.type == FLOAT) {
        (void)std::strtof(p, &end);
    } else {
        (void)std::strtoll(p, &end, item.type == HEX ? 16 : 10);
    }
    return end == p ? "is not a number" : "is out of range";
}

// ---------------------------------------------------------------------------------
namespace {
constexpr size_t kReadChunk = 1 << 20;
}

LineReader::Got LineReader::next(const char *&line, size_t &len, bool &had_lf) {
    for (;;) {
        void *lf = end_ > start_ ? std::memchr(buf_.data() + start_, '\n', end_ - start_) : nullptr;
        if (lf != nullptr) {
            const size_t at = static_cast<size_t>(static_cast<char *>(lf) - buf_.data());
            line = buf_.data() + start_;
            len = at - start_;
            had_lf = true;
            start_ = at + 1;
            return Got::line;
        }
        if (end_ - start_ > kMaxLine) {
            too_long_ = true;
            return Got::failed;
        }
        const long n = fill();
        if (n < 0) return Got::failed;
        if (n == 0) {
            if (end_ == start_) return Got::end;
            line = buf_.data() + start_;
            len = end_ - start_;
            had_lf = false;
            start_ = end_;
            return Got::line;
        }
    }
}

long LineReader::fill() {
    if (start_ > 0) {  // keep only the partial line
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
    const long n = source_(buf_.data() + end_, buf_.size() - end_);
    if (n > 0) end_ += static_cast<size_t>(std::min(static_cast<size_t>(n), buf_.size() - end_));
    return n;
}

}  // namespace ztcsv
