// The CSV value codec against the C library's own conversions: the export's "%f" text
// and the import's strtol/strtoul/strtof readings must come out byte for byte as the
// C library gives them, for the texts users write as well as for odd ones.
#include <bit>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/zt_csv.h"

namespace {

// Builds the descriptor of one item named "V" with the given type and length, placed at byte 12 of
// a record; its size comes from rdb::item_size. The offset matches the records used below: 16
// bytes leave room for a 4-byte FLOAT, and 12 + 8 bytes leave room for an 8-byte LONG or ULONG.
rdb_item_t item_of(int32_t type, int32_t len) {
    rdb_item_t item{};
    std::snprintf(item.name, sizeof item.name, "V");
    item.type = type;
    item.len = len;
    item.size = rdb::item_size(len);
    item.off = 12;
    return item;
}

// Runs one float through the export path: it is written at byte 12 of a 16-byte record with
// port::put_float, and append_value turns it into text. The string starts as "<" so that
// append_value has to append; substr(1) then drops the marker. If the marker were overwritten, the
// result would differ from printf's text and the test would fail.
std::string exported(float value) {
    const rdb_item_t item = item_of(FLOAT, 4);
    std::vector<uint8_t> record(16);
    port::put_float(record.data() + 12, value);
    std::string out = "<";  // what is there already stays
    ztcsv::append_value(out, item, record.data());
    return out.substr(1);
}

// Gives the reference text: "%f" of the float widened to double, which is what printf itself
// receives for a float argument. The 64-byte buffer holds the longest case: -FLT_MAX prints as 39
// digits plus ".000000" and a sign.
std::string printf_f(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    return text;
}

// Reinterprets 32 raw bits as a float. The random test uses this to reach every exponent,
// including subnormals and both zeros.
float from_bits(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

TEST(CsvValues, FloatsAreWrittenAsPrintfWritesThem) {
    const std::vector<float> edges = {0.0f,
                                      -0.0f,
                                      1.5f,
                                      -0.25f,
                                      0.0078125f,  // 2^-7: a tie at the seventh decimal
                                      0.0234375f,  // 3 * 2^-7: a tie rounding up
                                      -0.0078125f,
                                      4.76837158203125e-07f,  // 2^-21
                                      5e-7f,
                                      -5e-7f,
                                      1e-6f,
                                      0.1f,
                                      123456.5f,
                                      16777216.0f,
                                      -16777216.0f,
                                      1099511627775.0f,  // just below 2^40
                                      1099511627776.0f,  // 2^40
                                      2199023255552.0f,  // 2^41: the general way
                                      FLT_MAX,
                                      -FLT_MAX,
                                      FLT_MIN,
                                      from_bits(1),           // the smallest subnormal
                                      from_bits(0x80000001),  // and its negative
                                      from_bits(0x007fffff)};
    // EXPECT_EQ keeps going after a failure, so every failing edge value is reported. The hexfloat
    // message shows the exact value that failed.
    for (float v : edges) EXPECT_EQ(exported(v), printf_f(v)) << std::hexfloat << v;
    // The fixed seed makes the million patterns the same on every run. NaNs and infinities are
    // skipped because the next test checks their text. ASSERT_EQ stops at the first mismatch, so a
    // fault cannot flood the log with up to a million messages.
    std::mt19937 random(18);
    for (int i = 0; i < 1000000; ++i) {
        const float v = from_bits(random());
        if (std::isnan(v) || std::isinf(v)) continue;
        ASSERT_EQ(exported(v), printf_f(v)) << std::hexfloat << v;
    }
}

// The sign of an infinity or a NaN survives into the text, so a negative NaN is written as "-nan".
TEST(CsvValues, InfinitiesAndNaNsKeepTheirText) {
    EXPECT_EQ(exported(INFINITY), "inf");
    EXPECT_EQ(exported(-INFINITY), "-inf");
    EXPECT_EQ(exported(NAN), "nan");
    EXPECT_EQ(exported(-NAN), "-nan");
}

// The import's conversions as the C library makes them: the number after blanks, what
// follows it passed over; an empty field, one without a number or one out of range is
// refused (a minus wraps for the unsigned types, as with %u and %x).
struct Reference {
    // Starts false, so every early return from reference() means "refused".
    bool ok = false;
    // Holds the expected item.len bytes of the stored value, least significant byte first.
    std::vector<uint8_t> bytes;
};

// Works from the NUL terminator of the text. Blanks are skipped first: space and '\t' through
// '\r', the C locale's whitespace. A text made only of blanks, or an empty text, is refused before
// any conversion.
Reference reference(const rdb_item_t &item, const char *text) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    Reference r;
    if (*p == '\0') return r;
    char *end = nullptr;
    // errno is cleared because the strto* functions set it only on a range error. A value left
    // over from an earlier call would otherwise refuse a good text.
    errno = 0;
    uint64_t bits = 0;
    switch (item.type) {
        case INT:
        case LONG:
        case ULONG: {
            // INT, LONG and ULONG are all read with a signed 64-bit conversion. INT then also
            // checks the 32-bit range. For example, "2147483648" is refused for INT but is stored
            // for LONG as 00 00 00 80 00 00 00 00. Because the conversion is signed,
            // "18446744073709551615" gives ERANGE and is refused even for ULONG.
            const long long v = std::strtoll(p, &end, 10);
            const bool narrow = item.type == INT;
            if (end == p || errno == ERANGE || (narrow && (v < INT32_MIN || v > INT32_MAX)))
                return r;
            bits = static_cast<uint64_t>(v);
            break;
        }
        case HEX:
        case UINT: {
            // HEX is read in base 16 and UINT in base 10. Only a minus sign directly after the
            // blanks counts as negative. The unsigned conversion negates such a value, and the
            // mask keeps its low 32 bits: "-1" becomes ff ff ff ff, and "-4294967296" becomes 0. A
            // non-negative value above UINT32_MAX, such as "4294967296", is refused.
            const unsigned long long v = std::strtoull(p, &end, item.type == HEX ? 16 : 10);
            const bool negative = *p == '-';
            if (end == p || errno == ERANGE || (!negative && v > UINT32_MAX)) return r;
            bits = negative ? (v & UINT32_MAX) : v;
            break;
        }
        case FLOAT: {
            const float v = std::strtof(p, &end);
            // Too large for a FLOAT: refused, not stored as infinity.
            if (end == p || (errno == ERANGE && std::isinf(v))) return r;
            bits = std::bit_cast<uint32_t>(v);
            break;
        }
        default:
            return r;
    }
    r.ok = true;
    // Writes the value least significant byte first, truncated to the item's length. For example,
    // "-7" as INT gives bits 0xff...f9 and the bytes f9 ff ff ff.
    for (int i = 0; i < item.len; ++i) r.bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return r;
}

void expect_same_reading(const rdb_item_t &item, const std::string &text) {
    // The 20 bytes are filled with 0xee so that only bytes 12 up to 12 + item.len are compared.
    // The field's text comes from c_str() and so ends with a NUL, the same text reference() reads
    // up to its terminator.
    std::vector<uint8_t> record(12 + 8, 0xee);
    const ztcsv::Field field{text.c_str(), text.size()};
    const bool ok = ztcsv::store_value(item, field, record.data());
    const Reference want = reference(item, text.c_str());
    ASSERT_EQ(ok, want.ok) << "type " << item.type << " [" << text << "]";
    if (!ok) return;
    const std::vector<uint8_t> got(record.begin() + 12, record.begin() + 12 + item.len);
    ASSERT_EQ(got, want.bytes) << "type " << item.type << " [" << text << "]";
}

// Every numeric type at its storage width. Each test text is read once for each of them.
const std::vector<rdb_item_t> kNumeric = {item_of(HEX, 4),   item_of(INT, 4),  item_of(UINT, 4),
                                          item_of(FLOAT, 4), item_of(LONG, 8), item_of(ULONG, 8)};

TEST(CsvValues, NumbersAreReadAsTheCLibraryReadsThem) {
    // These cover signs, surrounding blanks and trailing junk, hex prefixes with and without
    // digits, the limits of the 32- and 64-bit types on both sides, float forms with exponents and
    // hex mantissas, underflow and overflow, infinity and NaN spellings, malformed signs, and
    // texts with no digits at all.
    const std::vector<std::string> texts = {"0",
                                            "-0",
                                            "+0",
                                            "7",
                                            "-7",
                                            "+7",
                                            "  12",
                                            "\t-3\r",
                                            "12abc",
                                            "0x1f",
                                            "0X1F",
                                            "0x",
                                            "0xg",
                                            "1f",
                                            "ff",
                                            "-1",
                                            "-0x1",
                                            "2147483647",
                                            "2147483648",
                                            "-2147483648",
                                            "-2147483649",
                                            "4294967295",
                                            "4294967296",
                                            "-4294967295",
                                            "-4294967296",
                                            "9223372036854775807",
                                            "9223372036854775808",
                                            "-9223372036854775808",
                                            "-9223372036854775809",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "99999999999999999999999",
                                            "1.5",
                                            "-0.25",
                                            ".5",
                                            "-.5",
                                            "1e3",
                                            "2e3 ",
                                            "1e",
                                            "1e+",
                                            "1.5e-3x",
                                            "1e39",
                                            "-1e39",
                                            "1e-46",
                                            "1e-40",
                                            "340282346638528859811704183484516925440.000000",
                                            "0x1p3",
                                            "0x1.8p1",
                                            "inf",
                                            "-inf",
                                            "infinity",
                                            "nan",
                                            "nan(123)",
                                            "-nan",
                                            "--1",
                                            "+-1",
                                            "-",
                                            "+",
                                            " ",
                                            "",
                                            "x",
                                            "00000000000000000000000000012",
                                            "0.000000059604644775390625",
                                            "16777217",
                                            "3.4028236e38"};
    for (const rdb_item_t &item : kNumeric)
        for (const std::string &text : texts) expect_same_reading(item, text);
}

TEST(CsvValues, RandomTextsAreReadAsTheCLibraryReadsThem) {
    // The digits 0, 1 and 9 appear twice, which makes them more likely. The letters are ones
    // strtof and the hex reading can take: exponents, hex prefixes and markers, "inf" and "nan".
    // The alphabet also includes a space and '\r' as blanks. Texts run from 0 to 23 characters.
    const std::string alphabet = "0123456789000111999+-.eExXpPaAfFinN \r";
    std::mt19937 random(180);
    for (int i = 0; i < 200000; ++i) {
        std::string text(random() % 24, ' ');
        for (char &c : text) c = alphabet[random() % alphabet.size()];
        for (const rdb_item_t &item : kNumeric) expect_same_reading(item, text);
    }
}

// The splitter's rules, one character at a time: a quote counts and is kept when it makes
// the count even; a comma outside quotes ends the field; the closing quote of a quoted
// field is dropped.
bool reference_split(const std::string &line, int n, std::vector<std::string> &out) {
    // A field ends at a comma outside quotes, or at the line's last character, which is handled
    // before the field is closed. So "a," yields the single field "a", and an empty line yields no
    // fields.
    out.clear();
    std::string kept;
    bool any_quote = false;
    int quotes = 0;
    for (size_t j = 0; j < line.size(); ++j) {
        const char c = line[j];
        bool ends = false;
        if (c == '"') {
            any_quote = true;
            // Only even-numbered quotes are kept, so a doubled quote inside a field leaves one
            // quote. A comma after an odd count is kept as text.
            if (++quotes % 2 == 0) kept += c;
        } else if (c == ',' && quotes % 2 == 0) {
            ends = true;
        } else {
            kept += c;
        }
        if (ends || j == line.size() - 1) {
            // When the field held any quote, its last kept character is dropped. Trace for "ab",c:
            // the first quote is not kept, a and b are kept, the second quote is kept, giving ab".
            // The pop then leaves "ab", and the next field is "c".
            if (any_quote && !kept.empty()) kept.pop_back();
            // A field beyond n fails at once. Too few fields fail at the final check.
            if (static_cast<int>(out.size()) == n) return false;
            out.push_back(kept);
            kept.clear();
            any_quote = false;
            quotes = 0;
        }
    }
    return static_cast<int>(out.size()) == n;
}

TEST(CsvValues, LinesSplitAsTheRulesSay) {
    // Half the lines without quotes: those are split the short way.
    const std::string alphabets[] = {"ab,,\"\"\r\n", "ab,,\r\n "};
    std::mt19937 random(1800);
    std::vector<ztcsv::Field> fields;
    std::vector<char> scratch;
    std::vector<std::string> want;
    for (int i = 0; i < 200000; ++i) {
        std::string line(random() % 16, ' ');
        const std::string &alphabet = alphabets[i % 2];
        for (char &c : line) c = alphabet[random() % alphabet.size()];
        const int n = 1 + static_cast<int>(random() % 5);
        const bool ok = ztcsv::split_line(line.data(), line.size(), n, fields, scratch);
        ASSERT_EQ(ok, reference_split(line, n, want)) << "[" << line << "] " << n;
        // count_fields must agree with split_line: it equals n exactly when the split succeeds.
        ASSERT_EQ(ok, ztcsv::count_fields(line.data(), line.size()) == n) << "[" << line << "]";
        if (!ok) continue;
        for (int f = 0; f < n; ++f) {
            const ztcsv::Field &field = fields[static_cast<size_t>(f)];
            ASSERT_EQ(std::string(field.text, field.len), want[static_cast<size_t>(f)])
                << "[" << line << "] field " << f;
            // Each field must be NUL-terminated right after its length, so it can go straight to
            // the C conversions that reference() models.
            ASSERT_EQ(field.text[field.len], '\0');
        }
    }
}

}  // namespace
