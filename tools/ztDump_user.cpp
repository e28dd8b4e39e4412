// ztDump_user server TABLE: the users (openings) of one table, with their ports.
#include <cstdio>

#include "tools/zt_tool.h"

namespace {

using zttool::i32;
using zttool::u32;

void print_user(int i, uint32_t address, const uint8_t *u) {
    std::printf("\nOPEN USER-%d(0x%x)\n", i, address);
    std::printf("stat\t\t= 0x%x\n", u32(u, 36));
    std::printf("port\t\t= 0x%x\n", u32(u, 40));
    std::printf("my td\t\t= 0x%x\n", u32(u, 84));
    std::printf("remote td\t= 0x%x\n", u32(u, 88));
    std::printf("cursor\t\t= %d\n", i32(u, 1568));
    std::printf("mode\t\t= 0x%x\n", u32(u, 1572));
    std::printf("index \t\t= %d\n", i32(u, 1576));
    std::printf("added \t\t= %d\n", i32(u, 1580));
    std::printf("insert \t\t= %d\n", i32(u, 1584));
    std::printf("update \t\t= %d\n", i32(u, 1588));
    std::printf("delete \t\t= %d\n", i32(u, 1592));
}

void print_entry(uint32_t address, const uint8_t *e) {
    std::printf("PORT ENTRY[0x%x]\n", address);
    std::printf("twait\t\t= 0x%x\n", u32(e, 8));
    std::printf("proc\t\t= %.*s\n", ZT_TEXT(e, 12, 32));
    std::printf("port\t\t= %.*s\n", ZT_TEXT(e, 48, 32));
    std::printf("host\t\t= %.*s\n", ZT_TEXT(e, 80, 32));
    std::printf("pid\t\t= %d\n", i32(e, 44));
    std::printf("port no\t\t= 0x%x\n", u32(e, 112));
    std::printf("tran. mode\t= %d\n", i32(e, 116));
}

}  // namespace

int qor_main(int argc, char **argv) {
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 3) {
        std::printf("usage:dump_usr server TABLE\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return zttool::fail(tr, nullptr, true);
    rdb_table_t *t = rdb_open(link, argv[2]);
    if (t == nullptr) return zttool::fail(tr, link, true);
    bool entry_failed = false;
    for (int i = 0;; ++i) {
        uint8_t user[RDB_USER_SIZE];
        uint32_t address = 0;
        if (rdb_dump_usr(t, i, user, &address) != 0) break;
        print_user(i, address, user);
        // A descriptor that cannot be read prints as zero addresses.
        uint8_t pd[zttool::kPortSize] = {};
        zttool::read_mem(link, u32(user, 40), sizeof pd, pd);
        zttool::print_port_addresses(pd);
        if (u32(pd, 8) != 0) {
            uint8_t entry[zttool::kEntrySize];
            if (!zttool::read_mem(link, u32(pd, 8), sizeof entry, entry)) {
                entry_failed = true;
                break;
            }
            print_entry(u32(pd, 8), entry);
        }
    }
    const int code = qor_errno;
    if (rdb_close(t) != 0) return zttool::fail(tr, link, true);
    if (entry_failed) {
        qor_errno = code;
        return zttool::fail(tr, link, true);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
