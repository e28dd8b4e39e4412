// ztServer as a service: its log (one stamped line per event, on standard error or in
// the file of -l, reopened on SIGHUP, the links' lines left out with -Q), its pid file
// and the errors that end it at start, each on standard error with its reason.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_test.h"

namespace server_test {
namespace {

// The lines of a log that match a pattern (after the stamp and the program's name).
std::vector<std::string> log_lines(const std::string &log, const std::string &pattern) {
    // The stamp is a date, a time to the millisecond and a zone offset, then the program's name
    // with its pid in brackets; anchored at the start of the line, so a pattern must follow the
    // stamp directly, and a pattern ending in "$" must match the rest of the line.
    static const std::string stamp =
        R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} [+-][0-9]{4} )"
        R"(ztServer\[[0-9]+\]: )";
    const std::regex re(stamp + pattern);
    std::vector<std::string> out;
    // The log is split on '\n'; a last line without its newline is still tested, and one past the
    // end stops the loop, so an empty log gives no lines.
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (std::regex_search(line, re)) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Waits up to 10 s for the log to hold a line matching the pattern.
bool log_shows(const std::function<std::string()> &log, const std::string &pattern) {
    // 1000 rounds of 10 ms; `log` is called again each round, so a file that the server is still
    // writing is read afresh every time.
    for (int i = 0; i < 1000; ++i) {
        if (!log_lines(log(), pattern).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Each link this process makes is logged with this program and pid; a forked child that links must
// set its own pid, as RefusedLinkLogTest does.
const std::string kClient = "program server_e2e_tests pid " + std::to_string(getpid());

class LogTest : public ServerTest {};

// Both link_ and the second link are admitted and ended, so two lines of each are expected, while
// the start, the shutdown request and the stop appear once.
TEST_F(LogTest, NamesTheStartEveryLinkAndTheShutdown) {
    rdb_link_t *second = another_link();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(rdb_unlink(second), 0);
    ASSERT_EQ(rdb_shutdown(link_), 0);
    // The shutdown ends the server, so TearDown must not close tables on link_ or unlink it.
    link_ = nullptr;
    EXPECT_EQ(server_->wait_exit(), 0);
    const std::string log = server_->log();
    const std::string port = std::to_string(server_->port());
    EXPECT_EQ(log_lines(log,
                        "start: ztServer [0-9]+\\.[0-9]+\\.[0-9]+.*, (SQLite|PostgreSQL) store, "
                        "listening on 127\\.0\\.0\\.1:" +
                            port + ", database ")
                  .size(),
              1u)
        << log;
    // The peer's source port is any, and the user is a name followed by its numeric id.
    const std::string peer = "peer 127\\.0\\.0\\.1 port [0-9]+, user [^ ]+ \\([0-9]+\\), ";
    EXPECT_EQ(log_lines(log, "link admitted: " + peer + kClient + "$").size(), 2u) << log;
    EXPECT_EQ(
        log_lines(log, "link ended: " + peer + kClient + ", [0-9]+ requests in [0-9.]+ s$").size(),
        2u)
        << log;
    EXPECT_EQ(log_lines(log, "shutdown requested by " + peer + kClient + "$").size(), 1u) << log;
    EXPECT_EQ(log_lines(log, "stop: exit status 0$").size(), 1u) << log;
}

TEST_F(LogTest, QuietLeavesOutTheLinksButNotTheServer) {
    // With -Q the server's own lines (start, the stop request, the end by a signal) are still
    // logged; the link's admission and end are not.
    zt_e2e::ServerProcess quiet("ZTQUIET", {"-Q"});
    ASSERT_GT(quiet.port(), 0) << quiet.ready_line();
    rdb_link_t *link = rdb_link("CLIENT", quiet.name().c_str());
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(rdb_stop(link), 0);
    ASSERT_EQ(rdb_unlink(link), 0);
    EXPECT_EQ(quiet.stop(), 0);
    const std::string log = quiet.log();
    EXPECT_EQ(log_lines(log, "start: ").size(), 1u) << log;
    EXPECT_EQ(log_lines(log, "stop requested by ").size(), 1u) << log;
    EXPECT_EQ(log_lines(log, "terminated by a signal").size(), 1u) << log;
    EXPECT_TRUE(log_lines(log, "link (admitted|ended)").empty()) << log;
}

// A rotated log: the server writes on in the renamed file until SIGHUP, then in a new
// one of the old name.
TEST_F(LogTest, AHangupReopensTheLogFile) {
    zt_test::TempDir dir;
    const std::string file = dir.file("zt.log");
    zt_e2e::ServerProcess server("ZTLOGFILE", {"-l", file});
    ASSERT_GT(server.port(), 0) << server.ready_line();
    auto linked_once = [&] {
        rdb_link_t *link = rdb_link("CLIENT", server.name().c_str());
        return link != nullptr && rdb_unlink(link) == 0;
    };
    ASSERT_TRUE(linked_once());
    // The server still holds the renamed file open, so the second admission lands in zt.log.1;
    // hence two admissions in the old log and one in the new.
    ASSERT_EQ(std::rename(file.c_str(), (file + ".1").c_str()), 0);
    ASSERT_TRUE(linked_once());
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    // The third link waits for this line, so that its admission surely falls in the reopened file.
    EXPECT_TRUE(log_shows([&] { return zt_test::read_file(file); }, "log reopened$"));
    ASSERT_TRUE(linked_once());
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
    const std::string old_log = zt_test::read_file(file + ".1");
    const std::string new_log = zt_test::read_file(file);
    EXPECT_EQ(log_lines(old_log, "start: ").size(), 1u) << old_log;
    EXPECT_EQ(log_lines(old_log, "link admitted: ").size(), 2u) << old_log;
    EXPECT_EQ(log_lines(new_log, "link admitted: ").size(), 1u) << new_log;
    EXPECT_EQ(log_lines(new_log, "stop: exit status 0$").size(), 1u) << new_log;
    EXPECT_EQ(server.log().find("link admitted"), std::string::npos)
        << "with -l nothing but errors goes to standard error";
}

TEST(RefusedLinkLogTest, SaysWhoWasRefusedAndWhy) {
    // Dropping to user and group 65534 in the child needs root.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    if (zt_e2e::on_postgresql() && !zt_e2e::shared_cluster().ready())
        GTEST_SKIP() << zt_e2e::shared_cluster().why();
    zt_e2e::init_client_process("server_e2e_tests");
    zt_e2e::ServerProcess server;
    ASSERT_GT(server.port(), 0) << server.ready_line();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        // The child logs its own pid, which the expected line names.
        qor_pid = static_cast<int>(getpid());
        // The child exits 0 only if the link is refused, and 3 if it could not change user.
        _exit(rdb_link("CLIENT", server.name().c_str()) == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(log_shows([&] { return server.log(); },
                          "link refused: peer 127\\.0\\.0\\.1 port [0-9]+, user [^ ]+ "
                          "\\(65534\\), program server_e2e_tests pid " +
                              std::to_string(child) + ": Permission denied"))
        << server.log();
}

class PidFileTest : public ServerTest {};

TEST_F(PidFileTest, WrittenOnceListeningRefusedWhileItsProcessRunsRemovedAtExit) {
    zt_test::TempDir dir;
    const std::string pid_file = dir.file("zt.pid");
    zt_e2e::ServerProcess first("ZTPIDFIRST", {"-p", pid_file});
    ASSERT_GT(first.port(), 0) << first.ready_line();
    // The pid and a newline are in the file once the server listens (its port is known).
    EXPECT_EQ(zt_test::read_file(pid_file), std::to_string(first.pid()) + "\n");

    zt_e2e::ServerProcess second("ZTPIDSECOND", {"-p", pid_file});
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.ready_line(), "ztServer: " + pid_file + " names the running process " +
                                       std::to_string(first.pid()));
    // The second server ends with status 1 and leaves the first one's file as it was.
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(zt_test::read_file(pid_file), std::to_string(first.pid()) + "\n");

    EXPECT_EQ(first.stop(), 0);
    // The first server removes its pid file as it stops.
    EXPECT_FALSE(zt_test::file_exists(pid_file));
}

TEST_F(PidFileTest, AFileLeftByAProcessThatIsGoneIsTakenOver) {
    zt_test::TempDir dir;
    const std::string pid_file = dir.file("zt.pid");
    // A child that exits at once and is reaped leaves a pid whose process is gone; the server must
    // replace the file rather than refuse.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    std::FILE *f = std::fopen(pid_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%d\n", static_cast<int>(gone));
    std::fclose(f);
    zt_e2e::ServerProcess server("ZTPIDSTALE", {"-p", pid_file});
    ASSERT_GT(server.port(), 0) << server.ready_line();
    EXPECT_EQ(zt_test::read_file(pid_file), std::to_string(server.pid()) + "\n");
}

}  // namespace
}  // namespace server_test
