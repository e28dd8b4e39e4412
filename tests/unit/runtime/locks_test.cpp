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
    waitpid(pid, nullptr, 0);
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
    // Released when the holder ends; the waiting form then gets it.
    const pid_t killer = fork();
    if (killer == 0) {
        usleep(200 * 1000);
        kill(holder, SIGKILL);
        _exit(0);
    }
    EXPECT_EQ(qor_hold_lock(id, 1), 0);
    waitpid(killer, nullptr, 0);
    waitpid(holder, nullptr, 0);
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
    _qor_init_signal();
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
    waitpid(sender, nullptr, 0);
    end_child(holder);
}

TEST(LockfTest, RefusesUnknownCommands) {
    errno = 0;
    EXPECT_EQ(_qor_lockf(0, 3, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(_qor_lockf(0, -1, 0), -1);
}

}  // namespace
