// ztShutdown server: asks the server to shut down.
#include "tools/zt_tool.h"

int qor_main(int argc, char **argv) {
    return zttool::run_control(argc, argv, rdb_shutdown);
}
