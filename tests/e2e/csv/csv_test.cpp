// ztExport and ztImport end to end: the exact CSV text, batches, quoting, the lines the
// import refuses, and round trips, against a real ztServer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbclient/db_fixture.h"
#include "dbclient/rdb_wire.h"
#include "sql/sql.h"
#include "server_fixture.h"
#include "test_support.h"

namespace {

using zt_test::RunResult;

using zt_test::item;

// S1 STRING(10), H HEX, I INT, U UINT, F FLOAT, L LONG, UL ULONG, S2 STRING(5): every type,
// and a STRING last so that an empty one ends the line.
std::vector<rdb_item_t> mixed_items() {
    return {item("S1", STRING, 10), item("H", HEX, 4),    item("I", INT, 4),
            item("U", UINT, 4),     item("F", FLOAT, 4),  item("L", LONG, 8),
            item("UL", ULONG, 8),   item("S2", STRING, 5)};
}

struct Row {
    std::string s1;
    uint32_t h;
    int32_t i;
    uint32_t u;
    float f;
    int64_t l;
    uint64_t ul;
    std::string s2;
};

class CsvTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_GT(server_.port(), 0) << server_.ready_line();
        zt_e2e::init_client_process("csv_e2e_tests");
        link_ = rdb_link("CLIENT", server_.name().c_str());
        ASSERT_NE(link_, nullptr) << qor_errstr();
    }
    void TearDown() override {
        if (link_ != nullptr) rdb_unlink(link_);
    }

    // A table of the mixed layout holding `rows`.
    void make_table(const char *name, const std::vector<Row> &rows, int capacity = 10) {
        std::vector<rdb_item_t> items = mixed_items();
        rdb_table_t *t =
            rdb_create(link_, name, capacity, static_cast<int>(items.size()), items.data());
        ASSERT_NE(t, nullptr) << qor_errstr();
        std::vector<uint8_t> buf(static_cast<size_t>(t->t_recsize) * (rows.size() + 1));
        for (size_t r = 0; r < rows.size(); ++r) {
            uint8_t *rec = buf.data() + r * static_cast<size_t>(t->t_recsize);
            char s1[10] = {};
            char s2[5] = {};
            std::memcpy(s1, rows[r].s1.data(), std::min<size_t>(10, rows[r].s1.size()));
            std::memcpy(s2, rows[r].s2.data(), std::min<size_t>(5, rows[r].s2.size()));
            ASSERT_EQ(rdb_set(t, rec, "S1", s1), 0);
            ASSERT_EQ(rdb_set(t, rec, "H", &rows[r].h), 0);
            ASSERT_EQ(rdb_set(t, rec, "I", &rows[r].i), 0);
            ASSERT_EQ(rdb_set(t, rec, "U", &rows[r].u), 0);
            ASSERT_EQ(rdb_set(t, rec, "F", &rows[r].f), 0);
            ASSERT_EQ(rdb_set(t, rec, "L", &rows[r].l), 0);
            ASSERT_EQ(rdb_set(t, rec, "UL", &rows[r].ul), 0);
            ASSERT_EQ(rdb_set(t, rec, "S2", s2), 0);
        }
        if (!rows.empty()) {
            ASSERT_EQ(rdb_insert(t, static_cast<int>(rows.size()), buf.data(), 0, nullptr, 0), 0);
        }
        ASSERT_EQ(rdb_close(t), 0);
    }
    // The records of a table of the mixed layout, in slot order.
    std::vector<Row> read_rows(const char *name) {
        std::vector<Row> rows;
        rdb_table_t *t = rdb_open(link_, name);
        EXPECT_NE(t, nullptr) << qor_errstr();
        if (t == nullptr) return rows;
        std::vector<uint8_t> buf(static_cast<size_t>(t->t_recsize) * 10);
        for (;;) {
            const int n = rdb_find(t, 10, buf.data(), 0);
            EXPECT_GE(n, 0) << qor_errstr();
            if (n <= 0) break;
            for (int r = 0; r < n; ++r) {
                rows.push_back(row_of(t, buf.data() + static_cast<size_t>(r) * t->t_recsize));
            }
        }
        EXPECT_EQ(rdb_close(t), 0);
        return rows;
    }
    static Row row_of(rdb_table_t *t, const uint8_t *rec) {
        Row row{};
        char s1[11] = {};
        char s2[6] = {};
        int len = 0;
        EXPECT_EQ(rdb_get(t, rec, "S1", s1, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "H", &row.h, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "I", &row.i, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "U", &row.u, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "F", &row.f, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "L", &row.l, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "UL", &row.ul, &len), 0);
        EXPECT_EQ(rdb_get(t, rec, "S2", s2, &len), 0);
        row.s1 = std::string(s1, strnlen(s1, 10));
        row.s2 = std::string(s2, strnlen(s2, 5));
        return row;
    }
    int count(const char *name) {
        rdb_table_t *t = rdb_open(link_, name);
        if (t == nullptr) return -1;
        const int n = rdb_number(t, 1);
        rdb_close(t);
        return n;
    }
    RunResult run(const std::string &tool, std::vector<std::string> args) {
        args.insert(args.begin(), std::string(ZT_TOOLS_DIR) + "/" + tool);
        return zt_test::run_program(args,
                                    {{"QOR_DBGOPT", std::nullopt}, {"QOR_DBGDIR", dir_.path()}},
                                    dir_.path(), "", dir_.file("stderr"));
    }
    // What the last tool run wrote on standard error.
    std::string errors() const { return zt_test::read_file(dir_.file("stderr")); }
    RunResult export_table(const std::string &table, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {server_.name(), table};
        args.insert(args.end(), more.begin(), more.end());
        return run("ztExport", args);
    }
    RunResult import_file(const std::string &table, const std::string &text,
                          std::vector<std::string> more = {}) {
        write_file("in.csv", text);
        std::vector<std::string> args = {server_.name(), table, "in.csv"};
        args.insert(args.end(), more.begin(), more.end());
        return run("ztImport", args);
    }
    std::string csv(const std::string &table) const {
        return zt_test::read_file(dir_.file(table + ".csv"));
    }
    void write_file(const std::string &name, const std::string &text) const {
        std::ofstream(dir_.file(name), std::ios::binary) << text;
    }

    zt_e2e::ServerProcess server_;
    zt_test::TempDir dir_;
    rdb_link_t *link_ = nullptr;
};

TEST_F(CsvTest, ExportWritesEveryTypeAndQuotesOnlyCommasAndQuotes) {
    make_table("T", {{"abc", 255, -7, 4000000000u, 1.5f, -2, UINT64_MAX, ""},
                     {"a,b", 0, 0, 0, 0.0f, 0, 0, "x\"y"},
                     {"\"q\"", 1, 1, 1, -0.25f, INT64_MIN, 1, "e"},
                     {"0123456789", 16, 2, 3, 100.0f, 5, 6, "12345"},
                     {"", 0, 0, 0, 0.0f, 0, 0, "a\nb"}});
    RunResult r = export_table("T");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "ztExport OK\n");
    EXPECT_EQ(csv("T"),
              "abc,0xff,-7,4000000000,1.500000,-2,-1,\n"
              "\"a,b\",0x0,0,0,0.000000,0,0,\"x\"\"y\"\n"
              "\"\"\"q\"\"\",0x1,1,1,-0.250000,-9223372036854775808,1,e\n"
              "0123456789,0x10,2,3,100.000000,5,6,12345\n"
              ",0x0,0,0,0.000000,0,0,a\nb\n");
}

struct EmptyExportCase {
    const char *name;
    const char *table;
    const char *batch;
};

class EmptyExportTest : public CsvTest, public testing::WithParamInterface<EmptyExportCase> {};

TEST_P(EmptyExportTest, IsAnEmptyFile) {
    const EmptyExportCase &c = GetParam();
    make_table("EMPTY", {});
    make_table("T", {{"a", 1, 1, 1, 1, 1, 1, "b"}});
    RunResult r = export_table(c.table, {c.batch});
    EXPECT_EQ(r.out, "ztExport OK\n");
    EXPECT_TRUE(zt_test::file_exists(dir_.file(std::string(c.table) + ".csv")));
    EXPECT_EQ(csv(c.table), "");
}

INSTANTIATE_TEST_SUITE_P(Export, EmptyExportTest,
                         testing::Values(EmptyExportCase{"EmptyTable", "EMPTY", "100"},
                                         EmptyExportCase{"EmptyTableBatchOfOne", "EMPTY", "1"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The names in the test's folder: what a run left behind (a new file it did not rename,
// say) shows here.
// The standard error the tests keep there is left out.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "stderr") names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A batch size that is not a positive number, or a command line that is not understood,
// ends with the usage text before anything is opened or written: the file there stays.
TEST_F(CsvTest, ExportRefusesWhatIsNotAPositiveBatchSize) {
    make_table("T", {{"a", 1, 1, 1, 1, 1, 1, "b"}});
    write_file("T.csv", "old text\n");
    const std::vector<std::string> before = names_in(dir_.path());
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage =
        "ztExport: usage: ztExport db_man table_nm [rec_num_once] [-o FILE]: rec_num_once is a "
        "positive number (100 by default); FILE replaces table_nm.csv, - is standard output\n";
    const std::vector<Case> cases = {
        {{"0"}, "ztExport: the batch size '0' is not a positive number\n"},
        {{"abc"}, "ztExport: the batch size 'abc' is not a positive number\n"},
        {{"-3"}, "ztExport: the batch size '-3' is not a positive number\n"},
        {{"10x"}, "ztExport: the batch size '10x' is not a positive number\n"},
        {{""}, "ztExport: the batch size '' is not a positive number\n"},
        {{"+5"}, "ztExport: the batch size '+5' is not a positive number\n"},
        {{"99999999999"}, "ztExport: the batch size '99999999999' is not a positive number\n"},
        {{"-o"}, "ztExport: -o needs a file name\n"},
        {{"-o", ""}, "ztExport: -o needs a file name\n"},
        {{"-o", "a.csv", "-o", "b.csv"}, "ztExport: -o is given twice\n"},
        {{"5", "more"}, "ztExport: more words than server, table and batch size\n"},
    };
    for (const Case &c : cases) {
        RunResult r = export_table("T", c.args);
        const std::string what = c.args[0];
        EXPECT_EQ(r.code(), 1) << what;
        EXPECT_EQ(r.out, "usage:ztExport db_man table_nm [rec_num_once]\n") << what;
        EXPECT_EQ(errors(), c.err + usage) << what;
        EXPECT_EQ(csv("T"), "old text\n") << what;
        EXPECT_EQ(names_in(dir_.path()), before) << what;
    }
    RunResult one = export_table("T", {"1"});
    EXPECT_EQ(one.out, "ztExport OK\n");
    EXPECT_EQ(csv("T"), "a,0x1,1,1,1.000000,1,1,b\n");
}

// -o names the file written instead of TABLE.csv; "-" is standard output, where the
// records then stand alone and the word that ends the run goes to standard error.
TEST_F(CsvTest, ExportOutputOption) {
    make_table("T", {{"a", 1, 2, 3, 4, 5, 6, "b"}, {"c,d", 0, 0, 0, 0, 0, 0, ""}});
    const std::string lines = "a,0x1,2,3,4.000000,5,6,b\n\"c,d\",0x0,0,0,0.000000,0,0,\n";
    ASSERT_EQ(mkdir(dir_.file("sub").c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> args;
        std::string file;
    };
    for (const Case &c : std::vector<Case>{{{"-o", "out.csv"}, "out.csv"},
                                           {{"-o", "sub/x.csv", "1"}, "sub/x.csv"},
                                           {{"1", "-o", dir_.file("abs.csv")}, "abs.csv"}}) {
        RunResult r = export_table("T", c.args);
        EXPECT_EQ(r.code(), 0) << c.file << errors();
        EXPECT_EQ(r.out, "ztExport OK\n") << c.file;
        EXPECT_EQ(zt_test::read_file(dir_.file(c.file)), lines) << c.file;
        EXPECT_FALSE(zt_test::file_exists(dir_.file("T.csv"))) << c.file;
    }
    RunResult out = export_table("T", {"-o", "-"});
    EXPECT_EQ(out.code(), 0);
    EXPECT_EQ(out.out, lines);
    EXPECT_EQ(errors(), "ztExport OK\n");
    EXPECT_FALSE(zt_test::file_exists(dir_.file("T.csv")));
    // What cannot take the records' place fails before anything is written.
    RunResult dir = export_table("T", {"-o", "sub"});
    EXPECT_EQ(dir.code(), 255);
    EXPECT_EQ(dir.out, "ztExport FAIL\n");
    EXPECT_EQ(errors(), "ztExport: sub: cannot create: Is a directory\n");
    RunResult device = export_table("T", {"-o", "/dev/null"});
    EXPECT_EQ(device.code(), 255);
    EXPECT_EQ(errors(),
              "ztExport: /dev/null: cannot create: not a file, a link or a FIFO that can be "
              "replaced (-o - writes on standard output)\n");
    RunResult nowhere = export_table("T", {"-o", "none/x.csv"});
    EXPECT_EQ(nowhere.code(), 255);
    EXPECT_EQ(errors(), "ztExport: none/x.csv: cannot create: No such file or directory\n");
}

// The file is written under a new name beside it and renamed into place once complete:
// a link planted under its name is replaced, not followed; a FIFO is replaced, never
// opened (which would hang the export); a file of ours keeps its permissions; a new one
// gets the usual ones.
TEST_F(CsvTest, ExportReplacesWhatIsPlantedUnderTheFileName) {
    make_table("T", {{"a", 1, 2, 3, 4, 5, 6, "b"}});
    const std::string line = "a,0x1,2,3,4.000000,5,6,b\n";
    write_file("victim", "precious\n");
    ASSERT_EQ(chmod(dir_.file("victim").c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::function<void()> plant;
        mode_t mode;  // of the file written
    };
    int fifo_reader = -1;
    const mode_t mask = umask(0);
    umask(mask);
    const mode_t usual = 0644 & ~mask;
    const std::vector<Case> cases = {
        {"link",
         [&] { ASSERT_EQ(symlink(dir_.file("victim").c_str(), dir_.file("T.csv").c_str()), 0); },
         usual},
        {"dangling link",
         [&] { ASSERT_EQ(symlink(dir_.file("made").c_str(), dir_.file("T.csv").c_str()), 0); },
         usual},
        // Held open for reading, so that an export that opened it would go on (and fail
        // here) rather than hang.
        {"fifo",
         [&] {
             ASSERT_EQ(mkfifo(dir_.file("T.csv").c_str(), 0666), 0);
             fifo_reader = open(dir_.file("T.csv").c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(fifo_reader, 0);
         },
         usual},
        {"own file",
         [&] {
             write_file("T.csv", "old\n");
             ASSERT_EQ(chmod(dir_.file("T.csv").c_str(), 0640), 0);
         },
         0640},
        {"nothing", [] {}, usual},
    };
    for (const Case &c : cases) {
        unlink(dir_.file("T.csv").c_str());
        c.plant();
        RunResult r = export_table("T");
        EXPECT_EQ(r.out, "ztExport OK\n") << c.what << errors();
        struct stat st {};
        ASSERT_EQ(lstat(dir_.file("T.csv").c_str(), &st), 0) << c.what;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
        EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
        EXPECT_EQ(csv("T"), line) << c.what;
        EXPECT_EQ(zt_test::read_file(dir_.file("victim")), "precious\n") << c.what;
        EXPECT_FALSE(zt_test::file_exists(dir_.file("made"))) << c.what;
        EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"T.csv", "victim"})) << c.what;
    }
    if (fifo_reader >= 0) close(fifo_reader);
}

TEST_F(CsvTest, ExportInBatchesGivesTheSameFile) {
    RunResult cre = run("ztCre", {server_.name(), "T", "0", "252"});  // 250 records
    ASSERT_EQ(cre.code(), 0) << cre.out;
    ASSERT_EQ(export_table("T", {"100"}).out, "ztExport OK\n");
    const std::string in_batches = csv("T");
    ASSERT_EQ(export_table("T", {"1000"}).out, "ztExport OK\n");
    EXPECT_EQ(csv("T"), in_batches);
    EXPECT_EQ(std::count(in_batches.begin(), in_batches.end(), '\n'), 250);
    EXPECT_EQ(in_batches.substr(0, 23), "0,0x0,0,0,0.000000,0,0\n");
    EXPECT_NE(in_batches.find("\n249,0xf9,249,249,249.000000,249,249\n"), std::string::npos);
}

TEST_F(CsvTest, ExportFailuresCreateNoFile) {
    zt_test::ScopedEnv unset("ZTNOWHERE", std::nullopt);
    RunResult r = run("ztExport", {"ZTNOWHERE", "T"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztExport FAIL\n");
    EXPECT_FALSE(zt_test::file_exists(dir_.file("T.csv")));
    RunResult missing = export_table("NOPE");
    EXPECT_EQ(missing.out, "ztExport FAIL\n");
    EXPECT_FALSE(zt_test::file_exists(dir_.file("NOPE.csv")));
    RunResult usage = run("ztExport", {server_.name()});
    EXPECT_EQ(usage.code(), 1);
    EXPECT_EQ(usage.out, "usage:ztExport db_man table_nm [rec_num_once]\n");
}

// A find the server refuses after the first batch ends the export as a failure, never as
// a complete file: the batches before it are all the file could hold.  The table is left
// open (the link's end closes it) and nothing more is asked.
TEST_F(CsvTest, ExportWhoseFindFailsMidwayFails) {
    using namespace db_test;
    const Bytes counts = reply(RDB_NUMBER, 48, 0, [](uint8_t *p) {
        put32(p, 40, 100);
        put32(p, 44, 5);
    });
    ScriptedPeer peer({link_ok(), answer(open_reply()), answer(counts), answer(find_reply(2, 0)),
                       answer(reply(RDB_FIND, 48, rdb::E_STOP)), ok40(RDB_UNLINK)});
    RunResult r = run("ztExport", {"ZTPEER", "T", "2"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztExport FAIL\n");
    EXPECT_EQ(errors(), "ztExport: fetching records failed after 2 records: server stop\n");
    std::vector<int> codes;
    for (const Bytes &request : peer.requests()) codes.push_back(head_of(request).h_cmd);
    EXPECT_EQ(codes,
              (std::vector<int>{RDB_LINK, RDB_OPEN, RDB_NUMBER, RDB_FIND, RDB_FIND, RDB_UNLINK}));
    EXPECT_EQ(peer.exit_code(), 0);
}

// An insert the server refuses (here: another link holds the table's write lock longer
// than the server waits) fails the import with the lines it carried; nothing of the
// refused batch is in the table.  The import reads on while the server answers: what
// it finds after the refused batch, good or bad, is never told.
struct RefusedCase {
    const char *name;
    std::string text;
};

class ImportRefusedTest : public CsvTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(ImportRefusedTest, TellsTheRefusedLinesAndNothingAfter) {
    zt_e2e::ServerProcess patient("ZTSHORT", {"-t", "1"});
    ASSERT_GT(patient.port(), 0) << patient.ready_line();
    rdb_link_t *holder = rdb_link("CLIENT", patient.name().c_str());
    ASSERT_NE(holder, nullptr) << qor_errstr();
    ASSERT_EQ(sql_execute(holder,
                          "create table T (A int, B char(4)); begin; "
                          "insert into T values (1, 'x');"),
              0)
        << qor_errstr();
    write_file("in.csv", GetParam().text);
    RunResult r = run("ztImport", {patient.name(), "T", "in.csv", "2"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztImport FAIL\n");
    EXPECT_EQ(errors(),
              "ztImport: in.csv:2: cannot insert lines 1-2: table is locked\n"
              "ztImport: 0 records inserted before the failure\n");
    ASSERT_EQ(sql_execute(holder, "rollback;"), 0) << qor_errstr();
    rdb_table_t *t = rdb_open(holder, "T");
    ASSERT_NE(t, nullptr) << qor_errstr();
    EXPECT_EQ(rdb_number(t, 1), 0);
    EXPECT_EQ(rdb_close(t), 0);
    EXPECT_EQ(rdb_unlink(holder), 0);
}

INSTANTIATE_TEST_SUITE_P(Import, ImportRefusedTest,
                         testing::Values(RefusedCase{"GoodLinesAfter", "2,a\n3,b\n4,c\n"},
                                         RefusedCase{"BadLineAfter", "2,a\n3,b\n4\n"},
                                         RefusedCase{"BadNumberAfter", "2,a\n3,b\nx,c\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The number of insert requests an import sent, from its trace (it sends each batch
// before it reads the next, and reads the answer afterwards).
int inserts_in_trace(const std::string &trace) {
    int n = 0;
    for (size_t at = trace.find("<< Enter : rdb_insert >>"); at != std::string::npos;
         at = trace.find("<< Enter : rdb_insert >>", at + 1)) {
        ++n;
    }
    return n;
}

struct BatchCase {
    const char *name;
    int lines;
    const char *batch;  // null: the default
    int inserts;
};

class ImportBatchTest : public CsvTest, public testing::WithParamInterface<BatchCase> {};

TEST_P(ImportBatchTest, InsertsInBatches) {
    const BatchCase &c = GetParam();
    make_table("T", {});
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += "n" + std::to_string(i) + ",0x1,2,3,4.5,6,7,s\n";
    std::vector<std::string> more = {"-d", "M_RDB=T"};
    if (c.batch != nullptr) more.push_back(c.batch);
    RunResult r = import_file("T", text, more);
    EXPECT_EQ(r.out, "ztImport OK\n");
    EXPECT_EQ(count("T"), c.lines);
    EXPECT_EQ(inserts_in_trace(zt_test::read_file(dir_.file("DBG.ztImport"))), c.inserts);
}

INSTANTIATE_TEST_SUITE_P(Import, ImportBatchTest,
                         testing::Values(BatchCase{"TwoAndAHalfBatches", 250, "100", 3},
                                         BatchCase{"OneWholeBatch", 100, "100", 1},
                                         BatchCase{"EmptyFile", 0, "100", 0},
                                         BatchCase{"DefaultBatch", 3, nullptr, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// The server stores a batch many records per statement: records keep their order, their
// values and their numbers across those groups, batch after batch, and for layouts so
// wide that fewer records fit in one statement.
struct OrderCase {
    const char *name;
    int items;  // INT items of the table
    int lines;
    const char *batch;
};

class ImportOrderTest : public CsvTest, public testing::WithParamInterface<OrderCase> {};

TEST_P(ImportOrderTest, RecordsComeBackInTheirOrder) {
    const OrderCase &c = GetParam();
    std::vector<rdb_item_t> items;
    for (int i = 0; i < c.items; ++i)
        items.push_back(item(("C" + std::to_string(i)).c_str(), INT, 4));
    rdb_table_t *made = rdb_create(link_, "W", 10, c.items, items.data());
    ASSERT_NE(made, nullptr) << qor_errstr();
    ASSERT_EQ(rdb_close(made), 0);
    // Line r holds r * 1000 + i in item i.
    std::string text;
    for (int r = 0; r < c.lines; ++r) {
        for (int i = 0; i < c.items; ++i) text += (i > 0 ? "," : "") + std::to_string(r * 1000 + i);
        text += "\n";
    }
    RunResult r = import_file("W", text, {c.batch});
    ASSERT_EQ(r.out, "ztImport OK\n") << errors();
    rdb_table_t *t = rdb_open(link_, "W");
    ASSERT_NE(t, nullptr) << qor_errstr();
    const size_t recsize = static_cast<size_t>(t->t_recsize);
    std::vector<uint8_t> buf(recsize * static_cast<size_t>(c.lines + 1));
    ASSERT_EQ(rdb_find(t, c.lines + 1, buf.data(), 0), c.lines) << qor_errstr();
    for (int row = 0; row < c.lines; ++row) {
        const uint8_t *rec = buf.data() + recsize * static_cast<size_t>(row);
        const rdb_rec_head_t h = rdb::get_rec_head(rec);
        ASSERT_EQ(h.rel, row);
        ASSERT_EQ(h.abs, row);
        for (int i = 0; i < c.items; ++i)
            ASSERT_EQ(port::get_i32(rec + 12 + 4 * i), row * 1000 + i)
                << "record " << row << " item " << i;
    }
    EXPECT_EQ(rdb_close(t), 0);
}

INSTANTIATE_TEST_SUITE_P(Import, ImportOrderTest,
                         testing::Values(OrderCase{"OneGroupAndTheRest", 3, 130, "1000"},
                                         OrderCase{"BatchesOfOneGroup", 3, 200, "64"},
                                         OrderCase{"BatchesJustOverAGroup", 3, 131, "65"},
                                         OrderCase{"WidestLayout", 1000, 70, "70"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file that cannot take what is written fails the export, also while the next batch
// is on its way from the server; the link is left in order for the server, and the file
// there before is left whole, with nothing beside it.
TEST_F(CsvTest, ExportThatCannotWriteLeavesTheOldFileWhole) {
    std::vector<Row> rows(30000, Row{"abcdefghij", 1, 2, 3, 4.5f, 6, 7, "klmno"});
    make_table("T", rows, 30000);
    write_file("T.csv", "the last export\n");
    // A file size limit of 64 KiB makes a write fail part way (File too large), with
    // the signal that would end the process ignored.
    const std::string command = "trap '' XFSZ; ulimit -f 64; exec " + std::string(ZT_TOOLS_DIR) +
                                "/ztExport " + server_.name() + " T 1000";
    RunResult r = zt_test::run_program({"/bin/sh", "-c", command},
                                       {{"QOR_DBGOPT", std::nullopt}, {"QOR_DBGDIR", dir_.path()}},
                                       dir_.path(), "", dir_.file("stderr"));
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztExport FAIL\n");
    EXPECT_EQ(errors(), "ztExport: T.csv: cannot write: File too large\n");
    EXPECT_EQ(csv("T"), "the last export\n");
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"T.csv"}));
    EXPECT_EQ(count("T"), 30000);
}

TEST_F(CsvTest, ImportLineEnds) {
    make_table("T", {});
    // The last line keeps every character without a line feed; a carriage return stays
    // in a STRING and is passed over by numbers.
    RunResult r = import_file("T", "a,1,2,3,4,5,6,xyz\r\nb,1,2,3,4,5,6\r,z\nc,1,2,3,4,5,6,end");
    EXPECT_EQ(r.out, "ztImport OK\n");
    ASSERT_EQ(export_table("T").out, "ztExport OK\n");
    EXPECT_EQ(csv("T"),
              "a,0x1,2,3,4.000000,5,6,xyz\r\n"
              "b,0x1,2,3,4.000000,5,6,z\n"
              "c,0x1,2,3,4.000000,5,6,end\n");
}

TEST_F(CsvTest, ImportConvertsAndTruncates) {
    make_table("T", {});
    RunResult r = import_file("T",
                              "\"a,\"\"b\"\"\",0xff,-1,4294967295,1.5,-9,-1,\"\"\n"
                              "  spaced ,  10,  -3, 7 , 2e3 , 8 , 9 ,longer than five\n");
    EXPECT_EQ(r.out, "ztImport OK\n");
    ASSERT_EQ(export_table("T").out, "ztExport OK\n");
    EXPECT_EQ(csv("T"),
              "\"a,\"\"b\"\"\",0xff,-1,4294967295,1.500000,-9,-1,\n"
              "  spaced ,0x10,-3,7,2000.000000,8,9,longe\n");
}

struct BadCase {
    const char *name;
    std::string text;
    std::string out;
    int kept;  // records inserted before the bad batch
};

class ImportBadLine : public CsvTest, public testing::WithParamInterface<BadCase> {};

TEST_P(ImportBadLine, FailsAfterTheBatchesBeforeIt) {
    const BadCase &c = GetParam();
    make_table("B", {});
    RunResult r = import_file("B", c.text, {"1"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(count("B"), c.kept);
}

const std::string kGood = "a,1,2,3,4,5,6,b\n";
const std::string kGarbage("\x01\x02\xff\xfe,\x80\0z", 8);

INSTANTIATE_TEST_SUITE_P(
    Lines, ImportBadLine,
    testing::Values(
        BadCase{"TooFewFields", "a,1,2\n", "error in line [a,1,2\n]\nztImport FAIL\n", 0},
        BadCase{"TooManyFields", kGood + "a,1,2,3,4,5,6,7,8\n",
                "error in line [a,1,2,3,4,5,6,7,8\n]\nztImport FAIL\n", 1},
        BadCase{"EmptyLine", kGood + "\n", "error in line [\n]\nztImport FAIL\n", 1},
        BadCase{"EmptyNumber", "a,,2,3,4,5,6,b\n", "ztImport FAIL\n", 0},
        BadCase{"BlankNumber", "a,1, ,3,4,5,6,b\n", "ztImport FAIL\n", 0},
        BadCase{"NotANumber", "a,1,x,3,4,5,6,b\n", "ztImport FAIL\n", 0},
        BadCase{"IntOutOfRange", "a,1,2147483648,3,4,5,6,b\n", "ztImport FAIL\n", 0},
        BadCase{"FloatOutOfRange", kGood + "a,1,2,3,1e39,5,6,b\n", "ztImport FAIL\n", 1},
        BadCase{"NegativeFloatOutOfRange", "a,1,2,3,-3.5e38,5,6,b\n", "ztImport FAIL\n", 0},
        BadCase{"EndsWithEmptyString", "a,1,2,3,4,5,6,\n",
                "error in line [a,1,2,3,4,5,6,\n]\nztImport FAIL\n", 0},
        BadCase{"Garbage", kGarbage + "\n", "error in line [" + kGarbage + "\n]\nztImport FAIL\n",
                0}),
    [](const auto &info) { return std::string(info.param.name); });

struct NoImportCase {
    const char *name;
    const char *table;
    const char *file;
    const char *batch;  // null: the default
};

class NoImportTest : public CsvTest, public testing::WithParamInterface<NoImportCase> {};

TEST_P(NoImportTest, FailsCleanly) {
    const NoImportCase &c = GetParam();
    make_table("T", {});
    write_file("in.csv", "a,1,2,3,4,5,6,b\n");
    std::vector<std::string> args = {server_.name(), c.table, c.file};
    if (c.batch != nullptr) args.push_back(c.batch);
    RunResult r = run("ztImport", args);
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "ztImport FAIL\n");
    EXPECT_EQ(count("T"), 0);
}

INSTANTIATE_TEST_SUITE_P(Import, NoImportTest,
                         testing::Values(NoImportCase{"MissingFile", "T", "missing.csv", nullptr},
                                         NoImportCase{"Directory", "T", ".", nullptr},
                                         NoImportCase{"MissingTable", "NOPE", "in.csv", nullptr},
                                         NoImportCase{"BatchZero", "T", "in.csv", "0"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CsvTest, ImportWithTooFewArgumentsPrintsItsUsage) {
    RunResult usage = run("ztImport", {server_.name(), "T"});
    EXPECT_EQ(usage.code(), 1);
    EXPECT_EQ(usage.out, "usage:ztImport db_man table_nm csv_file_nm [rec_num_once]\n");
}

TEST_F(CsvTest, LongLinesAreReadWhole) {
    make_table("T", {});
    // Floats in "%f" form are long: this line is far longer than twice the record size.
    const std::string huge_float = "340282346638528859811704183484516925440.000000";
    const std::string text(10 << 20, 'x');
    RunResult r =
        import_file("T", "a,1,2,3," + huge_float + ",5,6,b\n" + text + ",1,2,3,4,5,6,b\n", {"1"});
    EXPECT_EQ(r.out, "ztImport OK\n");
    ASSERT_EQ(export_table("T").out, "ztExport OK\n");
    EXPECT_EQ(csv("T"), "a,0x1,2,3," + huge_float + ",5,6,b\nxxxxxxxxxx,0x1,2,3,4.000000,5,6,b\n");
}

// What ztImport rebuilds from ztExport's file is compared with the source record by record
// and item by item, never file with file: two exports of a value the text cannot carry
// would agree with each other.  Left out on purpose, as the export's manual page lists
// them: a STRING holding a line feed, an empty STRING as the last item, and a FLOAT that
// needs more than six decimals (1e-7 is written 0.000000 and comes back 0).
TEST_F(CsvTest, RoundTripGivesTheSameRecords) {
    const std::vector<Row> rows = {
        {"abc", 255, -7, 4000000000u, 1.5f, -2, UINT64_MAX, "e"},
        {"a,b", 0, INT32_MIN, 0, -3.75f, INT64_MIN, 1, "x\"y"},
        {"\"q\",\"", 1, INT32_MAX, UINT32_MAX, 0.125f, INT64_MAX, 0, "12345"},
        {"  ", 0xdeadbeef, 0, 1, 123456.5f, 0, 2, " "},
        {"0123456789", 0x80000000u, -1, 7, -16777216.0f, -1, 1ULL << 63, "a b"}};
    make_table("SRC", rows, 10);
    ASSERT_EQ(export_table("SRC").out, "ztExport OK\n");
    make_table("DST", {}, 10);
    RunResult imp = run("ztImport", {server_.name(), "DST", "SRC.csv", "3"});
    ASSERT_EQ(imp.out, "ztImport OK\n");
    const std::vector<Row> back = read_rows("DST");
    ASSERT_EQ(back.size(), rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        SCOPED_TRACE("record " + std::to_string(r));
        EXPECT_EQ(back[r].s1, rows[r].s1);
        EXPECT_EQ(back[r].h, rows[r].h);
        EXPECT_EQ(back[r].i, rows[r].i);
        EXPECT_EQ(back[r].u, rows[r].u);
        EXPECT_FLOAT_EQ(back[r].f, rows[r].f);
        EXPECT_EQ(back[r].l, rows[r].l);
        EXPECT_EQ(back[r].ul, rows[r].ul);
        EXPECT_EQ(back[r].s2, rows[r].s2);
    }
}

}  // namespace
