// Translation of the names, values, expressions and conditions of a statement into SQL.
// Every value of the text becomes a bound parameter and every name is looked up in the
// catalogue first, so the SQL the store sees names only our own columns (c0 ...) and
// the store's own names of the tables.
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "server/sql/sqlexec.h"

namespace ztserver::sqlexec {

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The members of a left-leaning SNODE chain, in order.  The spine is walked without

// Unquoted names of tables and views are found whatever their case: names are unique
// regardless of it.
TableRef find_named(const std::string &name) {
    if (TableRef def = catalog_find(name)) return def;
    auto it = std::find_if(
        g_server.catalog.begin(), g_server.catalog.end(),
        [&](const auto &entry) { return strcasecmp(entry.first.c_str(), name.c_str()) == 0; });
    return it != g_server.catalog.end() ? it->second : nullptr;
}
bool name_taken(const std::string &name) {
    return find_named(name) != nullptr;
}

bool leaf_value(const sql_node *n, Value *v) {
    if (!sql::is_leaf(n)) return false;
    switch (n->vtype) {
        case VLONG:
        case VULONG:
            *v = n->value.lng;
            return true;
        case VBIN:
        case VBOOL:
            *v = int64_t{n->value.bin};
            return true;
        case VFLOAT:
            *v = static_cast<double>(n->value.flt);
            return true;
        case VSTRING:
        case VSTRING_ALLOC:
            *v = sql::leaf_text(n);
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------
// Name resolution.

int resolve(const Translation &t, const sql_node *dot, Column *out) {
    if (dot == nullptr || dot->kind != '.') return rdb::E_INVAL;
    const std::string table = sql::leaf_text(dot->left);
    const std::string name = sql::leaf_text(dot->right);
    for (const Source &s : t.sources) {
        if (!table.empty() && s.alias != table) continue;
        for (std::size_t i = 0; i < s.def->items.size(); ++i) {
            if (name == s.def->items[i].name) {
                *out = Column{&s, i};
                return 0;
            }
        }
    }
    return rdb::E_ITEM;
}

std::string column_sql(const Column &c) {
    return c.src->sql_alias + ".c" + std::to_string(c.index);
}

// An operand or arithmetic expression.
int expr_sql(Translation &t, const sql_node *n, std::string *out) {
    if (n == nullptr) return rdb::E_INVAL;
    if (n->kind == '.') {
        Column c;
        if (int code = resolve(t, n, &c); code != 0) return code;
        *out = column_sql(c);
        return 0;
    }
    if (sql::is_leaf(n)) {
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
    std::vector<const sql_node *> rights;
    for (; n != nullptr && n->kind == kind; n = n->left) rights.push_back(n->right);
    out->push_back(n);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) terms_of(*it, kind, out);
}

// Terms [from, to) joined in balanced halves, so that SQLite's parser and expression
// tree stay shallow however many terms a condition has.
std::string join_balanced(const std::vector<std::string> &terms, std::size_t from, std::size_t to,
                          const char *op) {
    if (to - from == 1) return terms[from];
    const std::size_t mid = from + (to - from) / 2;
    return "(" + join_balanced(terms, from, mid, op) + op + join_balanced(terms, mid, to, op) + ")";
}

int connective_sql(Translation &t, const sql_node *n, std::string *out) REQUIRES(server_lock) {
    std::vector<const sql_node *> members;
    terms_of(n, n->kind, &members);
    std::vector<std::string> terms(members.size());
    // Parameters are bound in the order of the terms, which is the order of the text.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (int code = cond_sql(t, members[i], &terms[i]); code != 0) return code;
    *out = join_balanced(terms, 0, terms.size(), n->kind == SOR ? " OR " : " AND ");
    return 0;
}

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
            t.params.push_back(sql::leaf_text(esc->left));
            std::string sql = "(" + left + (n->kind == SLIKE ? " LIKE ?" : " NOT LIKE ?");
            if (esc->right != nullptr) {
                const std::string e = sql::leaf_text(esc->right);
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
    if (int code = expr_sql(t, n->left, &left); code != 0) return code;
    if (int code = expr_sql(t, n->right, &right); code != 0) return code;
    *out = "(" + left + op + right + ")";
    return 0;
}

int add_source(Translation &t, const std::string &name, const std::string &alias) {
    TableRef def = find_named(name);
    if (def == nullptr) return rdb::E_NOENT;
    t.sources.push_back(Source{alias.empty() ? name : alias, std::move(def),
                               "s" + std::to_string(t.sources.size())});
    return 0;
}

std::string from_sql(const Translation &t) {
    std::string out;
    for (const Source &s : t.sources) {
        if (!out.empty()) out += ", ";
        out += data_table(*s.def) + " AS " + s.sql_alias;
    }
    return out;
}

}  // namespace ztserver::sqlexec
