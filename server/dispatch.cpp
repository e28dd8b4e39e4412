// The request dispatcher: checks each request against the length its code demands,
// decodes its body with the shared codecs and answers it with exactly the reply the
// clients read.  An error reply has the length of the success reply (a zero body), or
// the length the client peeks at when the reply's length varies.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/server.h"
#include "server/store.h"

namespace ztserver {

// The state that every handler shares: the catalogue, the open tables, the users by id, the links
// and the stop, shutdown and wake flags.
Server g_server;

namespace {

// Requests that read or change table data: refused while the server is stopped.
bool data_request(int32_t code) {
    // Close, event, number-less dump and control requests are not listed here, so a stopped server
    // still closes openings and answers diagnostics.
    switch (code) {
        case RDB_CREATE:
        case RDB_DROP:
        case RDB_OPEN:
        case RDB_INSERT:
        case RDB_FIND:
        case RDB_REWIND:
        case RDB_SEEK:
        case RDB_NUMBER:
        case RDB_COMPRESS:
        case RDB_SQL:
            return true;
        default:
            return false;
    }
}

}  // namespace

// A create that decodes with a positive item count gets an error as long as its own success reply:
// with 3 items, create_reply_size(3). Any other request, and a create that fails to decode, gets
// its command's fixed reply size.
int32_t error_length(const Bytes &req) {
    const p_head_t h = port::get_head(req.data());
    rdb::CreateRequest create{};
    // The client of a create reads as many item descriptors as it sent.
    if (h.h_cmd == RDB_CREATE && rdb::decode(req.data(), req.size(), &create) && create.n > 0)
        return rdb::create_reply_size(create.n);
    return rdb::reply_size(h.h_cmd);
}

namespace {

// The reply carries the request's pid and sequence through reply_of. Returning done lets a handler
// end with a single return fail(...).
Served fail(Link &l, const Bytes &req, int err) {
    Bytes reply = reply_of(req, error_length(req), err);
    send(l, reply);
    return Served::done;
}

Served ok(Link &l, Bytes &reply) {
    send(l, reply);
    return Served::done;
}

// A NUL-terminated text of a fixed-width field; false when the field has no NUL.
template <std::size_t N>
bool text_field(const char (&field)[N], std::string *out) {
    // strnlen stops at N, so a field filled to its width without a NUL gives n == N and is
    // rejected rather than read past its end.
    const std::size_t n = strnlen(field, N);
    if (n == N) return false;
    out->assign(field, n);
    return true;
}

// The body of a request whose length the dispatcher has checked (or that decodes
// variable lengths itself); false when it disagrees with its own fields.
template <typename Body>
bool body_of(const Bytes &req, Body *body) {
    return rdb::decode(req.data(), req.size(), body);
}

// A result table carries its own definition. A named table is looked up afresh on each call, so a
// table dropped since it was opened gives null, and callers answer E_NOENT.
const TableDef *def_of(const OpenTable &t) {
    if (t.result) return &t.def;
    auto it = g_server.catalog.find(t.name);
    return it == g_server.catalog.end() ? nullptr : &it->second;
}

// The user `ud` of this link opened on table `td`.
int find_user(Link &l, uint32_t td, uint32_t ud, User **out) {
    // Only this link's openings are searched, so another link's ud gives E_USER. A ud found here
    // whose table has a different td gives E_TABLE.
    for (User *u : l.users) {
        if (u->addr != ud) continue;
        if (u->table == nullptr || u->table->addr != td) return rdb::E_TABLE;
        *out = u;
        return 0;
    }
    return rdb::E_USER;
}

// The opening named by the td and ud of a request's body, decoded into `body`.
template <typename Body>
int opening_of(Link &l, const Bytes &req, Body *body, User **out) {
    if (!body_of(req, body)) return rdb::E_INVAL;
    return find_user(l, body->td, body->ud, out);
}

// The same for a request that carries nothing else.
int opening_of(Link &l, const Bytes &req, User **out) {
    rdb::TableRequest ids{};
    return opening_of(l, req, &ids, out);
}

// Result tables are skipped, so only openings of catalogue tables count for drop and for sharing
// an OpenTable in open_user.
OpenTable *open_table_named(const std::string &name) {
    for (auto &t : g_server.tables)
        if (!t->result && t->name == name) return t.get();
    return nullptr;
}

// ---------------------------------------------------------------------------------

// A refusal after which nothing more is read from the peer.
Served refuse_and_cut(Link &l, const Bytes &req, int err) {
    // The error reply is queued before the link is marked gone, so the peer still receives it.
    fail(l, req, err);
    l.gone = true;
    return Served::done;
}

// Link requests are turned away once shutdown has started. A peer refused by admit_peer is also
// cut, so nothing more is read from it.
Served do_link(Link &l, const Bytes &req) {
    if (g_server.shutting_down) return fail(l, req, rdb::E_STOP);
    if (l.pd != nullptr)
        if (int code = admit_peer(l.pd->i_rfd); code != 0) return refuse_and_cut(l, req, code);
    rdb::LinkRequest who{};
    if (!body_of(req, &who)) return fail(l, req, rdb::E_INVAL);
    std::memcpy(l.proc, who.proc, sizeof l.proc);
    l.pid = who.pid;
    std::memcpy(l.port_name, who.port, sizeof l.port_name);
    std::memcpy(l.host, who.host, sizeof l.host);
    l.handle = who.handle;
    l.linked = true;
    Bytes r = reply_of(req, rdb::reply_size(RDB_LINK), 0);
    return ok(l, r);
}

// Everything the link holds is released before it is marked unlinked; serve then cuts any later
// request other than a link.
Served do_unlink(Link &l, const Bytes &req) {
    release_link_objects(l);
    l.linked = false;
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

// The item count must be 1 to 1000 and the capacity positive; the name must fit its field and pass
// valid_name.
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
    // The first item sits at offset 12, and each following item sits at the previous offset plus
    // item_size of the previous length. The final offset becomes the record size.
    int64_t off = 12;
    // Indexed by item type. The range check below keeps every index used between HEX and ULONG.
    static const char *const type_names[] = {"",      "hex",    "int",  "uint",
                                             "float", "string", "long", "ulong"};
    for (int32_t i = 0; i < n; ++i) {
        rdb_item_t item = rdb::item_at(create.items, i);
        const std::size_t name_len = strnlen(item.name, sizeof item.name);
        // An item name must be non-empty and NUL-terminated within its field.
        if (name_len == 0 || name_len == sizeof item.name) return fail(l, req, rdb::E_INVAL);
        if (item.type < HEX || item.type > ULONG || item.len <= 0 || item.len > 65536)
            return fail(l, req, rdb::E_INVAL);
        // Numbers have the width of their type.
        const int32_t width = item.type == LONG || item.type == ULONG ? 8 : 4;
        // Example: an INT must have len 4 and a LONG len 8; only STRING items choose their own
        // length, up to 65536.
        if (item.type != STRING && item.len != width) return fail(l, req, rdb::E_INVAL);
        // A repeated item name is E_EXIST. Names are compared over the whole field width.
        for (const rdb_item_t &prev : def.items)
            if (std::strncmp(prev.name, item.name, sizeof item.name) == 0)
                return fail(l, req, rdb::E_EXIST);
        // An item sent without attribute text takes the name of its type.
        if (strnlen(item.attr, sizeof item.attr) == 0)
            std::strncpy(item.attr, type_names[item.type], sizeof item.attr - 1);
        item.size = rdb::item_size(item.len);
        item.off = static_cast<int32_t>(off);
        item.rsv = 0;
        off += item.size;
        def.items.push_back(item);
    }
    // The limit is checked on the 64-bit running offset after all items are placed. It covers the
    // whole record, including the first 12 bytes.
    if (off > (1 << 20)) return fail(l, req, rdb::E_INVAL);
    def.recsize = static_cast<int32_t>(off);
    // The name is checked against this front-end's catalogue only after the items validate, so a
    // malformed request is E_INVAL even when the name is taken.
    if (g_server.catalog.count(def.name) != 0) return fail(l, req, rdb::E_EXIST);
    // kBusy from either write_begin or write_end parks the request; dispatch then keeps it as a
    // lock wait with a deadline. write_end receives the step's code so it can end the write on
    // success or failure.
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = table_create(l.db, &def);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    // The catalogue changes only after the write has ended without error.
    g_server.catalog[def.name] = def;
    Served served = Served::done;
    // On failure open_user has already sent its error reply, so only the served state is returned.
    User *u = open_user(l, def.name, create.handle, &served, req);
    if (u == nullptr) return served;
    // The reply echoes the items with the attributes, sizes and offsets computed above.
    Bytes r = reply_of(req, rdb::create_reply_size(n), 0);
    rdb::encode(r.data(),
                rdb::CreateReply{u->table->addr, u->addr, def.capacity, def.recsize, n, nullptr},
                def.items.data());
    return ok(l, r);
}

// A table that any link still has open is refused with E_TBUSY before any write begins.
Served do_drop(Link &l, const Bytes &req) {
    rdb::DropRequest drop{};
    std::string name;
    if (!body_of(req, &drop) || !text_field(drop.name, &name)) return fail(l, req, rdb::E_INVAL);
    if (g_server.catalog.count(name) == 0) return fail(l, req, rdb::E_NOENT);
    if (open_table_named(name) != nullptr) return fail(l, req, rdb::E_TBUSY);
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = table_drop(l.db, name);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    // The entry leaves the catalogue only after the drop's write succeeds.
    g_server.catalog.erase(name);
    Bytes r = reply_of(req, rdb::reply_size(RDB_DROP), 0);
    return ok(l, r);
}

// An undecodable body or unterminated name is E_NOENT here, not E_INVAL. open_user has already
// found the name, so the later catalogue at() cannot throw.
Served do_open(Link &l, const Bytes &req) {
    rdb::OpenRequest open{};
    std::string name;
    if (!body_of(req, &open) || !text_field(open.name, &name)) return fail(l, req, rdb::E_NOENT);
    Served s = Served::done;
    User *u = open_user(l, name, open.handle, &s, req);
    if (u == nullptr) return s;
    const TableDef &def = g_server.catalog.at(name);
    int64_t count = 0;
    // The opening already exists when counting fails, so it is released before the error. A busy
    // store while reading is E_LOCKED; the request is not parked.
    if (int code = table_count(l.db, def, &count); code != 0) {
        release_user(u);
        return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    // A view holds what its select gives: as many records as it has.
    Bytes r = open_reply(req, *u, def,
                         def.kind == "VIEW" ? static_cast<int32_t>(count) : def.capacity, count);
    return ok(l, r);
}

// Only the opening is released; the table itself goes away when release_user removes its last
// user.
Served do_close(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    release_user(u);
    Bytes r = reply_of(req, rdb::reply_size(RDB_CLOSE), 0);
    return ok(l, r);
}

// Result tables and non-TABLE kinds such as views are refused. The definition is taken by
// reference so table_insert can update it in place.
Served do_insert(Link &l, const Bytes &req) {
    rdb::InsertRequest insert{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &insert, &u); code) return fail(l, req, code);
    if (u->table->result) return fail(l, req, rdb::E_INVAL);
    auto it = g_server.catalog.find(u->table->name);
    if (it == g_server.catalog.end()) return fail(l, req, rdb::E_NOENT);
    TableDef &def = it->second;
    if (def.kind != "TABLE") return fail(l, req, rdb::E_INVAL);
    const int32_t r = insert.records;
    const int32_t m = insert.names;
    // Only flag bits 0x300 may be set. The name count may not exceed the table's item count.
    if ((insert.flags & ~0x300) != 0 || r < 0 || m < 0 ||
        m > static_cast<int64_t>(def.items.size()))
        return fail(l, req, rdb::E_INVAL);
    const uint8_t *records = nullptr;
    const char *names = nullptr;
    // insert_parts locates the records, sized by recsize, and the name list within the body, and
    // fails when the body does not hold them.
    if (!rdb::insert_parts(insert, def.recsize, &records, &names))
        return fail(l, req, rdb::E_INVAL);
    // Every named item must exist in the definition, or the request fails with E_ITEM before any
    // write.
    for (int32_t i = 0; i < m; ++i) {
        const char *name = rdb::insert_name(names, i);
        bool found = false;
        for (const rdb_item_t &item : def.items)
            if (std::strncmp(item.name, name, 128) == 0) found = true;
        if (!found) return fail(l, req, rdb::E_ITEM);
    }
    // Kept because table_insert receives the definition and may change its capacity. It is
    // restored below when the write fails.
    const int32_t capacity_before = def.capacity;
    std::vector<int64_t> slots;
    int64_t count = 0;
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    // New records go after every record there is: the count before them is the record
    // number of the first, and a count this connection took under the same view is
    // still right.
    const auto seen = l.counts.find(def.name);
    // The cached count is keyed by table name and used only while the connection's version is
    // unchanged. Example: an insert that left count 10 under version V lets the next insert under
    // V start at 10 without counting.
    const bool counted = seen != l.counts.end() && seen->second.first == db_version(l.db);
    int64_t before = counted ? seen->second.second : 0;
    if (code == 0 && !counted) code = table_count(l.db, def, &before);
    if (code == 0) code = table_insert(l.db, &def, records, r, &slots);
    // Example: 10 records before and 3 slots filled give a count of 13.
    count = before + static_cast<int64_t>(slots.size());
    // The table is touched only when records were actually sent.
    if (code == 0 && r > 0) code = table_touch(l.db, def.name, true);
    code = write_end(l, code);
    if (code != 0) {
        // The catalogue row rolled back with the rest.
        def.capacity = capacity_before;
        if (code == kBusy) return Served::parked;
        return fail(l, req, code);
    }
    if (r > 0) def.atime = def.mtime = std::time(nullptr);
    // Each new slot is marked busy for this link; busy_for checks ranges against these marks in
    // find, dump and event wait.
    for (int64_t s : slots) mark_busy(l, def.name, s);
    u->inserted += r;
    u->added += r;
    Bytes reply = reply_of(req, rdb::reply_size(RDB_INSERT), 0);
    // The head gives the first new record's number, which is the count before the insert, and its
    // slot. It stays empty when nothing was stored.
    rdb::InsertReply stored{def.capacity, static_cast<int32_t>(count), {}};
    if (!slots.empty()) {
        stored.head =
            rdb_rec_head_t{static_cast<int32_t>(before), static_cast<int32_t>(slots.front()), 1};
    }
    rdb::encode(reply.data(), stored);
    // The count is cached under the version after the write, so the next insert under the same
    // view skips counting.
    l.counts[def.name] = {db_version(l.db), count};
    return ok(l, reply);
}

Served do_find(Link &l, const Bytes &req) {
    rdb::FindRequest find{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &find, &u); code) return fail(l, req, code);
    const int32_t num = find.num;
    // The count must be positive, and only flag bits 0x700 may be set.
    if (num <= 0 || (find.flags & ~0x700) != 0) return fail(l, req, rdb::E_INVAL);
    const TableDef *def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    std::vector<Row> rows;
    DbVersion view;
    // A result table is read from memory: up to num rows starting at the cursor, with a negative
    // cursor treated as 0.
    if (u->table->result) {
        const auto &all = u->table->rows;
        for (int64_t i = std::max<int64_t>(u->cursor, 0);
             i < static_cast<int64_t>(all.size()) && static_cast<int64_t>(rows.size()) < num; ++i)
            rows.push_back(all[static_cast<std::size_t>(i)]);
    } else {
        // Reading on from where the last find ended, under the same view, the first
        // record number is known without counting the records before it.
        view = db_version(l.db);
        // When the version matches, rel_at_cursor is passed so table_read need not count the
        // records before the cursor.
        const bool known = u->rel_version == view;
        if (int code =
                table_read(l.db, *def, u->cursor, num, &rows, known ? &u->rel_at_cursor : nullptr);
            code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
        // Busy between the position and the last record this find reaches (to the end
        // of the table when it reaches the end): answered before any record is sent,
        // and the position stays.
        const int64_t until = static_cast<int64_t>(rows.size()) == num ? rows.back().slot + 1 : -1;
        if (busy_for(l, def->name, u->cursor, until)) return fail(l, req, rdb::E_RBUSY);
    }
    const int32_t recsize = def->recsize;
    // Records per reply: as many as fit in 8192 bytes, and at least one. A recsize of 100 gives 81
    // per reply; a recsize of 10000 gives 1.
    const std::size_t per = static_cast<std::size_t>(std::max(recsize, 8192) / recsize);
    std::size_t at = 0;
    // The loop runs at least once, so an empty result still sends one reply with zero records.
    do {
        const std::size_t n = std::min(per, rows.size() - at);
        const auto count = static_cast<int32_t>(n);
        Bytes r = reply_of(req, static_cast<int32_t>(rdb::find_reply_size(count, recsize)), 0);
        uint8_t *to =
            rdb::encode(r.data(), rdb::FindReply{count, at + n < rows.size() ? 1 : 0, nullptr});
        for (std::size_t i = 0; i < n; ++i)
            std::memcpy(to + i * static_cast<std::size_t>(recsize), rows[at + i].record.data(),
                        static_cast<std::size_t>(recsize));
        at += n;
        send(l, r);
    } while (at < rows.size());
    if (!rows.empty()) {
        // A result table's cursor is an index and advances by the rows sent. A named table's
        // cursor is a slot and moves past the last slot read; the record number after it is kept
        // for the next find.
        u->cursor =
            u->table->result ? u->cursor + static_cast<int64_t>(rows.size()) : rows.back().slot + 1;
        if (!u->table->result) {
            u->rel_version = view;
            u->rel_at_cursor = rdb::get_rec_head(rows.back().record.data()).rel + 1;
        }
    }
    return Served::done;
}

// The cursor is set to slot 0 and the record number kept for the old position is discarded.
Served do_rewind(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    // The record number kept for the old position says nothing of the new one.
    u->rel_version = DbVersion{};
    u->cursor = 0;
    Bytes r = reply_of(req, rdb::reply_size(RDB_REWIND), 0);
    return ok(l, r);
}

// The position is a record number. A named table converts it to a slot with table_slot_at; a
// result table clamps it to its row count.
Served do_seek(Link &l, const Bytes &req) {
    rdb::SeekRequest seek{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &seek, &u); code) return fail(l, req, code);
    const int32_t pos = seek.position;
    if (pos < 0) return fail(l, req, rdb::E_INVAL);
    // Cleared before any branch, so even a failed lookup leaves no stale record number.
    u->rel_version = DbVersion{};
    if (u->table->result) {
        u->cursor = std::min<int64_t>(pos, static_cast<int64_t>(u->table->rows.size()));
    } else {
        const TableDef *def = def_of(*u->table);
        if (def == nullptr) return fail(l, req, rdb::E_NOENT);
        int64_t slot = 0;
        if (int code = table_slot_at(l.db, *def, pos, &slot); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
        u->cursor = slot;
    }
    Bytes r = reply_of(req, rdb::reply_size(RDB_SEEK), 0);
    return ok(l, r);
}

// A result table counts its rows in memory; a named table is counted in the store, where a busy
// store gives E_LOCKED.
Served do_number(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    const TableDef *def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    int64_t count = static_cast<int64_t>(u->table->rows.size());
    if (!u->table->result) {
        if (int code = table_count(l.db, *def, &count); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    Bytes r = reply_of(req, rdb::reply_size(RDB_NUMBER), 0);
    // Result tables and views report their count as their capacity; tables report the capacity in
    // their definition.
    rdb::encode(r.data(), rdb::NumberReply{u->table->result || def->kind == "VIEW"
                                               ? static_cast<int32_t>(count)
                                               : def->capacity,
                                           static_cast<int32_t>(count)});
    return ok(l, r);
}

// Only a TABLE with an entry in the catalogue can be compressed; result tables and other kinds are
// E_INVAL.
Served do_compress(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    if (u->table->result) return fail(l, req, rdb::E_INVAL);
    auto it = g_server.catalog.find(u->table->name);
    if (it == g_server.catalog.end()) return fail(l, req, rdb::E_NOENT);
    const TableDef &def = it->second;
    if (def.kind != "TABLE") return fail(l, req, rdb::E_INVAL);
    // Renumbering under another link's open changes would move its busy records.
    for (auto &other : g_server.links) {
        auto b = other->busy.find(def.name);
        if (b != other->busy.end() && !b->second.empty()) return fail(l, req, rdb::E_TBUSY);
    }
    // Every user keeps its place: a position becomes the number of records before it.
    std::vector<std::pair<User *, int64_t>> places;
    // Each user's cursor is turned into a record count before the write. A read failure here
    // returns before anything has changed.
    for (User *each : u->table->users) {
        int64_t rel = 0;
        if (int code = table_rel(l.db, def, each->cursor, &rel); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
        places.emplace_back(each, rel);
    }
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    if (code == 0) code = table_compress(l.db, def);
    if (code == 0) code = table_touch(l.db, def.name, true);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    // Applied only after the write has succeeded, so a failed compress leaves every cursor on its
    // old slot.
    for (auto &[each, rel] : places) each->cursor = rel;
    // The opening gets a new id: descriptors of the old layout are gone.
    auto node = g_server.users.extract(u->addr);
    addr_free(u->addr);
    u->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    node.key() = u->addr;
    g_server.users.insert(std::move(node));
    Bytes r = reply_of(req, rdb::reply_size(RDB_COMPRESS), 0);
    // The reply gives the opening's new ud; the old one no longer resolves.
    rdb::encode(r.data(), rdb::CompressReply{u->table->addr, u->addr, def.capacity});
    return ok(l, r);
}

// The wait is answered at once for a result table, or when nothing from the cursor to the end of
// the table is busy.
Served do_event_wait(Link &l, const Bytes &req) {
    rdb::EventRequest event{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &event, &u); code) return fail(l, req, code);
    if (u->table->result || !busy_for(l, u->table->name, u->cursor, -1)) {
        Bytes r = reply_of(req, rdb::reply_size(RDB_EVENT_WAIT), 0);
        return ok(l, r);
    }
    // Setting the kind to event keeps dispatch from turning this parked request into a lock wait.
    l.parked.kind = Parked::event;
    l.parked.request = req;
    l.parked.table = u->table;
    l.parked.wait_addr = addr_new(ObjKind::wait, 64);
    return Served::parked;
}

// Only a parked event wait is ended; a lock wait is left alone. The cancel always gets its own
// head-only reply.
Served do_event_cancel(Link &l, const Bytes &req) {
    if (l.parked.kind == Parked::event) {
        // The wait ends as if its client had been told to terminate.
        Bytes waited = reply_of(l.parked.request, 40, qor::E_SIGTERM);
        addr_free(l.parked.wait_addr);
        l.parked = Parked{};
        send(l, waited);
    }
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

// An empty path reopens the current database; any other path must resolve inside the data
// directory.
Served do_restart(Link &l, const Bytes &req) {
    rdb::RestartRequest restart{};
    std::string path;
    if (!body_of(req, &restart) || !text_field(restart.path, &path))
        return fail(l, req, rdb::E_INVAL);
    if (path.empty()) {
        path = g_server.path;
    } else if (int code = database_in_data_dir(path, &path); code != 0) {
        return fail(l, req, code);
    }
    if (int code = reopen_database(path); code != 0) return fail(l, req, code);
    g_server.stopped = false;
    Bytes r = reply_of(req, rdb::HEAD, 0);
    return ok(l, r);
}

// Entries follow the catalogue map's order, which is sorted by name, and are numbered from 0.
Served do_list(Link &l, const Bytes &req) {
    const auto n = static_cast<int32_t>(g_server.catalog.size());
    Bytes r = reply_of(req, rdb::list_reply_size(n), 0);
    rdb::encode(r.data(), rdb::ListReply{n, nullptr});
    int i = 0;
    for (const auto &[name, def] : g_server.catalog)
        rdb::encode_list_entry(r.data(), i++, name.c_str(), def.kind.c_str());
    return ok(l, r);
}

// The position is read as a raw slot, not a record number. A result table uses its row index as
// the slot.
Served do_dump_record(Link &l, const Bytes &req) {
    rdb::SeekRequest dump{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &dump, &u); code) return fail(l, req, code);
    const int32_t slot = dump.position;
    const TableDef *def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    if (slot < 0) return fail(l, req, rdb::E_INVAL);
    Row row;
    bool found = false;
    int64_t capacity = def->capacity;
    if (u->table->result) {
        capacity = static_cast<int64_t>(u->table->rows.size());
        if (slot < capacity) {
            row = u->table->rows[static_cast<std::size_t>(slot)];
            found = true;
        }
    } else {
        if (int code = table_read_slot(l.db, *def, slot, &row, &found); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    }
    // A slot past the capacity that holds nothing is E_NOENT. An empty slot within the capacity
    // gets a reply whose slot head is all zero and carries no record.
    if (slot >= capacity && !found) return fail(l, req, rdb::E_NOENT);
    Bytes r = reply_of(req, static_cast<int32_t>(rdb::dump_record_reply_size(def->recsize)), 0);
    uint8_t slot_head[RDB_SLOT_HEAD_SIZE] = {};
    if (found) {
        // Bit 0x1 marks a present record, 0x2 copies bit 0x2 of its stat, and 0x8 marks a busy
        // slot of a named table.
        uint32_t flags = 0x1;
        if (row.stat & 0x2) flags |= 0x2;
        if (!u->table->result && busy_for(l, def->name, slot, slot + 1)) flags |= 0x8;
        port::put_le32(slot_head, flags);
    }
    uint8_t *to = rdb::encode(r.data(), rdb::DumpRecordReply{slot_head, nullptr});
    if (found) std::memcpy(to, row.record.data(), static_cast<std::size_t>(def->recsize));
    return ok(l, r);
}

// Searches every open table on every link by td, with no check that the caller has it open.
OpenTable *table_by_td(uint32_t td) {
    for (auto &t : g_server.tables)
        if (t->addr == td) return t.get();
    return nullptr;
}

Served do_dump_table(Link &l, const Bytes &req) {
    rdb::DumpTableRequest dump{};
    if (!body_of(req, &dump)) return fail(l, req, rdb::E_INVAL);
    OpenTable *t = table_by_td(dump.td);
    if (t == nullptr) return fail(l, req, rdb::E_TABLE);
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_TABLE), 0);
    const Bytes rec = dump_table_record(*t);
    rdb::encode(r.data(), rdb::DumpTableReply{rec.data()});
    return ok(l, r);
}

// The index counts the table's users in the order they were opened, from 0.
Served do_dump_usr(Link &l, const Bytes &req) {
    rdb::DumpUsrRequest dump{};
    if (!body_of(req, &dump)) return fail(l, req, rdb::E_INVAL);
    OpenTable *t = table_by_td(dump.td);
    if (t == nullptr) return fail(l, req, rdb::E_TABLE);
    const int32_t index = dump.index;
    if (index < 0 || index >= static_cast<int32_t>(t->users.size()))
        return fail(l, req, rdb::E_NOENT);
    const User &u = *t->users[static_cast<std::size_t>(index)];
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_USR), 0);
    const Bytes rec = dump_user_record(u);
    rdb::encode(r.data(), rdb::DumpUsrReply{rec.data(), u.addr});
    return ok(l, r);
}

Served do_dump_mem(Link &l, const Bytes &req) {
    rdb::DumpMemRequest dump{};
    // A negative length is E_INVAL; an address that dump_mem cannot read is E_NOENT.
    if (!body_of(req, &dump) || dump.length < 0) return fail(l, req, rdb::E_INVAL);
    Bytes bytes;
    if (!dump_mem(dump.address, dump.length, &bytes)) return fail(l, req, rdb::E_NOENT);
    const auto n = static_cast<int32_t>(bytes.size());
    // The reply is sized to the bytes dump_mem actually returned, not to the length requested.
    Bytes r = reply_of(req, static_cast<int32_t>(rdb::dump_mem_reply_size(n)), 0);
    rdb::encode(r.data(), rdb::DumpMemReply{n, bytes.data()});
    return ok(l, r);
}

Served do_dump_inf(Link &l, const Bytes &req) {
    Bytes r = reply_of(req, rdb::reply_size(RDB_DUMP_INF), 0);
    const Bytes body = dump_info();
    rdb::encode(r.data(), rdb::DumpInfReply{body.data(), 0});
    return ok(l, r);
}

}  // namespace

// ---------------------------------------------------------------------------------

Bytes open_reply(const Bytes &req, const User &u, const TableDef &def, int32_t capacity,
                 int64_t count) {
    // The capacity comes from the caller, so open can report a view's count, while the count field
    // is always the count passed in.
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

// One OpenTable is shared by every opening of the same name across all links. Each new user is
// registered in three places: the users map by id, the table's list and the link's list;
// release_user undoes all three.
User *open_user(Link &l, const std::string &name, uint32_t handle, Served *served,
                const Bytes &req) {
    auto it = g_server.catalog.find(name);
    if (it == g_server.catalog.end()) {
        *served = fail(l, req, rdb::E_NOENT);
        return nullptr;
    }
    OpenTable *t = open_table_named(name);
    if (t == nullptr) {
        auto fresh = std::make_unique<OpenTable>();
        fresh->addr = addr_new(ObjKind::table, RDB_TABLE_DUMP_SIZE);
        fresh->name = name;
        t = fresh.get();
        g_server.tables.push_back(std::move(fresh));
    }
    auto user = std::make_unique<User>();
    user->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    user->link = &l;
    user->table = t;
    user->handle = handle;
    User *u = user.get();
    g_server.users[u->addr] = std::move(user);
    t->users.push_back(u);
    l.users.push_back(u);
    return u;
}

// When the last user leaves, any event wait parked on the table drops its pointer before the table
// is destroyed. A result table also has its rows released.
void release_user(User *u) {
    OpenTable *t = u->table;
    if (u->link != nullptr) std::erase(u->link->users, u);
    if (t != nullptr) {
        std::erase(t->users, u);
        if (t->users.empty()) {
            for (auto &l : g_server.links)
                if (l->parked.kind == Parked::event && l->parked.table == t)
                    l->parked.table = nullptr;
            addr_free(t->addr);
            if (t->result) result_release(*t);
            std::erase_if(g_server.tables, [t](const auto &p) { return p.get() == t; });
        }
    }
    // The users map owns the User, so erasing it destroys u; this must come last.
    addr_free(u->addr);
    g_server.users.erase(u->addr);
}

// A parked event's wait id is freed. The openings are released before the transaction is rolled
// back.
void release_link_objects(Link &l) {
    if (l.parked.kind == Parked::event) addr_free(l.parked.wait_addr);
    l.parked = Parked{};
    while (!l.users.empty()) release_user(l.users.back());
    if (l.in_txn) txn_rollback(l);
}

// The reply is zero-filled to total bytes. h_len counts only the bytes after the header.
Bytes reply_code(int32_t cmd, int32_t total, int32_t err) {
    Bytes b(static_cast<std::size_t>(total), 0);
    p_head_t h{};
    h.h_tag = P_HEAD_TAG;
    h.h_kind = P_KIND_REPLY;
    h.h_err = err;
    h.h_len = total - rdb::HEAD;
    h.h_type = RDB_FAMILY;
    h.h_cmd = cmd;
    port::put_head(b.data(), h);
    return b;
}

// Carrying the request's pid and sequence lets the client match this reply to its request.
Bytes reply_of(const Bytes &request, int32_t total, int32_t err) {
    const p_head_t req = port::get_head(request.data());
    Bytes b = reply_code(req.h_cmd, total, err);
    p_head_t h = port::get_head(b.data());
    h.h_pid = req.h_pid;
    h.h_seq = req.h_seq;
    port::put_head(b.data(), h);
    return b;
}

// Tracing happens only when dbg_fp is set; the traced length is h_len plus 40. The reply is then
// queued on the link, not written here.
void send(Link &l, Bytes &reply) {
    if (dbg_fp) {
        qor::Trace tr(M_RDB, "send");
        const p_head_t h = port::get_head(reply.data());
        QOR_NOTE(tr, qor::LV_B, "cmd=%d,err=0x%x,len=%d\n", h.h_cmd, h.h_err, h.h_len + 40);
        tr.ret();
    }
    queue_reply(l, reply);
}

// The new file is opened and its catalogue read before any link is disturbed. A file created by a
// refused restart is removed together with its -wal and -shm companions.
int reopen_database(const std::string &path) {
    qor::Trace tr(M_RDB, "reopen_database");
    QOR_NOTE(tr, qor::LV_A, "path=[%s]\n", path.c_str());
    sqlite3 *fresh = nullptr;
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    int code = db_create_file(path);
    if (code == 0) code = db_open(path, &fresh);
    std::map<std::string, TableDef> catalog;
    if (code == 0) code = load_catalog(fresh, &catalog);
    if (code != 0) {
        db_close(fresh);
        // A refused restart leaves no file of its own behind.
        if (!existed)
            for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
        return tr.ret(code);
    }
    note_rollback();  // every connection is new
    // Every link loses its transaction, busy marks and connection; txn_lost makes a later COMMIT
    // from its client fail.
    for (auto &l : g_server.links) {
        if (l->in_txn) exec(l->db, "ROLLBACK");
        // Its client still thinks the transaction open: its COMMIT must not succeed.
        l->txn_lost = l->in_txn;
        l->in_txn = false;
        l->busy.clear();
        db_close(l->db);
        l->db = nullptr;
    }
    db_close(g_server.admin);
    g_server.admin = fresh;
    g_server.path = path;
    g_server.catalog = std::move(catalog);
    int result = 0;
    // A link that cannot reopen is marked gone while the rest continue; the last such code is
    // returned.
    for (auto &l : g_server.links)
        if (int code = db_open(path, &l->db); code != 0) {
            result = code;
            l->gone = true;
        }
    g_server.wake_pending = true;
    return tr.ret(result);
}

// Gives other code the same reply lengths that fail uses.
Bytes error_reply(const Bytes &req, int err) {
    return reply_of(req, error_length(req), err);
}

// depth counts nested dispatches, so parked requests are woken only when the outermost dispatch
// ends.
Served dispatch(Link &l, const Bytes &req) {
    qor::Trace tr(M_RDB, "dispatch");
    QOR_NOTE(tr, qor::LV_A, "cmd=%d,len=%d\n", port::get_head(req.data()).h_cmd,
             static_cast<int>(req.size()));
    static int depth = 0;
    ++depth;
    Served s = serve(l, req);
    --depth;
    // A handler that parks without setting a kind is waiting on another link's write lock. Event
    // waits set their own kind and get no deadline.
    if (s == Served::parked && l.parked.kind == Parked::none) {
        // A write waits for another link's transaction, within the lock time-out.
        l.parked.kind = Parked::lock;
        l.parked.request = req;
        // Example: a lock time-out of 5 s sets the deadline 5000 ms after now.
        l.parked.deadline_ms = now_ms() + int64_t{g_server.lock_timeout_s} * 1000;
    }
    if (depth == 0 && g_server.wake_pending) wake_parked();
    return tr.ret(s);
}

// Checks run in order: family, known code, exact length, linked, stopped, then a connection. Each
// failure answers with an error reply.
Served serve(Link &l, const Bytes &req) {
    const p_head_t h = port::get_head(req.data());
    if (h.h_type != RDB_FAMILY) return fail(l, req, rdb::E_PROTO);
    if (!rdb::request_known(h.h_cmd)) return fail(l, req, rdb::E_PROTO);
    // A negative expected size marks a variable-length request, which its handler's decode checks.
    const int32_t expected = rdb::request_size(h.h_cmd);
    if (expected >= 0 && static_cast<int64_t>(req.size()) != expected)
        return fail(l, req, rdb::E_INVAL);
    // The link request is where a peer is let in: nothing is served before it.
    if (!l.linked && h.h_cmd != RDB_LINK) return refuse_and_cut(l, req, rdb::E_PROTO);
    if (g_server.stopped && data_request(h.h_cmd)) return fail(l, req, rdb::E_STOP);
    // The link's connection is opened lazily on its first request other than link or unlink.
    if (l.db == nullptr && h.h_cmd != RDB_LINK && h.h_cmd != RDB_UNLINK) {
        if (int code = db_open(g_server.path, &l.db); code != 0) return fail(l, req, code);
    }
    switch (h.h_cmd) {
        case RDB_LINK:
            if (l.db == nullptr) {
                if (int code = db_open(g_server.path, &l.db); code != 0) return fail(l, req, code);
            }
            return do_link(l, req);
        case RDB_UNLINK:
            return do_unlink(l, req);
        case RDB_CREATE:
            return do_create(l, req);
        case RDB_DROP:
            return do_drop(l, req);
        case RDB_OPEN:
            return do_open(l, req);
        case RDB_CLOSE:
            return do_close(l, req);
        case RDB_INSERT:
            return do_insert(l, req);
        case RDB_FIND:
            return do_find(l, req);
        case RDB_REWIND:
            return do_rewind(l, req);
        case RDB_SEEK:
            return do_seek(l, req);
        case RDB_COMPRESS:
            return do_compress(l, req);
        case RDB_EVENT_WAIT:
            return do_event_wait(l, req);
        case RDB_EVENT_CANCEL:
            return do_event_cancel(l, req);
        case RDB_NUMBER:
            return do_number(l, req);
        // Data requests are refused from now until a successful restart clears the flag.
        case RDB_STOP: {
            g_server.stopped = true;
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_RESTART:
            return do_restart(l, req);
        case RDB_LIST:
            return do_list(l, req);
        // Only new link requests are refused here; links already made keep being served.
        case RDB_SHUTDOWN: {
            g_server.shutting_down = true;
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_DUMP_POC: {
            Bytes r = reply_of(req, rdb::HEAD, 0);
            return ok(l, r);
        }
        case RDB_DUMP_INF:
            return do_dump_inf(l, req);
        case RDB_DUMP_RECORD:
            return do_dump_record(l, req);
        case RDB_DUMP_TABLE:
            return do_dump_table(l, req);
        case RDB_DUMP_USR:
            return do_dump_usr(l, req);
        case RDB_DUMP_MEM:
            return do_dump_mem(l, req);
        case RDB_SQL:
            return execute_sql(l, req);
        default:
            return fail(l, req, rdb::E_PROTO);
    }
}

}  // namespace ztserver
