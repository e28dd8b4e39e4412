// PostgreSQL's binary formats, as the PostgreSQL store writes and reads them: the rows of
// a COPY FROM in binary format, and the values of a result asked for in binary.  Every
// number on that wire is big-endian; nothing here is cast from a buffer.
#pragma once

#include <cstdint>
#include <string>

#include "server/store/storage.h"

namespace ztserver::pgbin {

// The rows of one COPY (slot, stat, c0 .. cN-1) of `def`: each record of `records` at the
// next slot from `first_slot`, its items as the table's columns hold them.
void copy_rows(const TableDef &def, const uint8_t *records, int32_t count, int64_t first_slot,
               std::string *out);

// Big-endian values of a binary result; `len` is what PostgreSQL said the value holds,
// checked against the width before it is read (a value of another width reads as 0).
int64_t int8_of(const char *value, int len);
double float8_of(const char *value, int len);

}  // namespace ztserver::pgbin
