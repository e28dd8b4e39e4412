// Arbitrary bytes through the lexer and the parser; a statement list that parses is also
// printed and passed through the tree stream and back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "sql/sql.h"

namespace {
// Larger inputs only repeat what smaller ones test and would crowd pool 0.
constexpr size_t kMaxInput = 64 * 1024;

void round_trip(sql_node *tree) {
    int fd = memfd_create("sql-tree", 0);
    if (fd < 0) return;
    if (sql_write_tree(fd, tree) != 0) std::abort();  // writing to memory cannot fail
    lseek(fd, 0, SEEK_SET);
    // The copy may not fit beside the original in pool 0; a null result is no fault then.
    if (sql_node *copy = sql_read_tree(fd)) sql_free(copy);
    close(fd);
}

// Parses the text with a text buffer of exactly capacity + 1 heap bytes, so that the
// sanitizer sees any access past it.
int parse(const char *text, int capacity, std::vector<char> &buffer) {
    buffer.assign(static_cast<size_t>(capacity) + 1, '\x55');
    lex_classes();
    lex_init(text, buffer.data(), capacity);
    sql_parse_root = nullptr;
    int rc = yyparse();
    if (rc < 0 || rc > 2 || (rc == 0 && sql_parse_root == nullptr)) std::abort();
    return rc;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The printer writes on standard output; its text is of no interest here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    if (zt_pool_init(0) != 0) std::abort();
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<char> buffer;
    if (parse(text.c_str(), 2 * static_cast<int>(size) + 2, buffer) == 0) {
        for (sql_node *s = sql_getnode(sql_parse_root, nullptr, SSTATEMENT); s != nullptr;
             s = sql_getnode(sql_parse_root, s, SSTATEMENT)) {
        }
        sql_print_tree(sql_parse_root);
        round_trip(sql_parse_root);
    }
    // A caller's short buffer cuts token texts and must do no more than that.
    if (zt_pool_init(0) != 0) std::abort();
    parse(text.c_str(), static_cast<int>(size / 3), buffer);
    return 0;
}
