/*
 * Reports the administration tools' failures as one line on standard error. When rdb_link fails,
 * it works out why by resolving each name again, and it tells a lost link apart from a refused
 * request. link() records the server name and clears the once-only lost flag, which
 * report_if_lost, report and fail read later, so a tool calls link() before them. Every step that
 * may change qor_errno saves and restores it, so the caller still sees the first failure. The rest
 * are small helpers: a progress line, status letters, time text, exact memory reads, the
 * control-request driver and the seven-item test table.
 */
#include "tools/zt_tool.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "zt_version.h"

namespace zttool {

namespace {

// Kept so that a later lost-link message names the server as the user gave it. When it is empty,
// report_if_lost uses the link's own name instead.
std::string g_server;      // the name given to link(), for the messages that follow
// Reset by each link(), so every new link can have its own loss reported once.
bool g_lost_said = false;  // a lost link is said once, however many calls fail after it

// "host:port" as tried, with the address a host name resolved to.
std::string address_text(const port::NameTarget &target) {
    // A colon in the host marks an IPv6 literal, which needs brackets so the port's colon is not
    // read as part of the address; e.g. host ::1 with port 4989 gives [::1]:4989.
    const bool v6 = target.host.find(':') != std::string::npos;
    std::string text =
        (v6 ? "[" + target.host + "]" : target.host) + ":" + std::to_string(target.number);
    p_addr_t address{};
    // The resolved text is added only when resolution succeeds and gives something other than what
    // was typed, so a numeric host is not shown twice.
    if (port::host_address(target.host, target.number, &address) == 0) {
        const std::string resolved = port::host_text(address);
        if (resolved != target.host) text += " (" + resolved + ")";
    }
    return text;
}

// Why rdb_link failed, found by retracing its steps: the local name, the server's name,
// its host, and then the connection or the server's answer.
void report_link_failure(const char *server) {
    // Compared with the saved error code to add a hint that the server may not be running.
    constexpr int kConnectionRefused = 61;
    // Saved first, because the lookups and reason() below may overwrite qor_errno. It is put back
    // at the end so the caller still sees rdb_link's own failure.
    const int code = qor_errno;
    std::string why;
    p_addr_t address{};
    const port::NameTarget local = port::name_target("CLIENT");
    const port::NameTarget remote = port::name_target(server);
    // The first failing step picks the message, and each later branch assumes that every earlier
    // name resolved.
    if (port::host_address(local.host, local.number, &address, &why) != 0) {
        say("cannot resolve host '%s' of the local port name CLIENT: %s", local.host.c_str(),
            why.c_str());
    } else if (remote.from == port::NameFrom::nowhere) {
        say("unknown server name '%s': not in the port table and no environment variable "
            "%s=host:port",
            server, server);
    } else if (port::host_address(remote.host, remote.number, &address, &why) != 0) {
        say("cannot resolve host '%s' of server %s: %s", remote.host.c_str(), server, why.c_str());
    } else if ((static_cast<unsigned>(code) >> 24) == M_RDB) {
        say("server %s at %s refused the link: %s", server, address_text(remote).c_str(),
            reason().c_str());
    } else {
        say("cannot reach server %s at %s: %s%s", server, address_text(remote).c_str(),
            reason().c_str(), code == kConnectionRefused ? " (is ztServer running?)" : "");
    }
    qor_errno = code;
}

}  // namespace

void say(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    // vsnprintf with no buffer only measures the text. The copy made above is needed because a
    // va_list cannot be read twice.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // A negative count, which means a formatting error, still gives a one-byte buffer that holds
    // an empty text.
    std::vector<char> text(static_cast<size_t>(n > 0 ? n : 0) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    std::fflush(stdout);  // what the tool printed so far comes first on a shared terminal
    std::fprintf(stderr, "%s: %s\n", qor_prog_name != nullptr ? qor_prog_name : "", text.data());
}

std::string reason() {
    // A closed connection gets its own wording instead of the library's text.
    if (qor_errno == port::E_DOWN) return "the connection was closed";
    std::string text = qor_errstr();
    const size_t bracket = text.rfind('[');
    // The text is cut from its last '[' onward. It is kept whole when qor_errno is zero or when
    // the text begins with "Not defined".
    if (qor_errno != 0 && bracket != std::string::npos && text.rfind("Not defined", 0) != 0)
        text.erase(bracket);
    return text;
}

rdb_link_t *link(const char *server) {
    // Stored before the attempt so that later messages use the name as given. Clearing the flag
    // lets a loss on this new connection be reported once.
    g_server = server;
    g_lost_said = false;
    rdb_link_t *l = rdb_link("CLIENT", server);
    if (l == nullptr) report_link_failure(server);
    return l;
}

bool report_if_lost(const rdb_link_t *link) {
    // With no link or no port there is nothing to judge, so the caller reports the failure in its
    // own words.
    if (link == nullptr || link->l_port == nullptr) return false;
    const auto stat = static_cast<uint32_t>(port::state_of(link->l_port));
    // The link counts as alive only while PD_LINKED is set and PD_DOWN is clear. Any other state
    // is taken as a lost link.
    if ((stat & PD_LINKED) != 0 && (stat & PD_DOWN) == 0) return false;
    if (!g_lost_said) {
        const int code = qor_errno;
        // l_name is read for at most 32 bytes, because it need not end in a NUL within that width.
        const std::string server =
            !g_server.empty() ? g_server : std::string(link->l_name, strnlen(link->l_name, 32));
        say("lost the link to server %s at %s: %s", server.c_str(),
            address_text(port::name_target(server.c_str())).c_str(), reason().c_str());
        // address_text and reason may change the error code, so restoring it keeps the caller's
        // failure intact.
        qor_errno = code;
        g_lost_said = true;
    }
    // Returns true on every later call too, without printing again, so callers still skip their
    // own message.
    return true;
}

void report(const rdb_link_t *link, const char *what) {
    if (!report_if_lost(link)) say("%s: %s", what, reason().c_str());
}

// Output is on only when descriptor 2 is a terminal. shown_ starts false, so the first add()
// prints at once.
Progress::Progress() : on_(isatty(2) == 1), start_(Clock::now()), last_(start_) {}

void Progress::add(long records) {
    done_ += records;
    if (!on_) return;
    const Clock::time_point now = Clock::now();
    // After the first line, updates come at least 250 ms apart, which keeps them to four a second.
    if (shown_ && now - last_ < std::chrono::milliseconds(250)) return;
    last_ = now;
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // \r and erase-to-end-of-line: each update overwrites the one before.
    if (seconds >= 0.25) {
        std::fprintf(stderr, "\r%s: %ld records, %.0f records/s\033[K", qor_prog_name, done_,
                     static_cast<double>(done_) / seconds);
    } else {
        std::fprintf(stderr, "\r%s: %ld records\033[K", qor_prog_name, done_);
    }
}

void Progress::finish() {
    if (!shown_) return;
    // The carriage return and the erase leave a clear line, with the cursor at its start, for
    // whatever is printed next.
    std::fputs("\r\033[K", stderr);
    shown_ = false;
}

int fail(const qor::Trace &tr, rdb_link_t *link, bool print, bool perror) {
    if (perror) QOR_PERROR(tr, "err1");
    QOR_NOTE(tr, qor::LV_A, "qor_errno=0x%x\n", static_cast<unsigned>(qor_errno));
    if (print) std::printf("%s\n", qor_errstr());
    if (link != nullptr) {
        report_if_lost(link);
        // rdb_unlink may change qor_errno, so its value is kept across the close for the caller's
        // later report.
        const int code = qor_errno;
        rdb_unlink(link);
        qor_errno = code;
    }
    return tr.ret(-1);
}

void flag_letters(uint32_t bits, char (&out)[7]) {
    static constexpr struct {
        uint32_t bit;
        char letter;
    } kLetters[] = {{0x1, 'I'}, {0x2, 'U'}, {0x4, 'D'}, {0x8, 'B'}, {0x100, 'E'}, {0x200, 'S'}};
    // Each of the six entries fills one position in order, so out always holds six characters;
    // e.g. bits 0x9 give "I--B--".
    for (int i = 0; i < 6; ++i) out[i] = (bits & kLetters[i].bit) ? kLetters[i].letter : '-';
    out[6] = '\0';
}

void print_stat_names(uint32_t stat) {
    static constexpr struct {
        uint32_t bit;
        const char *name;
    } kNames[] = {{0x1, " INSERT"},      {0x2, " UPDATE"},  {0x4, " USED"},  {0x8, " BUSY"},
                  {0x100, " EXCLUSIVE"}, {0x200, " SHARE"}, {0x1000, " TMP"}};
    for (const auto &n : kNames) {
        // Names print in table order, each with its leading space; bits not in the table print
        // nothing.
        if (stat & n.bit) std::fputs(n.name, stdout);
    }
}

const char *ctime_text(int64_t seconds) {
    static char text[64];
    // One byte less than the buffer is allowed, so the line feed that strcat appends still fits
    // with its terminator. The result sits in a static buffer that the next call overwrites.
    qor::time_text(static_cast<long>(seconds), text, sizeof text - 1);
    std::strcat(text, "\n");
    return text;
}

bool answer_info_option(int argc, char **argv, const char *summary, const char *synopsis) {
    // Only a lone argument counts, so --help given with other arguments falls through to the
    // program's own usage rules.
    if (argc != 2) return false;
    const std::string arg = argv[1];
    const char *program = qor_prog_name != nullptr ? qor_prog_name : "zt";
    if (arg == "--version") {
        std::printf("%s (zt) %s\n", program, ZT_VERSION);
    } else if (arg == "--help") {
        std::printf(
            "%s: %s\n"
            "usage: %s [-d OPTION] %s\n"
            "       %s --version | --help\n"
            "SERVER names the server by its port name (dbServer1 is localhost:4989), by\n"
            "HOST:PORT, or by an environment variable of that name holding HOST:PORT.\n"
            "-d CLASS=LETTERS writes a trace file DBG.%s.  See %s(1).\n",
            program, summary, program, synopsis, program, program, program);
    } else {
        return false;
    }
    // Flushed so the text is written out before the program ends.
    std::fflush(stdout);
    return true;
}

bool read_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest) {
    const int n = rdb_dump_mem(link, address, length, dest);
    if (n == length) return true;
    // A non-negative count shorter than requested is a partial read and gets its own error code; a
    // negative result leaves qor_errno as it is.
    if (n >= 0) qor_errno = rdb::E_CONFUSED;  // part of an object: the walk is lost
    return false;
}

int run_control(int argc, char **argv, int (*request)(rdb_link_t *)) {
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:sql db_man\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *server = link(argv[1]);
    // With no link, fail has nothing to close; when the request fails, fail also closes the link.
    if (server == nullptr) return fail(tr, nullptr, true, false);
    if (request(server) != 0) return fail(tr, server, true, false);
    rdb_unlink(server);
    return tr.ret(0);
}

void seven_items(rdb_item_t (&items)[kSevenItems]) {
    static constexpr struct {
        const char *name;
        int32_t type;
        int32_t len;
    } kLayout[kSevenItems] = {{"NAME", STRING, 10}, {"HEX", HEX, 4},     {"INT", INT, 4},
                              {"UINT", UINT, 4},    {"FLOAT", FLOAT, 4}, {"LONG", LONG, 8},
                              {"ULONG", ULONG, 8}};
    // Zeroed first, so every name is NUL-padded and every field not set below stays zero.
    std::memset(items, 0, sizeof items);
    for (int i = 0; i < kSevenItems; ++i) {
        std::strcpy(items[i].name, kLayout[i].name);
        items[i].type = kLayout[i].type;
        items[i].len = kLayout[i].len;
    }
}

int fill_seven(rdb_table_t *t, uint8_t *record, int j) {
    char name[10] = {};
    // snprintf cuts the text to at most nine characters plus a terminator, the size of NAME.
    std::snprintf(name, sizeof name, "%d", j);
    const uint32_t u = static_cast<uint32_t>(j);
    const float f = static_cast<float>(j);
    const int64_t l = j;
    // The first rdb_set that fails ends the fill, and the items after it are left as they were.
    if (rdb_set(t, record, "NAME", name) != 0 || rdb_set(t, record, "HEX", &u) != 0 ||
        rdb_set(t, record, "INT", &j) != 0 || rdb_set(t, record, "UINT", &u) != 0 ||
        rdb_set(t, record, "FLOAT", &f) != 0 || rdb_set(t, record, "LONG", &l) != 0 ||
        rdb_set(t, record, "ULONG", &l) != 0) {
        return -1;
    }
    return 0;
}

namespace {
void print_address(const char *label, const p_attr_t &attr) {
    // The port is kept in network order and turned into host order for printing.
    std::printf("%s port(%s/%d)\n", label, port::host_text(attr.r_addr).c_str(),
                ntohs(attr.r_addr.a_sin.sin_port));
}
}  // namespace

void print_port_addresses(const rdb::PortRecord &pd) {
    print_address("remote", pd.remote);
    print_address("local", pd.local);
}

}  // namespace zttool
