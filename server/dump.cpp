// The dump address space.  Every object the inspection tools walk gets a 32-bit address
// of its own when it is created; a dump serialises the live object found there into its
// documented layout.  Nothing here is a memory image: each layout is written field by
// field, and lists are circular with each link holding the address of the link field
// it points to.
#include <cstring>
#include <map>

#include "server/server.h"

namespace ztserver {

namespace {

// kind chooses the layout that serialise writes. size limits the offsets inside the object that
// dump_mem will accept, counted from its base.
struct Obj {
    ObjKind kind;
    uint32_t size;
};

// The map is keyed by base address, so dump_mem can find the object holding any address with one
// upper_bound step. addr_new adds entries and addr_free removes them.
std::map<uint32_t, Obj> g_objects;
// Addresses are never handed out twice, so a stale address names nothing.
uint32_t g_next_addr = 0x00100000;

void put32(Bytes &b, std::size_t off, uint32_t v) {
    port::put_le32(b.data() + off, v);
}
// At most width bytes are copied, with no terminator added. The buffer is zero-filled when
// created, so a shorter text ends in a NUL, while a text of exactly width bytes fills the field
// with none.
void put_text(Bytes &b, std::size_t off, const char *text, std::size_t width) {
    std::memcpy(b.data() + off, text, strnlen(text, width));
}

// This matches either of a link's two addresses, so one lookup serves both the port and the entry
// kinds in serialise.
Link *link_by_port(uint32_t addr) {
    for (auto &l : g_server.links)
        if (l->port_addr == addr || l->entry_addr == addr) return l.get();
    return nullptr;
}
// Only a link parked on an event is considered, since only then does its wait_addr name a live
// wait object.
Link *link_by_wait(uint32_t addr) {
    for (auto &l : g_server.links)
        if (l->parked.kind == Parked::event && l->parked.wait_addr == addr) return l.get();
    return nullptr;
}
OpenTable *table_by_addr(uint32_t addr) {
    for (auto &t : g_server.tables)
        if (t->addr == addr) return t.get();
    return nullptr;
}

// The list head is written as its first and last link fields, each a member's address plus
// link_off. An empty list points both words back at self. Example: members 0x100000 and 0x100200
// with link_off 8 give 0x100008 and 0x100208.
Bytes list_head(uint32_t self, const std::vector<uint32_t> &members, uint32_t link_off) {
    Bytes b(8, 0);
    put32(b, 0, members.empty() ? self : members.front() + link_off);
    put32(b, 4, members.empty() ? self : members.back() + link_off);
    return b;
}

// The neighbours of member i in a circular list whose head is at `head`.
std::pair<uint32_t, uint32_t> neighbours(const std::vector<uint32_t> &members, std::size_t i,
                                         uint32_t head, uint32_t link_off) {
    // The ends wrap to the head. With members A, B, C, i = 0 gives next B+link_off and prev head,
    // and i = 2 gives next head and prev B+link_off.
    const uint32_t next = i + 1 < members.size() ? members[i + 1] + link_off : head;
    const uint32_t prev = i > 0 ? members[i - 1] + link_off : head;
    return {next, prev};
}

std::vector<uint32_t> table_addrs() {
    std::vector<uint32_t> out;
    for (auto &t : g_server.tables) out.push_back(t->addr);
    return out;
}
std::vector<uint32_t> port_addrs() {
    std::vector<uint32_t> out;
    for (auto &l : g_server.links) out.push_back(l->port_addr);
    return out;
}
std::vector<uint32_t> user_addrs(const Link &l) {
    std::vector<uint32_t> out;
    for (User *u : l.users) out.push_back(u->addr);
    return out;
}

// The port layout holds its place in the server's port list at 0 and 4, and its entry's address at
// 8. The descriptor counters and both attribute blocks from 40 are written only while the link has
// a descriptor. If port_addr is missing from the list, the link words stay zero.
Bytes port_record(const Link &l) {
    Bytes b(372, 0);
    const auto ports = port_addrs();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] != l.port_addr) continue;
        auto [next, prev] = neighbours(ports, i, g_server.port_head, 0);
        put32(b, 0, next);
        put32(b, 4, prev);
    }
    put32(b, 8, l.entry_addr);
    if (l.pd != nullptr) {
        put32(b, 12, static_cast<uint32_t>(l.pd->i_id));
        put32(b, 16, static_cast<uint32_t>(l.pd->i_stat));
        put32(b, 20, static_cast<uint32_t>(l.pd->i_err));
        put32(b, 24, static_cast<uint32_t>(l.pd->i_busy));
        put32(b, 28, static_cast<uint32_t>(l.pd->i_sfd));
        put32(b, 32, static_cast<uint32_t>(l.pd->i_rfd));
        put32(b, 36, static_cast<uint32_t>(l.pd->i_cfd));
        port::put_attr(b.data() + 40, l.pd->pd_local);
        port::put_attr(b.data() + 40 + port::ATTR_SIZE, l.pd->pd_remote);
    }
    return b;
}

Bytes port_entry(const Link &l) {
    Bytes b(120, 0);
    // The entry's own address is the head of its user list, and users keep their link field at
    // offset 8, which matches dump_user_record.
    const Bytes head = list_head(l.entry_addr, user_addrs(l), 8);
    std::memcpy(b.data(), head.data(), 8);
    put32(b, 8, l.parked.kind == Parked::event ? l.parked.wait_addr : 0);
    put_text(b, 12, l.proc, 32);
    put32(b, 44, static_cast<uint32_t>(l.pid));
    put_text(b, 48, l.port_name, 32);
    put_text(b, 80, l.host, 32);
    put32(b, 112, l.handle);
    put32(b, 116, l.in_txn ? 1 : 0);
    return b;
}

// The wait holds a list head at offset 8. Its only member is the link's user on the parked table,
// reached at that user's offset 16. With no such user the head points at itself. If several users
// match, the last one in l.users is written.
Bytes wait_record(const Link &l) {
    Bytes b(64, 0);
    const uint32_t self = l.parked.wait_addr;
    User *waiter = nullptr;
    if (l.parked.table != nullptr)
        for (User *u : l.users)
            if (u->table == l.parked.table) waiter = u;
    // self + 8 is the address that dump_user_record writes into a waiting user's offsets 16 and
    // 20.
    const uint32_t head = self + 8;
    put32(b, 8, waiter != nullptr ? waiter->addr + 16 : head);
    put32(b, 12, waiter != nullptr ? waiter->addr + 16 : head);
    put32(b, 16, l.parked.table != nullptr ? l.parked.table->addr : 0);
    return b;
}

// The live object behind base is looked up again on every call, so a dump reflects current state.
// false means the address is registered but no live object of that kind answers to it. names
// objects are never serialised.
bool serialise(uint32_t base, const Obj &obj, Bytes *out) {
    switch (obj.kind) {
        case ObjKind::table_head:
            *out = list_head(base, table_addrs(), 0);
            return true;
        case ObjKind::port_head:
            *out = list_head(base, port_addrs(), 0);
            return true;
        case ObjKind::table:
            if (OpenTable *t = table_by_addr(base)) {
                *out = dump_table_record(*t);
                return true;
            }
            return false;
        case ObjKind::port:
        // Both kinds resolve through link_by_port, which accepts either a port or an entry
        // address.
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
        case ObjKind::names:
            return false;
    }
    return false;
}

}  // namespace

// Each object's size is rounded up to 16, plus a 16-byte gap. So no address falls inside two
// objects, and an address in a gap or in a freed object finds nothing. Example: size 372 rounds to
// 384, so the next object starts 400 bytes (0x190) later.
uint32_t addr_new(ObjKind kind, uint32_t size) {
    const uint32_t addr = g_next_addr;
    g_next_addr += ((size + 15) & ~15u) + 16;
    g_objects[addr] = Obj{kind, size};
    return addr;
}

void addr_free(uint32_t addr) {
    g_objects.erase(addr);
}

// upper_bound gives the first base above addr, and stepping back gives the greatest base at or
// below it. The object answers only if addr lies within its registered size. The copy starts at
// addr - base and takes at most length bytes. A negative length copies nothing yet still returns
// true.
bool dump_mem(uint32_t addr, int32_t length, Bytes *out) {
    out->clear();
    auto it = g_objects.upper_bound(addr);
    if (it == g_objects.begin()) return false;
    --it;
    const uint32_t base = it->first;
    if (addr - base >= it->second.size) return false;
    Bytes whole;
    if (!serialise(base, it->second, &whole)) return false;
    const std::size_t off = addr - base;
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), whole.size() - off);
    out->assign(whole.begin() + static_cast<long>(off), whole.begin() + static_cast<long>(off + n));
    return true;
}

// Result tables carry their own definition and row count. Other tables take the catalog's
// definition and ask the admin for a count. When the name is not in the catalog, count stays 0 and
// the definition fields stay zero.
Bytes dump_table_record(const OpenTable &t) {
    Bytes b(RDB_TABLE_DUMP_SIZE, 0);
    const auto tables = table_addrs();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i] != t.addr) continue;
        auto [next, prev] = neighbours(tables, i, g_server.table_head, 0);
        put32(b, 0, next);
        put32(b, 4, prev);
    }
    put_text(b, 12, t.name.c_str(), 128);
    const TableDef *def = &t.def;
    int64_t count = static_cast<int64_t>(t.rows.size());
    if (!t.result) {
        auto it = g_server.catalog.find(t.name);
        def = it != g_server.catalog.end() ? &it->second : nullptr;
        count = 0;
        if (def != nullptr && g_server.admin != nullptr) g_server.admin->count(*def, &count);
    }
    // Bit 0x1000 is set only for result tables. Bit 0x8 is set when any link holds a non-empty
    // busy entry under this table's name.
    uint32_t stat = 0x4;  // USED
    if (t.result) stat |= 0x1000;
    bool busy = false;
    for (auto &l : g_server.links) {
        auto it = l->busy.find(t.name);
        if (it != l->busy.end() && !it->second.empty()) busy = true;
    }
    if (busy) stat |= 0x8;
    put32(b, 140, stat);
    put32(b, 148, static_cast<uint32_t>(t.users.size()));
    uint32_t waits = 0;
    // This counts links parked on an event for this table, the same condition under which
    // wait_record lists a waiter.
    for (auto &l : g_server.links)
        if (l->parked.kind == Parked::event && l->parked.table == &t) ++waits;
    put32(b, 164, waits);
    if (def != nullptr) {
        put32(b, 188, static_cast<uint32_t>(def->recsize));
        put32(b, 192, static_cast<uint32_t>(t.result ? count : def->capacity));
        put32(b, 216, static_cast<uint32_t>(def->atime));
        put32(b, 220, static_cast<uint32_t>(def->mtime));
        // The value is 2 for a result table, 1 for a definition of kind VIEW, and 0 otherwise.
        put32(b, 224, t.result ? 2 : def->kind == "VIEW" ? 1 : 0);
    }
    // count is narrowed to 32 bits and written at both 196 and 200.
    put32(b, 196, static_cast<uint32_t>(count));
    put32(b, 200, static_cast<uint32_t>(count));
    put32(b, 212, RDB_TABLE_TAG);
    return b;
}

// A user in a link is chained into the entry's user list at 8 and 12. While the link waits on an
// event for the user's own table, offsets 16 and 20 both point at the wait's list head. The user's
// position among the table's users goes to 1576, which stays zero if the user is not found there.
Bytes dump_user_record(const User &u) {
    Bytes b(RDB_USER_SIZE, 0);
    if (u.link != nullptr) {
        const auto users = user_addrs(*u.link);
        for (std::size_t i = 0; i < users.size(); ++i) {
            if (users[i] != u.addr) continue;
            auto [next, prev] = neighbours(users, i, u.link->entry_addr, 8);
            put32(b, 8, next);
            put32(b, 12, prev);
        }
        const Parked &p = u.link->parked;
        if (p.kind == Parked::event && p.table == u.table) {
            put32(b, 16, p.wait_addr + 8);
            put32(b, 20, p.wait_addr + 8);
        }
        put32(b, 40, u.link->port_addr);
    }
    put32(b, 32, RDB_USER_TAG);
    put32(b, 36, 1);
    if (u.table != nullptr) {
        put32(b, 84, u.table->addr);
        put32(b, 88, u.table->addr);
        for (std::size_t i = 0; i < u.table->users.size(); ++i)
            if (u.table->users[i] == &u) put32(b, 1576, static_cast<uint32_t>(i));
    }
    put32(b, 100, 50);
    put32(b, 1568, static_cast<uint32_t>(u.cursor));
    put32(b, 1580, static_cast<uint32_t>(u.added));
    put32(b, 1584, static_cast<uint32_t>(u.inserted));
    put32(b, 1588, static_cast<uint32_t>(u.updated));
    put32(b, 1592, static_cast<uint32_t>(u.deleted));
    return b;
}

// The buffer is sized without the port header, so only the body is built here. Offset 4 holds the
// first table's address, or the table head itself when there are no tables, matching an empty list
// head.
Bytes dump_info() {
    Bytes b(RDB_INFO_SIZE - port::HEAD_SIZE, 0);
    put32(b, 0, g_server.table_head);
    put32(b, 4, g_server.tables.empty() ? g_server.table_head : g_server.tables.front()->addr);
    put32(b, 12, g_server.stopped ? 1 : 0);
    put_text(b, 16, g_server.path.c_str(), 511);
    put32(b, 528, g_server.port_head);
    put32(b, 532, 1);
    // memory_used is narrowed to 32 bits.
    put32(b, 536, static_cast<uint32_t>(g_server.store->memory_used()));
    put32(b, 540, 0);
    return b;
}

}  // namespace ztserver
