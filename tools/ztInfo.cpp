// ztInfo server: the server's state, walked through its own memory: its ports with their
// entries, users and waits, then its open tables.
#include <cstdio>
#include <vector>

#include "tools/zt_tool.h"

namespace {

using zttool::i32;
using zttool::u32;

// A walk through server memory that stops on a failed read.
struct Walk {
    rdb_link_t *link;
    bool read(uint32_t address, int length, uint8_t *dest) const {
        return zttool::read_mem(link, address, length, dest);
    }
};

void print_user(uint32_t address, const uint8_t *u) {
    std::printf("\t\tUSR[0x%x]\n", address);
    std::printf("\t\t\tstat(0x%x)\n", u32(u, 36));
    std::printf("\t\t\tport(0x%x)\n", u32(u, 40));
    std::printf("\t\t\tmy td(0x%x)\n", u32(u, 84));
    std::printf("\t\t\tremote td(0x%x)\n", u32(u, 88));
    std::printf("\t\t\tsearch[%.*s]\n", ZT_TEXT(u, 1312, 256));
    std::printf("\t\t\tcursor[%d]\n", i32(u, 1568));
    std::printf("\t\t\texclusive mode[0x%x]\n", u32(u, 1572));
    std::printf("\t\t\twait index[%d]\n", i32(u, 1576));
    std::printf("\t\t\tadded records[%d]\n", i32(u, 1580));
    std::printf("\t\t\tinsert records[%d]\n", i32(u, 1584));
    std::printf("\t\t\tupdate records[%d]\n", i32(u, 1588));
    std::printf("\t\t\tdelete records[%d]\n", i32(u, 1592));
}

// The wait record and its waiting users; a failed read ends this output only.
void print_wait(const Walk &w, uint32_t address) {
    uint8_t wait[zttool::kWaitSize];
    uint8_t table[RDB_TABLE_DUMP_SIZE];
    if (!w.read(address, sizeof wait, wait) || !w.read(u32(wait, 16), sizeof table, table)) return;
    std::printf("\t\tTABLE[%.*s(0x%x)] USER", ZT_TEXT(table, 12, 128), u32(wait, 16));
    uint8_t user[RDB_USER_SIZE];
    uint32_t link = u32(wait, 8);
    for (int steps = 0; link != address + 8 && steps < zttool::kMaxWalk; ++steps) {
        if (!w.read(link - 16, sizeof user, user)) break;
        std::printf("[0x%x] ", link);
        link = u32(user, 16);
    }
    std::printf("\n");
}

bool print_entry(const Walk &w, uint32_t address) {
    uint8_t e[zttool::kEntrySize];
    if (!w.read(address, sizeof e, e)) return false;
    std::printf("\tPORT ENTRY[0x%x]\n", address);
    std::printf("\ttwait(0x%x)\n", u32(e, 8));
    if (u32(e, 8) != 0) print_wait(w, u32(e, 8));
    std::printf("\tproc[%.*s]\n", ZT_TEXT(e, 12, 32));
    std::printf("\tport[%.*s]\n", ZT_TEXT(e, 48, 32));
    std::printf("\thost[%.*s]\n", ZT_TEXT(e, 80, 32));
    std::printf("\tpid(%d)\n", i32(e, 44));
    std::printf("\tport no(0x%x)\n", u32(e, 112));
    std::printf("\ttransaction mode(%d)\n", i32(e, 116));
    std::vector<uint8_t> user(RDB_USER_SIZE);
    uint32_t link = u32(e, 0);
    for (int steps = 0; link != address; ++steps) {
        if (steps >= zttool::kMaxWalk || !w.read(link - 8, RDB_USER_SIZE, user.data()))
            return false;
        print_user(link - 8, user.data());
        link = u32(user.data(), 8);
    }
    return true;
}

bool print_ports(const Walk &w, uint32_t head) {
    uint8_t first_last[8];
    if (!w.read(head, sizeof first_last, first_last)) return false;
    uint8_t pd[zttool::kPortSize];
    uint32_t address = u32(first_last, 0);
    for (int steps = 0; address != head; ++steps) {
        if (steps >= zttool::kMaxWalk || !w.read(address, sizeof pd, pd)) return false;
        std::printf("PORT[0x%x]\n", address);
        std::printf("i_id\t= 0x%x\n", u32(pd, 12));
        std::printf("i_stat\t= 0x%x\n", u32(pd, 16));
        std::printf("i_err\t= %d\n", i32(pd, 20));
        std::printf("i_busy\t= %d\n", i32(pd, 24));
        std::printf("i_sfd\t= %d\n", i32(pd, 28));
        std::printf("i_rfd\t= %d\n", i32(pd, 32));
        std::printf("i_cfd\t= %d\n", i32(pd, 36));
        zttool::print_port_addresses(pd);
        if (u32(pd, 8) != 0 && !print_entry(w, u32(pd, 8))) return false;
        std::printf("\n");
        address = u32(pd, 0);
    }
    return true;
}

bool print_names(const Walk &w, uint32_t address) {
    uint8_t count[4];
    if (!w.read(address, sizeof count, count)) return false;
    const int c = i32(count, 0);
    if (c < 0 || c > 1000000) {
        qor_errno = rdb::E_CONFUSED;
        return false;
    }
    std::vector<uint8_t> names;
    try {
        names.resize(4 + 132 * static_cast<size_t>(c));
    } catch (...) {
        qor_errno = rdb::E_NOMEM;
        return false;
    }
    if (!w.read(address, static_cast<int>(names.size()), names.data())) return false;
    for (int i = 0; i < c; ++i) {
        const uint8_t *entry = names.data() + 4 + 132 * static_cast<size_t>(i);
        std::printf("\t[%.*s]\t%s", ZT_TEXT(entry, 0, 128), zttool::ctime_text(u32(entry, 128)));
    }
    return true;
}

bool print_tables(const Walk &w, uint32_t head, uint32_t first) {
    if (first == head) {
        std::printf("No table is opened\n");
        return true;
    }
    uint8_t t[RDB_TABLE_DUMP_SIZE];
    uint32_t address = first;
    for (int steps = 0; address != head; ++steps) {
        if (steps >= zttool::kMaxWalk || !w.read(address, sizeof t, t)) return false;
        std::printf("TABLE NAME[%.*s(0x%x)]\n", ZT_TEXT(t, 12, 128), address);
        std::printf("type\t\t= 0x%x\n", u32(t, 224));
        std::printf("stat\t\t= 0x%x\t", u32(t, 140));
        zttool::print_stat_names(u32(t, 140));
        std::printf("\nuser count\t= %d\n", i32(t, 148));
        std::printf("lock user\t= 0x%x\n", u32(t, 160));
        std::printf("wait count\t= %d\n", i32(t, 164));
        std::printf("record size\t= %d\n", i32(t, 188));
        std::printf("total records\t= %d\n", i32(t, 192));
        std::printf("used records\t= %d\n", i32(t, 196));
        std::printf("in file\t\t= %d\n", i32(t, 200));
        std::printf("tag\t\t= 0x%x\n", u32(t, 212));
        std::printf("modified time\t= %s", zttool::ctime_text(u32(t, 220)));
        std::printf("access time\t= %s", zttool::ctime_text(u32(t, 216)));
        if (u32(t, 228) != 0 && !print_names(w, u32(t, 228))) return false;
        std::printf("\n");
        address = u32(t, 0);
    }
    return true;
}

}  // namespace

int qor_main(int argc, char **argv) {
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:info server\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return tr.ret(-1);
    uint8_t info[RDB_INFO_SIZE];
    if (rdb_dump_inf(link, info) != 0) return zttool::fail(tr, link, false);
    const uint8_t *body = info + 40;
    std::printf("Server stat is %s\n", i32(body, 12) != 0 ? "R_SERVER_STOP" : "R_SERVER_ACTIVE");
    std::printf("Database path is [%.*s]\n", ZT_TEXT(body, 16, 512));
    const int segments = i32(body, 532);
    for (int i = 0; i < segments; ++i) {
        std::printf("memory seg(%d) ", i);
        std::printf("alloc(%d) free(%d)\n", i32(body, 536 + 8 * i), i32(body, 540 + 8 * i));
    }
    std::printf("\n");
    const Walk w{link};
    if (!print_ports(w, u32(body, 528)) || !print_tables(w, u32(body, 0), u32(body, 4))) {
        return zttool::fail(tr, link, false);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
