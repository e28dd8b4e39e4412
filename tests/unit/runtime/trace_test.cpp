// The trace log: option parsing, the file, and the exact line layout.
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/qor.h"
#include "test_support.h"

namespace {

using zt_test::ScopedEnv;
using zt_test::TempDir;

// An argument vector that _dbg_init may rewrite in place.
class Args {
  public:
    // Each pointer in ptrs_ points into a string owned by words_. words_ is never resized after
    // this, so the pointers stay valid. The trailing null copies the real argv layout, where
    // argv[argc] is null.
    explicit Args(std::vector<std::string> words) : words_(std::move(words)) {
        for (std::string &w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
        argc = static_cast<int>(words_.size());
    }
    char **argv() { return ptrs_.data(); }
    // This reads only the first argc pointers. _dbg_init may have lowered argc and moved later
    // pointers down.
    std::vector<std::string> left() const {
        std::vector<std::string> out;
        for (int i = 0; i < argc; ++i) out.emplace_back(ptrs_[static_cast<size_t>(i)]);
        return out;
    }
    // Checks that _dbg_init kept argv[argc] null after taking words out.
    bool terminated() const { return ptrs_[static_cast<size_t>(argc)] == nullptr; }
    int argc;

  private:
    std::vector<std::string> words_;
    std::vector<char *> ptrs_;
};

class TraceTest : public testing::Test {
  protected:
    // dbg_tbl is global and shared by every test, so it is zeroed at both ends.
    void SetUp() override { std::memset(dbg_tbl, 0, sizeof dbg_tbl); }
    void TearDown() override {
        // Ends any trace a test started through _dbg_init. contents() sets dbg_fp to null first,
        // so a stream it closed is not seen here.
        _dbg_term();
        std::memset(dbg_tbl, 0, sizeof dbg_tbl);
    }
    std::string trace_file(const char *prog = "ztSql") const {
        // The program path "/opt/suite/bin/ztSql" gives "DBG.ztSql": only the base name is used.
        return dir_.file(std::string("DBG.") + prog);
    }
    // A trace file opened by hand with the given levels for one class.
    void open_for(int cls, int levels) {
        // Opens the file without _dbg_init, so no header is written. That keeps each test's
        // expected text down to the lines it writes.
        dbg_fp = std::fopen(trace_file().c_str(), "w");
        ASSERT_NE(dbg_fp, nullptr);
        // Makes the stream unbuffered, so every _dbg_printf reaches the file at once.
        setvbuf(dbg_fp, nullptr, _IONBF, 0);
        // dbg_tbl holds one byte of level bits per class. Going by the letter tests, A is 1, B is
        // 2, C is 4 and T is 8.
        dbg_tbl[cls] = static_cast<unsigned char>(levels);
    }
    // What was written, closed without the footer.
    std::string contents() {
        // Closes the file by hand so that no footer is added. dbg_fp is then set to null so
        // TearDown does not close it again.
        if (dbg_fp != nullptr) {
            std::fclose(dbg_fp);
            dbg_fp = nullptr;
        }
        return zt_test::read_file(trace_file());
    }

    TempDir dir_;
    // dir_ is declared before this member, so it is built first and dir_.path() is valid here.
    ScopedEnv dir_env_{"QOR_DBGDIR", dir_.path()};
    // Clears QOR_DBGOPT so an outside setting cannot turn tracing on in these tests.
    ScopedEnv opt_env_{"QOR_DBGOPT", std::nullopt};
};

struct OptionCase {
    const char *name;
    std::optional<std::string> option;  // the text after "-d", or none
    std::optional<std::string> env;     // QOR_DBGOPT
    // The value _dbg_init is expected to return. `file` says whether the trace file should exist
    // afterwards.
    int result;
    bool file;
    std::vector<std::pair<int, int>> levels;  // class, expected bits
};

class TraceOptionTest : public TraceTest, public testing::WithParamInterface<OptionCase> {};

TEST_P(TraceOptionTest, SetsLevelsOrFails) {
    const OptionCase &c = GetParam();
    ScopedEnv env("QOR_DBGOPT", c.env);
    std::vector<std::string> words{"/opt/suite/bin/ztSql"};
    if (c.option) {
        words.push_back("-d");
        words.push_back(*c.option);
    }
    words.push_back("dbServer1");
    Args args(words);
    EXPECT_EQ(_dbg_init(&args.argc, args.argv()), c.result);
    EXPECT_EQ(dbg_fp != nullptr, c.file);
    EXPECT_EQ(zt_test::file_exists(trace_file()), c.file);
    // Only the listed classes are checked. For example, "ALL=T" is checked at 0, M_SQL and 255 to
    // show that every class got 8.
    for (auto [cls, bits] : c.levels) EXPECT_EQ(dbg_tbl[cls], bits) << "class " << cls;
}

// Worked cases: "M_LINK=ABC" gives 1+2+4=7. An explicit -d wins over QOR_DBGOPT, so M_SKL stays 0
// even though the environment asks for ALL=ABCT. An unknown letter is passed over when a known one
// is present ("TX" gives 8), but a field with no known letter fails. An empty option still opens
// the file.
INSTANTIATE_TEST_SUITE_P(
    Table, TraceOptionTest,
    testing::Values(
        OptionCase{"Nothing", std::nullopt, std::nullopt, 0, false, {{M_SKL, 0}}},
        OptionCase{"EnvAll", std::nullopt, "ALL=T", 0, true, {{0, 8}, {M_SQL, 8}, {255, 8}}},
        OptionCase{"EnvFields",
                   std::nullopt,
                   "M_LINK=ABC,M_RDB=T",
                   0,
                   true,
                   {{M_LINK, 7}, {M_RDB, 8}, {M_SKL, 0}}},
        OptionCase{"OptionWinsOverEnv", "M_SQL=T", "ALL=ABCT", 0, true, {{M_SQL, 8}, {M_SKL, 0}}},
        OptionCase{"UnknownClass", "M_FOO=T", std::nullopt, -1, false, {}},
        OptionCase{"NoEquals", "M_RDB", std::nullopt, -1, false, {}},
        OptionCase{"NoKnownLetter", "M_RDB=xyz", std::nullopt, -1, false, {}},
        OptionCase{"NothingAfterEquals", "M_RDB=", std::nullopt, -1, false, {}},
        OptionCase{"AllAlone", "ALL", std::nullopt, -1, false, {}},
        OptionCase{"AllWithSeparatorOnly", "ALL=", std::nullopt, -1, false, {}},
        OptionCase{"AllUnknownLetters", "ALL=xyz", std::nullopt, -1, false, {}},
        OptionCase{"UnknownLettersPassedOver", "M_SKL=TX", std::nullopt, 0, true, {{M_SKL, 8}}},
        OptionCase{"LowerCaseLetters", "M_SKL=tx", std::nullopt, -1, false, {}},
        OptionCase{"ClassNamesAreCaseSensitive", "m_skl=T", std::nullopt, -1, false, {}},
        OptionCase{"EmptyFieldsSkipped",
                   ",,M_SKL=C,,M_APL=AB,",
                   std::nullopt,
                   0,
                   true,
                   {{M_SKL, 4}, {M_APL, 3}}},
        OptionCase{"LaterFieldReplaces", "M_SKL=A,M_SKL=C", std::nullopt, 0, true, {{M_SKL, 4}}},
        OptionCase{
            "EmptyOptionTurnsTracingOnWithNothingSet", "", std::nullopt, 0, true, {{M_SKL, 0}}}),
    [](const testing::TestParamInfo<OptionCase> &info) { return std::string(info.param.name); });

TEST_F(TraceTest, OptionIsTakenOutOfTheArguments) {
    Args args({"ztSql", "-d", "M_SQL=T", "dbServer1", "select", "-d", "X"});
    // Argument count goes from 7 to 5: "-d" and "M_SQL=T" are removed and the words after them
    // move down.
    ASSERT_EQ(_dbg_init(&args.argc, args.argv()), 0);
    // Only the first "-d" is taken; a later one stays.
    EXPECT_EQ(args.left(), (std::vector<std::string>{"ztSql", "dbServer1", "select", "-d", "X"}));
    EXPECT_TRUE(args.terminated());
}

TEST_F(TraceTest, OptionWithoutTextFails) {
    Args args({"ztSql", "dbServer1", "-d"});
    // A trailing "-d" has no text after it, so it fails and creates no file. An argc of 0 also
    // fails.
    EXPECT_EQ(_dbg_init(&args.argc, args.argv()), -1);
    EXPECT_FALSE(zt_test::file_exists(trace_file()));
    int zero = 0;
    EXPECT_EQ(_dbg_init(&zero, args.argv()), -1);
}

TEST_F(TraceTest, FileHasHeaderAndFooterAndIsEmptiedFirst) {
    {
        // Leaves stale text at the file name to show that _dbg_init empties the file rather than
        // appending to it.
        std::FILE *old = std::fopen(trace_file().c_str(), "w");
        std::fputs("stale contents\n", old);
        std::fclose(old);
    }
    Args args({"/usr/bin/ztSql", "-d", "", "dbServer1"});
    ASSERT_EQ(_dbg_init(&args.argc, args.argv()), 0);
    _dbg_term();
    const std::string text = zt_test::read_file(trace_file());
    // Matches a ctime-style date, such as "Mon Jan  1 12:00:00 2024".
    const std::string day = R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] \d\d:\d\d:\d\d \d{4})";
    // The header is the date, " : ", then each word followed by one space. The program shows as
    // its base name, and the empty option makes the double space after "-d". Two blank lines come
    // before the footer date.
    EXPECT_TRUE(
        std::regex_match(text, std::regex(day + " : ztSql -d  dbServer1 \n\n\n" + day + "\n")))
        << text;
}

TEST_F(TraceTest, LongCommandLineIsCutInTheHeader) {
    const std::string big(3000, 'x');
    Args args({"ztSql", "-d", "M_SKL=T", big});
    ASSERT_EQ(_dbg_init(&args.argc, args.argv()), 0);
    const std::string text = contents();
    const size_t colon = text.find(" : ");
    const size_t end = text.find("\n\n");
    ASSERT_NE(end, std::string::npos);
    // The command line in the header stops at 1023 characters, so 3000 x's are cut down.
    EXPECT_EQ(end - (colon + 3), 1023u);
}

TEST_F(TraceTest, PrefixPadsNameAndLineAndIndentsNonTraceLevels) {
    open_for(M_SKL, qor::LV_C | qor::LV_T);
    dbg_class = M_SKL;
    dbg_file = "skl_mem";
    dbg_line = 279;
    dbg_level = qor::LV_C;
    _dbg_printf("size = %d\n", 4);
    dbg_file = "/src/runtime/skl_mem.cpp";  // directory and suffix are not shown
    dbg_level = qor::LV_T;
    dbg_line = 12345;
    _dbg_printf("<< Enter : %s >>\n", "qor_malloc");
    // The name fills 13 columns and the line number fills 4, then two spaces follow. A level other
    // than T adds three more spaces of indent. 12345 is wider than 4 columns and pushes the rest
    // of the line right.
    EXPECT_EQ(contents(),
              "skl_mem       279     size = 4\n"
              "skl_mem      12345  << Enter : qor_malloc >>\n");
}

TEST_F(TraceTest, LinesOutsideTheLevelsOrClassesAreNotWritten) {
    open_for(M_SKL, qor::LV_A);
    // Each pair fails one check: level B is not enabled, M_LINK has no levels, and -1 and 256 are
    // outside the table.
    for (auto [cls, level] :
         {std::pair<int, int>{M_SKL, qor::LV_B}, std::pair<int, int>{M_LINK, qor::LV_A},
          std::pair<int, int>{-1, qor::LV_A}, std::pair<int, int>{256, qor::LV_A}}) {
        dbg_class = cls;
        dbg_level = static_cast<unsigned char>(level);
        _dbg_printf("no\n");
    }
    dbg_class = M_SKL;
    dbg_level = qor::LV_A;
    // A null format writes nothing even when the class and level are enabled.
    _dbg_printf(nullptr);
    EXPECT_EQ(contents(), "");
}

TEST_F(TraceTest, MessageIsWrittenUnchangedAndCutAt1023) {
    open_for(M_SQL, qor::LV_A);
    dbg_class = M_SQL;
    dbg_file = "sql_lex";
    dbg_line = 1;
    dbg_level = qor::LV_A;
    _dbg_printf("%s\n", "select '%s%n%d' from t");
    const std::string huge(5000, 'y');
    _dbg_printf("%s", huge.c_str());
    const std::string text = contents();
    const std::string first = "sql_lex         1     select '%s%n%d' from t\n";
    ASSERT_EQ(text.substr(0, first.size()), first);
    // The 22 is the prefix width for a level other than T: 13+4+2+3. The message is cut at 1023
    // characters and no newline is added.
    EXPECT_EQ(text.size() - first.size(), 22u + 1023u);
}

TEST_F(TraceTest, TraceObjectWritesEntryExitAndPointLines) {
    open_for(M_RDB, qor::LV_T | qor::LV_A);
    auto traced = [](int value) {
        qor::Trace tr(M_RDB, "rdb_probe");
        QOR_NOTE(tr, qor::LV_A, "value %d\n", value);
        tr.point("ERR: something");
        // ret passes its value back, so the lambda returns what it traced.
        return tr.ret(value);
    };
    EXPECT_EQ(traced(-1), -1);
    EXPECT_EQ(traced(0), 0);
    {
        qor::Trace tr(M_RDB, "rdb_ptr");
        // A pointer prints as decimal and hex, so 0x1234 shows as 4660. A long shows its low 32
        // bits in hex, and a bare ret() shows (0,0).
        tr.ret(reinterpret_cast<void *>(0x1234));
        tr.ret(static_cast<long>(-2));
        tr.ret();
    }
    const std::string text = contents();
    for (const char *expected :
         {"<< Enter : rdb_probe >>\n", "   value -1\n",
          "<< Trace : rdb_probe : ERR: something >>\n", "<< Exit  : rdb_probe (-1,0xffffffff) >>\n",
          "<< Exit  : rdb_probe (0,0) >>\n", "<< Exit  : rdb_ptr (4660,0x1234) >>\n",
          "<< Exit  : rdb_ptr (-2,0xfffffffe) >>\n", "<< Exit  : rdb_ptr (0,0) >>\n"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }
    // The source name is the base name of this file.
    EXPECT_EQ(text.substr(0, 13), "trace_test   ");  // this file's base name
}

int entry_line = 0;
int value_exit_line = 0;
int void_exit_line = 0;
int traced_twice(bool with_value) {
    // Each __LINE__ + 1 must sit directly above the call it names. The entry line comes from where
    // the Trace is built, and each exit line from its ret call.
    entry_line = __LINE__ + 1;
    qor::Trace tr(M_RDB, "rdb_lines");
    if (with_value) {
        value_exit_line = __LINE__ + 1;
        return tr.ret(7);
    }
    void_exit_line = __LINE__ + 1;
    tr.ret();
    return 0;
}

TEST_F(TraceTest, EntryAndExitLinesCarryTheLinesOfTheCalls) {
    open_for(M_RDB, qor::LV_T);
    traced_twice(true);
    traced_twice(false);
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "trace_test   %4d  << Enter : rdb_lines >>\n"
                  "trace_test   %4d  << Exit  : rdb_lines (7,0x7) >>\n"
                  "trace_test   %4d  << Enter : rdb_lines >>\n"
                  "trace_test   %4d  << Exit  : rdb_lines (0,0) >>\n",
                  entry_line, value_exit_line, entry_line, void_exit_line);
    EXPECT_EQ(contents(), expected);
}

TEST_F(TraceTest, PerrorWritesLabelAndErrorText) {
    open_for(M_LINK, qor::LV_B);
    dbg_class = M_LINK;
    dbg_file = "p_user";
    dbg_line = 7;
    dbg_level = qor::LV_ERR;
    qor_errno = 0x01000009;
    // An empty or null label leaves out "label : ". The error text and the non-T indent are
    // written either way.
    dbg_perror("p_connect");
    dbg_perror("");
    dbg_perror(nullptr);
    EXPECT_EQ(contents(),
              "p_user          7     p_connect : down[1000009]\n"
              "p_user          7     down[1000009]\n"
              "p_user          7     down[1000009]\n");
}

TEST_F(TraceTest, TracingKeepsErrno) {
    open_for(M_SKL, qor::LV_A);
    dbg_class = M_SKL;
    dbg_level = qor::LV_A;
    errno = ECONNRESET;
    _dbg_printf("x\n");
    // Writing a trace line must not change errno, because callers may still read it afterwards.
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(TraceTest, TwoStepVariantWritesPrefixThenText) {
    open_for(M_SKL, qor::LV_A);
    dbg_class = M_SKL;
    dbg_file = "skl_main";
    dbg_line = 3;
    dbg_level = qor::LV_A;
    // _dbg_prefix writes the prefix and returns 1. With a level that is not enabled it writes
    // nothing and returns 0, so _dbg_text should then be skipped.
    EXPECT_EQ(_dbg_prefix(), 1);
    _dbg_text("%d%%\n", 50);
    dbg_level = qor::LV_B;
    EXPECT_EQ(_dbg_prefix(), 0);
    EXPECT_EQ(contents(), "skl_main        3     50%\n");
}

TEST_F(TraceTest, UnwritableDirectoryFailsStartUp) {
    ScopedEnv bad("QOR_DBGDIR", dir_.file("missing/dir"));
    Args args({"ztSql", "-d", "M_SKL=T"});
    // The file cannot be created in a missing directory, so start-up fails and dbg_fp stays null.
    EXPECT_EQ(_dbg_init(&args.argc, args.argv()), -1);
    EXPECT_EQ(dbg_fp, nullptr);
}

TEST_F(TraceTest, TraceFileIsNotFollowedThroughASymlink) {
    const std::string target = dir_.file("elsewhere");
    ASSERT_EQ(symlink(target.c_str(), trace_file().c_str()), 0);
    Args args({"ztSql", "-d", "M_SKL=T"});
    // A symlink at the trace file name is refused, and its target is never created.
    EXPECT_EQ(_dbg_init(&args.argc, args.argv()), -1);
    EXPECT_FALSE(zt_test::file_exists(target));
}

TEST(TraceClassTest, LooksUpNamesAndLetters) {
    // Class names match case-sensitively, and an empty name is not a class.
    EXPECT_EQ(dbg_get_class("M_UNIX"), 0);
    EXPECT_EQ(dbg_get_class("M_APL"), 200);
    EXPECT_EQ(dbg_get_class("M_SQL"), 30);
    EXPECT_EQ(dbg_get_class("M_sql"), -1);
    EXPECT_EQ(dbg_get_class(""), -1);
    // The letters add up: T+C+B+A is 8+4+2+1=15. Unknown letters and a null string give 0.
    EXPECT_EQ(dbg_get_level("TCBA"), 15);
    EXPECT_EQ(dbg_get_level("xyz"), 0);
    EXPECT_EQ(dbg_get_level(nullptr), 0);
}

}  // namespace
