// What a careless administrator or another local user cannot do to a server's database:
// lose an acknowledged commit to an operating-system crash, run a second server on the
// same file, hand it a file they can write, or plant objects of their own in its schema.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "server_test.h"

namespace server_test {
namespace {

// Starts real server processes under conditions they must refuse and checks how they react.
// Commits are counted as fsync calls through a preloaded library. A second server on a locked
// database file must exit naming the holder. Files with loose modes or foreign owners, and schemas
// holding objects the server did not make, must stop a start or a restart. Clients of every
// address family are admitted only as allowed users, and PostgreSQL connection failures must be
// reported by cause. run_server forks the server binary with both outputs piped back; the other
// tests use ServerProcess and a link to read a restart's error code.
constexpr int kBadFile = qor::code(M_RDB, 19);  // "invalid table-file type"
constexpr int kPermissionDenied = 13;
constexpr int kInUse = 16;

// Reads the whole file as bytes. A missing file gives an empty string, which counts as zero
// flushes below.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs statements on a SQLite file directly, without the server, and reports whether the open and
// every statement succeeded. sqlite3_exec stops at the first failing statement.
bool sqlite_run(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A server run to its end: what it wrote on both its outputs and its exit status.
struct ServerRun {
    std::string output;
    // Stays -1 when the pipe could not be made or when the server ended by a signal, including the
    // kill after a silent wait.
    int status = -1;
};

// Runs the server binary to its end. The address name ZTHARD is set to the loopback at port 0 and
// passed last, after the given options. Output is flushed before the fork so nothing buffered is
// written twice, and stdout and stderr share one pipe that is read until end of file.
ServerRun run_server(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        setenv("ZTHARD", "127.0.0.1:0", 1);
        args.insert(args.begin(), ZT_SERVER_PATH);
        args.push_back("ZTHARD");
        std::vector<char *> raw;
        for (std::string &a : args) raw.push_back(a.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    close(out[1]);
    ServerRun run;
    char buf[512];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // A server that did start would never end by itself: it is cut after a while.
        if (poll(&p, 1, 10000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // waitpid is retried after a signal interrupts it, so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------
// Flushes per commit, counted by a library loaded into the server before the C library.

class ScopedEnv {
  public:
    // Sets a variable for the object's lifetime and unsets it afterwards; an earlier value is not
    // restored. name_ keeps the caller's pointer, so the string must outlive the object, and the
    // tests pass literals. Copying is deleted so the unset runs once.
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    const char *name_;
};

// One commit-sync case: a label used as the test name, the server's options, and whether every
// acknowledged commit must reach disk.
struct SyncMode {
    const char *what;
    std::vector<std::string> args;
    bool durable;
};

class CommitSyncTest : public testing::TestWithParam<SyncMode> {
  protected:
    void SetUp() override {
        ZT_SQLITE_ONLY("flushes of the database file");
        zt_e2e::init_client_process("server_e2e_tests");
    }
    zt_test::TempDir dir_;
};

TEST_P(CommitSyncTest, EveryAcknowledgedWriteIsFlushedUnlessRelaxed) {
    const SyncMode &mode = GetParam();
    const std::string log = dir_.file("flushes");
    std::unique_ptr<zt_e2e::ServerProcess> server;
    {
        // The variables exist only while the server starts, so the forked server inherits them and
        // the test process is not preloaded afterwards.
        ScopedEnv preload("LD_PRELOAD", ZT_FSYNC_COUNTER_PATH);
        ScopedEnv where("ZT_FSYNC_LOG", log);
        // A sanitized server would otherwise refuse a library loaded before its runtime.
        ScopedEnv asan("ASAN_OPTIONS", "verify_asan_link_order=0");
        server = std::make_unique<zt_e2e::ServerProcess>("ZTTEST", mode.args);
    }
    ASSERT_GT(server->port(), 0) << server->ready_line();
    RawLink link(server->name());
    ASSERT_TRUE(link.ok());
    ASSERT_EQ(run_sql(link.port(), "create table t (id int);", 1).size(), 1u);
    // Flushes made while creating the table are discarded. The counter recreates the log on its
    // next write, so the size then counts only the writes below.
    unlink(log.c_str());
    constexpr int kWrites = 12;
    // Each round makes two acknowledged commits, a lone insert and a two-insert transaction: 24
    // commits over 12 rounds.
    for (int i = 0; i < kWrites; ++i) {
        // One write on its own, one transaction of two writes.
        const std::string one = "insert into t values (" + std::to_string(i) + ");";
        std::vector<Bytes> r = run_sql(link.port(), one, 1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(head(r[0]).h_err, 0);
        r = run_sql(link.port(), "begin;" + one + one + "commit;", 4);
        ASSERT_EQ(r.size(), 4u);
        ASSERT_EQ(head(r[3]).h_err, 0);
    }
    const std::size_t flushes = read_file(log).size();
    if (mode.durable) {
        // A durable mode flushes at least once per commit, so 24 commits need at least 24 flushes.
        EXPECT_GE(flushes, std::size_t{2 * kWrites}) << mode.what;
    } else {
        // Only a checkpoint flushes, and a few small commits make none.
        EXPECT_LT(flushes, std::size_t{kWrites}) << mode.what;
    }
    // In either mode the server must still answer a query after the writes.
    std::vector<Bytes> r = run_sql(link.port(), "select * from t;", 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, 0);
}

// The default is expected to behave like durable.
const SyncMode kSyncModes[] = {
    {"by_default", {}, true},
    {"durable", {"-S", "durable"}, true},
    {"relaxed", {"-S", "relaxed"}, false},
};

INSTANTIATE_TEST_SUITE_P(Modes, CommitSyncTest, testing::ValuesIn(kSyncModes),
                         [](const auto &info) { return std::string(info.param.what); });

TEST(CommitSyncOptionTest, AnUnknownModeIsAUsageError) {
    ZT_SQLITE_ONLY("a mode of the SQLite store");
    zt_test::TempDir dir;
    // An empty name, an unknown word, a wrong case and a near miss must each end with status 1 and
    // the usage line.
    for (const char *mode : {"", "fast", "FULL", "relaxed2"}) {
        const ServerRun run = run_server({"-f", dir.file("x.db"), "-S", mode});
        EXPECT_EQ(run.status, 1) << mode;
        EXPECT_TRUE(contains(run.output, "usage: ztServer")) << mode << ": " << run.output;
    }
}

// ---------------------------------------------------------------------------------
// One server per database file.

class OneServerPerFileTest : public ServerTest {
  protected:
    void SetUp() override {
        ZT_SQLITE_ONLY("a database file");
        ServerTest::SetUp();
    }
};

TEST_F(OneServerPerFileTest, ASecondServerOnTheFileExitsNamingTheHolder) {
    // The holder's own path and a `/./` spelling of the same file must both be refused, so the
    // refusal cannot hang on how the path is written.
    const std::string spellings[] = {server_->db_path(), server_->dir() + "/./zt.db"};
    for (const std::string &path : spellings) {
        const ServerRun run = run_server({"-f", path});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output, path + " is in use by another server (pid " +
                                             std::to_string(server_->pid()) + ")"))
            << run.output;
        // A refused server must exit before it reports listening.
        EXPECT_FALSE(contains(run.output, "listening")) << run.output;
    }
    // The first one still serves, and restarts on its own file.
    ASSERT_EQ(rdb_restart(link_, ""), 0) << qor_errstr();
    // Creating a table shows that the first server is serving again after its restart.
    rdb_table_t *t = create_people();
    ASSERT_NE(t, nullptr) << qor_errstr();
    rdb_close(t);
    // Its lock is held across the restart.
    EXPECT_EQ(run_server({"-f", server_->db_path()}).status, 1);
}

TEST_F(OneServerPerFileTest, ARestartOntoAnotherServersFileIsRefused) {
    zt_test::TempDir other_dir;
    // The other server is given the first server's directory with -D. A restart naming zt.db
    // therefore points at the file that server holds.
    zt_e2e::ServerProcess other("ZTOTHER", {"-f", other_dir.file("own.db"), "-D", server_->dir()});
    ASSERT_GT(other.port(), 0) << other.ready_line();
    rdb_link_t *link = rdb_link("CLIENT", other.name().c_str());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(rdb_restart(link, "zt.db"), -1);
    // The refusal carries kInUse in qor_errno.
    EXPECT_EQ(qor_errno, kInUse) << qor_errstr();
    // Still on its own database.
    uint8_t *list = nullptr;
    EXPECT_EQ(rdb_list(link, &list), 0) << qor_errstr();
    qor_free(list);
    // Once the holder is gone, the file is free.
    server_->stop();
    // Stopping the holder releases its lock, and the same restart then succeeds.
    EXPECT_EQ(rdb_restart(link, "zt.db"), 0) << qor_errstr();
    rdb_unlink(link);
}

// A killed server leaves nothing behind that holds the lock. The server started again must take
// the file and keep it, so a third start is refused.
TEST(OneServerPerFileRestartTest, AServerStartedAgainAfterAKillTakesItsFile) {
    ZT_SQLITE_ONLY("a database file");
    zt_e2e::init_client_process("server_e2e_tests");
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0);
    server.kill_now();
    ASSERT_TRUE(server.start()) << server.ready_line();
    EXPECT_EQ(run_server({"-f", server.db_path()}).status, 1);
}

// ---------------------------------------------------------------------------------
// Files another user made or may write.

struct Planted {
    const char *what;
    const char *suffix;  // of the database file's name
    mode_t mode;
    uid_t owner;  // 0: the server's own user
};

// Modes and owners the server must refuse: write bits for group or others, or an owner other than
// the server's user, on the database file or its -wal or -shm companion.
const Planted kPlanted[] = {
    {"own_file_writable_by_group", "", 0660, 0},  {"own_file_writable_by_others", "", 0606, 0},
    {"file_of_another_user", "", 0600, 65534},    {"log_writable_by_others", "-wal", 0666, 0},
    {"log_of_another_user", "-wal", 0600, 65534}, {"index_of_another_user", "-shm", 0644, 65534},
};

class PlantedFileTest : public testing::TestWithParam<Planted> {
  protected:
    void SetUp() override {
        ZT_SQLITE_ONLY("database files");
        // Giving a file to another user needs root. Cases that keep the test's own user run
        // without it.
        if (geteuid() != 0 && GetParam().owner != 0)
            GTEST_SKIP() << "giving a file away needs root";
        zt_e2e::init_client_process("server_e2e_tests");
    }
    // A database that holds, then the file of `p` given its owner and mode.
    static void plant(const std::string &db, const Planted &p) {
        // The catalogue table makes the file a database holding the server's catalogue. The file
        // is then set to 0600, so only the planted file's owner or mode is out of line.
        ASSERT_TRUE(sqlite_run(db,
                               "CREATE TABLE zt_catalog(name TEXT PRIMARY KEY, kind TEXT NOT"
                               " NULL, capacity INTEGER NOT NULL, recsize INTEGER NOT NULL,"
                               " ctime INTEGER, atime INTEGER, mtime INTEGER, view_sql TEXT);"));
        ASSERT_EQ(chmod(db.c_str(), 0600), 0);
        const std::string file = db + p.suffix;
        // A companion file is created with one zero byte. An empty suffix means the database file
        // itself is changed.
        if (std::string(p.suffix) != "") std::ofstream(file).put('\0');
        // An owner of 0 means the effective user running the test. The group argument of -1 leaves
        // the group as it is.
        const uid_t owner = p.owner != 0 ? p.owner : geteuid();
        ASSERT_EQ(chown(file.c_str(), owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(chmod(file.c_str(), p.mode), 0);
    }
    zt_test::TempDir dir_;
};

TEST_P(PlantedFileTest, StartRefusesIt) {
    const std::string db = dir_.file("planted.db");
    plant(db, GetParam());
    const ServerRun run = run_server({"-f", db});
    EXPECT_EQ(run.status, 1) << run.output;
    // The output must name the planted file as refused and say that the database could not be
    // opened.
    EXPECT_TRUE(contains(run.output, db + GetParam().suffix + " refused")) << run.output;
    EXPECT_TRUE(contains(run.output, "cannot open database " + db + ": Permission denied"))
        << run.output;
}

TEST_P(PlantedFileTest, RestartRefusesIt) {
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0);
    plant(server.dir() + "/planted.db", GetParam());
    rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
    ASSERT_NE(link, nullptr);
    // The restart fails with kPermissionDenied. The list call after it shows the server still
    // answers on its previous database.
    EXPECT_EQ(rdb_restart(link, "planted.db"), -1);
    EXPECT_EQ(qor_errno, kPermissionDenied) << qor_errstr();
    uint8_t *list = nullptr;
    EXPECT_EQ(rdb_list(link, &list), 0) << qor_errstr();
    qor_free(list);
    rdb_unlink(link);
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedFileTest, testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------
// Schemas holding what the server did not make.

// A database of one table T (ID INT) with a row, a view V of it, as the server makes them.
const char *const kOurs =
    "CREATE TABLE zt_catalog(name TEXT PRIMARY KEY, kind TEXT NOT NULL,"
    " capacity INTEGER NOT NULL, recsize INTEGER NOT NULL, ctime INTEGER, atime INTEGER,"
    " mtime INTEGER, view_sql TEXT);"
    "CREATE TABLE zt_items(tname TEXT NOT NULL, idx INTEGER NOT NULL,"
    " name TEXT NOT NULL, attr TEXT NOT NULL, type INTEGER NOT NULL, len INTEGER NOT NULL,"
    " size INTEGER NOT NULL, off INTEGER NOT NULL, PRIMARY KEY(tname, idx));"
    "INSERT INTO zt_catalog VALUES ('T', 'TABLE', 10, 20, 0, 0, 0, NULL);"
    "INSERT INTO zt_items VALUES ('T', 0, 'ID', 'int', 2, 4, 4, 12);"
    "INSERT INTO zt_items VALUES ('T', 1, 'N', 'int', 2, 4, 4, 16);"
    "CREATE TABLE \"d_T\"(slot INTEGER PRIMARY KEY, stat INTEGER NOT NULL, c0 INTEGER,"
    " c1 INTEGER);"
    "INSERT INTO \"d_T\" VALUES (0, 1, 7, 8);"
    "INSERT INTO zt_catalog VALUES ('V', 'VIEW', 0, 20, 0, 0, 0,"
    " 'SELECT slot, stat, c0, c1 FROM \"d_T\"');"
    "INSERT INTO zt_items VALUES ('V', 0, 'ID', 'int', 2, 4, 4, 12);"
    "INSERT INTO zt_items VALUES ('V', 1, 'N', 'int', 2, 4, 4, 16);"
    "CREATE VIEW \"d_V\"(slot, stat, c0, c1) AS SELECT slot, stat, c0, c1 FROM \"d_T\";";

struct Schema {
    const char *what;
    const char *change;  // empty: the schema is ours
};

// Each case appends one change to kOurs: a trigger, extra indexes, tables or views with no
// catalogue entry, a view and a table swapped, duplicate item names, or a missing catalogue or
// items column. Only "ours" adds nothing, and only it must open.
const Schema kSchemas[] = {
    {"ours", ""},
    {"trigger", "CREATE TRIGGER t_wipe AFTER INSERT ON \"d_T\" BEGIN DELETE FROM zt_catalog; END;"},
    {"index_on_data", "CREATE INDEX i_mine ON \"d_T\"(c0);"},
    {"index_on_catalogue", "CREATE INDEX i_cat ON zt_catalog(kind);"},
    {"table_of_no_entry", "CREATE TABLE spare(x);"},
    {"data_table_of_no_entry", "CREATE TABLE \"d_W\"(slot INTEGER PRIMARY KEY, stat INTEGER);"},
    {"view_of_no_entry", "CREATE VIEW \"d_X\" AS SELECT 1;"},
    {"view_in_place_of_a_table",
     "DROP TABLE \"d_T\"; CREATE VIEW \"d_T\"(slot, stat, c0, c1) AS SELECT 1, 1, 1, 1;"},
    {"table_in_place_of_a_view",
     "DROP VIEW \"d_V\"; CREATE TABLE \"d_V\"(slot INTEGER PRIMARY KEY, stat INTEGER, c0, c1);"},
    {"duplicate_item_names", "UPDATE zt_items SET name = 'ID' WHERE tname = 'T' AND idx = 1;"},
    {"catalogue_column_missing", "ALTER TABLE zt_catalog DROP COLUMN view_sql;"},
    {"items_column_missing", "ALTER TABLE zt_items DROP COLUMN attr;"},
};

class CraftedSchemaTest : public testing::TestWithParam<Schema> {
  protected:
    void SetUp() override {
        ZT_SQLITE_ONLY("schemas of a database file");
        zt_e2e::init_client_process("server_e2e_tests");
    }
    static void craft(const std::string &file, const Schema &s) {
        // The change is appended to kOurs and run as one statement list, so a change that SQLite
        // rejects fails the setup here.
        ASSERT_TRUE(sqlite_run(file, std::string(kOurs) + s.change)) << s.what;
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    }
    static bool ours(const Schema &s) { return std::string(s.change).empty(); }
    zt_test::TempDir dir_;
};

TEST_P(CraftedSchemaTest, StartOpensOnlyOurOwnSchema) {
    const Schema &s = GetParam();
    const std::string file = dir_.file("crafted.db");
    craft(file, s);
    zt_e2e::ServerProcess server("ZTTEST", {"-f", file});
    if (ours(s)) {
        ASSERT_GT(server.port(), 0) << server.ready_line();
        RawLink link(server.name());
        ASSERT_TRUE(link.ok());
        // Written through the table, read through the view.
        ASSERT_EQ(run_sql(link.port(), "insert into T values (9, 10);", 1).size(), 1u);
        std::vector<Bytes> r = run_sql(link.port(), "select * from V;", 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(head(r[0]).h_err, 0);
    } else {
        // For every crafted case the server must not come up on the file.
        expect_refused_database(server, file);
    }
}

TEST_P(CraftedSchemaTest, RestartOpensOnlyOurOwnSchema) {
    const Schema &s = GetParam();
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0);
    craft(server.dir() + "/crafted.db", s);
    rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
    ASSERT_NE(link, nullptr);
    const int rc = rdb_restart(link, "crafted.db");
    if (ours(s)) {
        EXPECT_EQ(rc, 0) << qor_errstr();
    } else {
        EXPECT_EQ(rc, -1);
        // A restart onto any crafted schema fails with kBadFile.
        EXPECT_EQ(qor_errno, kBadFile) << qor_errstr();
    }
    rdb_unlink(link);
}

INSTANTIATE_TEST_SUITE_P(Schemas, CraftedSchemaTest, testing::ValuesIn(kSchemas),
                         [](const auto &info) { return std::string(info.param.what); });

// What the server makes itself passes its own check: tables and views made and dropped
// through it, then the file opened again by a restart and by a new server.
TEST(OwnSchemaTest, TablesAndViewsTheServerMadeAreItsOwn) {
    ZT_SQLITE_ONLY("schemas of a database file");
    zt_e2e::init_client_process("server_e2e_tests");
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0);
    {
        RawLink link(server.name());
        ASSERT_TRUE(link.ok());
        // Tables made and dropped and a view made through SQL must leave a file that both the
        // restart and the new start below accept.
        const std::vector<Bytes> r =
            run_sql(link.port(),
                    "create table a (id int, name char(8)); create table b (x long);"
                    " create view va as select id from a; drop table b;",
                    4);
        ASSERT_EQ(r.size(), 4u);
        // Only the last reply, that of the drop, is checked for its error code.
        EXPECT_EQ(head(r[3]).h_err, 0);
        rdb_link_t *l = rdb_link("CLIENT", server.name().c_str());
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(rdb_restart(l, ""), 0) << qor_errstr();
        rdb_unlink(l);
    }
    server.stop();
    // A full stop and start opens the same file from a fresh process.
    ASSERT_TRUE(server.start()) << server.ready_line();
}

// ---------------------------------------------------------------------------------
// Admission on a server listening on every family.

struct Peer {
    const char *what;
    const char *host;  // the address the client connects to, as a port name writes it
    uid_t user;        // 0: the test's own user
    std::vector<std::string> options;
    bool links;
};

// Loopback over IPv4, over IPv4 mapped into IPv6, and over IPv6 must link for the test's own user.
// Another uid is refused unless the server is given -U with that uid.
const Peer kPeers[] = {
    {"ipv4", "127.0.0.1", 0, {}, true},
    {"ipv4_mapped_from_a_dual_stack_socket", "[::ffff:127.0.0.1]", 0, {}, true},
    {"ipv6", "[::1]", 0, {}, true},
    {"ipv4_of_a_user_not_allowed", "127.0.0.1", 65534, {}, false},
    {"ipv4_mapped_of_a_user_not_allowed", "[::ffff:127.0.0.1]", 65534, {}, false},
    {"ipv4_of_a_user_allowed", "127.0.0.1", 65534, {"-U", "65534"}, true},
    {"ipv4_mapped_of_a_user_allowed", "[::ffff:127.0.0.1]", 65534, {"-U", "65534"}, true},
};

// A server on every family: `[::]` named as the address itself (a port name of that
// spelling given a variable would be moved elsewhere).
class WildcardServer {
  public:
    // Forks the server on [::]:0 with a database file of its own. When PostgreSQL is the store,
    // its options and a schema name unique to this process go before the address. Only stdout is
    // piped, and the port is parsed from the first line.
    explicit WildcardServer(std::vector<std::string> options) {
        int out[2];
        if (pipe(out) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            options.insert(options.begin(), {ZT_SERVER_PATH, "-f", dir_.file("zt.db")});
            options.push_back("[::]:0");
            if (zt_e2e::on_postgresql()) {
                setenv("PGPASSFILE", zt_e2e::shared_cluster().passfile().c_str(), 1);
                options.insert(options.end() - 1, {"-P", zt_e2e::shared_cluster().conninfo(), "-s",
                                                   "t" + std::to_string(getpid())});
            }
            std::vector<char *> raw;
            for (std::string &a : options) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // The port follows the last colon before the first comma: "ztServer: listening on
        // [::]:5000, ..." gives 5000. Any other first line leaves port_ at 0.
        const std::size_t colon = line.rfind(':', line.find(','));
        if (line.rfind("ztServer: listening on [::]:", 0) == 0 && colon != std::string::npos)
            port_ = std::atoi(line.c_str() + colon + 1);
    }
    // The server never ends by itself, so it is killed and reaped.
    ~WildcardServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    WildcardServer(const WildcardServer &) = delete;
    WildcardServer &operator=(const WildcardServer &) = delete;
    int port() const { return port_; }

  private:
    zt_test::TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

class EveryFamilyTest : public testing::TestWithParam<Peer> {};

// The peer's user is the kernel's owner of its socket, whichever family that socket is.
TEST_P(EveryFamilyTest, AdmissionHoldsWhateverTheFamily) {
    const Peer &p = GetParam();
    if (p.user != 0 && geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    zt_e2e::init_client_process("server_e2e_tests");
    WildcardServer server(p.options);
    ASSERT_GT(server.port(), 0);
    ASSERT_EQ(
        setenv("ZTFAMILY", (std::string(p.host) + ":" + std::to_string(server.port())).c_str(), 1),
        0);
    // The client runs in a child so it can take the peer's uid without changing the test process.
    // It exits 0 when linked, 1 when refused for permission, 2 on any other failure, 3 when it
    // cannot switch user and 4 when the unlink fails.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid the process could no longer change it.
        if (p.user != 0 && (setgid(p.user) != 0 || setuid(p.user) != 0)) _exit(3);
        rdb_link_t *link = rdb_link("CLIENT", "ZTFAMILY");
        if (link != nullptr) _exit(rdb_unlink(link) == 0 ? 0 : 4);
        if (qor_errno != kPermissionDenied) std::fprintf(stderr, "link: %s\n", qor_errstr());
        _exit(qor_errno == kPermissionDenied ? 1 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unsetenv("ZTFAMILY");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), p.links ? 0 : 1) << p.what;
}

INSTANTIATE_TEST_SUITE_P(Peers, EveryFamilyTest, testing::ValuesIn(kPeers),
                         [](const auto &info) { return std::string(info.param.what); });

// ---------------------------------------------------------------------------------
// PostgreSQL's failures, told by what they are.

struct PgFailure {
    const char *what;
    // Built from the shared cluster at run time, so a case can point at the cluster's socket
    // directory and port.
    std::function<std::string(zt_e2e::PgCluster &)> conninfo;
    // The passfile: the cluster's, one that names only the role `weak`, or the cluster's
    // lines for the database `zt` alone.
    enum { cluster, weak_only, zt_database_only } passfile;
    std::string said;  // the server's line
};

const PgFailure kPgFailures[] = {
    {"not_running",
     [](zt_e2e::PgCluster &) {
         // A free loopback port with nothing listening gives a refused connection.
         return "host=127.0.0.1 port=" + std::to_string(zt_e2e::free_loopback_port()) +
                " dbname=zt user=zt";
     },
     PgFailure::cluster, "Connection refused"},
    {"no_password", [](zt_e2e::PgCluster &c) { return c.conninfo(); }, PgFailure::weak_only,
     "Permission denied"},
    {"database_not_in_the_passfile",
     [](zt_e2e::PgCluster &c) {
         return "host=" + c.dir() + " port=" + std::to_string(c.port()) +
                " dbname=postgres user=zt";
     },
     PgFailure::zt_database_only, "Permission denied"},
    {"role_without_create",
     [](zt_e2e::PgCluster &c) {
         return "host=" + c.dir() + " port=" + std::to_string(c.port()) + " dbname=zt user=weak";
     },
     PgFailure::weak_only, "Permission denied"},
};

class PgFailureTest : public testing::TestWithParam<PgFailure> {
  protected:
    void SetUp() override {
        if (!zt_e2e::on_postgresql()) GTEST_SKIP() << "PostgreSQL store only";
        if (!zt_e2e::shared_cluster().ready()) GTEST_SKIP() << zt_e2e::shared_cluster().why();
    }
    zt_test::TempDir dir_;
};

TEST_P(PgFailureTest, StartSaysWhatWentWrong) {
    const PgFailure &f = GetParam();
    zt_e2e::PgCluster &cluster = zt_e2e::shared_cluster();
    // Makes sure the role weak exists with a password, and removes PUBLIC's right to create in
    // database zt, so weak cannot create the schema the server asks for.
    ASSERT_TRUE(
        cluster.psql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname ="
                     " 'weak') THEN CREATE ROLE weak LOGIN PASSWORD 'weakpw'; END IF; END"
                     " $$; REVOKE CREATE ON DATABASE zt FROM PUBLIC;"));
    std::string passfile = cluster.passfile();
    // Every case but the cluster's own writes a passfile in the test's directory.
    if (f.passfile != PgFailure::cluster) {
        passfile = dir_.file("pgpass");
        std::ofstream out(passfile);
        if (f.passfile == PgFailure::weak_only) out << "*:*:*:weak:weakpw\n";
        // host:port:database:user:password, the database named.
        std::istringstream lines(read_file(cluster.passfile()));
        // Copies each cluster line with its third field, the database, replaced by zt: "a:b:c:d:e"
        // becomes "a:b:zt:d:e". A connection to dbname=postgres then finds no password.
        for (std::string line;
             f.passfile == PgFailure::zt_database_only && std::getline(lines, line);) {
            std::size_t colon = line.find(':');
            colon = line.find(':', colon + 1);
            const std::size_t end = line.find(':', colon + 1);
            out << line.substr(0, colon + 1) << "zt" << line.substr(end) << "\n";
        }
        out.close();
        // libpq ignores a passfile that others can read, hence the 0600 mode.
        ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
    }
    ScopedEnv pass("PGPASSFILE", passfile);
    // Each case must exit with status 1, giving both the server's own cause and PostgreSQL's
    // message.
    const ServerRun run = run_server({"-P", f.conninfo(cluster), "-s", "weak_schema"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(contains(run.output, "cannot open PostgreSQL schema weak_schema: " + f.said))
        << run.output;
    // PostgreSQL's own words come too.
    EXPECT_TRUE(contains(run.output, "storage failure: PostgreSQL: ")) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Failures, PgFailureTest, testing::ValuesIn(kPgFailures),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace server_test
