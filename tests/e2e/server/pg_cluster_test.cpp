// The throwaway PostgreSQL cluster the tests of the PostgreSQL store run on: reachable
// only with the password of its passfile, its data kept across a stop and a start, and
// nothing of it left afterwards.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "pg_cluster.h"
#include "test_support.h"

namespace {

using zt_e2e::PgCluster;

TEST(PgClusterTest, AnswersWithThePassfilesPasswordOverSocketAndLoopback) {
    PgCluster pg;
    if (!pg.ready()) GTEST_SKIP() << pg.why();
    std::string out;
    ASSERT_TRUE(pg.psql("SELECT 40 + 2", &out)) << out;
    EXPECT_EQ(out, "42\n");
    const auto tcp = zt_test::run_program(
        {pg.bin("psql"), "-X", "-A", "-t", "-d", pg.tcp_conninfo(), "-c", "SELECT 'tcp'"},
        {{"PGPASSFILE", pg.passfile()}});
    EXPECT_EQ(tcp.code(), 0);
    EXPECT_EQ(tcp.out, "tcp\n");
}

TEST(PgClusterTest, RefusesAWrongPassword) {
    PgCluster pg;
    if (!pg.ready()) GTEST_SKIP() << pg.why();
    zt_test::TempDir dir;
    const std::string wrong = dir.file("pgpass");
    std::ofstream(wrong) << "127.0.0.1:*:*:zt:not-the-password\n";
    chmod(wrong.c_str(), 0600);
    const auto r = zt_test::run_program(
        {pg.bin("psql"), "-X", "-w", "-A", "-t", "-d", pg.tcp_conninfo(), "-c", "SELECT 1"},
        {{"PGPASSFILE", wrong}});
    EXPECT_NE(r.code(), 0);
    EXPECT_EQ(r.out, "");
}

TEST(PgClusterTest, KeepsItsDataAcrossStopAndStartAndLeavesNothingBehind) {
    std::string dir;
    {
        PgCluster pg;
        if (!pg.ready()) GTEST_SKIP() << pg.why();
        dir = pg.dir();
        ASSERT_TRUE(pg.psql("CREATE TABLE kept(n int); INSERT INTO kept VALUES (7)"));
        ASSERT_TRUE(pg.stop());
        EXPECT_FALSE(pg.psql("SELECT 1"));
        ASSERT_TRUE(pg.start());
        std::string out;
        ASSERT_TRUE(pg.psql("SELECT n FROM kept", &out)) << out;
        EXPECT_EQ(out, "7\n");
    }
    struct stat st {};
    EXPECT_NE(lstat(dir.c_str(), &st), 0);
}

}  // namespace
