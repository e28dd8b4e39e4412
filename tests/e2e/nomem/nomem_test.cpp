// Running out of memory inside a client call: each call of the client library is run with
// its first, second, third ... allocation failing until it gets through.  Every time it must
// fail with "no memory" (or get through), give back every block it took, and leave the link
// usable.  The server is real; only the client's allocator is made to fail.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbclient/rdb_wire.h"
#include "runtime/skl_mem.h"
#include "server_fixture.h"
#include "sql/sql.h"
#include "test_support.h"

namespace {

using zt_test::item;

// NAME STRING(10), ID INT, VAL LONG.
std::vector<rdb_item_t> people_items() {
    return {item("NAME", STRING, 10), item("ID", INT, 4), item("VAL", LONG, 8)};
}

int open_ports() {
    int n = 0;
    for (dl_link_t *p = _p_port_list.next; p != &_p_port_list; p = p->next) ++n;
    return n;
}

class NoMemoryTest;

// One client call: `call` runs with the failure armed and says whether it succeeded;
// `tidy` then gives back what a successful (or half-done) call handed to its caller.
struct Call {
    const char *what;
    std::function<bool(NoMemoryTest &)> call;
    std::function<void(NoMemoryTest &)> tidy = [](NoMemoryTest &) {};
    std::function<void(NoMemoryTest &)> prepare = [](NoMemoryTest &) {};  // before arming
};

class NoMemoryFixture : public testing::Test {
  public:
    void SetUp() override {
        ASSERT_GT(server_.port(), 0) << server_.ready_line();
        zt_e2e::init_client_process("nomem_e2e_tests");
        ASSERT_NO_FATAL_FAILURE(connect());
        std::vector<rdb_item_t> items = people_items();
        rdb_table_t *made = rdb_create(link_, "T", 10, 3, items.data());
        ASSERT_NE(made, nullptr) << qor_errstr();
        records_.assign(static_cast<size_t>(made->t_recsize) * 4, 0);
        for (int r = 0; r < 4; ++r) {
            uint8_t *rec = records_.data() + static_cast<size_t>(made->t_recsize) * r;
            const char name[10] = "someone";
            const int32_t id = r;
            const int64_t val = 100 + r;
            ASSERT_EQ(rdb_set(made, rec, "NAME", name), 0);
            ASSERT_EQ(rdb_set(made, rec, "ID", &id), 0);
            ASSERT_EQ(rdb_set(made, rec, "VAL", &val), 0);
        }
        ASSERT_EQ(rdb_insert(made, 4, records_.data(), 0, nullptr, 0), 0) << qor_errstr();
        ASSERT_EQ(rdb_close(made), 0);
        ASSERT_NO_FATAL_FAILURE(open_table());
    }
    void connect() {
        link_ = rdb_link("CLIENT", server_.name().c_str());
        ASSERT_NE(link_, nullptr) << qor_errstr();
    }
    void open_table() {
        table_ = rdb_open(link_, "T");
        ASSERT_NE(table_, nullptr) << qor_errstr();
        ASSERT_TRUE(link_usable()) << qor_errstr();
    }
    // A link whose port went down is closed by its owner and made again.
    void reconnect() {
        rdb_close(table_);
        rdb_unlink(link_);
        table_ = nullptr;
        link_ = nullptr;
        ASSERT_EQ(open_ports(), 0) << "the closed link left its port";
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_NO_FATAL_FAILURE(open_table());
    }
    void TearDown() override {
        qor::mem_fail_nth(0);
        if (table_ != nullptr) rdb_close(table_);
        if (link_ != nullptr) rdb_unlink(link_);
    }

    uint8_t *record(int r) { return records_.data() + static_cast<size_t>(table_->t_recsize) * r; }
    // The link still answers, and nothing is left waiting on it.
    bool link_usable() {
        std::vector<uint8_t> buf(static_cast<size_t>(table_->t_recsize) * 20);
        const int count = rdb_number(table_, 1);
        const int rewound = count >= 4 ? rdb_rewind(table_) : -1;
        const int found = rewound == 0 ? rdb_find(table_, 20, buf.data(), 0) : -1;
        return count >= 4 && rewound == 0 && found == count &&
               _dl_head(&link_->l_results) == nullptr;
    }
    // Or it went down as a whole: every later call says so.
    bool link_down() {
        return rdb_number(table_, 1) == -1 && std::string(qor_errstr()).substr(0, 5) == "down[";
    }
    void close_results() {
        while (auto *r = reinterpret_cast<rdb_table_t *>(_dl_head(&link_->l_results))) {
            sql_close(r);
        }
    }

    zt_e2e::ServerProcess server_;
    rdb_link_t *link_ = nullptr;
    rdb_table_t *table_ = nullptr;
    std::vector<uint8_t> records_;
    rdb_link_t *made_link_ = nullptr;    // what the call under test made
    rdb_table_t *made_table_ = nullptr;  //
    uint8_t *made_reply_ = nullptr;      //
};

class NoMemoryTest : public NoMemoryFixture, public testing::WithParamInterface<Call> {};

TEST_P(NoMemoryTest, EveryAllocationThatFailsFailsTheCallCleanly) {
    const Call &c = GetParam();
    for (long n = 1; n <= 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        c.prepare(*this);
        const long heap = _qor_debug_halloc();
        const int ports = open_ports();
        qor_errno = 0;
        qor::mem_fail_nth(n);
        const bool ok = c.call(*this);
        const bool failed = qor::mem_fail_happened();
        qor::mem_fail_nth(0);
        const std::string error = qor_errstr();
        c.tidy(*this);
        EXPECT_EQ(open_ports(), ports) << "ports left behind";
        if (!failed) {
            EXPECT_EQ(_qor_debug_halloc(), heap) << "heap blocks left behind";
            EXPECT_TRUE(ok) << error;  // every allocation got through: so must the call
            EXPECT_GT(n, 1) << "the call allocates nothing";
            return;
        }
        if (!ok) {
            EXPECT_EQ(error.substr(0, 10), "no memory[") << error;
        }
        if (!link_usable()) {
            // A reply that could not be stored cannot be skipped on a stream: the port goes
            // down, and closing the link must give everything back.
            ASSERT_TRUE(link_down()) << qor_errstr();
            ASSERT_NO_FATAL_FAILURE(reconnect());
        }
        EXPECT_EQ(_qor_debug_halloc(), heap) << "heap blocks left behind";
    }
    ADD_FAILURE() << c.what << " never got through";
}

const Call calls[] = {
    {"link",
     [](NoMemoryTest &t) {
         t.made_link_ = rdb_link("CLIENT", t.server_.name().c_str());
         return t.made_link_ != nullptr;
     },
     [](NoMemoryTest &t) {
         if (t.made_link_ != nullptr) {
             EXPECT_EQ(rdb_unlink(t.made_link_), 0);
         }
         t.made_link_ = nullptr;
     }},
    {"open",
     [](NoMemoryTest &t) {
         t.made_table_ = rdb_open(t.link_, "T");
         return t.made_table_ != nullptr;
     },
     [](NoMemoryTest &t) {
         if (t.made_table_ != nullptr) {
             EXPECT_EQ(rdb_close(t.made_table_), 0);
         }
         t.made_table_ = nullptr;
     }},
    {"create",
     [](NoMemoryTest &t) {
         std::vector<rdb_item_t> items = people_items();
         t.made_table_ = rdb_create(t.link_, "NEW", 10, 3, items.data());
         return t.made_table_ != nullptr;
     },
     [](NoMemoryTest &t) {
         if (t.made_table_ != nullptr) {
             EXPECT_EQ(rdb_close(t.made_table_), 0);
         }
         t.made_table_ = nullptr;
     },
     // Also when the server made it and the reply was lost or could not be kept.  The
     // server then still holds that opening for this link (the client never learnt its
     // ids), so the table is busy until the link ends: a new link clears it.
     [](NoMemoryTest &t) {
         for (int tries = 0; tries < 250 && rdb_drop(t.link_, "NEW") != 0; ++tries) {
             if (qor_errno == rdb::E_NOENT) break;
             if (qor_errno == rdb::E_TBUSY && tries == 0) {
                 ASSERT_NO_FATAL_FAILURE(t.reconnect());
             } else {
                 usleep(20 * 1000);  // the server has not yet seen the old link go
             }
         }
     }},
    {"find",
     [](NoMemoryTest &t) {
         std::vector<uint8_t> buf(static_cast<size_t>(t.table_->t_recsize) * 3);
         return rdb_find(t.table_, 3, buf.data(), 0) == 3;
     },
     [](NoMemoryTest &) {}, [](NoMemoryTest &t) { rdb_rewind(t.table_); }},
    {"insert",
     [](NoMemoryTest &t) { return rdb_insert(t.table_, 2, t.record(0), 0, nullptr, 0) == 0; }},
    // The halves the data tools use: a failure in the second must still take the answers
    // to the first off the link.
    {"find_in_halves",
     [](NoMemoryTest &t) {
         std::vector<uint8_t> buf(static_cast<size_t>(t.table_->t_recsize) * 3);
         return rdb::find_send(t.table_, 3, 0) == 0 &&
                rdb::find_receive(t.table_, 3, buf.data(), 0) == 3;
     },
     [](NoMemoryTest &) {}, [](NoMemoryTest &t) { rdb_rewind(t.table_); }},
    {"insert_in_halves",
     [](NoMemoryTest &t) {
         return rdb::insert_send(t.table_, 2, t.record(0)) == 0 &&
                rdb::insert_receive(t.table_, 2, t.record(0)) == 0;
     }},
    {"list", [](NoMemoryTest &t) { return rdb_list(t.link_, &t.made_reply_) >= 0; },
     [](NoMemoryTest &t) {
         if (t.made_reply_ != nullptr) qor_free(t.made_reply_);
         t.made_reply_ = nullptr;
     }},
    {"dump_poc", [](NoMemoryTest &t) { return rdb_dump_poc(t.link_) == 0; }},
    {"dump_inf",
     [](NoMemoryTest &t) {
         uint8_t info[RDB_INFO_SIZE];
         return rdb_dump_inf(t.link_, info) == 0;
     }},
    {"dump_table",
     [](NoMemoryTest &t) {
         uint8_t table[RDB_TABLE_DUMP_SIZE];
         return rdb_dump_table(t.table_, table) == 0;
     }},
    {"dump_record",
     [](NoMemoryTest &t) {
         uint8_t head[RDB_SLOT_HEAD_SIZE];
         std::vector<uint8_t> rec(static_cast<size_t>(t.table_->t_recsize));
         return rdb_dump_record(t.table_, 1, head, rec.data()) == 0;
     }},
    {"dump_usr",
     [](NoMemoryTest &t) {
         uint8_t user[RDB_USER_SIZE];
         uint32_t address = 0;
         return rdb_dump_usr(t.table_, 0, user, &address) == 0;
     }},
    {"dump_mem",
     [](NoMemoryTest &t) {
         uint8_t table[RDB_TABLE_DUMP_SIZE];
         return rdb_dump_mem(t.link_, t.table_->td, RDB_TABLE_DUMP_SIZE, table) ==
                RDB_TABLE_DUMP_SIZE;
     }},
    {"sql_execute of a select, its result fetched",
     [](NoMemoryTest &t) {
         if (sql_execute(t.link_, "select NAME, VAL from T where ID >= 1;") != 0) return false;
         auto *r = reinterpret_cast<rdb_table_t *>(_dl_head(&t.link_->l_results));
         if (r == nullptr) return false;
         return sql_select(t.link_->l_port, r) == 0 && r->t_max == 3;
     },
     [](NoMemoryTest &t) { t.close_results(); }},
    {"sql_execute of a statement list",
     [](NoMemoryTest &t) {
         return sql_execute(t.link_,
                            "update T set VAL = VAL + 1 where ID = 2; "
                            "create table X (A int, B char(8)); drop table X;") == 0 &&
                qor_errno == 0;
     },
     [](NoMemoryTest &t) {
         t.close_results();
         sql_execute(t.link_, "drop table X;");
         t.close_results();
     }},
};

INSTANTIATE_TEST_SUITE_P(Calls, NoMemoryTest, testing::ValuesIn(calls),
                         [](const auto &info) { return zt_test::test_name(info.param.what); });

// An opening the server made but the client could not describe (no memory for its item
// table) is closed again at once: after every failure that left the link usable, the
// server holds no opening of the table on this link, so dropping it is not refused as
// busy.  `exists` says whether the table is there before the call (open) or not (create).
struct OpeningCase {
    const char *what;
    bool exists;
    std::function<rdb_table_t *(rdb_link_t *)> call;
};

class NoOpeningLeftTest : public NoMemoryFixture,
                          public testing::WithParamInterface<OpeningCase> {};

TEST_P(NoOpeningLeftTest, AFailedCallLeavesNoOpeningOnTheServer) {
    const OpeningCase &c = GetParam();
    for (long n = 1; n <= 1000; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " failing");
        if (c.exists) {
            std::vector<rdb_item_t> items = people_items();
            rdb_table_t *made = rdb_create(link_, "O", 10, 3, items.data());
            ASSERT_NE(made, nullptr) << qor_errstr();
            ASSERT_EQ(rdb_close(made), 0);
        }
        qor::mem_fail_nth(n);
        rdb_table_t *t = c.call(link_);
        const bool failed = qor::mem_fail_happened();
        qor::mem_fail_nth(0);
        if (t != nullptr) {
            EXPECT_EQ(rdb_close(t), 0) << qor_errstr();
        }
        if (!failed) {
            EXPECT_NE(t, nullptr) << qor_errstr();
            return;
        }
        if (!link_usable()) {
            ASSERT_TRUE(link_down()) << qor_errstr();
            ASSERT_NO_FATAL_FAILURE(reconnect());
            // The server lets the old link's openings go when it sees it end.
            for (int tries = 0;
                 tries < 250 && rdb_drop(link_, "O") != 0 && qor_errno == rdb::E_TBUSY; ++tries) {
                usleep(20 * 1000);
            }
            continue;
        }
        const int dropped = rdb_drop(link_, "O");
        if (dropped != 0) {
            EXPECT_FALSE(c.exists) << qor_errstr();
            EXPECT_EQ(qor_errno, rdb::E_NOENT) << qor_errstr();
        }
    }
    ADD_FAILURE() << c.what << " never got through";
}

const OpeningCase openings[] = {
    {"open", true, [](rdb_link_t *link) { return rdb_open(link, "O"); }},
    {"create", false,
     [](rdb_link_t *link) {
         std::vector<rdb_item_t> items = people_items();
         return rdb_create(link, "O", 10, 3, items.data());
     }},
};

INSTANTIATE_TEST_SUITE_P(Calls, NoOpeningLeftTest, testing::ValuesIn(openings),
                         [](const auto &info) { return std::string(info.param.what); });

}  // namespace
