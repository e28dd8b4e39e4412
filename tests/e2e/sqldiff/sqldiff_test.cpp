// The stores side by side: a short fixed-seed pass of generated sequences, the
// sequences where they once disagreed, and (from scripts/sqldiff) the long run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sqldiff.h"

namespace {

using sqldiff::Sequence;

sqldiff::Pair &pair() {
    static sqldiff::Pair p;
    return p;
}

#define NEED_BOTH_STORES()                                       \
    do {                                                         \
        if (!pair().why().empty()) GTEST_SKIP() << pair().why(); \
    } while (0)

// Runs `cases` sequences from `seed` on, within `minutes`; every disagreement is reduced
// and reported.  The number of sequences run.
int run_from(uint64_t seed, int cases, double minutes) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int64_t>(minutes * 60000));
    int run = 0;
    for (int i = 0; i < cases && std::chrono::steady_clock::now() < until; ++i, ++run) {
        // A long run says how far it has come.
        if (i > 0 && i % 250 == 0) {
            std::printf("sqldiff: %d sequences run\n", i);
            std::fflush(stdout);
        }
        const Sequence seq = sqldiff::generate(seed + static_cast<uint64_t>(i));
        const std::string first = pair().run(seq);
        if (first.empty()) continue;
        const Sequence small = sqldiff::reduce(pair(), seq);
        ADD_FAILURE() << "seed " << seed + static_cast<uint64_t>(i) << ": " << first
                      << "\nreduced to:\n"
                      << sqldiff::text_of(small) << pair().run(small);
    }
    return run;
}

TEST(SqlDiff, AFixedSeedPassAgrees) {
    NEED_BOTH_STORES();
    // Within a minute whatever the machine: as many of the 40 as fit.
    EXPECT_GE(run_from(1, 40, 1.0), 1);
}

// Sequences on which the stores once answered differently, or one of them answered as
// no statement may.
const Sequence kKept[] = {
    {"create table t0 (x int, a int)", "insert into t0 values (1, 2)",
     "create view v0 as select a, x from t0", "select a from v0", "select a from v0 where a = 2",
     "create view v1 as select a from t0", "select * from v1"},
    {"create table t0 (x int, a int)", "begin", "insert into t0 values (1, 1)",
     "select * from t0 where a like '1%'", "insert into t0 values (2, 2)", "commit",
     "select * from t0", "create table t1 (b int)", "insert into t1 values (1)"},
    {"create table t0 (s char(5), a int)", "insert into t0 values ('abc', 0)",
     "update t0 set s = 1 / a", "update t0 set a = 1 / a", "select * from t0"},
    {"create table t0 (s char(8))", "insert into t0 values ('b%')",
     "create view v0 as select s from t0 where s like 'b%'", "select * from v0"},
    {"create table t0 (s char(8))", "insert into t0 values ('b\\c')",
     "insert into t0 values ('b%')", "select s from t0 where s like 'b\\%'",
     "select s from t0 where s like 'b!' escape '!'"},
    {"create table t0 (a int, s char(4), f float)", "insert into t0 values (1, '1', 2.5)",
     "select a from t0 where a like '1%'", "select a from t0 where a = '1'",
     "select a from t0 where s = 1", "select a from t0 where f < '2.5'"},
    {"create table t0 (b int, d int)", "update t0 set b = 1 / 0 where d = 99",
     "insert into t0 values (1, 1)", "update t0 set b = 1 / 0 where d = 99"},
    {"create table t0 (s char(24), k int)", "insert into t0 values (0.0, 1)",
     "insert into t0 values (-7.0, 2)", "insert into t0 values (0.7, 3)", "update t0 set s = 0.0",
     "select * from t0"},
    {"create table t0 (f float)", "insert into t0 values (-0.0)", "insert into t0 values (0.0)",
     "update t0 set f = f * -1", "select * from t0"},
    {"create table t0 (v ulong, l long)", "insert into t0 values (18446744073709551617, 0)",
     "insert into t0 values (18446744073709551615, 0)",
     "insert into t0 values (0, 9223372036854775808)", "select * from t0"},
    {"create table t0 (a int)", "insert into t0 values (1)", "select * from T0 where t0.a = 1",
     "select T0.a from t0"},
    {"create table t0 (id int, a int)", "create table t1 (id int, b int)", "select id from t0, t1",
     "select t0.id from t0, t1"},
    {"create table t0 (a int, k int)", "insert into t0 values (1, 2)",
     "insert into t0 values (2, 1)", "select a as k, k as a from t0 order by a"},
    {"create table t0 (n int)", "create table t1 (n float)", "insert into t1 values (2.5)",
     "create view v0 as select n from t0 union all select n from t1", "select * from v0"},
    // An integer near the end of its range met a float constant.
    {"create table t1 (x long, a long, c float, s char(8))",
     "insert into t1 values (4611686018427387904, 9223372036854775807, 0.7, 'a')",
     "select c as c, a, c from t1 where a < 9223372036854775808",
     "select a from t1 where a >= 9223372036854775807.0", "select a from t1 where c < a"},
    // Text that is not UTF-8: one store checked it, the other did not.
    {"create table t0 (s char(8), a int)", "insert into t0 values ('a', 1)",
     "select * from t0 where s = '\xff'", "insert into t0 values ('\xc3', 2)",
     "update t0 set s = '\xc3'", "select * from t0 where s like '\xff%'"},
    // ULONG above the signed range, compared and computed.
    {"create table t0 (u ulong, l long, f float)",
     "insert into t0 values (18446744073709551615, -1, 1.0)",
     "insert into t0 values (9223372036854775808, 9223372036854775807, 0.5)",
     "select * from t0 where u > l", "select * from t0 where u >= 9223372036854775808.0",
     "update t0 set f = u * 1.0", "update t0 set u = u / 2 * 2 + l where l < 0",
     "update t0 set l = u - 9223372036854775809", "update t0 set u = u + 1",
     "select * from t0 order by u"},
    // A float's fraction past 15 digits: one store lost it and rounded.
    {"create table t0 (l long, f float, u ulong)", "insert into t0 values (0, 1.0, 0)",
     "update t0 set l = f * 1000000000000000.0 + 0.5",
     "update t0 set u = f * 1000000000000000.0 + 0.5",
     "update t0 set l = f * 100000000000.0 + 0.25",
     "update t0 set u = f * 1000000000000000.0 + 1.0", "select * from t0"},
};

TEST(SqlDiff, SequencesThatOnceDisagreedAgree) {
    NEED_BOTH_STORES();
    for (const Sequence &seq : kKept) EXPECT_EQ(pair().run(seq), "") << sqldiff::text_of(seq);
}

// The long run: ZT_SQLDIFF_SEED, ZT_SQLDIFF_CASES and ZT_SQLDIFF_MINUTES (scripts/sqldiff).
TEST(SqlDiff, LongRun) {
    const char *cases = std::getenv("ZT_SQLDIFF_CASES");
    if (cases == nullptr) GTEST_SKIP() << "run by scripts/sqldiff";
    NEED_BOTH_STORES();
    const char *seed = std::getenv("ZT_SQLDIFF_SEED");
    const char *minutes = std::getenv("ZT_SQLDIFF_MINUTES");
    const int run = run_from(seed ? std::strtoull(seed, nullptr, 10) : 1, std::atoi(cases),
                             minutes ? std::atof(minutes) : 1e9);
    std::printf("sqldiff: %d sequences run\n", run);
}

}  // namespace
