// A throwaway PostgreSQL cluster for end-to-end tests: initdb into a fresh folder, a
// free loopback port, its unix socket in the same folder, password authentication with
// the password in a passfile there, and everything removed at the end.  PostgreSQL does
// not run as root: when the tests do, the cluster's programs run as the user `nobody`
// and the folder belongs to that user.
//
// When PostgreSQL's programs cannot be found or the cluster does not start, `ready()`
// is false and `why()` says why, so that a test can skip with that reason.
//
// A cluster takes seconds to make, and a test run has many processes: one made once for
// the run (`PgCluster::keep`, by the test run's set-up step) is shared by naming the file
// that holds its folder in $ZT_PG_CLUSTER_FILE.  Each process then gets a fresh database
// of its own in it, dropped at the end, and leaves the cluster running.
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zt_e2e {

// A loopback port nobody listens on now (0 when none could be found).
inline int free_loopback_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

class PgCluster {
  public:
    // A cluster of this process's own.
    PgCluster() { ready_ = create() && start(); }
    // The run's cluster when $ZT_PG_CLUSTER_FILE names one that answers, else one of
    // this process's own.
    struct Shared {};
    explicit PgCluster(Shared) {
        ready_ = attach();
        if (!ready_) *this = PgCluster();
    }
    // Made for the whole run and left running: its folder is written to `path_file`.
    struct Keep {};
    PgCluster(Keep, const std::string &path_file) {
        ready_ = create() && start();
        keep_ = ready_;  // a cluster that did not come up is removed at once
        if (ready_) std::ofstream(path_file) << dir_ << "\n";
    }
    // The run's cluster named in `path_file`, to be stopped and removed.
    static bool stop_kept(const std::string &path_file) {
        PgCluster pg(Adopt{}, path_file);
        unlink(path_file.c_str());
        if (pg.dir_.empty()) return true;
        const bool stopped = pg.stop();
        std::system(("rm -rf '" + pg.dir_ + "'").c_str());
        return stopped;
    }
    ~PgCluster() {
        // A forked child that exits through exit() leaves the cluster to its creator.
        if (getpid() != creator_ || keep_) return;
        if (attached_) {
            drop_database();
            return;
        }
        stop();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(PgCluster &&other) noexcept {
        std::swap(bindir_, other.bindir_);
        std::swap(dir_, other.dir_);
        std::swap(passfile_, other.passfile_);
        std::swap(password_, other.password_);
        std::swap(database_, other.database_);
        std::swap(uid_, other.uid_);
        std::swap(gid_, other.gid_);
        std::swap(port_, other.port_);
        std::swap(ready_, other.ready_);
        std::swap(running_, other.running_);
        std::swap(attached_, other.attached_);
        std::swap(keep_, other.keep_);
        std::swap(why_, other.why_);
        return *this;
    }

    bool ready() const { return ready_; }
    const std::string &why() const { return why_; }
    // A connection string of the cluster's database for the user `zt`, with no password:
    // that comes from passfile().
    std::string conninfo() const {
        return "host=" + dir_ + " port=" + std::to_string(port_) + " dbname=" + database_ +
               " user=zt";
    }
    // The same over TCP on loopback.
    std::string tcp_conninfo() const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database_ + " user=zt";
    }
    const std::string &passfile() const { return passfile_; }
    // The path of one of PostgreSQL's programs (psql ...).
    std::string bin(const char *name) const { return bindir_ + "/" + name; }
    const std::string &dir() const { return dir_; }
    int port() const { return port_; }

    // Stops and starts the server of the cluster (its data stays): for the tests of a
    // database that goes away under a running front-end.
    bool stop() {
        // The run's cluster is not this process's to stop: others are using it.
        if (attached_) return false;
        if (!running_) return true;
        running_ = !run_pg({bin("pg_ctl"), "stop", "-w", "-m", "fast", "-D", data()});
        return !running_;
    }
    bool start() {
        if (running_) return true;
        // A throwaway cluster outlives no crash of the machine, so its commits need not
        // wait for the disk (as initdb's files did not): a stop and start keep them.
        const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                                    " -c listen_addresses=127.0.0.1 -c max_connections=200" +
                                    " -c fsync=off";
        running_ = run_pg({bin("pg_ctl"), "start", "-w", "-t", "60", "-D", data(), "-l",
                           dir_ + "/server.log", "-o", options});
        if (!running_) why_ = "the PostgreSQL server did not start: " + output_;
        return running_;
    }

    // Runs SQL through psql as `zt` (the password from the passfile); true when it ran,
    // its output (rows unaligned, without headers) in *out.
    bool psql(const std::string &sql, std::string *out = nullptr) {
        const bool ok = run_pg({bin("psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d",
                                conninfo(), "-c", sql},
                               true);
        if (out != nullptr) *out = output_;
        return ok;
    }

    // The client backends of this database (the cluster may be shared) but the
    // front-end's listener and the asking one.
    int client_backends() {
        std::string out;
        psql(
            "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"
            " AND pid <> pg_backend_pid() AND datname = current_database()"
            " AND query NOT LIKE 'LISTEN%'",
            &out);
        return std::atoi(out.c_str());
    }
    // The client backend of this database that ran the latest statement, besides the
    // front-end's listener; -1 when there is none.
    pid_t latest_backend() {
        std::string out;
        psql(
            "SELECT pid FROM pg_stat_activity WHERE backend_type = 'client backend'"
            " AND pid <> pg_backend_pid() AND datname = current_database()"
            " AND query NOT LIKE 'LISTEN%' ORDER BY query_start DESC LIMIT 1",
            &out);
        const pid_t pid = std::atoi(out.c_str());
        return pid > 0 ? pid : -1;
    }

  private:
    struct Adopt {};
    // The cluster whose folder `path_file` names, as its maker left it (running).
    PgCluster(Adopt, const std::string &path_file) {
        std::ifstream(path_file) >> dir_;
        if (dir_.empty()) return;
        std::ifstream info(dir_ + "/info");
        if (!(info >> bindir_ >> port_ >> uid_ >> gid_)) {
            dir_.clear();
            return;
        }
        passfile_ = dir_ + "/pgpass";
        running_ = true;
        keep_ = true;  // its removal is stop_kept's
    }

    // The run's cluster and a fresh database in it; false (and nothing changed that
    // matters) when there is none or it does not answer.
    bool attach() {
        const char *file = std::getenv("ZT_PG_CLUSTER_FILE");
        if (file == nullptr || *file == '\0') return false;
        PgCluster run(Adopt{}, file);
        if (run.dir_.empty()) return false;
        static int made = 0;
        const std::string database =
            "zt_" + std::to_string(getpid()) + "_" + std::to_string(made++);
        if (!run.run_pg({run.bin("createdb"), "-h", run.dir_, "-p", std::to_string(run.port_), "-U",
                         "zt", database},
                        true))
            return false;
        bindir_ = run.bindir_;
        dir_ = run.dir_;
        passfile_ = run.passfile_;
        port_ = run.port_;
        uid_ = run.uid_;
        gid_ = run.gid_;
        database_ = database;
        running_ = true;
        attached_ = true;
        return true;
    }
    void drop_database() {
        // Other processes' databases are theirs; a server of this one that is still
        // connected is cut off with it.
        const std::string own = database_;
        database_ = "postgres";
        psql("DROP DATABASE IF EXISTS \"" + own + "\" WITH (FORCE)");
    }

    // The folder of PostgreSQL's programs: $ZT_PG_BINDIR, else Debian's newest.
    static std::string find_bindir() {
        if (const char *dir = std::getenv("ZT_PG_BINDIR"); dir != nullptr && *dir != '\0')
            return dir;
        glob_t g{};
        std::string found;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
            std::vector<std::string> all(g.gl_pathv, g.gl_pathv + g.gl_pathc);
            std::sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
                return std::atoi(a.c_str() + 20) < std::atoi(b.c_str() + 20);
            });
            found = all.back().substr(0, all.back().size() - 7);
        }
        globfree(&g);
        return found;
    }

    static std::string fresh_password() {
        std::random_device random;
        std::string out = "zt";
        for (int i = 0; i < 4; ++i) out += std::to_string(random());
        return out;
    }

    std::string data() const { return dir_ + "/data"; }

    bool create() {
        bindir_ = find_bindir();
        if (bindir_.empty() || access(bin("initdb").c_str(), X_OK) != 0) {
            why_ = "PostgreSQL not found (initdb; set ZT_PG_BINDIR or run scripts/setup-deps)";
            return false;
        }
        if (getuid() == 0) {
            const passwd *pw = getpwnam("nobody");
            if (pw == nullptr) {
                why_ = "no user 'nobody' to run PostgreSQL as";
                return false;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
        // Not under $TMPDIR's private folders: the cluster's user must reach it.
        char pattern[] = "/tmp/zt-pg-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            why_ = "cannot make a folder for the cluster";
            return false;
        }
        dir_ = pattern;
        const std::string pwfile = dir_ + "/pw";
        passfile_ = dir_ + "/pgpass";
        {
            std::ofstream(pwfile) << password_ << "\n";
            // host:port:database:user:password; the socket folder is the host of a
            // unix-socket connection.
            std::ofstream pass(passfile_);
            pass << dir_ << ":*:*:zt:" << password_ << "\n"
                 << "127.0.0.1:*:*:zt:" << password_ << "\n";
        }
        chmod(passfile_.c_str(), 0600);
        if (uid_ != 0) {
            for (const std::string &p : {dir_, pwfile, passfile_})
                if (chown(p.c_str(), uid_, gid_) != 0) {
                    why_ = "cannot hand the cluster's folder to 'nobody'";
                    return false;
                }
        }
        port_ = free_loopback_port();
        if (!run_pg({bin("initdb"), "-D", data(), "-U", "zt", "-A", "scram-sha-256",
                     "--pwfile=" + pwfile, "-E", "UTF8", "--locale=C", "--no-sync"})) {
            why_ = "initdb failed: " + output_;
            return false;
        }
        unlink(pwfile.c_str());
        // What the processes that share the cluster need besides the passfile.
        std::ofstream(dir_ + "/info") << bindir_ << "\n"
                                      << port_ << "\n"
                                      << uid_ << "\n"
                                      << gid_ << "\n";
        if (!start()) return false;
        // A database of the tests' own, as a user's would be.
        if (!run_pg({bin("createdb"), "-h", dir_, "-p", std::to_string(port_), "-U", "zt", "zt"},
                    true)) {
            why_ = "createdb failed: " + output_;
            return false;
        }
        return true;
    }

    // Runs a PostgreSQL program (as the cluster's user when we are root), its output
    // (standard output and error) in output_; true when it exited 0.
    bool run_pg(const std::vector<std::string> &argv, bool as_client = false) {
        int out[2];
        output_.clear();
        if (pipe(out) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            if (uid_ != 0 && !as_client) {
                if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0)
                    _exit(126);
            }
            if (chdir(dir_.c_str()) != 0) _exit(126);
            setenv("PGPASSFILE", passfile_.c_str(), 1);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        close(out[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string bindir_;
    std::string dir_;
    std::string passfile_;
    // Made afresh for every cluster: it lives only in the cluster's own folder.
    std::string password_ = fresh_password();
    pid_t creator_ = getpid();
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string database_ = "zt";
    int port_ = 0;
    bool ready_ = false;
    bool running_ = false;
    bool attached_ = false;  // a database of this process's own in the run's cluster
    bool keep_ = false;      // the cluster outlives this object
    std::string why_;
    std::string output_;
};

}  // namespace zt_e2e
