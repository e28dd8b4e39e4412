// PostgreSQL's binary formats, as the PostgreSQL store writes and reads them: the items
// of many records as one binary array per item, and the values of a result asked for in
// binary.  Every number on that wire is big-endian; nothing here is cast from a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/store/storage.h"

namespace ztserver::pgbin {

// Type ids of the values written here.
constexpr unsigned kInt8 = 20;
constexpr unsigned kInt8Array = 1016;
constexpr unsigned kFloat8Array = 1022;
constexpr unsigned kTextArray = 1009;

// A 64-bit integer parameter in binary.
std::string int8_value(int64_t v);

// Each item c0 .. cN-1 of `count` records of `def` as one binary array of its column's
// type (*types their ids): the parameters of one INSERT that takes its rows from unnest().
void item_arrays(const TableDef &def, const uint8_t *records, int32_t count,
                 std::vector<std::string> *arrays, std::vector<unsigned> *types);

// One item of a record (zeroed before) from its column's value in a binary result: `len`
// bytes at `value`, as decode_row stores it.
void put_item(const rdb_item_t &item, const char *value, int len, uint8_t *record);

// Big-endian values of a binary result; `len` is what PostgreSQL said the value holds,
// checked against the width before it is read (a value of another width reads as 0).
int64_t int8_of(const char *value, int len);
double float8_of(const char *value, int len);

}  // namespace ztserver::pgbin
