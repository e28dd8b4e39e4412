// A program on the installed client library: the library supplies main().
#include <cstdio>

#include "dbclient/rdb.h"

int qor_main(int, char **) {
    qor_errno = rdb::E_STOP;
    std::printf("%s\n", qor_errstr());
    return 0;
}
