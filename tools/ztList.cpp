// ztList server: the server's tables, one line each.
#include <cstdio>
#include <cstring>

#include "tools/zt_tool.h"

// Fetches the list before closing the link, since printing it needs no server; the list buffer
// outlives the link and is released with qor_free once every entry is printed.
int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "list a server's tables", "SERVER")) return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:sql db_man\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true, false);
    uint8_t *list = nullptr;
    if (rdb_list(link, &list) != 0) return zttool::fail(tr, link, true, false);
    rdb_unlink(link);
    const int n = rdb::list_count(list);
    for (int i = 0; i < n; ++i) {
        const char *name = rdb::list_entry_name(list, i);
        const char *kind = rdb::list_entry_kind(list, i);
        // Names and kinds sit in fixed-width fields, so strnlen caps each at LIST_NAME_WIDTH or
        // LIST_KIND_WIDTH. Each row looks like "0.[name]\tkind".
        std::printf("%d.[%.*s]\t%.*s\n", i, static_cast<int>(strnlen(name, rdb::LIST_NAME_WIDTH)),
                    name, static_cast<int>(strnlen(kind, rdb::LIST_KIND_WIDTH)), kind);
    }
    qor_free(list);
    return tr.ret(0);
}
