// What the server trusts and what it refuses: database files it did not write, the
// database a restart may open, the files' modes, transactions the server ended, values
// that do not fit their column, and SQL that SQLite alone could not run.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "server_test.h"

namespace server_test {
namespace {

// Checks what the server refuses: database files whose catalogue does not hold or was not written
// by it, restart names other than plain files in its data directory, loose file and directory
// modes, work in a transaction a restart ended, values outside their column's range, and peers
// that have not linked or belong to another user. Crafted databases are built with SQLite straight
// from kCatalogue plus one breaking change each, then handed to a new server with -f or to a
// running one with rdb_restart. The SQL cases go through run, errors and count on the fixture's
// link so each statement's code is checked one by one. The two codes here are built with qor::code
// for M_RDB and compared with qor_errno; root-only cases skip themselves otherwise.
constexpr int kBadFile = qor::code(M_RDB, 19);  // "invalid table-file type"
constexpr int kNoSpace = qor::code(M_RDB, 8);   // "no space in disk"

p_head_t head(const Bytes &b) {
    return port::get_head(b.data());
}

// Runs SQL text on a file directly, as another program would.
bool sqlite_run(const std::string &file, const std::string &sql) {
    sqlite3 *db = nullptr;
    // sqlite3_exec runs every statement in the text; the result is false if opening or any
    // statement fails.
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    // Called on both paths; sqlite3_close accepts a null handle, so a failed open is harmless
    // here.
    sqlite3_close(db);
    return ok;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    // lstat, so a symbolic link counts as existing even when its target does not.
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    // Keeps only permission bits, so results compare directly with 0600 or 0700; a path that
    // cannot be stat'ed reads as 0.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The catalogue of a database with one table T: NAME STRING(10) at 12, ID INT at 24,
// record size 28.  `change` is SQL run afterwards to break it.
const char *const kCatalogue =
    "CREATE TABLE zt_catalog(name TEXT PRIMARY KEY, kind TEXT NOT NULL,"
    " capacity INTEGER NOT NULL, recsize INTEGER NOT NULL, ctime INTEGER, atime INTEGER,"
    " mtime INTEGER, view_sql TEXT);"
    "CREATE TABLE zt_items(tname TEXT NOT NULL, idx INTEGER NOT NULL,"
    " name TEXT NOT NULL, attr TEXT NOT NULL, type INTEGER NOT NULL, len INTEGER NOT NULL,"
    " size INTEGER NOT NULL, off INTEGER NOT NULL, PRIMARY KEY(tname, idx));"
    "INSERT INTO zt_catalog VALUES ('T', 'TABLE', 10, 28, 0, 0, 0, NULL);"
    "INSERT INTO zt_items VALUES ('T', 0, 'NAME', 'string', 5, 10, 12, 12);"
    "INSERT INTO zt_items VALUES ('T', 1, 'ID', 'int', 2, 4, 4, 24);"
    "CREATE TABLE \"d_T\"(slot INTEGER PRIMARY KEY, stat INTEGER NOT NULL, c0 TEXT, c1 INTEGER);"
    "INSERT INTO \"d_T\" VALUES (0, 1, 'a string much longer than ten', 7);";

struct Crafted {
    const char *what;
    // A change of "*" is special: craft writes a non-database file instead of running SQL.
    const char *change;  // empty: the catalogue holds
};

const Crafted kCatalogues[] = {
    {"holds", ""},
    {"string_beyond_the_record",
     "UPDATE zt_catalog SET recsize = 16; UPDATE zt_items SET len = 65536, size = 65536 WHERE "
     "idx = 0;"},
    {"record_size_too_small", "UPDATE zt_catalog SET recsize = 16;"},
    {"record_size_huge", "UPDATE zt_catalog SET recsize = 4294967324;"},
    {"record_size_text", "UPDATE zt_catalog SET recsize = 'many';"},
    {"type_zero", "UPDATE zt_items SET type = 0 WHERE idx = 1;"},
    {"type_eight", "UPDATE zt_items SET type = 8 WHERE idx = 1;"},
    {"int_of_eight_bytes", "UPDATE zt_items SET len = 8, size = 8 WHERE idx = 1;"},
    {"string_of_no_bytes", "UPDATE zt_items SET len = 0 WHERE idx = 0;"},
    {"negative_length", "UPDATE zt_items SET len = -4 WHERE idx = 0;"},
    {"size_not_rounded", "UPDATE zt_items SET size = 10 WHERE idx = 0;"},
    {"negative_offset", "UPDATE zt_items SET off = -100 WHERE idx = 1;"},
    {"overlapping_items", "UPDATE zt_items SET off = 12 WHERE idx = 1;"},
    {"negative_capacity", "UPDATE zt_catalog SET capacity = -1;"},
    {"table_name_not_a_name",
     "UPDATE zt_catalog SET name = 'a b'; UPDATE zt_items SET tname = "
     "'a b';"},
    {"unknown_kind", "UPDATE zt_catalog SET kind = 'INDEX';"},
    {"item_name_empty", "UPDATE zt_items SET name = '' WHERE idx = 1;"},
    {"item_name_too_long", "UPDATE zt_items SET name = printf('%.200c', 'x') WHERE idx = 1;"},
    {"items_of_no_table", "UPDATE zt_items SET tname = 'U' WHERE idx = 1;"},
    {"table_without_items", "DELETE FROM zt_items;"},
    {"not_a_database_at_all", "*"},
};

std::string craft(const std::string &file, const Crafted &c) {
    if (std::string(c.change) == "*") {
        // 4096 bytes of 'z', which no SQLite open can read as a database.
        std::ofstream(file) << std::string(4096, 'z');
    } else {
        // The catalogue and its breaking change run as one SQL text, so the file holds the broken
        // catalogue from the start.
        EXPECT_TRUE(sqlite_run(file, std::string(kCatalogue) + c.change)) << c.what;
    }
    return file;
}

class CraftedCatalogueTest : public testing::TestWithParam<Crafted> {
  protected:
    void SetUp() override {
        // Skips the case when the server does not store tables in SQLite; the client process is
        // set up before any server starts.
        ZT_SQLITE_ONLY("catalogues crafted in a database file");
        zt_e2e::init_client_process("server_e2e_tests");
    }
    zt_test::TempDir dir_;
};

TEST_P(CraftedCatalogueTest, StartUpReadsOnlyACatalogueThatHolds) {
    const Crafted &c = GetParam();
    const std::string file = craft(dir_.file("crafted.db"), c);
    // A fresh server started with -f on the crafted file, so the catalogue is read at start-up
    // rather than through a restart.
    zt_e2e::ServerProcess server("ZTTEST", {"-f", file});
    if (std::string(c.change).empty()) {
        ASSERT_GT(server.port(), 0) << server.ready_line();
        rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
        ASSERT_NE(link, nullptr);
        rdb_table_t *t = rdb_open(link, "T");
        ASSERT_NE(t, nullptr) << qor_errstr();
        uint8_t rec[28] = {};
        ASSERT_EQ(rdb_find(t, 1, rec, 0), 1);
        // A stored text longer than its item is cut to the item, never past the record.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(rec + 12), 10), "a string m");
        // The ID column comes back as the INT 7 at offset 24, as kCatalogue places it.
        EXPECT_EQ(port::get_i32(rec + 24), 7);
        rdb_close(t);
        rdb_unlink(link);
    } else {
        expect_refused_database(server, file);
    }
}

TEST_P(CraftedCatalogueTest, RestartRefusesACatalogueThatDoesNotHold) {
    const Crafted &c = GetParam();
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0);
    // The file is written into the data directory of an already running server, so rdb_restart can
    // name it plainly.
    craft(server.dir() + "/crafted.db", c);
    rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
    ASSERT_NE(link, nullptr);
    const int rc = rdb_restart(link, "crafted.db");
    if (std::string(c.change).empty()) {
        EXPECT_EQ(rc, 0) << qor_errstr();
    } else {
        EXPECT_EQ(rc, -1);
        // A refused catalogue gives kBadFile, and a list on the same link must still succeed.
        EXPECT_EQ(qor_errno, kBadFile);
        // Still serving the database it had.
        uint8_t *list = nullptr;
        EXPECT_EQ(rdb_list(link, &list), 0);
        qor_free(list);
    }
    rdb_unlink(link);
}

INSTANTIATE_TEST_SUITE_P(Catalogues, CraftedCatalogueTest, testing::ValuesIn(kCatalogues),
                         [](const auto &info) { return std::string(info.param.what); });

using TrustTest = ServerTest;

TEST_F(TrustTest, RestartOpensOnlyPlainNamesInsideTheDataDirectory) {
    ZT_SQLITE_ONLY("a restart names a database file");
    zt_test::TempDir outside;
    const std::string target = outside.file("elsewhere.db");
    ASSERT_TRUE(sqlite_run(target, kCatalogue));
    // link.db inside the data directory points at a valid database outside it, and sub is a
    // directory; both must be refused.
    ASSERT_EQ(symlink(target.c_str(), (server_->dir() + "/link.db").c_str()), 0);
    ASSERT_EQ(mkdir((server_->dir() + "/sub").c_str(), 0700), 0);
    const std::string before = read_file(target);
    struct Refused {
        std::string name;
        int code;
    };
    // Traversal, absolute paths, URI forms, subdirectories and hidden names are refused as
    // invalid; a symbolic link and a directory are refused with 13.
    const Refused refused[] = {
        {"../x.db", rdb::E_INVAL},
        {outside.file("abs.db"), rdb::E_INVAL},
        {"file:x.db?mode=ro", rdb::E_INVAL},
        {"sub/x.db", rdb::E_INVAL},
        {".hidden", rdb::E_INVAL},
        {"link.db", 13},  // "Permission denied"
        {"sub", 13},
    };
    for (const Refused &r : refused) {
        EXPECT_EQ(rdb_restart(link_, r.name.c_str()), -1) << r.name;
        EXPECT_EQ(qor_errno, r.code) << r.name;
    }
    // No refused name may have created a file, wherever it would have landed.
    EXPECT_FALSE(exists(server_->dir() + "/../x.db"));
    EXPECT_FALSE(exists(outside.file("abs.db")));
    EXPECT_FALSE(exists(server_->dir() + "/sub/x.db"));
    EXPECT_FALSE(exists(server_->dir() + "/file:x.db?mode=ro"));
    EXPECT_EQ(read_file(target), before);
    // Neither the target's bytes changed nor a write-ahead log appeared next to it, so the
    // symbolic link was never opened through.
    EXPECT_FALSE(exists(target + "-wal"));
    // A plain name is made inside the directory, for the owner alone.
    ASSERT_EQ(rdb_restart(link_, "second.db"), 0) << qor_errstr();
    // After all the refusals a plain new name still works, and the created file has mode 0600.
    EXPECT_EQ(mode_of(server_->dir() + "/second.db"), 0600u);
}

TEST_F(TrustTest, AnotherApplicationsDatabaseIsNeitherOpenedNorChanged) {
    ZT_SQLITE_ONLY("database files");
    const std::string theirs = server_->dir() + "/theirs.db";
    // A valid SQLite file with a table of another program's own, and no catalogue.
    ASSERT_TRUE(sqlite_run(theirs,
                           "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES "
                           "('keep me');"));
    const std::string before = read_file(theirs);
    EXPECT_EQ(rdb_restart(link_, "theirs.db"), -1);
    EXPECT_EQ(qor_errno, kBadFile);
    EXPECT_EQ(read_file(theirs), before);
    // A -wal file would show the server opened the file for writing; its absence and the unchanged
    // bytes show it did not.
    EXPECT_FALSE(exists(theirs + "-wal"));
}

TEST_F(TrustTest, DatabaseFilesAreTheOwnersAlone) {
    ZT_SQLITE_ONLY("database files");
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 3), 0);
    // After inserts all three files exist: the database, its write-ahead log and its shared-memory
    // file, each with mode 0600.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const std::string file = server_->db_path() + suffix;
        ASSERT_TRUE(exists(file)) << file;
        EXPECT_EQ(mode_of(file), 0600u) << file;
    }
}

TEST(DataDirectoryTest, AMissingDataDirectoryIsMadeForTheOwner) {
    ZT_SQLITE_ONLY("the data directory");
    zt_e2e::init_client_process("server_e2e_tests");
    zt_test::TempDir base;
    const std::string data = base.file("data");
    // -D names a directory that does not exist yet; the server must create it with mode 0700.
    zt_e2e::ServerProcess server("ZTTEST", {"-D", data});
    ASSERT_GT(server.port(), 0) << server.ready_line();
    EXPECT_EQ(mode_of(data), 0700u);
    rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(rdb_restart(link, "inside.db"), 0) << qor_errstr();
    // A plain restart name lands inside that new directory.
    EXPECT_TRUE(exists(data + "/inside.db"));
    rdb_unlink(link);
}

class TrustSqlTest : public ServerTest {
  protected:
    int run(const std::string &text) {
        // Expects exactly one code for the text; any other count returns -1, which no case
        // expects.
        std::vector<int> e = errors(text, 1);
        return e.size() == 1 ? e[0] : -1;
    }
};

TEST_F(TrustSqlTest, CommitOfATransactionARestartEndedFails) {
    ASSERT_EQ(run("create table h (n int, s char(10));"), 0);
    // The transaction is open with one uncommitted row when the other link restarts the server's
    // database.
    ASSERT_EQ(errors("begin; insert into h values (1, 'one');", 2), (std::vector<int>{0, 0}));
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr);
    // The restart comes from a separate link, so this link's open transaction is ended from
    // outside.
    ASSERT_EQ(rdb_restart(other, ""), 0);
    rdb_unlink(other);
    // Nothing more is written for the lost transaction, and its end is reported once.
    EXPECT_EQ(run("insert into h values (2, 'two');"), rdb::E_STOP);
    EXPECT_EQ(run("commit;"), rdb::E_STOP);
    // The row inserted before the restart is gone.
    EXPECT_EQ(count("select n from h;"), 0);
    EXPECT_EQ(errors("begin; insert into h values (3, 'three'); commit;", 3),
              (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(count("select n from h;"), 1);
    // A commit with no transaction open returns 0; only the ended transaction's commit reports
    // E_STOP.
    EXPECT_EQ(run("commit;"), 0);
}

TEST_F(TrustSqlTest, ValuesThatDoNotFitTheirColumnAreRefused) {
    ASSERT_EQ(run("create table v (i int, u uint, l long, f float, s char(10));"), 0);
    struct Case {
        const char *statement;
        int err;
    };
    const Case cases[] = {
        {"insert into v values (2147483647, 4294967295, 1, 1.5, 'ten chars!');", 0},
        {"insert into v values (-2147483648, 0, -9000000000, 0, '');", 0},
        {"insert into v values (2.0, 0, 0, 0, 'x');", 0},
        {"insert into v values (99999999999, 0, 0, 0, 'big');", rdb::E_INVAL},
        {"insert into v values (-2147483649, 0, 0, 0, 'x');", rdb::E_INVAL},
        {"insert into v values (0, -1, 0, 0, 'x');", rdb::E_INVAL},
        {"insert into v values (0, 4294967296, 0, 0, 'x');", rdb::E_INVAL},
        {"insert into v values (1.9, 0, 0, 0, 'x');", rdb::E_INVAL},
        {"insert into v values (0, 0, 2.5, 0, 'x');", rdb::E_INVAL},
        {"insert into v values (0, 0, 0, 0, 'sixteen chars...');", rdb::E_INVAL},
        {"update v set i = i * 4;", rdb::E_INVAL},
        {"update v set i = i / 2 + 0.5;", rdb::E_INVAL},
        {"update v set l = l * 1.5;", rdb::E_INVAL},
        {"update v set l = l * 1.0;", 0},
        {"update v set s = 'eleven char';", rdb::E_INVAL},
        {"update v set u = u - 1 where i = 2147483647;", 0},
        {"update v set u = u + 2 where i = 2147483647;", rdb::E_INVAL},
        {"update v set u = u - 1 where i = 2;", rdb::E_INVAL},
        {"update v set i = 'text';", rdb::E_INVAL},
        {"update v set l = l + 1;", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(run(c.statement), c.err) << c.statement;
    // The refused statements wrote nothing: three rows, as the accepted ones left them.
    EXPECT_EQ(count("select i from v;"), 3);
    // Row 1 ends with u = 4294967295 - 1 and l = 1 + 1; none of the refused updates changed it.
    EXPECT_EQ(count("select i from v where i = 2147483647 and u = 4294967294 and l = 2;"), 1);
    EXPECT_EQ(count("select i from v where i = 2 and u = 0 and l = 1;"), 1);
    EXPECT_EQ(count("select i from v where s = 'ten chars!';"), 1);
}

TEST_F(TrustSqlTest, TableAndViewNamesAreFoundWhateverTheirCase) {
    ASSERT_EQ(run("create table people (n int);"), 0);
    EXPECT_EQ(run("insert into PEOPLE values (1);"), 0);
    EXPECT_EQ(count("select n from PEOPLE;"), 1);
    EXPECT_EQ(count("select P.n from People P;"), 1);
    // A second create differing only in case hits the existing table.
    EXPECT_EQ(run("create table PEOPLE (m int);"), rdb::E_EXIST);
    ASSERT_EQ(run("create view grown as select n from people where n > 0;"), 0);
    EXPECT_EQ(count("select n from GROWN;"), 1);
    EXPECT_EQ(run("drop view Grown;"), 0);
    EXPECT_EQ(run("drop table People;"), 0);
    // count gives -1 when the statement fails; the table was dropped through a differently cased
    // name.
    EXPECT_EQ(count("select n from people;"), -1);
}

TEST_F(TrustSqlTest, AConditionOfAThousandTermsRuns) {
    ASSERT_EQ(run("create table w (n int);"), 0);
    ASSERT_EQ(run("insert into w values (500);"), 0);
    ASSERT_EQ(run("insert into w values (5000);"), 0);
    for (const char *op : {" or ", " and "}) {
        std::string cond;
        for (int i = 0; i < 1000; ++i) {
            if (i != 0) cond += op;
            // The OR form matches n = 0 through 999, so only the 500 row; the AND form excludes 0
            // through 999, so only the 5000 row; each gives one row.
            cond += std::string(op) == " or " ? "n = " + std::to_string(i)
                                              : "n <> " + std::to_string(i);
        }
        EXPECT_EQ(count("select n from w where " + cond + ";"), 1) << op;
        // The same thousand-term condition must also run inside an UPDATE without error.
        EXPECT_EQ(errors("update w set n = n where " + cond + ";", 1), std::vector<int>{0});
    }
}

TEST_F(TrustSqlTest, ALongListOfStatementsRunsWhole) {
    ASSERT_EQ(run("create table many (n int);"), 0);
    std::string text;
    const int n = 20000;
    for (int i = 0; i < n; ++i) text += "insert into many values (" + std::to_string(i) + ");";
    // All 20000 statements go in one text, and a code must come back for each, every one 0.
    const std::vector<int> e = errors(text, n);
    ASSERT_EQ(static_cast<int>(e.size()), n);
    EXPECT_EQ(std::count(e.begin(), e.end(), 0), n);
    EXPECT_EQ(count("select n from many;"), n);
}

TEST_F(TrustTest, RecordNumbersFollowSeekAndRewind) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 10), 0);
    std::vector<uint8_t> buf(36 * 3);
    ASSERT_EQ(rdb_find(t, 3, buf.data(), 0), 3);
    // The third record of the first read sits at byte 72 (2 * 36) and has rel 2.
    EXPECT_EQ(head_of(buf.data() + 72).rel, 2);
    ASSERT_EQ(rdb_seek(t, 6), 0);
    ASSERT_EQ(rdb_find(t, 2, buf.data(), 0), 2);
    // After seeking to 6 the records read carry rel 6 and 7, so the header numbers follow the
    // position, not the order of reading.
    EXPECT_EQ(head_of(buf.data()).rel, 6);
    EXPECT_EQ(head_of(buf.data()).abs, 6);
    EXPECT_EQ(head_of(buf.data() + 36).rel, 7);
    ASSERT_EQ(rdb_rewind(t), 0);
    ASSERT_EQ(rdb_find(t, 1, buf.data(), 0), 1);
    EXPECT_EQ(head_of(buf.data()).rel, 0);
    EXPECT_EQ(head_of(buf.data()).abs, 0);
}

TEST_F(TrustTest, NothingIsServedBeforeTheLinkRequest) {
    RawLink raw(server_->name(), false);
    ASSERT_TRUE(raw.ok());
    // The first request on this connection is a list rather than a link, and the reply is a bare
    // 40-byte head carrying E_PROTO.
    const Bytes refused = raw.exchange(RawLink::request(RDB_LIST, 40));
    ASSERT_EQ(refused.size(), 40u);
    EXPECT_EQ(head(refused).h_err, rdb::E_PROTO);
    // The peer is cut: a link request now finds nobody.
    EXPECT_TRUE(raw.exchange(RawLink::request(RDB_LINK, 144)).empty());
    uint8_t *list = nullptr;
    // The fixture's own link is unaffected and still serves.
    EXPECT_EQ(rdb_list(link_, &list), 0);
    qor_free(list);
}

struct OtherUser {
    const char *what;
    // Passed to the server's command line, and links is the outcome expected from the other user's
    // client.
    std::vector<std::string> options;
    bool links;
};

class OtherUserTest : public testing::TestWithParam<OtherUser> {};

// The peer's user is the one the kernel knows for its socket; a client of another user
// links only when the server allows it.
TEST_P(OtherUserTest, LinksOnlyWhenAllowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    zt_e2e::init_client_process("server_e2e_tests");
    zt_e2e::ServerProcess server("ZTTEST", GetParam().options);
    ASSERT_GT(server.port(), 0) << server.ready_line();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, since after setuid the process could no longer
        // change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
        if (link != nullptr) _exit(rdb_unlink(link) == 0 ? 0 : 4);
        // Exit codes tell the parent what happened: 0 linked and unlinked, 1 refused with 13, 2
        // any other failure, 3 could not switch user, 4 unlink failed.
        _exit(qor_errno == 13 ? 1 : 2);  // 13: "Permission denied"
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), GetParam().links ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Users, OtherUserTest,
                         testing::Values(OtherUser{"refused_by_default", {}, false},
                                         OtherUser{"allowed_by_number", {"-U", "65534"}, true}),
                         [](const auto &info) { return std::string(info.param.what); });

// A full disk is told as such; it needs a small filesystem, which only root can mount.
TEST(DiskFullTest, AFullDiskIsReportedAsNoSpace) {
    ZT_SQLITE_ONLY("the database file on a small filesystem");
    zt_e2e::init_client_process("server_e2e_tests");
    zt_test::TempDir base;
    // Needs root to mount a 512k tmpfs over the temporary directory; either failure skips the
    // test.
    if (geteuid() != 0 || mount("zt", base.path().c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small filesystem here";
    struct Unmount {
        std::string at;
        // A lazy detach, run when the test leaves by any path, including a failed ASSERT.
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{base.path()};
    int last = 0;
    {
        zt_e2e::ServerProcess server("ZTTEST", {"-f", base.file("full.db")});
        ASSERT_GT(server.port(), 0) << server.ready_line();
        rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
        ASSERT_NE(link, nullptr);
        rdb_item_t items[] = {item("TEXT", STRING, 4000)};
        rdb_table_t *t = rdb_create(link, "big", 10, 1, items);
        ASSERT_NE(t, nullptr) << qor_errstr();
        // Sixteen 4012-byte records per insert, about 64k each time, so the 512k filesystem fills
        // long before 200 inserts.
        std::vector<uint8_t> rec(static_cast<std::size_t>(t->t_recsize) * 16, 'x');
        for (int i = 0; i < 200 && last == 0; ++i)
            if (rdb_insert(t, 16, rec.data(), 0, nullptr, 0) != 0) last = qor_errno;
        rdb_close(t);
        rdb_unlink(link);
        // The log says so in SQLite's own words.
        EXPECT_NE(server.log().find("storage failure: SQLite: database or disk is full"),
                  std::string::npos)
            << server.log();
    }
    // The client sees kNoSpace rather than a generic storage error.
    EXPECT_EQ(last, kNoSpace);
}

}  // namespace
}  // namespace server_test
