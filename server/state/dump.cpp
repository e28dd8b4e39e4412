// The dump address space.  Every object the inspection tools walk gets a 32-bit address
// of its own when it is created; a dump serialises the live object found there into its
// documented layout.  Nothing here is a memory image: each layout is written field by
// field, and lists are circular with each link holding the address of the link field
// it points to.
#include <cstring>
#include <map>

#include "server/state/server.h"

namespace ztserver {

namespace {

// Each registered address records the kind of object serialised there and its size; the size
// bounds which offsets from the base still fall inside the object, so dump_mem refuses an address
// in the gap after it.
struct Obj {
    ObjKind kind;
    uint32_t size;
};

// Kept ordered by address so that dump_mem can find the object holding any address with one
// upper_bound and a step back.
std::map<uint32_t, Obj> g_objects;
// Addresses are never handed out twice, so a stale address names nothing.
uint32_t g_next_addr = 0x00100000;

// One of the server's objects in its dumped layout.
template <typename Record>
Bytes bytes_of(const Record &record, int size) {
    // The buffer is sized by the layout's size constant passed in by the caller, not by the record
    // type, and starts zero-filled before the record is encoded into it.
    Bytes b(static_cast<std::size_t>(size), 0);
    rdb::encode(b.data(), record);
    return b;
}

// A fixed-width text field of a link into the wider, terminated field of a record.
template <std::size_t N, std::size_t M>
void copy_text(char (&to)[N], const char (&from)[M]) {
    // The destination must be longer than the source, so at least one byte follows the copied
    // text; callers value-initialise their records (`e{}`), so that byte stays zero and terminates
    // the field.
    static_assert(N > M);
    std::memcpy(to, from, M);
}

// Either of a link's two addresses finds it, because serialise uses this lookup both for the port
// record and for the port entry.
Link *link_by_port(uint32_t addr) REQUIRES(server_lock) {
    for (auto &l : g_server.links)
        if (l->port_addr == addr || l->entry_addr == addr) return l.get();
    return nullptr;
}
// Only a link currently parked on an event matches, so a wait address dumped after the link has
// moved on finds nothing and the dump fails.
Link *link_by_wait(uint32_t addr) REQUIRES(server_lock) {
    for (auto &l : g_server.links)
        if (l->parked.kind == Parked::event && l->parked.wait_addr == addr) return l.get();
    return nullptr;
}
OpenTable *table_by_addr(uint32_t addr) REQUIRES(server_lock) {
    for (auto &t : g_server.tables)
        if (t->addr == addr) return t.get();
    return nullptr;
}

// An empty list's head points to itself both ways; otherwise to the first and last members' link
// fields, e.g. members 0x100000 and 0x100040 with link_off 8 give {0x100008, 0x100048}.
rdb::ListLinks list_head(uint32_t self, const std::vector<uint32_t> &members, uint32_t link_off) {
    if (members.empty()) return {self, self};
    return {members.front() + link_off, members.back() + link_off};
}

// The links of `member` in a circular list whose head is at `head` (none when it is not
// in the list).
rdb::ListLinks links_of(uint32_t member, const std::vector<uint32_t> &members, uint32_t head,
                        uint32_t link_off) {
    // The last member's next and the first member's prev are the head, which closes the circle:
    // with members {A, B, C}, B gets {C+off, A+off} and C gets {head, B+off}.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i] != member) continue;
        const uint32_t next = i + 1 < members.size() ? members[i + 1] + link_off : head;
        const uint32_t prev = i > 0 ? members[i - 1] + link_off : head;
        return {next, prev};
    }
    return {};
}

// The order of g_server.tables is the list order; heads and members both derive their links from
// this same vector, so they agree within one hold of server_lock.
std::vector<uint32_t> table_addrs() REQUIRES(server_lock) {
    std::vector<uint32_t> out;
    for (auto &t : g_server.tables) out.push_back(t->addr);
    return out;
}
std::vector<uint32_t> port_addrs() REQUIRES(server_lock) {
    std::vector<uint32_t> out;
    for (auto &l : g_server.links) out.push_back(l->port_addr);
    return out;
}
std::vector<uint32_t> user_addrs(const Link &l) {
    std::vector<uint32_t> out;
    for (User *u : l.users) out.push_back(u->addr);
    return out;
}

// The record's words and addresses are filled only when the link has a port; otherwise they stay
// zero.
Bytes port_record(const Link &l) REQUIRES(server_lock) {
    rdb::PortRecord pd{};
    pd.links = links_of(l.port_addr, port_addrs(), g_server.port_head, 0);
    pd.entry = l.entry_addr;
    if (l.pd != nullptr) {
        pd.words = port::words_of(l.pd);
        pd.local = port::local_of(l.pd);
        pd.remote = port::remote_of(l.pd);
    }
    return bytes_of(pd, rdb::PORT_RECORD_SIZE);
}

Bytes port_entry(const Link &l) {
    rdb::PortEntry e{};
    e.users = list_head(l.entry_addr, user_addrs(l), rdb::USER_ENTRY_LINK);
    // The wait address is exposed only while parked on an event, otherwise zero.
    e.twait = l.parked.kind == Parked::event ? l.parked.wait_addr : 0;
    copy_text(e.proc, l.proc);
    e.pid = l.pid;
    copy_text(e.port, l.port_name);
    copy_text(e.host, l.host);
    e.handle = l.handle;
    e.txn_mode = l.in_txn ? 1 : 0;
    return bytes_of(e, rdb::PORT_ENTRY_SIZE);
}

Bytes wait_record(const Link &l) {
    User *waiter = nullptr;
    // The loop does not stop at the first match, so the waiter is the last of the link's users on
    // the parked table.
    if (l.parked.table != nullptr)
        for (User *u : l.users)
            if (u->table == l.parked.table) waiter = u;
    rdb::WaitRecord w{};
    const uint32_t head = l.parked.wait_addr + rdb::WAIT_USERS;
    const uint32_t link = waiter != nullptr ? waiter->addr + rdb::USER_WAIT_LINK : head;
    // A one-member list: both links point at the waiter's wait link field, or at the head itself
    // when no user of the link has the parked table.
    w.users = {link, link};
    w.table = l.parked.table != nullptr ? l.parked.table->addr : 0;
    return bytes_of(w, rdb::WAIT_RECORD_SIZE);
}

// False when the object at `base` no longer exists in the live server state, so dump_mem reports
// the address as unreadable.
bool serialise(uint32_t base, const Obj &obj, Bytes *out) REQUIRES(server_lock) {
    switch (obj.kind) {
        case ObjKind::table_head:
            *out = bytes_of(list_head(base, table_addrs(), 0), rdb::LIST_HEAD_SIZE);
            return true;
        case ObjKind::port_head:
            *out = bytes_of(list_head(base, port_addrs(), 0), rdb::LIST_HEAD_SIZE);
            return true;
        case ObjKind::table:
            if (OpenTable *t = table_by_addr(base)) {
                *out = dump_table_record(*t);
                return true;
            }
            return false;
        case ObjKind::port:
        case ObjKind::entry:
            if (Link *l = link_by_port(base)) {
                *out = obj.kind == ObjKind::port ? port_record(*l) : port_entry(*l);
                return true;
            }
            return false;
        case ObjKind::user: {
            auto it = g_server.users.find(base);
            if (it == g_server.users.end()) return false;
            *out = dump_user_record(*it->second);
            return true;
        }
        case ObjKind::wait:
            if (Link *l = link_by_wait(base)) {
                *out = wait_record(*l);
                return true;
            }
            return false;
        // Objects of this kind are never serialised.
        case ObjKind::names:
            return false;
    }
    return false;
}

}  // namespace

// Each object's span is its size rounded up to 16 bytes plus a 16-byte gap: size 40 gives 48 + 16
// = 64, so the next address is base + 0x40.
uint32_t addr_new(ObjKind kind, uint32_t size) {
    const uint32_t addr = g_next_addr;
    g_next_addr += ((size + 15) & ~15u) + 16;
    g_objects[addr] = Obj{kind, size};
    return addr;
}

// Only the entry is dropped; g_next_addr only grows, so the freed range is never handed out again.
void addr_free(uint32_t addr) {
    g_objects.erase(addr);
}

bool dump_mem(uint32_t addr, int32_t length, Bytes *out) {
    out->clear();
    auto it = g_objects.upper_bound(addr);
    // The address lies below every registered object.
    if (it == g_objects.begin()) return false;
    --it;
    const uint32_t base = it->first;
    // Unsigned offset from the nearest base; an address past the object's size lies in the gap
    // before the next one.
    if (addr - base >= it->second.size) return false;
    Bytes whole;
    if (!serialise(base, it->second, &whole)) return false;
    const std::size_t off = addr - base;
    // A negative length yields an empty slice; otherwise the slice is cut at the end of the
    // serialised bytes, e.g. offset 16 into 64 bytes with length 100 returns 48 bytes.
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), whole.size() - off);
    out->assign(whole.begin() + static_cast<long>(off), whole.begin() + static_cast<long>(off + n));
    return true;
}

namespace {

// The server's own session serves one request at a time: with a remote store another
// request may be waiting on it (the lock let go), and this one then connects its own.
int admin_count(const TableDef &def, int64_t *count) REQUIRES(server_lock) {
    // The shared session is taken out of g_server, so a request arriving while this one waits with
    // the lock released finds the slot empty and connects its own.
    std::unique_ptr<Session> session = std::move(g_server.admin);
    if (session == nullptr &&
        (g_server.store == nullptr || g_server.store->connect(&session) != 0 || session == nullptr))
        return -1;
    const int code = session->count(def, count);
    // The session is put back only if the slot is still empty; otherwise this one is destroyed on
    // return.
    if (g_server.admin == nullptr) g_server.admin = std::move(session);
    return code;
}

}  // namespace

// A result table describes itself from its own definition and record count; a stored table is
// looked up in the catalogue by name and counted by the store.
Bytes dump_table_record(const OpenTable &t) {
    rdb::TableStatus status{};
    status.links = links_of(t.addr, table_addrs(), g_server.table_head, 0);
    t.name.copy(status.name, sizeof status.name - 1);
    TableRef def = t.result ? t.def : catalog_find(t.name);
    int64_t count = t.result ? t.records.size() : 0;
    const bool stored = !t.result && def != nullptr;
    status.stat = 0x4;  // USED
    // Results add 0x1000; any link with a non-empty busy entry under this table's name adds 0x8.
    if (t.result) status.stat |= 0x1000;
    for (auto &l : g_server.links) {
        auto it = l->busy.find(t.name);
        if (it != l->busy.end() && !it->second.empty()) status.stat |= 0x8;
    }
    status.users = static_cast<int32_t>(t.users.size());
    for (auto &l : g_server.links)
        if (l->parked.kind == Parked::event && l->parked.table == &t) ++status.waits;
    if (def != nullptr) {
        status.recsize = def->recsize;
        status.total = static_cast<int32_t>(t.result ? count : def->capacity);
        status.atime = static_cast<uint32_t>(def->atime);
        status.mtime = static_cast<uint32_t>(def->mtime);
        // 2 for a result, 1 for a view, 0 for any other stored table.
        status.type = t.result ? 2 : def->kind == "VIEW" ? 1 : 0;
    }
    // Counted last: a remote store is waited on, and the table may be closed meanwhile.
    if (stored) admin_count(*def, &count);
    status.used = static_cast<int32_t>(count);
    status.in_file = static_cast<int32_t>(count);
    status.tag = RDB_TABLE_TAG;
    return bytes_of(status, RDB_TABLE_DUMP_SIZE);
}

Bytes dump_user_record(const User &u) {
    rdb::UserRecord user{};
    if (u.link != nullptr) {
        user.in_entry =
            links_of(u.addr, user_addrs(*u.link), u.link->entry_addr, rdb::USER_ENTRY_LINK);
        const Parked &p = u.link->parked;
        // Any user of the link on the parked table is shown in the wait list, pointing both ways
        // at the wait record's head.
        if (p.kind == Parked::event && p.table == u.table) {
            const uint32_t head = p.wait_addr + rdb::WAIT_USERS;
            user.in_wait = {head, head};
        }
        user.port = u.link->port_addr;
    }
    user.tag = RDB_USER_TAG;
    user.stat = 1;
    if (u.table != nullptr) {
        user.my_td = u.table->addr;
        user.remote_td = u.table->addr;
        for (std::size_t i = 0; i < u.table->users.size(); ++i)
            if (u.table->users[i] == &u) user.index = static_cast<int32_t>(i);
    }
    user.limit = 50;
    user.cursor = static_cast<int32_t>(u.cursor);
    user.added = static_cast<int32_t>(u.added);
    user.inserted = static_cast<int32_t>(u.inserted);
    user.updated = static_cast<int32_t>(u.updated);
    user.deleted = static_cast<int32_t>(u.deleted);
    return bytes_of(user, RDB_USER_SIZE);
}

Bytes dump_info() {
    rdb::InfoBody info{};
    info.table_head = g_server.table_head;
    // With no tables the first table is the head itself, matching list_head's empty case.
    info.first_table =
        g_server.tables.empty() ? g_server.table_head : g_server.tables.front()->addr;
    info.status = g_server.stopped ? 1 : 0;
    // Two bytes of the field are left past the copied path.
    g_server.path.copy(info.path, sizeof info.path - 2);
    info.port_head = g_server.port_head;
    info.segments = 1;
    info.segment[0] = {static_cast<int32_t>(g_server.store->memory_used()), 0};
    return bytes_of(info, rdb::INFO_BODY_SIZE);
}

}  // namespace ztserver
