// ztCre server TABLE [number_of_tables number_of_record]: creates TABLE (and TABLE_1 ...
// TABLE_n) with seven items of every type and fills each with generated records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zt_tool.h"

namespace {

// One table of capacity n holding records 0 to n - 3.
int create_filled(rdb_link_t *link, const char *name, int n,
                  rdb_item_t (&items)[zttool::kSevenItems]) {
    // The table is created with capacity n and the seven shared item definitions; a null result
    // returns -1 before any memory is allocated.
    rdb_table_t *t = rdb_create(link, name, n, zttool::kSevenItems, items);
    if (t == nullptr) return -1;
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(t->t_recsize);
    // The zeroed buffer has room for all n records, but only n - 2 are filled: with n = 10 it
    // holds ten slots and eight are written.
    auto *records = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(bytes)));
    if (records == nullptr) return -1;
    int result = 0;
    // j runs from 0 to n - 3, which gives n - 2 generated records, and the first fill that fails
    // ends the loop.
    for (int j = 0; j <= n - 3 && result == 0; ++j) {
        result = zttool::fill_seven(
            t, records + static_cast<size_t>(j) * static_cast<size_t>(t->t_recsize), j);
    }
    // Every generated record goes to the server in one insert, and only if every fill succeeded.
    if (result == 0) result = rdb_insert(t, n - 2, records, 0, nullptr, 0);
    qor_free(records);
    if (result == 0) result = rdb_close(t);
    return result;
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "create test tables filled with generated records",
                                   "SERVER TABLE [NUMBER_OF_TABLES NUMBER_OF_RECORDS]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:cre server TABLE [number_of_tables number_of_record]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    // Both counts are read only when both are given (argc > 4), so a table count given alone is
    // ignored; an out-of-range table count becomes 0, which means TABLE alone.
    int tables = argc > 4 ? std::atoi(argv[3]) : 0;
    if (tables < 0 || tables > 1000) tables = 0;
    int records = argc > 4 ? std::atoi(argv[4]) : 10;
    // A record count below 2, including non-numeric text that atoi reads as 0, becomes 10, and
    // anything above 100000 is capped.
    if (records <= 1) records = 10;
    if (records > 100000) records = 100000;

    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    rdb_item_t items[zttool::kSevenItems];
    zttool::seven_items(items);
    // k = 0 is TABLE itself and each later k adds the suffix _k, so tables = 2 creates TABLE,
    // TABLE_1 and TABLE_2; the first failure stops the rest.
    for (int k = 0; k <= tables; ++k) {
        char name[160];
        if (k == 0) {
            std::snprintf(name, sizeof name, "%s", argv[2]);
        } else {
            std::snprintf(name, sizeof name, "%s_%d", argv[2], k);
        }
        if (create_filled(link, name, records, items) != 0) return zttool::fail(tr, link, true);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
