// ztRestart server: asks the server to restart on its current database.
#include <cstdio>

#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "restart a server", "SERVER")) return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:restart server\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    // A refused restart is not reported; a lost link is, on standard error.
    if (rdb_restart(link, "") != 0) zttool::report_if_lost(link);
    rdb_unlink(link);
    return tr.ret(0);
}
