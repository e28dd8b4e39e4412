// The CSV form of records shared by ztExport and ztImport: one line per record, the item
// values in item order separated by ",", STRING texts quoted when they hold a "," or a
// double quote (with every inner double quote doubled).
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace ztcsv
