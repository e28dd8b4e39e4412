// Exit handlers, child processes and argument vectors.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/qor.h"
#include "test_support.h"

namespace {

// Records which exit handlers ran, and in what order.
std::vector<int> order;
void h1() {
    order.push_back(1);
}
void h3() {
    order.push_back(3);
}
void h5() {
    order.push_back(5);
}
void h7() {
    order.push_back(7);
}
// Registers class 7 while the handler list is running. The test below expects it to run in the
// same pass.
void registers_another() {
    order.push_back(2);
    qor_set_epilog(7, h7);
}

class EpilogTest : public testing::Test {
  protected:
    // Clears the handler list and the record so each test starts with no handlers.
    void SetUp() override {
        order.clear();
        _qor_init_epilog();
    }
};

// Handlers run in registration order (5, 1, 3), not class order. The second run adds nothing, so a
// handler runs at most once.
TEST_F(EpilogTest, HandlersRunOnceInRegistrationOrder) {
    ASSERT_EQ(qor_set_epilog(5, h5), 0);
    ASSERT_EQ(qor_set_epilog(1, h1), 0);
    ASSERT_EQ(qor_set_epilog(3, h3), 0);
    _qor_exec_epilog();
    EXPECT_EQ(order, (std::vector<int>{5, 1, 3}));
    _qor_exec_epilog();
    EXPECT_EQ(order.size(), 3u);
}

TEST_F(EpilogTest, HandlerRegisteredWhileTheListRunsRunsToo) {
    qor_set_epilog(2, registers_another);
    _qor_exec_epilog();
    EXPECT_EQ(order, (std::vector<int>{2, 7}));
}

// Valid classes run from 0 to 199. With the trace level set, refusals are written to dbg_fp. After
// class 199 is deleted, only h1 remains to run.
TEST_F(EpilogTest, ClassesOutOfRangeOrDuplicatedAreRefused) {
    zt_test::TempDir dir;
    dbg_fp = std::fopen(dir.file("trace").c_str(), "w");
    dbg_tbl[M_SKL] = qor::LV_T;
    for (int bad : {-1, 200}) {
        qor_errno = 0;
        EXPECT_EQ(qor_set_epilog(bad, h1), -1);
        EXPECT_EQ(qor_errno, qor::E_INVAL);
    }
    EXPECT_EQ(qor_set_epilog(199, h1), 0);
    EXPECT_EQ(qor_set_epilog(1, h1), 0);
    qor_errno = 0;
    EXPECT_EQ(qor_set_epilog(1, h3), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    EXPECT_EQ(qor_del_epilog(199), 0);
    EXPECT_EQ(qor_del_epilog(199), -1);
    _dbg_term();
    const std::string text = zt_test::read_file(dir.file("trace"));
    EXPECT_NE(text.find("<< Trace : qor_set_epilog : ERR: Duplicate class >>"), std::string::npos);
    EXPECT_NE(text.find("<< Trace : qor_del_epilog : ERR: Not found class >>"), std::string::npos);
    _qor_exec_epilog();
    EXPECT_EQ(order, std::vector<int>{1});
}

struct ArgCase {
    const char *name;
    std::string text;
    int max;
    int eol;
    int sep;
    std::vector<std::string> words;
};

class ArgMakeTest : public testing::TestWithParam<ArgCase> {};

TEST_P(ArgMakeTest, CutsWordsInPlace) {
    const ArgCase &c = GetParam();
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    // Each slot is preset to the non-null pointer 1, so the null check after the last word shows
    // that _qor_ArgMake wrote it.
    std::vector<char *> vec(static_cast<size_t>(c.max) + 1, reinterpret_cast<char *>(1));
    const int n = _qor_ArgMake(c.max, vec.data(), text.data(), c.eol, c.sep);
    ASSERT_EQ(n, static_cast<int>(c.words.size()));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(vec[static_cast<size_t>(i)], c.words[static_cast<size_t>(i)]);
    EXPECT_EQ(vec[static_cast<size_t>(n)], nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgMakeTest,
    testing::Values(
        ArgCase{"QuotedWords", "prog -x \"a b\" 'c'", 20, 0, 0, {"prog", "-x", "a b", "c"}},
        ArgCase{"NewlineEndsTheCut", "one two\nthree", 20, 0, 0, {"one", "two"}},
        ArgCase{"OnlyBlanks", "  \t  ", 20, 0, 0, {}}, ArgCase{"Empty", "", 20, 0, 0, {}},
        ArgCase{"Maximum", "a b c d", 2, 0, 0, {"a", "b"}},
        ArgCase{"EndCharacter", "a b;c d", 20, ';', 0, {"a", "b"}},
        ArgCase{"Separator", "a,b,,c", 20, 0, ',', {"a", "b", "c"}},
        ArgCase{"QuoteInsideAWordIsOrdinary", "ab\"c d", 20, 0, 0, {"ab\"c", "d"}},
        ArgCase{"ClosingQuoteEndsTheWord", "\"a b\"c d", 20, 0, 0, {"a b", "c", "d"}},
        ArgCase{"UnclosedQuoteRunsToTheEnd", "x 'a b", 20, 0, 0, {"x", "a b"}},
        ArgCase{"QuotedNewlineIsKept", "'a\nb' c", 20, 0, 0, {"a\nb", "c"}}),
    [](const testing::TestParamInfo<ArgCase> &info) { return std::string(info.param.name); });

// Three children wait for SIGTERM. qor_term must both signal them and reap them before it returns.
TEST(ChildTest, TermSendsTerminateAndReapsEveryChild) {
    zt_test::SavedSignals saved;
    _qor_init_mem();
    _qor_init_prcs();
    _qor_init_signal();
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i) {
        const int pid = qor_fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The inherited handler raises the flag; test and wait without a gap.
            sigset_t term;
            sigset_t open_mask;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            sigprocmask(SIG_BLOCK, &term, &open_mask);
            while (qor_isterm() == 0) sigsuspend(&open_mask);
            _exit(0);
        }
        pids.push_back(pid);
    }
    qor_term();
    // kill(pid, 0) fails only once the process is gone entirely, which means it was waited for and
    // not left as a zombie.
    for (int pid : pids) EXPECT_EQ(kill(pid, 0), -1) << "child " << pid << " was not reaped";
    qor_term();        // nothing left: returns at once
    _qor_init_prcs();  // the terminate flag of this test is not the next one's
}

TEST(ChildTest, ExecOfAMissingFileFails) {
    char args[] = "nothing here";
    qor_errno = 0;
    EXPECT_EQ(qor_exec("/nonexistent/program", args, nullptr), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
}

// sh -c takes the word after the script as $0, so the file should read "word set" when both the
// word split and the environment are passed.
TEST(ChildTest, ExecRunsTheProgramWithWordsAndEnvironment) {
    zt_test::TempDir dir;
    const std::string out = dir.file("out");
    const pid_t pid = fork();
    if (pid == 0) {
        std::string cmd = "sh -c 'echo \"$0 $ZT_EXEC_TEST\" > " + out + "' word";
        std::string env = "ZT_EXEC_TEST=set";
        qor_exec("/bin/sh", cmd.data(), env.data());
        _exit(99);
    }
    EXPECT_EQ(zt_test::exit_code(pid), 0);
    EXPECT_EQ(zt_test::read_file(out), "word set\n");
}

}  // namespace
