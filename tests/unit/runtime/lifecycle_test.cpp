// Start-up and exit of a real program: the trace option, exit statuses, exit handlers
// and the signals that end a process.
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using zt_test::RunResult;

// The lines the probe's exit handlers print, in the order the tests expect them to run; every path
// that runs the handlers must end with exactly these.
const std::string kHandlers = "handler 5\nhandler 1\nhandler 3\n";
// The last line a closed trace file ends with: an empty line, then the time it closed.
const std::regex kFooter(
    "\n\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
    "[0-9]{4}\n$");

// Each test gets its own temporary directory as the trace directory, so one test's trace file
// never reaches another.
class LifecycleTest : public testing::Test {
  protected:
    // The probe path becomes argv[0]. Because map::emplace never replaces a key, a caller's own
    // QOR_DBGOPT overrides the nullopt default here, as BadTraceEnvironmentEndsWithStatusOne does.
    RunResult probe(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env = {}) {
        args.insert(args.begin(), ZT_PROBE);
        env.emplace("QOR_DBGDIR", dir_.path());
        env.emplace("QOR_DBGOPT", std::nullopt);
        // Let signals end the process as they would without the sanitizer.
        env.emplace("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_sigfpe=0:handle_abort=0");
        return zt_test::run_program(args, env);
    }
    // The trace file is named DBG. followed by the program name, inside the fixture's directory.
    std::string trace() const { return zt_test::read_file(dir_.file("DBG.zt_probe")); }
    zt_test::TempDir dir_;
};

// Both "-d" and its text are removed, leaving argc 3. The "(null)" after the last argument shows
// that argv is still terminated at argv[argc].
TEST_F(LifecycleTest, TraceOptionIsRemovedBeforeTheProgramSeesItsArguments) {
    RunResult r = probe({"-d", "M_SQL=T", "args", "select"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, std::string("argc=3\n[") + ZT_PROBE + "]\n[args]\n[select]\n[(null)]\n");
}

// A trailing "-d" with no option text fails the same way a trace file that cannot open does: the
// message, then status 1.
TEST_F(LifecycleTest, TraceOptionWithoutTextEndsWithStatusOne) {
    RunResult r = probe({"args", "-d"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "Can not open Debug file.\n");
}

// An unknown option in QOR_DBGOPT gives the same message and status as a bad "-d".
TEST_F(LifecycleTest, BadTraceEnvironmentEndsWithStatusOne) {
    RunResult r = probe({"args"}, {{"QOR_DBGOPT", "M_FOO=T"}});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "Can not open Debug file.\n");
}

TEST_F(LifecycleTest, IdentityIsSetAndErrorWordCleared) {
    RunResult r = probe({"identity"});
    EXPECT_EQ(r.out, "name=zt_probe pid_ok=1 host_ok=1 errno=0\n");
}

// 255 is the largest value an exit status can carry, so the whole range reaches the parent
// unchanged.
TEST_F(LifecycleTest, StatusIsTheValueOfTheProgramsMain) {
    for (int status : {0, 3, 255}) {
        RunResult r = probe({"return", std::to_string(status)});
        EXPECT_EQ(r.code(), status);
    }
}

TEST_F(LifecycleTest, EarlyExitRunsExitHandlersInRegistrationOrder) {
    RunResult r = probe({"exit", "1"});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, "usage\n" + kHandlers);
}

// SIGINT ends the process with exit status 2 instead of killing it by the signal, and the handlers
// still run first.
TEST_F(LifecycleTest, InterruptEndsWithStatusTwoAfterExitHandlers) {
    RunResult r = probe({"sigint"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, kHandlers);
}

// The probe prints "held" while SIGQUIT is blocked. Once the signal is released, it ends the
// process just as SIGINT does, with status 2.
TEST_F(LifecycleTest, HeldInterruptGroupRunsAsInterruptWhenReleased) {
    RunResult r = probe({"sigquit-held"});
    EXPECT_EQ(r.code(), 2);
    EXPECT_EQ(r.out, "held\n" + kHandlers);
}

// SIGTERM only sets the flag, which reads as -1; the program goes on and exits normally with 0.
TEST_F(LifecycleTest, TerminateRequestOnlyRaisesTheFlag) {
    RunResult r = probe({"sigterm"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "isterm=-1\n" + kHandlers);
}

// The expected output has no "handler 3", and the status 4 comes from the probe, not the
// interrupt's 2.
TEST_F(LifecycleTest, InterruptDuringExitIsIgnored) {
    RunResult r = probe({"interrupt-exit"});
    EXPECT_EQ(r.code(), 4);
    EXPECT_EQ(r.out, "handler 5\nhandler 1\ninterrupting handler\ninterrupt ignored\n");
}

// Each fault signal still kills the process (r.signal()), but only after the handlers have run and
// the trace file has been closed. M_SKL=T turns on the trace so that the footer can be checked.
TEST_F(LifecycleTest, FaultSignalRunsTheEpilogueThenEndsTheProcessByIt) {
    for (int sig : {SIGFPE, SIGILL, SIGBUS, SIGSYS}) {
        RunResult r = probe({"-d", "M_SKL=T", "fault", std::to_string(sig)});
        EXPECT_EQ(r.signal(), sig);
        EXPECT_EQ(r.out, kHandlers) << "signal " << sig;
        // The epilogue closed the trace file: its footer, the closing time, ends it.
        const std::string text = trace();
        EXPECT_NE(text.find("<< Enter : _pthndl_flt >>"), std::string::npos);
        EXPECT_TRUE(std::regex_search(text, kFooter)) << text;
    }
}

// ASAN_OPTIONS sets handle_segv=0, so SIGSEGV kills the probe before any handler prints.
TEST_F(LifecycleTest, SegvIsNotCaught) {
    RunResult r = probe({"fault", std::to_string(SIGSEGV)});
    EXPECT_EQ(r.signal(), SIGSEGV);
    EXPECT_EQ(r.out, "");
}

// With M_SKL=CT the file opens with the command line and starts after the prologue's own entry.
// The last line kept is the entry to qor_exit.
TEST_F(LifecycleTest, TraceFileShowsOnlyLinesBetweenStartAndEnd) {
    RunResult r = probe({"-d", "M_SKL=CT", "malloc"});
    EXPECT_EQ(r.code(), 0);
    const std::string text = trace();
    EXPECT_NE(text.find(" : zt_probe -d M_SKL=CT malloc \n\n"), std::string::npos);
    EXPECT_NE(text.find("<< Exit  : _qor_prologue (0,0) >>"), std::string::npos);
    EXPECT_NE(text.find("   size = 100\n"), std::string::npos);
    EXPECT_NE(text.find("<< Enter : qor_exit >>"), std::string::npos);
    EXPECT_NE(text.find("<< Exit  : main (0,0) >>"), std::string::npos);
    // Before the log was opened, and after it was closed, nothing is written.
    EXPECT_EQ(text.find("<< Enter : main >>"), std::string::npos);
    EXPECT_EQ(text.find("<< Enter : _qor_prologue >>"), std::string::npos);
    EXPECT_EQ(text.find("<< Exit  : qor_exit"), std::string::npos);
    EXPECT_EQ(text.find("<< Exit  : _qor_epilogue"), std::string::npos);
}

// QOR_DBGDIR alone does not create a file: with no "-d" and QOR_DBGOPT left at its default,
// nothing is written.
TEST_F(LifecycleTest, NoTraceFileUnlessAsked) {
    RunResult r = probe({"malloc"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_FALSE(zt_test::file_exists(dir_.file("DBG.zt_probe")));
}

}  // namespace
