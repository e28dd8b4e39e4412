// The administration tools end to end: their exact output and exit status against a
// real ztServer on a fresh database.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbclient/db_fixture.h"
#include "server_fixture.h"
#include "sql/sql.h"
#include "test_support.h"
#include "trace_lines.h"

namespace {

using zt_test::RunResult;

// Runs the tools; the cases that need no server use it alone.
class ToolRunner : public testing::Test {
  protected:
    // Runs a tool with the given arguments (the server's name first, as typed).
    RunResult tool(const std::string &name, std::vector<std::string> args) {
        // The tool's full path under ZT_TOOLS_DIR goes in front, so callers pass only the tool's
        // own arguments; `args` is taken by value, so the caller's vector is left as it was.
        args.insert(args.begin(), std::string(ZT_TOOLS_DIR) + "/" + name);
        return zt_test::run_program(args, {{"QOR_DBGOPT", std::nullopt}});
    }
};

// Adds a server process to ToolRunner; tests that need a live server derive from this, while usage
// and unknown-server cases use ToolRunner alone.
class ToolsTest : public ToolRunner {
  protected:
    // Prepends the server's name, so `on_server("ztTable", {"T"})` runs `<tools>/ztTable <server>
    // T`.
    RunResult on_server(const std::string &name, std::vector<std::string> args = {}) {
        args.insert(args.begin(), server_.name());
        return tool(name, args);
    }
    // A fatal assertion in SetUp keeps gtest from running the test body, so no tool is pointed at
    // a server that never reported a port; the ready line is shown to explain why.
    void SetUp() override { ASSERT_GT(server_.port(), 0) << server_.ready_line(); }

    // gtest builds a new fixture for every test, so each ToolsTest case gets its own
    // ServerProcess.
    zt_e2e::ServerProcess server_;
};

// Lines of a text that match a pattern.
std::vector<std::string> lines_matching(const std::string &text, const std::string &pattern) {
    // Splits `text` on '\n' and keeps each line in which the pattern is found anywhere; a leading
    // ^ therefore anchors to the start of a line. With "a\nb\n" the lines are "a" and "b": a
    // trailing newline adds no empty line, and a last line with no newline is still tested.
    std::vector<std::string> out;
    const std::regex re(pattern);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (std::regex_search(line, re)) out.push_back(line);
        // Moving one past the newline (or past the end) ends the loop once `at` reaches
        // `text.size()`; empty text yields an empty vector.
        at = end + 1;
    }
    return out;
}

// One usage check: the tool to run, arguments too few for it, and its exact expected standard
// output.
struct UsageCase {
    const char *tool;
    std::vector<std::string> args;
    const char *text;
};

class UsageTest : public ToolRunner, public testing::WithParamInterface<UsageCase> {};

// Only standard output is compared, and it must match the usage line exactly, together with exit
// status 1.
TEST_P(UsageTest, TooFewArgumentsPrintTheUsageAndEndWithStatusOne) {
    RunResult r = tool(GetParam().tool, GetParam().args);
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.out, GetParam().text);
}

// The name generator uses the tool name as the case name; every tool appears once, so the names
// stay unique.
INSTANTIATE_TEST_SUITE_P(
    Tools, UsageTest,
    testing::Values(
        UsageCase{"ztTable", {"srv"}, "usage:table server TABLE [start_rec end_rec]\n"},
        UsageCase{"ztCre", {"srv"}, "usage:cre server TABLE [number_of_tables number_of_record]\n"},
        UsageCase{"ztDrop", {"srv"}, "usage:test server TABLE [number_of_tables]\n"},
        UsageCase{"ztCompress", {"srv"}, "usage:compress server TABLE\n"},
        UsageCase{"ztList", {}, "usage:sql db_man\n"},
        UsageCase{"ztStop", {}, "usage:sql db_man\n"},
        UsageCase{"ztShutdown", {}, "usage:sql db_man\n"},
        UsageCase{"ztRestart", {}, "usage:restart server\n"},
        UsageCase{"ztInfo", {}, "usage:info server\n"},
        UsageCase{"ztDump_user", {"srv"}, "usage:dump_usr server TABLE\n"}),
    [](const auto &info) { return std::string(info.param.tool); });

// A server name that resolves nowhere fails every tool; all but ztInfo and ztTable print
// the transport's refusal of the name.
struct UnknownServerCase {
    // The tool first, then its arguments, with the unknown server name ZTNOWHERE as the first
    // argument.
    std::vector<std::string> call;
    // The exact expected standard output: empty for ztTable and ztInfo, the refusal text for the
    // rest.
    const char *text;
};

class UnknownServerTest : public ToolRunner,
                          public testing::WithParamInterface<UnknownServerCase> {};

TEST_P(UnknownServerTest, FailsTheTool) {
    // ZTNOWHERE is held with no value for the rest of this test, so the name stays unresolved.
    zt_test::ScopedEnv unset("ZTNOWHERE", std::nullopt);
    const std::vector<std::string> &call = GetParam().call;
    RunResult r = tool(call[0], std::vector<std::string>(call.begin() + 1, call.end()));
    // Every tool here ends with 255, the same status that the failing server calls further down
    // expect.
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, GetParam().text);
}

// The refusal text that most tools print for the unknown name, shared by the cases below.
constexpr const char *kInvalidName = "invalid name[1000004]\n";

INSTANTIATE_TEST_SUITE_P(
    Tools, UnknownServerTest,
    testing::Values(UnknownServerCase{{"ztTable", "ZTNOWHERE", "T"}, ""},
                    UnknownServerCase{{"ztCre", "ZTNOWHERE", "T"}, kInvalidName},
                    UnknownServerCase{{"ztDrop", "ZTNOWHERE", "T"}, kInvalidName},
                    UnknownServerCase{{"ztCompress", "ZTNOWHERE", "T"}, kInvalidName},
                    UnknownServerCase{{"ztList", "ZTNOWHERE"}, kInvalidName},
                    UnknownServerCase{{"ztStop", "ZTNOWHERE"}, kInvalidName},
                    UnknownServerCase{{"ztShutdown", "ZTNOWHERE"}, kInvalidName},
                    UnknownServerCase{{"ztRestart", "ZTNOWHERE"}, kInvalidName},
                    UnknownServerCase{{"ztDump_user", "ZTNOWHERE", "T"}, kInvalidName},
                    UnknownServerCase{{"ztInfo", "ZTNOWHERE"}, ""}),
    [](const auto &info) { return info.param.call[0]; });

// With only a table name, ztCre makes one table of 10 records, 8 of them filled; ztTable then
// prints a header, the seven item layouts, and one line per record.
TEST_F(ToolsTest, CreateMakesOneFilledTableAndTablePrintsIt) {
    RunResult cre = on_server("ztCre", {"T"});
    ASSERT_EQ(cre.code(), 0) << cre.out;
    EXPECT_EQ(cre.out, "");
    RunResult r = on_server("ztTable", {"T"});
    ASSERT_EQ(r.code(), 0) << r.out;
    // The offsets add up to the record size: NAME takes 12 bytes at 12, HEX, INT, UINT and FLOAT
    // take 4 each from 24 to 40, LONG 8 at 40 and ULONG 8 at 48, ending at 56, the SIZE OF RECORD.
    // The id, type, status and time vary between runs and are only shape-checked.
    const std::string head_re =
        "TABLE\\[T\\(td=0x[0-9a-f]+\\)\\]\n\n"
        "TYPE             \t   = -?[0-9]+\n"
        "STAT                       = 0x[0-9a-f]+[A-Z ]*\n"
        "MODIFIED TIME    \t   = [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}\n"
        "NUMBER OF RECORDS\t   = 10\n"
        "NUMBER OF ORI USED RECORDS = -?[0-9]+\n"
        "NUMBER OF USED RECORDS\t   = 8\n"
        "SIZE OF RECORD\t\t   = 56\n"
        "NUMBER OF ITEMS\t\t   = 7\n\n"
        "  0.\\[NAME {28}\\]\\(S\\) len\\( 10\\) size\\( 12\\) off\\( 12\\)\n"
        "  1.\\[HEX {29}\\]\\(H\\) len\\(  4\\) size\\(  4\\) off\\( 24\\)\n"
        "  2.\\[INT {29}\\]\\(I\\) len\\(  4\\) size\\(  4\\) off\\( 28\\)\n"
        "  3.\\[UINT {28}\\]\\(U\\) len\\(  4\\) size\\(  4\\) off\\( 32\\)\n"
        "  4.\\[FLOAT {27}\\]\\(F\\) len\\(  4\\) size\\(  4\\) off\\( 36\\)\n"
        "  5.\\[LONG {28}\\]\\(L\\) len\\(  8\\) size\\(  8\\) off\\( 40\\)\n"
        "  6.\\[ULONG {27}\\]\\(U\\) len\\(  8\\) size\\(  8\\) off\\( 48\\)\n\n";
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(head_re))) << r.out;
    // regex_search could match further in; position 0 requires the header to start the output.
    EXPECT_EQ(m.position(0), 0);
    // One slot line per record of the table's capacity: 10 here, numbered 0 to 9.
    const std::vector<std::string> slots = lines_matching(r.out, "^[0-9]+\\.\\[");
    ASSERT_EQ(slots.size(), 10u) << r.out;
    // Slot 0 is the first filled record, with every field 0 and the record's own index shown as 0.
    EXPECT_TRUE(
        std::regex_match(slots[0], std::regex("0\\.\\[I-----\\(1\\),a\\(0\\),w\\(0\\),h\\(0\\) "
                                              "\\[0,0,I-----\\(1\\)\\] \\[0\\] 0x0 0 0 "
                                              "0\\.000000 0 0")))
        << slots[0];
    // Slot 7 is the last filled one (8 used, 0 to 7), and each numeric field holds 7, printed as
    // 0x7 for HEX and 7.000000 for FLOAT.
    EXPECT_TRUE(std::regex_match(
        slots[7],
        std::regex(
            "7\\.\\[I-----\\(1\\),.* \\[7,7,I-----\\(1\\)\\] \\[7\\] 0x7 7 7 7\\.000000 7 7")))
        << slots[7];
    // Slots past the records are empty: zero header and zero record.
    EXPECT_EQ(slots[9], "9.[------(0),a(0),w(0),h(0) [0,0,------(0)] [] 0x0 0 0 0.000000 0 0");
}

// `range` goes after the table name; `first` and `last` are the slot numbers expected first and
// last, and `last < first` means no slots at all.
struct RangeCase {
    const char *name;
    std::vector<std::string> range;
    int first;
    int last;
};

class TableRangeTest : public ToolsTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(TableRangeTest, PrintsTheSlotsOfTheRange) {
    const RangeCase &c = GetParam();
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    std::vector<std::string> args = {"T"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    RunResult r = on_server("ztTable", args);
    EXPECT_EQ(r.code(), 0);
    const std::vector<std::string> slots = lines_matching(r.out, "^[0-9]+\\.\\[");
    // The count is last - first + 1, floored at zero: Inside gives 5 - 3 + 1 = 3, while Reversed
    // gives 8 - 9 + 1 = 0.
    ASSERT_EQ(static_cast<int>(slots.size()), std::max(0, c.last - c.first + 1));
    // The first and last slots are checked by the number before their '.' only when any slot is
    // printed.
    if (!slots.empty()) {
        EXPECT_EQ(slots.front().substr(0, slots.front().find('.')), std::to_string(c.first));
        EXPECT_EQ(slots.back().substr(0, slots.back().find('.')), std::to_string(c.last));
    }
}

// A start past the end, negative bounds or non-numbers all give the whole table, 0 to 9; a
// reversed range prints no slot but still exits 0.
INSTANTIATE_TEST_SUITE_P(Ranges, TableRangeTest,
                         testing::Values(RangeCase{"Inside", {"3", "5"}, 3, 5},
                                         RangeCase{"PastTheEnd", {"20", "0"}, 0, 9},
                                         RangeCase{"Negative", {"-4", "-1"}, 0, 9},
                                         RangeCase{"NotNumbers", {"x", "y"}, 0, 9},
                                         RangeCase{"Reversed", {"9", "3"}, 9, 8}),
                         [](const auto &info) { return std::string(info.param.name); });

// An absent table gives status 255 and a plain message, with no bracketed code.
TEST_F(ToolsTest, TableOfAMissingTableSaysSo) {
    RunResult r = on_server("ztTable", {"NOPE"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "NOPE is not found.\n");
}

// The number of tables and records follow the argument rules.
struct CreCase {
    // `args` go to ztCre after the server, `tables` are the names expected from ztList in order,
    // and `capacity` is the record count of each table.
    std::vector<std::string> args;
    std::vector<std::string> tables;
    int capacity;
};

class CreateArgumentsTest : public ToolsTest, public testing::WithParamInterface<CreCase> {};

TEST_P(CreateArgumentsTest, MakeTheTablesTheyName) {
    const CreCase &c = GetParam();
    RunResult r = on_server("ztCre", c.args);
    ASSERT_EQ(r.code(), 0) << r.out;
    RunResult list = on_server("ztList");
    EXPECT_EQ(list.code(), 0);
    std::string expected;
    int i = 0;
    for (const std::string &t : c.tables) {
        // ztList numbers the tables from 0 in creation order, each line "n.[name]\tTABLE".
        expected += std::to_string(i++) + ".[" + t + "]\tTABLE\n";
        RunResult table = on_server("ztTable", {t});
        EXPECT_NE(table.out.find("NUMBER OF RECORDS\t   = " + std::to_string(c.capacity) + "\n"),
                  std::string::npos)
            << t;
        // Every table has two fewer used records than its capacity, as with 10 and 8 above.
        EXPECT_NE(
            table.out.find("NUMBER OF USED RECORDS\t   = " + std::to_string(c.capacity - 2) + "\n"),
            std::string::npos)
            << t;
    }
    EXPECT_EQ(list.out, expected);
}

// A table count adds that many companions named _1, _2 and so on after the base table (A 2 gives
// three tables). A count of 2000, a count with no record count, or non-numbers give the base table
// alone, and a record count of 1 falls back to 10.
INSTANTIATE_TEST_SUITE_P(Arguments, CreateArgumentsTest,
                         testing::Values(CreCase{{"A", "2", "5"}, {"A", "A_1", "A_2"}, 5},
                                         CreCase{{"B", "2000", "5"}, {"B"}, 5},
                                         CreCase{{"C", "3"}, {"C"}, 10},
                                         CreCase{{"D", "1", "1"}, {"D", "D_1"}, 10},
                                         CreCase{{"E", "x", "y"}, {"E"}, 10},
                                         CreCase{{"F", "3", "1"}, {"F", "F_1", "F_2", "F_3"}, 10}),
                         [](const auto &info) { return info.param.args[0]; });

// A record count of 500000 is cut down to 100000 in both tables; used records are 100000 - 2 =
// 99998, so slots 0 to 99997 are filled.
TEST_F(ToolsTest, CreateCapsTheRecordsAtOneHundredThousand) {
    RunResult r = on_server("ztCre", {"BIG", "1", "500000"});
    ASSERT_EQ(r.code(), 0) << r.out;
    EXPECT_EQ(on_server("ztList").out, "0.[BIG]\tTABLE\n1.[BIG_1]\tTABLE\n");
    for (const char *table : {"BIG", "BIG_1"}) {
        RunResult t = on_server("ztTable", {table, "99997", "99999"});
        EXPECT_NE(t.out.find("NUMBER OF RECORDS\t   = 100000\n"), std::string::npos) << table;
        EXPECT_NE(t.out.find("NUMBER OF USED RECORDS\t   = 99998\n"), std::string::npos) << table;
        const std::vector<std::string> slots = lines_matching(t.out, "^[0-9]+\\.\\[");
        ASSERT_EQ(slots.size(), 3u) << table;
        // Slot 99997 is the last filled record and holds its own index, which is 0x1869d in hex.
        EXPECT_NE(slots[0].find(" [99997] 0x1869d 99997 "), std::string::npos) << slots[0];
        EXPECT_EQ(slots[2].substr(0, 10), "99999.[---");  // the last two slots are empty
    }
}

// A second create of the same name fails with 255 and the bracketed error text.
TEST_F(ToolsTest, CreateOfAnExistingTableFails) {
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    RunResult r = on_server("ztCre", {"T"});
    EXPECT_EQ(r.code(), 255);
    EXPECT_EQ(r.out, "already exist[b000006]\n");
}

// A table name is at most 127 characters.
class LongTableNameTest : public ToolsTest, public testing::WithParamInterface<size_t> {};

// ztTable runs either way, so a refused name is also shown never to have been created.
TEST_P(LongTableNameTest, IsRefusedFrom128Characters) {
    const std::string name(GetParam(), 'n');
    RunResult cre = on_server("ztCre", {name});
    RunResult table = on_server("ztTable", {name});
    if (name.size() < 128) {
        EXPECT_EQ(cre.code(), 0) << cre.out;
        EXPECT_EQ(on_server("ztList").out, "0.[" + name + "]\tTABLE\n");
        EXPECT_EQ(table.code(), 0) << table.out;
        return;
    }
    EXPECT_EQ(cre.code(), 255);
    EXPECT_EQ(cre.out, "invalid argument[b000007]\n");
    EXPECT_EQ(table.code(), 255);
    EXPECT_EQ(table.out, name + " is not found.\n");
}

// 127 is the longest accepted length; 128 and 200 are both refused.
INSTANTIATE_TEST_SUITE_P(Lengths, LongTableNameTest, testing::Values(127, 128, 200),
                         [](const auto &info) { return std::to_string(info.param); });

// T_1 is dropped first, yet dropping T with count 2 still exits 0 with no output and removes T and
// T_2. Later, with T and T_1 both gone, the drop fails with 255 while U and U_1 stay.
TEST_F(ToolsTest, DropTakesCompanionsAndAMissingOneDoesNotStopTheRest) {
    ASSERT_EQ(on_server("ztCre", {"T", "2", "5"}).code(), 0);
    ASSERT_EQ(on_server("ztDrop", {"T_1"}).code(), 0);
    RunResult r = on_server("ztDrop", {"T", "2"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(on_server("ztList").out, "");
    ASSERT_EQ(on_server("ztCre", {"U", "1", "5"}).code(), 0);
    RunResult missing = on_server("ztDrop", {"T", "1"});
    EXPECT_EQ(missing.code(), 255);
    EXPECT_EQ(missing.out, "no entry[b00000f]\n");
    EXPECT_EQ(on_server("ztList").out, "0.[U]\tTABLE\n1.[U_1]\tTABLE\n");
}

// With no tables, ztList exits 0 and prints nothing at all.
TEST_F(ToolsTest, ListOfNoTablesPrintsNothing) {
    RunResult r = on_server("ztList");
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "");
}

// The td= value in ztTable's header is captured before and after ztCompress; the two must differ
// while the table keeps its name.
TEST_F(ToolsTest, CompressGivesTheTableNewIds) {
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    const std::regex td("td=(0x[0-9a-f]+)");
    std::smatch before;
    std::smatch after;
    const std::string first = on_server("ztTable", {"T"}).out;
    ASSERT_TRUE(std::regex_search(first, before, td));
    RunResult r = on_server("ztCompress", {"T"});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.out, "");
    const std::string second = on_server("ztTable", {"T"}).out;
    ASSERT_TRUE(std::regex_search(second, after, td));
    EXPECT_NE(before[1], after[1]);
    EXPECT_EQ(on_server("ztCompress", {"NOPE"}).out, "no entry[b00000f]\n");
}

TEST_F(ToolsTest, InfoWithoutOpenTablesEndsSo) {
    RunResult r = on_server("ztInfo");
    EXPECT_EQ(r.code(), 0);
    // The state line "Server stat is R_SERVER_ACTIVE\n" is 31 characters.
    EXPECT_EQ(r.out.substr(0, 31), "Server stat is R_SERVER_ACTIVE\n");
    EXPECT_NE(r.out.find("Database path is [" + server_.db_path() + "]\n"), std::string::npos);
    // The tool's own link shows among the entries, under the proc name ztInfo.
    EXPECT_NE(r.out.find("\tproc[ztInfo]\n\tport[CLIENT]\n"), std::string::npos) << r.out;
    // The size check comes first because substr would throw std::out_of_range if the output were
    // shorter than the 19-character closing line.
    ASSERT_GE(r.out.size(), 19u);
    EXPECT_EQ(r.out.substr(r.out.size() - 19), "No table is opened\n");
}

// A client that waits on a busy record shows in ztInfo as a wait record of its port
// entry, with its user among the waiting ones.
// A read the server refuses in the middle of ztInfo's walk (here: the first open table)
// stops the walk: nothing more is printed, the link is ended, and the tool fails.
TEST_F(ToolRunner, InfoStopsWhereItsWalkFails) {
    using namespace db_test;
    // Handles the scripted replies hand out; the test later checks that ztInfo's read of the first
    // table names kFirstTable.
    constexpr uint32_t kPorts = 0x1000, kTables = 0x2000, kFirstTable = 0x3000;
    const Bytes info = reply(RDB_DUMP_INF, RDB_INFO_SIZE, 0, [&](uint8_t *p) {
        port::put_le32(p + 40 + 0, kTables);
        port::put_le32(p + 40 + 4, kFirstTable);
        port::put_le32(p + 40 + 528, kPorts);
    });
    // Both words, at 44 and 48, hold kPorts itself; the test expects the tool to go straight on to
    // the table read after this reply.
    const Bytes no_ports = reply(RDB_DUMP_MEM, 44 + 8, 0, [&](uint8_t *p) {
        put32(p, 40, 8);
        port::put_le32(p + 44, kPorts);
        port::put_le32(p + 48, kPorts);
    });
    // The script answers in order: the link, the info dump, the port read, E_NOENT for the first
    // table read, then a plain answer to the unlink.
    ScriptedPeer peer({link_ok(), answer(info), answer(no_ports),
                       answer(reply(RDB_DUMP_MEM, 40, rdb::E_NOENT)), ok40(RDB_UNLINK)});
    RunResult r = tool("ztInfo", {"ZTPEER"});
    EXPECT_EQ(r.code(), 255);
    // Printing stops after the path line and a blank line; nothing from the failed table read
    // appears.
    EXPECT_EQ(r.out, "Server stat is R_SERVER_ACTIVE\nDatabase path is []\n\n");
    const std::vector<Bytes> requests = peer.requests();
    // Exactly five requests: the failure ends the walk, and the link is still closed with
    // RDB_UNLINK.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(head_of(requests[3]).h_cmd, RDB_DUMP_MEM);
    EXPECT_EQ(static_cast<uint32_t>(field(requests[3], 40)), kFirstTable);
    EXPECT_EQ(head_of(requests[4]).h_cmd, RDB_UNLINK);
    EXPECT_EQ(peer.exit_code(), 0);
}

// This process holds a record inside an open transaction; a forked child then reads the table and
// blocks on that record, and ztInfo is polled until it shows the wait.
TEST_F(ToolsTest, InfoShowsAClientWaitingOnABusyRecord) {
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    zt_e2e::init_client_process("holder");
    rdb_link_t *holder = rdb_link("CLIENT", server_.name().c_str());
    ASSERT_NE(holder, nullptr) << qor_errstr();
    ASSERT_EQ(sql_execute(holder, "begin;"), 0);
    // INT = 0 matches only slot 0 of the fresh table, so exactly that record is left busy until
    // the commit below.
    ASSERT_EQ(sql_execute(holder, "update T set INT = 100 where INT = 0;"), 0);
    ASSERT_EQ(qor_errno, 0) << qor_errstr();

    // The pipe lets the parent wait until the child has linked and opened T before it starts
    // polling.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t waiter = fork();
    // The child reports through its exit status: 2 when link or open fails, 3 when the find
    // returns other than 8, 0 otherwise; _exit skips the atexit handlers and stdio flushing of the
    // copy of the parent's state.
    if (waiter == 0) {
        zt_e2e::init_client_process("waiter");
        rdb_link_t *link = rdb_link("CLIENT", server_.name().c_str());
        rdb_table_t *t = link != nullptr ? rdb_open(link, "T") : nullptr;
        if (t == nullptr) _exit(2);
        (void)!write(ready[1], "x", 1);
        // Room for 10 records of 56 bytes, the table's capacity and record size; 8 is the number
        // of filled records.
        uint8_t records[10 * 56];
        const int n = rdb_find(t, 10, records, 0);  // waits for the holder
        _exit(n == 8 ? 0 : 3);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // The waiter's find reaches the server and parks; ztInfo then sees the wait.
    std::string out;
    // Up to 200 tries 20 ms apart, about four seconds; the loop ends once a wait line for T is
    // printed, and the checks below show the last output either way.
    for (int tries = 0; tries < 200; ++tries) {
        out = on_server("ztInfo").out;
        if (out.find("\t\tTABLE[T(") != std::string::npos) break;
        usleep(20 * 1000);
    }
    EXPECT_NE(out.find("\tproc[waiter]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tproc[holder]\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\t\tTABLE\\[T\\(0x[0-9a-f]+\\)\\] USER\\[0x[0-9a-f]+\\] \n")))
        << out;
    EXPECT_NE(out.find("TABLE NAME[T("), std::string::npos) << out;

    // The commit frees the record, so the child's find returns and the child can exit with 0.
    ASSERT_EQ(sql_execute(holder, "commit;"), 0);
    EXPECT_EQ(zt_test::exit_code(waiter), 0);
    rdb_unlink(holder);
}

// ztDump_user lists the users of T while it runs; on a fresh table only its own opening shows,
// with its proc name and the server's local port.
TEST_F(ToolsTest, DumpUserShowsTheToolsOwnOpening) {
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    RunResult r = on_server("ztDump_user", {"T"});
    EXPECT_EQ(r.code(), 0) << r.out;
    EXPECT_EQ(lines_matching(r.out, "^OPEN USER-").size(), 1u) << r.out;
    EXPECT_NE(r.out.find("proc\t\t= ztDump_user\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("local port(127.0.0.1/" + std::to_string(server_.port()) + ")\n"),
              std::string::npos)
        << r.out;
    RunResult missing = on_server("ztDump_user", {"NOPE"});
    EXPECT_EQ(missing.code(), 255);
    EXPECT_EQ(missing.out, "no entry[b00000f]\n");
}

// The steps depend on one another: after stop, ztList is still answered while ztDump_user is
// refused; restart brings back the active state; shutdown ends the server process with status 0.
TEST_F(ToolsTest, StopRestartAndShutdown) {
    ASSERT_EQ(on_server("ztCre", {"T"}).code(), 0);
    RunResult stop = on_server("ztStop");
    EXPECT_EQ(stop.code(), 0);
    EXPECT_EQ(stop.out, "");
    // "Server stat is R_SERVER_STOP\n" is 29 characters.
    EXPECT_EQ(on_server("ztInfo").out.substr(0, 29), "Server stat is R_SERVER_STOP\n");
    EXPECT_EQ(on_server("ztList").out, "0.[T]\tTABLE\n");  // still answered
    RunResult refused = on_server("ztDump_user", {"T"});
    EXPECT_EQ(refused.out, "server stop[b000011]\n");
    EXPECT_EQ(on_server("ztRestart").code(), 0);
    EXPECT_EQ(on_server("ztInfo").out.substr(0, 31), "Server stat is R_SERVER_ACTIVE\n");
    EXPECT_EQ(on_server("ztDump_user", {"T"}).code(), 0);
    RunResult down = on_server("ztShutdown");
    EXPECT_EQ(down.code(), 0);
    EXPECT_EQ(down.out, "");
    EXPECT_EQ(server_.wait_exit(), 0);
}

// The trace of a tool run with "-d M_RDB=T": the header with its time and command line,
// the program's own entry and exit as qor_main around the database calls, and the
// footer with its time.  Line numbers and times are masked.
struct TraceCase {
    // The tool, the arguments after the server name, and the trace lines expected between the
    // header and the footer.
    const char *tool;
    std::vector<std::string> args;  // after the server's name
    std::vector<std::string> lines;
};

// gtest prints a parameter through PrintTo when one exists for its type; only the tool name is
// shown.
void PrintTo(const TraceCase &c, std::ostream *os) {
    *os << c.tool;
}

class ToolTraceTest : public ToolsTest, public testing::WithParamInterface<TraceCase> {};

TEST_P(ToolTraceTest, NamesQorMainAroundTheCalls) {
    const TraceCase &c = GetParam();
    // Each run writes its trace file into its own temporary directory, given as QOR_DBGDIR.
    zt_test::TempDir dir;
    std::vector<std::string> args = {std::string(ZT_TOOLS_DIR) + "/" + c.tool, server_.name()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // "-d M_RDB=T" comes after the tool's own arguments.
    args.insert(args.end(), {"-d", "M_RDB=T"});
    RunResult r =
        zt_test::run_program(args, {{"QOR_DBGOPT", std::nullopt}, {"QOR_DBGDIR", dir.path()}});
    EXPECT_EQ(r.code(), 0) << r.out;
    // The expected file is a header line ending in the command line, a blank line, the case's
    // lines, another blank line and a footer line, with the masked parts written as *.
    std::vector<std::string> expected = {
        "* : *" + std::string(c.tool) + " " + server_.name() + " -d M_RDB=T ", ""};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.insert(expected.end(), {"", "*"});
    const std::string diff = zt_test::compare_lines(
        expected,
        zt_test::masked_lines(zt_test::read_file(dir.file(std::string("DBG.") + c.tool))));
    EXPECT_TRUE(diff.empty()) << diff;
}

// ztList and ztStop trace qor_main under different names, ztList and zt_tool; each case is named
// after its tool.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolTraceTest,
    testing::Values(
        TraceCase{
            "ztList",
            {},
            {"ztList << Enter : qor_main >>", "rdb_link << Enter : rdb_link >>",
             "rdb_link << Exit  : rdb_link (*) >>", "rdb_list << Enter : rdb_list >>",
             "rdb_list << Exit  : rdb_list (0,0) >>", "rdb_link << Enter : rdb_unlink >>",
             "rdb_link << Exit  : rdb_unlink (0,0) >>", "ztList << Exit  : qor_main (0,0) >>"}},
        TraceCase{
            "ztStop",
            {},
            {"zt_tool << Enter : qor_main >>", "rdb_link << Enter : rdb_link >>",
             "rdb_link << Exit  : rdb_link (*) >>", "rdb_stop << Enter : rdb_stop >>",
             "rdb_stop << Exit  : rdb_stop (0,0) >>", "rdb_link << Enter : rdb_unlink >>",
             "rdb_link << Exit  : rdb_unlink (0,0) >>", "zt_tool << Exit  : qor_main (0,0) >>"}}),
    [](const auto &info) { return std::string(info.param.tool); });

}  // namespace

// --version and --help given alone answer on standard output with status 0 and nothing on
// standard error, without looking for a server: every program, the server too.
TEST_F(ToolRunner, VersionAndHelpAnswerAloneOnStandardOutput) {
    // Each program is run twice, with --version and with --help; ztServer alone comes from
    // ZT_SERVER_PATH.
    const std::vector<std::string> programs = {
        "ztSql",  "ztExport", "ztImport",    "ztTable", "ztCre",      "ztDrop",    "ztCompress",
        "ztList", "ztInfo",   "ztDump_user", "ztStop",  "ztShutdown", "ztRestart", "ztServer"};
    zt_test::TempDir dir;
    const std::string err = dir.file("err");
    for (const std::string &program : programs) {
        const std::string path = program == "ztServer" ? std::string(ZT_SERVER_PATH)
                                                       : std::string(ZT_TOOLS_DIR) + "/" + program;
        // The version output must be exactly one line: the program name, " (zt) ", three
        // dot-separated numbers, anything after that, and one final newline.
        const std::regex version("^" + program + R"( \(zt\) [0-9]+\.[0-9]+\.[0-9]+.*\n$)");
        const struct {
            const char *option;
            std::regex expected;
        } cases[] = {{"--version", version},
                     {"--help", std::regex("(^|\n)usage: " + program + " ")}};
        for (const auto &c : cases) {
            // Failures name the program and option, since one test covers all 28 runs.
            SCOPED_TRACE(program + " " + c.option);
            const RunResult r = zt_test::run_program({path, c.option}, {{"ZTTEST", std::nullopt}},
                                                     dir.path(), "", err);
            EXPECT_EQ(r.code(), 0);
            EXPECT_TRUE(std::regex_search(r.out, c.expected)) << r.out;
            // The file named by `err` is read after each run and must be empty.
            EXPECT_EQ(zt_test::read_file(err), "");
        }
    }
}
