// The SQLite store: one database file.  The catalogue keeps each table's definition; the
// rows of a table live in an SQLite table with the slot number as its key, the slot's status bits
// and one typed column per item (c0, c1 ...), so that item names never become SQL text.
// Every value reaches SQLite as a bound parameter.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <memory>
#include <sstream>
#include <unordered_map>
#include <new>
#include <utility>

#include "server/store/sqlite_store.h"

namespace ztserver {

namespace {

const char *const kSchema =
    "CREATE TABLE IF NOT EXISTS zt_catalog(name TEXT PRIMARY KEY, kind TEXT NOT NULL,"
    " capacity INTEGER NOT NULL, recsize INTEGER NOT NULL, ctime INTEGER, atime INTEGER,"
    " mtime INTEGER, view_sql TEXT);"
    "CREATE TABLE IF NOT EXISTS zt_items(tname TEXT NOT NULL, idx INTEGER NOT NULL,"
    " name TEXT NOT NULL, attr TEXT NOT NULL, type INTEGER NOT NULL, len INTEGER NOT NULL,"
    " size INTEGER NOT NULL, off INTEGER NOT NULL, PRIMARY KEY(tname, idx));";

std::string columns(const TableDef &def) {
    std::string out;
    for (std::size_t i = 0; i < def.items.size(); ++i) out += ", c" + std::to_string(i);
    return out;
}

}  // namespace

namespace {

// An operating-system failure under SQLite, as the code of that error; EIO when SQLite
// kept no system error.
int system_code(sqlite3 *db) {
    const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
    const int code = os_code(err != 0 ? err : EIO);
    return code != 0 ? code : rdb::E_CONFUSED;
}

// SQLite refuses statements it cannot handle in its parser or expression tree with a
// generic error; a user can only fix them by simplifying the condition.
bool too_complex(sqlite3 *db) {
    if (db == nullptr) return false;
    const std::string msg = sqlite3_errmsg(db);
    for (const char *mark : {"too large", "stack overflow", "too many", "too deep"})
        if (msg.find(mark) != std::string::npos) return true;
    return false;
}

}  // namespace

// The code of an SQLite result, without a word to the log.
int sqlite_code_of(int rc, sqlite3 *db);

// The code of an SQLite result; a failure of the store itself goes to the log with
// SQLite's own message.
int sqlite_code(int rc, sqlite3 *db) {
    const int code = sqlite_code_of(rc, db);
    if (code == kNoSpace || code == kBadFile || code == rdb::E_CONFUSED || code == rdb::E_NOMEM ||
        (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_CANTOPEN ||
        (rc & 0xff) == SQLITE_PERM || (rc & 0xff) == SQLITE_READONLY)
        store_failure("SQLite", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return code;
}

int sqlite_code_of(int rc, sqlite3 *db) {
    // A transaction that read before another link's commit can never write: waiting
    // would not help.
    if (rc == SQLITE_BUSY_SNAPSHOT) return rdb::E_LOCKED;
    switch (rc & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return 0;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return kBusy;
        case SQLITE_CONSTRAINT:
            return rdb::E_EXIST;
        case SQLITE_NOMEM:
            return rdb::E_NOMEM;
        case SQLITE_FULL:
            return kNoSpace;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return kBadFile;
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
        case SQLITE_MISMATCH:
            return rdb::E_INVAL;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_READONLY:
            return system_code(db);
        case SQLITE_ERROR:
            return too_complex(db) ? kTooComplex : rdb::E_CONFUSED;
        default:
            return rdb::E_CONFUSED;
    }
}

int exec(sqlite3 *db, const char *sql) {
    return sqlite_code(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
}

namespace {

// The statements each open connection keeps, by their text; a statement in use is not
// in the list.  A connection's list is bounded: names of tables come and go.
constexpr std::size_t kKeptPerConnection = 64;
std::unordered_map<sqlite3 *, KeptStatements> kept;

void finalize_all(KeptStatements &list) {
    for (auto &[text, st] : list) sqlite3_finalize(st);
    list.clear();
}

}  // namespace

void keep_statements(sqlite3 *db) {
    kept[db];
}

void drop_statements(sqlite3 *db) {
    const auto list = kept.find(db);
    if (list == kept.end()) return;
    finalize_all(list->second);
    kept.erase(list);
}

int Stmt::prepare(sqlite3 *db, const std::string &sql) {
    finalize();
    const auto list = kept.find(db);
    if (list != kept.end()) {
        if (KeptStatements::node_type node = list->second.extract(sql); !node.empty()) {
            st_ = node.mapped();
            taken_ = std::move(node);
            return 0;
        }
    }
    return sqlite_code(
        sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st_, nullptr), db);
}

void Stmt::finalize() {
    if (st_ == nullptr) return;
    sqlite3_stmt *st = std::exchange(st_, nullptr);
    KeptStatements::node_type node = std::move(taken_);
    const auto list = kept.find(sqlite3_db_handle(st));
    if (list == kept.end()) {
        sqlite3_finalize(st);
        return;
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (list->second.size() >= kKeptPerConnection) finalize_all(list->second);
    // Another statement of the same text may have gone back first: one is kept.  This runs
    // in a destructor, also while a failed request unwinds: with no memory to keep the
    // statement in, it goes like any statement that is not kept.
    bool kept_now = false;
    try {
        kept_now = node.empty() ? sqlite3_sql(st) != nullptr &&
                                      list->second.emplace(sqlite3_sql(st), st).second
                                : list->second.insert(std::move(node)).inserted;
    } catch (const std::bad_alloc &) {
        kept_now = false;
    }
    if (!kept_now) sqlite3_finalize(st);
}

int exec_one(sqlite3 *db, const std::string &sql) {
    Stmt st;
    if (int code = st.prepare(db, sql); code != 0) return code;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
    }
    return sqlite_code(rc, db);
}

int Stmt::run() {
    return sqlite_code(step(), sqlite3_db_handle(st_));
}

namespace {

void bind_value(Stmt &st, int at, const SqlValue &v) {
    if (auto *l = std::get_if<int64_t>(&v)) {
        st.bind(at, *l);
    } else if (auto *d = std::get_if<double>(&v)) {
        st.bind_double(at, *d);
    } else {
        st.bind(at, std::get<std::string>(v));
    }
}

}  // namespace

namespace {

// Our own files only: an empty database, or one that holds the catalogue.  A file of
// another application is never switched to WAL nor given our tables.
int check_ours(sqlite3 *conn) {
    Stmt st;
    if (int code = st.prepare(conn,
                              "SELECT count(*), coalesce(sum(name = 'zt_catalog'), 0)"
                              " FROM sqlite_master");
        code != 0)
        return code;
    const int rc = st.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc, conn);
    return st.i64(0) == 0 || st.i64(1) == 1 ? 0 : kBadFile;
}

// Every object of the schema is one this server makes: its two catalogue tables with
// their keys' indexes, and one data table or view per catalogue entry of that kind.  A
// trigger, an index or a table of anyone else would run or be kept on our writes.
int check_schema(sqlite3 *conn) {
    Stmt st;
    if (int code = st.prepare(
            conn,
            "SELECT count(*) FROM sqlite_master m WHERE NOT ("
            " (type = 'table' AND name IN ('zt_catalog', 'zt_items') AND tbl_name = name)"
            " OR (type = 'index' AND sql IS NULL AND"
            "     ((name = 'sqlite_autoindex_zt_catalog_1' AND tbl_name = 'zt_catalog') OR"
            "      (name = 'sqlite_autoindex_zt_items_1' AND tbl_name = 'zt_items')))"
            " OR (type IN ('table', 'view') AND tbl_name = name AND EXISTS ("
            "     SELECT 1 FROM zt_catalog c WHERE 'd_' || c.name = m.name"
            "     AND c.kind = (CASE m.type WHEN 'table' THEN 'TABLE' ELSE 'VIEW' END))))");
        code != 0)
        return code == rdb::E_CONFUSED ? kBadFile : code;
    const int rc = st.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc, conn);
    return st.i64(0) == 0 ? 0 : kBadFile;
}

// Durable (the default): a commit, and every write outside a transaction, is on disk
// before it is acknowledged.  Relaxed: the log is synced only at checkpoints, so the
// last commits may be lost at a power cut or an operating-system crash (never at a
// crash of the server alone), though the file stays whole.
bool g_durable = true;

}  // namespace

void set_sqlite_durable(bool durable) {
    g_durable = durable;
}

namespace {

int db_create_file(const std::string &path) {
    // Owner only, whatever the umask: the rows are read straight from the file by
    // anyone who can open it.  SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno == EEXIST) return 0;
    const int code = os_code(errno);
    return code != 0 ? code : rdb::E_NOENT;
}

// Letters, digits, '.', '_' and '-', not starting with a dot: no path, no URI, no
// hidden or special name.
bool plain_file_name(const std::string &name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The folder a restart may open a database in.
std::string g_data_dir;

}  // namespace

int use_data_dir(const std::string &dir, bool create) {
    if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_code(errno);
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) return os_code(errno);
    g_data_dir = real;
    std::free(real);
    return 0;
}

std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

// The path of the database a client names for a restart: a plain file name inside the
// data directory; an existing one must be a regular file there.
int database_in_data_dir(const std::string &name, std::string *path) {
    if (!plain_file_name(name)) return rdb::E_INVAL;
    const std::string full = g_data_dir + "/" + name;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_code(errno);
        *path = full;
        return 0;
    }
    // A link, even one that stays inside, is refused: what it names may change later.
    if (!S_ISREG(st.st_mode)) return os_code(EACCES);
    *path = full;
    return 0;
}

namespace {

// The SQL functions our translation calls, on every connection.  Each is innocuous (it
// reads only its arguments), so that views may call them while a schema from a file
// runs nothing else; none is deterministic, so that none is computed before a row
// reaches it.
void refuse(sqlite3_context *ctx, const char *why) {
    sqlite3_result_error(ctx, why, -1);
    sqlite3_result_error_code(ctx, SQLITE_MISMATCH);
}

bool both_integers(sqlite3_value **argv) {
    return sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER &&
           sqlite3_value_numeric_type(argv[1]) == SQLITE_INTEGER;
}

bool integer_op(char op, int64_t a, int64_t b, int64_t *out) {
    switch (op) {
        case '+':
            return !__builtin_add_overflow(a, b, out);
        case '-':
            return !__builtin_sub_overflow(a, b, out);
        case '*':
            return !__builtin_mul_overflow(a, b, out);
        default:
            if (b == 0 || (a == INT64_MIN && b == -1)) return false;
            *out = a / b;
            return true;
    }
}

bool float_op(char op, double a, double b, double *out) {
    switch (op) {
        case '+':
            *out = a + b;
            break;
        case '-':
            *out = a - b;
            break;
        case '*':
            *out = a * b;
            break;
        default:
            if (b == 0) return false;
            *out = a / b;
    }
    return std::isfinite(*out);
}

template <char Op>
void arith(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (both_integers(argv)) {
        int64_t r = 0;
        if (!integer_op(Op, sqlite3_value_int64(argv[0]), sqlite3_value_int64(argv[1]), &r))
            return refuse(ctx, "integer without a value");
        return sqlite3_result_int64(ctx, r);
    }
    double r = 0;
    if (!float_op(Op, sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1]), &r))
        return refuse(ctx, "float without a value");
    sqlite3_result_double(ctx, r);
}

// Wide integers (-2^63 .. 2^64-1): an INTEGER, or above the signed range an 8-byte BLOB
// of the value's bits, most significant first.  SQLite orders every BLOB after every
// number and BLOBs by their bytes, so wide values compare among themselves and with
// integers exactly as numbers, with no function in the comparison.
__extension__ typedef __int128 Wide;
constexpr Wide kWideMax = static_cast<Wide>(UINT64_MAX);

bool wide_value(sqlite3_value *v, Wide *out) {
    if (sqlite3_value_type(v) == SQLITE_INTEGER) {
        *out = sqlite3_value_int64(v);
        return true;
    }
    if (sqlite3_value_type(v) != SQLITE_BLOB || sqlite3_value_bytes(v) != 8) return false;
    const auto *b = static_cast<const unsigned char *>(sqlite3_value_blob(v));
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 8 | b[i];
    *out = bits;
    return true;
}

void result_unsigned_bits(sqlite3_context *ctx, uint64_t bits) {
    unsigned char b[8];
    for (int i = 7; i >= 0; --i, bits >>= 8) b[i] = static_cast<unsigned char>(bits & 0xff);
    sqlite3_result_blob(ctx, b, 8, SQLITE_TRANSIENT);
}

void result_wide(sqlite3_context *ctx, Wide r) {
    if (r >= INT64_MIN && r <= INT64_MAX) return sqlite3_result_int64(ctx, static_cast<int64_t>(r));
    if (r < 0 || r > kWideMax) return refuse(ctx, "integer without a value");
    result_unsigned_bits(ctx, static_cast<uint64_t>(r));
}

// The value of an unsigned item from the bits it keeps.
void unsigned_value(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER && sqlite3_value_int64(argv[0]) < 0)
        return result_unsigned_bits(ctx, static_cast<uint64_t>(sqlite3_value_int64(argv[0])));
    sqlite3_result_value(ctx, argv[0]);
}

template <char Op>
void wide_arith(sqlite3_context *ctx, int, sqlite3_value **argv) {
    Wide a = 0, b = 0, r = 0;
    if (!wide_value(argv[0], &a) || !wide_value(argv[1], &b)) return refuse(ctx, "not an integer");
    switch (Op) {
        case '+':
            r = a + b;
            break;
        case '-':
            r = a - b;
            break;
        case '*':
            // Both below 2^64 in magnitude: a product that passes 2^127 is far beyond.
            if (__builtin_mul_overflow(a, b, &r)) return refuse(ctx, "integer without a value");
            break;
        default:
            if (b == 0) return refuse(ctx, "integer without a value");
            r = a / b;
    }
    result_wide(ctx, r);
}

// A wide value as the 64-bit float nearest to it.
void wide_real(sqlite3_context *ctx, int, sqlite3_value **argv) {
    Wide w = 0;
    if (sqlite3_value_type(argv[0]) == SQLITE_BLOB && wide_value(argv[0], &w))
        return sqlite3_result_double(ctx, static_cast<double>(static_cast<uint64_t>(w)));
    sqlite3_result_double(ctx, sqlite3_value_double(argv[0]));
}

// The bits an unsigned item keeps for a whole number from 0 to 2^64-1.
void unsigned_bits(sqlite3_context *ctx, int, sqlite3_value **argv) {
    Wide w = 0;
    if (sqlite3_value_type(argv[0]) == SQLITE_FLOAT) {
        const double d = sqlite3_value_double(argv[0]);
        if (!(d >= 0 && d < 0x1p64) || std::trunc(d) != d)
            return refuse(ctx, "not an unsigned 64-bit integer");
        w = static_cast<Wide>(static_cast<uint64_t>(d));
    } else if (!wide_value(argv[0], &w) || w < 0 || w > kWideMax) {
        return refuse(ctx, "not an unsigned 64-bit integer");
    }
    sqlite3_result_int64(ctx, static_cast<int64_t>(static_cast<uint64_t>(w)));
}

// The end of the UTF-8 character that starts at `i`.
std::size_t char_end(const unsigned char *s, std::size_t n, std::size_t i) {
    for (++i; i < n && (s[i] & 0xc0) == 0x80; ++i) {
    }
    return i;
}

// `text` LIKE `pat`: '%' any run, '_' one character, `esc` (negative: none) makes the
// character after it plain.  Backtracks to the last '%' only: linear in practice.
bool like_match(const unsigned char *t, std::size_t tn, const unsigned char *p, std::size_t pn,
                int esc) {
    std::size_t ti = 0, pi = 0;
    std::size_t star_p = std::string::npos, star_t = 0;
    while (ti < tn) {
        if (pi < pn && p[pi] == '%' && p[pi] != esc) {
            star_p = ++pi;
            star_t = ti;
            continue;
        }
        if (pi < pn && p[pi] == '_' && p[pi] != esc) {
            ++pi;
            ti = char_end(t, tn, ti);
            continue;
        }
        if (pi < pn) {
            const std::size_t at = esc >= 0 && p[pi] == esc ? pi + 1 : pi;
            const std::size_t end = char_end(p, pn, at);
            const std::size_t len = end - at;
            if (at < pn && ti + len <= tn && std::memcmp(p + at, t + ti, len) == 0) {
                pi = end;
                ti += len;
                continue;
            }
        }
        if (star_p == std::string::npos) return false;
        pi = star_p;
        ti = star_t = char_end(t, tn, star_t);
    }
    while (pi < pn && p[pi] == '%' && p[pi] != esc) ++pi;
    return pi == pn;
}

void like(sqlite3_context *ctx, int, sqlite3_value **argv) {
    const auto *text = sqlite3_value_text(argv[0]);
    const auto tn = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    const auto *pat = sqlite3_value_text(argv[1]);
    const auto pn = static_cast<std::size_t>(sqlite3_value_bytes(argv[1]));
    const auto *esc = sqlite3_value_text(argv[2]);
    const int escape = esc != nullptr && esc[0] != 0 ? esc[0] : -1;
    if (text == nullptr || pat == nullptr) return sqlite3_result_null(ctx);
    sqlite3_result_int(ctx, like_match(text, tn, pat, pn, escape) ? 1 : 0);
}

}  // namespace

static int register_functions(sqlite3 *db) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_INNOCUOUS;
    struct Fn {
        const char *name;
        int args;
        void (*call)(sqlite3_context *, int, sqlite3_value **);
    };
    const Fn fns[] = {{"zt_add", 2, arith<'+'>},
                      {"zt_sub", 2, arith<'-'>},
                      {"zt_mul", 2, arith<'*'>},
                      {"zt_div", 2, arith<'/'>},
                      {"zt_like", 3, like},
                      {"zt_unsigned", 1, unsigned_value},
                      {"zt_wide_add", 2, wide_arith<'+'>},
                      {"zt_wide_sub", 2, wide_arith<'-'>},
                      {"zt_wide_mul", 2, wide_arith<'*'>},
                      {"zt_wide_div", 2, wide_arith<'/'>},
                      {"zt_real", 1, wide_real},
                      {"zt_ulong", 1, unsigned_bits}};
    for (const Fn &f : fns)
        if (int rc = sqlite3_create_function_v2(db, f.name, f.args, kFlags, nullptr, f.call,
                                                nullptr, nullptr, nullptr);
            rc != SQLITE_OK)
            return sqlite_code(rc, db);
    return 0;
}

// Commits of every connection of this process: the file is its own, so a transaction
// begun when the count stood where it stands now has missed no commit.
std::atomic<int64_t> g_commits{0};

int count_commit(void *) {
    g_commits.fetch_add(1, std::memory_order_relaxed);
    return 0;  // the commit goes on
}

void db_close(sqlite3 *db) {
    if (db == nullptr) return;
    drop_statements(db);
    sqlite3_close_v2(db);
}

int db_open(const std::string &path, sqlite3 **db) {
    *db = nullptr;
    sqlite3 *conn = nullptr;
    // No URI forms and no creation here: a name never turns into options, and a new
    // database file is made by db_create_file with its mode.
    // One thread uses every connection, so SQLite need not lock one around each call.
    int rc =
        sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        const int code = rc == SQLITE_CANTOPEN && access(path.c_str(), F_OK) != 0
                             ? rdb::E_NOENT
                             : sqlite_code(rc, conn);
        if (conn != nullptr) sqlite3_close(conn);
        return code;
    }
    // Closed again unless it is handed out whole, also when a step below runs out of
    // memory.
    std::unique_ptr<sqlite3, void (*)(sqlite3 *)> guard(conn, db_close);
    // The event loop must never sleep inside SQLite: a lock held by another link is
    // reported at once and the request is parked instead.
    sqlite3_busy_timeout(conn, 0);
    sqlite3_extended_result_codes(conn, 1);
    sqlite3_commit_hook(conn, count_commit, nullptr);
    int code = check_ours(conn);
    // LIKE compares case as the rest of SQL does.  A schema read from a file runs no
    // function that has side effects.
    if (code == 0)
        code = exec(conn,
                    "PRAGMA trusted_schema=OFF; PRAGMA journal_mode=WAL;"
                    " PRAGMA case_sensitive_like=ON;");
    if (code == 0)
        code = exec(conn, g_durable ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
    if (code == 0) code = register_functions(conn);
    if (code == 0) code = exec(conn, kSchema);
    if (code == kBusy) {
        // Another connection is creating the schema right now; it exists once that
        // connection is done, and the catalogue is read later.
        code = 0;
    }
    if (code != 0) return code;
    keep_statements(conn);
    *db = guard.release();
    return 0;
}

std::string quote(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string data_table(const std::string &name) {
    return quote("d_" + name);
}

bool int32_column(Stmt &st, int col, int32_t *out) {
    const int64_t v = st.i64(col);
    if (sqlite3_column_type(st.get(), col) != SQLITE_INTEGER || v < INT32_MIN || v > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// A catalogue table that cannot be read as ours (a column missing, another shape) is a
// file that does not hold, not a fault of the server.
int shape_code(int code) {
    return code == rdb::E_CONFUSED ? kBadFile : code;
}

bool has_item(const TableDef &def, const char *name) {
    return std::any_of(def.items.begin(), def.items.end(), [name](const rdb_item_t &item) {
        return std::strncmp(item.name, name, sizeof item.name) == 0;
    });
}

// The catalogue comes from a file that anybody may have written: every definition is
// checked before a record is laid out by it, and a catalogue that does not hold is
// refused whole.
int load_catalog(sqlite3 *db, std::map<std::string, TableDef> *out) {
    out->clear();
    std::map<std::string, TableDef> defs;
    Stmt st;
    if (int code = st.prepare(db,
                              "SELECT name, kind, capacity, recsize, ctime, atime, mtime,"
                              " coalesce(view_sql, '') FROM zt_catalog");
        code != 0)
        return shape_code(code);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        TableDef def;
        def.name = st.text(0);
        def.kind = st.text(1);
        def.ctime = st.i64(4);
        def.atime = st.i64(5);
        def.mtime = st.i64(6);
        def.view_sql = st.text(7);
        if (!valid_name(def.name) || (def.kind != "TABLE" && def.kind != "VIEW") ||
            !int32_column(st, 2, &def.capacity) || def.capacity < 0 ||
            !int32_column(st, 3, &def.recsize) || !defs.emplace(def.name, def).second)
            return kBadFile;
    }
    if (rc != SQLITE_DONE) return sqlite_code(rc, db);
    Stmt items;
    if (int code = items.prepare(
            db, "SELECT tname, name, attr, type, len, size, off FROM zt_items ORDER BY tname, idx");
        code != 0)
        return shape_code(code);
    while ((rc = items.step()) == SQLITE_ROW) {
        auto it = defs.find(items.text(0));
        if (it == defs.end()) return kBadFile;
        rdb_item_t item{};
        if (!copy_text(items.text(1), item.name, sizeof item.name) ||
            !copy_text(items.text(2), item.attr, sizeof item.attr) ||
            !int32_column(items, 3, &item.type) || !int32_column(items, 4, &item.len) ||
            !int32_column(items, 5, &item.size) || !int32_column(items, 6, &item.off) ||
            it->second.items.size() >= kMaxItems || has_item(it->second, item.name))
            return kBadFile;
        it->second.items.push_back(item);
    }
    if (rc != SQLITE_DONE) return sqlite_code(rc, db);
    for (const auto &[name, def] : defs)
        if (!layout_holds(def)) return kBadFile;
    *out = std::move(defs);
    return 0;
}

namespace {
// The tables whose catalogue row was given this second as both its times, and under
// which rollback epoch: a rollback may have taken the row back since.
struct Touched {
    int64_t second;
    int64_t epoch;
    bool operator==(const Touched &) const = default;
};
std::unordered_map<std::string, Touched> touched;
}  // namespace

int catalog_insert(sqlite3 *db, const TableDef &def) {
    touched.erase(def.name);
    Stmt st;
    if (int code = st.prepare(db,
                              "INSERT INTO zt_catalog(name, kind, capacity, recsize, ctime, atime,"
                              " mtime, view_sql) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        code != 0)
        return code;
    st.bind(1, def.name);
    st.bind(2, def.kind);
    st.bind(3, def.capacity);
    st.bind(4, def.recsize);
    st.bind(5, def.ctime);
    st.bind(6, def.atime);
    st.bind(7, def.mtime);
    st.bind(8, def.view_sql);
    if (int code = st.run(); code != 0) return code;
    Stmt it;
    if (int code = it.prepare(db,
                              "INSERT INTO zt_items(tname, idx, name, attr, type, len, size, off)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        code != 0)
        return code;
    for (std::size_t i = 0; i < def.items.size(); ++i) {
        const rdb_item_t &item = def.items[i];
        it.reset();
        it.bind(1, def.name);
        it.bind(2, static_cast<int64_t>(i));
        it.bind(3, std::string(item.name, strnlen(item.name, sizeof item.name)));
        it.bind(4, std::string(item.attr, strnlen(item.attr, sizeof item.attr)));
        it.bind(5, item.type);
        it.bind(6, item.len);
        it.bind(7, item.size);
        it.bind(8, item.off);
        if (int code = it.run(); code != 0) return code;
    }
    return 0;
}

int table_create(sqlite3 *db, TableDef *def) {
    const int64_t now = std::time(nullptr);
    def->ctime = def->atime = def->mtime = now;
    if (int code = catalog_insert(db, *def); code != 0) return code;
    if (def->kind != "TABLE") return 0;
    std::string sql = "CREATE TABLE " + data_table(def->name) +
                      "(slot INTEGER PRIMARY KEY, stat INTEGER NOT NULL";
    for (std::size_t i = 0; i < def->items.size(); ++i) {
        const int type = def->items[i].type;
        sql += ", c" + std::to_string(i) +
               (type == STRING  ? " TEXT"
                : type == FLOAT ? " REAL"
                                : " INTEGER");
    }
    sql += ")";
    int code = exec(db, sql.c_str());
    // A data table left behind under another spelling of the name.
    if (code == rdb::E_CONFUSED) code = rdb::E_EXIST;
    return code;
}

int table_drop(sqlite3 *db, const std::string &name) {
    touched.erase(name);
    Stmt st;
    if (int code = st.prepare(db, "SELECT kind FROM zt_catalog WHERE name = ?"); code != 0)
        return code;
    st.bind(1, name);
    if (st.step() != SQLITE_ROW) return rdb::E_NOENT;
    const std::string kind = st.text(0);
    st.finalize();
    const std::string object = kind == "VIEW" ? "VIEW " : "TABLE ";
    if (int code = exec(db, ("DROP " + object + "IF EXISTS " + data_table(name)).c_str());
        code != 0)
        return code;
    for (const char *sql :
         {"DELETE FROM zt_items WHERE tname = ?", "DELETE FROM zt_catalog WHERE name = ?"}) {
        Stmt del;
        if (int code = del.prepare(db, sql); code != 0) return code;
        del.bind(1, name);
        if (int code = del.run(); code != 0) return code;
    }
    return 0;
}

DbVersion db_version(sqlite3 *db) {
    DbVersion v;
    Stmt st;
    if (st.prepare(db, "PRAGMA data_version") == 0 && st.step() == SQLITE_ROW) {
        v.data_version = st.i64(0);
    }
    v.changes = sqlite3_total_changes64(db);
    return v;
}

int table_count(sqlite3 *db, const TableDef &def, int64_t *count) {
    Stmt st;
    if (int code = st.prepare(db, "SELECT count(*) FROM " + data_table(def.name)); code != 0)
        return code;
    int rc = st.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc);
    *count = st.i64(0);
    return 0;
}

int table_rel(sqlite3 *db, const TableDef &def, int64_t slot, int64_t *rel) {
    Stmt st;
    if (int code =
            st.prepare(db, "SELECT count(*) FROM " + data_table(def.name) + " WHERE slot < ?");
        code != 0)
        return code;
    st.bind(1, slot);
    int rc = st.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc);
    *rel = st.i64(0);
    return 0;
}

int table_slot_at(sqlite3 *db, const TableDef &def, int64_t rel, int64_t *slot) {
    Stmt st;
    if (int code = st.prepare(
            db, "SELECT slot FROM " + data_table(def.name) + " ORDER BY slot LIMIT 1 OFFSET ?");
        code != 0)
        return code;
    st.bind(1, rel);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
        *slot = st.i64(0);
        return 0;
    }
    if (rc != SQLITE_DONE) return sqlite_code(rc);
    // Past the last record: the position after it.
    Stmt end;
    if (int code =
            end.prepare(db, "SELECT coalesce(max(slot) + 1, 0) FROM " + data_table(def.name));
        code != 0)
        return code;
    rc = end.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc);
    *slot = end.i64(0);
    return 0;
}

int table_read(sqlite3 *db, const TableDef &def, int64_t from_slot, int64_t limit,
               std::vector<Row> *rows, const int64_t *known_rel) {
    Stmt st;
    if (int code =
            st.prepare(db, "SELECT slot, stat" + columns(def) + " FROM " + data_table(def.name) +
                               " WHERE slot >= ? ORDER BY slot LIMIT ?");
        code != 0) {
        rows->clear();
        return code;
    }
    st.bind(1, from_slot);
    st.bind(2, limit);
    // Rows the caller passes in are written over, so that their records' room is reused
    // from one read to the next.
    std::size_t n = 0;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        if (n == rows->size()) rows->emplace_back();
        Row &row = (*rows)[n++];
        row.slot = st.i64(0);
        row.stat = static_cast<uint32_t>(st.i64(1));
        decode_row(def, st, 2, &row);
    }
    rows->resize(rc == SQLITE_DONE ? n : 0);
    if (rc != SQLITE_DONE) return sqlite_code(rc);
    if (rows->empty()) return 0;
    int64_t rel = known_rel != nullptr ? *known_rel : 0;
    if (known_rel == nullptr) {
        if (int code = table_rel(db, def, rows->front().slot, &rel); code != 0) return code;
    }
    for (Row &row : *rows) {
        rdb::put_rec_head(
            row.record.data(),
            rdb_rec_head_t{static_cast<int32_t>(rel++), static_cast<int32_t>(row.slot), row.stat});
    }
    return 0;
}

// An item of a record, bound where the record lies (its text is not copied).
void bind_item(Stmt &st, int col, const rdb_item_t &item, const uint8_t *rec) {
    if (item.type != STRING) return bind_value(st, col, item_value(item, rec));
    const auto *text = reinterpret_cast<const char *>(rec + item.off);
    st.bind_static(col, text, strnlen(text, static_cast<std::size_t>(item.len)));
}

int table_set_capacity(sqlite3 *db, TableDef *def, int32_t capacity) {
    Stmt st;
    if (int code = st.prepare(db, "UPDATE zt_catalog SET capacity = ?, mtime = ? WHERE name = ?");
        code != 0)
        return code;
    st.bind(1, capacity);
    st.bind(2, static_cast<int64_t>(std::time(nullptr)));
    st.bind(3, def->name);
    if (int code = st.run(); code != 0) return code;
    def->capacity = capacity;
    return 0;
}

// Records per INSERT statement: one statement for many rows spares SQLite starting and
// ending a statement (cursor, journal, bindings) for every record of a batch.
constexpr int32_t kRowsPerInsert = 64;

// An INSERT of `rows` records: per record its slot, the status 1 and one value per item.
std::string insert_sql(const TableDef &def, int32_t rows) {
    std::string values = "(?, 1";
    for (std::size_t i = 0; i < def.items.size(); ++i) values += ", ?";
    values += ")";
    std::string sql =
        "INSERT INTO " + data_table(def.name) + "(slot, stat" + columns(def) + ") VALUES " + values;
    for (int32_t r = 1; r < rows; ++r) sql += ", " + values;
    return sql;
}

// Binds `rows` records from `slot` on, as insert_sql lays out their parameters.
void bind_records(Stmt &st, const TableDef &def, const uint8_t *records, int32_t rows,
                  int64_t slot) {
    const int per_row = static_cast<int>(def.items.size()) + 1;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t *rec = records + static_cast<std::size_t>(r) * def.recsize;
        const int first = r * per_row + 1;
        st.bind(first, slot + r);
        for (std::size_t i = 0; i < def.items.size(); ++i)
            bind_item(st, first + 1 + static_cast<int>(i), def.items[i], rec);
    }
}

int table_insert(sqlite3 *db, TableDef *def, const uint8_t *records, int32_t count,
                 std::vector<int64_t> *slots) {
    slots->clear();
    Stmt next;
    if (int code =
            next.prepare(db, "SELECT coalesce(max(slot) + 1, 0) FROM " + data_table(def->name));
        code != 0)
        return code;
    int rc = next.step();
    if (rc != SQLITE_ROW) return sqlite_code(rc);
    int64_t slot = next.i64(0);
    // Whole groups through the many-record statement, the rest one by one; both are
    // kept by the connection, so a table costs two compilations, not one per batch.
    const int per_row = static_cast<int>(def->items.size()) + 1;
    const int32_t group = std::clamp<int32_t>(
        sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1) / per_row, 1, kRowsPerInsert);
    Stmt many;
    Stmt one;
    for (int32_t done = 0; done < count;) {
        const int32_t rows = count - done >= group ? group : 1;
        Stmt &st = rows > 1 ? many : one;
        if (st.get() == nullptr) {
            if (int code = st.prepare(db, insert_sql(*def, rows)); code != 0) return code;
        } else {
            st.reset();
        }
        bind_records(st, *def, records + static_cast<std::size_t>(done) * def->recsize, rows, slot);
        if (int code = st.run(); code != 0) return code;
        for (int32_t r = 0; r < rows; ++r) slots->push_back(slot++);
        done += rows;
    }
    if (slot > def->capacity) {
        const int64_t grown = std::max<int64_t>(slot, int64_t{def->capacity} * 2);
        if (grown > INT32_MAX) return rdb::E_INVAL;
        if (int code = table_set_capacity(db, def, static_cast<int32_t>(grown)); code != 0)
            return code;
    }
    return 0;
}

int table_compress(sqlite3 *db, const TableDef &def) {
    std::vector<int64_t> order;
    {
        Stmt st;
        if (int code =
                st.prepare(db, "SELECT slot FROM " + data_table(def.name) + " ORDER BY slot");
            code != 0)
            return code;
        while (st.step() == SQLITE_ROW) order.push_back(st.i64(0));
    }
    // Out of the way first (negative keys never meet the new ones), then one by one
    // into 0 .. n-1 in the old order.
    if (int code = exec(db, ("UPDATE " + data_table(def.name) + " SET slot = -1 - slot").c_str());
        code != 0)
        return code;
    Stmt st;
    if (int code =
            st.prepare(db, "UPDATE " + data_table(def.name) + " SET slot = ? WHERE slot = ?");
        code != 0)
        return code;
    for (std::size_t i = 0; i < order.size(); ++i) {
        st.reset();
        st.bind(1, static_cast<int64_t>(i));
        st.bind(2, -1 - order[i]);
        if (int code = st.run(); code != 0) return code;
    }
    return 0;
}

int table_touch(sqlite3 *db, const std::string &name, bool modified) {
    // Written already in this second, and not rolled back since: writing the same times
    // again would only cost a page in the log for every statement.
    const int64_t now = std::time(nullptr);
    const auto seen = touched.find(name);
    if (seen != touched.end() && seen->second == Touched{now, rollback_count()}) return 0;
    Stmt st;
    if (int code =
            st.prepare(db, modified ? "UPDATE zt_catalog SET atime = ?1, mtime = ?1 WHERE name = ?2"
                                    : "UPDATE zt_catalog SET atime = ?1 WHERE name = ?2");
        code != 0)
        return code;
    st.bind(1, now);
    st.bind(2, name);
    const int code = st.run();
    if (code == 0 && modified) touched[name] = Touched{now, rollback_count()};
    return code;
}

// One SQLite connection: a link's own transaction.
class SqliteSession : public Session {
  public:
    SqliteSession(sqlite3 *db, std::shared_ptr<void> lock) : db_(db), lock_(std::move(lock)) {}
    ~SqliteSession() override { db_close(db_); }

    int begin() override {
        begun_at_ = g_commits.load(std::memory_order_relaxed);
        return exec_one(db_, "BEGIN");
    }
    int commit() override { return exec_one(db_, "COMMIT"); }
    void rollback() override { exec_one(db_, "ROLLBACK"); }
    int write_begin(bool nested) override {
        return exec_one(db_, nested ? "SAVEPOINT zt_write" : "BEGIN IMMEDIATE");
    }
    int write_end(bool nested, int code) override;
    DbVersion version() override { return db_version(db_); }
    sqlite3 *handle() { return db_; }
    // True when this connection reads what a new one would: it holds no write of its
    // own, and no commit came since its transaction began (before which it read nothing).
    bool sees_latest() const {
        if (sqlite3_get_autocommit(db_) != 0) return true;
        const int state = sqlite3_txn_state(db_, nullptr);
        return state == SQLITE_TXN_NONE ||
               (state == SQLITE_TXN_READ && begun_at_ == g_commits.load(std::memory_order_relaxed));
    }

    int load_catalog(std::map<std::string, TableDef> *out) override {
        return ztserver::load_catalog(db_, out);
    }
    int create(TableDef *def) override;
    int drop(const std::string &name) override { return table_drop(db_, name); }
    int touch(const std::string &name, bool modified) override {
        return table_touch(db_, name, modified);
    }

    int count(const TableDef &def, int64_t *count) override { return table_count(db_, def, count); }
    int rel_of(const TableDef &def, int64_t slot, int64_t *rel) override {
        return table_rel(db_, def, slot, rel);
    }
    int slot_at(const TableDef &def, int64_t rel, int64_t *slot) override {
        return table_slot_at(db_, def, rel, slot);
    }
    int read(const TableDef &def, int64_t from_slot, int64_t limit, std::vector<Row> *rows,
             const int64_t *known_rel) override {
        return table_read(db_, def, from_slot, limit, rows, known_rel);
    }
    int insert(TableDef *def, const uint8_t *records, int32_t count,
               std::vector<int64_t> *slots) override {
        return table_insert(db_, def, records, count, slots);
    }
    int compress(const TableDef &def) override { return table_compress(db_, def); }

    int query(const std::string &sql, const std::vector<SqlValue> &params,
              const std::function<int(Fields &)> &each_row) override;
    int execute(const std::string &sql, const std::vector<SqlValue> &params,
                int64_t *changed) override;

  private:
    sqlite3 *db_;
    int64_t begun_at_ = -1;       // the commit count when its transaction began
    std::shared_ptr<void> lock_;  // the database file's, let go after the connection
};

int SqliteSession::write_end(bool nested, int code) {
    if (nested) {
        if (code != 0) exec_one(db_, "ROLLBACK TO zt_write");
        exec_one(db_, "RELEASE zt_write");
        return code;
    }
    if (code == 0) {
        code = exec_one(db_, "COMMIT");
        if (code == 0) return 0;
    }
    exec_one(db_, "ROLLBACK");
    return code;
}

int SqliteSession::create(TableDef *def) {
    if (def->kind == "TABLE") return table_create(db_, def);
    if (int code = catalog_insert(db_, *def); code != 0) return code;
    std::string cols;
    for (std::size_t i = 0; i < def->items.size(); ++i) cols += ", c" + std::to_string(i);
    const std::string sql =
        "CREATE VIEW " + data_table(def->name) + "(slot, stat" + cols + ") AS " + def->view_sql;
    return exec(db_, sql.c_str());
}

int SqliteSession::query(const std::string &sql, const std::vector<SqlValue> &params,
                         const std::function<int(Fields &)> &each_row) {
    Stmt st;
    if (int code = st.prepare(db_, sql); code != 0) return code;
    for (std::size_t i = 0; i < params.size(); ++i)
        bind_value(st, static_cast<int>(i) + 1, params[i]);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        if (int code = each_row(st); code != 0) return code;
    return rc == SQLITE_DONE ? 0 : sqlite_code(rc);
}

int SqliteSession::execute(const std::string &sql, const std::vector<SqlValue> &params,
                           int64_t *changed) {
    Stmt st;
    if (int code = st.prepare(db_, sql); code != 0) return code;
    for (std::size_t i = 0; i < params.size(); ++i)
        bind_value(st, static_cast<int>(i) + 1, params[i]);
    if (int code = st.run(); code != 0) return code;
    *changed = sqlite3_changes(db_);
    return 0;
}

namespace {

// A database file, and the -wal and -shm files beside it, must be this user's own and
// writable by nobody else: another user who could write them could change our rows, and
// one who made them could read what we write.
int check_owner(const std::string &path) {
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        struct stat link {
        }, st{};
        if (lstat(file.c_str(), &link) != 0) {
            if (errno == ENOENT) continue;
            return os_code(errno);
        }
        const bool ours = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == geteuid() && link.st_uid == geteuid() &&
                          (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (!ours) {
            std::fprintf(stderr,
                         "ztServer: %s refused: not a regular file owned by this user and"
                         " writable by it alone\n",
                         file.c_str());
            return os_code(EACCES);
        }
    }
    return 0;
}

// The process that holds a whole-file lock on the file `st`, from the kernel's list of
// locks; 0 when it cannot be told.
long lock_holder(const struct stat &st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string id, kind, mode, access, dev;
        long pid = 0;
        if (!(in >> id >> kind >> mode >> access >> pid >> dev) || kind != "FLOCK") continue;
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        if (std::sscanf(dev.c_str(), "%x:%x:%llu", &major, &minor, &ino) != 3) continue;
        if (ino == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev))
            return pid;
    }
    return 0;
}

// One server per database file: a server holds an exclusive lock on the file for as long
// as it has the file open, so that a second one is refused instead of keeping a catalogue
// of its own beside the first.  The lock is not one of SQLite's (those come and go with
// transactions) and is shared by every store and connection of this process on the file,
// so that a restart on the same file keeps it; the descriptor closes after the last of
// them, never under an open connection.
class FileLock {
  public:
    FileLock(int fd, dev_t dev, ino_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
    ~FileLock() { ::close(fd_); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool same(const struct stat &st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  private:
    int fd_;
    dev_t dev_;
    ino_t ino_;
};

std::vector<std::weak_ptr<FileLock>> g_locks;

int lock_file(const std::string &path, std::shared_ptr<FileLock> *out) {
    // Without blocking: what stands at the path may have changed into a FIFO since it
    // was checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) return os_code(errno);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return os_code(EACCES);
    }
    std::erase_if(g_locks, [](const std::weak_ptr<FileLock> &w) { return w.expired(); });
    for (const auto &held : g_locks) {
        if (auto lock = held.lock(); lock && lock->same(st)) {
            ::close(fd);
            *out = lock;
            return 0;
        }
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return os_code(err);
        const long pid = lock_holder(st);
        if (pid > 0)
            std::fprintf(stderr, "ztServer: %s is in use by another server (pid %ld)\n",
                         path.c_str(), pid);
        else
            std::fprintf(stderr, "ztServer: %s is in use by another server\n", path.c_str());
        return os_code(EBUSY);
    }
    *out = std::make_shared<FileLock>(fd, st.st_dev, st.st_ino);
    g_locks.push_back(*out);
    return 0;
}

// The call of this store's SQL function for arithmetic `op` on two operands: `prefix`
// then add, sub, mul or div.
std::string arith_call(const char *prefix, char op, const std::string &left,
                       const std::string &right) {
    const char *name = op == '+' ? "add" : op == '-' ? "sub" : op == '*' ? "mul" : "div";
    return prefix + std::string(name) + "(" + left + ", " + right + ")";
}

}  // namespace

class SqliteStore : public Store {
  public:
    explicit SqliteStore(std::string path) : path_(std::move(path)) {}

    // The file locked for this store, checked, and its first connection.
    int open_first(std::unique_ptr<Session> *out) {
        if (int code = check_owner(path_); code != 0) return code;
        if (int code = lock_file(path_, &lock_); code != 0) return code;
        if (int code = connect(out); code != 0) return code;
        return check_schema(static_cast<SqliteSession &>(**out).handle());
    }
    int connect(std::unique_ptr<Session> *out) override {
        sqlite3 *db = nullptr;
        if (int code = db_open(path_, &db); code != 0) return code;
        try {
            *out = std::make_unique<SqliteSession>(db, lock_);
        } catch (const std::bad_alloc &) {
            db_close(db);
            throw;
        }
        return 0;
    }
    // Its file is this server's alone, and the server lock is held while a query is
    // read: nothing commits between the side reader's rows and the session's.
    Session *side_reader(Session &reading) override {
        if (!static_cast<SqliteSession &>(reading).sees_latest()) return nullptr;
        if (side_ == nullptr && connect(&side_) != 0) side_.reset();
        return side_.get();
    }
    std::string table_sql(const TableDef &def) const override { return data_table(def.name); }
    std::string misfit_sql(const rdb_item_t &item, const std::string &col, int64_t lo,
                           int64_t hi) const override;
    std::string arith_sql(char op, const std::string &left,
                          const std::string &right) const override {
        return arith_call("zt_", op, left, right);
    }
    std::string unsigned_sql(const std::string &operand) const override {
        return "zt_unsigned(" + operand + ")";
    }
    std::string wide_arith_sql(char op, const std::string &left,
                               const std::string &right) const override {
        return arith_call("zt_wide_", op, left, right);
    }
    std::string unsigned_bits_sql(const std::string &value) const override {
        return "zt_ulong(" + value + ")";
    }
    std::string wide_float_sql(const std::string &operand) const override {
        return "zt_real(" + operand + ")";
    }
    std::string like_sql(const std::string &text) const override {
        return "zt_like(" + text + ", ?, ?)";
    }
    std::string literal_sql(const SqlValue &v) const override;
    const std::string &where() const override { return path_; }
    std::size_t memory_used() const override {
        return static_cast<std::size_t>(sqlite3_memory_used());
    }
    int reopen(const std::string &name, std::unique_ptr<Store> *store,
               std::unique_ptr<Session> *admin, std::map<std::string, TableDef> *catalog) override {
        std::string path = path_;
        if (!name.empty())
            if (int code = database_in_data_dir(name, &path); code != 0) return code;
        return open_sqlite_store(path, store, admin, catalog);
    }

  private:
    std::string path_;
    std::shared_ptr<FileLock> lock_;
    std::unique_ptr<Session> side_;
};

// Columns are typed loosely: a value of another type lands as it is and is found here.
std::string SqliteStore::misfit_sql(const rdb_item_t &item, const std::string &col, int64_t lo,
                                    int64_t hi) const {
    switch (item.type) {
        case STRING:
            return "typeof(" + col + ") <> 'text' OR length(CAST(" + col + " AS BLOB)) > " +
                   std::to_string(item.len);
        case FLOAT:
            return "typeof(" + col + ") NOT IN ('integer', 'real') OR abs(" + col + ") > " +
                   std::to_string(FLT_MAX);
        default:
            return "typeof(" + col + ") NOT IN ('integer', 'real') OR " + col + " <> CAST(" + col +
                   " AS INTEGER) OR " + col + " < " + std::to_string(lo) + " OR " + col + " > " +
                   std::to_string(hi);
    }
}

// A float keeps a fraction or an exponent, so that it stays a float in arithmetic.
std::string SqliteStore::literal_sql(const SqlValue &v) const {
    if (auto *x = std::get_if<int64_t>(&v)) return std::to_string(*x);
    if (auto *d = std::get_if<double>(&v)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", *d);
        std::string out = buf;
        if (out.find_first_of(".e") == std::string::npos) out += ".0";
        return out;
    }
    std::string out = "'";
    for (char c : std::get<std::string>(v)) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace

int open_sqlite_store(const std::string &path, std::unique_ptr<Store> *store,
                      std::unique_ptr<Session> *admin, std::map<std::string, TableDef> *catalog) {
    struct stat before {};
    const bool existed = lstat(path.c_str(), &before) == 0;
    auto fresh = std::make_unique<SqliteStore>(path);
    std::unique_ptr<Session> session;
    int code = db_create_file(path);
    if (code == 0) code = fresh->open_first(&session);
    if (code == 0) code = session->load_catalog(catalog);
    if (code != 0) {
        session.reset();
        // A refused database leaves no file of its own behind.
        if (!existed)
            for (const char *suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
        return code;
    }
    *store = std::move(fresh);
    *admin = std::move(session);
    return 0;
}

}  // namespace ztserver
