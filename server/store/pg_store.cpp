// The PostgreSQL store: the catalogue and the tables in one schema of a database that
// several front-ends may share.  Each link has its own connection, and with it its own
// transaction.  Every value reaches PostgreSQL as a typed parameter and every name is
// quoted; the password comes from libpq's passfile, never from the command line.
//
// Slots are allocated under a row lock of the table's catalogue entry, taken without
// waiting: a writer that meets another front-end's lock parks and tries again, as it
// does under SQLite's single writer.
#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <initializer_list>
#include <chrono>
#include <csignal>
#include <mutex>
#include <random>
#include <thread>

#include "server/store/storage.h"

namespace ztserver {
namespace {

constexpr unsigned kInt8 = 20;  // type ids of the parameters
constexpr unsigned kText = 25;
constexpr unsigned kFloat8 = 701;

std::string quote_id(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The channel on which the front-ends of a schema hear that a transaction has ended.
std::string channel_name(const std::string &schema) {
    return quote_id("zt_" + schema);
}

// What this front-end says with the end of a transaction a client began and ended: it
// wakes its own parked requests itself, once the request that ended it is done, so its
// watcher lets these go by.  Digits only, made once per process.
const std::string &own_mark() {
    static const std::string mark = [] {
        std::random_device random;
        return std::to_string(getpid()) + std::to_string(random()) + std::to_string(random());
    }();
    return mark;
}

// What PostgreSQL said of a failure the code alone does not explain, for the server's
// administrator: in the server's log.
void tell_admin(const char *message) {
    if (message == nullptr || *message == '\0') return;
    store_failure("PostgreSQL", message);
}

bool mentions(const char *text, std::initializer_list<const char *> marks) {
    for (const char *mark : marks)
        if (std::strstr(text, mark) != nullptr) return true;
    return false;
}

// A connection PostgreSQL did not give, as a code that says why.  libpq keeps no SQLSTATE
// for a failed start-up, only its message: the server's words for the cases a user can act
// on, else the operating system's for a server that could not be reached.
int connect_failure_code(const char *message) {
    if (mentions(message,
                 {"too many clients", "remaining connection slots", "too many connections"}))
        return os_code(EAGAIN);
    if (mentions(message, {"password", "authentication", "permission denied", "not permitted",
                           "no pg_hba.conf entry", "role \""}))
        return os_code(EACCES);
    if (mentions(message, {"does not exist"})) return rdb::E_NOENT;  // the database named
    return os_code(ECONNREFUSED);
}

int pg_code_of(const PGresult *res, PGconn *conn);

// A failed statement as an error code of the database calls, by its SQLSTATE; a failure
// of the store itself (the database gone, out of space or memory, an answer not expected)
// goes to the log with PostgreSQL's own message.
int pg_code(const PGresult *res, PGconn *conn) {
    const int code = pg_code_of(res, conn);
    if (code == os_code(ECONNRESET) || code == kNoSpace || code == rdb::E_NOMEM ||
        code == rdb::E_CONFUSED) {
        const char *said = res != nullptr ? PQresultErrorMessage(res) : "";
        if ((said == nullptr || *said == '\0') && conn != nullptr) said = PQerrorMessage(conn);
        store_failure("PostgreSQL", said != nullptr && *said != '\0' ? said : "no answer");
    }
    return code;
}

int pg_code_of(const PGresult *res, PGconn *conn) {
    const char *state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (state == nullptr) {
        // No answer at all: the connection is gone.
        return conn == nullptr || PQstatus(conn) != CONNECTION_OK ? os_code(ECONNRESET)
                                                                  : rdb::E_CONFUSED;
    }
    const std::string s = state;
    if (s == "55P03" || s == "40P01") return kBusy;  // lock not available, deadlock
    if (s == "40001") return rdb::E_LOCKED;          // serialisation: waiting cannot help
    if (s == "2BP01") return rdb::E_TBUSY;           // a view (of another front-end) reads it
    if (s.rfind("23", 0) == 0 || s == "42P07") return rdb::E_EXIST;
    if (s == "42P01") return rdb::E_NOENT;
    if (s == "53100") return kNoSpace;
    if (s == "53200") return rdb::E_NOMEM;
    if (s.rfind("54", 0) == 0) return kTooComplex;
    if (s.rfind("22", 0) == 0 || s == "42804") return rdb::E_INVAL;
    if (s.rfind("57P", 0) == 0 || s.rfind("08", 0) == 0) return os_code(ECONNRESET);
    // Privileges and authorisation: what the role may not do.
    if (s == "42501" || s.rfind("28", 0) == 0) {
        tell_admin(PQresultErrorMessage(res));
        return os_code(EACCES);
    }
    return rdb::E_CONFUSED;  // told by pg_code
}

// The rows of a table are named by its generation: names of any length fit PostgreSQL's
// identifiers, and a front-end that still knows an older making of the table finds it
// gone rather than reading the new one with the old layout.
std::string rows_name(const std::string &schema, const TableDef &def) {
    return quote_id(schema) + "." + quote_id("d" + std::to_string(def.generation));
}

// The translation writes '?' for each parameter; PostgreSQL numbers them.
std::string numbered(const std::string &sql) {
    std::string out;
    int n = 0;
    char quote = 0;
    for (char c : sql) {
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += "$" + std::to_string(++n);
            continue;
        }
        out += c;
    }
    return out;
}

class Result : public Fields {
  public:
    explicit Result(PGresult *res) : res_(res) {}
    ~Result() { PQclear(res_); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    void at(int row) { row_ = row; }
    int64_t i64(int col) override { return std::strtoll(value(col), nullptr, 10); }
    double dbl(int col) override { return std::strtod(value(col), nullptr); }
    std::string text(int col) override {
        return std::string(value(col), static_cast<std::size_t>(PQgetlength(res_, row_, col)));
    }
    PGresult *get() { return res_; }

  private:
    const char *value(int col) { return PQgetvalue(res_, row_, col); }
    PGresult *res_;
    int row_ = 0;
};

class PgSession : public Session {
  public:
    PgSession(PGconn *conn, std::string schema) : conn_(conn), schema_(std::move(schema)) {}
    ~PgSession() override { PQfinish(conn_); }

    int begin() override {
        const int code = run("BEGIN");
        client_txn_ = code == 0;
        done_ = 0;
        return code;
    }
    int commit() override;
    void rollback() override { PQclear(end_transaction("ROLLBACK")); }
    int write_begin(bool nested) override {
        if (nested) return run("SAVEPOINT zt_write");
        const int code = run("BEGIN");
        done_ = 0;
        return code;
    }
    int write_end(bool nested, int code) override;
    DbVersion version() override;

    // A database that went away has told so and closed the socket: libpq learns of it
    // by reading what is there (the message on one read, the end on the next).
    bool lost() override {
        for (int i = 0; i < 2 && PQstatus(conn_) == CONNECTION_OK; ++i) PQconsumeInput(conn_);
        return PQstatus(conn_) != CONNECTION_OK;
    }

    int load_catalog(std::map<std::string, TableDef> *out) override;
    int create(TableDef *def) override;
    int drop(const std::string &name) override;
    int touch(const std::string &name, bool modified) override;

    int count(const TableDef &def, int64_t *count) override;
    int capacity(const TableDef &def, int32_t *capacity) override;
    int rel_of(const TableDef &def, int64_t slot, int64_t *rel) override;
    int slot_at(const TableDef &def, int64_t rel, int64_t *slot) override;
    int read(const TableDef &def, int64_t from_slot, int64_t limit, std::vector<Row> *rows,
             const int64_t *known_rel) override;
    int insert(TableDef *def, const uint8_t *records, int32_t count,
               std::vector<int64_t> *slots) override;
    int compress(const TableDef &def) override;
    int mark_busy(const TableDef &def, const std::vector<int64_t> &slots, bool added) override;
    int busy_elsewhere(const TableDef &def, int64_t from, int64_t until, bool *busy) override;

    int query(const std::string &sql, const std::vector<SqlValue> &params,
              const std::function<int(Fields &)> &each_row) override;
    int execute(const std::string &sql, const std::vector<SqlValue> &params,
                int64_t *changed) override;

  private:
    std::string name(const std::string &object) const {
        return quote_id(schema_) + "." + quote_id(object);
    }
    std::string data(const TableDef &def) const { return rows_name(schema_, def); }
    int run(const std::string &sql) {
        int64_t changed = 0;
        return execute(sql, {}, &changed);
    }
    // One value of the first row of a query.
    int scalar(const std::string &sql, const std::vector<SqlValue> &params, int64_t *out) {
        bool got = false;
        const int code = query(sql, params, [&](Fields &f) {
            if (!got) *out = f.i64(0);
            got = true;
            return 0;
        });
        return code != 0 ? code : got ? 0 : rdb::E_NOENT;
    }
    PGresult *exec(const std::string &sql, const std::vector<SqlValue> &params);
    // Ends the transaction with `verb` (COMMIT or ROLLBACK) and then tells every
    // front-end's watcher that it has ended, in one round trip; the verb's result.
    PGresult *end_transaction(const char *verb);
    // Every round trip to PostgreSQL: the server goes on meanwhile.  The connection is
    // this session's alone, but the server's own session may be asked from two links'
    // threads at once.
    template <class Call>
    PGresult *waiting(Call call) {
        StoreWait waiting;
        std::lock_guard<std::mutex> one_at_a_time(busy_);
        return call();
    }
    // The catalogue entry of a table, locked for this transaction without waiting.
    int lock_entry(const std::string &table, int32_t *capacity);

    PGconn *conn_;
    std::mutex busy_;
    std::string schema_;
    // What this connection sees: the snapshot last read and how many it has seen, and
    // the statements it has run that may write.
    std::string snapshot_;
    int64_t snapshots_ = 0;
    int64_t writes_ = 0;
    // In a transaction the client began (BEGIN), not one of a single write.
    bool client_txn_ = false;
    // Statements of the transaction that went through: one that has none held nothing
    // that anyone can wait for.
    int64_t done_ = 0;
};

PGresult *PgSession::exec(const std::string &sql, const std::vector<SqlValue> &params) {
    std::vector<std::string> texts(params.size());
    std::vector<const char *> values(params.size());
    std::vector<unsigned> types(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (auto *l = std::get_if<int64_t>(&params[i])) {
            texts[i] = std::to_string(*l);
            types[i] = kInt8;
        } else if (auto *d = std::get_if<double>(&params[i])) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", *d);
            texts[i] = buf;
            types[i] = kFloat8;
        } else {
            texts[i] = std::get<std::string>(params[i]);
            types[i] = kText;
        }
        values[i] = texts[i].c_str();
    }
    const std::string text = numbered(sql);
    PGresult *res = waiting([&] {
        return PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                            values.data(), nullptr, nullptr, 0);
    });
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ++done_;
    return res;
}

PGresult *PgSession::end_transaction(const char *verb) {
    // A transaction in which nothing went through (a write that met a lock at once)
    // frees nothing: telling of its end would only wake the parked requests to park
    // again, their own retries telling them again, round and round.
    std::string text = verb;
    if (done_ > 0) text += "; NOTIFY " + channel_name(schema_);
    // A single write's own transaction is heard by this front-end too: no request of
    // its own wakes its parked ones after it.  Nor does a COMMIT that a failed
    // transaction turns into a rollback.
    if (done_ > 0 && client_txn_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS)
        text += ", '" + own_mark() + "'";
    client_txn_ = false;
    done_ = 0;
    return waiting([&]() -> PGresult * {
        if (PQsendQuery(conn_, text.c_str()) == 0) return nullptr;
        PGresult *first = nullptr;
        while (PGresult *res = PQgetResult(conn_)) {
            if (first == nullptr) {
                first = res;
            } else {
                PQclear(res);
            }
        }
        return first;
    });
}

int PgSession::query(const std::string &sql, const std::vector<SqlValue> &params,
                     const std::function<int(Fields &)> &each_row) {
    Result res(exec(sql, params));
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return pg_code(res.get(), conn_);
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        res.at(r);
        if (int code = each_row(res); code != 0) return code;
    }
    return 0;
}

// The snapshot a statement would run under names every transaction that has committed
// or is still running, from this front-end or another: while it stays the same and this
// connection has written nothing, what it sees is the same, and counts stay true.  What
// this connection's own transaction writes does not move the snapshot, so it is counted
// apart.  Where the snapshot cannot be read, every count is taken anew.
DbVersion PgSession::version() {
    DbVersion v;
    std::string snapshot;
    const int code = query("SELECT pg_current_snapshot()::text", {}, [&](Fields &f) {
        snapshot = f.text(0);
        return 0;
    });
    if (code != 0 || snapshot != snapshot_) {
        snapshot_ = code != 0 ? std::string() : snapshot;
        ++snapshots_;
    }
    v.data_version = snapshots_;
    v.changes = writes_;
    return v;
}

int PgSession::execute(const std::string &sql, const std::vector<SqlValue> &params,
                       int64_t *changed) {
    ++writes_;
    Result res(exec(sql, params));
    const ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return pg_code(res.get(), conn_);
    *changed = std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
    return 0;
}

int PgSession::commit() {
    Result res(end_transaction("COMMIT"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return pg_code(res.get(), conn_);
    // A transaction that failed earlier is rolled back by its COMMIT: that is no success.
    return std::strcmp(PQcmdStatus(res.get()), "COMMIT") == 0 ? 0 : rdb::E_LOCKED;
}

int PgSession::write_end(bool nested, int code) {
    if (nested) {
        if (code != 0) run("ROLLBACK TO SAVEPOINT zt_write");
        run("RELEASE SAVEPOINT zt_write");
        return code;
    }
    if (code == 0) {
        code = commit();
        if (code == 0) return 0;
    }
    rollback();
    return code;
}

bool int32_of(int64_t v, int32_t *out) {
    if (v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Another front-end may have written the catalogue: it is checked as a file's is.
int PgSession::load_catalog(std::map<std::string, TableDef> *out) {
    std::map<std::string, TableDef> defs;
    bool bad = false;
    int code = query(
        "SELECT name, kind, capacity, recsize, ctime, atime, mtime, view_sql, generation"
        " FROM " +
            name("zt_catalog"),
        {}, [&](Fields &f) {
            TableDef def;
            def.name = f.text(0);
            def.kind = f.text(1);
            def.ctime = f.i64(4);
            def.atime = f.i64(5);
            def.mtime = f.i64(6);
            def.view_sql = f.text(7);
            def.generation = f.i64(8);
            if (!valid_name(def.name) || (def.kind != "TABLE" && def.kind != "VIEW") ||
                !int32_of(f.i64(2), &def.capacity) || def.capacity < 0 ||
                !int32_of(f.i64(3), &def.recsize) || !defs.emplace(def.name, def).second)
                bad = true;
            return 0;
        });
    if (code != 0) return code;
    code = query("SELECT tname, name, attr, type, len, size, off FROM " + name("zt_items") +
                     " ORDER BY tname, idx",
                 {}, [&](Fields &f) {
                     auto it = defs.find(f.text(0));
                     rdb_item_t item{};
                     if (it == defs.end() || !copy_text(f.text(1), item.name, sizeof item.name) ||
                         !copy_text(f.text(2), item.attr, sizeof item.attr) ||
                         !int32_of(f.i64(3), &item.type) || !int32_of(f.i64(4), &item.len) ||
                         !int32_of(f.i64(5), &item.size) || !int32_of(f.i64(6), &item.off) ||
                         it->second.items.size() >= kMaxItems) {
                         bad = true;
                         return 0;
                     }
                     it->second.items.push_back(item);
                     return 0;
                 });
    if (code != 0) return code;
    if (bad) return kBadFile;
    for (const auto &[n, def] : defs)
        if (!layout_holds(def)) return kBadFile;
    *out = std::move(defs);
    return 0;
}

int PgSession::create(TableDef *def) {
    if (def->kind == "TABLE") def->ctime = def->atime = def->mtime = std::time(nullptr);
    int64_t changed = 0;
    if (int code = scalar("SELECT nextval(?::regclass)", {name("zt_generation")}, &def->generation);
        code != 0)
        return code;
    if (int code = execute("INSERT INTO " + name("zt_catalog") +
                               "(name, kind, capacity, recsize, ctime, atime, mtime, view_sql,"
                               " generation) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           {def->name, def->kind, int64_t{def->capacity}, int64_t{def->recsize},
                            def->ctime, def->atime, def->mtime, def->view_sql, def->generation},
                           &changed);
        code != 0)
        return code;
    for (std::size_t i = 0; i < def->items.size(); ++i) {
        const rdb_item_t &item = def->items[i];
        if (int code = execute(
                "INSERT INTO " + name("zt_items") +
                    "(tname, idx, name, attr, type, len, size, off) VALUES (?, ?, ?, ?, ?, ?, ?, "
                    "?)",
                {def->name, static_cast<int64_t>(i),
                 std::string(item.name, strnlen(item.name, sizeof item.name)),
                 std::string(item.attr, strnlen(item.attr, sizeof item.attr)), int64_t{item.type},
                 int64_t{item.len}, int64_t{item.size}, int64_t{item.off}},
                &changed);
            code != 0)
            return code;
    }
    std::string cols;
    for (std::size_t i = 0; i < def->items.size(); ++i) cols += ", c" + std::to_string(i);
    if (def->kind != "TABLE")
        return run("CREATE VIEW " + data(*def) + "(slot, stat" + cols + ") AS " + def->view_sql);
    std::string sql = "CREATE TABLE " + data(*def) + "(slot int8 PRIMARY KEY, stat int8 NOT NULL";
    for (std::size_t i = 0; i < def->items.size(); ++i) {
        const int type = def->items[i].type;
        // Texts compare and sort by their bytes, whatever the database's locale.
        sql += ", c" + std::to_string(i) +
               (type == STRING  ? " text COLLATE \"C\""
                : type == FLOAT ? " float8"
                                : " int8");
    }
    return run(sql + ")");
}

int PgSession::drop(const std::string &table) {
    TableDef def;
    if (int code =
            query("SELECT kind, generation FROM " + name("zt_catalog") + " WHERE name = ?", {table},
                  [&](Fields &f) {
                      def.kind = f.text(0);
                      def.generation = f.i64(1);
                      return 0;
                  });
        code != 0)
        return code;
    if (def.kind.empty()) return rdb::E_NOENT;
    if (int code = run("DROP " + std::string(def.kind == "VIEW" ? "VIEW" : "TABLE") +
                       " IF EXISTS " + data(def));
        code != 0)
        return code;
    int64_t changed = 0;
    for (const char *sql : {"DELETE FROM %s WHERE tname = ?", "DELETE FROM %s WHERE name = ?"}) {
        const bool items = std::strstr(sql, "tname") != nullptr;
        std::string text = sql;
        text.replace(text.find("%s"), 2, name(items ? "zt_items" : "zt_catalog"));
        if (int code = execute(text, {table}, &changed); code != 0) return code;
    }
    return 0;
}

int PgSession::touch(const std::string &table, bool modified) {
    int64_t changed = 0;
    const int64_t now = std::time(nullptr);
    if (modified)
        return execute("UPDATE " + name("zt_catalog") + " SET atime = ?, mtime = ? WHERE name = ?",
                       {now, now, table}, &changed);
    return execute("UPDATE " + name("zt_catalog") + " SET atime = ? WHERE name = ?", {now, table},
                   &changed);
}

int PgSession::count(const TableDef &def, int64_t *count) {
    return scalar("SELECT count(*) FROM " + data(def), {}, count);
}

int PgSession::capacity(const TableDef &def, int32_t *capacity) {
    int64_t cap = 0;
    if (int code = scalar("SELECT capacity FROM " + name("zt_catalog") + " WHERE name = ?",
                          {def.name}, &cap);
        code != 0)
        return code;
    return int32_of(cap, capacity) ? 0 : kBadFile;
}

int PgSession::rel_of(const TableDef &def, int64_t slot, int64_t *rel) {
    return scalar("SELECT count(*) FROM " + data(def) + " WHERE slot < ?", {slot}, rel);
}

int PgSession::slot_at(const TableDef &def, int64_t rel, int64_t *slot) {
    const int code =
        scalar("SELECT slot FROM " + data(def) + " ORDER BY slot LIMIT 1 OFFSET ?", {rel}, slot);
    if (code != rdb::E_NOENT) return code;
    // Past the last record: the position after it.
    return scalar("SELECT coalesce(max(slot) + 1, 0) FROM " + data(def), {}, slot);
}

int PgSession::read(const TableDef &def, int64_t from_slot, int64_t limit, std::vector<Row> *rows,
                    const int64_t *known_rel) {
    rows->clear();
    std::string cols;
    for (std::size_t i = 0; i < def.items.size(); ++i) cols += ", c" + std::to_string(i);
    if (int code = query("SELECT slot, stat" + cols + " FROM " + data(def) +
                             " WHERE slot >= ? ORDER BY slot LIMIT ?",
                         {from_slot, limit},
                         [&](Fields &f) {
                             Row row;
                             row.slot = f.i64(0);
                             row.stat = static_cast<uint32_t>(f.i64(1));
                             decode_row(def, f, 2, &row);
                             rows->push_back(std::move(row));
                             return 0;
                         });
        code != 0)
        return code;
    if (rows->empty()) return 0;
    int64_t rel = known_rel != nullptr ? *known_rel : 0;
    if (known_rel == nullptr)
        if (int code = rel_of(def, rows->front().slot, &rel); code != 0) return code;
    for (Row &row : *rows)
        rdb::put_rec_head(
            row.record.data(),
            rdb_rec_head_t{static_cast<int32_t>(rel++), static_cast<int32_t>(row.slot), row.stat});
    return 0;
}

int PgSession::lock_entry(const std::string &table, int32_t *capacity) {
    int64_t cap = 0;
    if (int code = scalar(
            "SELECT capacity FROM " + name("zt_catalog") + " WHERE name = ? FOR UPDATE NOWAIT",
            {table}, &cap);
        code != 0)
        return code;
    return int32_of(cap, capacity) ? 0 : kBadFile;
}

int PgSession::insert(TableDef *def, const uint8_t *records, int32_t count,
                      std::vector<int64_t> *slots) {
    slots->clear();
    // The catalogue entry's lock makes this the only writer of new slots of the table,
    // on every front-end, until this transaction ends.
    int32_t capacity = 0;
    if (int code = lock_entry(def->name, &capacity); code != 0) return code;
    def->capacity = capacity;
    int64_t slot = 0;
    if (int code = scalar("SELECT coalesce(max(slot) + 1, 0) FROM " + data(*def), {}, &slot);
        code != 0)
        return code;
    std::string head = "INSERT INTO " + data(*def) + "(slot, stat";
    std::string row = "(?, 1";
    for (std::size_t i = 0; i < def->items.size(); ++i) {
        head += ", c" + std::to_string(i);
        row += ", ?";
    }
    head += ") VALUES ";
    row += ")";
    // Many records to a statement (one round trip each), as many as its parameters
    // allow: PostgreSQL takes at most 65535.
    const std::size_t per_row = def->items.size() + 1;
    const auto per_statement =
        static_cast<int32_t>(std::clamp<std::size_t>(65535 / per_row, 1, 500));
    int64_t changed = 0;
    for (int32_t first = 0; first < count; first += per_statement) {
        const int32_t n = std::min(per_statement, count - first);
        std::string sql = head;
        std::vector<SqlValue> values;
        values.reserve(static_cast<std::size_t>(n) * per_row);
        for (int32_t r = first; r < first + n; ++r) {
            const uint8_t *rec = records + static_cast<std::size_t>(r) * def->recsize;
            sql += (r == first ? "" : ", ") + row;
            values.emplace_back(slot);
            for (const rdb_item_t &item : def->items) values.push_back(item_value(item, rec));
            slots->push_back(slot++);
        }
        if (int code = execute(sql, values, &changed); code != 0) return code;
    }
    if (slot > def->capacity) {
        const int64_t grown = std::max<int64_t>(slot, int64_t{def->capacity} * 2);
        if (grown > INT32_MAX) return rdb::E_INVAL;
        if (int code = execute(
                "UPDATE " + name("zt_catalog") + " SET capacity = ?, mtime = ? WHERE name = ?",
                {grown, static_cast<int64_t>(std::time(nullptr)), def->name}, &changed);
            code != 0)
            return code;
        def->capacity = static_cast<int32_t>(grown);
    }
    return 0;
}

int PgSession::compress(const TableDef &def) {
    int32_t capacity = 0;
    if (int code = lock_entry(def.name, &capacity); code != 0) return code;
    int64_t changed = 0;
    // Out of the way first (negative keys never meet the new ones), then all at once
    // into 0 .. n-1 in the old order.
    if (int code = execute("UPDATE " + data(def) + " SET slot = -1 - slot", {}, &changed);
        code != 0)
        return code;
    return execute("UPDATE " + data(def) + " AS t SET slot = n.rel FROM (SELECT slot," +
                       " row_number() OVER (ORDER BY slot DESC) - 1 AS rel FROM " + data(def) +
                       ") AS n WHERE t.slot = n.slot",
                   {}, &changed);
}

// Hears, on a connection and a thread of its own, every end of a transaction announced
// on the schema's channel, by another front-end or by a single write of this one, and
// calls `ended`.  A lost
// connection is made again, and counts as an end: what ended meanwhile went unheard.
class Watcher {
  public:
    Watcher(std::string conninfo, std::string channel, std::function<void()> ended)
        : conninfo_(std::move(conninfo)), channel_(std::move(channel)), ended_(std::move(ended)) {
        // Signals are the server loop's.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        thread_ = std::thread([this] { run(); });
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~Watcher() {
        stop_ = true;
        thread_.join();
    }
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

  private:
    static constexpr int kStepMs = 200;  // how soon a stop is seen

    void run() {
        while (!stop_) {
            PGconn *conn = PQconnectdb(conninfo_.c_str());
            PGresult *res = PQstatus(conn) == CONNECTION_OK
                                ? PQexec(conn, ("LISTEN " + channel_).c_str())
                                : nullptr;
            const bool listening = PQresultStatus(res) == PGRES_COMMAND_OK;
            PQclear(res);
            if (listening) {
                ended_();
                listen(conn);
            }
            PQfinish(conn);
            for (int waited = 0; waited < 1000 && !stop_; waited += kStepMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        }
    }
    void listen(PGconn *conn) {
        while (!stop_) {
            pollfd p{PQsocket(conn), POLLIN, 0};
            if (poll(&p, 1, kStepMs) < 0 && errno != EINTR) return;
            if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) return;
            bool heard = false;
            while (PGnotify *n = PQnotifies(conn)) {
                heard = heard || own_mark() != n->extra;
                PQfreemem(n);
            }
            if (heard) ended_();
        }
    }

    std::string conninfo_;
    std::string channel_;
    std::function<void()> ended_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Busy records are advisory locks of the transaction that wrote them, one per record and
// one for records it added, keyed by the table's object id and the slot: every front-end
// of the database sees them, and they end with the transaction.  Readers only try them,
// shared, and let go at once.
namespace {
constexpr int64_t kAddedKey = 0xffffffffLL;  // beyond every slot
// The SQL of a record's key, from the table's name (a parameter) and the slot's SQL.
std::string busy_key(const std::string &slot) {
    return "((?::regclass::oid::int8 << 32) | " + slot + ")";
}
// 1 when another transaction holds the lock of `key`.
std::string held_elsewhere(const std::string &key) {
    return "CASE WHEN pg_try_advisory_lock_shared(" + key +
           ") THEN (NOT pg_advisory_unlock_shared(" + key + "))::int ELSE 1 END";
}
std::string slot_array(const std::vector<int64_t> &slots, bool added) {
    std::string out = "{";
    for (int64_t s : slots) out += std::to_string(s) + ",";
    if (added) out += std::to_string(kAddedKey) + ",";
    out.back() = '}';
    return out;
}
}  // namespace

int PgSession::mark_busy(const TableDef &def, const std::vector<int64_t> &slots, bool added) {
    int64_t changed = 0;
    return execute(
        "SELECT pg_advisory_xact_lock(" + busy_key("s") + ") FROM unnest(?::int8[]) AS s",
        {data(def), slot_array(slots, added)}, &changed);
}

int PgSession::busy_elsewhere(const TableDef &def, int64_t from, int64_t until, bool *busy) {
    int64_t n = 0;
    const std::string records = "(SELECT count(*) FROM " + data(def) +
                                " WHERE slot >= ? AND (? < 0 OR slot < ?) AND " +
                                held_elsewhere(busy_key("slot")) + " = 1)";
    const std::string added =
        "(CASE WHEN ? < 0 THEN " + held_elsewhere(busy_key("?")) + " ELSE 0 END)";
    int code = scalar("SELECT " + records + " + " + added,
                      {from, until, until, data(def), data(def), until, data(def), kAddedKey,
                       data(def), kAddedKey},
                      &n);
    *busy = code == 0 && n > 0;
    return code;
}

constexpr const char *kTwo64 = "18446744073709551616";

class PgStore : public Store {
  public:
    PgStore(std::string conninfo, std::string schema)
        : conninfo_(std::move(conninfo)),
          schema_(std::move(schema)),
          where_("postgresql schema " + schema_) {}

    bool remote() const override { return true; }
    void watch(std::function<void()> ended) override {
        watcher_ = std::make_unique<Watcher>(conninfo_, channel_name(schema_), std::move(ended));
    }
    int connect(std::unique_ptr<Session> *out) override;
    std::string table_sql(const TableDef &def) const override { return rows_name(schema_, def); }
    std::string misfit_sql(const rdb_item_t &item, const std::string &col, int64_t lo,
                           int64_t hi) const override {
        // Columns are typed: only what the type allows beyond the item is checked.
        switch (item.type) {
            case STRING:
                return "octet_length(" + col + ") > " + std::to_string(item.len);
            case FLOAT:
                return "abs(" + col + ") > " + std::to_string(FLT_MAX);
            default:
                return col + " < " + std::to_string(lo) + " OR " + col + " > " + std::to_string(hi);
        }
    }
    // Integer columns round what they are given: a fraction is refused before it lands.
    // Compared with its own whole part as a float: a float made numeric keeps only 15
    // digits, which would hide the half of 999999986991104.5.
    std::string fraction_sql(const std::string &value) const override {
        return "(SELECT w.v <> trunc(w.v) FROM (SELECT CAST(" + value + " AS float8) AS v) AS w)";
    }
    // A parameter PostgreSQL would fold into the plan is read through a subquery: a
    // division by zero then fails only on a row that reaches it.
    std::string operand_sql() const override { return "(SELECT ?)"; }
    std::string float_sql(const std::string &operand) const override {
        return "CAST(" + operand + " AS float8)";
    }
    std::string truth_sql(const std::string &cond) const override {
        return "CAST(" + cond + " AS int)";
    }
    // Exact as numeric: the bits read as unsigned (2^64 added to a negative) with the
    // operand written once, so that a bound parameter is bound once.
    std::string unsigned_sql(const std::string &operand) const override {
        return "((CAST(" + operand + " AS numeric) + " + kTwo64 + ") % " + kTwo64 + ")";
    }
    // A value is named once in a subquery and checked there: a CAST of the text of the
    // CASE, rather than a constant that fails, so that the planner never computes the
    // failure before a row reaches it.
    std::string wide_arith_sql(char op, const std::string &left,
                               const std::string &right) const override {
        const std::string l = "CAST(" + left + " AS numeric)", r = "CAST(" + right + " AS numeric)";
        const std::string v = op == '/' ? "div(" + l + ", " + r + ")" : l + " " + op + " " + r;
        return "(SELECT CAST(CASE WHEN w.v BETWEEN -9223372036854775808 AND 18446744073709551615"
               " THEN w.v::text ELSE 'beyond' END AS numeric) FROM (SELECT " +
               v + " AS v) AS w)";
    }
    // Integral by now (fraction_sql is checked first); above the signed range a value is
    // kept as its bits, 2^64 below it.
    std::string unsigned_bits_sql(const std::string &value) const override {
        return std::string("(SELECT CAST(CASE WHEN w.v < 0 OR w.v >= ") + kTwo64 +
               " THEN 'beyond' WHEN w.v >= 9223372036854775808 THEN CAST(w.v - " + kTwo64 +
               " AS int8)::text ELSE CAST(w.v AS int8)::text END AS int8) FROM (SELECT " + value +
               " AS v) AS w)";
    }
    // No escape character unless one is named: PostgreSQL's own default is a backslash.
    std::string like_sql(const std::string &text) const override {
        return "(" + text + " LIKE ? ESCAPE ?)";
    }
    std::string literal_sql(const SqlValue &v) const override {
        if (auto *x = std::get_if<int64_t>(&v)) return "CAST(" + std::to_string(*x) + " AS int8)";
        std::string text;
        if (auto *d = std::get_if<double>(&v)) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", *d);
            text = buf;
        } else {
            text = std::get<std::string>(v);
        }
        std::string out = "'";
        for (char c : text) {
            if (c == '\'') out += '\'';
            out += c;
        }
        return out + (std::holds_alternative<double>(v) ? "'::float8" : "'::text");
    }
    bool shared() const override { return true; }
    const std::string &where() const override { return where_; }
    std::size_t memory_used() const override { return 0; }
    int reopen(const std::string &name, std::unique_ptr<Store> *store,
               std::unique_ptr<Session> *admin, std::map<std::string, TableDef> *catalog) override {
        // The database is named by the connection string: a restart connects afresh.
        if (!name.empty()) return rdb::E_INVAL;
        return open_pg_store(conninfo_, schema_, store, admin, catalog);
    }
    // The schema and the catalogue's tables, made when missing.
    int prepare(Session &s);

  private:
    std::string conninfo_;
    std::string schema_;
    std::string where_;
    std::unique_ptr<Watcher> watcher_;
};

int PgStore::connect(std::unique_ptr<Session> *out) {
    PGconn *conn = nullptr;
    {
        StoreWait waiting;
        conn = PQconnectdb(conninfo_.c_str());
    }
    if (conn == nullptr) return rdb::E_NOMEM;
    if (PQstatus(conn) != CONNECTION_OK) {
        const char *message = PQerrorMessage(conn);
        tell_admin(message);
        const int code = connect_failure_code(message);
        PQfinish(conn);
        return code;
    }
    // What the database says besides its results ("already exists, skipping", the reason
    // it is going away) is nobody's business: failures reach the client as codes.
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    *out = std::make_unique<PgSession>(conn, schema_);
    // Never a wait on another connection's lock: a lock held is reported at once.
    int64_t changed = 0;
    int code = (*out)->execute("SET lock_timeout = 1", {}, &changed);
    if (code == 0) code = (*out)->execute("SET client_min_messages = warning", {}, &changed);
    return code;
}

int PgStore::prepare(Session &s) {
    const std::string q = quote_id(schema_);
    int64_t changed = 0;
    for (const std::string &sql :
         {"CREATE SCHEMA IF NOT EXISTS " + q,
          "CREATE TABLE IF NOT EXISTS " + q +
              ".zt_catalog(name text PRIMARY KEY, kind text NOT NULL, capacity int8 NOT NULL,"
              " recsize int8 NOT NULL, ctime int8, atime int8, mtime int8, view_sql text,"
              " generation int8 NOT NULL)",
          "CREATE SEQUENCE IF NOT EXISTS " + q + ".zt_generation",
          "CREATE TABLE IF NOT EXISTS " + q +
              ".zt_items(tname text NOT NULL, idx int8 NOT NULL, name text NOT NULL, attr text"
              " NOT NULL, type int8 NOT NULL, len int8 NOT NULL, size int8 NOT NULL, off int8"
              " NOT NULL, PRIMARY KEY(tname, idx))"})
        if (int code = s.execute(sql, {}, &changed); code != 0 && code != rdb::E_EXIST) return code;
    return 0;
}

}  // namespace

bool usable_conninfo(const std::string &conninfo, std::string *why) {
    char *err = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &err);
    if (options == nullptr) {
        *why = err != nullptr ? err : "out of memory";
        PQfreemem(err);
        return false;
    }
    bool ok = true;
    for (PQconninfoOption *o = options; o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0')
            ok = false;
    PQconninfoFree(options);
    if (!ok) *why = "a password belongs in the passfile (PGPASSFILE or ~/.pgpass)";
    return ok;
}

int open_pg_store(const std::string &conninfo, const std::string &schema,
                  std::unique_ptr<Store> *store, std::unique_ptr<Session> *admin,
                  std::map<std::string, TableDef> *catalog) {
    if (!valid_name(schema)) return rdb::E_INVAL;
    auto fresh = std::make_unique<PgStore>(conninfo, schema);
    std::unique_ptr<Session> session;
    int code = fresh->connect(&session);
    if (code == 0) code = fresh->prepare(*session);
    if (code == 0) code = session->load_catalog(catalog);
    if (code != 0) return code;
    *store = std::move(fresh);
    *admin = std::move(session);
    return 0;
}

}  // namespace ztserver
