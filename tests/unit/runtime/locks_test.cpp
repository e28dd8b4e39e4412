// Resource locks on lock files under $HOME/lock, between real processes.
#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/qor.h"
#include "test_support.h"

namespace {

using zt_test::ScopedEnv;
using zt_test::TempDir;

class LockTest : public testing::Test {
  protected:
    void SetUp() override {
        _qor_init_mem();
        _qor_init_prcs();
        _qor_init_lock();
        mkdir((home_.path() + "/lock").c_str(), 0755);
    }
    TempDir home_;
    ScopedEnv home_env_{"HOME", home_.path()};
};

// A child process that holds the lock file until it is killed; returns its pid once
// the lock is taken.
pid_t hold_in_child(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        _qor_init_lock();
        lock_t *id = qor_create_lock(path.c_str());
        if (id == nullptr || qor_hold_lock(id, 0) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        for (;;) pause();
    }
    char c;
    close(ready[1]);
    const bool taken = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return taken ? pid : -1;
}

void end_child(pid_t pid) {
    kill(pid, SIGKILL);
    zt_test::wait_status(pid);
}

TEST_F(LockTest, ResourceNameMapsToAFileWithSlashesAsHashes) {
    lock_t *id = qor_create_lock("db/tab1");
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(zt_test::read_file(home_.path() + "/lock/db#tab1"), "dummy");
    EXPECT_EQ(qor_hold_lock(id, 1), 0);
    EXPECT_EQ(qor_release_lock(id), 0);
    EXPECT_EQ(qor_delete_lock(id), 0);
    EXPECT_TRUE(zt_test::file_exists(home_.path() + "/lock/db#tab1"));  // never removed
    EXPECT_EQ(qor_delete_lock(id), -1);
}

TEST_F(LockTest, BadNamesAndDuplicatesAreRefused) {
    ASSERT_NE(qor_create_lock("res"), nullptr);
    for (const std::string &bad : {std::string("res"), std::string(), std::string(257, 'n')}) {
        qor_errno = 0;
        EXPECT_EQ(qor_create_lock(bad.c_str()), nullptr) << bad.size();
        EXPECT_EQ(qor_errno, qor::E_INVAL);
    }
    EXPECT_EQ(qor_create_lock(nullptr), nullptr);
    EXPECT_NE(qor_create_lock(std::string(200, 'n').c_str()), nullptr);
}

TEST_F(LockTest, MissingOrOverlongHomeIsRefused) {
    {
        ScopedEnv unset("HOME", std::nullopt);
        qor_errno = 0;
        EXPECT_EQ(qor_create_lock("a"), nullptr);
        EXPECT_EQ(qor_errno, qor::E_INVAL);
    }
    {
        ScopedEnv empty("HOME", std::string());
        EXPECT_EQ(qor_create_lock("a"), nullptr);
    }
    // The path buffer holds 287 characters: HOME + "/lock/" + name must fit.
    ScopedEnv long_home("HOME", "/" + std::string(200, 'h'));
    qor_errno = 0;
    EXPECT_EQ(qor_create_lock(std::string(81, 'n').c_str()), nullptr);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    qor_errno = 0;
    EXPECT_EQ(qor_create_lock(std::string(80, 'n').c_str()), nullptr);  // fits, but no such dir
    EXPECT_EQ(qor_errno, 2);
}

TEST_F(LockTest, MissingLockDirectoryGivesTheHostError) {
    rmdir((home_.path() + "/lock").c_str());
    qor_errno = 0;
    EXPECT_EQ(qor_create_lock("x"), nullptr);
    EXPECT_EQ(qor_errno, 2);
    EXPECT_STREQ(qor_errstr(), "No such file or directory[2]");
}

TEST_F(LockTest, HeldElsewhereFailsAtOnceWithoutWaitingAndWaitsWithIt) {
    const pid_t holder = hold_in_child("shared");
    ASSERT_GT(holder, 0);
    lock_t *id = qor_create_lock("shared");
    ASSERT_NE(id, nullptr);
    qor_errno = 0;
    EXPECT_EQ(qor_hold_lock(id, 0), -1);
    EXPECT_TRUE(qor_errno == 11 || qor_errno == 13) << qor_errno;  // EAGAIN or EACCES
    // Released when the holder ends; the waiting form waits for that, then gets it.  The
    // killer says on a pipe that it is about to end the holder: the word is there by the
    // time the lock is ours only if the call waited.
    int released[2];
    ASSERT_EQ(pipe(released), 0);
    const pid_t killer = fork();
    if (killer == 0) {
        usleep(200 * 1000);
        if (write(released[1], "k", 1) != 1) _exit(1);
        kill(holder, SIGKILL);
        _exit(0);
    }
    close(released[1]);
    EXPECT_EQ(qor_hold_lock(id, 1), 0);
    fcntl(released[0], F_SETFL, O_NONBLOCK);
    char word = 0;
    EXPECT_EQ(read(released[0], &word, 1), 1) << "the lock was had before the holder ended";
    close(released[0]);
    EXPECT_EQ(zt_test::exit_code(killer), 0);
    EXPECT_EQ(WTERMSIG(zt_test::wait_status(holder)), SIGKILL);
}

TEST_F(LockTest, BadWaitflagOrIdentifierIsRefused) {
    lock_t *id = qor_create_lock("w");
    qor_errno = 0;
    EXPECT_EQ(qor_hold_lock(id, 2), -1);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
    EXPECT_EQ(qor_hold_lock(reinterpret_cast<lock_t *>(&qor_errno), 1), -1);
    EXPECT_EQ(qor_release_lock(nullptr), -1);
}

TEST_F(LockTest, TerminateRequestEndsTheWait) {
    zt_test::SavedSignals saved;
    _qor_init_signal();
    signal(SIGCHLD, SIG_DFL);  // the children are waited for by the test, not the runtime
    const pid_t holder = hold_in_child("busy");
    ASSERT_GT(holder, 0);
    lock_t *id = qor_create_lock("busy");
    const pid_t parent = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        usleep(200 * 1000);
        kill(parent, SIGTERM);
        _exit(0);
    }
    qor_errno = 0;
    EXPECT_EQ(qor_hold_lock(id, 1), -1);
    EXPECT_EQ(qor_errno, qor::E_SIGTERM);
    // A request that came before the wait is not lost either.
    qor_errno = 0;
    EXPECT_EQ(qor_hold_lock(id, 1), -1);
    EXPECT_EQ(qor_errno, qor::E_SIGTERM);
    EXPECT_EQ(zt_test::exit_code(sender), 0);
    end_child(holder);
    _qor_init_prcs();  // the terminate request was this test's only
    _qor_sigflag_init();
}

TEST(LockfTest, RefusesUnknownCommands) {
    errno = 0;
    EXPECT_EQ(_qor_lockf(0, 3, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_qor_lockf(0, -1, 0), -1);
}

}  // namespace
