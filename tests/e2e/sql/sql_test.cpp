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

}  // namespace
