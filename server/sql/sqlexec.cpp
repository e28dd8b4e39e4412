// Statement lists (request 37): parsed with the suite's own SQL front end one statement
// at a time and executed statement by statement (sql_define.cpp, sql_select.cpp,
// sql_write.cpp, translated by sql_translate.cpp).  One reply per statement; the list
// stops at the first failure.
#include <cctype>
#include <cstring>

#include "server/sql/sqlexec.h"

namespace ztserver::sqlexec {

Outcome failed(int code) {
    Outcome o;
    if (code == kBusy) {
        o.parked = true;
    } else {
        o.code = code;
    }
    return o;
}

int write_statement(Link &l, const std::function<int()> &body) {
    int code = write_begin(l);
    if (code == 0) code = body();
    return write_end(l, code);
}

namespace {

Outcome run_statement(Link &l, const Bytes &req, const sql_node *s) REQUIRES(server_lock) {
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
    std::size_t at;
    std::size_t len;
};

// The statements of a list, split where the lexer ends one: at a ';' outside a quoted
// text (a doubled quote stays inside).  Text after the last ';' is a piece of its own,
// which then fails to parse, as it does in the whole list.
std::vector<Piece> split_statements(const char *text, std::size_t len) {
    std::vector<Piece> out;
    std::size_t from = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < len; ++i) {
        if (text[i] == '\'') quoted = !quoted;
        if (text[i] == ';' && !quoted) {
            out.push_back(Piece{from, i + 1 - from});
            from = i + 1;
        }
    }
    bool rest = false;
    for (std::size_t i = from; i < len; ++i)
        rest = rest || !std::isspace(static_cast<unsigned char>(text[i]));
    if (rest || out.empty()) out.push_back(Piece{from, len - from});
    return out;
}

// The parse tree of a text, or null on a syntax error.  The tree and the lexer's buffer
// live in memory pool 0 until the next parse.
const sql_node *parse_text(const std::string &text) {
    zt_pool_init(0);
    const long capacity = 2 * (static_cast<long>(text.size()) + 1);
    auto *buffer = static_cast<char *>(zt_pool_malloc(0, capacity + 1));
    auto *source = static_cast<char *>(zt_pool_malloc(0, static_cast<long>(text.size()) + 1));
    if (buffer == nullptr || source == nullptr) return nullptr;
    std::memcpy(source, text.c_str(), text.size() + 1);
    lex_classes();
    lex_init(source, buffer, static_cast<int>(capacity));
    sql_parse_root = nullptr;
    return yyparse() == 0 ? sql_parse_root : nullptr;
}

// One statement's tree, or null.  Statements are parsed one at a time, so that the pool
// bounds one statement, not the list.
const sql_node *parse_statement(const char *text, const Piece &p) {
    const sql_node *root = parse_text(std::string(text + p.at, p.len));
    return root != nullptr && root->kind == SSTATEMENT ? root->left : nullptr;
}

// True when a piece that does not parse starts with a token no statement starts with:
// the parser then ends the list before it and reads nothing more, rather than failing.
bool ends_the_list(const char *text, const Piece &p) {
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
    for (std::size_t k = 0; k < pieces->size(); ++k) {
        if (const sql_node *tree = parse_statement(text, (*pieces)[k])) {
            if (pieces->size() == 1) *only = tree;
            continue;
        }
        if (k == 0 || !ends_the_list(text, (*pieces)[k])) return false;
        pieces->resize(k);
        break;
    }
    return true;
}

}  // namespace

}  // namespace ztserver::sqlexec

namespace ztserver {

using namespace sqlexec;

Served execute_sql(Link &l, const Bytes &req) REQUIRES(server_lock) {
    qor::Trace tr(M_SQL, "execute_sql");
    const int first = l.resume;
    l.resume = 0;
    auto error = [&](int code) REQUIRES(server_lock) {
        Bytes r = reply_of(req, rdb::HEAD, code);
        send(l, r);
        return Served::done;
    };
    rdb::SqlRequest list{};
    if (!rdb::decode(req.data(), req.size(), &list)) return tr.ret(error(rdb::E_INVAL));
    const char *text = list.text;
    const std::size_t len = list.length;
    if (len > (std::size_t{1} << 24)) return tr.ret(error(rdb::E_INVAL));
    std::vector<Piece> pieces;
    const sql_node *only = nullptr;
    if (!statements_to_run(text, len, &pieces, &only)) return tr.ret(error(sql::E_PARSE));
    QOR_NOTE(tr, qor::LV_A, "statements=%d,first=%d\n", static_cast<int>(pieces.size()), first);
    for (std::size_t i = static_cast<std::size_t>(first); i < pieces.size(); ++i) {
        const sql_node *tree = only != nullptr ? only : parse_statement(text, pieces[i]);
        Outcome o = run_statement(l, req, tree);
        // A name not known here, or known and gone, may be another front-end's doing:
        // once the catalogue has caught up, the statement (which changed nothing) runs
        // again.
        if ((o.code == rdb::E_NOENT || o.code == rdb::E_EXIST) && refresh_catalog(l))
            o = run_statement(l, req, tree);
        if (o.parked) {
            l.parked.sql_next = static_cast<int>(i);
            return tr.ret(Served::parked);
        }
        if (o.code != 0) return tr.ret(error(o.code));
        if (o.result) continue;
        rdb::StatementReply done{};
        done.affected = static_cast<int32_t>(o.rows);
        Bytes r = reply_of(req, static_cast<int32_t>(rdb::statement_reply_size(done)), 0);
        rdb::encode(r.data(), done, nullptr);
        send(l, r);
    }
    return tr.ret(Served::done);
}

}  // namespace ztserver
