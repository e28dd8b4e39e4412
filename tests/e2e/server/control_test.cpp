// Server control: stop, restart (also to another database), shutdown and the signals
// that end the server cleanly.
#include "server_test.h"

namespace server_test {
namespace {

using ControlTest = ServerTest;

// Reads the signed 32-bit value at byte 52 of the server's info dump, and gives -1 when the dump
// itself fails; the stop test expects it nonzero while stopped and 0 again after a restart.
int32_t status_of(rdb_link_t *link) {
    uint8_t info[RDB_INFO_SIZE];
    if (rdb_dump_inf(link, info) != 0) return -1;
    return port::get_i32(info + 40 + 12);
}
// Reads the text that starts at byte 56 of the same dump, as a C string, and gives "" when the
// dump fails, so a failed dump never equals a database path.
std::string path_of(rdb_link_t *link) {
    uint8_t info[RDB_INFO_SIZE];
    if (rdb_dump_inf(link, info) != 0) return "";
    return reinterpret_cast<char *>(info + 40 + 16);
}

// The ready line must match exactly, with the port the server really bound, and the dumped path
// must name the same database.
TEST_F(ControlTest, ReadyLineNamesTheAddressAndTheDatabase) {
    EXPECT_EQ(server_->ready_line(),
              "ztServer: listening on 127.0.0.1:" + std::to_string(server_->port()) +
                  ", database " + server_->database());
    EXPECT_EQ(path_of(link_), server_->database());
}

// After a stop, every request that opens, creates or drops a table fails with E_STOP, while
// listing, dumps and new links still work on the same server.
TEST_F(ControlTest, AStoppedServerRefusesDataButAnswersControlAndDumps) {
    rdb_close(create_people());
    ASSERT_EQ(rdb_stop(link_), 0);
    EXPECT_NE(status_of(link_), 0);
    EXPECT_EQ(rdb_open(link_, "people"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    EXPECT_EQ(create_people("other"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    EXPECT_EQ(rdb_drop(link_, "people"), -1);
    EXPECT_EQ(qor_errno, rdb::E_STOP);
    uint8_t *list = nullptr;
    ASSERT_EQ(rdb_list(link_, &list), 0);
    // The listing still reports 1 here, the single table created before the stop.
    EXPECT_EQ(port::get_i32(list + 40), 1);
    // The listing is allocated by rdb_list and released here with qor_free.
    qor_free(list);
    EXPECT_EQ(rdb_dump_poc(link_), 0);
    // New links are still accepted, and may restart it.
    rdb_link_t *other = another_link();
    ASSERT_NE(other, nullptr) << qor_errstr();
    // An empty path restarts on the same database; a restart through the second link also shows on
    // the first link's status and lets it open tables again.
    ASSERT_EQ(rdb_restart(other, ""), 0);
    EXPECT_EQ(status_of(link_), 0);
    rdb_table_t *t = rdb_open(link_, "people");
    EXPECT_NE(t, nullptr) << qor_errstr();
    EXPECT_EQ(path_of(link_), server_->database());
    EXPECT_EQ(rdb_unlink(other), 0);
}

TEST_F(ControlTest, RestartWithAPathSwitchesDatabases) {
    // Skips unless the store is SQLite.
    ZT_SQLITE_ONLY("a restart names a database file");
    rdb_table_t *t = create_people("first");
    ASSERT_EQ(insert_people(t, 0, 2), 0);
    rdb_close(t);
    // A restart names a database by its file name inside the server's data directory.
    ASSERT_EQ(rdb_restart(link_, "second.db"), 0) << qor_errstr();
    EXPECT_EQ(path_of(link_), server_->dir() + "/second.db");
    EXPECT_EQ(rdb_open(link_, "first"), nullptr);
    EXPECT_EQ(qor_errno, rdb::E_NOENT);
    rdb_close(create_people("second"));
    // Restarting back to "zt.db" reaches the first database again, where "first" still holds the
    // two records written before the switch.
    ASSERT_EQ(rdb_restart(link_, "zt.db"), 0);
    rdb_table_t *back = rdb_open(link_, "first");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->t_count, 2);
}

TEST_F(ControlTest, ShutdownEndsTheServerWithTheDataOnDisk) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 7), 0);
    rdb_close(t);
    ASSERT_EQ(rdb_shutdown(link_), 0) << qor_errstr();
    // The server must exit with status 0 on its own after the shutdown request.
    EXPECT_EQ(server_->wait_exit(), 0);
    rdb_unlink(link_);  // the server is gone; the link is simply dropped
    link_ = nullptr;

    // The same server is started again, and the seven records must still be there, which shows
    // they reached the disk.
    ASSERT_TRUE(server_->start());
    link_ = rdb_link("CLIENT", server_->name().c_str());
    ASSERT_NE(link_, nullptr);
    rdb_table_t *back = rdb_open(link_, "people");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->t_count, 7);
}

TEST_F(ControlTest, TerminateAndInterruptEndTheServerCleanly) {
    rdb_table_t *t = create_people();
    ASSERT_EQ(insert_people(t, 0, 3), 0);
    // Each way of ending the server must give status 0; the second run gets a fresh link before
    // being interrupted.
    EXPECT_EQ(server_->stop(), 0);
    ASSERT_TRUE(server_->start());
    rdb_link_t *again = rdb_link("CLIENT", server_->name().c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(server_->interrupt(), 0);
    // Neither link is unlinked after the interrupt; link_ is cleared instead.
    link_ = nullptr;
}

// label names the test case, args are the command-line arguments after the program path, and says
// is the text that standard error must start with.
struct BadStart {
    const char *label;
    std::vector<std::string> args;
    const char *says;
};

class BadStartTest : public testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, EndsWithStatusOneAndSaysWhy) {
    zt_test::TempDir dir;
    std::vector<std::string> argv = {ZT_SERVER_PATH};
    for (const std::string &a : GetParam().args)
        argv.push_back(a == "DIR" ? dir.path() + "/missing/zt.db" : a);
    const std::string err = dir.file("err");
    const zt_test::RunResult r =
        zt_test::run_program(argv, {{"ZTBADSTART", "127.0.0.1:0"}}, dir.path(), "", err);
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "") << "errors go to standard error";
    const std::string said = zt_test::read_file(err);
    // rfind from position 0 checks that the output starts with the expected text, since paths or
    // usage details may follow it.
    EXPECT_EQ(said.rfind(GetParam().says, 0), 0u) << said;
}

// Each case is named by its label.
INSTANTIATE_TEST_SUITE_P(
    Starts, BadStartTest,
    testing::Values(
        BadStart{
            "unknown_option", {"-x", "ZTBADSTART"}, "ztServer: unknown option -x\nusage: ztServer"},
        BadStart{
            "option_without_value", {"-t"}, "ztServer: option -t needs a value\nusage: ztServer"},
        BadStart{"bad_timeout",
                 {"-t", "soon", "ZTBADSTART"},
                 "ztServer: -t soon: not a number of seconds from 0 to 86400\nusage: ztServer"},
        BadStart{"unknown_user",
                 {"-U", "no such user", "ZTBADSTART"},
                 "ztServer: -U no such user: no such user\nusage: ztServer"},
        // The link wait is in milliseconds: a count of seconds is too short.
        BadStart{"link_wait_under_a_tenth_of_a_second",
                 {"-L", "10", "ZTBADSTART"},
                 "ztServer: -L 10: out of range\nusage: ztServer"},
        BadStart{"link_wait_not_a_number",
                 {"-L", "1s", "ZTBADSTART"},
                 "ztServer: -L 1s: out of range\nusage: ztServer"},
        BadStart{"two_port_names",
                 {"ZTBADSTART", "ZTBADSTART"},
                 "ztServer: more than one port name: ZTBADSTART\nusage: ztServer"},
        BadStart{
            "unknown_port_name", {"noSuchPortName"}, "ztServer: cannot resolve noSuchPortName"},
        BadStart{"database_in_a_missing_directory",
                 {"-f", "DIR", "ZTBADSTART"},
                 "ztServer: cannot open database "},
        BadStart{"log_in_a_missing_directory",
                 {"-l", "DIR", "ZTBADSTART"},
                 "ztServer: cannot open the log file "}),
    [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace server_test
