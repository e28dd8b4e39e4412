// CREATE TABLE, CREATE VIEW and DROP of either: the catalogue and the store's objects.
#include <algorithm>
#include <cstring>

#include "server/sql/sqlexec.h"

namespace ztserver::sqlexec {
namespace {

// Tables made by SQL start with room for 100 records; a view gets capacity 0 instead.
constexpr int32_t kSqlCapacity = 100;  // first capacity of a table made by SQL

// One column type name that SQL may use, mapped to the item type and length it becomes.
struct TypeName {
    const char *name;
    int32_t type;
    // "text" is a string with a fixed length of 256, so a length written after it is not used.
    int32_t len;  // 0: the length given (a string)
};
constexpr TypeName kTypes[] = {
    {"hex", HEX, 4},       {"int", INT, 4},       {"integer", INT, 4}, {"uint", UINT, 4},
    {"unsigned", UINT, 4}, {"float", FLOAT, 4},   {"real", FLOAT, 4},  {"long", LONG, 8},
    {"bigint", LONG, 8},   {"ulong", ULONG, 8},   {"char", STRING, 0}, {"varchar", STRING, 0},
    {"string", STRING, 0}, {"text", STRING, 256},
};

// Only opened tables count here. A select's result snapshot that shares the name does not keep the
// table from being dropped.
bool in_use(const std::string &name) REQUIRES(server_lock) {
    for (auto &t : g_server.tables)
        if (!t->result && t->name == name) return true;
    return false;
}

// The columns of a view: those of its first member, named apart.  Every member gives
// each column the same type; a string column is as long as its longest member's.
int view_items(const std::vector<Query> &queries, TableDef *def) {
    def->items = queries.front().def.items;
    for (const Query &q : queries) {
        if (q.def.items.size() != def->items.size()) return rdb::E_INVAL;
        for (std::size_t i = 0; i < def->items.size(); ++i) {
            rdb_item_t &item = def->items[i];
            const rdb_item_t &other = q.def.items[i];
            if (other.type != item.type) return rdb::E_INVAL;
            item.len = std::max(item.len, other.len);
        }
    }
    // Items are placed one after another behind the 12-byte record header. For example, string
    // members of length 10 and 20 give one column of length 20, sized by item_size(20).
    int32_t off = 12;
    for (std::size_t i = 0; i < def->items.size(); ++i) {
        rdb_item_t &item = def->items[i];
        // Duplicate names among the output columns are refused here with E_INVAL, not with
        // E_EXIST.
        for (std::size_t k = 0; k < i; ++k)
            if (std::strcmp(item.name, def->items[k].name) == 0) return rdb::E_INVAL;
        item.size = rdb::item_size(item.len);
        item.off = off;
        off += item.size;
    }
    // The record, header included, may not pass 1 MiB, the same bound as kMaxRecord.
    if (off > (1 << 20)) return rdb::E_INVAL;
    def->recsize = off;
    return 0;
}

}  // namespace

// Builds the definition column by column, each one placed at the running offset, then creates it
// in the store. The catalogue is updated only after the create has succeeded.
Outcome do_create_table(Link &l, const sql_node *n) {
    TableDef def;
    def.name = sql::leaf_text(n->left);
    if (!valid_name(def.name)) return failed(rdb::E_INVAL);
    if (name_taken(def.name)) return failed(rdb::E_EXIST);
    def.capacity = kSqlCapacity;
    std::vector<const sql_node *> elements;
    sql::chain_members(n->right, &elements);
    int32_t off = 12;
    for (const sql_node *e : elements) {
        sql::ColumnDef column;
        if (!sql::column_def(e, &column)) return failed(rdb::E_INVAL);
        rdb_item_t item{};
        const std::string &name = column.name;
        // Type names are matched in lower case, so "INT" and "int" both give INT. The lowered name
        // is also stored as the item's attr.
        const std::string type = lower(column.type);
        // The name must leave room for the terminating zero in item.name.
        if (name.empty() || name.size() >= sizeof item.name) return failed(rdb::E_INVAL);
        const TypeName *tn = nullptr;
        for (const TypeName &each : kTypes)
            if (type == each.name) tn = &each;
        if (tn == nullptr) return failed(rdb::E_INVAL);
        int32_t len = tn->len;
        if (len == 0) {
            // A string type without a length, such as a bare "char", is one byte long.
            len = column.sized ? column.length : 1;
            if (len <= 0 || len > 65536) return failed(rdb::E_INVAL);
        }
        for (const rdb_item_t &prev : def.items)
            if (name == prev.name) return failed(rdb::E_EXIST);
        std::strncpy(item.name, name.c_str(), sizeof item.name - 1);
        std::strncpy(item.attr, type.c_str(), sizeof item.attr - 1);
        item.type = tn->type;
        item.len = len;
        item.size = rdb::item_size(len);
        item.off = off;
        off += item.size;
        def.items.push_back(item);
    }
    // A table must have at least one column.
    if (def.items.empty() || off > (1 << 20)) return failed(rdb::E_INVAL);
    def.recsize = off;
    if (int code = write_statement(l, [&] { return l.session->create(&def); }); code != 0)
        return failed(code);
    note_definition(l, def.name, &def);
    return Outcome{};
}

// `kind` must match the catalogue entry, so DROP TABLE on a view, or DROP VIEW on a table, reports
// E_NOENT. A table that is open or read by a view is refused as busy.
Outcome do_drop(Link &l, const sql_node *n, const char *kind) {
    const TableRef def = find_named(sql::leaf_text(n->left));
    if (def == nullptr || def->kind != kind) return failed(rdb::E_NOENT);
    const std::string name = def->name;
    if (in_use(name) || read_by_a_view(*def)) return failed(rdb::E_TBUSY);
    if (int code = write_statement(l, [&] { return l.session->drop(name); }); code != 0)
        return failed(code);
    note_definition(l, name, nullptr);
    return Outcome{};
}

Outcome do_create_view(Link &l, const sql_node *n) {
    // Without a left node the name is empty, and valid_name decides what happens to it.
    const std::string name = n->left != nullptr ? sql::leaf_text(n->left->left) : std::string();
    if (!valid_name(name)) return failed(rdb::E_INVAL);
    if (name_taken(name)) return failed(rdb::E_EXIST);
    std::vector<const sql_node *> selects;
    sql::union_members(n->right, &selects);
    std::vector<Query> queries(selects.size());
    // The first member that cannot be built ends the statement with its code.
    for (std::size_t i = 0; i < selects.size(); ++i)
        if (int code = build_query(selects[i], &queries[i]); code != 0) return failed(code);
    TableDef def;
    def.name = name;
    def.kind = "VIEW";
    def.capacity = 0;
    if (int code = view_items(queries, &def); code != 0) return failed(code);
    // A view keeps no parameters: its constants are written into its SQL as literals.
    std::string inner;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::string sql = queries[i].sql;
        // Each SELECT's ORDER BY stays inside its own subquery.
        sql = "SELECT * FROM (" + sql + ") AS q" + std::to_string(i);
        std::string bound;
        std::size_t p = 0;
        // Each parameter replaces the next '?' after the previous one as an SQL literal. A member
        // with more parameters than '?' marks is refused.
        for (const Value &v : queries[i].t.params) {
            const std::size_t at = sql.find('?', p);
            if (at == std::string::npos) return failed(rdb::E_INVAL);
            bound += sql.substr(p, at - p) + g_server.store->literal_sql(v);
            p = at + 1;
        }
        bound += sql.substr(p);
        inner += (i == 0 ? "" : " UNION ALL ") + bound;
    }
    std::string cols;
    for (std::size_t i = 0; i < def.items.size(); ++i) cols += ", c" + std::to_string(i);
    // The view numbers its rows from 0 as slots and gives every row stat 1. It reads the columns
    // by the positional names c0, c1 and so on that build_query gives each member.
    def.view_sql = "SELECT row_number() OVER () - 1, 1" + cols + " FROM (SELECT * FROM (" + inner +
                   ") AS u) AS v";
    int code = write_statement(l, [&] { return l.session->create(&def); });
    if (code != 0) return failed(code);
    note_definition(l, name, &def);
    return Outcome{};
}

}  // namespace ztserver::sqlexec
