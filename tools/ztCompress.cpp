// ztCompress server TABLE: compacts a table on the server.
#include <cstdio>

#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "compact a table", "SERVER TABLE")) return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:compress server TABLE\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    rdb_table_t *t = rdb_open(link, argv[2]);
    // The three calls run in order and stop at the first failure: a failed open skips compress and
    // close, and a failed compress leaves the table unclosed.
    if (t == nullptr || rdb_compress(t) != 0 || rdb_close(t) != 0) {
        return zttool::fail(tr, link, true);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
