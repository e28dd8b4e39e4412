// ztDrop server TABLE [number_of_tables]: drops TABLE, then TABLE_1 ... TABLE_n whatever
// becomes of each.
#include <cstdio>
#include <cstdlib>

#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "drop a table and its numbered companions",
                                   "SERVER TABLE [NUMBER_OF_TABLES]"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:test server TABLE [number_of_tables]\n");
        qor_exit(1);
        return tr.ret(1);
    }
    // atoi reads missing or non-numeric text as 0, so only TABLE is dropped in that case; a
    // negative count also skips the loop.
    const int tables = argc > 3 ? std::atoi(argv[3]) : 0;
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    // Only the drop of TABLE itself can fail the run; the numbered drops below ignore their
    // results, so a missing TABLE_k does not stop the rest.
    if (rdb_drop(link, argv[2]) != 0) return zttool::fail(tr, link, true);
    for (int k = 1; k <= tables; ++k) {
        char name[160];
        std::snprintf(name, sizeof name, "%s_%d", argv[2], k);
        rdb_drop(link, name);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
