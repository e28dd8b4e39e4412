// Statement lists (request 37): parsed with the suite's own SQL front end and executed
// statement by statement by translating each parse tree into SQLite statements.  Every
// value of the text reaches SQLite as a bound parameter and every name is looked up in
// the catalogue first, so the SQL that SQLite sees names only our own columns (c0 ...)
// and tables (d_...).  One reply per statement; the list stops at the first failure.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <variant>

#include "server/server.h"
#include "server/store.h"
#include "sql/sql.h"

namespace ztserver {
namespace {

// Tables made by CREATE TABLE start with room for 100 records; an INSERT may change `capacity`
// (do_insert puts the old value back if the write fails).
constexpr int32_t kSqlCapacity = 100;  // first capacity of a table made by SQL

using Value = std::variant<int64_t, double, std::string>;

// A leaf holds a constant or a name; every other node kind is an operator or a clause.
bool is_leaf(const sql_node *n) {
    return n != nullptr && n->kind == TLEAF;
}
// Empty for a non-leaf, a non-string leaf or a null text, so callers treat "absent" and "empty"
// the same (add_source then uses the table name as the alias).
std::string text_of(const sql_node *n) {
    return is_leaf(n) && (n->vtype == VSTRING || n->vtype == VSTRING_ALLOC) && n->value.text
               ? std::string(n->value.text)
               : std::string();
}
// Bytes go through unsigned char so that bytes above 127 stay in the range std::tolower accepts.
std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The members of a left-leaning SNODE chain, in order.  The spine is walked without
// recursion: a list of statements is as long as its text allows.
void chain(const sql_node *n, std::vector<const sql_node *> *out) {
    // Right members are collected on the way down and emitted in reverse. For SNODE(SNODE(a, b),
    // c) this gives rights = [c, b] and leaves n = a, so the output is a, b, c.
    std::vector<const sql_node *> rights;
    // A right member that is itself an SNODE chain is flattened by the recursive call below; only
    // the left spine is walked by the loop.
    for (; n != nullptr && n->kind == SNODE; n = n->left) rights.push_back(n->right);
    if (n != nullptr) out->push_back(n);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) chain(*it, out);
}

// Unquoted names of tables and views are found whatever their case: names are unique
// regardless of it.
std::map<std::string, TableDef>::iterator find_named(const std::string &name) {
    // An exact match is looked up first; the case-insensitive linear scan only runs when it fails.
    auto it = g_server.catalog.find(name);
    if (it != g_server.catalog.end()) return it;
    // Returns the first case-insensitive match in map order, or end() when there is none.
    return std::find_if(g_server.catalog.begin(), g_server.catalog.end(), [&](const auto &entry) {
        return strcasecmp(entry.first.c_str(), name.c_str()) == 0;
    });
}
bool name_taken(const std::string &name) {
    return find_named(name) != g_server.catalog.end();
}

// Leaves that are not constants (such as names) return false, and callers report "invalid
// argument".
bool leaf_value(const sql_node *n, Value *v) {
    if (!is_leaf(n)) return false;
    switch (n->vtype) {
        case VLONG:
        case VULONG:
            *v = n->value.lng;
            return true;
        // Binary and boolean constants are both read from `value.bin` and bound as integers.
        case VBIN:
        case VBOOL:
            *v = int64_t{n->value.bin};
            return true;
        // A float constant is widened to double; binding it as a double keeps its exact value.
        case VFLOAT:
            *v = static_cast<double>(n->value.flt);
            return true;
        case VSTRING:
        case VSTRING_ALLOC:
            *v = text_of(n);
            return true;
        default:
            return false;
    }
}

// Placeholders are numbered from 1, so params[i] fills the (i + 1)th '?'; the vector must be in
// the order the '?'s appear in the SQL.
void bind_all(Stmt &st, const std::vector<Value> &params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (auto *l = std::get_if<int64_t>(&params[i])) {
            st.bind(at, *l);
        } else if (auto *d = std::get_if<double>(&params[i])) {
            st.bind_double(at, *d);
        } else {
            st.bind(at, std::get<std::string>(params[i]));
        }
    }
}

// ---------------------------------------------------------------------------------
// Name resolution.

struct Source {
    std::string alias;  // as the statement names it
    // Points into a catalogue entry, or into the table definition in do_change; a map entry stays
    // put until it is erased.
    const TableDef *def;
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

// `dot` is a '.' node: its left is the table name or alias (may be absent) and its right the item
// name.
int resolve(const Translation &t, const sql_node *dot, Column *out) {
    if (dot == nullptr || dot->kind != '.') return rdb::E_INVAL;
    const std::string table = text_of(dot->left);
    const std::string name = text_of(dot->right);
    for (const Source &s : t.sources) {
        // Without a table part, the first source in FROM order that has the item wins, so a name
        // shared by two tables resolves to the earlier one. Aliases and item names are compared
        // exactly, case included.
        if (!table.empty() && s.alias != table) continue;
        for (std::size_t i = 0; i < s.def->items.size(); ++i) {
            if (name == s.def->items[i].name) {
                *out = Column{&s, i};
                return 0;
            }
        }
    }
    // No source has the item, or the named alias is not in FROM.
    return rdb::E_ITEM;
}

// For example Column{source s1, index 3} becomes "s1.c3": the store's columns are named by item
// position, not by item name.
std::string column_sql(const Column &c) {
    return c.src->sql_alias + ".c" + std::to_string(c.index);
}

// An operand or arithmetic expression.
int expr_sql(Translation &t, const sql_node *n, std::string *out) {
    // A null operand is possible when a malformed tree reaches here; it is refused rather than
    // dereferenced.
    if (n == nullptr) return rdb::E_INVAL;
    if (n->kind == '.') {
        Column c;
        if (int code = resolve(t, n, &c); code != 0) return code;
        *out = column_sql(c);
        return 0;
    }
    // A constant never appears in the SQL text: it is pushed onto the parameters and replaced by
    // '?'. Pushing in the order of the text keeps each value matched to its placeholder.
    if (is_leaf(n)) {
        Value v;
        if (!leaf_value(n, &v)) return rdb::E_INVAL;
        t.params.push_back(v);
        *out = "?";
        return 0;
    }
    const char *op = nullptr;
    switch (n->kind) {
        case '+':
            op = " + ";
            break;
        case '-':
            op = " - ";
            break;
        case '*':
            op = " * ";
            break;
        case '/':
            op = " / ";
            break;
        default:
            return rdb::E_INVAL;
    }
    std::string left, right;
    // A '-' node with no left operand is unary minus.
    if (n->left == nullptr && n->kind == '-') {
        if (int code = expr_sql(t, n->right, &right); code != 0) return code;
        *out = "(-" + right + ")";
        return 0;
    }
    if (int code = expr_sql(t, n->left, &left); code != 0) return code;
    if (int code = expr_sql(t, n->right, &right); code != 0) return code;
    *out = "(" + left + op + right + ")";
    return 0;
}

int cond_sql(Translation &t, const sql_node *n, std::string *out);

// The terms of a chain of one connective, in order: a OR b OR c parses as ((a OR b) OR c).
void terms_of(const sql_node *n, int kind, std::vector<const sql_node *> *out) {
    // Same walk as chain(), but it stops at the first node of another kind. For ((a OR b) OR c) it
    // yields a, b, c.
    std::vector<const sql_node *> rights;
    for (; n != nullptr && n->kind == kind; n = n->left) rights.push_back(n->right);
    // The leftmost term is pushed even when null; cond_sql then refuses it.
    out->push_back(n);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) terms_of(*it, kind, out);
}

// Terms [from, to) joined in balanced halves, so that SQLite's parser and expression
// tree stay shallow however many terms a condition has.
std::string join_balanced(const std::vector<std::string> &terms, std::size_t from, std::size_t to,
                          const char *op) {
    // Needs at least one term (to > from); connective_sql always has at least one, because
    // terms_of pushes the leftmost.
    if (to - from == 1) return terms[from];
    // For 5 terms: [0,5) splits at 2 into [0,2) and [2,5), and [2,5) splits at 3. The result is
    // ((t0 OR t1) OR (t2 OR (t3 OR t4))), with depth 3 instead of 4.
    const std::size_t mid = from + (to - from) / 2;
    return "(" + join_balanced(terms, from, mid, op) + op + join_balanced(terms, mid, to, op) + ")";
}

// AND and OR are associative, so regrouping the terms in balanced halves does not change the
// result.
int connective_sql(Translation &t, const sql_node *n, std::string *out) {
    std::vector<const sql_node *> members;
    terms_of(n, n->kind, &members);
    std::vector<std::string> terms(members.size());
    // Parameters are bound in the order of the terms, which is the order of the text.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (int code = cond_sql(t, members[i], &terms[i]); code != 0) return code;
    *out = join_balanced(terms, 0, terms.size(), n->kind == SOR ? " OR " : " AND ");
    return 0;
}

// Each case emits its parameters in the same order as its placeholders appear in the returned SQL.
int cond_sql(Translation &t, const sql_node *n, std::string *out) {
    if (n == nullptr) return rdb::E_INVAL;
    std::string left, right;
    switch (n->kind) {
        case SOR:
        case SAND:
            return connective_sql(t, n, out);
        case SLIKE:
        case SNOTLIKE: {
            if (int code = expr_sql(t, n->left, &left); code != 0) return code;
            const sql_node *esc = n->right;
            if (esc == nullptr || esc->kind != SESCAPE) return rdb::E_INVAL;
            // The pattern is bound as text whatever kind of leaf it is; a non-text leaf gives an
            // empty pattern.
            t.params.push_back(text_of(esc->left));
            std::string sql = "(" + left + (n->kind == SLIKE ? " LIKE ?" : " NOT LIKE ?");
            if (esc->right != nullptr) {
                const std::string e = text_of(esc->right);
                // An escape must be exactly one character. An empty escape text, which is what a
                // non-string leaf gives, is refused here.
                if (e.size() != 1) return rdb::E_INVAL;
                t.params.push_back(e);
                sql += " ESCAPE ?";
            }
            *out = sql + ")";
            return 0;
        }
        default:
            break;
    }
    const char *op = nullptr;
    // The numeric (S...) and string (STR_...) forms of each comparison become the same SQL
    // operator; SQLite compares by the types of the bound values.
    switch (n->kind) {
        case SEQ:
        case STR_EQ:
            op = " = ";
            break;
        case SNE:
        case STR_NE:
            op = " <> ";
            break;
        case SLT:
        case STR_LT:
            op = " < ";
            break;
        case SGT:
        case STR_GT:
            op = " > ";
            break;
        case SLE:
        case STR_LE:
            op = " <= ";
            break;
        case SGE:
        case STR_GE:
            op = " >= ";
            break;
        default:
            return rdb::E_INVAL;
    }
    // The left operand is translated before the right, matching the order of the two placeholders
    // in the output.
    if (int code = expr_sql(t, n->left, &left); code != 0) return code;
    if (int code = expr_sql(t, n->right, &right); code != 0) return code;
    *out = "(" + left + op + right + ")";
    return 0;
}

// Unknown names fail with E_NOENT. The alias defaults to the name as written, not as catalogued,
// so resolve() must match that spelling.
int add_source(Translation &t, const std::string &name, const std::string &alias) {
    auto it = find_named(name);
    if (it == g_server.catalog.end()) return rdb::E_NOENT;
    // sql_alias follows the source's position: the first source is s0, the second s1, and so on.
    t.sources.push_back(
        Source{alias.empty() ? name : alias, &it->second, "s" + std::to_string(t.sources.size())});
    return 0;
}

// Sources are joined with commas, which is a cross product; any join condition must come from the
// WHERE clause.
std::string from_sql(const Translation &t) {
    std::string out;
    for (const Source &s : t.sources) {
        if (!out.empty()) out += ", ";
        // For example "<store table> AS s0, <store table> AS s1", with the store's name for each
        // table's rows.
        out += data_table(s.def->name) + " AS " + s.sql_alias;
    }
    return out;
}

// ---------------------------------------------------------------------------------
// SELECT.

struct Query {
    Translation t;
    TableDef def;     // the result's items, laid out afresh
    std::string sql;  // SELECT slot, stat, values ... (slot and stat of the first source)
};

// The tree has the shape SSELECT(list, SNODE(SFROM, rest)) or SSELECT(list, SFROM). `rest` is
// SNODE(SWHERE, order), a bare SWHERE, or a bare order clause.
int build_query(const sql_node *sel, Query *q) {
    if (sel == nullptr || sel->kind != SSELECT || sel->left == nullptr) return rdb::E_INVAL;
    const sql_node *from = sel->right;
    const sql_node *where = nullptr;
    const sql_node *order = nullptr;
    // Without a WHERE or ORDER BY, sel->right is the SFROM node itself.
    if (from != nullptr && from->kind == SNODE) {
        const sql_node *rest = from->right;
        from = from->left;
        if (rest != nullptr && rest->kind == SNODE) {
            where = rest->left;
            order = rest->right;
        } else if (rest != nullptr && rest->kind == SWHERE) {
            where = rest;
        } else {
            order = rest;
        }
    }
    // A select with no FROM is refused.
    if (from == nullptr || from->kind != SFROM) return rdb::E_INVAL;
    std::vector<const sql_node *> tables;
    chain(from->left, &tables);
    for (const sql_node *tn : tables) {
        // Each FROM member must be a 'T' node of (name, optional alias).
        if (tn->kind != 'T') return rdb::E_INVAL;
        if (int code = add_source(q->t, text_of(tn->left), text_of(tn->right)); code != 0)
            return code;
    }
    // The select list: every item of every table, or the columns named.
    struct Out {
        Column col;
        std::string name;
    };
    std::vector<Out> outs;
    // A null list under the select node means '*': every item of every source, in FROM order.
    if (sel->left->left == nullptr) {
        for (const Source &s : q->t.sources)
            for (std::size_t i = 0; i < s.def->items.size(); ++i)
                outs.push_back(Out{Column{&s, i}, s.def->items[i].name});
    } else {
        std::vector<const sql_node *> list;
        chain(sel->left->left, &list);
        for (const sql_node *as : list) {
            if (as->kind != SAS) return rdb::E_INVAL;
            Column c;
            if (int code = resolve(q->t, as->left, &c); code != 0) return code;
            outs.push_back(Out{c, text_of(as->right)});
        }
    }
    // Result items are laid out from offset 12, as CREATE TABLE lays out its items. Each item
    // takes the size of its source item.
    int32_t off = 12;
    std::string cols;
    for (const Out &o : outs) {
        // The source item is copied so that type, length and size carry over; only the name and
        // offset change.
        rdb_item_t item = o.col.src->def->items[o.col.index];
        // The name buffer is cleared before the copy, so a shorter alias leaves no trace of the
        // source name. strncpy into size - 1 keeps it terminated.
        std::memset(item.name, 0, sizeof item.name);
        std::strncpy(item.name, o.name.c_str(), sizeof item.name - 1);
        item.off = off;
        off += item.size;
        q->def.items.push_back(item);
        cols += ", " + column_sql(o.col);
    }
    // For example, an INT item (size s1) then a STRING item (size s2) give recsize 12 + s1 + s2.
    q->def.recsize = off;
    // Column 0 and 1 of the result are the first source's slot and stat; run_query reads items
    // from column 2.
    const Source &first = q->t.sources.front();
    q->sql = "SELECT " + first.sql_alias + ".slot, " + first.sql_alias + ".stat" + cols + " FROM " +
             from_sql(q->t);
    // `where` is the SWHERE node; its left child is the condition.
    if (where != nullptr) {
        std::string cond;
        if (int code = cond_sql(q->t, where->left, &cond); code != 0) return code;
        q->sql += " WHERE " + cond;
    }
    std::string order_sql;
    if (order != nullptr) {
        std::vector<const sql_node *> cols_of;
        chain(order->left, &cols_of);
        for (const sql_node *o : cols_of) {
            // Each ORDER BY member is an 'O' node of (column, direction leaf).
            if (o->kind != 'O') return rdb::E_INVAL;
            Column c;
            if (int code = resolve(q->t, o->left, &c); code != 0) return code;
            // A missing or non-leaf direction means ascending.
            const bool desc = is_leaf(o->right) && o->right->value.bin == SDESC;
            order_sql +=
                (order_sql.empty() ? "" : ", ") + column_sql(c) + (desc ? " DESC" : " ASC");
        }
    }
    // Ties (and selects without an order) keep the order of the records.
    for (const Source &s : q->t.sources)
        order_sql += (order_sql.empty() ? "" : ", ") + s.sql_alias + ".slot";
    // There is always an ORDER BY, because the slot keys are appended even when no order was
    // given. Example: ORDER BY b DESC over s0, s1 gives "s0.c1 DESC, s0.slot, s1.slot".
    q->sql += " ORDER BY " + order_sql;
    return 0;
}

// The rows of a result, refused with "no memory" as soon as they would pass what results
// may hold; *bytes is what they cost.
int run_query(Link &l, Query &q, std::vector<Row> *rows, std::size_t *bytes) {
    // Parameters are bound in the order build_query pushed them: constants of WHERE only, since
    // the select list and ORDER BY name columns only.
    Stmt st;
    if (int code = st.prepare(l.db, q.sql); code != 0) return code;
    bind_all(st, q.t.params);
    // A join's rows have no single source record, so each gets stat 1 and its position in the
    // result as its slot.
    const bool join = q.t.sources.size() > 1;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        Row row;
        row.slot = st.i64(0);
        // For a single source, stat is the record's own stat column; a join reports 1.
        row.stat = join ? 1u : static_cast<uint32_t>(st.i64(1));
        decode_row(q.def, st, 2, &row);
        const auto n = static_cast<int32_t>(rows->size());
        // The record head holds the row's index in the result, the slot (the index again for a
        // join) and stat.
        rdb::put_rec_head(row.record.data(),
                          rdb_rec_head_t{n, join ? n : static_cast<int32_t>(row.slot), row.stat});
        *bytes += row_cost(row);
        // Checked after each row, so a result stops at the first row that would pass the link's
        // limit, before it is kept.
        if (!result_fits(l, *bytes)) return rdb::E_NOMEM;
        rows->push_back(std::move(row));
    }
    // SQLITE_DONE means every row was read; any other step code becomes an error code.
    return rc == SQLITE_DONE ? 0 : sqlite_code(rc);
}

// ---------------------------------------------------------------------------------
// Statements.

struct Outcome {
    // Zero on success; set only when parked is false.
    int code = 0;
    // True when the store was busy: the statement is to be retried later, not failed.
    bool parked = false;
    // Rows affected, reported in the statement's reply.
    int64_t rows = 0;
    bool result = false;  // a reply coded 5 has been sent
};

// kBusy parks the statement with code 0, and execute_sql then stops the list there. Every other
// code, zero included, is returned as the outcome's code, so failed(0) is a success.
Outcome failed(int code) {
    Outcome o;
    if (code == kBusy) {
        o.parked = true;
    } else {
        o.code = code;
    }
    return o;
}

// The result is materialised whole before any reply. It becomes a read-only open table with one
// user for this link, and the open reply is the statement's only reply.
Outcome do_select(Link &l, const Bytes &req, const sql_node *sel) {
    Query q;
    if (int code = build_query(sel, &q); code != 0) return failed(code);
    // The snapshot is charged to the link with the cost counted row by row in run_query.
    auto snapshot = std::make_unique<OpenTable>();
    std::size_t bytes = 0;
    if (int code = run_query(l, q, &snapshot->rows, &bytes); code != 0) return failed(code);
    result_charge(l, *snapshot, bytes);
    snapshot->result = true;
    snapshot->def = q.def;
    // Capacity equals the row count: a result table holds exactly its rows.
    snapshot->def.capacity = static_cast<int32_t>(snapshot->rows.size());
    snapshot->addr = addr_new(ObjKind::table, RDB_TABLE_DUMP_SIZE);
    OpenTable *t = snapshot.get();
    g_server.tables.push_back(std::move(snapshot));
    // The user ties the snapshot to this link. It is registered globally by address and listed
    // both on the table and on the link.
    auto user = std::make_unique<User>();
    user->addr = addr_new(ObjKind::user, RDB_USER_SIZE);
    user->link = &l;
    user->table = t;
    User *u = user.get();
    g_server.users[u->addr] = std::move(user);
    t->users.push_back(u);
    l.users.push_back(u);
    // The open reply carries the result's layout and row count, so the client reads the rows as it
    // would an opened table.
    Bytes r = open_reply(req, *u, t->def, t->def.capacity, static_cast<int64_t>(t->rows.size()));
    send(l, r);
    Outcome o;
    // result = true tells execute_sql this statement already replied.
    o.result = true;
    return o;
}

// Maps a declared type name (compared in lower case) to an item type and its length.
struct TypeName {
    const char *name;
    int32_t type;
    // A length of 0 means the declaration gives it. "text" alone has a fixed length of 256.
    int32_t len;  // 0: the length given (a string)
};
// Lookup is by exact lower-case name; a type not in this table is refused.
constexpr TypeName kTypes[] = {
    {"hex", HEX, 4},       {"int", INT, 4},       {"integer", INT, 4}, {"uint", UINT, 4},
    {"unsigned", UINT, 4}, {"float", FLOAT, 4},   {"real", FLOAT, 4},  {"long", LONG, 8},
    {"bigint", LONG, 8},   {"ulong", ULONG, 8},   {"char", STRING, 0}, {"varchar", STRING, 0},
    {"string", STRING, 0}, {"text", STRING, 256},
};

// body runs only when write_begin succeeded. write_end receives body's code (or write_begin's), so
// it can commit or undo the write accordingly.
int write_statement(Link &l, const std::function<int()> &body) {
    int code = write_begin(l);
    if (code == 0) code = body();
    return write_end(l, code);
}

// The catalogue changes only after the store's create succeeded, so a failed create leaves no
// catalogue entry.
Outcome do_create_table(Link &l, const sql_node *n) {
    TableDef def;
    def.name = text_of(n->left);
    // Name checks come before item checks, so an existing name fails with E_EXIST whatever the
    // columns.
    if (!valid_name(def.name)) return failed(rdb::E_INVAL);
    if (name_taken(def.name)) return failed(rdb::E_EXIST);
    def.capacity = kSqlCapacity;
    std::vector<const sql_node *> elements;
    chain(n->right, &elements);
    // Items start after the 12-byte head; each offset is the previous offset plus its size.
    int32_t off = 12;
    for (const sql_node *e : elements) {
        if (e->kind != 'E' || e->right == nullptr || e->right->kind != 'T')
            return failed(rdb::E_INVAL);
        rdb_item_t item{};
        const std::string name = text_of(e->left);
        const std::string type = lower(text_of(e->right->left));
        // The name must fit the item's name buffer with its terminator.
        if (name.empty() || name.size() >= sizeof item.name) return failed(rdb::E_INVAL);
        const TypeName *tn = nullptr;
        // The table has no duplicate names, so at most one entry matches.
        for (const TypeName &each : kTypes)
            if (type == each.name) tn = &each;
        if (tn == nullptr) return failed(rdb::E_INVAL);
        int32_t len = tn->len;
        if (len == 0) {
            // A string type without a length gets 1, e.g. "char" alone. An explicit length must be
            // 1..65536.
            len = is_leaf(e->right->right) ? e->right->right->value.bin : 1;
            if (len <= 0 || len > 65536) return failed(rdb::E_INVAL);
        }
        // Item names must differ exactly, case included; a repeat fails with E_EXIST.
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
    // A table needs at least one item, and a record may take at most 1 MiB (1 << 20 bytes).
    if (def.items.empty() || off > (1 << 20)) return failed(rdb::E_INVAL);
    def.recsize = off;
    if (int code = write_statement(l, [&] { return table_create(l.db, &def); }); code != 0)
        return failed(code);
    // Keyed by the name as written.
    g_server.catalog[def.name] = def;
    return Outcome{};
}

// Result snapshots are skipped: a select's snapshot holds its rows and keeps no hold on the table.
bool in_use(const std::string &name) {
    for (auto &t : g_server.tables)
        if (!t->result && t->name == name) return true;
    return false;
}

// `kind` is "TABLE" or "VIEW". DROP TABLE on a view (or the reverse) fails as if there were no
// such name.
Outcome do_drop(Link &l, const sql_node *n, const char *kind) {
    auto it = find_named(text_of(n->left));
    if (it == g_server.catalog.end() || it->second.kind != kind) return failed(rdb::E_NOENT);
    // The catalogue's own spelling is kept, since the lookup may have matched the name in another
    // case.
    const std::string name = it->first;
    // A table still open on any link cannot be dropped.
    if (in_use(name)) return failed(rdb::E_TBUSY);
    if (int code = write_statement(l, [&] { return table_drop(l.db, name); }); code != 0)
        return failed(code);
    g_server.catalog.erase(name);
    return Outcome{};
}

// A view is stored as SQL and not as records. Each SELECT in a UNION is built as a query, its
// parameters are written into it as literals, and the whole becomes a CREATE VIEW in the store.
Outcome do_create_view(Link &l, const sql_node *n) {
    const std::string name = n->left != nullptr ? text_of(n->left->left) : std::string();
    if (!valid_name(name)) return failed(rdb::E_INVAL);
    if (name_taken(name)) return failed(rdb::E_EXIST);
    std::vector<const sql_node *> selects;
    const sql_node *body = n->right;
    // SUNION(first, rest) where rest is a select or another SUNION chain.
    std::function<void(const sql_node *)> flatten = [&](const sql_node *x) {
        // Flattening left before right keeps the SELECTs in the order of the text.
        if (x != nullptr && x->kind == SUNION) {
            flatten(x->left);
            flatten(x->right);
        } else {
            selects.push_back(x);
        }
    };
    flatten(body);
    // Every select must build; the first failure fails the statement.
    std::vector<Query> queries(selects.size());
    for (std::size_t i = 0; i < selects.size(); ++i)
        if (int code = build_query(selects[i], &queries[i]); code != 0) return failed(code);
    TableDef def;
    def.name = name;
    def.kind = "VIEW";
    def.capacity = 0;
    // The view takes its names and layout from the first select. The others need only the same
    // number of items.
    def.items = queries.front().def.items;
    def.recsize = queries.front().def.recsize;
    // Only the item count is compared; the item types of later selects are not.
    for (const Query &q : queries)
        if (q.def.items.size() != def.items.size()) return failed(rdb::E_INVAL);
    // A view keeps no parameters: its constants are written into its SQL as literals.
    std::string inner;
    // Each '?' is replaced by the next parameter in order, which is the order the query pushed
    // them.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        std::string sql = queries[i].sql;
        // Each SELECT's ORDER BY stays inside its own subquery.
        sql = "SELECT * FROM (" + sql + ")";
        std::string bound;
        std::size_t p = 0;
        for (const Value &v : queries[i].t.params) {
            // The search starts after the previous replacement, so the nth '?' gets the nth
            // parameter. A missing '?' fails the statement.
            const std::size_t at = sql.find('?', p);
            if (at == std::string::npos) return failed(rdb::E_INVAL);
            std::string lit;
            if (auto *x = std::get_if<int64_t>(&v)) {
                lit = std::to_string(*x);
            } else if (auto *d = std::get_if<double>(&v)) {
                char buf[64];
                // %.17g prints enough digits to read back as the same double.
                std::snprintf(buf, sizeof buf, "%.17g", *d);
                lit = buf;
            } else {
                lit = "'";
                // Quotes inside a text are doubled, e.g. O'Neil becomes 'O''Neil'.
                for (char c : std::get<std::string>(v)) {
                    if (c == '\'') lit += '\'';
                    lit += c;
                }
                lit += "'";
            }
            bound += sql.substr(p, at - p) + lit;
            p = at + 1;
        }
        bound += sql.substr(p);
        // UNION ALL keeps duplicate rows and the rows of each select in turn.
        inner += (i == 0 ? "" : " UNION ALL ") + bound;
    }
    std::string cols;
    for (std::size_t i = 0; i < def.items.size(); ++i) cols += ", c" + std::to_string(i);
    // row_number() - 1 numbers the view's rows from 0 as their slots, and every row has stat 1.
    def.view_sql =
        "SELECT row_number() OVER () - 1, 1" + cols + " FROM (SELECT * FROM (" + inner + "))";
    const std::string create =
        "CREATE VIEW " + data_table(name) + "(slot, stat" + cols + ") AS " + def.view_sql;
    // The catalogue row and the store's view are written in one statement's transaction: if either
    // fails, both are undone.
    int code = write_statement(l, [&] {
        if (int c = catalog_insert(l.db, def); c != 0) return c;
        return exec(l.db, create.c_str());
    });
    if (code != 0) return failed(code);
    // The in-memory catalogue is updated only after the store accepted both writes.
    g_server.catalog[name] = def;
    return Outcome{};
}

// An integral value of the text, or none (a text, or a number with a fraction: an
// integer column never takes a value it would have to change).
bool integral(const Value &v, int64_t *out) {
    if (auto *x = std::get_if<int64_t>(&v)) {
        *out = *x;
        return true;
    }
    if (auto *d = std::get_if<double>(&v)) {
        // The range [-2^63, 2^63) is what int64_t holds, and the test also refuses NaN. For
        // example 3.0 gives 3, while 3.5 or 1e19 give false.
        if (!(*d >= -0x1p63 && *d < 0x1p63) || std::trunc(*d) != *d) return false;
        *out = static_cast<int64_t>(*d);
        return true;
    }
    return false;
}

// The values a numeric item of `type` holds: writes outside them fail rather than wrap.
std::pair<int64_t, int64_t> range_of(int32_t type) {
    // HEX and UINT take 0..4294967295. ULONG is limited to 0..INT64_MAX here, and LONG and other
    // types take the full int64 range.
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

// A value converted into the record field of `item`; "invalid argument" when it does not
// fit the item as it is.
int put_value(uint8_t *rec, const rdb_item_t &item, const Value &v) {
    // The value is written at the item's offset inside a record whose head comes first.
    uint8_t *at = rec + item.off;
    int64_t i = 0;
    const auto [lo, hi] = range_of(item.type);
    switch (item.type) {
        case HEX:
        case INT:
        case UINT:
            if (!integral(v, &i) || i < lo || i > hi) return rdb::E_INVAL;
            // Written as 32-bit little endian. A UINT above INT32_MAX keeps its bits through the
            // uint32_t cast.
            port::put_le32(at, static_cast<uint32_t>(i));
            return 0;
        case LONG:
        case ULONG:
            if (!integral(v, &i) || i < lo || i > hi) return rdb::E_INVAL;
            port::put_le64(at, static_cast<uint64_t>(i));
            return 0;
        case FLOAT: {
            double d;
            if (auto *x = std::get_if<double>(&v)) {
                d = *x;
            } else if (auto *n = std::get_if<int64_t>(&v)) {
                d = static_cast<double>(*n);
            } else {
                return rdb::E_INVAL;
            }
            // A double beyond float range, e.g. 1e39, is refused rather than stored as infinity.
            if (std::fabs(d) > FLT_MAX) return rdb::E_INVAL;
            port::put_float(at, static_cast<float>(d));
            return 0;
        }
        case STRING: {
            std::string s;
            if (auto *x = std::get_if<std::string>(&v)) {
                s = *x;
            } else if (auto *n = std::get_if<int64_t>(&v)) {
                s = std::to_string(*n);
            } else {
                char buf[64];
                // %g keeps 6 significant digits, so 3.14159265 is stored as "3.14159".
                std::snprintf(buf, sizeof buf, "%g", std::get<double>(v));
                s = buf;
            }
            // A text longer than the item's length is refused, not cut. Bytes past the text keep
            // what the record held, which is zero for a fresh record.
            if (s.size() > static_cast<std::size_t>(item.len)) return rdb::E_INVAL;
            std::memcpy(at, s.data(), s.size());
            return 0;
        }
        default:
            return rdb::E_INVAL;
    }
}

// The SQLite condition under which column `col` holds a value that `item` cannot: an
// UPDATE computes its values inside SQLite, so they are checked where they land.
std::string misfit_sql(const rdb_item_t &item, const std::string &col) {
    // Builds a SQL test that is true when the column's value is out of bounds for the item. UPDATE
    // results are checked by this test after SQLite computes them.
    switch (item.type) {
        case STRING:
            // The length is measured in bytes (as a BLOB), matching put_value's byte count.
            return "length(CAST(" + col + " AS BLOB)) > " + std::to_string(item.len);
        case FLOAT:
            return "typeof(" + col + ") NOT IN ('integer', 'real') OR abs(" + col + ") > " +
                   std::to_string(FLT_MAX);
        default: {
            const auto [lo, hi] = range_of(item.type);
            // For an INT column c2 this yields: typeof(c2) NOT IN ('integer', 'real') OR c2 <>
            // CAST(c2 AS INTEGER) OR c2 < -2147483648 OR c2 > 2147483647.
            return "typeof(" + col + ") NOT IN ('integer', 'real') OR " + col + " <> CAST(" + col +
                   " AS INTEGER) OR " + col + " < " + std::to_string(lo) + " OR " + col + " > " +
                   std::to_string(hi);
        }
    }
}

// The pointer is into the catalogue entry itself, so changes made through it, such as to capacity,
// last.
TableDef *writable(const std::string &name, int *code) {
    auto it = find_named(name);
    if (it == g_server.catalog.end()) {
        *code = rdb::E_NOENT;
        return nullptr;
    }
    // Only kind "TABLE" is writable; a view gives E_INVAL, not E_NOENT.
    if (it->second.kind != "TABLE") {
        *code = rdb::E_INVAL;
        return nullptr;
    }
    return &it->second;
}

// The tree is SINSERT(name, SVALUES(names, values)), or SINSERT(name, values) when no item names
// are given.
Outcome do_insert(Link &l, const sql_node *n) {
    int code = 0;
    TableDef *def = writable(text_of(n->left), &code);
    if (def == nullptr) return failed(code);
    const sql_node *values = n->right;
    std::vector<const sql_node *> names;
    // With an item list, `names` and the values are matched by position.
    if (values != nullptr && values->kind == SVALUES) {
        chain(values->left, &names);
        values = values->right;
    }
    std::vector<const sql_node *> vals;
    chain(values, &vals);
    std::vector<std::size_t> targets;
    if (names.empty()) {
        // Without names the values must cover every item, in item order.
        if (vals.size() != def->items.size()) return failed(rdb::E_INVAL);
        for (std::size_t i = 0; i < vals.size(); ++i) targets.push_back(i);
    } else {
        // A name given twice gets the later value, since both are written to the same field.
        if (vals.size() != names.size()) return failed(rdb::E_INVAL);
        for (const sql_node *nm : names) {
            const std::string name = text_of(nm);
            auto it = std::find_if(def->items.begin(), def->items.end(),
                                   [&](const rdb_item_t &item) { return name == item.name; });
            if (it == def->items.end()) return failed(rdb::E_ITEM);
            targets.push_back(static_cast<std::size_t>(it - def->items.begin()));
        }
    }
    // The record starts zeroed, so items not named keep zero and texts shorter than their item are
    // padded with zeros.
    Bytes rec(static_cast<std::size_t>(def->recsize), 0);
    for (std::size_t i = 0; i < vals.size(); ++i) {
        Value v;
        if (!leaf_value(vals[i], &v)) return failed(rdb::E_INVAL);
        // Values must be constants (leaves); each is checked against its item's type and range
        // before anything is written.
        if (int c = put_value(rec.data(), def->items[targets[i]], v); c != 0) return failed(c);
    }
    // table_insert may grow the capacity. On failure the write is undone, so the capacity goes
    // back too.
    const int32_t capacity_before = def->capacity;
    std::vector<int64_t> slots;
    code = write_statement(l, [&] {
        if (int c = table_insert(l.db, def, rec.data(), 1, &slots); c != 0) return c;
        return table_touch(l.db, def->name, true);
    });
    if (code != 0) {
        // Restoring the capacity keeps the catalogue in step with the undone write.
        def->capacity = capacity_before;
        return failed(code);
    }
    // Slots are marked only after the write succeeded, so other links see them busy while this
    // link's transaction is open.
    for (int64_t s : slots) mark_busy(l, def->name, s);
    Outcome o;
    o.rows = 1;
    return o;
}

// "invalid argument" when one of `slots` holds a value that `misfit` finds: the write
// is then undone with its statement.
int check_fit(sqlite3 *db, const std::string &table, const std::vector<int64_t> &slots,
              const std::string &misfit) {
    // Nothing is checked for a DELETE (empty misfit) or when no row was picked.
    if (misfit.empty() || slots.empty()) return 0;
    // One prepared statement is reset and re-bound per slot rather than prepared again.
    Stmt check;
    if (int c = check.prepare(
            db, "SELECT 1 FROM " + data_table(table) + " WHERE slot = ? AND (" + misfit + ")");
        c != 0)
        return c;
    for (int64_t slot : slots) {
        check.reset();
        check.bind(1, slot);
        const int rc = check.step();
        // The first slot that fails the test ends the check with E_INVAL, which write_statement
        // then undoes.
        if (rc == SQLITE_ROW) return rdb::E_INVAL;
        if (rc != SQLITE_DONE) return sqlite_code(rc, db);
    }
    return 0;
}

// UPDATE and DELETE: the slots they touch are found first, so that they can be marked
// busy for the other links while this link's transaction is open.
Outcome do_change(Link &l, const sql_node *n, bool update) {
    int code = 0;
    TableDef *def = writable(text_of(n->left), &code);
    if (def == nullptr) return failed(code);
    Translation t;
    // A change always has one source, s0, named by the catalogue name.
    t.sources.push_back(Source{def->name, def, "s0"});
    const sql_node *sets = update ? n->right : nullptr;
    const sql_node *where = update ? nullptr : n->right;
    // The tree is SUPDATE(name, sets) or SUPDATE(name, SNODE(sets, SWHERE)); a DELETE's right
    // child is its WHERE.
    if (update && sets != nullptr && sets->kind == SNODE && sets->right != nullptr &&
        sets->right->kind == SWHERE) {
        where = sets->right;
        sets = sets->left;
    }
    std::string assign;
    std::string misfit;  // true of a changed row that holds a value its item cannot
    if (update) {
        std::vector<const sql_node *> list;
        chain(sets, &list);
        for (const sql_node *s : list) {
            if (s->kind != SSET) return failed(rdb::E_INVAL);
            // A '.' node without a table part is built so that resolve finds the item in s0.
            sql_node dot{};
            dot.kind = '.';
            dot.left = nullptr;
            dot.right = s->left;
            Column c;
            if (int e = resolve(t, &dot, &c); e != 0) return failed(e);
            std::string value;
            if (int e = expr_sql(t, s->right, &value); e != 0) return failed(e);
            // The SET clause names the bare column (cN), as the UPDATE statement itself has no
            // aliased column list.
            const std::string col = "c" + std::to_string(c.index);
            assign += col + " = " + value + ", ";
            misfit += (misfit.empty() ? "(" : " OR (") +
                      misfit_sql(def->items[static_cast<std::size_t>(c.index)], col) + ")";
        }
        // Every assignment ends with a comma, and this trailing term sets bit 2 of each changed
        // row's stat.
        assign += "stat = stat | 2";
    }
    // The SET values' parameters are copied before the WHERE parameters are gathered, because they
    // are bound first, as their placeholders come first in the UPDATE.
    const std::vector<Value> set_params = t.params;
    std::string cond;
    if (where != nullptr) {
        if (where->kind != SWHERE) return failed(rdb::E_INVAL);
        // After the copy, the WHERE parameters are gathered alone, so the picking SELECT can bind
        // them without the SET values.
        t.params.clear();
        if (int e = cond_sql(t, where->left, &cond); e != 0) return failed(e);
    }
    // Bound twice: alone for the picking SELECT, and after the SET parameters for the UPDATE or
    // DELETE.
    const std::vector<Value> where_params = t.params;
    const std::string filter = cond.empty() ? "" : " WHERE " + cond;
    std::vector<int64_t> slots;
    int64_t changed = 0;
    code = write_statement(l, [&] {
        Stmt pick;
        // The slots are picked with the same filter before the change; for a DELETE they could not
        // be read afterwards.
        if (int c =
                pick.prepare(l.db, "SELECT slot FROM " + data_table(def->name) + " AS s0" + filter);
            c != 0)
            return c;
        bind_all(pick, where_params);
        while (pick.step() == SQLITE_ROW) slots.push_back(pick.i64(0));
        // Prepared after the pick has read all its rows.
        Stmt st;
        const std::string sql =
            update ? "UPDATE " + data_table(def->name) + " AS s0 SET " + assign + filter
                   : "DELETE FROM " + data_table(def->name) + " AS s0" + filter;
        if (int c = st.prepare(l.db, sql); c != 0) return c;
        // The parameters go SET first, then WHERE, which is the order of the '?'s in the UPDATE
        // text.
        std::vector<Value> params = set_params;
        params.insert(params.end(), where_params.begin(), where_params.end());
        bind_all(st, params);
        if (int c = st.run(); c != 0) return c;
        // The number of rows the UPDATE or DELETE changed, read before the check runs its own
        // statements.
        changed = sqlite3_changes(l.db);
        // A value that does not fit fails the statement here, inside the transaction, so the
        // change is undone.
        if (int c = check_fit(l.db, def->name, slots, misfit); c != 0) return c;
        // The table is touched only when a row changed.
        return changed > 0 ? table_touch(l.db, def->name, true) : 0;
    });
    // A store E_EXIST during a change is reported as "invalid argument".
    if (code != 0) return failed(code == rdb::E_EXIST ? rdb::E_INVAL : code);
    // Picked slots are marked busy only when the write stands.
    for (int64_t s : slots) mark_busy(l, def->name, s);
    Outcome o;
    o.rows = changed;
    return o;
}

// The statement's kind picks its handler. The transaction statements go through failed(), so a
// busy store parks them and a zero code counts as success.
Outcome run_statement(Link &l, const Bytes &req, const sql_node *s) {
    if (s == nullptr) return failed(rdb::E_INVAL);
    switch (s->kind) {
        case SBEGIN:
            return failed(txn_begin(l));
        case SCOMMIT:
            return failed(txn_commit(l));
        case SROLLBACK:
            return failed(txn_rollback(l));
        case SCREATE_TABLE:
            return do_create_table(l, s);
        case SDROP_TABLE:
            return do_drop(l, s, "TABLE");
        case SCREATE_VIEW:
            return do_create_view(l, s);
        case SDROP_VIEW:
            return do_drop(l, s, "VIEW");
        case SINSERT:
            return do_insert(l, s);
        case SUPDATE:
            return do_change(l, s, true);
        case SDELETE:
            return do_change(l, s, false);
        case SSELECT:
            return do_select(l, req, s);
        default:
            return failed(rdb::E_INVAL);
    }
}

// One statement of a list: its text up to and with its ';'.
struct Piece {
    // The piece's start and length in the list's text, including its ';'.
    std::size_t at;
    std::size_t len;
};

// The statements of a list, split where the lexer ends one: at a ';' outside a quoted
// text (a doubled quote stays inside).  Text after the last ';' is a piece of its own,
// which then fails to parse, as it does in the whole list.
std::vector<Piece> split_statements(const char *text, std::size_t len) {
    // Splitting needs no parse: only quotes and ';' are looked at.
    std::vector<Piece> out;
    std::size_t from = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < len; ++i) {
        // Each quote toggles the state. A doubled quote toggles twice and stays inside, so
        // "'it''s;'" holds no split.
        if (text[i] == '\'') quoted = !quoted;
        if (text[i] == ';' && !quoted) {
            out.push_back(Piece{from, i + 1 - from});
            from = i + 1;
        }
    }
    // A trailing text of only white space is dropped, so "a; " gives one piece and not two.
    bool rest = false;
    for (std::size_t i = from; i < len; ++i)
        rest = rest || !std::isspace(static_cast<unsigned char>(text[i]));
    // An empty text still gives one (empty) piece, which then fails to parse.
    if (rest || out.empty()) out.push_back(Piece{from, len - from});
    return out;
}

// The parse tree of a text, or null on a syntax error.  The tree and the lexer's buffer
// live in memory pool 0 until the next parse.
const sql_node *parse_text(const std::string &text) {
    // Resetting pool 0 frees the previous tree, so a tree from an earlier parse must not be used
    // after this call.
    zt_pool_init(0);
    // The lexer gets a buffer twice the text's length plus one.
    const long capacity = 2 * (static_cast<long>(text.size()) + 1);
    auto *buffer = static_cast<char *>(zt_pool_malloc(0, capacity + 1));
    auto *source = static_cast<char *>(zt_pool_malloc(0, static_cast<long>(text.size()) + 1));
    if (buffer == nullptr || source == nullptr) return nullptr;
    std::memcpy(source, text.c_str(), text.size() + 1);
    // The lexer's classes are set up before every parse, and lex_init before yyparse.
    lex_classes();
    lex_init(source, buffer, static_cast<int>(capacity));
    sql_parse_root = nullptr;
    // sql_parse_root is cleared first, so a failed parse cannot return an old root.
    return yyparse() == 0 ? sql_parse_root : nullptr;
}

// One statement's tree, or null.  Statements are parsed one at a time, so that the pool
// bounds one statement, not the list.
const sql_node *parse_statement(const char *text, const Piece &p) {
    const sql_node *root = parse_text(std::string(text + p.at, p.len));
    // Only trees whose root is a statement node are kept; its left is the statement itself.
    return root != nullptr && root->kind == SSTATEMENT ? root->left : nullptr;
}

// True when a piece that does not parse starts with a token no statement starts with:
// the parser then ends the list before it and reads nothing more, rather than failing.
bool ends_the_list(const char *text, const Piece &p) {
    // Prefixing a valid COMMIT tests whether the parser accepts the list with this piece. If it
    // does, the piece only ends the list.
    const sql_node *root = parse_text("COMMIT;" + std::string(text + p.at, p.len));
    return root != nullptr && root->kind == SSTATEMENT;
}

// The statements of the list to run; false on a syntax error, which runs none of them.
// The tree of a list of one statement is still in the pool afterwards: `only` keeps it,
// so that the common single statement is not parsed twice.
bool statements_to_run(const char *text, std::size_t len, std::vector<Piece> *pieces,
                       const sql_node **only) {
    *pieces = split_statements(text, len);
    *only = nullptr;
    // Every piece is parsed before any is run, so a syntax error anywhere runs nothing.
    for (std::size_t k = 0; k < pieces->size(); ++k) {
        if (const sql_node *tree = parse_statement(text, (*pieces)[k])) {
            if (pieces->size() == 1) *only = tree;
            continue;
        }
        // A first piece that does not parse is a syntax error. A later one is dropped, with all
        // after it, only when it ends the list.
        if (k == 0 || !ends_the_list(text, (*pieces)[k])) return false;
        // The list keeps only the pieces before the one that ended it.
        pieces->resize(k);
        break;
    }
    return true;
}

}  // namespace

Served execute_sql(Link &l, const Bytes &req) {
    qor::Trace tr(M_SQL, "execute_sql");
    // `resume` is the index of the statement to continue from after a parked one, and 0 for a new
    // request. It is cleared at once, so only this run uses it.
    const int first = l.resume;
    l.resume = 0;
    // Any error ends the list with one reply for it; statements before it have already had their
    // replies.
    auto error = [&](int code) {
        Bytes r = reply_of(req, rdb::HEAD, code);
        send(l, r);
        return Served::done;
    };
    rdb::SqlRequest list{};
    if (!rdb::decode(req.data(), req.size(), &list)) return tr.ret(error(rdb::E_INVAL));
    const char *text = list.text;
    const std::size_t len = list.length;
    // A list may be at most 16 MiB (1 << 24 bytes).
    if (len > (std::size_t{1} << 24)) return tr.ret(error(rdb::E_INVAL));
    std::vector<Piece> pieces;
    const sql_node *only = nullptr;
    // A syntax error anywhere is reported before any statement runs.
    if (!statements_to_run(text, len, &pieces, &only)) return tr.ret(error(sql::E_PARSE));
    QOR_NOTE(tr, qor::LV_A, "statements=%d,first=%d\n", static_cast<int>(pieces.size()), first);
    // After a park the loop resumes at the parked statement; statements before it already ran and
    // replied.
    for (std::size_t i = static_cast<std::size_t>(first); i < pieces.size(); ++i) {
        // `only` is set only for a one-piece list, whose tree is still in the pool; other pieces
        // are parsed again here, one at a time.
        const sql_node *tree = only != nullptr ? only : parse_statement(text, pieces[i]);
        const Outcome o = run_statement(l, req, tree);
        // The index of the parked statement is kept so the retried request starts from it.
        if (o.parked) {
            l.parked.sql_next = static_cast<int>(i);
            return tr.ret(Served::parked);
        }
        // The first failure ends the list: later statements are neither run nor answered.
        if (o.code != 0) return tr.ret(error(o.code));
        // A SELECT has already sent its open reply.
        if (o.result) continue;
        // Every other statement gets a reply of its own with the rows it affected: 0 for
        // definitions and transaction statements.
        rdb::StatementReply done{};
        done.affected = static_cast<int32_t>(o.rows);
        Bytes r = reply_of(req, static_cast<int32_t>(rdb::statement_reply_size(done)), 0);
        rdb::encode(r.data(), done, nullptr);
        send(l, r);
    }
    return tr.ret(Served::done);
}

}  // namespace ztserver
