#include "tools/zt_csv.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace ztcsv {

namespace {

template <class T>
void append_number(std::string &out, T value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_hex(std::string &out, uint32_t value) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, 16);
    out.append("0x", 2);
    out.append(buf, r.ptr);
}

// "%f": six decimals, exactly as printf rounds them.
void append_float(std::string &out, float value) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value),
                                 std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

void append_text(std::string &out, const char *text, size_t len) {
    if (std::memchr(text, ',', len) == nullptr && std::memchr(text, '"', len) == nullptr) {
        out.append(text, len);
        return;
    }
    out.push_back('"');
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '"') out.push_back('"');
        out.push_back(text[i]);
    }
    out.push_back('"');
}

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at the start of a field after blanks, as the scanf conversions read it;
// whatever follows the number (a carriage return, say) is passed over.
bool parse_signed(const Field &f, long long min, long long max, long long &value) {
    const char *p = f.text;
    while (blank(*p)) ++p;
    if (*p == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < min || v > max) return false;
    value = v;
    return true;
}

bool parse_unsigned(const Field &f, int base, unsigned long long max, unsigned long long &value) {
    const char *p = f.text;
    while (blank(*p)) ++p;
    if (*p == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, base);
    // strtoull takes "-1" as the largest value, like the %u and %x conversions.
    const bool negative = *p == '-';
    if (end == p || errno == ERANGE || (!negative && v > max)) return false;
    value = negative ? (v & max) : v;
    return true;
}

void put32(uint8_t *at, uint32_t v) {
    port::put_le32(at, v);
}

}  // namespace

void append_value(std::string &out, const rdb_item_t &item, const uint8_t *record) {
    const uint8_t *v = record + item.off;
    switch (item.type) {
        case HEX:
            append_hex(out, port::get_le32(v));
            break;
        case INT:
            append_number(out, port::get_i32(v));
            break;
        case UINT:
            append_number(out, port::get_le32(v));
            break;
        case FLOAT:
            append_float(out, port::get_float(v));
            break;
        case STRING: {
            const auto *text = reinterpret_cast<const char *>(v);
            append_text(out, text, strnlen(text, static_cast<size_t>(item.len)));
            break;
        }
        case LONG:
        case ULONG:
            append_number(out, static_cast<int64_t>(port::get_le64(v)));
            break;
        default:
            break;
    }
}

void append_record(std::string &out, const rdb_items_t &items, const uint8_t *record) {
    for (int i = 0; i < items.n; ++i) {
        if (i > 0) out.push_back(',');
        append_value(out, items.item[i], record);
    }
    out.push_back('\n');
}

bool split_line(const char *line, size_t len, int n, std::vector<Field> &fields,
                std::vector<char> &scratch) {
    fields.clear();
    // Every kept character plus one terminator per field: the scratch never grows while
    // the fields point into it.
    scratch.resize(len + static_cast<size_t>(n) + 1);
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
            const char *p = field.text;
            while (blank(*p)) ++p;
            char *end = nullptr;
            const float f = std::strtof(p, &end);
            if (*p == '\0' || end == p) return false;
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

}  // namespace ztcsv
