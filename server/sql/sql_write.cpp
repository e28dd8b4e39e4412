// INSERT, UPDATE and DELETE: values checked against the items they land in, and the
// records they touch marked busy for the other links.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "server/sql/sqlexec.h"

namespace ztserver::sqlexec {
namespace {

// An integral value of the text, or none (a text, or a number with a fraction: an
// integer column never takes a value it would have to change).
bool integral(const LeafValue &v, int64_t *out) {
    if (auto *x = std::get_if<int64_t>(&v)) {
        *out = *x;
        return true;
    }
    if (auto *d = std::get_if<double>(&v)) {
        if (!(*d >= -0x1p63 && *d < 0x1p63) || std::trunc(*d) != *d) return false;
        *out = static_cast<int64_t>(*d);
        return true;
    }
    return false;
}

// The values a numeric item of `type` holds: writes outside them fail rather than wrap.
// An unsigned 64-bit item holds more: constants above this range reach it whole, and
// computed values through the store's unsigned_bits_sql.
std::pair<int64_t, int64_t> range_of(int32_t type) {
    switch (type) {
        case INT:
            return {INT32_MIN, INT32_MAX};
        case HEX:
        case UINT:
            return {0, UINT32_MAX};
        case ULONG:
            return {0, INT64_MAX};
        default:
            return {INT64_MIN, INT64_MAX};
    }
}

int put_integer(uint8_t *at, const rdb_item_t &item, const LeafValue &v) {
    int64_t i = 0;
    const auto [lo, hi] = range_of(item.type);
    if (auto *u = std::get_if<Unsigned>(&v)) {
        if (item.type != ULONG || u->negative) return rdb::E_INVAL;
        port::put_le64(at, u->bits);
        return 0;
    }
    // A whole float above the signed range, as a computed one would land.
    if (auto *d = std::get_if<double>(&v); d != nullptr && item.type == ULONG && *d >= 0x1p63) {
        if (!(*d < 0x1p64)) return rdb::E_INVAL;
        port::put_le64(at, static_cast<uint64_t>(*d));
        return 0;
    }
    if (!integral(v, &i) || i < lo || i > hi) return rdb::E_INVAL;
    if (item.type == LONG || item.type == ULONG) {
        port::put_le64(at, static_cast<uint64_t>(i));
    } else {
        port::put_le32(at, static_cast<uint32_t>(i));
    }
    return 0;
}

// A value converted into the record field of `item`; "invalid argument" when it does not
// fit the item as it is.  A number written to a string item takes its text; a text is
// never read as a number.
int put_value(uint8_t *rec, const rdb_item_t &item, const LeafValue &v) {
    uint8_t *at = rec + item.off;
    switch (item.type) {
        case HEX:
        case INT:
        case UINT:
        case LONG:
        case ULONG:
            return put_integer(at, item, v);
        case FLOAT: {
            double d;
            if (auto *x = std::get_if<double>(&v)) {
                d = *x;
            } else if (auto *n = std::get_if<int64_t>(&v)) {
                d = static_cast<double>(*n);
            } else if (auto *u = std::get_if<Unsigned>(&v)) {
                d = u->number();
            } else {
                return rdb::E_INVAL;
            }
            if (!(std::fabs(d) <= FLT_MAX)) return rdb::E_INVAL;
            port::put_float(at, d == 0 ? 0.0f : static_cast<float>(d));  // no negative zero
            return 0;
        }
        case STRING: {
            const auto *text = std::get_if<std::string>(&v);
            const std::string s = text != nullptr ? *text : number_text(v);
            if (s.size() > static_cast<std::size_t>(item.len)) return rdb::E_INVAL;
            std::memcpy(at, s.data(), s.size());
            return 0;
        }
        default:
            return rdb::E_INVAL;
    }
}

// The condition under which column `col` holds a value that `item` cannot: an UPDATE
// computes its values inside the store, so they are checked where they land.
std::string misfit_sql(const rdb_item_t &item, const std::string &col) REQUIRES(server_lock) {
    // An unsigned 64-bit item gets its bits from unsigned_bits_sql, which checks its range:
    // every signed number is then the bits of a value it holds.
    const auto [lo, hi] = item.type == ULONG ? std::pair<int64_t, int64_t>{INT64_MIN, INT64_MAX}
                                             : range_of(item.type);
    return g_server.store->misfit_sql(item, col, lo, hi);
}

TableRef writable(const std::string &name, int *code) REQUIRES(server_lock) {
    TableRef def = find_named(name);
    if (def == nullptr) {
        *code = rdb::E_NOENT;
        return nullptr;
    }
    if (def->kind != "TABLE") {
        *code = rdb::E_INVAL;
        return nullptr;
    }
    return def;
}

}  // namespace

Outcome do_insert(Link &l, const sql_node *n) {
    int code = 0;
    sql::InsertParts parts;
    if (!sql::insert_parts(n, &parts)) return failed(rdb::E_INVAL);
    const TableRef read = writable(parts.table, &code);
    if (read == nullptr) return failed(code);
    // The store grows the capacity in this copy; the catalogue has it once stored.
    TableDef grown = *read;
    TableDef *def = &grown;
    std::vector<const sql_node *> names;
    sql::chain_members(parts.names, &names);
    std::vector<const sql_node *> vals;
    sql::chain_members(parts.values, &vals);
    std::vector<std::size_t> targets;
    if (names.empty()) {
        if (vals.size() != def->items.size()) return failed(rdb::E_INVAL);
        for (std::size_t i = 0; i < vals.size(); ++i) targets.push_back(i);
    } else {
        if (vals.size() != names.size()) return failed(rdb::E_INVAL);
        for (const sql_node *nm : names) {
            const std::string name = sql::leaf_text(nm);
            auto it = std::find_if(def->items.begin(), def->items.end(),
                                   [&](const rdb_item_t &item) { return name == item.name; });
            if (it == def->items.end()) return failed(rdb::E_ITEM);
            targets.push_back(static_cast<std::size_t>(it - def->items.begin()));
        }
    }
    Bytes rec(static_cast<std::size_t>(def->recsize), 0);
    for (std::size_t i = 0; i < vals.size(); ++i) {
        LeafValue v;
        if (!leaf_value(vals[i], &v)) return failed(rdb::E_INVAL);
        if (int c = put_value(rec.data(), def->items[targets[i]], v); c != 0) return failed(c);
    }
    std::vector<int64_t> slots;
    code = write_statement(l, [&] {
        if (int c = l.session->insert(def, rec.data(), 1, &slots); c != 0) return c;
        return l.session->touch(def->name, true);
    });
    if (code != 0) return failed(code);
    mark_busy(l, *def, slots, true);
    catalog_update(read, std::move(grown));
    Outcome o;
    o.rows = 1;
    return o;
}

// "invalid argument" when one of `slots` holds a value that `misfit` finds: the write

namespace {

// is then undone with its statement.
int check_fit(Session &s, const TableDef &table, const std::vector<int64_t> &slots,
              const std::string &misfit) REQUIRES(server_lock) {
    if (misfit.empty() || slots.empty()) return 0;
    const std::string sql =
        "SELECT 1 FROM " + data_table(table) + " WHERE slot = ? AND (" + misfit + ")";
    for (int64_t slot : slots)
        if (int c = s.query(sql, {slot}, [](Fields &) { return rdb::E_INVAL; }); c != 0) return c;
    return 0;
}

// "invalid argument" when a row the statement changes would get an integer value with a
// fraction (`fraction` over the rows of the table as s0, empty: nothing to check).
int check_fraction(Session &s, const TableDef &table, const std::string &fraction,
                   const std::vector<Value> &fraction_params, const std::string &cond,
                   const std::vector<Value> &where_params) REQUIRES(server_lock) {
    if (fraction.empty()) return 0;
    // Computed for each row the WHERE selects, and only there: a value computed for
    // another row, or before any row, may have none.
    std::vector<Value> params = fraction_params;
    params.insert(params.end(), where_params.begin(), where_params.end());
    return s.query("SELECT 1 FROM (SELECT (" + fraction + ") AS f FROM " + data_table(table) +
                       " AS s0" + (cond.empty() ? "" : " WHERE " + cond) +
                       " OFFSET 0) AS r WHERE r.f LIMIT 1",
                   params, [](Fields &) { return rdb::E_INVAL; });
}

// A computed `value` of kind `kind` as `item` keeps it: an unsigned 64-bit item its bits,
// a float item a wide integer as the float nearest to it.
std::string stored_sql(const rdb_item_t &item, const std::string &value, Kind kind)
    REQUIRES(server_lock) {
    if (item.type == ULONG) return g_server.store->unsigned_bits_sql(value);
    if (item.type == FLOAT && kind == Kind::wide) return g_server.store->wide_float_sql(value);
    return value;
}

// The value an UPDATE gives `item`: of the item's kind, a constant as INSERT would
// write it (*exact: checked here), anything else computed by the store.
int set_value(Translation &t, const rdb_item_t &item, const sql_node *n, std::string *out,
              Kind *kind, bool *exact) REQUIRES(server_lock) {
    LeafValue v;
    if (sql::is_leaf(n) && leaf_value(n, &v)) {
        std::vector<uint8_t> field(static_cast<std::size_t>(item.off + item.size), 0);
        if (int code = put_value(field.data(), item, v); code != 0) return code;
        t.params.push_back(item_value(item, field.data()));
        *out = "?";
        *exact = true;
        return 0;
    }
    if (int code = expr_sql(t, n, out, kind); code != 0) return code;
    return (item.type == STRING) == (*kind == Kind::text) ? 0 : rdb::E_INVAL;
}

}  // namespace

// UPDATE and DELETE: the slots they touch are found first, so that they can be marked
// busy for the other links while this link's transaction is open.
Outcome do_change(Link &l, const sql_node *n, bool update) {
    int code = 0;
    sql::ChangeParts parts;
    const bool shaped = sql::change_parts(n, &parts);
    const TableRef def = writable(parts.table, &code);
    if (def == nullptr) return failed(code);
    if (!shaped) return failed(rdb::E_INVAL);
    Translation t;
    t.sources.push_back(Source{def->name, def, "s0"});
    std::string assign;
    std::string misfit;    // true of a changed row that holds a value its item cannot
    std::string fraction;  // true of a row whose new integer value has a fraction
    std::vector<Value> fraction_params;
    if (update) {
        std::vector<const sql_node *> list;
        sql::chain_members(parts.sets, &list);
        for (const sql_node *s : list) {
            if (s->kind != SSET) return failed(rdb::E_INVAL);
            sql_node dot{};
            dot.kind = '.';
            dot.left = nullptr;
            dot.right = s->left;
            Column c;
            if (int e = resolve(t, &dot, &c); e != 0) return failed(e);
            std::string value;
            const std::size_t first_param = t.params.size();
            const rdb_item_t &item = def->items[c.index];
            bool exact = false;  // a constant already checked against the item
            Kind kind = Kind::integer;
            if (int e = set_value(t, item, s->right, &value, &kind, &exact); e != 0)
                return failed(e);
            const std::string col = "c" + std::to_string(c.index);
            assign += col + " = " + (exact ? value : stored_sql(item, value, kind)) + ", ";
            if (!exact) misfit += (misfit.empty() ? "(" : " OR (") + misfit_sql(item, col) + ")";
            // Only a float has a fraction to lose.
            const std::string frac =
                item.type == FLOAT || item.type == STRING || exact || kind != Kind::floating
                    ? std::string()
                    : g_server.store->fraction_sql(value);
            if (!frac.empty()) {
                fraction += (fraction.empty() ? "(" : " OR (") + frac + ")";
                fraction_params.insert(fraction_params.end(),
                                       t.params.begin() + static_cast<std::ptrdiff_t>(first_param),
                                       t.params.end());
            }
        }
        assign += "stat = stat | 2";
    }
    const std::vector<Value> set_params = t.params;
    std::string cond;
    if (parts.where != nullptr) {
        t.params.clear();
        if (int e = cond_sql(t, parts.where, &cond); e != 0) return failed(e);
    }
    const std::vector<Value> where_params = t.params;
    const std::string filter = cond.empty() ? "" : " WHERE " + cond;
    std::vector<int64_t> slots;
    int64_t changed = 0;
    code = write_statement(l, [&]() REQUIRES(server_lock) {
        Session &s = *l.session;
        if (int c = check_fraction(s, *def, fraction, fraction_params, cond, where_params); c != 0)
            return c;
        if (int c =
                s.query("SELECT slot FROM " + data_table(*def) + " AS s0" + filter, where_params,
                        [&](Fields &row) {
                            slots.push_back(row.i64(0));
                            return 0;
                        });
            c != 0)
            return c;
        const std::string sql = update
                                    ? "UPDATE " + data_table(*def) + " AS s0 SET " + assign + filter
                                    : "DELETE FROM " + data_table(*def) + " AS s0" + filter;
        std::vector<Value> params = set_params;
        params.insert(params.end(), where_params.begin(), where_params.end());
        if (int c = s.execute(sql, params, &changed); c != 0) return c;
        if (int c = check_fit(s, *def, slots, misfit); c != 0) return c;
        return changed > 0 ? l.session->touch(def->name, true) : 0;
    });
    if (code != 0) return failed(code == rdb::E_EXIST ? rdb::E_INVAL : code);
    mark_busy(l, *def, slots, false);
    Outcome o;
    o.rows = changed;
    return o;
}
}  // namespace ztserver::sqlexec
