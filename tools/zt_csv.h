// The CSV form of records shared by ztExport and ztImport: one line per record, the item
// values in item order separated by ",", STRING texts quoted when they hold a "," or a
// double quote (with every inner double quote doubled).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbclient/rdb_wire.h"

namespace ztcsv {

// Appends the text of one item's value (read within the record) to `out`.
void append_value(std::string &out, const rdb_item_t &item, const uint8_t *record);
// Appends one record's line, its line feed included.
void append_record(std::string &out, const rdb_items_t &items, const uint8_t *record);

// One field of a split line: its kept characters in the splitter's scratch, NUL-ended.
struct Field {
    const char *text;
    size_t len;
};

// Splits a line (without its line feed) into exactly `n` fields, undoing the export's
// quoting; false when the line does not give exactly `n` fields.  The fields point into
// `scratch`, which is reused from line to line.
bool split_line(const char *line, size_t len, int n, std::vector<Field> &fields,
                std::vector<char> &scratch);

// How many fields a line (without its line feed) splits into, counted by the same rules.
int count_fields(const char *line, size_t len);

// Stores a field's value into the record at the item's offset; false when a numeric
// field holds no number (empty, blanks only, or not a number) or one out of range.
bool store_value(const rdb_item_t &item, const Field &field, uint8_t *record);
// Why store_value refused a field: "is empty", "is not a number" or "is out of range".
const char *value_problem(const rdb_item_t &item, const Field &field);

// Whole lines from a source of bytes, whatever their length, up to a limit far beyond
// any record; only a real line feed is taken off.
class LineReader {
  public:
    // Puts up to `room` bytes at `into`: their count, 0 at the end, -1 when reading
    // failed (the source keeps why).
    using Source = std::function<long(char *into, size_t room)>;
    static constexpr size_t kMaxLine = size_t{64} << 20;

    explicit LineReader(Source source) : source_(std::move(source)) {}
    enum class Got { line, end, failed };
    // The next line in `line`/`len` (valid until the next call); `had_lf` tells whether
    // it ended in a line feed.
    Got next(const char *&line, size_t &len, bool &had_lf);
    // Why next() failed: a line beyond the limit, or else the source's failure.
    bool too_long() const { return too_long_; }

  private:
    long fill();
    Source source_;
    std::vector<char> buf_;
    size_t start_ = 0;
    size_t end_ = 0;
    bool too_long_ = false;
};

}  // namespace ztcsv
