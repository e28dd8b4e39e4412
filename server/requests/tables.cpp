// Table requests: create, drop, open and close, the record count and compress, the
// list of tables; and the openings (the clients' td and ud) they make and release.
#include <algorithm>
#include <cstring>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

// Validates the body, lays out the items, creates the table in the store inside a write, then
// opens it for the creator and replies with the layout. n must be 1 to 1000 and the name must end
// with a NUL within its field.
Served do_create(Link &l, const Bytes &req) {
    rdb::CreateRequest create{};
    if (!body_of(req, &create) || create.n <= 0 || create.n > 1000)
        return fail(l, req, rdb::E_INVAL);
    const int32_t n = create.n;
    TableDef def;
    if (!text_field(create.name, &def.name) || !valid_name(def.name))
        return fail(l, req, rdb::E_INVAL);
    def.capacity = create.capacity;
    if (def.capacity <= 0) return fail(l, req, rdb::E_INVAL);
    // Offsets begin at 12 and each item moves them on by item_size(len). For example, two items
    // whose item_size is 8 sit at 12 and 20, and recsize becomes 28.
    int64_t off = 12;
    // These are the default attributes, looked up by item type when an item brings an empty attr.
    static const char *const type_names[] = {"",      "hex",    "int",  "uint",
                                             "float", "string", "long", "ulong"};
    for (int32_t i = 0; i < n; ++i) {
        rdb_item_t item = rdb::item_at(create.items, i);
        const std::size_t name_len = strnlen(item.name, sizeof item.name);
        // A name must be neither empty nor fill its whole field without a NUL.
        if (name_len == 0 || name_len == sizeof item.name) return fail(l, req, rdb::E_INVAL);
        if (item.type < HEX || item.type > ULONG || item.len <= 0 || item.len > 65536)
            return fail(l, req, rdb::E_INVAL);
        // Numbers have the width of their type.
        const int32_t width = item.type == LONG || item.type == ULONG ? 8 : 4;
        // Only strings choose their length: a long or ulong must have len 8 and any other type 4,
        // so an int of len 8 is refused.
        if (item.type != STRING && item.len != width) return fail(l, req, rdb::E_INVAL);
        // Two items of one request with the same name fail with E_EXIST.
        for (const rdb_item_t &prev : def.items)
            if (std::strncmp(prev.name, item.name, sizeof item.name) == 0)
                return fail(l, req, rdb::E_EXIST);
        if (strnlen(item.attr, sizeof item.attr) == 0)
            std::strncpy(item.attr, type_names[item.type], sizeof item.attr - 1);
        item.size = rdb::item_size(item.len);
        item.off = static_cast<int32_t>(off);
        item.rsv = 0;
        off += item.size;
        def.items.push_back(item);
    }
    // The whole record, the 12 leading bytes included, may not exceed 1 MiB; recsize is where the
    // last item ends.
    if (off > (1 << 20)) return fail(l, req, rdb::E_INVAL);
    def.recsize = static_cast<int32_t>(off);
    // Another front-end may have dropped the table this one still knows.
    if (catalog_find(def.name) != nullptr) refresh_catalog(l);
    if (catalog_find(def.name) != nullptr) return fail(l, req, rdb::E_EXIST);
    // kBusy from write_begin or write_end parks the request. write_end is given the create's
    // result, and its own answer decides the outcome.
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = l.session->create(&def);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    // The catalogue must hold the new definition before the opening is made, because open_user
    // looks the name up there.
    note_definition(l, def.name, &def);
    Served served = Served::done;
    // When the opening cannot be made, open_user has already sent the failure, and `served` holds
    // what to return.
    User *u = open_user(l, def.name, create.handle, &served, req);
    if (u == nullptr) return served;
    Bytes r = reply_of(req, rdb::create_reply_size(n), 0);
    rdb::encode(r.data(),
                rdb::CreateReply{u->table->addr, u->addr, def.capacity, def.recsize, n, nullptr},
                def.items.data());
    return ok(l, r);
}

// Drops a table that no open table and no view reads. A name unknown here is looked for once more
// after a catalogue refresh.
Served do_drop(Link &l, const Bytes &req) {
    rdb::DropRequest drop{};
    std::string name;
    if (!body_of(req, &drop) || !text_field(drop.name, &name)) return fail(l, req, rdb::E_INVAL);
    if (catalog_find(name) == nullptr) refresh_catalog(l);
    const TableRef def = catalog_find(name);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    if (open_table_named(name) != nullptr || read_by_a_view(*def))
        return fail(l, req, rdb::E_TBUSY);
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = l.session->drop(name);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) {
        if (code == rdb::E_NOENT) refresh_catalog(l);  // dropped through another front-end
        return fail(l, req, code);
    }
    note_definition(l, name, nullptr);
    Bytes r = reply_of(req, rdb::reply_size(RDB_DROP), 0);
    return ok(l, r);
}

namespace {

// The record count of a table and its capacity (a view's is its count) as the store has
// them now: inserts through other front-ends grow the capacity too.
int counts_of(Link &l, const TableRef &def, int64_t *count, int32_t *capacity)
    REQUIRES(server_lock) {
    // The count is read first: a view's capacity is its count, while a table's capacity is asked
    // of the store.
    if (int code = l.session->count(*def, count); code != 0) return code;
    if (def->kind == "VIEW") {
        *capacity = static_cast<int32_t>(*count);
        return 0;
    }
    if (int code = l.session->capacity(*def, capacity); code != 0) return code;
    // The catalogue entry is replaced only when the store's capacity differs. For example, 100 in
    // the catalogue and 150 in the store yields a new definition with capacity 150.
    if (*capacity != def->capacity) {
        TableDef grown = *def;
        grown.capacity = *capacity;
        catalog_update(def, std::move(grown));
    }
    return 0;
}

}  // namespace

// A body that does not decode, or a name without a NUL, is refused with E_NOENT rather than
// E_INVAL.
Served do_open(Link &l, const Bytes &req) {
    rdb::OpenRequest open{};
    std::string name;
    if (!body_of(req, &open) || !text_field(open.name, &name)) return fail(l, req, rdb::E_NOENT);
    // A name this front-end does not know, or a table that is gone, may have been made
    // (again) through another front-end.
    if (catalog_find(name) == nullptr) refresh_catalog(l);
    Served s = Served::done;
    User *u = open_user(l, name, open.handle, &s, req);
    if (u == nullptr) return s;
    // The definition the opening was made with, whatever the catalogue holds once the
    // store has answered.
    TableRef def = def_of(*u->table);
    int64_t count = 0;
    int32_t capacity = 0;
    int code = def != nullptr ? counts_of(l, def, &count, &capacity) : rdb::E_NOENT;
    // An E_NOENT may mean the opening was made against a table that is gone. If refresh_catalog
    // returns true, the opening is released and made once more against the new definition; there
    // is a single retry.
    if (code == rdb::E_NOENT && refresh_catalog(l)) {
        release_user(u);
        u = open_user(l, name, open.handle, &s, req);
        if (u == nullptr) return s;
        def = def_of(*u->table);
        code = def != nullptr ? counts_of(l, def, &count, &capacity) : rdb::E_NOENT;
    }
    // Any failure releases the opening just made, so a failed open leaves no user behind; kBusy
    // becomes E_LOCKED.
    if (code != 0) {
        release_user(u);
        return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    Bytes r = open_reply(req, *u, *def, capacity, count);
    return ok(l, r);
}

Served do_close(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    release_user(u);
    Bytes r = reply_of(req, rdb::reply_size(RDB_CLOSE), 0);
    return ok(l, r);
}

// A result's capacity and count are both its kept record count, while a table or view asks the
// store through counts_of.
Served do_number(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    const TableRef def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    int64_t count = u->table->records.size();
    int32_t capacity = static_cast<int32_t>(count);
    if (!u->table->result) {
        if (int code = counts_of(l, def, &count, &capacity); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    Bytes r = reply_of(req, rdb::reply_size(RDB_NUMBER), 0);
    rdb::encode(r.data(), rdb::NumberReply{capacity, static_cast<int32_t>(count)});
    return ok(l, r);
}

Served do_compress(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    // Only kind TABLE is compressed: results, views and any other kind fail with E_INVAL.
    if (u->table->result) return fail(l, req, rdb::E_INVAL);
    const TableRef held = def_of(*u->table);
    if (held == nullptr) return fail(l, req, rdb::E_NOENT);
    const TableDef &def = *held;
    if (def.kind != "TABLE") return fail(l, req, rdb::E_INVAL);
    // Renumbering under another link's open changes would move its busy records.
    for (auto &other : g_server.links) {
        auto b = other->busy.find(def.name);
        if (b != other->busy.end() && !b->second.empty()) return fail(l, req, rdb::E_TBUSY);
    }
    // Every user keeps its place: a position becomes the number of records before it.
    std::vector<std::pair<User *, int64_t>> places;
    // Every user's cursor is turned into a record count before anything is written; a cursor at
    // slot 40 with 37 records before it becomes 37. A store failure here returns with nothing
    // changed.
    for (User *each : u->table->users) {
        int64_t rel = 0;
        if (int code = l.session->rel_of(def, each->cursor, &rel); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
        places.emplace_back(each, rel);
    }
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = l.session->compress(def);
    if (code == 0) code = l.session->touch(def.name, true);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    // The counts taken before the compress become the users' new cursors.
    for (auto &[each, rel] : places) each->cursor = rel;
    // The opening gets a new id: descriptors of the old layout are gone.
    auto node = g_server.users.extract(u->addr);
    addr_free(u->addr);
    u->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    node.key() = u->addr;
    g_server.users.insert(std::move(node));
    Bytes r = reply_of(req, rdb::reply_size(RDB_COMPRESS), 0);
    rdb::encode(r.data(), rdb::CompressReply{u->table->addr, u->addr, def.capacity});
    return ok(l, r);
}

Served do_list(Link &l, const Bytes &req) {
    refresh_catalog(l);  // tables made and dropped through other front-ends
    // The list is sized after the refresh, and entries are written in the catalogue's iteration
    // order.
    const auto n = static_cast<int32_t>(g_server.catalog.size());
    Bytes r = reply_of(req, rdb::list_reply_size(n), 0);
    rdb::encode(r.data(), rdb::ListReply{n, nullptr});
    int i = 0;
    for (const auto &[name, def] : g_server.catalog)
        rdb::encode_list_entry(r.data(), i++, name.c_str(), def->kind.c_str());
    return ok(l, r);
}

// Capacity and count are passed in, the items and recsize come from def, and the head's command is
// set to RDB_OPEN whatever request is answered.
Bytes open_reply(const Bytes &req, const User &u, const TableDef &def, int32_t capacity,
                 int64_t count) {
    const auto n = static_cast<int32_t>(def.items.size());
    Bytes r = reply_of(req, rdb::open_reply_size(n), 0);
    // A result table announced by a statement list is described as an open.
    p_head_t h = port::get_head(r.data());
    h.h_cmd = RDB_OPEN;
    port::put_head(r.data(), h);
    rdb::encode(r.data(),
                rdb::OpenReply{u.table->addr, u.addr, capacity, static_cast<int32_t>(count),
                               def.recsize, n, nullptr},
                def.items.data());
    return r;
}

// For an unknown name this sends the failure itself, stores its result in *served and returns
// null. Otherwise it reuses the open table of that name whose generation matches the catalogue's,
// or makes a new one, and adds a fresh user to it.
User *open_user(Link &l, const std::string &name, uint32_t handle, Served *served,
                const Bytes &req) {
    const TableRef def = catalog_find(name);
    if (def == nullptr) {
        *served = fail(l, req, rdb::E_NOENT);
        return nullptr;
    }
    OpenTable *t = open_table_named(name);
    // Openings of an older making of the table (through another front-end) stay apart.
    if (t != nullptr && t->generation != def->generation) t = nullptr;
    if (t == nullptr) {
        auto fresh = std::make_unique<OpenTable>();
        fresh->addr = addr_new(ObjKind::table, RDB_TABLE_DUMP_SIZE);
        fresh->name = name;
        fresh->generation = def->generation;
        t = fresh.get();
        g_server.tables.push_back(std::move(fresh));
    }
    auto user = std::make_unique<User>();
    user->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    user->link = &l;
    user->table = t;
    user->handle = handle;
    User *u = user.get();
    // g_server.users owns the User under its address, while the table and the link hold plain
    // pointers that release_user removes.
    g_server.users[u->addr] = std::move(user);
    t->users.push_back(u);
    l.users.push_back(u);
    return u;
}

// Undoes open_user by taking the user off its link and its table. A table left without users is
// destroyed after its address is freed and a result's records are released; erasing the user
// destroys it, so u is dangling afterwards.
void release_user(User *u) {
    OpenTable *t = u->table;
    if (u->link != nullptr) std::erase(u->link->users, u);
    if (t != nullptr) {
        std::erase(t->users, u);
        if (t->users.empty()) {
            // Parked event waits that point at the table lose that pointer before the table is
            // destroyed.
            for (auto &l : g_server.links)
                if (l->parked.kind == Parked::event && l->parked.table == t)
                    l->parked.table = nullptr;
            addr_free(t->addr);
            if (t->result) result_release(*t);
            std::erase_if(g_server.tables, [t](const auto &p) { return p.get() == t; });
        }
    }
    addr_free(u->addr);
    g_server.users.erase(u->addr);
}

// Frees a parked event wait's address, clears the parked state, releases every opening from the
// last, and then rolls back an open transaction.
void release_link_objects(Link &l) {
    if (l.parked.kind == Parked::event) addr_free(l.parked.wait_addr);
    l.parked = Parked{};
    while (!l.users.empty()) release_user(l.users.back());
    if (l.in_txn) txn_rollback(l);
}

}  // namespace ztserver
