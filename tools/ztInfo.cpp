// ztInfo server: the server's state, walked through its own memory: its ports with their
// entries, users and waits, then its open tables.
#include <cstdio>
#include <vector>

#include "tools/zt_tool.h"

namespace {

// A walk through server memory that stops on a failed read.
struct Walk {
    // The connection that every read of server memory goes through.
    rdb_link_t *link;
    template <typename Record>
    bool read(uint32_t address, int size, Record *out) const {
        return zttool::read_object(link, address, size, out);
    }
    bool read_user(uint32_t address, rdb::UserRecord *out) const {
        return read(address, RDB_USER_SIZE, out);
    }
};

void print_user(uint32_t address, const rdb::UserRecord &u) {
    std::printf("\t\tUSR[0x%x]\n", address);
    std::printf("\t\t\tstat(0x%x)\n", u.stat);
    std::printf("\t\t\tport(0x%x)\n", u.port);
    std::printf("\t\t\tmy td(0x%x)\n", u.my_td);
    std::printf("\t\t\tremote td(0x%x)\n", u.remote_td);
    std::printf("\t\t\tsearch[%s]\n", u.search);
    std::printf("\t\t\tcursor[%d]\n", u.cursor);
    std::printf("\t\t\texclusive mode[0x%x]\n", u.mode);
    std::printf("\t\t\twait index[%d]\n", u.index);
    std::printf("\t\t\tadded records[%d]\n", u.added);
    std::printf("\t\t\tinsert records[%d]\n", u.inserted);
    std::printf("\t\t\tupdate records[%d]\n", u.updated);
    std::printf("\t\t\tdelete records[%d]\n", u.deleted);
}

// The wait record and its waiting users; a failed read ends this output only.
void print_wait(const Walk &w, uint32_t address) {
    rdb::WaitRecord wait{};
    rdb::TableStatus table{};
    // The table is read only after the wait record, because its address comes from wait.table; if
    // either read fails, nothing is printed for this wait.
    if (!w.read(address, rdb::WAIT_RECORD_SIZE, &wait) ||
        !w.read(wait.table, RDB_TABLE_DUMP_SIZE, &table))
        return;
    std::printf("\t\tTABLE[%s(0x%x)] USER", table.name, wait.table);
    rdb::UserRecord user{};
    // Waiting users form a circular list whose links point USER_WAIT_LINK bytes into each user
    // record, and the walk ends when a link returns to the list head inside the wait record at
    // address + WAIT_USERS. The value printed is the link address, not the user's own address.
    uint32_t link = wait.users.next;
    const uint32_t head = address + rdb::WAIT_USERS;
    // kMaxWalk bounds the walk so that a corrupt or changing list cannot loop forever; here,
    // hitting the bound or a failed read only ends the line and does not fail the run.
    for (int steps = 0; link != head && steps < zttool::kMaxWalk; ++steps) {
        if (!w.read_user(link - rdb::USER_WAIT_LINK, &user)) break;
        std::printf("[0x%x] ", link);
        link = user.in_wait.next;
    }
    std::printf("\n");
}

bool print_entry(const Walk &w, uint32_t address) {
    rdb::PortEntry e{};
    if (!w.read(address, rdb::PORT_ENTRY_SIZE, &e)) return false;
    std::printf("\tPORT ENTRY[0x%x]\n", address);
    std::printf("\ttwait(0x%x)\n", e.twait);
    // A nonzero twait is followed at once, so the wait's table and users print under the twait
    // line, before the entry's other fields.
    if (e.twait != 0) print_wait(w, e.twait);
    std::printf("\tproc[%s]\n", e.proc);
    std::printf("\tport[%s]\n", e.port);
    std::printf("\thost[%s]\n", e.host);
    std::printf("\tpid(%d)\n", e.pid);
    std::printf("\tport no(0x%x)\n", e.handle);
    std::printf("\ttransaction mode(%d)\n", e.txn_mode);
    rdb::UserRecord user{};
    // Users of the entry are chained through in_entry, with each link pointing USER_ENTRY_LINK
    // bytes into a user record; the walk ends when a link equals the entry's own address.
    uint32_t link = e.users.next;
    for (int steps = 0; link != address; ++steps) {
        const uint32_t at = link - rdb::USER_ENTRY_LINK;
        // In this walk, unlike in print_wait, exceeding kMaxWalk or a failed read fails the whole
        // run.
        if (steps >= zttool::kMaxWalk || !w.read_user(at, &user)) return false;
        print_user(at, user);
        link = user.in_entry.next;
    }
    return true;
}

bool print_ports(const Walk &w, uint32_t head) {
    rdb::ListLinks ports{};
    // The list head is read first; ports are then followed through links.next until the chain
    // comes back to head, with the same kMaxWalk bound.
    if (!w.read(head, rdb::LIST_HEAD_SIZE, &ports)) return false;
    rdb::PortRecord pd{};
    uint32_t address = ports.next;
    for (int steps = 0; address != head; ++steps) {
        if (steps >= zttool::kMaxWalk || !w.read(address, rdb::PORT_RECORD_SIZE, &pd)) return false;
        std::printf("PORT[0x%x]\n", address);
        const port::PortWords &words = pd.words;
        std::printf("i_id\t= 0x%x\n", static_cast<uint32_t>(words.id));
        std::printf("i_stat\t= 0x%x\n", static_cast<uint32_t>(words.stat));
        std::printf("i_err\t= %d\n", words.err);
        std::printf("i_busy\t= %d\n", words.busy);
        std::printf("i_sfd\t= %d\n", words.sfd);
        std::printf("i_rfd\t= %d\n", words.rfd);
        std::printf("i_cfd\t= %d\n", words.cfd);
        zttool::print_port_addresses(pd);
        // A port with no entry is printed without one, and a failed entry walk stops the whole
        // port listing.
        if (pd.entry != 0 && !print_entry(w, pd.entry)) return false;
        std::printf("\n");
        address = pd.links.next;
    }
    return true;
}

bool print_names(const Walk &w, uint32_t address) {
    uint8_t head[4];
    int32_t count = 0;
    // A four-byte header gives the name count, and the count sets the size of the name array,
    // which is then read from the same start address and decoded one entry at a time.
    if (!zttool::read_mem(w.link, address, sizeof head, head) ||
        !rdb::decode_name_count(head, sizeof head, &count))
        return false;
    std::vector<uint8_t> names;
    // A count that asks for more memory than can be allocated makes resize throw; the exception is
    // turned into E_NOMEM and a false return.
    try {
        names.resize(rdb::name_array_size(count));
    } catch (...) {
        qor_errno = rdb::E_NOMEM;
        return false;
    }
    if (!zttool::read_mem(w.link, address, static_cast<int>(names.size()), names.data()))
        return false;
    for (int i = 0; i < count; ++i) {
        rdb::NameEntry entry{};
        if (!rdb::decode_name_entry(names.data(), names.size(), i, &entry)) return false;
        std::printf("\t[%s]\t%s", entry.name, zttool::ctime_text(entry.time));
    }
    return true;
}

bool print_tables(const Walk &w, uint32_t head, uint32_t first) {
    // When first equals head the list is empty, and this is known from the info reply alone,
    // without reading server memory.
    if (first == head) {
        std::printf("No table is opened\n");
        return true;
    }
    rdb::TableStatus t{};
    uint32_t address = first;
    for (int steps = 0; address != head; ++steps) {
        if (steps >= zttool::kMaxWalk || !w.read(address, RDB_TABLE_DUMP_SIZE, &t)) return false;
        std::printf("TABLE NAME[%s(0x%x)]\n", t.name, address);
        std::printf("type\t\t= 0x%x\n", static_cast<uint32_t>(t.type));
        std::printf("stat\t\t= 0x%x\t", t.stat);
        zttool::print_stat_names(t.stat);
        std::printf("\nuser count\t= %d\n", t.users);
        std::printf("lock user\t= 0x%x\n", t.lock_user);
        std::printf("wait count\t= %d\n", t.waits);
        std::printf("record size\t= %d\n", t.recsize);
        std::printf("total records\t= %d\n", t.total);
        std::printf("used records\t= %d\n", t.used);
        std::printf("in file\t\t= %d\n", t.in_file);
        std::printf("tag\t\t= 0x%x\n", t.tag);
        std::printf("modified time\t= %s", zttool::ctime_text(t.mtime));
        std::printf("access time\t= %s", zttool::ctime_text(t.atime));
        // The names of a table are printed only when it has a names address; a failure there ends
        // the table listing.
        if (t.names != 0 && !print_names(w, t.names)) return false;
        std::printf("\n");
        address = t.links.next;
    }
    return true;
}

}  // namespace

int qor_main(int argc, char **argv) {
    if (zttool::answer_info_option(argc, argv,
                                   "show a server's state, ports, users and open tables", "SERVER"))
        return 0;
    qor::Trace tr(M_RDB, "qor_main");
    if (argc < 2) {
        std::printf("usage:info server\n");
        qor_exit(1);
        return tr.ret(1);
    }
    rdb_link_t *link = zttool::link(argv[1]);
    if (link == nullptr) return tr.ret(-1);
    uint8_t dumped[RDB_INFO_SIZE];
    rdb::DumpInfReply reply{};
    rdb::InfoBody info{};
    // The info dump is decoded in two steps, the reply first and then the info body it carries; a
    // failure at any step ends the run before anything is printed.
    if (rdb_dump_inf(link, dumped) != 0 || !rdb::decode(dumped, sizeof dumped, &reply) ||
        !rdb::decode(reply.info, rdb::INFO_BODY_SIZE, &info))
        return zttool::fail(tr, link, false);
    // Any nonzero status is shown as stopped.
    std::printf("Server stat is %s\n", info.status != 0 ? "R_SERVER_STOP" : "R_SERVER_ACTIVE");
    std::printf("Database path is [%s]\n", info.path);
    for (int i = 0; i < info.segments; ++i) {
        std::printf("memory seg(%d) ", i);
        std::printf("alloc(%d) free(%d)\n", info.segment[i].alloc, info.segment[i].free);
    }
    std::printf("\n");
    const Walk w{link};
    // Ports are printed before tables, and a failed port walk skips the table listing entirely.
    if (!print_ports(w, info.port_head) || !print_tables(w, info.table_head, info.first_table)) {
        return zttool::fail(tr, link, false);
    }
    rdb_unlink(link);
    return tr.ret(0);
}
