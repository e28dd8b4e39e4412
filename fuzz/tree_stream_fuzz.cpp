// Arbitrary bytes read as a tree stream: a tree that comes back is written out again and
// released.
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

#include "sql/sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (zt_pool_init(0) != 0) std::abort();
    int in = memfd_create("sql-stream", 0);
    if (in < 0) return 0;
    if (size > 0 && write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
    lseek(in, 0, SEEK_SET);
    if (sql_node *tree = sql_read_tree(in)) {
        int out = memfd_create("sql-stream-out", 0);
        if (out >= 0) {
            if (sql_write_tree(out, tree) != 0) std::abort();
            close(out);
        }
        sql_free(tree);
    }
    close(in);
    return 0;
}
