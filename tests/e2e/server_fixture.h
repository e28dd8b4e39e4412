// A real ztServer for end-to-end tests: started on a free loopback port with a fresh
// database in a temporary directory, named through an environment variable (the port
// name resolves through a variable of that name), and stopped at the end.
//
// The test binary must define ZT_SERVER_PATH, the path of the ztServer program.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pg_cluster.h"
#include "runtime/qor.h"
#include "test_support.h"
#include "transport/port.h"

namespace zt_e2e {

// The client side of the process: the runtime state a program has after its prologue.
inline void init_client_process(const char *prog) {
    qor_init_embedded(prog);
    _dl_init(&_p_port_list);
}

// The store the servers of this process use: ZT_TEST_STORE=postgresql runs them on one
// throwaway PostgreSQL cluster (each server in a schema of its own; the test run's
// cluster when there is one), else on SQLite.
inline bool on_postgresql() {
    const char *store = std::getenv("ZT_TEST_STORE");
    return store != nullptr && std::string(store) == "postgresql";
}
inline PgCluster &shared_cluster() {
    static PgCluster cluster{PgCluster::Shared{}};
    return cluster;
}
// Why a test of the PostgreSQL store alone, that `does` what it says, cannot run here;
// empty when the servers run on PostgreSQL and the cluster is up.
inline std::string postgresql_missing(const std::string &does) {
    if (!on_postgresql()) return does + " (ZT_TEST_STORE=postgresql)";
    return shared_cluster().ready() ? std::string() : shared_cluster().why();
}

// A test of what only the SQLite store has (its files, its data directory, restarts by
// file name) says so and is skipped on PostgreSQL.
#define ZT_SQLITE_ONLY(why)                                                     \
    do {                                                                        \
        if (zt_e2e::on_postgresql()) GTEST_SKIP() << "SQLite store only: " why; \
    } while (0)

class ServerProcess {
  public:
    // `name` is the port name clients use; `args` are extra options before it.  On
    // PostgreSQL, `schema` names the schema to serve (another server's, for a second
    // front-end on the same tables); empty, one of its own.
    explicit ServerProcess(std::string name = "ZTTEST", std::vector<std::string> args = {},
                           std::string schema = {})
        : name_(std::move(name)), args_(std::move(args)), db_(dir_.file("zt.db")) {
        if (!schema.empty()) schema_ = std::move(schema);
        start();
    }
    ~ServerProcess() { kill_now(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the server on the same database (again); false when it did not get ready.
    bool start() {
        if (pid_ > 0) return true;
        int out[2];
        if (pipe(out) != 0) return false;
        // A restarted server takes the port it had, so that clients keep their name.
        const std::string where = "127.0.0.1:" + std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            // Its log and its errors, kept across restarts for the test to read.
            const int log = open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log >= 0) dup2(log, 2);
            setenv(name_.c_str(), where.c_str(), 1);
            std::vector<std::string> argv = {ZT_SERVER_PATH, "-f", db_};
            if (on_postgresql()) {
                setenv("PGPASSFILE", shared_cluster().passfile().c_str(), 1);
                argv.insert(argv.end(), {"-P", shared_cluster().conninfo(), "-s", schema_});
            }
            argv.insert(argv.end(), args_.begin(), args_.end());
            argv.push_back(name_);
            std::vector<char *> raw;
            for (std::string &a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(out[1]);
        ready_line_ = read_line(out[0]);
        close(out[0]);
        const std::size_t colon = ready_line_.rfind(':', ready_line_.find(','));
        if (ready_line_.rfind("ztServer: listening on ", 0) != 0 || colon == std::string::npos) {
            // What it said on standard error instead (written before its standard output
            // closed): the reason it did not start.
            ready_line_ = last_error_line();
            return false;
        }
        port_ = std::atoi(ready_line_.c_str() + colon + 1);
        setenv(name_.c_str(), ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
        return port_ > 0;
    }

    // SIGTERM and the exit status (-1 when it did not exit by itself).
    int stop() { return end(SIGTERM); }
    int interrupt() { return end(SIGINT); }
    void kill_now() { end(SIGKILL); }
    // Waits for an exit that a request caused (shutdown).
    // A server that should end but goes on (it started when it should have refused, or
    // hangs in its shutdown) is killed after kExitBoundMs and answers kDidNotExit, so the
    // test fails rather than waits for ever.
    static constexpr int kDidNotExit = -2;
    static constexpr int kExitBoundMs = 60000;
    int wait_exit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        int waited_ms = 0;
        pid_t got = 0;
        while ((got = waitpid(pid_, &status, WNOHANG)) == 0 && waited_ms < kExitBoundMs) {
            poll(nullptr, 0, 10);
            waited_ms += 10;
        }
        if (got == 0) {
            ::kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return kDidNotExit;
        }
        pid_ = -1;
        return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

    const std::string &name() const { return name_; }
    const std::string &db_path() const { return db_; }
    const std::string &schema() const { return schema_; }
    // The database as the server names it (ready line, ztInfo).
    std::string database() const { return on_postgresql() ? "postgresql schema " + schema_ : db_; }
    const std::string &dir() const { return dir_.path(); }
    // The listening line, or the error the server ended with instead.
    const std::string &ready_line() const { return ready_line_; }
    // What the server wrote on standard error (its log) so far.
    std::string log() const { return zt_test::read_file(log_path()); }
    std::string log_path() const { return dir_.file("server.log"); }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    static int &next_schema() {
        static int n = 0;
        return n;
    }
    int end(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        return wait_exit();
    }
    std::string last_error_line() const {
        const std::string text = log();
        std::string found;
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (text.compare(at, 10, "ztServer: ") == 0) found = text.substr(at, end - at);
            at = end + 1;
        }
        return found;
    }
    static std::string read_line(int fd) {
        std::string line;
        char c;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }

    zt_test::TempDir dir_;
    std::string name_;
    std::vector<std::string> args_;
    std::string db_;
    // A schema of this server's own in the shared cluster, kept across restarts.
    std::string schema_ = "t" + std::to_string(getpid()) + "_" + std::to_string(next_schema()++);
    std::string ready_line_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zt_e2e
