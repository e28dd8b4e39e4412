// The server's log: one line per event, stamped with the local time, on standard error
// or appended to the file of -l (opened again on SIGHUP, so that a rotated log is let
// go).  Lines are whole: each is one write, so that the threads of the links and
// several servers on one file never interleave within a line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "server/state/server.h"

namespace ztserver {

namespace {

std::mutex g_log_lock;
std::string g_log_path;  // empty: standard error
int g_log_fd = 2;
bool g_quiet = false;

// The log file: appended to, never through a link, never a device or a pipe that would
// block the server, created for the server's user alone.
int open_log_file(const std::string &path) {
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string stamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld %s", static_cast<long>(now.tv_usec / 1000),
                  zone);
    return text;
}

void write_line(LogKind kind, const char *format, va_list args) {
    if (kind == LogKind::link && g_quiet) return;
    char body[2048];
    std::vsnprintf(body, sizeof body, format, args);
    std::string line = stamp() + " ztServer[" + std::to_string(getpid()) + "]: " + body;
    // One event, one line: a newline inside a peer's text does not start another.
    for (char &c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::lock_guard<std::mutex> hold(g_log_lock);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(g_log_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk or a closed stream: the event is lost, not the server
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string code_text(int code) {
    const int saved = qor_errno;
    qor_errno = code;
    std::string text = qor_errstr();
    qor_errno = saved;
    return text;
}

std::string printable(const char *field, std::size_t size) {
    std::string text(field, strnlen(field, size));
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::string link_text(const Link &l) {
    const std::string who = l.who.empty() ? std::string("a link") : l.who;
    if (l.linked_ms == 0) return who + ", not linked";
    return who + ", program " + printable(l.proc, sizeof l.proc) + " pid " + std::to_string(l.pid);
}

bool log_to(const std::string &path) {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (path.empty()) return true;
    const int fd = open_log_file(path);
    if (fd < 0) return false;
    g_log_path = path;
    g_log_fd = fd;
    return true;
}

void log_reopen() {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_log_path.empty()) return;
    const int fd = open_log_file(g_log_path);
    if (fd < 0) return;  // keep writing where it was rather than nowhere
    close(g_log_fd);
    g_log_fd = fd;
}

void log_quiet(bool quiet) {
    g_quiet = quiet;
}

void log_line(LogKind kind, const char *format, ...) {
    va_list args;
    va_start(args, format);
    write_line(kind, format, args);
    va_end(args);
}

}  // namespace ztserver
