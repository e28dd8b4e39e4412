// Translation of the names, values, expressions and conditions of a statement into SQL.
// Every value of the text becomes a bound parameter and every name is looked up in the
// catalogue first, so the SQL the store sees names only our own columns (c0 ...) and
// the store's own names of the tables.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>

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

// Texts are UTF-8, strictly (no overlong forms, surrogates, code points past U+10FFFF
// or NUL): a text of other bytes is refused, as a store that checks its texts would.
bool valid_utf8(const std::string &s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t len = c == 0               ? 0
                          : c < 0x80           ? 1
                          : (c & 0xe0) == 0xc0 ? 2
                          : (c & 0xf0) == 0xe0 ? 3
                          : (c & 0xf8) == 0xf0 ? 4
                                               : 0;
        if (len == 0 || i + len > n) return false;
        uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3f);
        }
        static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += len;
    }
    return true;
}

bool leaf_value(const sql_node *n, LeafValue *v) {
    if (!sql::is_leaf(n)) return false;
    switch (n->vtype) {
        case VLONG:
            *v = n->value.lng;
            return true;
        case VULONG:
            // Above the signed range: exact only as the bits of an unsigned item.
            *v = Unsigned{static_cast<uint64_t>(n->value.lng), n->len != 0};
            return true;
        case VBIN:
        case VBOOL:
            *v = int64_t{n->value.bin};
            return true;
        case VFLOAT:
            *v = static_cast<double>(n->value.flt);
            return true;
        case VSTRING:
        case VSTRING_ALLOC: {
            std::string text = sql::leaf_text(n);
            if (!valid_utf8(text)) return false;
            *v = std::move(text);
            return true;
        }
        default:
            return false;
    }
}

bool leaf_value(const sql_node *n, Value *v) {
    LeafValue lv;
    if (!leaf_value(n, &lv)) return false;
    if (std::holds_alternative<Unsigned>(lv)) {
        // Only an unsigned item holds it; anywhere else it is the float it is near.
        *v = std::get<Unsigned>(lv).number();
    } else if (auto *i = std::get_if<int64_t>(&lv)) {
        *v = *i;
    } else if (auto *d = std::get_if<double>(&lv)) {
        *v = *d;
    } else {
        *v = std::get<std::string>(lv);
    }
    return true;
}

std::string number_text(const LeafValue &v) {
    if (auto *i = std::get_if<int64_t>(&v)) return std::to_string(*i);
    if (auto *u = std::get_if<Unsigned>(&v))
        return (u->negative ? "-" : "") + std::to_string(u->bits);
    const auto f = static_cast<float>(std::get<double>(v));
    if (f == 0) return "0";  // no negative zero
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// ---------------------------------------------------------------------------------
// Name resolution.

bool same_name(const std::string &a, const std::string &b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

int resolve(const Translation &t, const sql_node *dot, Column *out) {
    if (dot == nullptr || dot->kind != '.') return rdb::E_INVAL;
    const std::string table = sql::leaf_text(dot->left);
    const std::string name = sql::leaf_text(dot->right);
    bool found = false;
    for (const Source &s : t.sources) {
        if (!table.empty() && !same_name(s.alias, table)) continue;
        for (std::size_t i = 0; i < s.def->items.size(); ++i) {
            if (name != s.def->items[i].name) continue;
            // A name two tables of the statement both have must be qualified.
            if (found) return rdb::E_ITEM;
            *out = Column{&s, i};
            found = true;
        }
    }
    return found ? 0 : rdb::E_ITEM;
}

std::string column_sql(const Column &c) {
    return c.src->sql_alias + ".c" + std::to_string(c.index);
}

Kind column_kind(const Column &c) {
    const int32_t type = c.src->def->items[c.index].type;
    return type == STRING  ? Kind::text
           : type == FLOAT ? Kind::floating
           : type == ULONG ? Kind::wide
                           : Kind::integer;
}

namespace {

int arith_sql(Translation &t, const sql_node *n, std::string *out, Kind *kind);

// A constant, bound.  One above the signed range is bound as its bits and read as the
// unsigned value they are; one below it is the float it is near.
int constant_sql(Translation &t, const sql_node *n, bool in_arith, std::string *out, Kind *kind)
    REQUIRES(server_lock) {
    LeafValue lv;
    if (!leaf_value(n, &lv)) return rdb::E_INVAL;
    const std::string param = in_arith ? g_server.store->operand_sql() : "?";
    if (auto *u = std::get_if<Unsigned>(&lv); u != nullptr && !u->negative) {
        t.params.emplace_back(std::in_place_type<int64_t>, static_cast<int64_t>(u->bits));
        *out = g_server.store->unsigned_sql(param);
        *kind = Kind::wide;
        return 0;
    }
    Value v;
    if (!leaf_value(n, &v)) return rdb::E_INVAL;
    *kind = std::holds_alternative<std::string>(v) ? Kind::text
            : std::holds_alternative<double>(v)    ? Kind::floating
                                                   : Kind::integer;
    t.params.push_back(v);
    *out = param;
    return 0;
}

int operand_sql(Translation &t, const sql_node *n, bool in_arith, std::string *out, Kind *kind)
    REQUIRES(server_lock) {
    if (n == nullptr) return rdb::E_INVAL;
    if (n->kind == '.') {
        Column c;
        if (int code = resolve(t, n, &c); code != 0) return code;
        *out = column_sql(c);
        if (c.src->def->items[c.index].type == ULONG) *out = g_server.store->unsigned_sql(*out);
        *kind = column_kind(c);
        return 0;
    }
    if (sql::is_leaf(n)) return constant_sql(t, n, in_arith, out, kind);
    return arith_sql(t, n, out, kind);
}

// Arithmetic is of numbers only, with a value on every row it reaches or the statement
// fails.
int arith_sql(Translation &t, const sql_node *n, std::string *out, Kind *kind)
    REQUIRES(server_lock) {
    const char op = n->kind == '+' || n->kind == '-' || n->kind == '*' || n->kind == '/'
                        ? static_cast<char>(n->kind)
                        : 0;
    if (op == 0) return rdb::E_INVAL;
    std::string left = "0", right;
    Kind lk = Kind::integer, rk = Kind::integer;
    if (n->left == nullptr && op == '-') {
        t.params.emplace_back(std::in_place_type<int64_t>, 0);
        left = g_server.store->operand_sql();
    } else if (int code = operand_sql(t, n->left, true, &left, &lk); code != 0) {
        return code;
    }
    if (int code = operand_sql(t, n->right, true, &right, &rk); code != 0) return code;
    if (!numeric(lk) || !numeric(rk)) return rdb::E_INVAL;
    if (lk == Kind::floating || rk == Kind::floating) {
        // A float step: a wide operand enters as the float nearest to it.
        if (lk == Kind::wide) left = g_server.store->wide_float_sql(left);
        if (rk == Kind::wide) right = g_server.store->wide_float_sql(right);
        *out = g_server.store->arith_sql(op, left, right);
        *kind = Kind::floating;
    } else if (lk == Kind::wide || rk == Kind::wide) {
        *out = g_server.store->wide_arith_sql(op, left, right);
        *kind = Kind::wide;
    } else {
        *out = g_server.store->arith_sql(op, left, right);
        *kind = Kind::integer;
    }
    return 0;
}

}  // namespace

int expr_sql(Translation &t, const sql_node *n, std::string *out, Kind *kind) {
    return operand_sql(t, n, false, out, kind);
}

int expr_sql(Translation &t, const sql_node *n, std::string *out) {
    Kind kind;
    return expr_sql(t, n, out, &kind);
}

// A condition as an integer, 1 where it holds and 0 elsewhere.
int truth_of(Translation &t, const sql_node *n, std::string *out);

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
        if (int code = truth_of(t, members[i], &terms[i]); code != 0) return code;
    // Bitwise, so that every term is computed on every row on every store: no store
    // skips a term another would have found without a value.
    *out = join_balanced(terms, 0, terms.size(), n->kind == SOR ? " | " : " & ");
    return 0;
}

// A pattern that ends in its own escape character escapes nothing: it is refused.
bool pattern_ends_well(const std::string &pattern, const std::string &escape) {
    if (escape.empty()) return true;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == escape[0] && ++i == pattern.size()) return false;
    return true;
}

// LIKE of a text, no escape character unless ESCAPE names one.
int like_sql(Translation &t, const sql_node *n, std::string *out) REQUIRES(server_lock) {
    const sql_node *esc = n->right;
    if (esc == nullptr || esc->kind != SESCAPE) return rdb::E_INVAL;
    std::string text;
    Kind kind;
    if (int code = expr_sql(t, n->left, &text, &kind); code != 0) return code;
    if (kind != Kind::text) return rdb::E_INVAL;
    const std::string pattern = sql::leaf_text(esc->left);
    const std::string escape = esc->right != nullptr ? sql::leaf_text(esc->right) : "";
    if (esc->right != nullptr && escape.size() != 1) return rdb::E_INVAL;
    if (!valid_utf8(pattern) || !valid_utf8(escape)) return rdb::E_INVAL;
    if (!pattern_ends_well(pattern, escape)) return rdb::E_INVAL;
    t.params.push_back(pattern);
    t.params.push_back(escape);
    const std::string like = g_server.store->like_sql(text);
    *out = n->kind == SLIKE ? "(" + like + ")" : "(NOT " + like + ")";
    return 0;
}

// An operand of kind `k` as a 64-bit float.
std::string as_float(const std::string &operand, Kind k) REQUIRES(server_lock) {
    if (k == Kind::integer) return g_server.store->float_sql(operand);
    if (k == Kind::wide) return g_server.store->wide_float_sql(operand);
    return operand;
}

int truth_of(Translation &t, const sql_node *n, std::string *out) REQUIRES(server_lock) {
    if (n == nullptr) return rdb::E_INVAL;
    std::string left, right;
    switch (n->kind) {
        case SOR:
        case SAND:
            return connective_sql(t, n, out);
        case SLIKE:
        case SNOTLIKE:
            if (int code = like_sql(t, n, out); code != 0) return code;
            *out = g_server.store->truth_sql(*out);
            return 0;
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
    Kind lk, rk;
    if (int code = expr_sql(t, n->left, &left, &lk); code != 0) return code;
    if (int code = expr_sql(t, n->right, &right, &rk); code != 0) return code;
    // Numbers compare with numbers and texts with texts; an integer with a float as a
    // 64-bit float, which every store rounds alike; integers, wide or not, exactly.
    if (numeric(lk) != numeric(rk)) return rdb::E_INVAL;
    if (rk == Kind::floating) left = as_float(left, lk);
    if (lk == Kind::floating) right = as_float(right, rk);
    *out = g_server.store->truth_sql("(" + left + op + right + ")");
    return 0;
}

int cond_sql(Translation &t, const sql_node *n, std::string *out) {
    std::string truth;
    if (int code = truth_of(t, n, &truth); code != 0) return code;
    *out = "(" + truth + " = 1)";
    return 0;
}

int add_source(Translation &t, const std::string &name, const std::string &alias) {
    TableRef def = find_named(name);
    if (def == nullptr) return rdb::E_NOENT;
    // Every table of a statement has a name of its own, or a qualifier could mean two.
    const std::string as = alias.empty() ? name : alias;
    for (const Source &s : t.sources)
        if (same_name(s.alias, as)) return rdb::E_INVAL;
    t.sources.push_back(Source{as, std::move(def), "s" + std::to_string(t.sources.size())});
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
