// Small fixtures shared by the unit tests: temporary directories, environment
// variables, files and child processes.
#pragma once

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "build_paths.h"
#include "dbclient/rdb_wire.h"

namespace zt_test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/zt-test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with nullopt, removes) one environment variable for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string> &value) : name_(std::move(name)) {
        if (const char *old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            setenv(name_.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// Waits for a child and returns its raw wait status; a wait that fails (the child was
// reaped elsewhere, or is no child) is a test failure, never a clean exit.
inline int wait_status(pid_t pid) {
    int status = 0;
    pid_t done;
    while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != pid) {
        ADD_FAILURE() << "waitpid(" << pid << ") failed: " << std::strerror(errno);
        return -1;
    }
    return status;
}

// The exit code of a child, or -1 when it did not exit normally or could not be waited for.
inline int exit_code(pid_t pid) {
    const int status = wait_status(pid);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Keeps every signal's disposition and the process's signal mask for a scope.  Tests that
// install the runtime's handlers must not hand them to later tests: its SIGCHLD handler
// would reap their children before they can be waited for.
class SavedSignals {
  public:
    SavedSignals() {
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &actions_[sig]);
        sigprocmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~SavedSignals() {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &actions_[sig], nullptr);
        }
        sigprocmask(SIG_SETMASK, &mask_, nullptr);
    }
    SavedSignals(const SavedSignals &) = delete;
    SavedSignals &operator=(const SavedSignals &) = delete;

  private:
    struct sigaction actions_[NSIG] {};
    sigset_t mask_{};
};

// Ends a process started by ZT_IN_FRESH_PROCESS: its failures go to standard error, where
// the parent shows them, and the exit status says whether there were any.
inline void end_fresh_process() {
    const testing::TestResult *result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const testing::TestPartResult &part = result->GetTestPartResult(i);
        if (part.failed()) {
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?",
                         part.line_number(), part.message());
        }
    }
    std::fflush(nullptr);
    _exit(result->Failed() ? 1 : 0);
}

}  // namespace zt_test

// Runs `statement` in a new process of this test binary, started afresh and running only
// the current test, so that process-wide state that nothing can reset (the heap areas, the
// pool) is as at start-up whatever ran before; the test fails unless every check passed.
#define ZT_IN_FRESH_PROCESS(statement)                  \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_EXIT(                                    \
            {                                           \
                statement;                              \
                zt_test::end_fresh_process();           \
            },                                          \
            testing::ExitedWithCode(0), "");            \
    } while (0)

namespace zt_test {

// A parameterised case's description as a test name: letters and digits kept, the rest '_'.
inline std::string test_name(const std::string &what) {
    std::string name;
    for (char c : what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// An item descriptor as a caller of rdb_create fills it: name, type, length, attr text.
inline rdb_item_t item(const char *name, int type, int len, const char *attr = "") {
    rdb_item_t it{};
    std::strncpy(it.name, name, sizeof it.name - 1);
    std::strncpy(it.attr, attr, sizeof it.attr - 1);
    it.type = type;
    it.len = len;
    return it;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

struct RunResult {
    int status = -1;  // raw wait status
    std::string out;  // standard output
    bool exited() const { return WIFEXITED(status); }
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
    int signal() const { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
};

// Replaces this (child) process by argv[0] with the environment settings applied (a value
// of nullopt removes the variable); exit status 127 when it cannot be run.
[[noreturn]] inline void exec_with_env(
    const std::vector<std::string> &argv,
    const std::map<std::string, std::optional<std::string>> &env) {
    for (const auto &[name, value] : env) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Runs a program with arguments (argv[0] included) and extra environment settings
// (a value of nullopt removes the variable), collecting standard output; standard input
// is the file `input` (empty: /dev/null); standard error goes to the file `err_file`
// when one is named.
inline RunResult run_program(const std::vector<std::string> &argv,
                             const std::map<std::string, std::optional<std::string>> &env = {},
                             const std::string &cwd = "", const std::string &input = "",
                             const std::string &err_file = "") {
    int out_pipe[2];
    RunResult result;
    if (pipe(out_pipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        close(out_pipe[0]);
        close(out_pipe[1]);
        const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        if (in >= 0) dup2(in, 0);
        if (!err_file.empty()) {
            const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (err < 0) _exit(127);
            dup2(err, 2);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        exec_with_env(argv, env);
    }
    close(out_pipe[1]);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.out.append(buf, static_cast<size_t>(n));
    }
    close(out_pipe[0]);
    result.status = wait_status(pid);
    return result;
}

}  // namespace zt_test
