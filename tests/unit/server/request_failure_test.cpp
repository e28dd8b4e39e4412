// A request that fails half-way, here by running out of memory at each of its allocations
// in turn, is answered with an error reply and leaves the server serving: nothing it
// throws escapes the dispatcher, and the link it came on goes on working.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/state/server.h"

namespace {

// The n-th allocation from now on this thread throws std::bad_alloc; 0: none.
thread_local long t_fail_in = 0;
// Set when an armed failure actually fires, so a request that needed fewer allocations than the
// count is told apart from one that failed.
thread_local bool t_failed = false;

void arm(long n) {
    t_failed = false;
    // With n=3, the third allocation from here on throws. Only one allocation fails per arm,
    // because the count then stays at 0.
    t_fail_in = n;
}
bool disarm() {
    t_fail_in = 0;
    // Returns false when the request finished before reaching the armed allocation. The caller
    // reads that as the request getting through.
    return t_failed;
}

}  // namespace

// The replaced operator new takes its memory from malloc, so free is the matching release;
// the compiler cannot see that pairing once both are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size) {
    // The counter is decremented only while it is armed. When it reaches 0 that allocation throws,
    // and later ones go through normally.
    if (t_fail_in > 0 && --t_fail_in == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    // Size 0 is raised to 1, because malloc(0) may return null, which would be reported as a
    // failure.
    if (void *p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    // Both delete forms release with free, matching the malloc above.
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace ztserver;

Bytes sql_request(const std::string &text) {
    // The message size covers the header and the SQL text. The header takes that size before the
    // body is encoded after it.
    const auto size = static_cast<int32_t>(rdb::sql_request_size(text.size()));
    Bytes b(static_cast<std::size_t>(size), 0);
    rdb_head_init(b.data(), RDB_SQL, size);
    rdb::encode(b.data(), rdb::SqlRequest{text.c_str(), text.size()});
    return b;
}

template <typename Body>
Bytes fixed_request(int32_t code, const Body &body) {
    // For a fixed request, the size depends only on the request code.
    const int32_t size = rdb::request_size(code);
    Bytes b(static_cast<std::size_t>(size), 0);
    rdb_head_init(b.data(), code, size);
    rdb::encode(b.data(), body);
    return b;
}

Bytes list_request() {
    Bytes b(static_cast<std::size_t>(rdb::request_size(RDB_LIST)), 0);
    // A list request is only a header.
    rdb_head_init(b.data(), RDB_LIST, static_cast<int>(b.size()));
    return b;
}

class RequestFailureTest : public testing::Test {
  protected:
    void SetUp() override {
        // The file is named by process id, so runs at the same time do not share a store.
        // Leftovers from an earlier run are removed first.
        path_ = testing::TempDir() + "ztreqfail-" + std::to_string(getpid()) + ".db";
        remove_files();
        // Takes the server lock for the whole test. TearDown releases it only after the server
        // state is cleared.
        lock_server();
        std::map<std::string, TableDef> catalog;
        ASSERT_EQ(open_sqlite_store(path_, &g_server.store, &g_server.admin, &catalog), 0);
        catalog_set(std::move(catalog));
        g_server.table_head = addr_new(ObjKind::table_head, 8);
        g_server.port_head = addr_new(ObjKind::port_head, 8);
        g_server.links.push_back(std::make_unique<Link>());
        link_ = g_server.links.back().get();
        link_->port_addr = addr_new(ObjKind::port, 372);
        link_->entry_addr = addr_new(ObjKind::entry, 120);
        link_->linked = true;
        // Builds table T with two rows, then opens it. The reply supplies the td, ud and record
        // size that the insert, find and number requests use.
        ASSERT_EQ(run(sql_request("CREATE TABLE T (NAME CHAR(10), ID INT);")), 0);
        ASSERT_EQ(run(sql_request("INSERT INTO T VALUES ('one', 1);")), 0);
        ASSERT_EQ(run(sql_request("INSERT INTO T VALUES ('two', 2);")), 0);
        rdb::OpenRequest open{};
        std::strcpy(open.name, "T");
        ASSERT_EQ(run(fixed_request(RDB_OPEN, open)), 0);
        rdb::OpenReply opened{};
        ASSERT_TRUE(rdb::decode(link_->sent.back().data(), link_->sent.back().size(), &opened));
        td_ = opened.td;
        ud_ = opened.ud;
        recsize_ = opened.recsize;
    }

    void TearDown() override {
        release_link_objects(*link_);
        addr_free(link_->port_addr);
        addr_free(link_->entry_addr);
        g_server.links.clear();
        g_server.tables.clear();
        g_server.users.clear();
        addr_free(g_server.table_head);
        addr_free(g_server.port_head);
        g_server.admin.reset();
        g_server.store.reset();
        g_server.catalog.clear();
        g_server.wake_pending = false;
        unlock_server();
        remove_files();
    }

    void remove_files() {
        // Also removes SQLite's -wal and -shm side files.
        for (const char *suffix : {"", "-wal", "-shm"}) unlink((path_ + suffix).c_str());
    }

    // The error of the last reply the request got; -1 when it got none.
    int run(const Bytes &request) {
        // Clearing sent first makes back() this request's reply, and lets an empty list mean there
        // was no reply.
        link_->sent.clear();
        dispatch(*link_, request);
        if (link_->sent.empty()) return -1;
        return port::get_head(link_->sent.back().data()).h_err;
    }

    Bytes insert() const {
        const auto size = static_cast<int32_t>(rdb::insert_request_size(1, recsize_, 0));
        Bytes b(static_cast<std::size_t>(size), 0);
        rdb_head_init(b.data(), RDB_INSERT, size);
        uint8_t *records = rdb::encode(b.data(), rdb::InsertRequest{td_, ud_, 0, 1, 0, nullptr, 0});
        // The record text is copied in just after the record header.
        std::memcpy(records + sizeof(rdb_rec_head_t), "three", 5);
        return b;
    }

    Bytes find() const { return fixed_request(RDB_FIND, rdb::FindRequest{td_, ud_, 10, 0}); }
    Bytes number() const { return fixed_request(RDB_NUMBER, rdb::TableRequest{td_, ud_}); }

    std::string path_;
    Link *link_ = nullptr;
    uint32_t td_ = 0, ud_ = 0;
    int32_t recsize_ = 0;
};

TEST_F(RequestFailureTest, EveryAllocationFailingIsAnsweredAndTheLinkGoesOn) {
    const struct {
        const char *what;
        Bytes request;
    } cases[] = {
        {"sql select", sql_request("SELECT NAME, ID FROM T WHERE ID > 0;")},
        {"sql insert", sql_request("INSERT INTO T VALUES ('four', 4);")},
        {"sql update", sql_request("UPDATE T SET ID = ID + 10 WHERE ID = 1;")},
        {"open", fixed_request(RDB_OPEN,
                               [] {
                                   rdb::OpenRequest o{};
                                   std::strcpy(o.name, "T");
                                   return o;
                               }())},
        {"insert", insert()},
        {"find", find()},
        {"number", number()},
        {"list", list_request()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool refused_for_memory = false;
        bool got_through = false;
        // Fails allocation 1, then 2, and so on, until a run ends without the armed allocation
        // being reached. 5000 caps the loop.
        for (long n = 1; n < 5000 && !got_through; ++n) {
            link_->sent.clear();
            arm(n);
            Served served = Served::done;
            // A failed allocation must not escape dispatch, and it must still leave the request
            // marked done with a reply sent.
            EXPECT_NO_THROW(served = dispatch(*link_, c.request)) << "allocation " << n;
            const bool failed = disarm();
            got_through = !failed;
            EXPECT_EQ(served, Served::done) << "allocation " << n;
            ASSERT_FALSE(link_->sent.empty()) << "no reply when allocation " << n << " failed";
            const int err = port::get_head(link_->sent.back().data()).h_err;
            // A failure may be answered with various errors, but at least one must be reported as
            // E_NOMEM.
            if (failed && err == rdb::E_NOMEM) refused_for_memory = true;
            if (!failed) {
                EXPECT_EQ(err, 0);
            }
            // The link and the server go on: the next request is served in full.
            ASSERT_EQ(run(list_request()), 0) << "after allocation " << n << " failed";
            ASSERT_EQ(run(number()), 0) << "after allocation " << n << " failed";
        }
        EXPECT_TRUE(got_through);
        EXPECT_TRUE(refused_for_memory) << "no allocation failure was refused with no memory";
    }
}

}  // namespace
