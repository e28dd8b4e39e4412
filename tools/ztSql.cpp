// ztSql dbServer: runs SQL statements typed with line editing (or read from redirected
// input) against a server, printing each result and the start and end of each execution.
#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "sql/sql.h"

namespace {

constexpr int kStatementSize = 4098;
char statement[kStatementSize];
rdb_link_t *server_link = nullptr;

int fail(const qor::Trace &tr) {
    QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    return tr.ret(-1);
}

void print_time(const char *label, time_t t) {
    char text[64];
    qor::time_text(static_cast<long>(t), text, sizeof text);
    std::printf("%s%s\n", label, text);
}

// Displays and closes every result of the last statement list; -1 when a result table
// cannot be fetched.
int show_results() {
    while (auto *result = reinterpret_cast<rdb_table_t *>(_dl_head(&server_link->l_results))) {
        if (result->t_link != nullptr && sql_select(server_link->l_port, result) != 0) return -1;
        sql_print_result(result);
        sql_close(result);
    }
    return 0;
}

}  // namespace

void sql_input_setup() {
    rl_bind_key('\t', rl_insert);  // a tab is text: no completion
    rl_unbind_key(4);              // control-D edits nothing
    clear_history();
}

// One statement: lines until one ends in ";", joined with newlines into `buffer`; null
// at end of input.  The history holds the lines of this statement only, so that an
// earlier line recalled and edited replaces itself.
char *sql_getline(char *buffer, int size) {
    sql_input_setup();
    for (;;) {
        char *line = readline("");
        if (line == nullptr) return nullptr;
        const size_t len = std::strlen(line);
        const bool ends = len > 0 && line[len - 1] == ';';
        if (where_history() < history_length) {
            HIST_ENTRY *old = replace_history_entry(where_history(), line, nullptr);
            if (old != nullptr) free_history_entry(old);
        } else {
            add_history(line);
        }
        std::free(line);
        if (ends) break;
    }
    int used = 0;
    for (int i = 0; i < history_length; ++i) {
        HIST_ENTRY *entry = history_get(history_base + i);
        if (entry == nullptr) continue;
        const int room = size - 1 - used;
        if (room <= 0) break;
        const int n = static_cast<int>(strnlen(entry->line, static_cast<size_t>(room)));
        std::memcpy(buffer + used, entry->line, static_cast<size_t>(n));
        used += n;
        if (size - used >= 2) buffer[used++] = '\n';
        if (used >= size - 1) break;
    }
    buffer[used] = '\0';
    return buffer;
}

int qor_main(int argc, char **argv) {
    qor::Trace tr(M_SQL, "qor_main");
    if (argc <= 1) {
        std::printf("usage:sql dbServer {<|'sql_statemen'}\n");
        qor_exit(1);
        return tr.ret(1);
    }
    // Redirected input: readline's own echo of what it reads would double the output.
    if (!isatty(0)) rl_outstream = std::fopen("/dev/null", "w");
    server_link = rdb_link("CLIENT", argv[1]);
    if (server_link == nullptr || server_link->l_tag != RDB_LINK_TAG) return fail(tr);
    while (sql_getline(statement, kStatementSize) != nullptr) {
        std::printf("%s\n", statement);
        if (statement[0] == '#') continue;
        if (std::strcmp(statement, "quit;\n") == 0) break;
        const time_t start = time(nullptr);
        if (sql_execute(server_link, statement) != 0) {
            rdb_unlink(server_link);
            return fail(tr);
        }
        const time_t end = time(nullptr);
        if (qor_errno != 0) std::printf("->%s\n", qor_errstr());
        if (show_results() != 0) {
            rdb_unlink(server_link);
            return fail(tr);
        }
        print_time("START:", start);
        print_time("END  :", end);
        std::fflush(stdout);
    }
    rdb_unlink(server_link);
    return tr.ret(0);
}
