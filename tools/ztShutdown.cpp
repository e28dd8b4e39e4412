// ztShutdown server: asks the server to shut down.
#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "shut a server down", "SERVER")) return 0;
    return zttool::run_control(argc, argv, rdb_shutdown);
}
