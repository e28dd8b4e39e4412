// ztSql end to end with redirected input: the exact standard output (times masked)
// and exit status against a real ztServer.
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "test_support.h"

namespace {

using zt_test::RunResult;

class SqlToolTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.ready_line(); }
    // Runs ztSql on the server with `input` as standard input; times become "T".
    RunResult sql(const std::string &input, std::vector<std::string> args = {}) {
        std::ofstream(dir_.file("in.sql"), std::ios::binary) << input;
        if (args.empty()) args = {server_.name()};
        args.insert(args.begin(), ZT_TOOLS_DIR "/ztSql");
        RunResult r = zt_test::run_program(args, {{"QOR_DBGOPT", std::nullopt}}, dir_.path(),
                                           dir_.file("in.sql"));
        r.out = std::regex_replace(r.out, std::regex("(START:|END  :)[^\n]*"), "$1T");
        return r;
    }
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
    RunResult r = zt_test::run_program({ZT_TOOLS_DIR "/ztSql"});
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

}  // namespace
