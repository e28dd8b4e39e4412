// zt_bench_table SERVER TABLE N: creates TABLE with the seven-item test layout and N
// generated records (0 makes an empty table), inserted 1000 at a time.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    qor::Trace tr(M_RDB, "zt_bench_table");
    if (argc < 4) {
        std::printf("usage: zt_bench_table server TABLE records\n");
        return tr.ret(1);
    }
    const int n = std::atoi(argv[3]);
    rdb_link_t *link = rdb_link("CLIENT", argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    rdb_item_t items[zttool::kSevenItems];
    zttool::seven_items(items);
    // A count of 0 or less still asks for capacity 1, so the table is created and left empty; the
    // loop below then inserts nothing.
    rdb_table_t *t = rdb_create(link, argv[2], n > 0 ? n : 1, zttool::kSevenItems, items);
    if (t == nullptr) return zttool::fail(tr, link, true);
    constexpr int kBatch = 1000;
    // One batch of records, sized from the record size that rdb_create set; each batch reuses it.
    std::vector<uint8_t> records(static_cast<size_t>(kBatch) * static_cast<size_t>(t->t_recsize));
    for (int done = 0; done < n;) {
        // The last batch takes what is left: for N = 2500, the batches are 1000, 1000 and 500.
        const int count = n - done < kBatch ? n - done : kBatch;
        for (int i = 0; i < count; ++i) {
            if (zttool::fill_seven(
                    t, records.data() + static_cast<size_t>(i) * static_cast<size_t>(t->t_recsize),
                    done + i) != 0) {
                return zttool::fail(tr, link, true);
            }
        }
        if (rdb_insert(t, count, records.data(), 0, nullptr, 0) != 0)
            return zttool::fail(tr, link, true);
        done += count;
    }
    // The table is closed before its link is unlinked; a failed close goes through fail, which is
    // also given the link.
    if (rdb_close(t) != 0) return zttool::fail(tr, link, true);
    rdb_unlink(link);
    return tr.ret(0);
}
