// ztCre server TABLE [number_of_tables number_of_record]: creates TABLE (and TABLE_1 ...
// TABLE_n) with seven items of every type and fills each with generated records.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/zt_tool.h"

namespace {

constexpr int kItems = 7;

void set_items(rdb_item_t (&items)[kItems]) {
    static constexpr struct {
        const char *name;
        int32_t type;
        int32_t len;
    } kLayout[kItems] = {{"NAME", STRING, 10}, {"HEX", HEX, 4},     {"INT", INT, 4},
                         {"UINT", UINT, 4},    {"FLOAT", FLOAT, 4}, {"LONG", LONG, 8},
                         {"ULONG", ULONG, 8}};
    std::memset(items, 0, sizeof items);
    for (int i = 0; i < kItems; ++i) {
        std::strcpy(items[i].name, kLayout[i].name);
        items[i].type = kLayout[i].type;
        items[i].len = kLayout[i].len;
    }
}

// Record j: NAME the decimal text of j, every number j.
int fill_record(rdb_table_t *t, uint8_t *record, int j) {
    char name[10] = {};
    std::snprintf(name, sizeof name, "%d", j);
    const uint32_t u = static_cast<uint32_t>(j);
    const float f = static_cast<float>(j);
    const int64_t l = j;
    if (rdb_set(t, record, "NAME", name) != 0 || rdb_set(t, record, "HEX", &u) != 0 ||
        rdb_set(t, record, "INT", &j) != 0 || rdb_set(t, record, "UINT", &u) != 0 ||
        rdb_set(t, record, "FLOAT", &f) != 0 || rdb_set(t, record, "LONG", &l) != 0 ||
        rdb_set(t, record, "ULONG", &l) != 0) {
        return -1;
    }
    return 0;
}

// One table of capacity n holding records 0 to n - 3.
int create_filled(rdb_link_t *link, const char *name, int n, rdb_item_t (&items)[kItems]) {
    rdb_table_t *t = rdb_create(link, name, n, kItems, items);
    if (t == nullptr) return -1;
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(t->t_recsize);
    auto *records = static_cast<uint8_t *>(qor_zalloc(static_cast<long>(bytes)));
    if (records == nullptr) return -1;
    int result = 0;
    for (int j = 0; j <= n - 3 && result == 0; ++j) {
        result = fill_record(t, records + static_cast<size_t>(j) * static_cast<size_t>(t->t_recsize), j);
    }
    if (result == 0) result = rdb_insert(t, n - 2, records, 0, nullptr, 0);
    qor_free(records);
    if (result == 0) result = rdb_close(t);
    return result;
}

}  // namespace

int qor_main(int argc, char **argv) {
    qor::Trace tr(M_RDB, "ztCre");
    if (argc < 3) {
        std::printf("usage:cre server TABLE [number_of_tables number_of_record]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    int tables = argc > 4 ? std::atoi(argv[3]) : 0;
    if (tables < 0 || tables > 1000) tables = 0;
    int records = argc > 4 ? std::atoi(argv[4]) : 10;
    if (records <= 1) records = 10;
    if (records > 100000) records = 100000;

    rdb_link_t *link = rdb_link("CLIENT", argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    rdb_item_t items[kItems];
    set_items(items);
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
