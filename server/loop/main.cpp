// ztServer: the event loop and the links.  The loop waits with poll on the listening
// port, every accepted port and the signal of the workers; takes each complete
// request into its link's inbox and serves the inboxes a few requests at a time, link
// after link; a request that must wait is parked on its link and served again when the
// transaction it waits for ends.  With a local store the loop serves each request itself.
// With a remote store the links' requests are served on a bounded set of workers
// (workers.cpp), so that one slow answer of the store holds up no other link; the loop
// and the workers take turns under the server lock, which the loop lets go while it
// polls and a worker while it waits on the store.  Nothing waits on one peer:
// connections are linked when their request has come, partial requests wait with their
// port, replies in their link's queue, and deadlines cut the peers that keep the server
// waiting.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/state/server.h"
#include "zt_version.h"

namespace ztserver {
namespace {

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_hangup = 0;

void on_interrupt(int) {
    g_interrupted = 1;
}

void on_hangup(int) {
    g_hangup = 1;
}

constexpr const char *kUsage =
    "usage: ztServer [-d TRACE] [-f DBFILE] [-D DATADIR] [-U USER]... [-A ADDRESS]...\n"
    "                [-t SECONDS] [-L MILLISECONDS] [-q SIZE] [-W SECONDS] [-n COUNT]\n"
    "                [-m SIZE] [-M SIZE] [-B SIZE] [-k SECONDS] [-S durable|relaxed]\n"
    "                [-P CONNINFO [-s SCHEMA] [-c CONNECTIONS]]\n"
    "                [-l LOGFILE] [-Q] [-p PIDFILE] [PORTNAME]\n"
    "       ztServer --version | --help\n";

// What was wrong with the command line, then the usage text; status 1.
int usage(const std::string &why) {
    std::fprintf(stderr, "ztServer: %s\n%s", why.c_str(), kUsage);
    return 1;
}

// A failure to start: one line on standard error naming what could not be used and why.
int cannot(const char *format, ...) QOR_PRINTF(1, 2);
int cannot(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("ztServer: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    return 1;
}

// --version and --help, asked for alone: the answer on standard output, status 0.
bool answer_info_option(int argc, char **argv) {
    if (argc != 2) return false;
    const std::string arg = argv[1];
    if (arg == "--version") {
        std::printf("ztServer (zt) %s\n", ZT_VERSION);
    } else if (arg == "--help") {
        std::printf("%s", kUsage);
    } else {
        return false;
    }
    return true;
}

// Connections accepted whose link connect request has not come yet.
struct Pending {
    p_port_t *pd;
    int64_t deadline_ms;
};
std::vector<Pending> g_pending;

// A descriptor kept in reserve: when the process has no descriptor left, it is given up
// for a moment to accept a newcomer and close it at once, so that the newcomer is told
// promptly instead of waiting in the backlog, and the listener does not stay ready.
int g_reserve_fd = -1;
int64_t g_listen_pause_until = 0;  // no reserve either: the listener rests until then
constexpr int kAcceptsPerTurn = 16;
constexpr int kListenPauseMs = 100;
// Newcomers refused since the last one was taken: a burst is told in the log when it
// begins and when it ends, not for every newcomer.
int g_refused = 0;

void note_refused(const char *why) {
    if (g_refused++ == 0)
        log_line(LogKind::server,
                 "limit reached: %s: newcomers are closed at once until some are free", why);
}

void note_accepted() {
    if (g_refused == 0) return;
    log_line(LogKind::server, "newcomers accepted again, %d refused meanwhile", g_refused);
    g_refused = 0;
}

void release_link(Link &l) REQUIRES(server_lock) {
    qor::Trace tr(M_RDB, "release_link");
    QOR_NOTE(tr, qor::LV_A, "port=0x%x,pid=%d\n", l.port_addr, l.pid);
    if (l.linked_ms != 0)
        log_line(LogKind::link, "link ended: %s, %lld requests in %.3f s", link_text(l).c_str(),
                 static_cast<long long>(l.requests_served), (now_ms() - l.linked_ms) / 1000.0);
    release_link_objects(l);
    l.session.reset();
    addr_free(l.port_addr);
    addr_free(l.entry_addr);
    if (l.pd != nullptr) {
        // Replies the peer never took: the disconnect reply cannot follow them.
        if (!l.out.empty()) cut(l);
        if (p_close(l.pd) != 0) {
            cut(l);
            p_close(l.pd);
        }
        l.pd = nullptr;
    }
    drop_output(l);
    tr.ret();
}

// Links still serving a request stay until it is done; a link's open transaction is
// rolled back on a worker first, and no link goes while another has the server to
// itself (a restart walks the links).
void release_gone() REQUIRES(server_lock) {
    if (g_server.exclusive != nullptr) return;
    for (std::size_t i = 0; i < g_server.links.size();) {
        Link &l = *g_server.links[i];
        if ((!l.gone && !(l.closing && l.out.empty())) || l.serving) {
            ++i;
            continue;
        }
        if (l.in_txn && serving_off_loop()) {
            run_release(l);
            ++i;
            continue;
        }
        release_link(l);
        g_server.links.erase(g_server.links.begin() + static_cast<long>(i));
        // Its transaction is over: what waited for it goes on.
        wake_parked();
    }
}

// A peer that vanished without closing (its host went down, a cable was pulled) is
// found by the kernel's keep-alive probes: after keepalive_s of silence, then every
// 10 s, given up after 6 unanswered probes.
void set_keepalive(int fd) REQUIRES(server_lock) {
    const int on = 1, idle = g_server.limits.keepalive_s, interval = 10, count = 6;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void add_link(p_port_t *pd) REQUIRES(server_lock) {
    qor::Trace tr(M_RDB, "accept_link");
    auto l = std::make_unique<Link>();
    l->pd = pd;
    l->port_addr = addr_new(ObjKind::port, rdb::PORT_RECORD_SIZE);
    l->entry_addr = addr_new(ObjKind::entry, rdb::PORT_ENTRY_SIZE);
    l->who = peer_of_socket(port::socket_of(pd));
    QOR_NOTE(tr, qor::LV_A, "port=0x%x\n", l->port_addr);
    g_server.links.push_back(std::move(l));
    tr.ret();
}

bool out_of_descriptors(int code) {
    constexpr int kTooManyFiles = qor::code(M_UNIX, 24);  // "Too many open files"
    constexpr int kFileTable = qor::code(M_UNIX, 23);     // "File table overflow"
    return code == kTooManyFiles || code == kFileTable;
}

// The system has no memory for another connection: the newcomer stays in the backlog, and
// the listener rests a moment rather than being asked again at once.
bool out_of_memory(int code) {
    return code == os_code(ENOMEM) || code == os_code(ENOBUFS);
}

// Accepts a newcomer only to close it: there is no descriptor to serve it with.
void refuse_one(p_port_t *listener) {
    if (g_reserve_fd < 0) {
        g_listen_pause_until = now_ms() + kListenPauseMs;
        return;
    }
    close(g_reserve_fd);
    const int fd = accept4(port::socket_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    g_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void drop_port(p_port_t *pd) {
    p_abort(pd);
    p_close(pd);
}

// One descriptor is still free besides the newcomer's: its admission asks the kernel who
// its peer is through a socket of its own, and a newcomer given the last descriptor would
// be refused as a stranger instead of told that the server is full.
bool descriptor_to_spare() {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void accept_pending(p_port_t *listener) REQUIRES(server_lock) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        p_port_t *pd = p_accept_nowait(listener);
        if (pd == nullptr) {
            if (out_of_descriptors(qor_errno)) {
                note_refused("out of file descriptors");
                refuse_one(listener);
                continue;
            }
            if (out_of_memory(qor_errno)) {
                note_refused("no memory for a connection");
                g_listen_pause_until = now_ms() + kListenPauseMs;
            }
            return;  // nothing more waits (or the newcomer went away)
        }
        if (!descriptor_to_spare()) {
            note_refused("out of file descriptors");
            drop_port(pd);
            continue;
        }
        note_accepted();
        // The server never waits for a peer to take its bytes.
        port::set_max_wait(pd, 0);
        set_keepalive(port::socket_of(pd));
        g_pending.push_back({pd, now_ms() + g_server.limits.link_wait_ms});
    }
}

// The link connect request of a pending connection: linked, still waiting, or dropped.
bool advance_pending(Pending &p) REQUIRES(server_lock) {
    if (p_input(p.pd, 1) < 0) return false;
    if (p_accept_link(p.pd) == 0) {
        try {
            add_link(p.pd);
        } catch (const std::bad_alloc &) {
            // No memory for its records: the newcomer's connection is closed, and the
            // links already served go on.
            note_refused("no memory for a link");
            drop_port(p.pd);
            p.pd = nullptr;
        }
        return false;
    }
    return qor_errno == port::E_NODATA;
}

void expire_locks() REQUIRES(server_lock) {
    const int64_t now = now_ms();
    for (auto &l : g_server.links) {
        // A link serving is trying its parked request again right now.
        if (l->serving || l->parked.kind != Parked::lock || l->parked.deadline_ms > now) continue;
        Bytes reply = l->parked.request.size() >= port::HEAD_SIZE &&
                              port::get_head(l->parked.request.data()).h_cmd == RDB_SQL
                          ? reply_of(l->parked.request, 40, rdb::E_LOCKED)
                          : error_reply(l->parked.request, rdb::E_LOCKED);
        l->parked = Parked{};
        send(*l, reply);
    }
}

// Peers that keep the server waiting past their deadlines are cut; the others never
// notice.
void expire_peers() REQUIRES(server_lock) {
    const int64_t now = now_ms();
    const Limits &lim = g_server.limits;
    std::erase_if(g_pending, [now](const Pending &p) {
        if (p.deadline_ms > now) return false;
        drop_port(p.pd);
        return true;
    });
    for (auto &l : g_server.links) {
        const bool stalled = l->partial_ms != 0 && now - l->partial_ms >= lim.link_wait_ms;
        const bool undrained = !l->out.empty() && now - l->out_moved_ms >= lim.drain_wait_ms;
        if (!l->gone && (stalled || undrained)) {
            log_line(LogKind::server, "limit reached: link dropped, %s: %s", link_text(*l).c_str(),
                     stalled ? "its request stayed incomplete past the link wait (-L)"
                             : "its replies stayed unread past the drain wait (-W)");
            cut(*l);
            l->gone = true;
        }
    }
}

// Serves a few requests of the link before the others get their turn; a link served on
// the workers has one request at a time with them.
void serve_turn(Link &l) REQUIRES(server_lock) {
    for (int n = 0; n < g_server.limits.turn_requests && may_serve(l); ++n) {
        Bytes req = std::move(l.inbox.front());
        l.inbox.pop_front();
        l.inbox_bytes -= req.size();
        ++l.requests_served;
        if (!run_request(l, std::move(req)) || g_server.shutting_down) return;
    }
}

int64_t poll_timeout() REQUIRES(server_lock) {
    int64_t wait = 1000;  // the terminate flags are looked at now and then regardless
    const int64_t now = now_ms();
    const Limits &lim = g_server.limits;
    auto until = [&wait, now](int64_t deadline) {
        wait = std::min(wait, std::max<int64_t>(deadline - now, 0));
    };
    for (const Pending &p : g_pending) until(p.deadline_ms);
    if (const int64_t retry = next_timed_retry(); retry >= 0) until(retry);
    if (g_listen_pause_until != 0) until(g_listen_pause_until);
    for (auto &l : g_server.links) {
        if (may_serve(*l) || l->gone || (l->closing && l->out.empty())) return 0;
        if (l->parked.kind == Parked::lock) until(l->parked.deadline_ms);
        if (l->partial_ms != 0) until(l->partial_ms + lim.link_wait_ms);
        if (!l->out.empty()) until(l->out_moved_ms + lim.drain_wait_ms);
    }
    return wait;
}

pollfd link_pollfd(Link &l) REQUIRES(server_lock) {
    short events = 0;
    if (may_read(l)) {
        events |= POLLIN;
        if (!(port::state_of(l.pd) & PD_EXCEPT)) events |= POLLPRI;
    } else {
        l.partial_ms = 0;  // held back by us: its clock starts again when reading resumes
    }
    if (!l.out.empty()) events |= POLLOUT;
    // A link neither read nor written is left out: a peer that hung up meanwhile would
    // otherwise make every wait return at once.
    return {events != 0 ? port::socket_of(l.pd) : -1, events, 0};
}

void wait_for_events(p_port_t *listener) REQUIRES(server_lock) {
    std::vector<pollfd> fds;
    const bool listening = g_listen_pause_until <= now_ms();
    if (listening) g_listen_pause_until = 0;
    fds.push_back({listening ? port::socket_of(listener) : -1, POLLIN, 0});
    fds.push_back({request_done_fd(), POLLIN, 0});
    for (const Pending &p : g_pending) fds.push_back({port::socket_of(p.pd), POLLIN | POLLPRI, 0});
    const std::size_t first_link = fds.size();
    for (auto &l : g_server.links) fds.push_back(link_pollfd(*l));
    // Worked out before the workers may change what it depends on.
    const int timeout = static_cast<int>(poll_timeout());
    int n = 0;
    {
        Unlocked waiting;
        n = poll(fds.data(), fds.size(), timeout);
    }
    if (n <= 0) return;  // interrupted or nothing: the loop looks again
    if (fds[0].revents & POLLIN) accept_pending(listener);
    if (fds[1].revents & POLLIN) take_request_done();
    // Newly accepted connections were not part of this wait.
    std::size_t i = 2;
    std::erase_if(g_pending, [&](Pending &p) REQUIRES(server_lock) {
        if (i >= first_link) return false;
        const bool ready = fds[i++].revents != 0;
        if (!ready || advance_pending(p)) return false;
        if (p.pd != nullptr && !(port::state_of(p.pd) & PD_LINKED)) drop_port(p.pd);
        return true;
    });
    for (std::size_t k = first_link; k < fds.size(); ++k) {
        Link &l = *g_server.links[k - first_link];
        const short ev = fds[k].revents;
        if (ev & POLLOUT) flush_output(l);
        if (ev & (POLLIN | POLLPRI | POLLHUP | POLLERR)) read_link(l);
    }
}

// Replies already queued (the answer to a shutdown among them) get a short while to
// leave before the links are closed.
void flush_before_exit() REQUIRES(server_lock) {
    const int64_t deadline = now_ms() + 2000;
    for (;;) {
        std::vector<pollfd> fds;
        for (auto &l : g_server.links) {
            flush_output(*l);
            if (!l->gone && !l->out.empty()) fds.push_back({port::socket_of(l->pd), POLLOUT, 0});
        }
        const int64_t left = deadline - now_ms();
        if (fds.empty() || left <= 0) return;
        poll(fds.data(), fds.size(), static_cast<int>(left));
    }
}

// Requests being served on workers end first: their store calls are already on
// their way.
void wait_in_flight() REQUIRES(server_lock) {
    while (requests_in_flight() > 0) {
        pollfd done{request_done_fd(), POLLIN, 0};
        {
            Unlocked waiting;
            poll(&done, 1, 1000);
        }
        if (done.revents & POLLIN) take_request_done();
    }
}

void shutdown_all() REQUIRES(server_lock) {
    wait_in_flight();
    for (auto &l : g_server.links) {
        if (l->parked.kind != Parked::none) {
            Bytes reply = error_reply(l->parked.request, rdb::E_STOP);
            if (l->parked.kind == Parked::event) addr_free(l->parked.wait_addr);
            l->parked = Parked{};
            send(*l, reply);
        }
    }
    flush_before_exit();
    for (auto &l : g_server.links) l->gone = true;
    for (release_gone(); !g_server.links.empty(); release_gone()) wait_in_flight();
    for (const Pending &p : g_pending) drop_port(p.pd);
    g_pending.clear();
    end_workers();
    g_server.admin.reset();
    g_server.store.reset();
}

}  // namespace

int serve_forever(p_port_t *listener) REQUIRES(server_lock) {
    g_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    while (!g_server.shutting_down && !g_interrupted && !qor_isterm()) {
        wait_for_events(listener);
        if (g_hangup) {
            g_hangup = 0;
            log_reopen();
            log_line(LogKind::server, "log reopened");
        }
        // Each link in turn, a few requests at a time.
        for (std::size_t i = 0; i < g_server.links.size() && !g_server.shutting_down; ++i)
            serve_turn(*g_server.links[i]);
        if (g_server.wake_pending) {
            wake_parked();
        } else if (g_server.store_wake_pending) {
            wake_store_waits();
        }
        retry_timed();
        expire_locks();
        expire_peers();
        release_gone();
    }
    if (g_reserve_fd >= 0) close(g_reserve_fd);
    return 0;
}

namespace {

// A whole number in [low, high].
bool number_arg(const char *text, long low, long high, int *out) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < low || n > high) return false;
    *out = static_cast<int>(n);
    return true;
}

// Seconds, up to a day.
bool seconds_arg(const char *text, long low, int *out) {
    return number_arg(text, low, 86400, out);
}

// A size in bytes, with an optional K, M or G (binary multiples); at least 1 KiB.
bool size_arg(const char *text, std::size_t *out) {
    char *end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || text[0] == '-') return false;
    int shift = 0;
    if (*end == 'K' || *end == 'k') shift = 10;
    if (*end == 'M' || *end == 'm') shift = 20;
    if (*end == 'G' || *end == 'g') shift = 30;
    if (shift != 0) ++end;
    if (*end != '\0' || n > (std::size_t{1} << 42) >> shift) return false;
    *out = static_cast<std::size_t>(n) << shift;
    return *out >= 1024;
}

// The options of the limits; false for one that is not valid.
bool limit_option(const std::string &opt, const char *value) REQUIRES(server_lock) {
    Limits &lim = g_server.limits;
    int n = 0;
    if (opt == "-L" && number_arg(value, 100, 86400 * 1000, &n)) {
        // Milliseconds: a link wait is a deadline a slow peer must meet, and one of
        // under a tenth of a second would cut well-behaved clients on a busy network.
        lim.link_wait_ms = n;
    } else if (opt == "-W" && seconds_arg(value, 1, &n)) {
        lim.drain_wait_ms = n * 1000;
    } else if (opt == "-k" && seconds_arg(value, 1, &n)) {
        lim.keepalive_s = n;
    } else if (opt == "-n" && number_arg(value, 1, 1000, &n)) {
        lim.turn_requests = n;
    } else if (opt == "-q") {
        return size_arg(value, &lim.out_max);
    } else if (opt == "-m") {
        return size_arg(value, &lim.result_link_max);
    } else if (opt == "-M") {
        return size_arg(value, &lim.result_total_max);
    } else if (opt == "-B") {
        return size_arg(value, &lim.held_max);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// The pid file of -p: refused while it names a process that runs; written once the
// server listens (replaced whole, never written through a link), removed at exit.
class PidFile {
  public:
    // False (and *why) when another process holds it.
    bool claim(const std::string &path, std::string *why) {
        path_ = path;
        if (path_.empty()) return true;
        std::FILE *f = std::fopen(path_.c_str(), "r");
        if (f == nullptr) return true;
        long pid = 0;
        const bool read = std::fscanf(f, "%ld", &pid) == 1;
        std::fclose(f);
        if (read && pid > 0 && pid != getpid() &&
            (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
            *why = path_ + " names the running process " + std::to_string(pid);
            return false;
        }
        return true;
    }
    bool write(std::string *why) {
        if (path_.empty()) return true;
        const std::string temp = path_ + ".new";
        unlink(temp.c_str());
        const int fd =
            open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        const std::string text = std::to_string(getpid()) + "\n";
        const bool ok =
            fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) close(fd);
        if (!ok || rename(temp.c_str(), path_.c_str()) != 0) {
            *why = "cannot write the pid file " + path_ + ": " + std::strerror(errno);
            unlink(temp.c_str());
            return false;
        }
        written_ = true;
        return true;
    }
    ~PidFile() {
        if (written_) unlink(path_.c_str());
    }

  private:
    std::string path_;
    bool written_ = false;
};

int start(int argc, char **argv) REQUIRES(server_lock) {
    if (answer_info_option(argc, argv)) return 0;
    std::string path = "zt.db";
    std::string data_dir;
    std::string conninfo;  // the PostgreSQL store; none: SQLite
    std::string schema = "zt";
    std::string log_file;
    std::string pid_path;
    const char *name = "dbServer1";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-Q") {
            log_quiet(true);
            continue;
        }
        const bool valued = arg.size() == 2 && arg[0] == '-' && i + 1 < argc;
        const std::string value = valued ? argv[i + 1] : "";
        const std::string bad_value = arg + " " + value + ": ";
        if (valued) ++i;
        if (arg == "-f" && valued) {
            path = value;
        } else if (arg == "-U" && valued) {
            if (!allow_user(value)) return usage(bad_value + "no such user");
        } else if (arg == "-A" && valued) {
            if (!allow_host(value)) return usage(bad_value + "not a numeric address");
        } else if (arg == "-P" && valued) {
            conninfo = value;
        } else if (arg == "-c" && valued) {
            int count = 0;
            if (!number_arg(value.c_str(), 1, 10000, &count))
                return usage(bad_value + "not a number of connections from 1 to 10000");
            set_pg_connections(count);
        } else if (arg == "-s" && valued) {
            schema = value;
            if (!valid_name(schema)) return usage(bad_value + "letters, digits and _ only");
        } else if (arg == "-D" && valued) {
            data_dir = value;
        } else if (arg == "-l" && valued) {
            log_file = value;
        } else if (arg == "-p" && valued) {
            pid_path = value;
        } else if (arg == "-S" && valued) {
            if (value != "durable" && value != "relaxed")
                return usage(bad_value + "durable or relaxed");
            set_sqlite_durable(value == "durable");
        } else if (arg == "-t" && valued) {
            if (!seconds_arg(value.c_str(), 0, &g_server.lock_timeout_s))
                return usage(bad_value + "not a number of seconds from 0 to 86400");
        } else if (valued && std::string("LWknqmMB").find(arg[1]) != std::string::npos) {
            if (!limit_option(arg, value.c_str())) return usage(bad_value + "out of range");
        } else if (valued) {
            return usage("unknown option " + arg);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage(arg.size() == 2 ? "option " + arg + " needs a value"
                                         : "unknown option " + arg);
        } else if (i == argc - 1) {
            name = argv[i];
        } else {
            return usage("more than one port name: " + arg);
        }
    }
    if (!log_to(log_file))
        return cannot("cannot open the log file %s: %s", log_file.c_str(), std::strerror(errno));
    set_store_log([](const std::string &line) { log_line(LogKind::server, "%s", line.c_str()); });
    PidFile pid_file;
    if (std::string why; !pid_file.claim(pid_path, &why)) return cannot("%s", why.c_str());
    p_attr_t attr{};
    if (p_getaddrbyname(name, &attr) != 0)
        return cannot("cannot resolve %s: %s", name, qor_errstr());
    attr.r_role = P_ROLE_SERVER;
    attr.r_type = P_TYPE_STREAM;
    if (attr.r_backlog <= 0) attr.r_backlog = 16;
    attr.r_backlog = std::max(attr.r_backlog, 64);
    attr.r_timeout = g_server.limits.link_wait_ms;
    g_server.path = path;
    const bool own_dir = !data_dir.empty();
    if (int code = use_data_dir(own_dir ? data_dir : folder_of(path), own_dir); code != 0) {
        qor_errno = code;
        return cannot("cannot %s %s: %s", own_dir ? "use data directory" : "open database",
                      (own_dir ? data_dir : path).c_str(), qor_errstr());
    }
    std::map<std::string, TableDef> catalog;
    if (!conninfo.empty()) {
        std::string why;
        if (!usable_conninfo(conninfo, &why))
            return cannot("cannot use the PostgreSQL connection string: %s", why.c_str());
        if (int code = open_pg_store(conninfo, schema, &g_server.store, &g_server.admin, &catalog);
            code != 0) {
            qor_errno = code;
            return cannot("cannot open PostgreSQL schema %s: %s", schema.c_str(), qor_errstr());
        }
    } else if (int code = open_sqlite_store(path, &g_server.store, &g_server.admin, &catalog);
               code != 0) {
        qor_errno = code;
        if (code == os_code(EBUSY))
            return cannot("cannot open database %s: another server has it open", path.c_str());
        return cannot(code == kBadFile
                          ? "%s is not a zt database or its catalogue does not hold: %s"
                          : "cannot open database %s: %s",
                      path.c_str(), qor_errstr());
    }
    catalog_set(std::move(catalog));
    g_server.path = path = g_server.store->where();
    watch_store(*g_server.store);
    p_port_t *listener = p_open(&attr);
    if (listener == nullptr) {
        const std::string reason = qor_errstr();
        g_server.admin.reset();
        return cannot("cannot listen on %s: %s", name, reason.c_str());
    }
    if (std::string why; !pid_file.write(&why)) {
        p_close(listener);
        g_server.admin.reset();
        return cannot("%s", why.c_str());
    }
    g_server.table_head = addr_new(ObjKind::table_head, rdb::LIST_HEAD_SIZE);
    g_server.port_head = addr_new(ObjKind::port_head, rdb::LIST_HEAD_SIZE);

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);  // a clean shutdown rather than the runtime's exit
    action.sa_handler = on_hangup;
    sigaction(SIGHUP, &action, nullptr);  // the log is reopened, the server goes on
    std::signal(SIGPIPE, SIG_IGN);

    const std::string address = port::address_text(port::local_of(listener).r_addr);
    log_line(LogKind::server, "start: ztServer %s, %s store, listening on %s, database %s%s%s",
             ZT_VERSION, conninfo.empty() ? "SQLite" : "PostgreSQL", address.c_str(), path.c_str(),
             own_dir ? ", data directory " : "", own_dir ? data_dir.c_str() : "");
    std::printf("ztServer: listening on %s, database %s\n", address.c_str(), path.c_str());
    std::fflush(stdout);

    const int status = serve_forever(listener);
    log_line(LogKind::server, "%s: rolling back open transactions and closing the database",
             g_server.shutting_down ? "shutdown requested" : "terminated by a signal");
    shutdown_all();
    p_close(listener);
    log_line(LogKind::server, "stop: exit status %d", status);
    return status;
}

}  // namespace ztserver

// The server's records are the lock holder's from the first option read to the end.
int qor_main(int argc, char **argv) {
    ztserver::lock_server();
    const int status = ztserver::start(argc, argv);
    ztserver::unlock_server();
    return status;
}
