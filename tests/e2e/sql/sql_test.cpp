// ztSql end to end with redirected input: the exact standard output (times masked)
// and exit status against a real ztServer.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using zt_test::RunResult;

class SqlToolTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.ready_line(); }
    // Runs ztSql on the server with `input` as standard input; times become "T".
    // What ztSql wrote on standard error goes to errors().
    RunResult sql(const std::string &input, std::vector<std::string> args = {},
                  const std::map<std::string, std::optional<std::string>> &env = {}) {
        std::ofstream(dir_.file("in.sql"), std::ios::binary) << input;
        if (args.empty()) args = {server_.name()};
        args.insert(args.begin(), std::string(ZT_TOOLS_DIR) + "/ztSql");
        std::map<std::string, std::optional<std::string>> all = env;
        all.emplace("QOR_DBGOPT", std::nullopt);
        all.emplace("ZTSQL_ON_ERROR_STOP", std::nullopt);
        RunResult r =
            zt_test::run_program(args, all, dir_.path(), dir_.file("in.sql"), dir_.file("stderr"));
        r.out = std::regex_replace(r.out, std::regex("(START:|END  :)[^\n]*"), "$1T");
        return r;
    }
    std::string errors() const { return zt_test::read_file(dir_.file("stderr")); }
    void make_table() {
        ASSERT_EQ(sql("create table t (a int, b char(8));\n"
                      "insert into t values (1, 'abc');\n"
                      "insert into t values (-2, 'abcdefgh');\n")
                      .code(),
                  0);
    }

    zt_e2e::ServerProcess server_;
    zt_test::TempDir dir_;
};

const std::string kTimes = "START:T\nEND  :T\n";

TEST_F(SqlToolTest, StatementOverTwoLinesIsOneText) {
    make_table();
    RunResult r = sql("select a\nfrom t where a > 0;\n");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "select a\nfrom t where a > 0;\n\n[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n" + kTimes);
}

TEST_F(SqlToolTest, SemicolonFollowedByABlankDoesNotEndTheStatement) {
    make_table();
    // Both lines travel as one text; the parser stops after the first complete statement.
    RunResult r = sql("select a from t; \nwhere a > 0;\n");
    EXPECT_EQ(r.out,
              "select a from t; \nwhere a > 0;\n\n[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n"
              "1.[1,1,I--(0x1L)] -2\n" +
                  kTimes);
}

TEST_F(SqlToolTest, CommentIsEchoedAndNotSent) {
    RunResult r = sql("# select * from nothing;\n");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "# select * from nothing;\n\n");
}

TEST_F(SqlToolTest, QuitAloneEndsTheProgram) {
    RunResult r = sql("quit;\nselect * from t;\n");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "quit;\n\n");
}

TEST_F(SqlToolTest, QuitWithMoreTextIsSentAndFailsToParse) {
    RunResult r = sql("quit; select 1;\n");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "quit; select 1;\n\n->parse error[1e000001]\n" + kTimes);
}

TEST_F(SqlToolTest, TwoStatementsOnALineGiveTwoResultsAndOneStartEnd) {
    make_table();
    RunResult r = sql("select a from t; select b from t;\n");
    EXPECT_EQ(r.out,
              "select a from t; select b from t;\n\n"
              "[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n1.[1,1,I--(0x1L)] -2\n"
              "[b(char,8)]\n0.[0,0,I--(0x1L)] [abc]-0\n1.[1,1,I--(0x1L)] [abcdefgh]\n" +
                  kTimes);
}

TEST_F(SqlToolTest, ServerErrorIsPrintedTwice) {
    RunResult r = sql("select * from missing;\n");
    EXPECT_EQ(r.out,
              "select * from missing;\n\n:no entry[b00000f]\n->no entry[b00000f]\n" + kTimes);
}

TEST_F(SqlToolTest, EmptyResultShowsOnlyItsHeader) {
    make_table();
    RunResult r = sql("select * from t where a > 100;\n");
    EXPECT_EQ(r.out, "select * from t where a > 100;\n\n[a(int,4)][b(char,8)]\n" + kTimes);
}

TEST_F(SqlToolTest, StringShowsTheByteAfterItsTerminator) {
    ASSERT_EQ(sql("create table s (x char(8));\ninsert into s values ('abc');\n"
                  "insert into s values ('abcdefg');\ninsert into s values ('');\n")
                  .code(),
              0);
    RunResult r = sql("select * from s;\n");
    EXPECT_EQ(r.out,
              "select * from s;\n\n[x(char,8)]\n0.[0,0,I--(0x1L)] [abc]-0\n"
              "1.[1,1,I--(0x1L)] [abcdefg]-0\n2.[2,2,I--(0x1L)] []-0\n" +
                  kTimes);
}

TEST_F(SqlToolTest, LongStatementIsCut) {
    // 4097 characters are kept: the statement loses its end and no longer parses.
    std::string text = "select a from t where a = 1";
    while (text.size() < 4100) text += " or a = 1";
    text += ";\n";
    RunResult r = sql(text);
    EXPECT_EQ(r.out, text.substr(0, 4097) + "\n->parse error[1e000001]\n" + kTimes);
}

TEST_F(SqlToolTest, NoArgumentPrintsTheUsage) {
    RunResult r = zt_test::run_program({std::string(ZT_TOOLS_DIR) + "/ztSql"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "usage:sql dbServer {<|'sql_statemen'}\n");
}

TEST_F(SqlToolTest, UnknownServerFailsSilently) {
    zt_test::ScopedEnv unset("ZTNOWHERE", std::nullopt);
    RunResult r = sql("select 1;\n", {"ZTNOWHERE"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "");
}

// Redirected input is read in blocks, not through readline, yet every line must read as
// readline reads it: a carriage return ends a line as a line feed does, a last line
// without its end still counts, and a line holding an editing key is edited.
struct InputCase {
    const char *name;
    std::string input;
    std::string out;
};

void PrintTo(const InputCase &c, std::ostream *os) {
    *os << c.name;
}

class RedirectedInputTest : public SqlToolTest, public testing::WithParamInterface<InputCase> {};

const std::string kA = "[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n1.[1,1,I--(0x1L)] -2\n";
const std::string kB = "[b(char,8)]\n0.[0,0,I--(0x1L)] [abc]-0\n1.[1,1,I--(0x1L)] [abcdefgh]\n";

TEST_P(RedirectedInputTest, ReadsLinesAsReadlineDoes) {
    make_table();
    RunResult r = sql(GetParam().input);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RedirectedInputTest,
    testing::Values(
        // The line feed after a carriage return is an empty line of the next statement.
        InputCase{"CrLf", "select a from t;\r\nselect a\r\nfrom t;\r\n",
                  "select a from t;\n\n" + kA + kTimes + "\nselect a\n\nfrom t;\n\n" + kA + kTimes},
        InputCase{"CarriageReturns", "select a from t;\rselect b from t;\r",
                  "select a from t;\n\n" + kA + kTimes + "select b from t;\n\n" + kB + kTimes},
        InputCase{"Tabs", "select\ta\tfrom t;\n", "select\ta\tfrom t;\n\n" + kA + kTimes},
        InputCase{"LastLineWithoutItsEnd", "select a from t;\nselect b from t;",
                  "select a from t;\n\n" + kA + kTimes + "select b from t;\n\n" + kB + kTimes},
        // Delete takes back the character before it; the plain lines around the edited
        // one stay in the same statement.
        InputCase{
            "DeleteKey", "select b\nfrom tt\x7f\nwhere a > 0;\n",
            "select b\nfrom t\nwhere a > 0;\n\n[b(char,8)]\n0.[0,0,I--(0x1L)] [abc]-0\n" + kTimes},
        // Control-A moves to the start of the line before the rest is typed.
        InputCase{"StartOfLineKey", "select a\nfrom t\x01 where a > 0;\nselect b from t;\n",
                  "select a\n where a > 0;from t\nselect b from t;\n\n->parse error[1e000001]\n" +
                      kTimes},
        // A line longer than a block of input, read across the blocks.
        InputCase{"LineLongerThanABlock", "#" + std::string(70000, 'x') + ";\nselect a from t;\n",
                  "#" + std::string(4096, 'x') + "\nselect a from t;\n\n" + kA + kTimes}),
    [](const testing::TestParamInfo<InputCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------
// Where things went wrong, on standard error; standard output stays as it was.

const std::string kStopped =
    "ztSql: stopped at the first failing statement (ZTSQL_ON_ERROR_STOP)\n";

// Text after the last statement of a list that the grammar does not take is not run: it
// is said, with its place, and counts as a failure for a run asked to stop at one.
TEST_F(SqlToolTest, TextLeftUnrunIsSaidAndCountsAsAFailure) {
    make_table();
    struct Case {
        const char *what;
        std::string script;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"after a statement on its line",
         "insert into t values (7, 'x'); insrt into t values (8, 'y');\n",
         "ztSql: line 1, column 32: not run, it does not begin a statement: insrt into t values "
         "(8, 'y');\n"},
        {"on the next line of the text",
         "insert into t values (7, 'x'); \nwhere a = 8; insert into t values (8, 'y');\n",
         "ztSql: line 2, column 1: not run, it does not begin a statement: where a = 8; insert "
         "into t values (8, 'y');\n"},
        {"a lone semicolon", "\n\ninsert into t values (7, 'x');;\n",
         "ztSql: line 3, column 31: not run, it does not begin a statement: ;\n"},
        {"input ending inside a statement",
         "insert into t values (7, 'x');\n\nselect a\n  from t where a = 7",
         "ztSql: line 3: input ended before the final ';' of a statement; not run: select a from "
         "t where a = 7\n"},
    };
    for (const Case &c : cases) {
        for (const bool stop : {false, true}) {
            ASSERT_EQ(sql("delete from t;\n").code(), 0);
            const bool at_end = c.script.back() != '\n';
            RunResult r = sql(
                c.script + (at_end ? "" : "\nselect a from t where a = 7;\n"), {},
                {{"ZTSQL_ON_ERROR_STOP", stop ? std::optional<std::string>("1") : std::nullopt}});
            EXPECT_EQ(r.code(), stop ? 3 : 0) << c.what;
            EXPECT_EQ(errors(), c.err + (stop ? kStopped : "")) << c.what;
            // The statement after it runs only when the run goes on; 8 is never inserted.
            const bool after = r.out.find("where a = 7;\n\n") != std::string::npos;
            EXPECT_EQ(after, !stop && !at_end) << c.what << "\n" << r.out;
            RunResult check = sql("select a from t where a = 8;\n");
            EXPECT_EQ(check.out, "select a from t where a = 8;\n\n[a(int,4)]\n" + kTimes) << c.what;
        }
    }
}

// The line and column where a parse stopped, and the token found there; counted from the
// start of the input, across the statements before.
TEST_F(SqlToolTest, ParseErrorsSayWhereTheyAre) {
    make_table();
    std::string kCut = "select a from t where a = 1";  // cut at 4097 characters
    while (kCut.size() < 4100) kCut += " or a = 1";
    kCut += ";\n";
    struct Case {
        const char *what;
        std::string script;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"first line", "selec a from t;\n", "ztSql: line 1, column 1: syntax error at \"selec\"\n"},
        {"middle line", "select a\nfrom t t2 t3\nwhere a > 0;\n",
         "ztSql: line 2, column 11: syntax error at \"t3\"\n"},
        {"last line", "select a\n  from t\n where a > ;\n",
         "ztSql: line 3, column 12: syntax error at \";\"\n"},
        {"after other statements", "select a from t;\n# note\n\nselect a\nform t where;\n",
         "ztSql: line 5, column 6: syntax error at \"t\"\n"},
        // The string runs to the end of the text, which ends the statement too soon.
        {"a string to the end", "select a from t where b = 'abc;\n",
         "ztSql: line 2, column 1: syntax error at end of input\n"},
        {"a statement cut short", kCut, "ztSql: line 1, column 4097: syntax error at \"o\"\n"},
        {"a long token", "select a from t where b = '" + std::string(80, 'z') + "' '';\n",
         "ztSql: line 1, column 110: syntax error at \"''\"\n"},
    };
    for (const Case &c : cases) {
        RunResult r = sql(c.script);
        EXPECT_EQ(r.code(), 0) << c.what;
        EXPECT_NE(r.out.find("->parse error[1e000001]\n"), std::string::npos) << c.what;
        EXPECT_EQ(errors(), c.err) << c.what;
    }
}

// Every error the server reports names the line its statement began on and its start.
TEST_F(SqlToolTest, ServerErrorsNameTheirStatement) {
    make_table();
    RunResult r =
        sql("select a from t;\n\n  select * from missing;\n"
            "select a from t; delete from gone\n  where a = 1;\n"
            "insert into t values (1, '" +
            std::string(70, 'q') + "');\n");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(errors(),
              "ztSql: line 3: no entry[b00000f] in \"select * from missing;\"\n"
              "ztSql: line 4: no entry[b00000f] in \"delete from gone where a = 1;\"\n"
              "ztSql: line 6: invalid argument[b000007] in \"insert into t values (1, '" +
                  std::string(34, 'q') + "...\"\n");
    // Standard output is what it always was.
    EXPECT_NE(r.out.find("  select * from missing;\n\n:no entry[b00000f]\n->no entry[b00000f]\n"),
              std::string::npos);
}

// A text beginning with "--" is a comment, like one beginning with '#': echoed, not sent.
// A comment line is a text of its own, so that the statement after it is still run.
TEST_F(SqlToolTest, CommentsAreEchoedAndNotSent) {
    make_table();
    const std::string kA1 = "[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n";
    struct Case {
        const char *what;
        std::string script;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"dashes", "-- select * from nothing;\n", "-- select * from nothing;\n\n"},
        {"dashes without a semicolon", "--\n", "--\n\n"},
        {"indented", "   -- a note\n", "   -- a note\n\n"},
        {"before a statement", "-- a note\nselect a from t where a = 1;\n",
         "-- a note\n\nselect a from t where a = 1;\n\n" + kA1 + kTimes},
        {"hash before a statement", "# a note\nselect a from t where a = 1;\n",
         "# a note\n\nselect a from t where a = 1;\n\n" + kA1 + kTimes},
        {"after blank lines", "\n\n-- a note\nselect a from t where a = 1;\n",
         "\n\n-- a note\n\nselect a from t where a = 1;\n\n" + kA1 + kTimes},
        {"closing the input", "select a from t where a = 1;\n-- the end",
         "select a from t where a = 1;\n\n" + kA1 + kTimes + "-- the end\n\n"},
    };
    for (const Case &c : cases) {
        RunResult r = sql(c.script, {}, {{"ZTSQL_ON_ERROR_STOP", "1"}});
        EXPECT_EQ(r.code(), 0) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(errors(), "") << c.what;
    }
    // A minus that is not a comment is still sent.
    RunResult minus = sql("-1;\n");
    EXPECT_EQ(minus.out, "-1;\n\n->parse error[1e000001]\n" + kTimes);
}

// Statements given as an argument, or in a file with -f, run exactly as redirected input
// would; standard input is not read then.
TEST_F(SqlToolTest, StatementsFromAnArgumentOrAFile) {
    make_table();
    const std::string script =
        "select a from t;\n-- a note\nselect b\nfrom t where a > 0;\nselec;\nselect a from t";
    const std::string unused = "drop table t;\n";
    RunResult redirected = sql(script);
    const std::string err = errors();
    EXPECT_EQ(err,
              "ztSql: line 5, column 1: syntax error at \"selec\"\n"
              "ztSql: line 6: input ended before the final ';' of a statement; not run: select a "
              "from t\n");
    std::ofstream(dir_.file("script.sql"), std::ios::binary) << script;
    const std::vector<std::vector<std::string>> ways = {
        {server_.name(), script},
        {server_.name(), "-f", "script.sql"},
        {"-f", dir_.file("script.sql"), server_.name()},
        {server_.name(), "--", script},
    };
    for (const auto &args : ways) {
        RunResult r = sql(unused, args);
        EXPECT_EQ(r.code(), 0) << args[1];
        EXPECT_EQ(r.out, redirected.out) << args[1];
        EXPECT_EQ(errors(), err) << args[1];
    }
    // The table is still there: standard input was never read.
    EXPECT_EQ(sql("select a from t where a = 1;\n").out,
              "select a from t where a = 1;\n\n[a(int,4)]\n0.[0,0,I--(0x1L)] 1\n" + kTimes);

    // An argument that holds quit; ends there.
    RunResult quit = sql(unused, {server_.name(), "quit;\nselect a from t;"});
    EXPECT_EQ(quit.out, "quit;\n\n");

    const std::string usage = "usage:sql dbServer {<|'sql_statemen'}\n";
    const std::string more =
        "ztSql: usage: ztSql dbServer ['statements;' | -f FILE]: the statements of the argument "
        "or of FILE are run as if they were redirected input\n";
    struct Refused {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Refused> refused = {
        {{server_.name(), "-f"}, "ztSql: -f needs a file name\n"},
        {{server_.name(), "-f", "a", "-f", "b"}, "ztSql: -f is given twice\n"},
        {{server_.name(), "-f", "script.sql", "select 1;"},
         "ztSql: statements from an argument or from -f FILE, not both\n"},
        {{server_.name(), "select 1;", "select 2;"},
         "ztSql: one statement argument at most (several statements go into one)\n"},
        {{"-f", "script.sql"}, "ztSql: no server named\n"},
    };
    for (const Refused &c : refused) {
        RunResult r = sql(unused, c.args);
        EXPECT_EQ(r.code(), 1) << c.err;
        EXPECT_EQ(r.out, usage) << c.err;
        EXPECT_EQ(errors(), c.err + more) << c.err;
    }
    RunResult missing = sql(unused, {server_.name(), "-f", "nothing.sql"});
    EXPECT_EQ(missing.code(), 255);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(errors(), "ztSql: nothing.sql: cannot open: No such file or directory\n");
}

// ---------------------------------------------------------------------------------
// At a terminal: the statements are kept in a history file that the next run loads.

class SqlTerminalTest : public SqlToolTest {
  protected:
    // Runs ztSql on a pseudo-terminal, typing `keys`; what it printed (the terminal's
    // echo included) and its status.
    RunResult typed(const std::string &keys,
                    const std::map<std::string, std::optional<std::string>> &env) {
        RunResult r;
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            if (chdir(dir_.path().c_str()) != 0) _exit(127);
            std::map<std::string, std::optional<std::string>> all = env;
            all.emplace("QOR_DBGOPT", std::nullopt);
            all.emplace("TERM", "dumb");
            all.emplace("INPUTRC", "/dev/null");
            zt_test::exec_with_env({std::string(ZT_TOOLS_DIR) + "/ztSql", server_.name()}, all);
        }
        if (pid < 0) return r;
        // Typed ahead: the terminal keeps the keys until ztSql reads them.
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the terminal's end (EIO) once ztSql is gone
            r.out.append(buf, static_cast<size_t>(n));
        }
        close(master);
        r.status = zt_test::wait_status(pid);
        return r;
    }
    std::vector<std::string> history_lines(const std::string &path) const {
        std::vector<std::string> lines;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(SqlTerminalTest, StatementsAreKeptForTheNextRun) {
    make_table();
    const std::string file = dir_.file("hist");
    const std::map<std::string, std::optional<std::string>> env = {{"ZTSQL_HISTFILE", file},
                                                                   {"HOME", dir_.path()}};
    RunResult first = typed("select a\r  from t;\rselect b from t where a = 1;\rquit;\r", env);
    ASSERT_EQ(first.code(), 0) << first.out;
    EXPECT_EQ(
        history_lines(file),
        (std::vector<std::string>{"select a   from t;", "select b from t where a = 1;", "quit;"}));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // statements hold data
    EXPECT_FALSE(zt_test::file_exists(dir_.file(".ztsql_history")));

    // Up twice (control-P, then the arrow key) recalls the statement before quit;, which
    // runs again; a statement is kept once when it is run twice in a row.
    RunResult second = typed("\x10\x1b[A\rquit;\r", env);
    ASSERT_EQ(second.code(), 0) << second.out;
    EXPECT_NE(second.out.find("[b(char,8)]\r\n0.[0,0,I--(0x1L)] [abc]-0"), std::string::npos)
        << second.out;
    EXPECT_EQ(history_lines(file),
              (std::vector<std::string>{"select a   from t;", "select b from t where a = 1;",
                                        "quit;", "select b from t where a = 1;", "quit;"}));

    // Within a statement, an earlier line recalled and edited still replaces itself.
    RunResult third = typed(
        "select b\rfrom nothing\x10\x08"
        "a\rfrom t where a = 1;\rquit;\r",
        env);
    ASSERT_EQ(third.code(), 0) << third.out;
    EXPECT_NE(third.out.find("[a(int,4)]\r\n0.[0,0,I--(0x1L)] 1"), std::string::npos) << third.out;
    EXPECT_EQ(history_lines(file)[5], "select a from t where a = 1;");
}

TEST_F(SqlTerminalTest, TheLastThousandStatementsAreKept) {
    make_table();
    const std::string file = dir_.file(".ztsql_history");
    {
        std::ofstream out(file);
        for (int i = 0; i < 1005; ++i) out << "select a from t where a = " << i << ";\n";
        out << "select b from t where a = -2;\n";
    }
    // Without ZTSQL_HISTFILE the file is ~/.ztsql_history.
    RunResult r = typed("\x10\rquit;\r", {{"ZTSQL_HISTFILE", std::nullopt}, {"HOME", dir_.path()}});
    ASSERT_EQ(r.code(), 0) << r.out;
    const size_t header = r.out.find("[b(char,8)]\r\n");
    ASSERT_NE(header, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("] [abcdefgh]\r\n", header), std::string::npos) << r.out;
    // The statement recalled is the last one kept: it is not kept twice.
    const std::vector<std::string> lines = history_lines(file);
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "select a from t where a = 7;");
    EXPECT_EQ(lines[997], "select a from t where a = 1004;");
    EXPECT_EQ(lines[998], "select b from t where a = -2;");
    EXPECT_EQ(lines.back(), "quit;");

    // An empty ZTSQL_HISTFILE keeps no history.
    const std::string before = zt_test::read_file(file);
    RunResult none =
        typed("select a from t;\rquit;\r", {{"ZTSQL_HISTFILE", ""}, {"HOME", dir_.path()}});
    ASSERT_EQ(none.code(), 0) << none.out;
    EXPECT_EQ(zt_test::read_file(file), before);
}

}  // namespace
