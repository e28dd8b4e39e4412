// Record requests: insert, find, and the read position of an opening (rewind, seek).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "server/requests/requests.h"
#include "server/state/server.h"

namespace ztserver {

Served do_insert(Link &l, const Bytes &req) {
    rdb::InsertRequest insert{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &insert, &u); code) return fail(l, req, code);
    if (u->table->result) return fail(l, req, rdb::E_INVAL);
    const TableRef read = def_of(*u->table);
    if (read == nullptr) return fail(l, req, rdb::E_NOENT);
    // The store grows the capacity in this copy; the catalogue has it once the insert
    // has been stored.
    TableDef def = *read;
    if (def.kind != "TABLE") return fail(l, req, rdb::E_INVAL);
    const int32_t r = insert.records;
    const int32_t m = insert.names;
    if ((insert.flags & ~0x300) != 0 || r < 0 || m < 0 ||
        m > static_cast<int64_t>(def.items.size()))
        return fail(l, req, rdb::E_INVAL);
    const uint8_t *records = nullptr;
    const char *names = nullptr;
    if (!rdb::insert_parts(insert, def.recsize, &records, &names))
        return fail(l, req, rdb::E_INVAL);
    for (int32_t i = 0; i < m; ++i) {
        const char *name = rdb::insert_name(names, i);
        bool found = false;
        for (const rdb_item_t &item : def.items)
            if (std::strncmp(item.name, name, 128) == 0) found = true;
        if (!found) return fail(l, req, rdb::E_ITEM);
    }
    std::vector<int64_t> slots;
    int64_t count = 0;
    int code = write_begin(l);
    if (code == kBusy) return Served::parked;
    // New records go after every record there is: the count before them is the record
    // number of the first, and a count this connection took under the same view is
    // still right.  Off the loop, another link may commit between a count and the lock
    // the insert takes: the records before the first new one are then counted after it,
    // under that lock.
    const bool count_first = !serving_off_loop();
    const auto seen = l.counts.find(def.name);
    const bool counted = count_first && seen != l.counts.end() && seen->second.first == view_of(l);
    int64_t before = counted ? seen->second.second : 0;
    if (code == 0 && count_first && !counted) code = l.session->count(def, &before);
    if (code == 0) code = l.session->insert(&def, records, r, &slots);
    if (code == 0 && !count_first)
        code = slots.empty() ? l.session->count(def, &before)
                             : l.session->rel_of(def, slots.front(), &before);
    count = before + static_cast<int64_t>(slots.size());
    if (code == 0 && r > 0) code = l.session->touch(def.name, true);
    code = write_end(l, code);
    if (code == kBusy) return Served::parked;
    if (code != 0) return fail(l, req, code);
    if (r > 0) def.atime = def.mtime = std::time(nullptr);
    mark_busy(l, def, slots, true);
    u->inserted += r;
    u->added += r;
    Bytes reply = reply_of(req, rdb::reply_size(RDB_INSERT), 0);
    rdb::InsertReply stored{def.capacity, static_cast<int32_t>(count), {}};
    if (!slots.empty()) {
        stored.head =
            rdb_rec_head_t{static_cast<int32_t>(before), static_cast<int32_t>(slots.front()), 1};
    }
    rdb::encode(reply.data(), stored);
    l.counts[def.name] = {view_of(l), count};
    catalog_update(read, std::move(def));
    return ok(l, reply);
}

// The records of one find.  On the loop they are kept from find to find, so that a table
// read in batches reuses the same room; a batch beyond a few MiB is let go afterwards.
// Off the loop, several links' finds are in flight at once: each has its own.
constexpr std::size_t kKeptFindBytes = std::size_t{4} << 20;

class FindRows {
  public:
    explicit FindRows(int32_t recsize)
        : recsize_(static_cast<std::size_t>(recsize)), rows_(serving_off_loop() ? own_ : kept_) {}
    ~FindRows() {
        if (rows_.size() * recsize_ > kKeptFindBytes) std::vector<Row>().swap(rows_);
    }
    FindRows(const FindRows &) = delete;
    FindRows &operator=(const FindRows &) = delete;
    std::vector<Row> &rows() { return rows_; }

  private:
    static inline std::vector<Row> kept_;
    std::size_t recsize_;
    std::vector<Row> own_;
    std::vector<Row> &rows_;
};

// `count` records as the replies of a find, each as many as one packet holds (one empty
// reply when there are none); copy(first, n, to) puts records [first, first + n) at `to`.
template <typename Copy>
void send_records(Link &l, const Bytes &req, int32_t recsize, std::size_t count, Copy copy)
    REQUIRES(server_lock) {
    const std::size_t per = static_cast<std::size_t>(std::max(recsize, 8192) / recsize);
    std::size_t at = 0;
    do {
        const std::size_t n = std::min(per, count - at);
        Bytes r = reply_of(
            req, static_cast<int32_t>(rdb::find_reply_size(static_cast<int32_t>(n), recsize)), 0);
        uint8_t *to = rdb::encode(
            r.data(), rdb::FindReply{static_cast<int32_t>(n), at + n < count ? 1 : 0, nullptr});
        copy(at, n, to);
        at += n;
        send(l, r);
    } while (at < count);
}

// A find on a result reads its records where they are kept.
Served find_in_result(Link &l, const Bytes &req, User &u, int32_t num) REQUIRES(server_lock) {
    const ResultRecords &all = u.table->records;
    const int64_t from = std::clamp<int64_t>(u.cursor, 0, all.size());
    const int64_t n = std::min<int64_t>(num, all.size() - from);
    send_records(l, req, static_cast<int32_t>(all.recsize()), static_cast<std::size_t>(n),
                 [&](std::size_t first, std::size_t k, uint8_t *to) {
                     all.copy_out(from + static_cast<int64_t>(first), static_cast<int64_t>(k), to);
                 });
    if (n > 0) u.cursor = from + n;
    return Served::done;
}

Served do_find(Link &l, const Bytes &req) {
    rdb::FindRequest find{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &find, &u); code) return fail(l, req, code);
    const int32_t num = find.num;
    if (num <= 0 || (find.flags & ~0x700) != 0) return fail(l, req, rdb::E_INVAL);
    const TableRef def = def_of(*u->table);
    if (def == nullptr) return fail(l, req, rdb::E_NOENT);
    if (u->table->result) return find_in_result(l, req, *u, num);
    FindRows found(def->recsize);
    std::vector<Row> &rows = found.rows();
    // Reading on from where the last find ended, under the same view, the first record
    // number is known without counting the records before it.
    const DbVersion view = view_of(l);
    const bool known = u->rel_version == view;
    if (int code =
            l.session->read(*def, u->cursor, num, &rows, known ? &u->rel_at_cursor : nullptr);
        code != 0)
        return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
    // Busy between the position and the last record this find reaches (to the end of the
    // table when it reaches the end): answered before any record is sent, and the
    // position stays.
    const int64_t until = static_cast<int64_t>(rows.size()) == num ? rows.back().slot + 1 : -1;
    if (busy_for(l, *def, u->cursor, until)) return fail(l, req, rdb::E_RBUSY);
    const std::size_t recsize = static_cast<std::size_t>(def->recsize);
    send_records(l, req, def->recsize, rows.size(),
                 [&](std::size_t first, std::size_t n, uint8_t *to) {
                     for (std::size_t i = 0; i < n; ++i)
                         std::memcpy(to + i * recsize, rows[first + i].record.data(), recsize);
                 });
    if (!rows.empty()) {
        u->cursor = rows.back().slot + 1;
        u->rel_version = view;
        u->rel_at_cursor = rdb::get_rec_head(rows.back().record.data()).rel + 1;
    }
    return Served::done;
}

Served do_rewind(Link &l, const Bytes &req) {
    User *u = nullptr;
    if (int code = opening_of(l, req, &u); code) return fail(l, req, code);
    // The record number kept for the old position says nothing of the new one.
    u->rel_version = DbVersion{};
    u->cursor = 0;
    Bytes r = reply_of(req, rdb::reply_size(RDB_REWIND), 0);
    return ok(l, r);
}

Served do_seek(Link &l, const Bytes &req) {
    rdb::SeekRequest seek{};
    User *u = nullptr;
    if (int code = opening_of(l, req, &seek, &u); code) return fail(l, req, code);
    const int32_t pos = seek.position;
    if (pos < 0) return fail(l, req, rdb::E_INVAL);
    u->rel_version = DbVersion{};
    if (u->table->result) {
        u->cursor = std::min<int64_t>(pos, u->table->records.size());
    } else {
        const TableRef def = def_of(*u->table);
        if (def == nullptr) return fail(l, req, rdb::E_NOENT);
        int64_t slot = 0;
        if (int code = l.session->slot_at(*def, pos, &slot); code != 0)
            return fail(l, req, code == kBusy ? rdb::E_LOCKED : code);
        u->cursor = slot;
    }
    Bytes r = reply_of(req, rdb::reply_size(RDB_SEEK), 0);
    return ok(l, r);
}

}  // namespace ztserver
