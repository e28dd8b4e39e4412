// SELECT: the query built from the statement's tree, run, and its rows kept as a result
// table (a snapshot) that the client reads with find.
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

#include "server/sql/sqlexec.h"

namespace ztserver::sqlexec {

namespace {

struct Out {
    Column col;
    std::string name;
};

// What ORDER BY names: an unqualified name is an output column's first, a column of
// the tables only when no output column has that name.
int order_target(const Translation &t, const std::vector<Out> &outs, const sql_node *dot,
                 Column *out) REQUIRES(server_lock) {
    if (dot != nullptr && dot->kind == '.' && sql::leaf_text(dot->left).empty()) {
        const std::string name = sql::leaf_text(dot->right);
        const Out *found = nullptr;
        for (const Out &o : outs) {
            if (o.name != name) continue;
            const bool same =
                found != nullptr && found->col.src == o.col.src && found->col.index == o.col.index;
            if (found != nullptr && !same) return rdb::E_ITEM;
            found = &o;
        }
        if (found != nullptr) {
            *out = found->col;
            return 0;
        }
    }
    return resolve(t, dot, out);
}

}  // namespace

int build_query(const sql_node *sel, Query *q) {
    sql::SelectParts parts;
    if (!sql::select_parts(sel, &parts)) return rdb::E_INVAL;
    std::vector<const sql_node *> tables;
    sql::chain_members(parts.tables, &tables);
    for (const sql_node *tn : tables) {
        sql::TableRef ref;
        if (!sql::table_ref(tn, &ref)) return rdb::E_INVAL;
        if (int code = add_source(q->t, ref.name, ref.alias); code != 0) return code;
    }
    // The select list: every item of every table, or the columns named.
    std::vector<Out> outs;
    if (parts.columns == nullptr) {
        for (const Source &s : q->t.sources)
            for (std::size_t i = 0; i < s.def->items.size(); ++i)
                outs.push_back(Out{Column{&s, i}, s.def->items[i].name});
    } else {
        std::vector<const sql_node *> list;
        sql::chain_members(parts.columns, &list);
        for (const sql_node *as : list) {
            if (as->kind != SAS) return rdb::E_INVAL;
            Column c;
            if (int code = resolve(q->t, as->left, &c); code != 0) return code;
            outs.push_back(Out{c, sql::leaf_text(as->right)});
        }
    }
    int32_t off = 12;
    std::string cols;
    for (const Out &o : outs) {
        rdb_item_t item = o.col.src->def->items[o.col.index];
        std::memset(item.name, 0, sizeof item.name);
        std::strncpy(item.name, o.name.c_str(), sizeof item.name - 1);
        item.off = off;
        off += item.size;
        q->def.items.push_back(item);
        // Named by position, so that a query read as a view's member is read by it.
        cols += ", " + column_sql(o.col) + " AS c" + std::to_string(q->def.items.size() - 1);
    }
    q->def.recsize = off;
    const Source &first = q->t.sources.front();
    const std::string slot = first.sql_alias + ".slot";
    const std::string from = " FROM " + from_sql(q->t);
    q->sql = "SELECT " + slot + ", " + first.sql_alias + ".stat" + cols + from;
    std::string cond;
    if (parts.where != nullptr) {
        if (int code = cond_sql(q->t, parts.where, &cond); code != 0) return code;
        q->sql += " WHERE " + cond;
    }
    if (q->t.sources.size() == 1 && first.def->kind == "TABLE" && parts.order == nullptr) {
        q->ranged_sql = q->sql + (cond.empty() ? " WHERE " : " AND ") + slot +
                        " BETWEEN ? AND ? ORDER BY " + slot;
        // Apart, each is read off the slot order's ends; together, by a scan of the table.
        q->bounds_sql =
            "SELECT (SELECT min(" + slot + ")" + from + "), (SELECT max(" + slot + ")" + from + ")";
    }
    std::string order_sql;
    if (parts.order != nullptr) {
        std::vector<const sql_node *> cols_of;
        sql::chain_members(parts.order, &cols_of);
        for (const sql_node *o : cols_of) {
            sql::OrderColumn oc;
            if (!sql::order_column(o, &oc)) return rdb::E_INVAL;
            Column c;
            if (int code = order_target(q->t, outs, oc.column, &c); code != 0) return code;
            const char *dir = oc.descending ? " DESC" : " ASC";
            // An unsigned 64-bit value above the signed range is kept as its (negative)
            // bits: those sort after every other.
            if (c.src->def->items[c.index].type == ULONG)
                order_sql += (order_sql.empty() ? "" : ", ") + std::string("(") + column_sql(c) +
                             " < 0)" + dir;
            order_sql += (order_sql.empty() ? "" : ", ") + column_sql(c) + dir;
        }
    }
    // Ties (and selects without an order) keep the order of the records.
    for (const Source &s : q->t.sources)
        order_sql += (order_sql.empty() ? "" : ", ") + s.sql_alias + ".slot";
    q->sql += " ORDER BY " + order_sql;
    return 0;
}

namespace {

// Fewer slots than this are read by one thread: starting a second costs more than it
// saves.
constexpr int64_t kSplitFromSlots = int64_t{1} << 16;

// A row kept as the next record of `records`, numbered from 0, as long as the records fit
// in room() bytes; a row past that is refused with "no memory" and *over set.
int keep_row(const Query &q, ResultRecords *records, const std::function<std::size_t()> &room,
             bool *over, Fields &st) {
    // The count is the capacity of the open reply.
    if (records->size() == INT32_MAX) return rdb::E_NOMEM;
    uint8_t *rec = records->next();
    if (rec == nullptr && records->grow(room())) rec = records->next();
    if (rec == nullptr) {
        *over = true;
        return rdb::E_NOMEM;
    }
    const bool join = q.t.sources.size() > 1;
    const int64_t slot = st.i64(0);
    const uint32_t stat = join ? 1u : static_cast<uint32_t>(st.i64(1));
    decode_record(q.def, st, 2, rec);
    const auto n = static_cast<int32_t>(records->size() - 1);
    rdb::put_rec_head(rec, rdb_rec_head_t{n, join ? n : static_cast<int32_t>(slot), stat});
    return 0;
}

// The least and greatest slot of the query's table (both 0 when it is empty); false when
// they cannot be read.
bool slot_bounds(Link &l, const Query &q, int64_t *lo, int64_t *hi) REQUIRES(server_lock) {
    return l.session->query(q.bounds_sql, {}, [&](Fields &st) {
        *lo = st.i64(0);
        *hi = st.i64(1);
        return 0;
    }) == 0;
}

// The statement's parameters, then the slots from `lo` to `hi`.
std::vector<Value> with_slots(const std::vector<Value> &params, int64_t lo, int64_t hi) {
    std::vector<Value> out;
    out.reserve(params.size() + 2);
    out.insert(out.end(), params.begin(), params.end());
    out.emplace_back(std::in_place_type<int64_t>, lo);
    out.emplace_back(std::in_place_type<int64_t>, hi);
    return out;
}

// A large select of one table in slot order, read in two halves at once: the lower one
// by the loop's thread on the link's session, the upper one by a thread of its own on the
// store's side reader, which the store gives only when it sees the same rows.  False when the
// select is not read so, or when a half failed or passed half the room: the caller then reads it
// whole, and the failure, if it is one, comes as it would have.
bool read_halves(Link &l, const Query &q, ResultRecords *records) REQUIRES(server_lock) {
    if (q.ranged_sql.empty()) return false;
    Session *side = g_server.store->side_reader(*l.session);
    int64_t lo = 0;
    int64_t hi = 0;
    if (side == nullptr || !slot_bounds(l, q, &lo, &hi) || hi - lo < kSplitFromSlots) return false;
    const int64_t mid = lo + (hi - lo) / 2;
    const std::size_t room = result_room(l);
    const std::vector<Value> lower_params = with_slots(q.t.params, INT64_MIN, mid);
    const std::vector<Value> upper_params = with_slots(q.t.params, mid + 1, INT64_MAX);
    ResultRecords upper(records->recsize());
    const std::function<std::size_t()> lower_room = [room] { return room / 2; };
    const std::function<std::size_t()> upper_room = [room] { return room - room / 2; };
    bool upper_over = false;
    int upper_code = 0;
    std::jthread helper;
    try {
        helper = std::jthread([&] {
            try {
                upper_code = side->query(q.ranged_sql, upper_params, [&](Fields &st) {
                    return keep_row(q, &upper, upper_room, &upper_over, st);
                });
            } catch (const std::bad_alloc &) {
                upper_code = rdb::E_NOMEM;
            }
        });
    } catch (const std::system_error &) {
        return false;  // no thread to be had: read by this one alone
    }
    bool lower_over = false;
    const int code = l.session->query(q.ranged_sql, lower_params, [&](Fields &st) {
        return keep_row(q, records, lower_room, &lower_over, st);
    });
    helper.join();
    if (code != 0 || upper_code != 0 || records->size() + upper.size() > INT32_MAX) {
        records->clear();
        return false;
    }
    const int64_t first = records->size();
    upper.each([first](uint8_t *rec, int64_t i) {
        rdb_rec_head_t head = rdb::get_rec_head(rec);
        head.rel = static_cast<int32_t>(first + i);
        rdb::put_rec_head(rec, head);
    });
    records->append(std::move(upper));
    return true;
}

// The records of a result, refused with "no memory" as soon as they would pass what
// results may hold.  Each row is decoded where it is kept.
int run_query(Link &l, Query &q, ResultRecords *records) REQUIRES(server_lock) {
    if (read_halves(l, q, records)) return 0;
    // Rows come once the store's wait is over: under the lock again, so the room is
    // what it is when a row needs it.
    const std::function<std::size_t()> room = [&]()
                                                  REQUIRES(server_lock) { return result_room(l); };
    bool over = false;
    const int code = l.session->query(
        q.sql, q.t.params, [&](Fields &st) { return keep_row(q, records, room, &over, st); });
    if (over)
        log_line(LogKind::server, "limit reached: a result of %zu bytes refused, %s",
                 records->bytes() + records->recsize(), link_text(l).c_str());
    return code;
}

}  // namespace

Outcome do_select(Link &l, const Bytes &req, const sql_node *sel) {
    Query q;
    if (int code = build_query(sel, &q); code != 0) return failed(code);
    auto snapshot = std::make_unique<OpenTable>();
    snapshot->records = ResultRecords(static_cast<std::size_t>(q.def.recsize));
    // Inside a transaction a query that fails undoes nothing but itself: the store may
    // otherwise hold the whole transaction failed.
    const auto body = [&]() REQUIRES(server_lock) { return run_query(l, q, &snapshot->records); };
    if (int code = l.in_txn ? write_statement(l, body) : body(); code != 0) return failed(code);
    snapshot->records.seal();
    result_charge(l, *snapshot, snapshot->records.bytes());
    snapshot->result = true;
    TableDef def = q.def;
    def.capacity = static_cast<int32_t>(snapshot->records.size());
    snapshot->def = std::make_shared<const TableDef>(std::move(def));
    snapshot->addr = addr_new(ObjKind::table, RDB_TABLE_DUMP_SIZE);
    OpenTable *t = snapshot.get();
    g_server.tables.push_back(std::move(snapshot));
    auto user = std::make_unique<User>();
    user->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    user->link = &l;
    user->table = t;
    User *u = user.get();
    g_server.users[u->addr] = std::move(user);
    t->users.push_back(u);
    l.users.push_back(u);
    Bytes r = open_reply(req, *u, *t->def, t->def->capacity, t->records.size());
    send(l, r);
    Outcome o;
    o.result = true;
    return o;
}

}  // namespace ztserver::sqlexec
