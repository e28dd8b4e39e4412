// Arbitrary bytes as one CSV line of a table whose layout the first bytes choose.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/zt_csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // First byte: item count 1..8; second: a seed for the types and string lengths.
    const int n = 1 + (data[0] & 7);
    std::vector<uint8_t> items_buf(sizeof(rdb_items_t) +
                                   sizeof(rdb_item_t) * static_cast<size_t>(n));
    auto *items = reinterpret_cast<rdb_items_t *>(items_buf.data());
    items->n = n;
    int32_t off = 12;
    for (int i = 0; i < n; ++i) {
        rdb_item_t &it = items->item[i];
        std::memset(&it, 0, sizeof it);
        it.type = 1 + (data[1] + i) % 7;
        it.len = it.type == LONG || it.type == ULONG ? 8
                 : it.type == STRING                 ? 1 + (data[1] >> 3) + i
                                                     : 4;
        it.size = rdb::item_size(it.len);
        it.off = off;
        off += it.size;
    }
    std::vector<uint8_t> record(static_cast<size_t>(off));
    std::vector<ztcsv::Field> fields;
    std::vector<char> scratch;
    const char *line = reinterpret_cast<const char *>(data + 2);
    const bool split = ztcsv::split_line(line, size - 2, n, fields, scratch);
    // The count the import reports for a bad line must agree with the splitter.
    if (split != (ztcsv::count_fields(line, size - 2) == n)) __builtin_trap();
    if (split) {
        for (int i = 0; i < n; ++i) {
            const ztcsv::Field &f = fields[static_cast<size_t>(i)];
            if (!ztcsv::store_value(items->item[i], f, record.data()))
                (void)ztcsv::value_problem(items->item[i], f);
        }
        std::string out;
        ztcsv::append_record(out, *items, record.data());
    }
    return 0;
}
