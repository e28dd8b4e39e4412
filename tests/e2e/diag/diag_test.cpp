// What the programs tell their user on standard error when something goes wrong, while
// standard output and the exit status stay as scripts know them; the host:port form of
// a server name; ztSql's stop at the first failing statement; progress on a terminal.
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// Collects what one run produced.
struct Outcome {
    // The raw waitpid status. It stays -1 when the pipes could not be made.
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error (or what the terminal showed)
    // The exit code for a normal exit. A program ended by a signal gives -1.
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// ZT_TOOLS_DIR is a compile-time definition giving the directory of the programs under test.
std::string tool_path(const std::string &name) {
    return std::string(ZT_TOOLS_DIR) + "/" + name;
}

void exec_child(const std::vector<std::string> &argv, const Env &env) {
    // An Env entry whose value is nullopt is used below to keep a variable, such as UX, out of the
    // program's environment.
    unsetenv("QOR_DBGOPT");  // no trace file from the programs under test
    zt_test::exec_with_env(argv, env);
}

// Reads both descriptors to their end.
void drain(int out_fd, std::string &out, int err_fd, std::string &err) {
    // Each pollfd is paired with the string it fills. Setting a slot's fd to -1 makes poll skip
    // it, and the loop ends when both slots are closed. If poll sees 60 s of silence or fails,
    // draining stops and anything still unread is lost.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *into[2] = {&out, &err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, 60000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {  // a terminal ends with EIO
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

// Runs a program with standard input from a file (empty: /dev/null), standard output
// and standard error collected apart; with `err_file`, standard error goes to that file.
Outcome run(const std::vector<std::string> &argv, const Env &env = {},
            const std::string &input = "", const std::string &cwd = "",
            const std::string &err_file = "") {
    Outcome r;
    int out[2], err[2];
    // If a pipe cannot be made, the Outcome is returned with status -1.
    if (pipe(out) != 0 || pipe(err) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        // With err_file set, the child's standard error goes to that file, opened with mode 0600
        // and truncated. The err pipe's write end is then closed in the child without being used,
        // so the parent reads nothing from it and err stays empty.
        dup2(out[1], 1);
        dup2(err_file.empty() ? err[1] : open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
             2);
        // The child closes its copies of all four pipe ends. Its standard output and error keep
        // only the duplicated descriptors.
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        // Standard input always comes from a file, or from /dev/null when input is empty. A
        // program that reads input therefore reaches end of file instead of waiting.
        const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
        // A directory that cannot be entered ends the child with status 127 before the program
        // starts.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        exec_child(argv, env);
    }
    // The parent closes its write ends first. Otherwise drain would never see end of file, because
    // the pipes would stay open in the parent itself.
    close(out[1]);
    close(err[1]);
    drain(out[0], r.out, err[0], r.err);
    close(out[0]);
    close(err[0]);
    // Waiting is retried when a signal interrupts it. The loop ends when the child is reaped or
    // waitpid fails for another reason.
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// The same with standard error on a pseudo-terminal: `err` is what the terminal got.
Outcome run_on_terminal(const std::vector<std::string> &argv, const Env &env,
                        const std::string &cwd) {
    Outcome r;
    int out[2];
    if (pipe(out) != 0) return r;
    int master = -1;
    // forkpty gives the child a new terminal as standard input, output and error. The child then
    // moves standard output to the pipe and standard input to /dev/null, so only standard error
    // stays on the terminal. A program that checks whether its standard error is a terminal sees
    // one.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        exec_child(argv, env);
    }
    close(out[1]);
    // The pipe's write end is closed before the fork failure is checked, so that path closes both
    // pipe ends.
    if (pid < 0) {
        close(out[0]);
        return r;
    }
    // Draining the master side collects what the terminal got. A read there fails with EIO once
    // the child's side is gone, and the comment in drain covers that case.
    drain(out[0], r.out, master, r.err);
    close(out[0]);
    close(master);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

// A loopback port with nobody listening on it.
int closed_port() {
    // Binds to port 0 on the loopback address, so the system picks a free port. getsockname reads
    // which one it was, and closing the socket leaves nobody listening there. A connect to that
    // port is then refused.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

void write_file(const std::string &path, const std::string &text) {
    // Binary mode writes the text byte for byte, with no newline translation.
    std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------------
// Names that lead nowhere: every program says which name, which address and why.

struct LinkFailureCase {
    // Gives the case its test name through the naming lambda of the instantiation.
    const char *what;
    std::string server;  // as typed; "PORT" is replaced by a port nobody listens on
    std::optional<std::string> env_value;  // of a variable named like the server
    // The exact standard error expected. Each "PORT" in it is replaced like the server name.
    std::string err;
};

std::string with_port(std::string text, int port) {
    // Every occurrence is replaced. The search restarts from the beginning each time, which works
    // because the digits put in cannot form "PORT" again.
    for (size_t at; (at = text.find("PORT")) != std::string::npos;)
        text.replace(at, 4, std::to_string(port));
    return text;
}

class LinkFailures : public testing::TestWithParam<LinkFailureCase> {};

// The environment variable is named exactly like the server text and is set only when the case
// gives a value. The cases show four things. A host name adds its resolved address in parentheses.
// A bracketed IPv4 literal is shown without brackets. IPv6 literals keep theirs. Port 65536 is not
// taken as a literal, so it falls back to the unknown-name message.
TEST_P(LinkFailures, ListSaysWhatItTriedAndStdoutStaysTheErrorText) {
    const LinkFailureCase &c = GetParam();
    const int port = closed_port();
    const std::string server = with_port(c.server, port);
    Env env;
    if (c.env_value) env[server] = with_port(*c.env_value, port);
    const Outcome r = run({tool_path("ztList"), server}, env);
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.err, with_port(c.err, port));
    // Standard output still carries the error text with a '[' in it, as scripts expect. The new
    // wording goes only to standard error.
    EXPECT_NE(r.out.find("["), std::string::npos) << r.out;  // the error text, as before
}

INSTANTIATE_TEST_SUITE_P(
    Names, LinkFailures,
    testing::Values(
        LinkFailureCase{"unknown", "ZTNOWHERE", std::nullopt,
                        "ztList: unknown server name 'ZTNOWHERE': not in the port table and no "
                        "environment variable ZTNOWHERE=host:port\n"},
        LinkFailureCase{"variable", "UX", "127.0.0.1:PORT",
                        "ztList: cannot reach server UX at 127.0.0.1:PORT: Connection refused "
                        "(is ztServer running?)\n"},
        LinkFailureCase{"ipv4_literal", "127.0.0.1:PORT", std::nullopt,
                        "ztList: cannot reach server 127.0.0.1:PORT at 127.0.0.1:PORT: "
                        "Connection refused (is ztServer running?)\n"},
        LinkFailureCase{"host_literal", "localhost:PORT", std::nullopt,
                        "ztList: cannot reach server localhost:PORT at localhost:PORT "
                        "(127.0.0.1): Connection refused (is ztServer running?)\n"},
        LinkFailureCase{"bracketed_ipv4", "[127.0.0.1]:PORT", std::nullopt,
                        "ztList: cannot reach server [127.0.0.1]:PORT at 127.0.0.1:PORT: "
                        "Connection refused (is ztServer running?)\n"},
        LinkFailureCase{"ipv6_literal", "[::1]:PORT", std::nullopt,
                        "ztList: cannot reach server [::1]:PORT at [::1]:PORT: Connection "
                        "refused (is ztServer running?)\n"},
        LinkFailureCase{"ipv6_variable", "UX", "[::1]:PORT",
                        "ztList: cannot reach server UX at [::1]:PORT: Connection refused (is "
                        "ztServer running?)\n"},
        LinkFailureCase{"port_out_of_range", "127.0.0.1:65536", std::nullopt,
                        "ztList: unknown server name '127.0.0.1:65536': not in the port table "
                        "and no environment variable 127.0.0.1:65536=host:port\n"}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(LinkFailure, UnresolvableHostNamesTheHostAndTheServer) {
    // The .invalid top-level domain is reserved, so the lookup of this host fails. The resolver's
    // reason after the prefix varies, so only the prefix and a single trailing newline are
    // checked.
    const Outcome r = run({tool_path("ztList"), "UX"}, {{"UX", "nohost.invalid:5000"}});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.err.rfind("ztList: cannot resolve host 'nohost.invalid' of server UX: ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST(LinkFailure, EveryProgramSaysSoWithItsOwnName) {
    const std::vector<std::vector<std::string>> calls = {{"ztSql", "UX"},
                                                         {"ztExport", "UX", "T"},
                                                         {"ztImport", "UX", "T", "/dev/null"},
                                                         {"ztTable", "UX", "T"},
                                                         {"ztCre", "UX", "T"},
                                                         {"ztDrop", "UX", "T"},
                                                         {"ztCompress", "UX", "T"},
                                                         {"ztList", "UX"},
                                                         {"ztInfo", "UX"},
                                                         {"ztDump_user", "UX", "T"},
                                                         {"ztStop", "UX"},
                                                         {"ztShutdown", "UX"},
                                                         {"ztRestart", "UX"}};
    // The call is copied per program so that argv[0] can become the full path while the short name
    // stays for the message. With UX kept out of the environment, each program must put its own
    // name at the start of the same message and exit with 255.
    for (std::vector<std::string> call : calls) {
        const std::string name = call[0];
        call[0] = tool_path(name);
        const Outcome r = run(call, {{"UX", std::nullopt}});
        EXPECT_EQ(r.code(), 255) << name;
        EXPECT_EQ(r.err, name +
                             ": unknown server name 'UX': not in the port table and no "
                             "environment variable UX=host:port\n")
            << name;
    }
}

// ---------------------------------------------------------------------------------
// Against a running server.

class WithServer : public testing::Test {
  protected:
    // A server that did not come up fails the test, and its ready_line is printed to show why.
    void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.ready_line(); }
    // The server's address as an IPv4 literal, usable as a server name.
    std::string where() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // Each call rewrites script.sql in the temporary directory and feeds it to ztSql as standard
    // input.
    Outcome sql(const std::string &script, const Env &env = {}) {
        const std::string input = dir_.file("script.sql");
        write_file(input, script);
        return run({tool_path("ztSql"), server_.name()}, env, input);
    }
    // Runs in the temporary directory, so files a tool writes there, such as the export's CSV,
    // stay with the test.
    Outcome tool(const std::string &name, std::vector<std::string> args) {
        args.insert(args.begin(), tool_path(name));
        return run(args, {}, "", dir_.path());
    }

    zt_e2e::ServerProcess server_;
    zt_test::TempDir dir_;
};

TEST_F(WithServer, LiteralAddressesReachTheServer) {
    // Table T is created first so that a working ztList has a line to print.
    ASSERT_EQ(tool("ztCre", {server_.name(), "T"}).code(), 0);
    const std::string port = std::to_string(server_.port());
    for (const std::string &name : {where(), "localhost:" + port, "[127.0.0.1]:" + port}) {
        const Outcome r = tool("ztList", {name});
        EXPECT_EQ(r.code(), 0) << name << ": " << r.err;
        EXPECT_EQ(r.out.rfind("0.[T]\t", 0), 0u) << name << ": " << r.out;
        EXPECT_EQ(r.err, "") << name;
    }
}

TEST_F(WithServer, AVariableOfTheSameNameStillWins) {
    // A variable named like the literal keeps its meaning: here it leads nowhere.
    const std::string name = where();
    const int elsewhere = closed_port();
    // The variable's name is the same as the live server's literal address, but it points to a
    // closed port. The expected refusal at the other port shows that the variable is looked up
    // before the literal is parsed.
    const Outcome r =
        run({tool_path("ztList"), name}, {{name, "127.0.0.1:" + std::to_string(elsewhere)}});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.err, "ztList: cannot reach server " + name +
                         " at 127.0.0.1:" + std::to_string(elsewhere) +
                         ": Connection refused (is ztServer running?)\n");
}

TEST_F(WithServer, SqlSaysWhenTheLinkIsLost) {
    // The first statement proves the link; the server dies before the second.
    int in[2], out[2], err[2];
    // This test forks by hand because ztSql's standard input must stay open between the two
    // statements, which run() cannot do.
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        exec_child({tool_path("ztSql"), server_.name()}, {});
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    const std::string first = "create table t (a int);\n";
    ASSERT_EQ(write(in[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
    std::string seen;
    // Standard output is read until "END  :" appears, which marks the first statement as finished.
    // Only then is the server killed, so the link is known to have worked. Each wait for output is
    // limited to 30 s.
    while (seen.find("END  :") == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 30000), 0) << seen;
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        ASSERT_GT(n, 0) << seen;
        seen.append(buf, static_cast<size_t>(n));
    }
    server_.kill_now();
    const std::string second = "select * from t;\n";
    ASSERT_EQ(write(in[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
    // Closing standard input after the second statement lets ztSql end once it has reported the
    // lost link.
    close(in[1]);
    Outcome r;
    drain(out[0], r.out, err[0], r.err);
    close(out[0]);
    close(err[0]);
    waitpid(pid, &r.status, 0);
    EXPECT_EQ(r.code(), 255);
    // The expected text names the fixture's server as ZTTEST, followed by its address. The
    // system's reason comes after the colon and is not checked, but the message must be a single
    // line.
    const std::string prefix = "ztSql: lost the link to server ZTTEST at " + where() + ": ";
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

// ---------------------------------------------------------------------------------
// ztSql: a statement left without its ';', and the stop at the first failing one.

TEST_F(WithServer, SqlNamesAFinalStatementWithoutItsSemicolon) {
    struct Case {
        std::string script;
        std::string err;
    };
    const std::string long_tail(100, 'x');
    const std::vector<Case> cases = {
        {"create table u (a int);\nselect *\n  from u",
         "ztSql: line 2: input ended before the final ';' of a statement; not run: select * from "
         "u\n"},
        {"select " + long_tail,
         "ztSql: line 1: input ended before the final ';' of a statement; not run: select " +
             long_tail.substr(0, 53) + "...\n"},
        {"create table v (a int);\n\n\n", ""},
        {"# a closing remark", ""},
    };
    for (const Case &c : cases) {
        const Outcome r = sql(c.script);
        EXPECT_EQ(r.code(), 0) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
        // The unfinished statement is never echoed: its text followed by the blank line that
        // follows each echo must not appear.
        EXPECT_EQ(r.out.find("from u\n\n"), std::string::npos) << r.out;  // nothing echoed
    }
}

TEST_F(WithServer, SqlStopsAtTheFirstFailingStatementWhenAsked) {
    // Given the value "1" or "on", ztSql stops after the failing statement with exit code 3 and
    // adds this line. Unset or "0", it goes on to the insert and exits with 0.
    const std::string stopped =
        "ztSql: stopped at the first failing statement (ZTSQL_ON_ERROR_STOP)\n";
    const std::string kNoSuch = "ztSql: line 2: no entry[b00000f] in \"select * from nosuch;\"\n";
    struct Case {
        const char *what;
        std::string failing;  // the statement that fails
        std::string said;     // what is said of it on standard error
        std::optional<std::string> setting;
        int code;
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {"server error", "select * from nosuch;", kNoSuch, "1", 3, false},
        {"parse error", "selec 1;", "ztSql: line 2, column 1: syntax error at \"selec\"\n", "on", 3,
         false},
        {"unset", "select * from nosuch;", kNoSuch, std::nullopt, 0, true},
        {"zero", "select * from nosuch;", kNoSuch, "0", 0, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string table = "s" + std::to_string(n++);
        const std::string script = "create table " + table + " (a int);\n" + c.failing +
                                   "\ninsert into " + table + " values (1);\n";
        const Outcome r = sql(script, {{"ZTSQL_ON_ERROR_STOP", c.setting}});
        EXPECT_EQ(r.code(), c.code) << c.what;
        EXPECT_EQ(r.err, c.said + (c.goes_on ? "" : stopped)) << c.what;
        // What it printed up to the failure is what it prints today: the echo, the error
        // text and the two times of the failing statement.
        const size_t failing = r.out.find(c.failing + "\n\n");
        ASSERT_NE(failing, std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("->", failing), std::string::npos) << c.what;
        EXPECT_NE(r.out.find("END  :", failing), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find("insert into") != std::string::npos, c.goes_on) << c.what;
        if (!c.goes_on) {
            // When ztSql stops, the first newline after the last "END  :" must be the last
            // character of the output. That means nothing was printed after the failing
            // statement's times.
            EXPECT_EQ(r.out.substr(r.out.rfind("END  :")).find('\n'),
                      r.out.size() - r.out.rfind("END  :") - 1)
                << c.what << ": the END line is the last";
        }
    }
}

// ---------------------------------------------------------------------------------
// ztImport: the file, the line and the reason, and what was inserted before.

class ImportFailures : public WithServer {
  protected:
    // A fresh table of the seven test items (NAME STRING, HEX, INT, UINT, FLOAT, LONG,
    // ULONG) and no records.
    std::string fresh_table() {
        // Tables are named I0, I1, and so on through the counter, so each case imports into an
        // empty table.
        const std::string name = "I" + std::to_string(tables_++);
        EXPECT_EQ(tool("ztCre", {server_.name(), name, "0", "2"}).code(), 0);
        return name;
    }
    int tables_ = 0;
};

// One valid line for the seven items, in the order NAME, HEX, INT, UINT, FLOAT, LONG, ULONG.
constexpr const char *kGood = "a,0x1,1,1,1.000000,1,1\n";

TEST_F(ImportFailures, EachBadLineIsNamedByFileLineAndReason) {
    struct Case {
        const char *what;
        std::string content;
        std::string out;  // standard output, as it has always been
        std::string err;  // with FILE for the file's path
    };
    // One record per insert: every good line before the bad one is in the table.
    const std::string good3 = std::string(kGood) + kGood + kGood;
    // Only field-count errors echo the line on standard output, inside "error in line [...]".
    // Value errors print just "ztImport FAIL". Fields are counted from 1, so HEX is field 2. A
    // comma inside quotes does not split a field, so "x,y" counts as one, and an empty line has 0
    // fields. The count uses "record" for exactly one.
    const std::vector<Case> cases = {
        {"too few fields", good3 + "b,0x2\n", "error in line [b,0x2\n]\nztImport FAIL\n",
         "ztImport: FILE:4: wrong number of fields: found 2, expected 7\n"
         "ztImport: 3 records inserted before the failure\n"},
        {"too many fields", "a,0x1,1,1,1.0,1,1,9\n",
         "error in line [a,0x1,1,1,1.0,1,1,9\n]\nztImport FAIL\n",
         "ztImport: FILE:1: wrong number of fields: found 8, expected 7\n"
         "ztImport: 0 records inserted before the failure\n"},
        {"quoted comma", "\"x,y\",0x2\n", "error in line [\"x,y\",0x2\n]\nztImport FAIL\n",
         "ztImport: FILE:1: wrong number of fields: found 2, expected 7\n"
         "ztImport: 0 records inserted before the failure\n"},
        {"empty line", std::string(kGood) + "\n", "error in line [\n]\nztImport FAIL\n",
         "ztImport: FILE:2: wrong number of fields: found 0, expected 7\n"
         "ztImport: 1 record inserted before the failure\n"},
        {"empty number", std::string(kGood) + kGood + "c,,1,1,1.0,1,1\n", "ztImport FAIL\n",
         "ztImport: FILE:3: field 2 (HEX, HEX) is empty\n"
         "ztImport: 2 records inserted before the failure\n"},
        {"header line", "NAME,HEX,INT,UINT,FLOAT,LONG,ULONG\n" + good3, "ztImport FAIL\n",
         "ztImport: FILE:1: field 2 (HEX, HEX) is not a number\n"
         "ztImport: 0 records inserted before the failure\n"},
        {"out of range", good3 + "d,0x1,99999999999,1,1.0,1,1\n", "ztImport FAIL\n",
         "ztImport: FILE:4: field 3 (INT, INT) is out of range\n"
         "ztImport: 3 records inserted before the failure\n"},
        {"not a float", std::string(kGood) + "e,0x1,1,1,x,1,1\n", "ztImport FAIL\n",
         "ztImport: FILE:2: field 5 (FLOAT, FLOAT) is not a number\n"
         "ztImport: 1 record inserted before the failure\n"},
        {"float out of range", std::string(kGood) + "f,0x1,1,1,1e39,1,1\n", "ztImport FAIL\n",
         "ztImport: FILE:2: field 5 (FLOAT, FLOAT) is out of range\n"
         "ztImport: 1 record inserted before the failure\n"},
    };
    for (const Case &c : cases) {
        const std::string table = fresh_table();
        const std::string file = dir_.file(table + ".csv");
        write_file(file, c.content);
        const Outcome r = tool("ztImport", {server_.name(), table, file, "1"});
        EXPECT_EQ(r.code(), 255) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        std::string err = c.err;
        // Only the first "FILE" is replaced, which is the only one in each expected text.
        err.replace(err.find("FILE"), 4, file);
        EXPECT_EQ(r.err, err) << c.what;
    }
}

TEST_F(ImportFailures, BatchesInsertedBeforeAFailureAreCounted) {
    const std::string table = fresh_table();
    const std::string file = dir_.file("batches.csv");
    std::string content;
    for (int i = 0; i < 5; ++i) content += kGood;
    write_file(file, content + "x,0x1\n");
    const Outcome r = tool("ztImport", {server_.name(), table, file, "2"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "error in line [x,0x1\n]\nztImport FAIL\n");
    EXPECT_EQ(r.err, "ztImport: " + file +
                         ":6: wrong number of fields: found 2, expected 7\n"
                         "ztImport: 4 records inserted before the failure\n");
}

TEST_F(ImportFailures, FilesThatCannotBeReadAreNamedWithTheSystemsReason) {
    const std::string table = fresh_table();
    const std::string unreadable = dir_.file("secret.csv");
    write_file(unreadable, kGood);
    // Mode 0 makes the file unreadable, but root ignores file permissions, so that case is added
    // only for other users. Each reason is the system's text for the open failure.
    chmod(unreadable.c_str(), 0);
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases = {{dir_.file("missing.csv"), "No such file or directory"},
                               {dir_.path(), "Is a directory"}};
    if (geteuid() != 0) cases.push_back({unreadable, "Permission denied"});
    for (const Case &c : cases) {
        const Outcome r = tool("ztImport", {server_.name(), table, c.file});
        EXPECT_EQ(r.code(), 255) << c.file;
        EXPECT_EQ(r.out, "ztImport FAIL\n") << c.file;
        EXPECT_EQ(r.err, "ztImport: " + c.file + ": cannot open: " + c.reason + "\n") << c.file;
    }
}

TEST_F(ImportFailures, AMissingTableIsNamed) {
    const std::string file = dir_.file("any.csv");
    write_file(file, kGood);
    const Outcome r = tool("ztImport", {server_.name(), "NOSUCH", file});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztImport FAIL\n");
    // The server's reason after the colon is not checked.
    EXPECT_EQ(r.err.rfind("ztImport: cannot open table 'NOSUCH': ", 0), 0u) << r.err;
}

// ---------------------------------------------------------------------------------
// Progress: on a terminal only, cleared at the end.

TEST_F(WithServer, ProgressShowsOnATerminalAndNeverInAFile) {
    ASSERT_EQ(tool("ztCre", {server_.name(), "P", "0", "2"}).code(), 0);
    const std::string file = dir_.file("p.csv");
    std::string content;
    // 3000 records, enough for the progress line to be written more than once.
    for (int i = 0; i < 3000; ++i) content += kGood;
    write_file(file, content);

    const Outcome import =
        run_on_terminal({tool_path("ztImport"), server_.name(), "P", file}, {}, dir_.path());
    EXPECT_EQ(import.code(), 0) << import.err;
    EXPECT_EQ(import.out, "ztImport OK\n");
    // Progress goes only to the terminal. It starts with a carriage return and the count, and ends
    // with an erase to the end of the line. The output's last four bytes, "\r\033[K", clear the
    // line at the end.
    EXPECT_EQ(import.err.rfind("\rztImport: 100 records\033[K", 0), 0u) << import.err;
    EXPECT_EQ(import.err.substr(import.err.size() - 4), "\r\033[K") << import.err;

    const Outcome exported =
        run_on_terminal({tool_path("ztExport"), server_.name(), "P"}, {}, dir_.path());
    EXPECT_EQ(exported.code(), 0) << exported.err;
    EXPECT_EQ(exported.out, "ztExport OK\n");
    EXPECT_EQ(exported.err.rfind("\rztExport: 100 records\033[K", 0), 0u) << exported.err;
    EXPECT_EQ(exported.err.substr(exported.err.size() - 4), "\r\033[K") << exported.err;
    // The export writes P.csv in the temporary directory, and it must equal the imported file byte
    // for byte. That includes kGood's "1.000000" for the FLOAT.
    EXPECT_EQ(zt_test::read_file(dir_.file("P.csv")), content);

    // The same runs with standard error in a file or a pipe show nothing.
    const std::string err_file = dir_.file("err.txt");
    const Outcome quiet_export =
        run({tool_path("ztExport"), server_.name(), "P"}, {}, "", dir_.path(), err_file);
    EXPECT_EQ(quiet_export.out, "ztExport OK\n");
    EXPECT_EQ(zt_test::read_file(err_file), "");
    // Q is a fresh table for the quiet import, because P already holds the records.
    ASSERT_EQ(tool("ztCre", {server_.name(), "Q", "0", "2"}).code(), 0);
    const Outcome quiet_import =
        run({tool_path("ztImport"), server_.name(), "Q", file}, {}, "", dir_.path(), err_file);
    EXPECT_EQ(quiet_import.out, "ztImport OK\n");
    EXPECT_EQ(zt_test::read_file(err_file), "");
    const Outcome piped = tool("ztExport", {server_.name(), "Q"});
    EXPECT_EQ(piped.out, "ztExport OK\n");
    EXPECT_EQ(piped.err, "");
}

// ---------------------------------------------------------------------------------
// ztServer takes a literal address as its port name.

struct Listener {
    // Stays -1 when the pipe cannot be made.
    pid_t pid = -1;
    std::string line;  // its ready line, or what it said before it gave up
    // Filled by the test's waitpid once the server has exited.
    int status = -1;
};

Listener start_server(const std::string &db, const std::string &name) {
    Listener l;
    int out[2];
    if (pipe(out) != 0) return l;
    l.pid = fork();
    if (l.pid == 0) {
        dup2(out[1], 1);
        // The server's standard output and error share one pipe, so its log lines and its ready
        // line arrive in the order they were written. The variable named like the address is kept
        // out of the environment, so the address is taken literally.
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        exec_child({ZT_SERVER_PATH, "-f", db, name}, {{name, std::nullopt}});
    }
    close(out[1]);
    // Its log lines (stamped) come first; the ready line or the error begins "ztServer: ".
    while (l.line.empty() || l.line.back() != '\n' || l.line.rfind("ztServer: ", 0) != 0) {
        if (!l.line.empty() && l.line.back() == '\n') l.line.clear();
        char c;
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0 || read(out[0], &c, 1) != 1) break;
        l.line += c;
    }
    close(out[0]);
    return l;
}

// Where ztServer listens (PORT stands for a free port) and the names clients reach it by.
struct ListenCase {
    const char *what;
    std::string listen;
    std::vector<std::string> clients;
};

class ServerName : public testing::TestWithParam<ListenCase> {};

TEST_P(ServerName, ListensOnALiteralAddress) {
    const ListenCase &c = GetParam();
    zt_test::TempDir dir;
    // A port that nobody listens on is used as the free port the server will listen on.
    const int port = closed_port();
    const std::string name = with_port(c.listen, port);
    Listener l = start_server(dir.file("zt.db"), name);
    ASSERT_GT(l.pid, 0);
    // The ready line must name the address exactly as given. Each client name must then reach the
    // server with no error output.
    EXPECT_EQ(l.line.rfind("ztServer: listening on " + name + ", database ", 0), 0u) << l.line;
    for (const std::string &client : c.clients) {
        const Outcome r = run({tool_path("ztList"), with_port(client, port)});
        EXPECT_EQ(r.code(), 0) << client << ": " << r.err;
        EXPECT_EQ(r.err, "") << client;
    }
    // Shutting down through the first client name must end the server with exit status 0.
    const Outcome down = run({tool_path("ztShutdown"), with_port(c.clients.front(), port)});
    EXPECT_EQ(down.code(), 0) << down.err;
    EXPECT_EQ(down.err, "");
    waitpid(l.pid, &l.status, 0);
    EXPECT_TRUE(WIFEXITED(l.status) && WEXITSTATUS(l.status) == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ServerName,
    testing::Values(ListenCase{"ipv4", "127.0.0.1:PORT", {"127.0.0.1:PORT", "localhost:PORT"}},
                    ListenCase{"ipv6_loopback", "[::1]:PORT", {"[::1]:PORT"}},
                    // The IPv6 wildcard takes IPv4 links as well.
                    ListenCase{"ipv6_any", "[::]:PORT", {"[::1]:PORT", "127.0.0.1:PORT"}}),
    [](const auto &info) { return std::string(info.param.what); });

}  // namespace
