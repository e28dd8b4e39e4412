// The trace log: one file per process, written only when the user asks for tracing
// ("-d OPTION" or QOR_DBGOPT), per class and per level.  The file is unbuffered so that
// every line survives a crash.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

int dbg_class = 0;
const char *dbg_file = "";
int dbg_line = 0;
unsigned char dbg_level = 0;
unsigned char dbg_tbl[256];
FILE *dbg_fp = nullptr;

namespace {
constexpr int kMessageSize = 1024;

struct class_name {
    const char *name;
    int number;
};

// Searched in this order by exact, case-sensitive comparison.
constexpr class_name qor_class[] = {
    {"M_UNIX", M_UNIX}, {"M_LINK", M_LINK}, {"M_SYS", M_SYS},   {"M_TIME", M_TIME},
    {"M_NAME", M_NAME}, {"M_OP", M_OP},     {"M_LOG", M_LOG},   {"M_PR", M_PR},
    {"M_QMAN", M_QMAN}, {"M_TF", M_TF},     {"M_TR", M_TR},     {"M_RDB", M_RDB},
    {"M_CDB", M_CDB},   {"M_MDB", M_MDB},   {"M_TXT", M_TXT},   {"M_SKL", M_SKL},
    {"M_UTL", M_UTL},   {"M_TS", M_TS},     {"M_ADM", M_ADM},   {"M_CONS", M_CONS},
    {"M_ORV", M_ORV},   {"M_SQL", M_SQL},   {"M_SWAP", M_SWAP}, {"M_HASH", M_HASH},
    {"M_APL", M_APL},
};

char now_text[64];

// Copies text into a block of the runtime heap.
char *heap_copy(const char *text) {
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(qor_malloc(static_cast<long>(n)));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

// The source name as traced: no directory, no suffix ("skl_mem").
int source_name_length(const char *&file) {
    if (file == nullptr) file = "";
    if (const char *slash = std::strrchr(file, '/')) file = slash + 1;
    const char *dot = std::strrchr(file, '.');
    return static_cast<int>(dot != nullptr ? dot - file : static_cast<long>(std::strlen(file)));
}

// Writes prefix and message as one write; the message is formatted into its own
// 1024-byte buffer and cut there, and is never used as a format again.
void write_line(const char *format, va_list args) {
    qor::BusyGuard busy;
    char message[kMessageSize];
    std::vsnprintf(message, sizeof message, format, args);
    const char *file = dbg_file;
    const int name_len = source_name_length(file);
    char line[kMessageSize + 64];
    const char *indent = (dbg_level & qor::LV_T) ? "" : "   ";
    const int n = std::snprintf(line, sizeof line, "%-12.*s %4d  %s%s", name_len, file, dbg_line,
                                indent, message);
    if (n > 0) {
        const size_t len =
            static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
        // Straight to the descriptor: the stream is unbuffered anyway, and write() may
        // be interrupted by a handler that traces too.
        const int fd = fileno(dbg_fp);
        for (size_t done = 0; done < len;) {
            const ssize_t w = write(fd, line + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
    }
}

bool line_wanted() {
    return dbg_fp != nullptr && dbg_class >= 0 && dbg_class <= 255 &&
           (dbg_tbl[dbg_class] & dbg_level) != 0;
}

// Appends text to the command-line buffer, cutting at its last byte.
void cmdline_append(char *cmdline, size_t &used, const char *text) {
    const size_t room = kMessageSize - 1 - used;
    size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(cmdline + used, text, n);
    used += n;
    cmdline[used] = '\0';
}
}  // namespace

void _dbg_printf(const char *format, ...) {
    const int saved_errno = errno;
    if (!line_wanted() || format == nullptr) {
        errno = saved_errno;
        return;
    }
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
    errno = saved_errno;
}

void qor::trace_at(int cls, const char *file, int line, int level, const char *format, ...) {
    const int saved_errno = errno;
    dbg_class = cls;
    dbg_file = file;
    dbg_line = line;
    dbg_level = static_cast<unsigned char>(level);
    if (!line_wanted()) {
        errno = saved_errno;
        return;
    }
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
    errno = saved_errno;
}

void qor::trace_exit(int cls, const char *file, int line, const char *name, long value, bool wide) {
    if (wide) {
        trace_at(cls, file, line, LV_T, "<< Exit  : %s (%ld,%#lx) >>\n", name, value,
                 static_cast<unsigned long>(value));
    } else {
        trace_at(cls, file, line, LV_T, "<< Exit  : %s (%d,%#x) >>\n", name,
                 static_cast<int>(value), static_cast<unsigned>(value));
    }
}

void dbg_perror(const char *label) {
    // The error text is traced by its own function, which stores its own context: the
    // line here still goes out under the caller's.
    const int cls = dbg_class;
    const char *file = dbg_file;
    const int line = dbg_line;
    const unsigned char level = dbg_level;
    const char *text = qor_errstr();
    dbg_class = cls;
    dbg_file = file;
    dbg_line = line;
    dbg_level = level;
    if (label != nullptr && label[0] != '\0') {
        _dbg_printf("%s : %s\n", label, text);
    } else {
        _dbg_printf("%s\n", text);
    }
}

int _dbg_prefix() {
    if (!line_wanted()) return 0;
    const int saved_errno = errno;
    const char *file = dbg_file;
    const int name_len = source_name_length(file);
    std::fprintf(dbg_fp, "%-12.*s %4d  %s", name_len, file, dbg_line,
                 (dbg_level & qor::LV_T) ? "" : "   ");
    errno = saved_errno;
    return 1;
}

void _dbg_text(const char *format, ...) {
    if (dbg_fp == nullptr || format == nullptr) return;
    const int saved_errno = errno;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fputs(message, dbg_fp);
    errno = saved_errno;
}

int dbg_get_class(const char *name) {
    if (name == nullptr) return -1;
    for (const class_name &c : qor_class) {
        if (std::strcmp(c.name, name) == 0) return c.number;
    }
    return -1;
}

int dbg_get_level(const char *letters) {
    int bits = 0;
    for (const char *p = letters; p != nullptr && *p != '\0'; ++p) {
        switch (*p) {
            case 'A':
                bits |= qor::LV_A;
                break;
            case 'B':
                bits |= qor::LV_B;
                break;
            case 'C':
                bits |= qor::LV_C;
                break;
            case 'T':
                bits |= qor::LV_T;
                break;
            default:
                break;
        }
    }
    return bits;
}

int dbg_set_tbl(const char *name, const char *letters) {
    const int cls = dbg_get_class(name);
    if (cls < 0 || letters == nullptr) return -1;
    const int bits = dbg_get_level(letters);
    if (bits == 0) return -1;
    dbg_tbl[cls] = static_cast<unsigned char>(bits);
    return 0;
}

int dbg_set_tbl_all(const char *letters) {
    if (letters == nullptr || letters[0] == '\0') return -1;
    const int bits = dbg_get_level(letters);
    if (bits == 0) return -1;
    std::memset(dbg_tbl, bits, sizeof dbg_tbl);
    return 0;
}

namespace {
// "NAME=LETTERS[,NAME=LETTERS...]": every field must name a class and a known letter.
int set_fields(char *text) {
    std::memset(dbg_tbl, 0, sizeof dbg_tbl);
    char *save = nullptr;
    for (char *field = strtok_r(text, ",", &save); field != nullptr;
         field = strtok_r(nullptr, ",", &save)) {
        char *eq = std::strchr(field, '=');
        if (eq == nullptr || eq[1] == '\0') return -1;
        *eq = '\0';
        if (dbg_set_tbl(field, eq + 1) != 0) return -1;
    }
    return 0;
}
}  // namespace

int dbg_set_level(const char *text, int *on) {
    *on = 0;
    char *copy = nullptr;
    if (text == nullptr) {
        const char *env = std::getenv("QOR_DBGOPT");
        if (env == nullptr) return 0;
        copy = heap_copy(env);
    } else {
        copy = heap_copy(text);
    }
    if (copy == nullptr) return -1;
    int result = 0;
    if (std::strncmp(copy, "ALL", 3) == 0) {
        // One character (normally '=') separates ALL from its letters.
        result = (copy[3] == '\0') ? -1 : dbg_set_tbl_all(copy + 4);
    } else {
        result = set_fields(copy);
    }
    qor_free(copy);
    if (result != 0) return -1;
    *on = 1;
    return 0;
}

int dbg_chk_arg(int *argc, char **argv, char **option, char **prog, char *cmdline) {
    if (argc == nullptr || *argc <= 0 || argv == nullptr || argv[0] == nullptr) return -1;
    const char *slash = std::strrchr(argv[0], '/');
    *prog = heap_copy(slash != nullptr ? slash + 1 : argv[0]);
    if (*prog == nullptr) return -1;

    // The header shows the command line as typed, "-d" and its text included.
    size_t used = 0;
    cmdline[0] = '\0';
    cmdline_append(cmdline, used, *prog);
    cmdline_append(cmdline, used, " ");
    for (int i = 1; i < *argc && argv[i] != nullptr; ++i) {
        cmdline_append(cmdline, used, argv[i]);
        cmdline_append(cmdline, used, " ");
    }

    *option = nullptr;
    for (int i = 1; i < *argc; ++i) {
        if (argv[i] == nullptr || std::strcmp(argv[i], "-d") != 0) continue;
        if (i + 1 >= *argc || argv[i + 1] == nullptr) return -1;
        *option = heap_copy(argv[i + 1]);
        if (*option == nullptr) return -1;
        argv[i] = nullptr;
        argv[i + 1] = nullptr;
        break;
    }

    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (argv[i] != nullptr) argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    *argc = kept;
    return 0;
}

void qor::time_text(long seconds, char *buf, size_t size) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    buf[0] = '\0';
    if (localtime_r(&t, &local) != nullptr)
        std::strftime(buf, size, "%a %b %e %H:%M:%S %Y", &local);
}

const char *dbg_get_time() {
    struct timeval now;
    now_text[0] = '\0';
    if (gettimeofday(&now, nullptr) == 0) qor::time_text(now.tv_sec, now_text, sizeof now_text);
    return now_text;
}

namespace {

// The trace file at `path`, for writing from its start: never a link (O_NOFOLLOW), never
// a FIFO or device that would block or swallow the trace, and never a file another user
// made in advance, which would receive what this process traces.  Nothing is truncated
// before the file has passed.
int open_own_trace(const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ftruncate(fd, 0) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

int dbg_open_file(const char *name) {
    const char *dir = std::getenv("QOR_DBGDIR");
    if (dir == nullptr) dir = ".";
    char path[4096];
    const int n = std::snprintf(path, sizeof path, "%s/%s.%s", dir, "DBG", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;
    const int fd = open_own_trace(path);
    if (fd < 0) return -1;
    FILE *fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        return -1;
    }
    setvbuf(fp, nullptr, _IONBF, 0);
    dbg_fp = fp;
    return 0;
}

void dbg_write_header(const char *cmdline) {
    if (dbg_fp != nullptr) std::fprintf(dbg_fp, "%s : %s\n\n", dbg_get_time(), cmdline);
}

int _dbg_init(int *argc, char **argv) {
    char *option = nullptr;
    char *prog = nullptr;
    char cmdline[kMessageSize];
    if (dbg_chk_arg(argc, argv, &option, &prog, cmdline) != 0) {
        if (prog != nullptr) qor_free(prog);
        return -1;
    }
    int on = 0;
    int result = dbg_set_level(option, &on);
    if (result == 0 && on) {
        result = dbg_open_file(prog);
        if (result == 0) dbg_write_header(cmdline);
    }
    qor_free(prog);
    return result;
}

void _dbg_term() {
    if (dbg_fp == nullptr) return;
    std::fprintf(dbg_fp, "\n%s\n", dbg_get_time());
    FILE *fp = dbg_fp;
    dbg_fp = nullptr;
    std::fclose(fp);
}
