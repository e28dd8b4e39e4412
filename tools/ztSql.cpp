// ztSql dbServer: runs SQL statements typed with line editing (or read from redirected
// input) against a server, printing each result and the start and end of each execution.
#include <readline/history.h>
#include <readline/readline.h>

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sql/sql.h"
#include "tools/zt_tool.h"

namespace {

constexpr int kStatementSize = 4098;
char statement[kStatementSize];
rdb_link_t *server_link = nullptr;

// The exit status of a run stopped at its first failing statement.
constexpr int kStoppedOnError = 3;

int fail(const qor::Trace &tr) {
    QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    return tr.ret(-1);
}

// A failure on the open link: a lost link said on standard error, the link closed.
int fail_linked(const qor::Trace &tr) {
    zttool::report_if_lost(server_link);
    rdb_unlink(server_link);
    return fail(tr);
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

// Scripts may ask to stop at the first statement that fails, as the command line is
// fixed: ZTSQL_ON_ERROR_STOP=1 (or on, true, yes).
bool stop_on_error() {
    const char *value = std::getenv("ZTSQL_ON_ERROR_STOP");
    if (value == nullptr) return false;
    for (const char *on : {"1", "on", "true", "yes"}) {
        if (strcasecmp(value, on) == 0) return true;
    }
    return false;
}

// Input that ended inside a statement leaves its lines in the history: they were never
// sent, and the user is told so with the start of the text.
void report_unfinished_statement() {
    std::string text;
    for (int i = 0; i < history_length; ++i) {
        const HIST_ENTRY *entry = history_get(history_base + i);
        if (entry == nullptr) continue;
        for (const char *p = entry->line; *p != '\0'; ++p) {
            const bool space = *p == ' ' || *p == '\t';
            if (!(space && (text.empty() || text.back() == ' '))) text += space ? ' ' : *p;
        }
        if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.empty() || text[0] == '#') return;  // blank lines, or a comment
    constexpr size_t kShown = 60;
    if (text.size() > kShown) text = text.substr(0, kShown) + "...";
    zttool::say("input ended before the final ';' of a statement; not run: %s", text.c_str());
}

// Redirected input is read in blocks: readline reads it one byte per system call and
// sets and restores its signal handlers for every line.  A line of plain text (printable
// characters and tabs up to a line feed or carriage return, both of which end a line
// for readline) is taken as it stands, which is exactly what readline makes of it.  Any
// other byte may be an editing key, so such a line still goes through readline, which
// is fed from the same blocks.
class RedirectedInput {
  public:
    explicit RedirectedInput(int fd) : fd_(fd) {}

    // The next line without its end, allocated as readline allocates it; null at the
    // end of the input.
    char *next_line() {
        const std::size_t end = line_end();
        if (at_ == end_) return nullptr;
        if (!plain(at_, end)) return readline("");
        const std::size_t len = end - at_;
        auto *line = static_cast<char *>(std::malloc(len + 1));
        if (line == nullptr) return readline("");
        std::memcpy(line, buffer_.data() + at_, len);
        line[len] = '\0';
        at_ = end < end_ ? end + 1 : end;
        using_history();  // as readline leaves it: the new line comes after the history
        return line;
    }

    // readline's source of keys while it edits a line that is not plain.
    int key() {
        if (at_ == end_ && !fill()) return EOF;
        return static_cast<unsigned char>(buffer_[at_++]);
    }
    bool waiting() const { return at_ < end_; }

  private:
    static constexpr std::size_t kBlock = 64 * 1024;

    static bool plain_byte(char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }
    bool plain(std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (!plain_byte(buffer_[i])) return false;
        return true;
    }

    // Where the line at the position ends: its line feed or carriage return, or the end
    // of the input.  The whole line is in the buffer afterwards.
    std::size_t line_end() {
        for (std::size_t i = at_;; ++i) {
            if (i == end_) {
                const std::size_t seen = i - at_;
                if (!fill()) return end_;
                i = at_ + seen;
            }
            if (buffer_[i] == '\n' || buffer_[i] == '\r') return i;
        }
    }

    // More input after what is kept from the position on; false at the end of the input
    // (or a read error, which readline also takes as its end).
    bool fill() {
        if (done_) return false;
        if (at_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        if (buffer_.size() - end_ < kBlock) buffer_.resize(end_ + kBlock);
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            done_ = true;
            return false;
        }
    }

    int fd_;
    std::vector<char> buffer_ = std::vector<char>(kBlock);
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
};

RedirectedInput *redirected = nullptr;

int redirected_key(FILE *) {
    return redirected->key();
}

int redirected_waiting() {
    return redirected->waiting() ? 1 : 0;
}

char *next_line() {
    return redirected != nullptr ? redirected->next_line() : readline("");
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
        char *line = next_line();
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
    if (zttool::answer_info_option(
            argc, argv,
            "run SQL statements against a server (from a terminal, or from redirected input)",
            "SERVER"))
        return 0;
    qor::Trace tr(M_SQL, "qor_main");
    if (argc <= 1) {
        std::printf("usage:sql dbServer {<|'sql_statemen'}\n");
        qor_exit(1);
        return tr.ret(1);
    }
    // Redirected input: readline's own echo of what it reads would double the output.
    RedirectedInput input(0);
    if (!isatty(0)) {
        rl_outstream = std::fopen("/dev/null", "w");
        redirected = &input;
        rl_getc_function = redirected_key;
        rl_input_available_hook = redirected_waiting;
    }
    server_link = zttool::link(argv[1]);
    if (server_link == nullptr || server_link->l_tag != RDB_LINK_TAG) return fail(tr);
    const bool stop = stop_on_error();
    for (;;) {
        if (sql_getline(statement, kStatementSize) == nullptr) {
            report_unfinished_statement();
            break;
        }
        std::printf("%s\n", statement);
        if (statement[0] == '#') continue;
        if (std::strcmp(statement, "quit;\n") == 0) break;
        const time_t start = time(nullptr);
        if (sql_execute(server_link, statement) != 0) return fail_linked(tr);
        const time_t end = time(nullptr);
        const bool failed = qor_errno != 0;
        if (failed) std::printf("->%s\n", qor_errstr());
        if (show_results() != 0) return fail_linked(tr);
        print_time("START:", start);
        print_time("END  :", end);
        std::fflush(stdout);
        if (failed && stop) {
            zttool::say("stopped at the first failing statement (ZTSQL_ON_ERROR_STOP)");
            rdb_unlink(server_link);
            return tr.ret(kStoppedOnError);
        }
    }
    rdb_unlink(server_link);
    return tr.ret(0);
}
