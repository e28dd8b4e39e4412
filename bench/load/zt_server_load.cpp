// zt_server_load SERVER CLIENTS SECONDS HOSTILE SERVER_PID: CLIENTS well-behaved clients
// (one process each) insert, find and select on one table for SECONDS, while, when
// HOSTILE is 1, peers that stall, never read, flood or hoard results run beside them;
// when it is 2, 2,000 connections come at once, each sends its link request and then
// stays idle (the well-behaved clients' own links are then timed too); when it is 3, 32
// links pipeline requests and never read a reply (from 5 s before the measured run on);
// when it is 4, CLIENTS is a number of links (up to 100 to a process), each of which
// inserts a record and finds in turn for SECONDS: the line then also says how many links
// were refused and the most threads the server had.
// Prints one line: throughput, the 99th percentile and slowest latency of the
// well-behaved clients, their errors, the rows acknowledged but not stored, the server's
// processor time per operation of the well-behaved clients over the measured run, and its
// peak resident memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sql/sql.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRecSize = 36;  // NAME STRING(10), ID INT, VAL LONG after the record header

rdb_item_t item(const char *name, int type, int len) {
    rdb_item_t it{};
    std::strncpy(it.name, name, sizeof it.name - 1);
    it.type = type;
    it.len = len;
    return it;
}

// What one well-behaved client reports through its pipe.
struct Report {
    long ops = 0;
    long errors = 0;
    long acked = 0;  // rows the server acknowledged
    long latency_count = 0;
};

// One operation, begun at `start`, done.
void took(Report &r, std::vector<uint32_t> &micros, Clock::time_point start, bool ok) {
    micros.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    ++r.ops;
    if (!ok) ++r.errors;
}

// The counts, then each operation's time: 0, or the exit code of a client that could not
// say.
int send_report(int out, Report &r, const std::vector<uint32_t> &micros) {
    r.latency_count = static_cast<long>(micros.size());
    if (write(out, &r, sizeof r) != sizeof r) return 3;
    const auto bytes = static_cast<ssize_t>(micros.size() * sizeof(uint32_t));
    return write(out, micros.data(), static_cast<size_t>(bytes)) == bytes ? 0 : 4;
}

bool g_time_links = false;

int well_behaved(const char *server, int index, Clock::time_point end, int out) {
    const auto linking = Clock::now();
    rdb_link_t *link = rdb_link("CLIENT", server);
    if (link == nullptr) return 1;
    rdb_table_t *t = rdb_open(link, "load");
    if (t == nullptr) return 2;
    Report r;
    std::vector<uint32_t> micros;
    if (g_time_links)
        micros.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - linking).count()));
    std::vector<uint8_t> records(10 * kRecSize), found(100 * kRecSize);
    int32_t next_id = index * 1000000;
    for (long n = 0; Clock::now() < end; ++n) {
        const auto start = Clock::now();
        bool ok = true;
        switch (n % 3) {
            case 0: {
                for (int i = 0; i < 10; ++i) {
                    uint8_t *rec = records.data() + i * kRecSize;
                    const int32_t id = next_id + i;
                    const int64_t val = id;
                    rdb_set(t, rec, "NAME", "bench");
                    rdb_set(t, rec, "ID", &id);
                    rdb_set(t, rec, "VAL", &val);
                }
                ok = rdb_insert(t, 10, records.data(), 0, nullptr, 0) == 0;
                if (ok) {
                    r.acked += 10;
                    next_id += 10;
                }
                break;
            }
            case 1:
                ok = rdb_rewind(t) == 0 && rdb_find(t, 100, found.data(), 0) >= 0;
                break;
            default: {
                const std::string q =
                    "select * from load where ID = " + std::to_string(next_id - 1) + ";";
                rdb_table_t *res = sql_query(link, q.c_str());
                ok = res != nullptr;
                if (res != nullptr) sql_close(res);
                break;
            }
        }
        took(r, micros, start, ok);
    }
    if (int code = send_report(out, r, micros); code != 0) return code;
    rdb_close(t);
    rdb_unlink(link);
    return 0;
}

// `count` links made at once, then each in turn inserting a record or finding, until
// `end`; a link the server refused counts as an error.
int many_links(const char *server, int index, int count, Clock::time_point end, int out) {
    Report r;
    std::vector<uint32_t> micros;
    std::vector<std::pair<rdb_link_t *, rdb_table_t *>> links;
    for (int i = 0; i < count; ++i) {
        rdb_link_t *link = rdb_link("CLIENT", server);
        rdb_table_t *t = link != nullptr ? rdb_open(link, "load") : nullptr;
        if (t == nullptr) {
            ++r.errors;
            if (link != nullptr) rdb_unlink(link);
            continue;
        }
        links.emplace_back(link, t);
    }
    std::vector<uint8_t> rec(kRecSize), found(10 * kRecSize);
    int32_t id = index * 1000000;
    for (long n = 0; Clock::now() < end && !links.empty(); ++n) {
        rdb_table_t *t = links[static_cast<std::size_t>(n) % links.size()].second;
        const auto start = Clock::now();
        bool ok = true;
        if ((n / static_cast<long>(links.size())) % 2 == 0) {
            const int64_t val = id;
            rdb_set(t, rec.data(), "NAME", "many");
            rdb_set(t, rec.data(), "ID", &id);
            rdb_set(t, rec.data(), "VAL", &val);
            ok = rdb_insert(t, 1, rec.data(), 0, nullptr, 0) == 0;
            if (ok) {
                ++r.acked;
                ++id;
            }
        } else {
            ok = rdb_rewind(t) == 0 && rdb_find(t, 10, found.data(), 0) >= 0;
        }
        took(r, micros, start, ok);
    }
    if (int code = send_report(out, r, micros); code != 0) return code;
    for (auto [link, t] : links) {
        rdb_close(t);
        rdb_unlink(link);
    }
    return 0;
}

// A number of a process's status (its line `key`, as "Threads:"); -1 when it cannot be
// read.
long status_value(const char *pid, const char *key) {
    std::ifstream in(std::string("/proc/") + pid + "/status");
    std::string word;
    while (in >> word) {
        long value = 0;
        if (word == key && in >> value) return value;
        std::getline(in, word);
    }
    return -1;
}

// The threads of a process now; -1 when it cannot be read.
int threads_of(const char *pid) {
    return static_cast<int>(status_value(pid, "Threads:"));
}

// ---------------------------------------------------------------------------------
// Hostile peers on raw sockets, each run until killed.

int raw_connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::vector<uint8_t> packet(int32_t kind, int32_t type, int32_t cmd, int32_t body) {
    p_head_t h{};
    h.h_tag = P_HEAD_TAG;
    h.h_kind = kind;
    h.h_len = body;
    h.h_type = type;
    h.h_cmd = cmd;
    std::vector<uint8_t> b(port::HEAD_SIZE + static_cast<size_t>(std::max(body, 0)));
    port::put_head(b.data(), h);
    return b;
}

// A connection linked at the transport level, as p_connect leaves it.
int raw_linked(int port) {
    const int fd = raw_connect(port);
    if (fd < 0) return -1;
    auto req = packet(P_KIND_REQUEST, P_LINK_TYPE, P_LINK_CONNECT, 152);
    uint8_t reply[192];
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        recv(fd, reply, sizeof reply, MSG_WAITALL) != sizeof reply) {
        close(fd);
        return -1;
    }
    return fd;
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Connections that send nothing, half a header, or a header one byte at a time.
[[noreturn]] void stalling(int port) {
    const auto head = packet(P_KIND_REQUEST, RDB_FAMILY, RDB_INSERT, 64 << 20);
    for (;;) {
        std::vector<int> fds;
        for (int i = 0; i < 6; ++i) fds.push_back(raw_connect(port));
        const int half = raw_linked(port);
        if (half >= 0) send(half, head.data(), 20, MSG_NOSIGNAL);
        const int dribble = raw_linked(port);
        for (size_t i = 0; i < 40 && dribble >= 0; ++i) {
            if (send(dribble, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
            sleep_ms(400);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        if (half >= 0) close(half);
        if (dribble >= 0) close(dribble);
    }
}

// Links as a client does, then pipelines dumps and never reads a reply (not even the
// link's); starts again once cut.  Without its database link request the server would
// refuse the first dump and cut it: it would churn connections instead of holding
// replies.
[[noreturn]] void never_reading(int port) {
    const auto link = packet(P_KIND_REQUEST, RDB_FAMILY, RDB_LINK, 104);
    const auto dump = packet(P_KIND_REQUEST, RDB_FAMILY, RDB_DUMP_INF, 0);
    for (;;) {
        const int fd = raw_linked(port);
        if (fd >= 0 && send(fd, link.data(), link.size(), MSG_NOSIGNAL) > 0) {
            while (send(fd, dump.data(), dump.size(), MSG_NOSIGNAL) > 0) {
            }
        }
        if (fd >= 0) close(fd);
        sleep_ms(100);
    }
}

// Streams list requests as fast as it can, reading whatever comes back.
[[noreturn]] void flooding(int port) {
    std::vector<uint8_t> burst;
    for (int i = 0; i < 256; ++i) {
        const auto req = packet(P_KIND_REQUEST, RDB_FAMILY, RDB_LIST, 0);
        burst.insert(burst.end(), req.begin(), req.end());
    }
    for (;;) {
        const int fd = raw_linked(port);
        if (fd < 0) {
            sleep_ms(100);
            continue;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        uint8_t sink[65536];
        size_t at = 0;
        for (;;) {
            const ssize_t k = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
            if (k < 0 && errno != EAGAIN) break;
            if (k > 0) at = (at + static_cast<size_t>(k)) % burst.size();
            ssize_t got;
            while ((got = recv(fd, sink, sizeof sink, 0)) > 0) {
            }
            if (got == 0) break;
            // Waits for the server rather than spinning: the peer costs the server, not
            // the machine.
            pollfd q{fd, static_cast<short>(POLLIN | POLLOUT), 0};
            poll(&q, 1, 100);
        }
        close(fd);
    }
}

// `count` connections, each linked and with its database link request sent as soon as
// it is made, then idle until killed.
[[noreturn]] void idle_links(int port, int count) {
    const auto link = packet(P_KIND_REQUEST, RDB_FAMILY, RDB_LINK, 104);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        const int fd = raw_linked(port);
        if (fd < 0) continue;
        send(fd, link.data(), link.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    for (;;) pause();
}

// Keeps 40 SELECT results of the table open.
[[noreturn]] void hoarding(const char *server) {
    rdb_link_t *link = rdb_link("CLIENT", server);
    for (int i = 0; i < 40 && link != nullptr; ++i) sql_execute(link, "select * from load;");
    for (;;) pause();
}

pid_t spawn(auto body) {
    const pid_t pid = fork();
    if (pid == 0) body();
    return pid;
}

double percentile(std::vector<uint32_t> &v, double p) {
    if (v.empty()) return 0;
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
    return v[at] / 1000.0;
}

long peak_rss_kib(const char *pid) {
    return status_value(pid, "VmHWM:");
}

// A process's user and system time so far in microseconds; -1 when it cannot be read.
double cpu_us(const char *pid) {
    std::ifstream in(std::string("/proc/") + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = text.rfind(')');  // the name may hold spaces
    if (name_end == std::string::npos) return -1;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    // After the name: state is field 3, utime 14, stime 15.
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (argc < 6) {
        std::printf("usage: zt_server_load SERVER CLIENTS SECONDS HOSTILE SERVER_PID\n");
        return 1;
    }
    const char *server = argv[1];
    const int clients = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    const int mode = std::atoi(argv[4]);
    const bool hostile = mode == 1;
    const bool idle = mode == 2;
    const bool unread = mode == 3;
    const bool many = mode == 4;
    g_time_links = idle;
    p_attr_t where{};
    if (p_getaddrbyname(server, &where) != 0) return 1;
    const int port = ntohs(where.r_addr.a_sin.sin_port);

    rdb_link_t *link = rdb_link("CLIENT", server);
    if (link == nullptr) return 1;
    rdb_item_t items[] = {item("NAME", STRING, 10), item("ID", INT, 4), item("VAL", LONG, 8)};
    rdb_table_t *t = rdb_create(link, "load", 1000, 3, items);
    if (t == nullptr) return 1;
    {
        // Some rows for the hoarders' results and the finds.
        std::vector<uint8_t> seed(1000 * kRecSize, 0);
        for (int round = 0; round < 24; ++round)
            if (rdb_insert(t, 1000, seed.data(), 0, nullptr, 0) != 0) return 1;
    }
    const long seeded = rdb_number(t, 1);

    std::vector<pid_t> peers;
    if (hostile) {
        peers.push_back(spawn([port] { stalling(port); }));
        peers.push_back(spawn([port] { never_reading(port); }));
        peers.push_back(spawn([port] { flooding(port); }));
        peers.push_back(spawn([server] { hoarding(server); }));
        // The hoarder's 40 selects are made before the measured run.
        sleep_ms(3000);
    }
    if (idle) {
        // 2,000 at once: from several processes, as many clients would.
        constexpr int kIdleProcesses = 20, kIdleEach = 100;
        for (int i = 0; i < kIdleProcesses; ++i)
            peers.push_back(spawn([port] { idle_links(port, kIdleEach); }));
    }
    if (unread) {
        for (int i = 0; i < 32; ++i) peers.push_back(spawn([port] { never_reading(port); }));
        // Their sockets and queues fill before the measured run: what is measured is the
        // service beside peers that have stopped reading, not the start of their flood.
        sleep_ms(5000);
    }
    const double cpu_before = cpu_us(argv[5]);
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::pair<pid_t, int>> workers;
    constexpr int kLinksEach = 100;
    const int processes = many ? (clients + kLinksEach - 1) / kLinksEach : clients;
    for (int c = 0; c < processes; ++c) {
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            _exit(many ? many_links(server, c + 1, std::min(kLinksEach, clients - c * kLinksEach),
                                    end, fds[1])
                       : well_behaved(server, c + 1, end, fds[1]));
        }
        close(fds[1]);
        workers.emplace_back(pid, fds[0]);
    }
    // The server's threads, looked at while the clients run.
    std::atomic<bool> sampling{true};
    std::atomic<int> most_threads{threads_of(argv[5])};
    std::thread sampler([&] {
        while (sampling) {
            most_threads = std::max(most_threads.load(), threads_of(argv[5]));
            sleep_ms(50);
        }
    });
    Report total;
    std::vector<uint32_t> micros;
    for (auto [pid, fd] : workers) {
        Report r;
        if (read(fd, &r, sizeof r) == sizeof r) {
            std::vector<uint32_t> mine(static_cast<size_t>(r.latency_count));
            const auto bytes = static_cast<ssize_t>(mine.size() * sizeof(uint32_t));
            ssize_t got = 0;
            while (got < bytes) {
                const ssize_t k = read(fd, reinterpret_cast<char *>(mine.data()) + got,
                                       static_cast<size_t>(bytes - got));
                if (k <= 0) break;
                got += k;
            }
            micros.insert(micros.end(), mine.begin(), mine.end());
            total.ops += r.ops;
            total.errors += r.errors;
            total.acked += r.acked;
        } else {
            total.errors += 1;  // a client that could not even report
        }
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    sampling = false;
    sampler.join();
    const double cpu_used = cpu_us(argv[5]) - cpu_before;
    for (pid_t pid : peers) kill(pid, SIGKILL);
    for (pid_t pid : peers) waitpid(pid, nullptr, 0);
    const long stored = rdb_number(t, 1) - seeded;
    const long peak = peak_rss_kib(argv[5]);
    if (many) {
        std::printf(
            "%4d links  %8.0f ops/s  p99 %8.2f ms  max %8.2f ms  errors %ld  lost %ld"
            "  server threads at most %d  server peak RSS %ld MiB\n",
            clients, static_cast<double>(total.ops) / seconds, percentile(micros, 0.99),
            percentile(micros, 1.0), total.errors, total.acked - stored, most_threads.load(),
            peak / 1024);
        return 0;
    }
    std::printf(
        "%3d clients  hostile %-4s  %8.0f ops/s  p99 %8.2f ms  max %8.2f ms  errors %ld"
        "  lost %ld  server CPU %6.1f us/op  server peak RSS %ld MiB\n",
        clients,
        idle      ? "idle"
        : unread  ? "32nr"
        : hostile ? "yes"
                  : "no",
        static_cast<double>(total.ops) / seconds, percentile(micros, 0.99), percentile(micros, 1.0),
        total.errors, total.acked - stored,
        total.ops > 0 ? cpu_used / static_cast<double>(total.ops) : 0.0, peak / 1024);
    return 0;
}
