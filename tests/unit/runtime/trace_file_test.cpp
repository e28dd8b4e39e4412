// The trace file a program opens at start-up is its own: whatever another user or a
// mistake left at its name (a FIFO, another user's file, a folder) is refused with the
// runtime's start-up message, left as it was, and never waited on.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct Planted {
    const char *what;
    // Makes what stands at `path` before the program starts; false when it cannot here.
    std::function<bool(const std::string &path)> plant;
    bool refused;
};

bool write_text(const std::string &path, const char *text) {
    std::ofstream(path) << text;
    return zt_test::file_exists(path);
}

const Planted kPlanted[] = {
    {"fifo", [](const std::string &p) { return mkfifo(p.c_str(), 0666) == 0; }, true},
    {"folder", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, true},
    {"file_of_another_user",
     [](const std::string &p) {
         return geteuid() == 0 && write_text(p, "theirs\n") &&
                chown(p.c_str(), 65534, 65534) == 0 && chmod(p.c_str(), 0666) == 0;
     },
     true},
    {"own_file_left_before", [](const std::string &p) { return write_text(p, "stale\n"); }, false},
};

class TraceFileTest : public testing::TestWithParam<Planted> {
  protected:
    // The probe program traced; cut after a while should it wait on its trace file.
    zt_test::RunResult probe() {
        return zt_test::run_program(
            {"/usr/bin/timeout", "-s", "KILL", "10", ZT_PROBE, "-d", "M_SKL=T", "args"},
            {{"QOR_DBGDIR", dir_.path()},
             {"QOR_DBGOPT", std::nullopt},
             {"ASAN_OPTIONS", "detect_leaks=0"}});
    }
    std::string path() const { return dir_.file("DBG.zt_probe"); }
    zt_test::TempDir dir_;
};

TEST_P(TraceFileTest, OnlyAFileOfTheProcesssOwnUserReceivesTheTrace) {
    const Planted &p = GetParam();
    if (!p.plant(path())) GTEST_SKIP() << "cannot plant " << p.what << " here";
    struct stat before {};
    ASSERT_EQ(lstat(path().c_str(), &before), 0);
    const zt_test::RunResult r = probe();
    struct stat after {};
    ASSERT_EQ(lstat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << p.what;
    if (p.refused) {
        EXPECT_EQ(r.code(), 1) << p.what;
        EXPECT_EQ(r.out, "Can not open Debug file.\n") << p.what;
        EXPECT_EQ(after.st_mode, before.st_mode) << p.what;
        EXPECT_EQ(after.st_uid, before.st_uid) << p.what;
        if (S_ISREG(before.st_mode)) {
            EXPECT_EQ(zt_test::read_file(path()), "theirs\n");
        }
    } else {
        EXPECT_EQ(r.code(), 0) << r.out;
        const std::string trace = zt_test::read_file(path());
        EXPECT_EQ(trace.find("stale"), std::string::npos) << trace;
        EXPECT_NE(trace.find("zt_probe -d M_SKL=T args"), std::string::npos) << trace;
    }
}

INSTANTIATE_TEST_SUITE_P(Planted, TraceFileTest, testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
