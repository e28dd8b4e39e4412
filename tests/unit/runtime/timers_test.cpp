// Logical interval timers on the one process timer, with the SIGALRM handler installed.
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/time.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"
#include "test_support.h"

namespace {

// Waits (bounded) until the condition holds; timers fire from SIGALRM meanwhile.
bool wait_until(const std::function<bool()> &done, int max_ms = 10000) {
    // Polls every 5 ms and returns false once max_ms has passed without the condition holding.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The condition never holds, so this always waits the full ms while SIGALRM keeps firing timers.
void pause_ms(int ms) {
    wait_until([] { return false; }, ms);
}

std::vector<int> calls;
void record(int arg) {
    calls.push_back(arg);
}
void noop(int) {}

class TimerTest : public testing::Test {
  protected:
    void SetUp() override {
        calls.clear();
        _qor_init_mem();
        _qor_init_prcs();
        _qor_init_itimer();
        _qor_init_signal();
    }
    // Also resets the runtime's timer list and signal state so nothing pending carries over.
    void TearDown() override {
        // No timer of this test runs into the next one.
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        _qor_init_itimer();
        _qor_sigmask_init();
        _qor_sigpend = 0;
        _qor_sigflag_init();
    }

  private:
    zt_test::SavedSignals saved_;
};

// A one-shot timer leaves the list after it fires, so deleting it afterwards fails with E_INVAL.
// The 300 ms pause shows that it did not fire again.
TEST_F(TimerTest, OneShotRunsOnceWithItsArgumentAndIsGone) {
    itimer_t *id = qor_setitimer(record, 7, 1, 0);
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(wait_until([] { return !calls.empty(); }));
    pause_ms(300);
    EXPECT_EQ(calls, std::vector<int>{7});
    qor_errno = 0;
    EXPECT_EQ(qor_delitimer(id), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
}

struct IntervalCase {
    int msec;
    int sec;
    int ms;
};

class TimerIntervalTest : public TimerTest, public testing::WithParamInterface<IntervalCase> {};

// Intervals round up to 100 ms, held as seconds plus milliseconds. For example, 101 becomes 0 s
// 200 ms, 999 becomes 1 s 0 ms, and INT_MAX - 99 = 2147483548 becomes 2147483 s 600 ms.
TEST_P(TimerIntervalTest, RoundsUpToTheNext100ms) {
    itimer_t *id = qor_setitimer(noop, 0, GetParam().msec, 1);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->isec, GetParam().sec);
    EXPECT_EQ(id->imsec, GetParam().ms);
    EXPECT_EQ(qor_delitimer(id), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, TimerIntervalTest,
                         testing::Values(IntervalCase{1, 0, 100}, IntervalCase{100, 0, 100},
                                         IntervalCase{101, 0, 200}, IntervalCase{999, 1, 0},
                                         IntervalCase{72111, 72, 200},
                                         IntervalCase{INT_MAX - 99, 2147483, 600}));

// The table above shows INT_MAX - 99 is accepted. Here INT_MAX - 98 and anything larger are
// refused, as are non-positive intervals and modes other than 0 and 1.
TEST_F(TimerTest, RefusesBadIntervalsAndModes) {
    for (auto [msec, mode] : {std::pair{0, 0}, std::pair{-5, 1}, std::pair{INT_MAX, 0},
                              std::pair{INT_MAX - 98, 1}, std::pair{100, 2}, std::pair{100, -1}}) {
        qor_errno = 0;
        EXPECT_EQ(qor_setitimer(noop, 0, msec, mode), nullptr) << msec << " " << mode;
        EXPECT_EQ(qor_errno, qor::E_INVAL);
    }
}

// The timers are registered in the opposite order to their expiry, so the order of the calls comes
// from expiry time, not from the list.
TEST_F(TimerTest, EarlierExpiryRunsFirstAndTheOtherStillRuns) {
    qor_setitimer(record, 300, 300, 0);
    qor_setitimer(record, 200, 200, 0);
    ASSERT_TRUE(wait_until([] { return calls.size() == 2; }));
    EXPECT_EQ(calls, (std::vector<int>{200, 300}));
}

// After the delete, the 400 ms pause covers several 100 ms periods with no new call.
TEST_F(TimerTest, PeriodicTimerRepeatsUntilDeleted) {
    itimer_t *id = qor_setitimer(record, 1, 100, 1);
    ASSERT_TRUE(wait_until([] { return calls.size() >= 3; }));
    EXPECT_EQ(qor_delitimer(id), 0);
    const size_t seen = calls.size();
    pause_ms(400);
    EXPECT_EQ(calls.size(), seen);
}

// Global so that delete_self, running from the timer, can delete its own timer.
itimer_t *self_deleting = nullptr;
void delete_self(int arg) {
    calls.push_back(arg);
    EXPECT_EQ(qor_delitimer(self_deleting), 0);
    // A new timer may take the deleted one's memory; it must not be taken for it.
    qor_setitimer(record, 99, 100, 0);
}

// The periodic timer runs once, deletes itself and adds a one-shot timer. The record must end at
// exactly 5 then 99, with no second run of the periodic timer.
TEST_F(TimerTest, TimerWhoseFunctionDeletesItselfIsLeftAlone) {
    self_deleting = qor_setitimer(delete_self, 5, 100, 1);
    ASSERT_TRUE(wait_until([] { return calls.size() == 2; }));
    pause_ms(400);
    EXPECT_EQ(calls, (std::vector<int>{5, 99}));
}

// One timer is kept so the list is not empty when the second delete of id is tried.
TEST_F(TimerTest, DeletingTwiceOrFromAnEmptyListFails) {
    qor_errno = 0;
    EXPECT_EQ(qor_delitimer(nullptr), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    itimer_t *keep = qor_setitimer(noop, 0, 5000, 0);
    itimer_t *id = qor_setitimer(noop, 0, 5000, 0);
    EXPECT_EQ(qor_delitimer(id), 0);
    qor_errno = 0;
    EXPECT_EQ(qor_delitimer(id), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    EXPECT_EQ(qor_delitimer(keep), 0);
}

// A one-shot timer and an interval of 0 are refused. 1250 ms rounds to 1 s 300 ms.
TEST_F(TimerTest, ChangeAppliesToLivePeriodicTimersOnly) {
    itimer_t *once = qor_setitimer(noop, 0, 5000, 0);
    itimer_t *periodic = qor_setitimer(noop, 0, 5000, 1);
    EXPECT_EQ(qor_chgitimer(once, 100), -1);
    EXPECT_EQ(qor_chgitimer(periodic, 0), -1);
    EXPECT_EQ(qor_chgitimer(periodic, 1250), 0);
    EXPECT_EQ(periodic->isec, 1);
    EXPECT_EQ(periodic->imsec, 300);
    EXPECT_EQ(qor_delitimer(periodic), 0);
    qor_errno = 0;
    EXPECT_EQ(qor_chgitimer(periodic, 100), -1);  // deleted: looked up, not dereferenced
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    qor_delitimer(once);
}

// The timer falls due inside the guarded section and runs only when the guard ends.
TEST_F(TimerTest, TimerDueInsideABusySectionRunsWhenItEnds) {
    qor_setitimer(record, 3, 100, 0);
    {
        qor::BusyGuard busy;  // as inside an allocation or a trace line
        pause_ms(400);
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(calls, std::vector<int>{3});
}

// An argument of 0 is refused. A call with 1 must take at least 900 ms.
TEST_F(TimerTest, SleepRefusesZeroAndWaits) {
    qor_errno = 0;
    EXPECT_EQ(qor_sleep(0), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qor_sleep(1), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
