// Transactions between links: records changed in an open transaction are busy for the
// other links, their event waits end with the transaction, and their writes wait for it.
#include <poll.h>

#include "server_test.h"

namespace server_test {
namespace {

class TxnTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        ASSERT_NE(link_, nullptr);
        table_ = create_people("shared");
        ASSERT_NE(table_, nullptr);
        ASSERT_EQ(insert_people(table_, 0, 2), 0);
        holder_ = another_link();
        ASSERT_NE(holder_, nullptr);
    }
    void TearDown() override {
        if (holder_ != nullptr) rdb_unlink(holder_);
        ServerTest::TearDown();
    }
    // The holder opens a transaction and adds a record.
    void hold() {
        std::vector<Bytes> r =
            run_sql(holder_->l_port, "begin; insert into shared (ID) values (99);", 2);
        ASSERT_EQ(r.size(), 2u);
        ASSERT_EQ(head(r[1]).h_err, 0);
    }
    void holder_sql(const char *text) {
        std::vector<Bytes> r = run_sql(holder_->l_port, text, 1);
        ASSERT_EQ(r.size(), 1u);
        ASSERT_EQ(head(r[0]).h_err, 0);
    }
    // True when a reply is already waiting on the port (nothing is waited for).
    static bool reply_waiting(p_port_t *pd) {
        uint8_t h[40];
        return p_peek(pd, h, 40, 0) > 0;
    }
    Bytes wait_request() { return RawLink::event_wait(table_); }
    Bytes take_reply() {
        uint8_t h[40];
        if (p_peek(link_->l_port, h, 40, 1) < 40) return {};
        Bytes b(40 + static_cast<size_t>(port::get_head(h).h_len));
        int len = static_cast<int>(b.size());
        if (p_response(link_->l_port, b.data(), &len) != 0) return {};
        return b;
    }

    // On PostgreSQL each link's requests are served on a thread of its own: a reply on
    // another link says nothing of whether a request sent before it has been tried yet.
    // A try that met the holder's lock ends with a bare ROLLBACK on its connection (a
    // write that went through ends otherwise), which the database shows; true once it
    // does, and at once on SQLite, whose loop serves requests in the order they came.
    static bool parked_on_postgresql() {
        if (!zt_e2e::on_postgresql()) return true;
        for (int i = 0; i < 200; ++i) {
            std::string n;
            if (!zt_e2e::shared_cluster().psql(
                    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND state = 'idle' AND query = 'ROLLBACK'",
                    &n))
                return false;
            if (std::atoi(n.c_str()) > 0) return true;
            poll(nullptr, 0, 50);
        }
        return false;
    }

    rdb_table_t *table_ = nullptr;
    rdb_link_t *holder_ = nullptr;
};

TEST_F(TxnTest, AFindThatReachesABusyRecordReportsItBeforeAnyRecord) {
    hold();
    std::vector<uint8_t> out(36 * 10);
    ASSERT_EQ(rdb_rewind(table_), 0);
    EXPECT_EQ(rdb_find(table_, 10, out.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    // The position stayed: records before the busy one are still there to read, and a
    // find that stops short of it is not busy.
    EXPECT_EQ(rdb_find(table_, 2, out.data(), RDB_NOWAIT), 2);
    EXPECT_EQ(id_of(out.data()), 0);
    // The holder itself sees its own record.
    rdb_table_t *own = rdb_open(holder_, "shared");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(rdb_find(own, 10, out.data(), RDB_NOWAIT), 3);
    rdb_close(own);
}

// How the holding transaction ends.
enum class End { commit, rollback, unlink };

class TxnEndTest : public TxnTest, public testing::WithParamInterface<End> {};

TEST_P(TxnEndTest, AnEventWaitIsAnsweredWhenTheHoldingTransactionEnds) {
    hold();
    ASSERT_EQ(rdb_rewind(table_), 0);
    std::vector<uint8_t> out(36 * 10);
    EXPECT_EQ(rdb_find(table_, 10, out.data(), RDB_NOWAIT), -1);
    Bytes w = wait_request();
    ASSERT_EQ(p_request(link_->l_port, w.data(), 56), 0);
    // The wait is parked: a request of another link is served meanwhile.
    EXPECT_EQ(rdb_dump_poc(holder_), 0);
    EXPECT_FALSE(reply_waiting(link_->l_port));
    switch (GetParam()) {
        case End::commit:
            holder_sql("commit;");
            break;
        case End::rollback:
            holder_sql("rollback;");
            break;
        case End::unlink:
            ASSERT_EQ(rdb_unlink(holder_), 0);
            holder_ = nullptr;
            break;
    }
    Bytes r = take_reply();
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(head(r).h_cmd, RDB_EVENT_WAIT);
    EXPECT_EQ(head(r).h_err, 0);
    const int expected = GetParam() == End::commit ? 3 : 2;
    EXPECT_EQ(rdb_find(table_, 10, out.data(), 0), expected);
}

INSTANTIATE_TEST_SUITE_P(Ends, TxnEndTest, testing::Values(End::commit, End::rollback, End::unlink),
                         [](const auto &info) {
                             return std::string(info.param == End::commit     ? "commit"
                                                : info.param == End::rollback ? "rollback"
                                                                              : "unlink");
                         });

TEST_F(TxnTest, AWaitEndsWhenTheHoldingProcessDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        zt_e2e::init_client_process("holder");
        rdb_link_t *l = rdb_link("CLIENT", server_->name().c_str());
        if (l == nullptr) _exit(1);
        std::vector<Bytes> r = run_sql(l->l_port, "begin; insert into shared (ID) values (7);", 2);
        const char ok = r.size() == 2 && head(r[1]).h_err == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1) _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    std::vector<uint8_t> out(36 * 10);
    EXPECT_EQ(rdb_find(table_, 10, out.data(), RDB_NOWAIT), -1);
    EXPECT_EQ(qor_errno, rdb::E_RBUSY);
    Bytes w = wait_request();
    ASSERT_EQ(p_request(link_->l_port, w.data(), 56), 0);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    Bytes r = take_reply();
    ASSERT_EQ(r.size(), 40u);
    EXPECT_EQ(head(r).h_err, 0);
    EXPECT_EQ(rdb_find(table_, 10, out.data(), 0), 2);
}

TEST_F(TxnTest, AWaitWithNothingBusyIsAnsweredAtOnce) {
    EXPECT_EQ(rdb_event(table_, 1, -1), 0);
}

TEST_F(TxnTest, ACancelEndsTheParkedWaitThenAnswersItself) {
    hold();
    Bytes w = wait_request();
    ASSERT_EQ(p_request(link_->l_port, w.data(), 56), 0);
    EXPECT_EQ(rdb_dump_poc(holder_), 0);
    Bytes c = wait_request();
    rdb_head_init(c.data(), RDB_EVENT_CANCEL, 56);
    ASSERT_EQ(p_request(link_->l_port, c.data(), 56), 0);
    Bytes first = take_reply();
    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(head(first).h_cmd, RDB_EVENT_WAIT);
    EXPECT_EQ(head(first).h_err, qor::E_SIGTERM);
    Bytes second = take_reply();
    ASSERT_EQ(second.size(), 40u);
    EXPECT_EQ(head(second).h_cmd, RDB_EVENT_CANCEL);
    EXPECT_EQ(head(second).h_err, 0);
}

TEST_F(TxnTest, AWriteFromAnotherLinkWaitsForTheTransaction) {
    hold();
    std::vector<uint8_t> rec(36, 0);
    Bytes ins = RawLink::request(RDB_INSERT, 60 + 36);
    port::put_le32(ins.data() + 40, table_->td);
    port::put_le32(ins.data() + 44, table_->ud);
    port::put_i32(ins.data() + 52, 1);
    ASSERT_EQ(p_request(link_->l_port, ins.data(), static_cast<int>(ins.size())), 0);
    EXPECT_EQ(rdb_dump_poc(holder_), 0);
    EXPECT_FALSE(reply_waiting(link_->l_port));
    holder_sql("commit;");
    Bytes r = take_reply();
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(head(r).h_err, 0);
    EXPECT_EQ(i32(r, 44), 4);
}

TEST_F(TxnTest, ARolledBackChangeIsGone) {
    hold();
    holder_sql("update shared set ID = 50 where ID = 0;");
    holder_sql("rollback;");
    std::vector<uint8_t> out(36 * 10);
    ASSERT_EQ(rdb_find(table_, 10, out.data(), RDB_NOWAIT), 2);
    EXPECT_EQ(id_of(out.data()), 0);
}

TEST_F(TxnTest, AWriteAfterAStaleReadInATransactionFailsAtOnce) {
    // PostgreSQL's read committed transactions let such a write through.
    ZT_SQLITE_ONLY("one writer at a time, on a snapshot");
    std::vector<Bytes> r = run_sql(holder_->l_port, "begin; select * from shared;", 2);
    ASSERT_EQ(r.size(), 2u);
    rdb_close(adopt_result(holder_, r[1]));
    ASSERT_EQ(insert_people(table_, 10, 1), 0);  // committed after the holder's read
    r = run_sql(holder_->l_port, "insert into shared (ID) values (5);", 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(head(r[0]).h_err, rdb::E_LOCKED);
    holder_sql("rollback;");
}

TEST_F(TxnTest, AParkedStatementListResumesOnceTheHoldersListHasRun) {
    hold();
    const std::string mine =
        "insert into shared (ID) values (50); insert into shared (ID) values (51);";
    Bytes req(41 + mine.size(), 0);
    rdb_head_init(req.data(), RDB_SQL, static_cast<int>(req.size()));
    std::memcpy(req.data() + 40, mine.data(), mine.size());
    ASSERT_EQ(p_request(link_->l_port, req.data(), static_cast<int>(req.size())), 0);
    EXPECT_EQ(rdb_dump_poc(holder_), 0);
    ASSERT_TRUE(parked_on_postgresql()) << "the list was not tried";
    // The holder's list runs whole before the parked one goes on.
    std::vector<Bytes> r = run_sql(holder_->l_port, "commit; select ID from shared;", 2);
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(head(r[1]).h_cmd, RDB_OPEN);
    rdb_table_t *result = adopt_result(holder_, r[1]);
    EXPECT_EQ(result->t_count, 3);
    std::vector<uint8_t> out(static_cast<size_t>(result->t_recsize) * 3);
    ASSERT_EQ(rdb_find(result, 3, out.data(), 0), 3);
    EXPECT_EQ(port::get_i32(out.data() + 2 * result->t_recsize + 12), 99);
    rdb_close(result);
    for (int i = 0; i < 2; ++i) {
        Bytes done = take_reply();
        ASSERT_EQ(done.size(), 44u);
        EXPECT_EQ(head(done).h_err, 0);
    }
    EXPECT_EQ(rdb_number(table_, 1), 5);
}

class LockTimeoutTest : public ServerTest {
  protected:
    void SetUp() override {
        zt_e2e::init_client_process("server_e2e_tests");
        server_ =
            std::make_unique<zt_e2e::ServerProcess>("ZTTEST", std::vector<std::string>{"-t", "1"});
        ASSERT_GT(server_->port(), 0);
        link_ = rdb_link("CLIENT", server_->name().c_str());
        ASSERT_NE(link_, nullptr);
    }
};

TEST_F(LockTimeoutTest, AParkedWriteGivesUpWithTableIsLocked) {
    rdb_table_t *t = create_people("locked");
    ASSERT_NE(t, nullptr);
    rdb_link_t *holder = another_link();
    ASSERT_NE(holder, nullptr);
    std::vector<Bytes> r = run_sql(holder->l_port, "begin; insert into locked (ID) values (1);", 2);
    ASSERT_EQ(r.size(), 2u);
    std::vector<uint8_t> rec(36, 0);
    int code = 0;
    const long ms = ms_taken([&] { code = rdb_insert(t, 1, rec.data(), 0, nullptr, 0); });
    EXPECT_EQ(code, -1);
    EXPECT_EQ(qor_errno, rdb::E_LOCKED);
    // -t 1: the write waited its second, and gave up then.
    EXPECT_GE(ms, 1000);
    EXPECT_LE(ms, 1000 + kDeadlineSlackMs);
    EXPECT_EQ(rdb_number(t, 1), 0);
    rdb_unlink(holder);
}

}  // namespace
}  // namespace server_test
