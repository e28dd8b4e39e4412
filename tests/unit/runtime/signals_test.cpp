// The signal table and its software hold, in a process whose handlers are installed.
#include <csignal>

#include <gtest/gtest.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"
#include "test_support.h"

namespace {

// count_user records how many times it was called, the logical signal it received, and the flag as
// it stood at that moment.
int user_calls = 0;
int user_arg = 0;
int flag_during_user = -1;  // the recorded signal when the user function ran
void count_user(int qor_sig, int, int) {
    ++user_calls;
    user_arg = qor_sig;
    flag_during_user = _qor_sigflag_get();
}

// Every test starts from the runtime's start-up state and leaves the process as it found
// it: no user function, no software hold, nothing pending, the host's own dispositions.
class SignalState : public testing::Test {
  protected:
    // Resets the record that count_user fills before each test.
    void SetUp() override {
        user_calls = 0;
        user_arg = 0;
        flag_during_user = -1;
    }
    // Clears the user function of logical signals 1 to 7, the software hold, anything pending and
    // the recorded flag.
    void TearDown() override {
        for (int qor_sig = 1; qor_sig <= 7; ++qor_sig) qor_signal(qor_sig, nullptr);
        _qor_sigmask_init();
        _qor_sigpend = 0;
        _qor_sigflag_init();
        _qor_init_prcs();
    }

  private:
    zt_test::SavedSignals saved_;
};

class SignalTest : public SignalState {
  protected:
    void SetUp() override {
        SignalState::SetUp();
        _qor_init_mem();
        _qor_init_prcs();
        _qor_init_signal();
    }
};

TEST_F(SignalTest, TerminateRequestSetsTheFlagAtOnce) {
    EXPECT_EQ(qor_isterm(), 0);
    raise(SIGTERM);
    EXPECT_EQ(_qor_sigflag_get(), SIGTERM);
    qor_errno = 0;
    EXPECT_EQ(qor_isterm(), -1);
    EXPECT_EQ(qor_errno, qor::E_SIGTERM);
    qor_errno = 0;
    EXPECT_EQ(qor_isterm(), -1);  // every time
    EXPECT_EQ(qor_errno, qor::E_SIGTERM);
}

TEST_F(SignalTest, TerminateDuringTheAllocatorHoldWaitsForItsRelease) {
    // _qor_sigblock returns the hold it replaced, so it can be restored. While the hold covers
    // SIGTERM, the raise stays pending. Restoring the hold delivers it and clears _qor_sigpend.
    const int previous = _qor_sigblock(qor::mem_hold_set);  // what every allocation takes
    raise(SIGTERM);
    EXPECT_EQ(qor_isterm(), 0);
    EXPECT_EQ(_qor_sigflag_get(), 0);
    _qor_sigsetmask(previous);
    EXPECT_EQ(qor_isterm(), -1);
    EXPECT_EQ(_qor_sigflag_get(), SIGTERM);
    EXPECT_EQ(_qor_sigpend, 0);
}

// The flag is reset before each raise so each signal is checked on its own. None of these signals
// counts as a terminate request.
TEST_F(SignalTest, RecordedOnlySignalsChangeJustTheFlag) {
    for (int sig : {SIGHUP, SIGPIPE, SIGUSR1, SIGUSR2, SIGWINCH, SIGURG}) {
        _qor_sigflag_init();
        raise(sig);
        EXPECT_EQ(_qor_sigflag_get(), sig) << "signal " << sig;
        EXPECT_EQ(qor_isterm(), 0);
    }
}

// Logical signal 6 receives SIGUSR1. qor_signal returns the previous function: null at first, then
// count_user.
TEST_F(SignalTest, UserFunctionRunsBeforeTheFlagIsRecorded) {
    EXPECT_EQ(qor_signal(6, count_user), nullptr);
    raise(SIGUSR1);
    EXPECT_EQ(user_calls, 1);
    EXPECT_EQ(user_arg, 6);
    EXPECT_EQ(flag_during_user, 0);  // not recorded yet when the user function ran
    EXPECT_EQ(_qor_sigflag_get(), SIGUSR1);
    EXPECT_EQ(qor_signal(6, nullptr), count_user);
}

// Logical signals run from 1 to 7. 0, 8 and -1 are refused by all three calls.
TEST_F(SignalTest, LogicalSignalOutOfRangeIsRefused) {
    for (int bad : {0, 8, -1}) {
        qor_errno = 0;
        EXPECT_EQ(qor_signal(bad, count_user), qor::SIG_FAIL);
        EXPECT_EQ(qor_errno, qor::E_INVAL);
        EXPECT_EQ(qor_sighold(bad), -1);
        EXPECT_EQ(qor_sigrelse(bad), -1);
    }
}

// Two SIGUSR2 raises while held collapse into one run. That run happens only when _qor_sigsetmask
// applies the current hold word.
TEST_F(SignalTest, HeldGroupRunsOnceWhenReleasedBySetmask) {
    qor_signal(7, count_user);
    EXPECT_EQ(qor_sighold(7), 0);
    raise(SIGUSR2);
    raise(SIGUSR2);
    EXPECT_EQ(user_calls, 0);
    EXPECT_EQ(qor_sigrelse(7), 0);  // releases without running what is pending
    EXPECT_EQ(user_calls, 0);
    _qor_sigsetmask(_qor_sigmask_word);
    EXPECT_EQ(user_calls, 1);
    EXPECT_EQ(_qor_sigpend, 0);
}

// Leaving SIGTERM in the mask runs only the SIGUSR1 user function. SIGTERM waits until the mask is
// 0.
TEST_F(SignalTest, SetmaskRunsOnlyWhatIsNoLongerHeld) {
    qor_signal(6, count_user);
    const int both = _qor_sigmask(SIGUSR1) | _qor_sigmask(SIGTERM);
    _qor_sigblock(both);
    raise(SIGUSR1);
    raise(SIGTERM);
    _qor_sigsetmask(_qor_sigmask(SIGTERM));
    EXPECT_EQ(user_calls, 1);
    EXPECT_EQ(qor_isterm(), 0);
    _qor_sigsetmask(0);
    EXPECT_EQ(qor_isterm(), -1);
}

// SIGHUP has no logical signal, so even a hold of every bit lets it through.
TEST_F(SignalTest, SignalsWithoutALogicalSignalAreNeverHeld) {
    _qor_sigblock(~0);
    raise(SIGHUP);
    EXPECT_EQ(_qor_sigflag_get(), SIGHUP);
    _qor_sigsetmask(0);
}

using SignalMaskTest = SignalState;
using SignalInstallTest = SignalState;

// _qor_sigmask gives 1 << sig; for SIGINT (2) that is 4. Each block returns the word as it was
// before the block.
TEST_F(SignalMaskTest, BitsAndBlockReturnThePreviousHold) {
    _qor_sigmask_init();
    EXPECT_EQ(_qor_sigmask(SIGINT), 1 << SIGINT);
    EXPECT_EQ(_qor_sigblock(_qor_sigmask(SIGINT)), 0);
    EXPECT_EQ(_qor_sigblock(_qor_sigmask(SIGTERM)), 1 << SIGINT);
    EXPECT_EQ(_qor_sigmask_word, (1 << SIGINT) | (1 << SIGTERM));
}

// After _qor_init_signal, SIGTERM has _hndl_dfl without SA_RESTART, SIGUSR1 has SA_RESTART,
// SIGSEGV does not have _hndl_dfl, and SIGALRM goes to _hndl_itm.
TEST_F(SignalInstallTest, SegvIsNotCaughtAndTerminateDoesNotRestart) {
    _qor_init_signal();
    struct sigaction action;
    sigaction(SIGSEGV, nullptr, &action);
    EXPECT_NE(action.sa_handler, _hndl_dfl);
    sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, _hndl_dfl);
    EXPECT_EQ(action.sa_flags & SA_RESTART, 0);
    sigaction(SIGUSR1, nullptr, &action);
    EXPECT_NE(action.sa_flags & SA_RESTART, 0);
    sigaction(SIGALRM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, _hndl_itm);
}

}  // namespace
