// ztSql dbServer: runs SQL statements typed with line editing (or read from redirected
// input) against a server, printing each result and the start and end of each execution.
#include <readline/history.h>
#include <readline/readline.h>

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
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

// The input line the current statement text began on, and the lines read so far.
long statement_line = 1;
long lines_read = 0;

// Text the user wrote, on one line: blanks collapsed, cut to a readable start.
std::string shown_text(const char *text, size_t len) {
    std::string out;
    for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
        const char c = text[i];
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!(space && (out.empty() || out.back() == ' '))) out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    constexpr size_t kShown = 60;
    if (out.size() > kShown) out = out.substr(0, kShown) + "...";
    return out;
}

// A comment: the text begins (after blanks) with '#' or "--" and is not sent.
bool is_comment(const char *text) {
    text += std::strspn(text, " \t\n");
    return text[0] == '#' || (text[0] == '-' && text[1] == '-');
}

// The input line and column of a place in the statement text.
struct Place {
    long line;
    long column;
};
Place place_of(int offset) {
    Place at{statement_line, 1};
    for (int i = 0; i < offset && statement[i] != '\0'; ++i) {
        if (statement[i] == '\n') {
            ++at.line;
            at.column = 1;
        } else {
            ++at.column;
        }
    }
    return at;
}

// Where the parse of the statement text stopped, and the token found there.
void report_parse_error() {
    const sql_span token = sql::last_token();
    const Place at = place_of(token.begin);
    if (token.end <= token.begin) {
        zttool::say("line %ld, column %ld: syntax error at end of input", at.line, at.column);
        return;
    }
    const std::string text =
        shown_text(statement + token.begin, static_cast<size_t>(token.end - token.begin));
    zttool::say("line %ld, column %ld: syntax error at \"%s\"", at.line, at.column, text.c_str());
}

// The statement the server refused: the line it began on and its first words.
void report_failed_statement() {
    const int index = sql::failed_statement();
    const std::vector<sql_span> &spans = sql::statement_spans();
    if (index < 0 || static_cast<size_t>(index) >= spans.size()) {
        zttool::say("line %ld: %s", statement_line, qor_errstr());
        return;
    }
    const sql_span span = spans[static_cast<size_t>(index)];
    const std::string text =
        shown_text(statement + span.begin, static_cast<size_t>(span.end - span.begin));
    zttool::say("line %ld: %s in \"%s\"", place_of(span.begin).line, qor_errstr(), text.c_str());
}

// Text after the last statement of the list that the grammar did not take: true when
// there was some (it was not run, and the user is told so).
bool report_unrun_text() {
    const int at = sql::unrun_text(statement);
    if (at < 0) return false;
    const Place place = place_of(at);
    const std::string text = shown_text(statement + at, std::strlen(statement + at));
    zttool::say("line %ld, column %ld: not run, it does not begin a statement: %s", place.line,
                place.column, text.c_str());
    return true;
}

// Input that ended inside a statement leaves its lines in the history: they were never
// sent, and the user is told so with the start of the text.  True when there were some.
bool report_unfinished_statement(int first_entry) {
    std::string lines;
    long line = statement_line;
    bool seen = false;
    for (int i = first_entry; i < history_length; ++i) {
        const HIST_ENTRY *entry = history_get(history_base + i);
        if (entry == nullptr) continue;
        if (!seen && entry->line[std::strspn(entry->line, " \t")] == '\0') {
            ++line;  // blank lines before the text
            continue;
        }
        seen = true;
        lines += entry->line;
        lines += ' ';
    }
    const std::string text = shown_text(lines.data(), lines.size());
    if (text.empty() || is_comment(text.c_str())) return false;  // blank lines, or a comment
    zttool::say("line %ld: input ended before the final ';' of a statement; not run: %s", line,
                text.c_str());
    return true;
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
    // Text given whole, read as a redirected file holding it would be.
    explicit RedirectedInput(const char *text)
        : fd_(-1), buffer_(text, text + std::strlen(text)), end_(buffer_.size()), done_(true) {}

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
    char *line = redirected != nullptr ? redirected->next_line() : readline("");
    if (line != nullptr) ++lines_read;
    return line;
}

// The statements typed at a terminal in this and earlier runs, kept in a file that the
// next run loads, so that they can be recalled with the up arrow.  Each statement is
// kept on one line.
class StatementHistory {
  public:
    static constexpr size_t kKept = 1000;

    // ZTSQL_HISTFILE (empty: no file), or ~/.ztsql_history.
    void load() {
        path_ = file_path();
        if (path_.empty()) return;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return;  // none yet
        struct stat st {};
        std::string text;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            char block[8192];
            ssize_t n;
            while ((n = ::read(fd, block, sizeof block)) > 0)
                text.append(block, static_cast<size_t>(n));
        }
        ::close(fd);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) keep(text.substr(at, end - at));
            at = end + 1;
        }
    }

    // The statements as readline's history, oldest first; how many there are.
    int install() const {
        for (const std::string &entry : entries_) add_history(entry.c_str());
        return static_cast<int>(entries_.size());
    }

    // A statement that was read: kept, and the file written again.
    void add(const char *statement) {
        std::string line;
        for (const char *p = statement; *p != '\0'; ++p) line += *p == '\n' ? ' ' : *p;
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (line.empty() || (!entries_.empty() && entries_.back() == line)) return;
        keep(line);
        if (!path_.empty()) save();
    }

  private:
    static std::string file_path() {
        if (const char *set = std::getenv("ZTSQL_HISTFILE")) return set;
        const char *home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') {
            const passwd *pw = getpwuid(getuid());
            home = pw != nullptr ? pw->pw_dir : nullptr;
        }
        if (home == nullptr || *home == '\0') return "";
        return std::string(home) + "/.ztsql_history";
    }

    void keep(std::string line) {
        entries_.push_back(std::move(line));
        while (entries_.size() > kKept) entries_.pop_front();
    }

    // The whole history into a new file beside the old one (a link is followed to the
    // file it names), which then takes its place: a run that ends halfway through never
    // leaves a cut history.
    void save() {
        char *real = realpath(path_.c_str(), nullptr);
        const std::string target = real != nullptr ? real : path_;
        std::free(real);
        std::string text;
        for (const std::string &entry : entries_) text += entry + '\n';
        std::string temp = target + ".XXXXXX";
        const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600: statements hold data
        bool ok = fd >= 0;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
        if (fd >= 0 && ::close(fd) != 0) ok = false;
        if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return;
        const int why = errno;
        if (fd >= 0) ::unlink(temp.c_str());
        if (!warned_)
            zttool::say("cannot keep the history in %s: %s", path_.c_str(), std::strerror(why));
        warned_ = true;
    }

    std::string path_;
    std::deque<std::string> entries_;
    bool warned_ = false;
};

StatementHistory *kept_statements = nullptr;

// Where the lines of the statement being read begin in readline's history: the
// statements kept from earlier come first.
int first_line_entry = 0;

// Whether the lines of the statement read so far are all blank (or there are none).
bool only_blank_lines() {
    for (int i = first_line_entry; i < history_length; ++i) {
        const HIST_ENTRY *entry = history_get(history_base + i);
        if (entry != nullptr && entry->line[std::strspn(entry->line, " \t")] != '\0') return false;
    }
    return true;
}

}  // namespace

void sql_input_setup() {
    rl_bind_key('\t', rl_insert);  // a tab is text: no completion
    rl_unbind_key(4);              // control-D edits nothing
    clear_history();
}

// One statement: lines until one ends in ";", joined with newlines into `buffer`; null
// at end of input.  After the statements kept from earlier (at a terminal), the history
// holds the lines of this statement only, so that an earlier line recalled and edited
// replaces itself, and a kept statement recalled becomes a line of this one.
char *sql_getline(char *buffer, int size) {
    sql_input_setup();
    first_line_entry = kept_statements != nullptr ? kept_statements->install() : 0;
    statement_line = lines_read + 1;
    for (;;) {
        char *line = next_line();
        if (line == nullptr) return nullptr;
        const size_t len = std::strlen(line);
        // A comment line that begins a text is a text of its own: the statement on the
        // lines after it is read, and run, as the next one.
        const bool ends =
            (len > 0 && line[len - 1] == ';') || (only_blank_lines() && is_comment(line));
        const int at = where_history();
        if (at >= first_line_entry && at < history_length) {
            HIST_ENTRY *old = replace_history_entry(at, line, nullptr);
            if (old != nullptr) free_history_entry(old);
        } else {
            add_history(line);
        }
        std::free(line);
        if (ends) break;
    }
    int used = 0;
    for (int i = first_line_entry; i < history_length; ++i) {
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

namespace {

// What the command line asks for besides the server: statements given as an argument,
// or a file to read them from; standard input otherwise.
struct Source {
    const char *server = nullptr;
    const char *text = nullptr;
    const char *file = nullptr;
};

void usage() {
    std::printf("usage:sql dbServer {<|'sql_statemen'}\n");
    zttool::say(
        "usage: ztSql dbServer ['statements;' | -f FILE]: the statements of the "
        "argument or of FILE are run as if they were redirected input");
}

// False (after saying why) when the command line is not one ztSql understands.
bool parse_arguments(int argc, char **argv, Source *source) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg == "-f") {
            if (i + 1 == argc || source->file != nullptr) {
                zttool::say(i + 1 == argc ? "-f needs a file name" : "-f is given twice");
                return false;
            }
            source->file = argv[++i];
        } else if (source->server == nullptr) {
            source->server = argv[i];
        } else if (source->text == nullptr) {
            source->text = argv[i];
        } else {
            zttool::say("one statement argument at most (several statements go into one)");
            return false;
        }
    }
    if (source->server == nullptr) {
        zttool::say("no server named");
        return false;
    }
    if (source->text != nullptr && source->file != nullptr) {
        zttool::say("statements from an argument or from -f FILE, not both");
        return false;
    }
    return true;
}

// Input that is not typed goes around readline's terminal handling: readline's own echo
// of what it reads would double the output.
void read_without_terminal(RedirectedInput *input) {
    rl_outstream = std::fopen("/dev/null", "w");
    redirected = input;
    rl_getc_function = redirected_key;
    rl_input_available_hook = redirected_waiting;
}

int close_and_return(const qor::Trace &tr, int status) {
    rdb_unlink(server_link);
    return tr.ret(status);
}

int stopped(const qor::Trace &tr) {
    zttool::say("stopped at the first failing statement (ZTSQL_ON_ERROR_STOP)");
    return close_and_return(tr, kStoppedOnError);
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(
            argc, argv,
            "run SQL statements against a server (from a terminal, redirected input, the "
            "statements given, or a file)",
            "SERVER ['STATEMENTS;' | -f FILE]"))
        return 0;
    qor::Trace tr(M_SQL, "qor_main");
    Source source;
    if (argc <= 1 || !parse_arguments(argc, argv, &source)) {
        usage();
        qor_exit(1);
        return tr.ret(1);
    }
    int file_fd = -1;
    if (source.file != nullptr) {
        file_fd = ::open(source.file, O_RDONLY | O_CLOEXEC);
        if (file_fd < 0) {
            qor_errno = qor_unix_errno();
            zttool::say("%s: cannot open: %s", source.file, zttool::reason().c_str());
            return fail(tr);
        }
    }
    RedirectedInput input(source.text != nullptr ? -1 : file_fd >= 0 ? file_fd : 0);
    RedirectedInput argument(source.text != nullptr ? source.text : "");
    StatementHistory history;
    if (source.text != nullptr) {
        read_without_terminal(&argument);
    } else if (file_fd >= 0 || !isatty(0)) {
        read_without_terminal(&input);
    } else {
        history.load();
        kept_statements = &history;
    }
    server_link = zttool::link(source.server);
    if (server_link == nullptr || server_link->l_tag != RDB_LINK_TAG) return fail(tr);
    const bool stop = stop_on_error();
    for (;;) {
        if (sql_getline(statement, kStatementSize) == nullptr) {
            if (report_unfinished_statement(first_line_entry) && stop) return stopped(tr);
            break;
        }
        if (kept_statements != nullptr) kept_statements->add(statement);
        std::printf("%s\n", statement);
        if (is_comment(statement)) continue;
        if (std::strcmp(statement, "quit;\n") == 0) break;
        const time_t start = time(nullptr);
        if (sql_execute(server_link, statement) != 0) return fail_linked(tr);
        const time_t end = time(nullptr);
        const bool failed = qor_errno != 0;
        const bool parsed = qor_errno != sql::E_PARSE;
        if (failed) std::printf("->%s\n", qor_errstr());
        if (!parsed) {
            report_parse_error();
        } else if (failed) {
            report_failed_statement();
        }
        // Text the grammar left after the list's last statement: said once the list ran
        // to its end (a list the server ended early left more than that unrun).
        const bool dropped = parsed && !failed && report_unrun_text();
        if (show_results() != 0) return fail_linked(tr);
        print_time("START:", start);
        print_time("END  :", end);
        std::fflush(stdout);
        if ((failed || dropped) && stop) return stopped(tr);
    }
    return close_and_return(tr, 0);
}
