// Committed data survives a killed server; sixteen clients at once lose nothing.
#include <set>

#include "server_test.h"

namespace server_test {
namespace {

using DurabilityTest = ServerTest;

// Checks that committed data outlives the server process and that concurrent writers lose nothing.
// One test kills the server, starts it again and reopens the table, where it must find all 50
// records in id order. The other forks sixteen clients; each inserts its own 2000 ids and then
// finds them again, while the parent finally counts every id across the table. The fixture's link_
// is cleared after the kill because its server is gone, then replaced by a link to the restarted
// server.
TEST_F(DurabilityTest, CommittedDataSurvivesAKilledServer) {
    rdb_table_t *t = create_people("kept", 10);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(insert_people(t, 0, 50), 0);
    server_->kill_now();
    link_ = nullptr;  // its server is gone

    ASSERT_TRUE(server_->start());
    link_ = rdb_link("CLIENT", server_->name().c_str());
    ASSERT_NE(link_, nullptr);
    rdb_table_t *back = rdb_open(link_, "kept");
    ASSERT_NE(back, nullptr) << qor_errstr();
    EXPECT_EQ(back->t_count, 50);
    EXPECT_GE(back->t_max, 50);
    std::vector<uint8_t> out(36 * 50);
    // A single find on the freshly opened table returns all 50 records, and record i must hold id
    // i.
    ASSERT_EQ(rdb_find(back, 50, out.data(), 0), 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(id_of(out.data() + 36 * i), i);
}

// One client of the load test: inserts its records in batches, then finds every one of
// them among the table's records.  Returns the exit status of the child.
int load_client(const std::string &server, int index, int records) {
    zt_e2e::init_client_process("load_client");
    rdb_link_t *link = rdb_link("CLIENT", server.c_str());
    if (link == nullptr) return 10;
    rdb_table_t *t = rdb_open(link, "load");
    if (t == nullptr) return 11;
    constexpr int kBatch = 100;
    for (int first = 0; first < records; first += kBatch) {
        // Ids are index * 100000 + n, so each client's ids lie in a block of their own as long as
        // records stays below 100000.
        if (ServerTest::insert_people(t, index * 100000 + first, kBatch) != 0) return 12;
    }
    if (rdb_rewind(t) != 0) return 13;
    std::set<int32_t> mine;
    std::vector<uint8_t> out(36 * 1000);
    for (;;) {
        const int n = rdb_find(t, 1000, out.data(), 0);
        if (n < 0) return 14;
        if (n == 0) break;
        for (int i = 0; i < n; ++i) {
            // The id is read at offset 24 of each 36-byte record. Dividing it by 100000 picks out
            // this client's block from the other clients' rows.
            const int32_t id = port::get_i32(out.data() + 36 * i + 24);
            if (id / 100000 == index) mine.insert(id);
        }
    }
    // The return codes 10 to 16 tell the parent which step failed.
    if (static_cast<int>(mine.size()) != records) return 15;
    if (rdb_close(t) != 0 || rdb_unlink(link) != 0) return 16;
    return 0;
}

TEST_F(DurabilityTest, SixteenConcurrentClientsLoseNothing) {
    constexpr int kClients = 16;
    constexpr int kRecords = 2000;
    rdb_table_t *t = create_people("load", 100);
    ASSERT_NE(t, nullptr);
    // Clients are numbered from 1, so 16 clients use blocks 1 to 16 and 32000 ids in all.
    run_clients(kClients, [&](int c) { return load_client(server_->name(), c + 1, kRecords); });
    EXPECT_EQ(rdb_number(t, 1), kClients * kRecords);
    ASSERT_EQ(rdb_rewind(t), 0);
    std::set<int32_t> ids;
    std::vector<uint8_t> out(36 * 4096);
    for (;;) {
        const int n = rdb_find(t, 4096, out.data(), 0);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        for (int i = 0; i < n; ++i) ids.insert(id_of(out.data() + 36 * i));
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kClients * kRecords));
}

}  // namespace
}  // namespace server_test
