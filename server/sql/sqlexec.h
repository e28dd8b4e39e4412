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
bool leaf_value(const sql_node *n, Value *v);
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
// An operand or arithmetic expression.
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
