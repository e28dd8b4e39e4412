// ztDump_user server TABLE: the users (openings) of one table, with their ports.
#include <cstdio>

#include "tools/zt_tool.h"

namespace {

// Prints one decoded user record, labelled with its index and the server address the dump
// returned.
void print_user(int i, uint32_t address, const rdb::UserRecord &u) {
    std::printf("\nOPEN USER-%d(0x%x)\n", i, address);
    std::printf("stat\t\t= 0x%x\n", u.stat);
    std::printf("port\t\t= 0x%x\n", u.port);
    std::printf("my td\t\t= 0x%x\n", u.my_td);
    std::printf("remote td\t= 0x%x\n", u.remote_td);
    std::printf("cursor\t\t= %d\n", u.cursor);
    std::printf("mode\t\t= 0x%x\n", u.mode);
    std::printf("index \t\t= %d\n", u.index);
    std::printf("added \t\t= %d\n", u.added);
    std::printf("insert \t\t= %d\n", u.inserted);
    std::printf("update \t\t= %d\n", u.updated);
    std::printf("delete \t\t= %d\n", u.deleted);
}

// Prints a port entry read from server memory, with proc, port and host printed as strings.
void print_entry(uint32_t address, const rdb::PortEntry &e) {
    std::printf("PORT ENTRY[0x%x]\n", address);
    std::printf("twait\t\t= 0x%x\n", e.twait);
    std::printf("proc\t\t= %s\n", e.proc);
    std::printf("port\t\t= %s\n", e.port);
    std::printf("host\t\t= %s\n", e.host);
    std::printf("pid\t\t= %d\n", e.pid);
    std::printf("port no\t\t= 0x%x\n", e.handle);
    std::printf("tran. mode\t= %d\n", e.txn_mode);
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv, "show the users of a table", "SERVER TABLE"))
        return 0;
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
    // Users are dumped by index from 0 until the server refuses an index or the dump does not
    // decode, and that end is not treated as a failure.
    for (int i = 0;; ++i) {
        uint8_t dumped[RDB_USER_SIZE];
        uint32_t address = 0;
        rdb::UserRecord user{};
        if (rdb_dump_usr(t, i, dumped, &address) != 0 || !rdb::decode(dumped, sizeof dumped, &user))
            break;
        print_user(i, address, user);
        // A descriptor that cannot be read prints as zero addresses.
        rdb::PortRecord pd{};
        (void)zttool::read_object(link, user.port, rdb::PORT_RECORD_SIZE, &pd);
        zttool::print_port_addresses(pd);
        // A nonzero entry address is followed; an entry that cannot be read stops the listing and
        // makes the run fail once the table is closed.
        if (pd.entry != 0) {
            rdb::PortEntry entry{};
            if (!zttool::read_object(link, pd.entry, rdb::PORT_ENTRY_SIZE, &entry)) {
                entry_failed = true;
                break;
            }
            print_entry(pd.entry, entry);
        }
    }
    // The error from a failed entry read is saved here so that it, and not whatever the close
    // leaves, is the error reported.
    const int code = qor_errno;
    // The table is closed on every path out of the loop, and a failing close is reported in place
    // of the entry failure.
    if (rdb_close(t) != 0) return zttool::fail(tr, link, true);
    if (entry_failed) {
        qor_errno = code;
        return zttool::fail(tr, link, true);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
