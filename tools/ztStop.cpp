// ztStop server: asks the server to stop serving table data.
#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "stop a server", "SERVER")) return 0;
    return zttool::run_control(argc, argv, rdb_stop);
}
