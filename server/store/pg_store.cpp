// The PostgreSQL store: the catalogue and the tables in one schema of a database that
// several front-ends may share.  Each link has a session of its own, and with it its own
// transaction; the session holds one of the front-end's pooled connections (pg_pool.h)
// while a request of its runs or its transaction is open, and none otherwise.  Every
// value reaches PostgreSQL as a typed parameter and every name is quoted; the password
// comes from libpq's passfile, never from the command line.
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
#include <set>
#include <thread>

#include "server/store/pg_binary.h"
#include "server/store/pg_pool.h"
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

// Why this thread's last statement had no connection to go to (the pool's answer).
thread_local int t_no_conn_code = 0;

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
        // Never sent: no connection could be had.
        if (conn == nullptr && t_no_conn_code != 0) return t_no_conn_code;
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

// At most this many statements are kept prepared on one connection; beyond it they run
// unprepared.  Statements are kept per table, so this bounds what many tables cost.
constexpr std::size_t kMaxPrepared = 2000;
// A transaction marks at most this many records of one table busy one by one; past it, the
// whole table is marked: PostgreSQL's lock table has room for some tens per connection.
constexpr std::size_t kMarksPerTable = 64;
// The next slot of the table an insert writes, kept for the rest of its transaction.
constexpr const char *kNextSlot = "zt.next_slot";
// What a connection sees: every transaction that has committed or is still running.
constexpr const char *kSnapshotSql = "SELECT pg_current_snapshot()::text";
// The savepoint a write inside the client's transaction runs under.
constexpr const char *kSavepoint = "SAVEPOINT zt_write";

// One statement of a round trip: its SQL ('?' for each parameter), its parameters, and
// whether its rows come back in binary.
struct Step {
    std::string sql;
    std::vector<SqlValue> params;
    int format = 0;
    bool keep = true;  // prepared once per connection
    // Parameters in binary, of the types given, instead of `params`.
    std::vector<std::string> binary = {};
    std::vector<unsigned> binary_types = {};
};

// Parameters as libpq takes them: texts, typed, or values in binary.
struct Bound {
    explicit Bound(const Step &step);
    int count() const { return static_cast<int>(values.size()); }
    const int *lengths_or_null() const { return lengths.empty() ? nullptr : lengths.data(); }
    const int *formats_or_null() const { return formats.empty() ? nullptr : formats.data(); }
    std::vector<std::string> texts;
    std::vector<const char *> values;
    std::vector<unsigned> types;
    std::vector<int> lengths;  // of binary values; empty for texts
    std::vector<int> formats;

  private:
    void bind_texts(const std::vector<SqlValue> &params);
};

Bound::Bound(const Step &step) {
    if (step.binary.empty()) {
        bind_texts(step.params);
        return;
    }
    types = step.binary_types;
    for (const std::string &value : step.binary) {
        values.push_back(value.data());
        lengths.push_back(static_cast<int>(value.size()));
        formats.push_back(1);
    }
}

void Bound::bind_texts(const std::vector<SqlValue> &params) {
    texts.resize(params.size());
    values.resize(params.size());
    types.resize(params.size());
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
}

// A row of a table's own columns (slot, stat, c0 .. cN-1) read in binary: int8, float8
// and text, each written straight into its place in the record.
void decode_binary(const TableDef &def, PGresult *res, int r, Row *row) {
    row->slot = pgbin::int8_of(PQgetvalue(res, r, 0), PQgetlength(res, r, 0));
    row->stat =
        static_cast<uint32_t>(pgbin::int8_of(PQgetvalue(res, r, 1), PQgetlength(res, r, 1)));
    row->record.assign(static_cast<std::size_t>(def.recsize), 0);
    for (std::size_t i = 0; i < def.items.size(); ++i) {
        const int col = static_cast<int>(i) + 2;
        pgbin::put_item(def.items[i], PQgetvalue(res, r, col), PQgetlength(res, r, col),
                        row->record.data());
    }
}

class Result final : public Fields {
  public:
    explicit Result(PGresult *res) : res_(res) {}
    ~Result() { PQclear(res_); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    void at(int row) { row_ = row; }
    int64_t i64(int col) override { return std::strtoll(value(col), nullptr, 10); }
    double dbl(int col) override { return std::strtod(value(col), nullptr); }
    std::string_view text_view(int col) override {
        return std::string_view(value(col), static_cast<std::size_t>(PQgetlength(res_, row_, col)));
    }
    PGresult *get() { return res_; }

  private:
    const char *value(int col) { return PQgetvalue(res_, row_, col); }
    PGresult *res_;
    int row_ = 0;
};

class PgSession : public Session {
  public:
    PgSession(std::shared_ptr<PgPool> pool, std::string schema)
        : pool_(std::move(pool)), schema_(std::move(schema)) {}
    ~PgSession() override { let_go(); }

    // A connection for the request about to run: kBusy while every one of the front-end
    // is taken, or PostgreSQL has no slot left for another.
    int ready() override;
    // The request is done: its connection goes back unless a transaction holds it (or
    // it broke, which lost() is to tell).
    void idle() override;

    int begin() override {
        const int code = run("BEGIN");
        client_txn_ = code == 0;
        done_ = 0;
        return code;
    }
    int commit() override;
    void rollback() override {
        PQclear(end_transaction("ROLLBACK"));
        if (held_ != nullptr) held_->transaction_ended(true);
    }
    // A write's own transaction or savepoint begins with its first statement, in the
    // same round trip.
    int write_begin(bool nested) override {
        // Put off on no connection, the BEGIN would be lost to the one taken next.
        PgConn &c = connection();
        if (c.conn == nullptr) return unavailable();
        c.put_off.push_back(nested ? kSavepoint : "BEGIN");
        if (!nested) done_ = 0;
        return 0;
    }
    int write_end(bool nested, int code) override;
    DbVersion version() override;

    // A database that went away has told so and closed the socket: libpq learns of it
    // by reading what is there (the message on one read, the end on the next).
    // One given back broken counts too: a transaction may have gone with it.
    bool lost() override {
        if (broke_) return true;
        if (conn_ == nullptr) return false;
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
    // A statement of the store's own that changes no rows of a table.
    int run(const std::string &sql) {
        Result res(exec(sql, {}));
        const ExecStatusType st = PQresultStatus(res.get());
        return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? 0 : pg_code(res.get(), conn_);
    }
    // The connection and what it keeps: the one held, else one taken from the pool now.
    // Not inside waiting(): it may wait itself.
    PgConn &connection();
    // Statements in one round trip, each prepared once per connection; the result of
    // each (null for those that did not run), to be cleared by the caller.
    std::vector<PGresult *> steps(const std::vector<Step> &steps);
    // One kept statement: 0 and its result, or the failure's code.
    int kept(const Step &step, std::unique_ptr<Result> *out);
    // Kept statements in one round trip: 0 and their results, or the first failure's code.
    int kept_all(const std::vector<Step> &list, std::vector<std::unique_ptr<Result>> *out);
    int kept_scalar(const std::string &sql, const std::vector<SqlValue> &params, int64_t *out);
    // The statements of an insert that write the records, and its catalogue entry.
    void rows_steps(const TableDef &def, const uint8_t *records, int32_t count,
                    std::vector<Step> *list) const;
    Step entry_step(const TableDef &def, int32_t count, bool touching) const;
    // Whether a table's access (and modification) time is to be set: not when this
    // transaction has already set it to now.
    bool touch_due(const std::string &table, bool modified);
    void touched(const std::string &table, bool modified, PGresult *res);
    // The catalogue entry's version after this transaction wrote it, for what was counted.
    void entry_written(const std::string &table, PGresult *res);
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
        marks_.clear();
        seen_after_end_.clear();
        return call();
    }
    // The statement that reads the busy marks other connections hold on a table, and
    // what it read with a find's rows, for the look-up that follows them.
    Step marks_step(const TableDef &def) const;
    void keep_marks(const TableDef &def, PGresult *res);
    // The catalogue entry of a table, locked for this transaction without waiting.
    int lock_entry(const std::string &table, int32_t *capacity);
    // The connection every statement goes through: the one held, else one taken from the
    // pool (null when none can be had, acquire_code_ then says why).  Called inside
    // waiting(): the server goes on while a new connection is made.
    PGconn *conn();
    // The held connection goes back to the pool.
    void let_go();
    // Why no connection could be had: kBusy while every one is taken.
    int unavailable() const;

    std::shared_ptr<PgPool> pool_;
    std::unique_ptr<PgConn> held_;
    PGconn *conn_ = nullptr;  // held_'s, or null
    int acquire_code_ = 0;
    bool broke_ = false;  // the connection held broke, and went
    // What connection() answers while no connection can be had: its statements fail.
    PgConn none_;
    std::mutex busy_;
    std::string schema_;
    // The busy marks read with the last find's rows (by the table's rows' name), good
    // until the next round trip: the look-up of the same find takes them instead of
    // asking again.
    struct Marks {
        std::string table;
        std::vector<int64_t> keys;
        void clear() { table.clear(); }
    } marks_;
    // The snapshot read with the end of the last transaction, good until the next round
    // trip: the version asked for right after a commit needs no round trip of its own.
    std::string seen_after_end_;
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

PGconn *PgSession::conn() {
    if (held_ == nullptr) {
        held_ = pool_->take(&acquire_code_);
        conn_ = held_ != nullptr ? held_->conn : nullptr;
        t_no_conn_code = held_ != nullptr ? 0 : acquire_code_;
    }
    return conn_;
}

PgConn &PgSession::connection() {
    if (held_ == nullptr) {
        waiting([&]() -> PGresult * {
            conn();
            return nullptr;
        });
    }
    return held_ != nullptr ? *held_ : none_;
}

void PgSession::let_go() {
    conn_ = nullptr;
    pool_->give_back(std::move(held_));
}

int PgSession::ready() {
    // A link's session is used by one request at a time: what it holds is its own.
    return connection().conn != nullptr ? 0 : unavailable();
}

int PgSession::unavailable() const {
    // PostgreSQL itself has no slot left: that too passes when a connection ends.
    return acquire_code_ == os_code(EAGAIN) ? kBusy : acquire_code_;
}

void PgSession::idle() {
    // The server's own session may be in use on another thread: it is let go next time.
    std::unique_lock<std::mutex> mine(busy_, std::try_to_lock);
    if (!mine.owns_lock()) return;
    marks_.clear();
    seen_after_end_.clear();
    if (conn_ == nullptr) return;
    // A transaction keeps its connection.  A broken one goes at once (its place is
    // another link's), and lost() tells of it on the next request.
    const bool broken = PQstatus(conn_) != CONNECTION_OK;
    if (!broken && PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
    broke_ = broke_ || broken;
    let_go();
}

PGresult *PgSession::exec(const std::string &sql, const std::vector<SqlValue> &params) {
    if (!connection().put_off.empty()) return steps({Step{sql, params, 0, false}}).front();
    const Bound bound(Step{sql, params});
    const std::string text = numbered(sql);
    PGresult *res = waiting([&]() -> PGresult * {
        PGconn *c = conn();
        if (c == nullptr) return nullptr;
        return PQexecParams(c, text.c_str(), bound.count(), bound.types.data(), bound.values.data(),
                            nullptr, nullptr, 0);
    });
    const ExecStatusType st = PQresultStatus(res);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ++done_;
    return res;
}

namespace {
// Sends one step into the pipeline, prepared on first use; false when libpq refused it.
bool send_step(PgConn &c, const Step &step, const Bound &bound, std::vector<std::string> *named) {
    auto it = step.keep ? c.prepared.find(step.sql) : c.prepared.end();
    if (step.keep && it == c.prepared.end() && c.prepared.size() < kMaxPrepared) {
        const std::string name = "zt_s" + std::to_string(c.next_name++);
        if (PQsendPrepare(c.conn, name.c_str(), numbered(step.sql).c_str(), bound.count(),
                          bound.types.data()) == 0)
            return false;
        named->push_back(step.sql);
        it = c.prepared.emplace(step.sql, name).first;
    } else {
        named->emplace_back();
    }
    if (it == c.prepared.end())
        return PQsendQueryParams(c.conn, numbered(step.sql).c_str(), bound.count(),
                                 bound.types.data(), bound.values.data(), bound.lengths_or_null(),
                                 bound.formats_or_null(), step.format) != 0;
    return PQsendQueryPrepared(c.conn, it->second.c_str(), bound.count(), bound.values.data(),
                               bound.lengths_or_null(), bound.formats_or_null(), step.format) != 0;
}

// The next result of the pipeline and the end of its statement.
PGresult *next_result(PGconn *conn) {
    PGresult *res = PQgetResult(conn);
    if (res != nullptr)
        while (PGresult *more = PQgetResult(conn)) PQclear(more);
    return res;
}
}  // namespace

std::vector<PGresult *> PgSession::steps(const std::vector<Step> &asked) {
    PgConn &c = connection();
    // What was put off goes first, in the same round trip.
    std::vector<Step> list;
    for (std::string &sql : c.put_off) list.push_back(Step{std::move(sql), {}, 0, false});
    const std::size_t put_off = c.put_off.size();
    c.put_off.clear();
    list.insert(list.end(), asked.begin(), asked.end());
    std::vector<PGresult *> out(list.size(), nullptr);
    std::vector<Bound> bound;
    bound.reserve(list.size());
    for (const Step &step : list) bound.emplace_back(step);
    waiting([&]() -> PGresult * {
        if (PQenterPipelineMode(conn_) == 0) return nullptr;
        // Statements prepared in this round trip, in order ("" for one already kept).
        std::vector<std::string> named;
        std::size_t sent = 0;
        while (sent < list.size() && send_step(c, list[sent], bound[sent], &named)) ++sent;
        const bool syncing = PQpipelineSync(conn_) != 0;
        if (!syncing) sent = 0;
        for (std::size_t i = 0; i < sent; ++i) {
            if (!named[i].empty()) {
                PGresult *prepared = next_result(conn_);
                // Not kept when PostgreSQL refused it: the statement after it fails too.
                if (PQresultStatus(prepared) != PGRES_COMMAND_OK) c.prepared.erase(named[i]);
                PQclear(prepared);
            }
            out[i] = next_result(conn_);
        }
        // The end of the round trip, then out of the pipeline.
        for (bool synced = !syncing; !synced && PQstatus(conn_) == CONNECTION_OK;) {
            PGresult *res = PQgetResult(conn_);
            synced = PQresultStatus(res) == PGRES_PIPELINE_SYNC;
            PQclear(res);
        }
        PQexitPipelineMode(conn_);
        return nullptr;
    });
    // A statement put off that failed is the failure of the first one asked for, which
    // PostgreSQL then did not run.
    PGresult *failed = nullptr;
    for (std::size_t i = 0; i < put_off; ++i) {
        const ExecStatusType st = PQresultStatus(out[i]);
        if (failed == nullptr && st != PGRES_COMMAND_OK) {
            failed = out[i];
        } else {
            PQclear(out[i]);
        }
    }
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(put_off));
    if (failed != nullptr) {
        if (out.empty()) out.push_back(nullptr);
        PQclear(out.front());
        out.front() = failed;
    }
    for (PGresult *res : out) {
        const ExecStatusType st = PQresultStatus(res);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) ++done_;
    }
    return out;
}

int PgSession::kept(const Step &step, std::unique_ptr<Result> *out) {
    *out = std::make_unique<Result>(steps({step}).front());
    const ExecStatusType st = PQresultStatus((*out)->get());
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK ? 0 : pg_code((*out)->get(), conn_);
}

int PgSession::kept_all(const std::vector<Step> &list, std::vector<std::unique_ptr<Result>> *out) {
    out->clear();
    for (PGresult *res : steps(list)) out->push_back(std::make_unique<Result>(res));
    for (const auto &res : *out) {
        const ExecStatusType st = PQresultStatus(res->get());
        if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return pg_code(res->get(), conn_);
    }
    return 0;
}

int PgSession::kept_scalar(const std::string &sql, const std::vector<SqlValue> &params,
                           int64_t *out) {
    std::unique_ptr<Result> res;
    if (int code = kept({sql, params}, &res); code != 0) return code;
    if (PQntuples(res->get()) < 1) return rdb::E_NOENT;
    res->at(0);
    *out = res->i64(0);
    return 0;
}

PGresult *PgSession::end_transaction(const char *verb) {
    // Without a connection there is no transaction to end.
    if (conn_ == nullptr) {
        client_txn_ = false;
        done_ = 0;
        return nullptr;
    }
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
    // The end of the transaction lets go of its savepoints; a write's BEGIN that never
    // went has nothing to end.
    connection().put_off.clear();
    // A COMMIT that fails has undone the transaction as much as a ROLLBACK.
    connection().transaction_ended(true);
    // Statements of tables since dropped fill the room for kept ones: between
    // transactions, the room is made again.
    PgConn &c = connection();
    if (c.prepared.size() >= kMaxPrepared) {
        c.prepared.clear();
        text += "; DEALLOCATE ALL";
    }
    // What this connection sees once the transaction has ended, for the version asked for
    // next.  Read before the NOTIFY's own transaction ends, it differs from what the
    // next statement sees: a version that tells of a change that is none costs a count,
    // never a wrong one.
    const bool seeing = std::strcmp(verb, "COMMIT") == 0;
    if (seeing) text += std::string("; ") + kSnapshotSql;
    return waiting([&]() -> PGresult * {
        if (PQsendQuery(conn_, text.c_str()) == 0) return nullptr;
        PGresult *first = nullptr;
        while (PGresult *res = PQgetResult(conn_)) {
            if (seeing && res != first && PQresultStatus(res) == PGRES_TUPLES_OK &&
                PQntuples(res) == 1)
                seen_after_end_ = PQgetvalue(res, 0, 0);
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
    std::unique_ptr<Result> res;
    int code = 0;
    if (!seen_after_end_.empty()) {
        // Nothing has been asked since the transaction ended: what it saw then holds.
        snapshot = std::move(seen_after_end_);
        seen_after_end_.clear();
    } else {
        code = kept({kSnapshotSql, {}}, &res);
        if (code == 0 && PQntuples(res->get()) == 1) {
            res->at(0);
            snapshot = res->text(0);
        } else if (code == 0) {
            code = rdb::E_CONFUSED;
        }
    }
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
    // Rows written by a statement of the translation are not counted here.
    connection().counted.clear();
    Result res(exec(sql, params));
    const ExecStatusType st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) return pg_code(res.get(), conn_);
    *changed = std::strtoll(PQcmdTuples(res.get()), nullptr, 10);
    return 0;
}

int PgSession::commit() {
    // What was counted holds past the commit only when the commit went through.
    auto counted = connection().counted;
    Result res(end_transaction("COMMIT"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return pg_code(res.get(), conn_);
    // A transaction that failed earlier is rolled back by its COMMIT: that is no success.
    if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0) return rdb::E_LOCKED;
    connection().counted = std::move(counted);
    return 0;
}

int PgSession::write_end(bool nested, int code) {
    // A write that never reached PostgreSQL has nothing to end.
    if (!connection().put_off.empty() &&
        connection().put_off.back() == (nested ? kSavepoint : "BEGIN")) {
        connection().put_off.pop_back();
        return code;
    }
    if (nested) {
        if (code != 0) {
            run("ROLLBACK TO SAVEPOINT zt_write");
            connection().statement_undone();
        }
        // Let go with the next statement, or by the end of the transaction.
        connection().put_off.push_back("RELEASE SAVEPOINT zt_write");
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

// Once a second per transaction is enough: the times have seconds, and every further
// write of the same entry in one transaction would leave one more version of it for
// every later look-up to step over until the transaction ends.
int PgSession::touch(const std::string &table, bool modified) {
    if (!touch_due(table, modified)) return 0;
    const int64_t now = std::time(nullptr);
    Step step{"UPDATE " + name("zt_catalog") + " SET " +
                  (modified ? "atime = ?, mtime = ?" : "atime = ?") +
                  " WHERE name = ? RETURNING xmin::text, ?::int8",
              {now}};
    if (modified) step.params.emplace_back(now);
    step.params.emplace_back(table);
    step.params.emplace_back(now);
    std::unique_ptr<Result> res;
    if (int code = kept(step, &res); code != 0) return code;
    touched(table, modified, res->get());
    return 0;
}

bool PgSession::touch_due(const std::string &table, bool modified) {
    PgConn &c = connection();
    const auto it = c.touched.find((modified ? "m" : "a") + table);
    return it == c.touched.end() || it->second != std::time(nullptr);
}

void PgSession::touched(const std::string &table, bool modified, PGresult *res) {
    if (PQntuples(res) == 1)
        connection().touched[(modified ? "m" : "a") + table] =
            std::strtoll(PQgetvalue(res, 0, 1), nullptr, 10);
    entry_written(table, res);
}

void PgSession::entry_written(const std::string &table, PGresult *res) {
    PgConn &c = connection();
    const bool held = c.locked.count(table) != 0 && PQntuples(res) == 1;
    if (held && c.inserted.table == table) c.inserted.version = PQgetvalue(res, 0, 0);
    auto it = c.counted.find(table);
    if (it == c.counted.end()) return;
    // Only an entry this transaction holds locked has been written by nobody else since
    // it was counted: the count holds under the version this write gave it.
    if (held) {
        it->second.version = PQgetvalue(res, 0, 0);
    } else {
        c.counted.erase(it);
    }
}

int PgSession::count(const TableDef &def, int64_t *count) {
    return kept_scalar("SELECT count(*) FROM " + data(def), {}, count);
}

int PgSession::capacity(const TableDef &def, int32_t *capacity) {
    int64_t cap = 0;
    if (int code = kept_scalar("SELECT capacity FROM " + name("zt_catalog") + " WHERE name = ?",
                               {def.name}, &cap);
        code != 0)
        return code;
    return int32_of(cap, capacity) ? 0 : kBadFile;
}

int PgSession::rel_of(const TableDef &def, int64_t slot, int64_t *rel) {
    PgConn &c = connection();
    PgConn::Inserted &last = c.inserted;
    const bool first_new = last.table == def.name && last.first == slot;
    if (first_new && last.before >= 0) {
        *rel = last.before;
        return 0;
    }
    if (int code =
            kept_scalar("SELECT count(*) FROM " + data(def) + " WHERE slot < ?", {slot}, rel);
        code != 0)
        return code;
    // Counted under the entry's lock, with the batch just written after it: the count
    // of the table from here on, until anyone writes it.
    if (first_new && c.locked.count(def.name)) {
        last.before = *rel;
        c.counted[def.name] = {last.version, *rel + last.count};
    }
    return 0;
}

int PgSession::slot_at(const TableDef &def, int64_t rel, int64_t *slot) {
    const int code = kept_scalar(
        "SELECT slot FROM " + data(def) + " ORDER BY slot LIMIT 1 OFFSET ?", {rel}, slot);
    if (code != rdb::E_NOENT) return code;
    // Past the last record: the position after it.
    return kept_scalar("SELECT coalesce(max(slot) + 1, 0) FROM " + data(def), {}, slot);
}

int PgSession::read(const TableDef &def, int64_t from_slot, int64_t limit, std::vector<Row> *rows,
                    const int64_t *known_rel) {
    rows->clear();
    std::string cols;
    for (std::size_t i = 0; i < def.items.size(); ++i) cols += ", c" + std::to_string(i);
    // A table's own columns come back in binary, as they are kept; a view's are of
    // whatever type its select gives, read as text.
    const bool binary = def.kind == "TABLE";
    // The limit is part of the kept statement (a find reads batches of one size): with
    // it known, PostgreSQL plans the statement once rather than for every batch.
    std::vector<Step> list = {{"SELECT slot, stat" + cols + " FROM " + data(def) +
                                   " WHERE slot >= ? ORDER BY slot LIMIT " + std::to_string(limit),
                               {from_slot},
                               binary ? 1 : 0}};
    // A find's batch is checked next for records busy on other front-ends: the marks come
    // in the same round trip.
    const bool marks = limit > 1;
    if (marks) list.push_back(marks_step(def));
    std::vector<std::unique_ptr<Result>> got;
    if (int code = kept_all(list, &got); code != 0) return code;
    if (marks) keep_marks(def, got.back()->get());
    PGresult *res = got.front()->get();
    const int n = PQntuples(res);
    rows->resize(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        Row &row = (*rows)[static_cast<std::size_t>(r)];
        if (binary) {
            decode_binary(def, res, r, &row);
        } else {
            got.front()->at(r);
            row.slot = got.front()->i64(0);
            row.stat = static_cast<uint32_t>(got.front()->i64(1));
            decode_row(def, *got.front(), 2, &row);
        }
    }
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
    if (int code = kept_scalar(
            "SELECT capacity FROM " + name("zt_catalog") + " WHERE name = ? FOR UPDATE NOWAIT",
            {table}, &cap);
        code != 0)
        return code;
    connection().locked.insert(table);
    return int32_of(cap, capacity) ? 0 : kBadFile;
}

// One round trip takes the entry's lock (the only writer of new slots of the table, on
// every front-end, until this transaction ends) and its version, reads the next slot,
// writes the records from it and sets the entry's capacity and times.  Each statement
// after the lock runs on a snapshot taken once it is held: what another writer committed
// before it let go is seen, and nobody else adds records until this transaction ends.
// The next slot is kept in the transaction for the records' statement, which would
// otherwise see a last record that another front-end removed meanwhile.  Should the
// lock be held elsewhere, PostgreSQL runs nothing after it.
int PgSession::insert(TableDef *def, const uint8_t *records, int32_t count,
                      std::vector<int64_t> *slots) {
    slots->clear();
    PgConn &c = connection();
    c.inserted = PgConn::Inserted{};
    const bool touching = count > 0 && touch_due(def->name, true);
    std::vector<Step> list = {
        {"SELECT capacity, xmin::text FROM " + name("zt_catalog") +
             " WHERE name = ? FOR UPDATE NOWAIT",
         {def->name}},
        {"SELECT set_config('" + std::string(kNextSlot) +
             "', (SELECT coalesce(max(slot) + 1, 0) FROM " + data(*def) + ")::text, true)",
         {}}};
    rows_steps(*def, records, count, &list);
    list.push_back(entry_step(*def, count, touching));
    std::vector<std::unique_ptr<Result>> got;
    if (int code = kept_all(list, &got); code != 0) return code;
    Result &entry = *got.front();
    Result &next = *got[1];
    Result &written = *got.back();
    if (PQntuples(entry.get()) != 1 || PQntuples(next.get()) != 1) return rdb::E_NOENT;
    c.locked.insert(def->name);
    entry.at(0);
    next.at(0);
    if (!int32_of(entry.i64(0), &def->capacity)) return kBadFile;
    const std::string version = entry.text(1);
    const int64_t first = next.i64(0);
    // What was counted under this version of the entry still holds, with these records.
    auto counted = c.counted.find(def->name);
    const bool known = counted != c.counted.end() && counted->second.version == version;
    if (!known && counted != c.counted.end()) c.counted.erase(counted);
    c.inserted = {def->name, first, count, known ? counted->second.records : -1, version};
    if (known) counted->second.records += count;
    for (int32_t r = 0; r < count; ++r) slots->push_back(first + r);
    if (PQntuples(written.get()) == 1) {
        if (touching) touched(def->name, true, written.get());
        entry_written(def->name, written.get());
        written.at(0);
        // Past what a record number holds: the caller undoes the write.
        if (!int32_of(written.i64(2), &def->capacity)) return rdb::E_INVAL;
    }
    return 0;
}

// Many records go as one statement: each item's values in one binary array, unnested
// side by side, from the next slot on.  Such a statement costs PostgreSQL more to set
// up than a few records' own statements: a few go one statement each, as their values.
constexpr int32_t kArraysFrom = 8;

void PgSession::rows_steps(const TableDef &def, const uint8_t *records, int32_t count,
                           std::vector<Step> *list) const {
    const std::string next = std::string("(SELECT current_setting('") + kNextSlot + "')::int8)";
    std::string columns = "slot, stat";
    std::string values;
    for (std::size_t i = 0; i < def.items.size(); ++i) {
        columns += ", c" + std::to_string(i);
        values += count >= kArraysFrom ? ", unnest(?)" : ", ?";
    }
    const std::string head = "INSERT INTO " + data(def) + "(" + columns + ") ";
    if (count >= kArraysFrom) {
        Step step{head + "SELECT " + next + " + generate_series(0, ? - 1), 1" + values, {}};
        pgbin::item_arrays(def, records, count, &step.binary, &step.binary_types);
        step.binary.insert(step.binary.begin(), pgbin::int8_value(count));
        step.binary_types.insert(step.binary_types.begin(), pgbin::kInt8);
        list->push_back(std::move(step));
        return;
    }
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t *rec = records + static_cast<std::size_t>(r) * def.recsize;
        Step step{head + "VALUES (" + next + " + ?, 1" + values + ")", {int64_t{r}}};
        for (const rdb_item_t &item : def.items) step.params.push_back(item_value(item, rec));
        list->push_back(std::move(step));
    }
}

// The entry after the records: the capacity grown past the last slot (to twice what it
// was, at least), and the times set to now when `touching`; nothing written when neither
// is due, so that a transaction of many inserts leaves few versions of the entry.
Step PgSession::entry_step(const TableDef &def, int32_t count, bool touching) const {
    return {"UPDATE " + name("zt_catalog") +
                " SET capacity = CASE WHEN p.next > capacity THEN greatest(p.next, capacity * 2)"
                " ELSE capacity END, atime = CASE WHEN p.touch THEN p.now ELSE atime END,"
                " mtime = p.now FROM (SELECT current_setting('" +
                kNextSlot +
                "')::int8 + ?::int8 AS next, ?::int8 = 1 AS touch, ?::int8 AS now) AS p"
                " WHERE name = ? AND (p.touch OR p.next > capacity)"
                " RETURNING xmin::text, p.now, capacity",
            {int64_t{count}, int64_t{touching ? 1 : 0}, static_cast<int64_t>(std::time(nullptr)),
             def.name}};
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

// Busy records are advisory locks of the transaction that wrote them, keyed by the
// table's object id and the slot: every front-end of the database sees them, and they
// end with the transaction.  Records a transaction added are invisible to every other
// and lie after every record the others see: one mark for them all.  Past a few records
// of a table, one mark stands for the whole table, since PostgreSQL keeps every lock in
// a table of fixed size shared by all its connections.  Readers look the marks up
// without taking any.
namespace {
constexpr int64_t kAddedKey = 0xffffffffLL;  // beyond every slot
constexpr int64_t kWholeKey = 0xfffffffeLL;  // the whole table
std::string key_array(const std::vector<int64_t> &keys) {
    std::string out = "{";
    for (int64_t k : keys) out += std::to_string(k) + ",";
    out.back() = '}';
    return out;
}
}  // namespace

int PgSession::mark_busy(const TableDef &def, const std::vector<int64_t> &slots, bool added) {
    PgConn &c = connection();
    std::vector<int64_t> keys;
    if (added && !c.added.count(def.name)) keys.push_back(kAddedKey);
    int64_t &marked = c.marks[def.name];
    if (!added && marked >= 0) {
        if (static_cast<std::size_t>(marked) + slots.size() > kMarksPerTable) {
            keys.push_back(kWholeKey);
        } else {
            keys.insert(keys.end(), slots.begin(), slots.end());
        }
    }
    if (keys.empty()) return 0;
    std::unique_ptr<Result> res;
    if (int code = kept({"SELECT pg_advisory_xact_lock((?::regclass::oid::int8 << 32) | k)"
                         " FROM unnest(?::int8[]) AS k",
                         {data(def), key_array(keys)}},
                        &res);
        code != 0)
        return code;
    if (added) c.added.insert(def.name);
    if (!added && marked >= 0)
        marked = keys.back() == kWholeKey ? -1 : marked + static_cast<int64_t>(slots.size());
    return 0;
}

// The marks other connections hold on the table, read from PostgreSQL's lock table: a
// key's high half is its classid, its low half its objid.
int PgSession::busy_elsewhere(const TableDef &def, int64_t from, int64_t until, bool *busy) {
    *busy = false;
    if (marks_.table != data(def)) {
        std::unique_ptr<Result> res;
        // No connection to ask with (kBusy): the caller cannot tell, and keeps waiting.
        if (int code = kept(marks_step(def), &res); code != 0) return code;
        keep_marks(def, res->get());
    }
    for (int64_t key : marks_.keys) {
        *busy = *busy || key == kWholeKey ||
                (key == kAddedKey ? until < 0 : key >= from && (until < 0 || key < until));
    }
    marks_.clear();
    return 0;
}

Step PgSession::marks_step(const TableDef &def) const {
    return {
        "SELECT objid::int8 FROM pg_locks WHERE locktype = 'advisory' AND granted AND"
        " objsubid = 1 AND pid <> pg_backend_pid() AND classid = ?::regclass::oid AND"
        " database = (SELECT oid FROM pg_database WHERE datname = current_database())",
        {data(def)}};
}

void PgSession::keep_marks(const TableDef &def, PGresult *res) {
    marks_.table = data(def);
    marks_.keys.clear();
    for (int r = 0; r < PQntuples(res); ++r)
        marks_.keys.push_back(std::strtoll(PQgetvalue(res, r, 0), nullptr, 10));
}

// Connections at most per front-end: well under PostgreSQL's own default of 100, so that
// several front-ends and the site's other clients fit beside each other.
std::atomic<int> g_pool_size{16};

// A new connection of the pool, set up as every statement expects it.
int open_conn(const std::string &conninfo, std::unique_ptr<PgConn> *out) {
    PGconn *conn = nullptr;
    {
        StoreWait waiting;
        conn = PQconnectdb(conninfo.c_str());
    }
    if (conn == nullptr) return rdb::E_NOMEM;
    auto made = std::make_unique<PgConn>(conn);
    if (PQstatus(conn) != CONNECTION_OK) {
        const char *message = PQerrorMessage(conn);
        tell_admin(message);
        return connect_failure_code(message);
    }
    // What the database says besides its results ("already exists, skipping", the reason
    // it is going away) is nobody's business: failures reach the client as codes.
    PQsetNoticeProcessor(
        conn, [](void *, const char *) {}, nullptr);
    // Never a wait on another connection's lock: a lock held is reported at once.  The
    // same on every connection, whichever link holds it; nothing else is set on one.
    PGresult *res = nullptr;
    {
        StoreWait waiting;
        res = PQexec(conn, "SET lock_timeout = 1; SET client_min_messages = warning");
    }
    const bool set = PQresultStatus(res) == PGRES_COMMAND_OK;
    const int code = set ? 0 : pg_code(res, conn);
    PQclear(res);
    if (code != 0) return code;
    *out = std::move(made);
    return 0;
}

constexpr const char *kTwo64 = "18446744073709551616";

class PgStore : public Store {
  public:
    PgStore(std::string conninfo, std::string schema)
        : conninfo_(std::move(conninfo)),
          schema_(std::move(schema)),
          where_("postgresql schema " + schema_),
          pool_(std::make_shared<PgPool>(
              [info = conninfo_](std::unique_ptr<PgConn> *out) { return open_conn(info, out); },
              g_pool_size.load())) {}
    ~PgStore() override { pool_->on_free(nullptr); }

    bool remote() const override { return true; }
    int parallel() const override { return pool_->size(); }
    void watch(std::function<void()> ended) override {
        // A connection given back after a request was turned away wakes it like the end
        // of a transaction that held what it waits for.
        pool_->on_free(ended);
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
    // Sessions share it and may outlive the store (a restart replaces it under them).
    std::shared_ptr<PgPool> pool_;
};

// A session takes a connection from the pool with its first statement (or ready()).
int PgStore::connect(std::unique_ptr<Session> *out) {
    *out = std::make_unique<PgSession>(pool_, schema_);
    return 0;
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

void set_pg_connections(int count) {
    g_pool_size = count;
}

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
