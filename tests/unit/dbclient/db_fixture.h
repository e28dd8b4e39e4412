// The fixture of the database client tests: a process identity, an empty port list,
// and the usual replies of a scripted server.
#pragma once

#include <cstring>

#include <gtest/gtest.h>

#include "scripted_peer.h"
#include "test_support.h"

namespace db_test {

// The table every test opens: NAME STRING(10), ID INT, VAL LONG.
constexpr int kRecSize = 36;
constexpr uint32_t kTd = 0x11;
constexpr uint32_t kUd = 0x22;

// An item as a server lays it out in its replies: with its size and offset.
inline rdb_item_t item(const char *name, int type, int len, int off) {
    rdb_item_t it = zt_test::item(name, type, len);
    it.size = rdb::item_size(len);
    it.off = off;
    return it;
}

inline std::vector<rdb_item_t> table_items() {
    return {item("NAME", STRING, 10, 12), item("ID", INT, 4, 24), item("VAL", LONG, 8, 28)};
}

// The reply to an open of the table (or of any table described by `items`).
inline Bytes open_reply(const std::vector<rdb_item_t> &items = table_items(),
                        int recsize = kRecSize, int capacity = 100, int count = 3) {
    const int n = static_cast<int>(items.size());
    return reply(RDB_OPEN, 64 + 180 * n, 0, [&](uint8_t *p) {
        port::put_le32(p + 40, kTd);
        port::put_le32(p + 44, kUd);
        put32(p, 48, capacity);
        put32(p, 52, count);
        put32(p, 56, recsize);
        put32(p, 60, n);
        for (int i = 0; i < n; ++i) rdb::put_item(p + 64 + 180 * i, items[static_cast<size_t>(i)]);
    });
}

// A find reply carrying `count` records (record i filled with the byte first + i).
inline Bytes find_reply(int count, int more, uint8_t first = 1, int recsize = kRecSize) {
    return reply(RDB_FIND, 48 + count * recsize, 0, [&](uint8_t *p) {
        put32(p, 40, count);
        put32(p, 44, more);
        for (int i = 0; i < count; ++i) {
            std::memset(p + 48 + i * recsize, first + i, static_cast<size_t>(recsize));
        }
    });
}

inline Step ok40(int code) {
    return answer(reply(code, 40));
}

class DbClientTest : public testing::Test {
  protected:
    void SetUp() override {
        _qor_init_mem();
        _qor_init_prcs();  // no terminate request left over from an earlier test
        _dl_init(&_p_port_list);
        qor_prog_name = prog_;
        qor_pid = 4321;
        std::memset(qor_host_name, 0, sizeof qor_host_name);
        std::strcpy(qor_host_name, "testhost");
        qor_errno = 0;
    }
    // Linked to the scripted peer, whose first step must be link_ok().
    rdb_link_t *link_to_peer() { return rdb_link("CLIENT", "ZTPEER"); }
    // Leaves the peer without an unlink, e.g. after a reply that confused the client.
    static void hang_up(rdb_link_t *link) {
        if (p_disconnect(link->l_port) == 0) p_close(link->l_port);
    }
    // The codes of the requests a peer received.
    static std::vector<int> codes(const std::vector<Bytes> &requests) {
        std::vector<int> out;
        for (const Bytes &r : requests) out.push_back(head_of(r).h_cmd);
        return out;
    }

    char prog_[16] = "dbclient_tests";
};

}  // namespace db_test
