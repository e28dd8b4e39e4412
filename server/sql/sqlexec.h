// What the statement translation shares: values of the text, the tables a statement
// names, the translation of conditions and expressions into SQL with bound parameters,
// queries, and the statements themselves, one group per file.  Internal to server/.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "server/state/server.h"
#include "sql/sql.h"

namespace ztserver::sqlexec {

using Value = SqlValue;

// ---------------------------------------------------------------------------------
// Names and values (sql_translate.cpp).

std::string lower(std::string s);
// Unquoted names of tables and views are found whatever their case: names are unique
// regardless of it.
// Null when there is none.
TableRef find_named(const std::string &name) REQUIRES(server_lock);
bool name_taken(const std::string &name) REQUIRES(server_lock);
// A constant beyond the signed 64-bit range, by its magnitude.
struct Unsigned {
    uint64_t bits;
    bool negative = false;  // its negative, below every integer item's range
    double number() const {
        return negative ? -static_cast<double>(bits) : static_cast<double>(bits);
    }
};
using LeafValue = std::variant<int64_t, double, std::string, Unsigned>;
// Whether `s` is strict UTF-8, as every text of a statement must be.
bool valid_utf8(const std::string &s);
// A constant of the text as it was written, and as it is bound (an Unsigned as the
// float it is near).
bool leaf_value(const sql_node *n, LeafValue *v);
bool leaf_value(const sql_node *n, Value *v);
// The text a number takes in a string item: an integer in decimal, a float in plain
// decimal with the fewest digits that read back as the same 32-bit float.
std::string number_text(const LeafValue &v);

// What a value is: numbers and texts never meet in a comparison or an assignment.  An
// integer meets a float as a 64-bit float.  A wide integer is one that may pass the
// signed 64-bit range: an unsigned 64-bit item, a constant above the signed range, or
// arithmetic with one of those; it compares exactly with every integer.
enum class Kind { integer, wide, floating, text };
inline bool numeric(Kind k) {
    return k != Kind::text;
}
// The name of a table's rows in the store's SQL.
inline std::string data_table(const TableDef &def) REQUIRES(server_lock) {
    return g_server.store->table_sql(def);
}

struct Source {
    std::string alias;      // as the statement names it
    TableRef def;           // held while the statement waits on the store
    std::string sql_alias;  // s0, s1 ...
};

struct Translation {
    std::vector<Source> sources;
    std::vector<Value> params;
};

struct Column {
    const Source *src;
    std::size_t index;
};

int resolve(const Translation &t, const sql_node *dot, Column *out) REQUIRES(server_lock);
std::string column_sql(const Column &c) REQUIRES(server_lock);
bool same_name(const std::string &a, const std::string &b);
Kind column_kind(const Column &c);
// An operand or arithmetic expression, and its kind.
int expr_sql(Translation &t, const sql_node *n, std::string *out, Kind *kind) REQUIRES(server_lock);
int expr_sql(Translation &t, const sql_node *n, std::string *out) REQUIRES(server_lock);
int cond_sql(Translation &t, const sql_node *n, std::string *out) REQUIRES(server_lock);
int add_source(Translation &t, const std::string &name, const std::string &alias)
    REQUIRES(server_lock);
std::string from_sql(const Translation &t) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Statements and their outcome.

struct Outcome {
    int code = 0;
    bool parked = false;
    int64_t rows = 0;
    bool result = false;  // a reply coded 5 has been sent
};

Outcome failed(int code);
// A write of one statement: its own transaction, or a savepoint inside the link's.
int write_statement(Link &l, const std::function<int()> &body) REQUIRES(server_lock);

// SELECT and its result tables (sql_select.cpp).
struct Query {
    Translation t;
    TableDef def;     // the result's items, laid out afresh
    std::string sql;  // SELECT slot, stat, values ... (slot and stat of the first source)
    // A select of one table in slot order can be read in slot ranges: `ranged_sql` is
    // `sql` for the slots between two more parameters (after the statement's own),
    // `bounds_sql` reads the table's least and greatest slot.  Empty for other selects.
    std::string ranged_sql;
    std::string bounds_sql;
};
int build_query(const sql_node *sel, Query *q) REQUIRES(server_lock);
Outcome do_select(Link &l, const Bytes &req, const sql_node *sel) REQUIRES(server_lock);

// CREATE and DROP of tables and views (sql_define.cpp).
Outcome do_create_table(Link &l, const sql_node *n) REQUIRES(server_lock);
Outcome do_drop(Link &l, const sql_node *n, const char *kind) REQUIRES(server_lock);
Outcome do_create_view(Link &l, const sql_node *n) REQUIRES(server_lock);

// INSERT, UPDATE and DELETE (sql_write.cpp).
Outcome do_insert(Link &l, const sql_node *n) REQUIRES(server_lock);
Outcome do_change(Link &l, const sql_node *n, bool update) REQUIRES(server_lock);

}  // namespace ztserver::sqlexec
