// ztList server: the server's tables, one line each.
#include <cstdio>

#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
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
    const int n = zttool::i32(list, 40);
    for (int i = 0; i < n; ++i) {
        const uint8_t *entry = list + 44 + static_cast<size_t>(i) * RDB_LIST_ENTRY_SIZE;
        std::printf("%d.[%.*s]\t%.*s\n", i, ZT_TEXT(entry, 0, 128),
                    ZT_TEXT(entry, 128, RDB_LIST_ENTRY_SIZE - 128));
    }
    qor_free(list);
    return tr.ret(0);
}
