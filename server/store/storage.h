// The storage interface of ztServer: what request handling, SQL translation, the dump
// space and the transactions need of a database, and nothing of how one stores it.  A
// store holds the catalogue and the tables; each link talks to it through its own
// session (one connection, one transaction).  Every call returns 0 or an error code of
// the database calls, or kBusy when another connection holds what it needs.
// Internal to server/; includes nothing else of it, so that a store knows nothing of
// links, requests or the server's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dbclient/rdb.h"

namespace ztserver {

using Bytes = std::vector<uint8_t>;

// Another connection holds a lock this call needs: the request waits (parks) and is
// tried again when a transaction ends, within the lock time-out.
constexpr int kBusy = -2;

// Error codes of the database calls that only the stores produce.
constexpr int kNoSpace = qor::code(M_RDB, 8);      // "no space in disk"
constexpr int kTooComplex = qor::code(M_RDB, 13);  // "illegal search condition"
constexpr int kBadFile = qor::code(M_RDB, 19);     // "invalid table-file type"

// ---------------------------------------------------------------------------------
// What the stores share with the server above them.

// An operating-system error as its class-0 code (0 when it has none).
int os_code(int err);

// Called wherever a connection rolls back (or is reopened): what was written before may
// be gone since, so nothing a store remembers of earlier writes holds.
void note_rollback();
int64_t rollback_count();

// A failure of the store itself (a disk full or failing, a database gone away, an answer
// the store did not expect), with the engine's own words: written to the server's log,
// which the server names once before any store opens.
void set_store_log(void (*log)(const std::string &line));
void store_failure(const char *engine, const std::string &message);

// A store that waits on another machine lets the server go on meanwhile: the server
// names, once and before any store opens, how its lock is let go (`let_go` returns false
// when the calling thread does not hold it) and taken back.
struct WaitHook {
    bool (*let_go)() = nullptr;
    void (*take_back)() = nullptr;
};
void set_wait_hook(WaitHook hook);
// One wait on the store's peer: the server's lock is let go for the scope.
class StoreWait {
  public:
    StoreWait();
    ~StoreWait();
    StoreWait(const StoreWait &) = delete;
    StoreWait &operator=(const StoreWait &) = delete;

  private:
    bool let_go_;
};

// ---------------------------------------------------------------------------------
// What a store keeps.

// The catalogue entry of one table or view.
struct TableDef {
    std::string name;
    std::string kind = "TABLE";  // "TABLE" or "VIEW"
    int32_t capacity = 0;
    int32_t recsize = 12;
    std::vector<rdb_item_t> items;
    int64_t ctime = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    std::string view_sql;  // the select behind a view, in the store's SQL
    // This making of the table in a store that others share: a table dropped and made
    // again under the same name has another, so that what was opened or read under the
    // old one is not taken for the new.  0 where nobody else makes tables.
    int64_t generation = 0;
};

// One record as the clients see it.
struct Row {
    int64_t slot = 0;
    uint32_t stat = 0;
    Bytes record;  // recsize bytes, header included
};

// What one connection sees of the database: unchanged while the connection itself has
// changed no row and no other connection has committed.  Counts taken under one
// version stay true under it, so that a whole table is not counted for every batch.
// A rollback takes rows away without changing either number, so every rollback also
// moves the epoch, and with it every version.
struct DbVersion {
    int64_t data_version = -1;
    int64_t changes = -1;
    int64_t epoch = -1;
    bool operator==(const DbVersion &) const = default;
};

// Limits of a table's layout, for definitions from clients and from stores alike.
constexpr std::size_t kMaxItems = 1000;
constexpr int32_t kMaxString = 65536;
constexpr int64_t kMaxRecord = 1 << 20;

// Items laid out in order after the record header, each within the type's rules.
bool layout_holds(const TableDef &def);
// A text of the catalogue into a fixed field: false when it does not fit with its NUL.
bool copy_text(const std::string &text, char *field, std::size_t size);
// Letters, digits and '_': the only names that become part of a store's object names.
bool valid_name(const std::string &name);

// A value bound to a parameter of SQL.
using SqlValue = std::variant<int64_t, double, std::string>;

// The columns of the row a query is on.
class Fields {
  public:
    virtual int64_t i64(int col) = 0;
    virtual double dbl(int col) = 0;
    // Valid until the next row.
    virtual std::string_view text_view(int col) = 0;
    std::string text(int col) { return std::string(text_view(col)); }

  protected:
    ~Fields() = default;
};

// The record of a row whose item values are the columns from `first_col` on, in item
// order; the record header is left for the caller.
void decode_row(const TableDef &def, Fields &fields, int first_col, Row *row);
// The same into a record of def.recsize zeroed bytes the caller holds.
void decode_record(const TableDef &def, Fields &fields, int first_col, uint8_t *record);
// The value of one item of a record, as it is bound to SQL.
SqlValue item_value(const rdb_item_t &item, const uint8_t *record);

// ---------------------------------------------------------------------------------
// One connection to the store: a link's own transaction.
class Session {
  public:
    virtual ~Session() = default;

    // The transaction a client begins with BEGIN and ends with COMMIT or ROLLBACK.
    virtual int begin() = 0;
    virtual int commit() = 0;
    virtual void rollback() = 0;
    // One write: a transaction of its own, or `nested` inside the client's open one.
    // write_end commits it when `code` is 0 and undoes it otherwise, and returns the
    // outcome.
    virtual int write_begin(bool nested) = 0;
    virtual int write_end(bool nested, int code) = 0;
    // The version of what this connection sees (its epoch is the caller's).
    virtual DbVersion version() = 0;
    // The connection is gone (the database restarted or went away), and with it the
    // transaction it had: the session is to be replaced.  Looks only at what has
    // already arrived; never waits.
    virtual bool lost() { return false; }
    // A store whose connections are shared between sessions: ready() before a request
    // takes one for it (kBusy while none is free: the request waits like a lock wait),
    // idle() after it gives it back unless the session's transaction holds it.  A store
    // that gives each session its own needs neither.
    virtual int ready() { return 0; }
    virtual void idle() {}

    // The catalogue, checked whole: a catalogue that does not hold is refused.
    virtual int load_catalog(std::map<std::string, TableDef> *out) = 0;
    // A table (its catalogue entry and its rows) or a view (def.view_sql its select).
    virtual int create(TableDef *def) = 0;
    virtual int drop(const std::string &name) = 0;
    // The access (and modification) time of a table: now.
    virtual int touch(const std::string &name, bool modified) = 0;

    // Records by slot, in slot order.
    virtual int count(const TableDef &def, int64_t *count) = 0;
    // The capacity of a table as the store has it now (other front-ends' inserts grow it).
    virtual int capacity(const TableDef &def, int32_t *capacity) {
        *capacity = def.capacity;
        return 0;
    }
    // The record number of the first record at or after `slot`.
    virtual int rel_of(const TableDef &def, int64_t slot, int64_t *rel) = 0;
    // The slot of record number `rel`; past the last record, the slot after it.
    virtual int slot_at(const TableDef &def, int64_t rel, int64_t *slot) = 0;
    // At most `limit` records from `from_slot` on, with their headers; `known_rel`,
    // when given, is the record number of the first.
    virtual int read(const TableDef &def, int64_t from_slot, int64_t limit, std::vector<Row> *rows,
                     const int64_t *known_rel = nullptr) = 0;
    // New records after every record there is, each given the next free slot; the
    // capacity grows (in the catalogue and in *def) when they pass it.
    virtual int insert(TableDef *def, const uint8_t *records, int32_t count,
                       std::vector<int64_t> *slots) = 0;
    // Slots renumbered 0 .. n-1 in their order.
    virtual int compress(const TableDef &def) = 0;

    // SQL of the translation (sqlexec.h) with its parameters bound in order.  `each_row`
    // is called for every row of the result; a code it returns ends the query with it.
    virtual int query(const std::string &sql, const std::vector<SqlValue> &params,
                      const std::function<int(Fields &)> &each_row) = 0;
    // *changed: the rows the statement changed.
    virtual int execute(const std::string &sql, const std::vector<SqlValue> &params,
                        int64_t *changed) = 0;

    // The slots this transaction has written (`added`: new records among them), for the
    // connections of other front-ends to see busy until it ends.  The server keeps its
    // own links' busy records itself: a store with no other front-ends needs nothing.
    virtual int mark_busy(const TableDef &def, const std::vector<int64_t> &slots, bool added) {
        (void)def, (void)slots, (void)added;
        return 0;
    }
    // *busy: a transaction of another front-end has written a record of `def` at a slot
    // in [from, until), or (until -1) from `from` to the end and any record it added.
    virtual int busy_elsewhere(const TableDef &def, int64_t from, int64_t until, bool *busy) {
        (void)def, (void)from, (void)until;
        *busy = false;
        return 0;
    }

    // One record by its slot; *found false when the slot is empty.
    int read_slot(const TableDef &def, int64_t slot, Row *row, bool *found);
};

// The database as a whole.
class Store {
  public:
    virtual ~Store() = default;
    // True when its calls wait on another machine: each link's requests are then served
    // on a thread of their own, so that one slow call delays only its own link.
    virtual bool remote() const { return false; }
    // How many requests of different links it can serve at once (a remote store's
    // connections): the server runs no more than that many at a time.
    virtual int parallel() const { return 1; }
    // Calls `ended`, from a thread of the store's own, whenever a transaction that may
    // have held what a parked request waits for ends on another front-end of the same
    // database.  A store with no other front-ends never calls it.
    virtual void watch(std::function<void()> ended) { (void)ended; }
    // A new connection.
    virtual int connect(std::unique_ptr<Session> *out) = 0;
    // A connection of the store's own that reads what `reading` reads now, for a thread
    // other than the loop's to read part of a large query's rows while `reading` reads
    // the rest; null when there is none (a store that reads no faster so, or `reading`
    // sees rows another connection would not).  One query at a time, and nothing else of
    // the server is touched from that thread.
    virtual Session *side_reader(Session &reading) {
        (void)reading;
        return nullptr;
    }
    // The name of a table's rows in the store's SQL, quoted.
    virtual std::string table_sql(const TableDef &def) const = 0;
    // Other front-ends may change the catalogue behind this one's back: a name it does
    // not know, or a table that is gone, is looked up again in the store.
    virtual bool shared() const { return false; }
    // The condition, in the store's SQL, under which column `col` holds a value that
    // `item` cannot (integers: outside lo .. hi).
    virtual std::string misfit_sql(const rdb_item_t &item, const std::string &col, int64_t lo,
                                   int64_t hi) const = 0;
    // The condition, in the store's SQL, under which the computed float `value` has a
    // fraction.
    // A store whose integer columns round what they are given must refuse such a value
    // before it lands; one that keeps it as it is (empty here) has it found afterwards by
    // misfit_sql.
    virtual std::string fraction_sql(const std::string &value) const {
        (void)value;
        return {};
    }
    // Arithmetic (`op` one of + - * /) of two operands, in the store's SQL: 64-bit
    // integers when both are, floats otherwise; an overflow, a division by zero or a
    // float beyond range fails the statement ("invalid argument") on the row it meets.
    virtual std::string arith_sql(char op, const std::string &left,
                                  const std::string &right) const {
        return "(" + left + " " + op + " " + right + ")";
    }
    // A bound parameter inside arithmetic: never folded into the statement's plan, so
    // that a value without a value fails only where a row reaches it.
    virtual std::string operand_sql() const { return "?"; }
    // The exact value of an unsigned 64-bit `operand` (a column, or a bound integer)
    // kept as its bits: those above the signed range are stored as negative numbers.  It
    // is a "wide" integer: it compares exactly with every integer and wide value, and
    // meets a float only through wide_float_sql.
    virtual std::string unsigned_sql(const std::string &operand) const = 0;
    // Arithmetic (`op` one of + - * /, dividing towards zero) of two integer operands at
    // least one of which is wide, exact; a result outside -2^63 .. 2^64-1 (what LONG and
    // ULONG hold together), or a division by zero, fails the statement ("invalid
    // argument") on the row it meets.  The result is wide.
    virtual std::string wide_arith_sql(char op, const std::string &left,
                                       const std::string &right) const = 0;
    // The bits an unsigned 64-bit column keeps for `value` (an integer, wide or float
    // operand), failing the statement ("invalid argument") where the value is not a
    // whole number from 0 to 2^64-1.
    virtual std::string unsigned_bits_sql(const std::string &value) const = 0;
    // An integer operand as a 64-bit float.
    virtual std::string float_sql(const std::string &operand) const {
        return "CAST(" + operand + " AS REAL)";
    }
    // A wide operand as a 64-bit float, the nearest to its exact value.
    virtual std::string wide_float_sql(const std::string &operand) const {
        return float_sql(operand);
    }
    // A condition as an integer: 1 where it holds, 0 where it does not.
    virtual std::string truth_sql(const std::string &cond) const { return "(" + cond + ")"; }
    // `text` LIKE the next parameter (the pattern), escape character the one after it
    // (empty: none); case and bytes count, '_' is one UTF-8 character.
    virtual std::string like_sql(const std::string &text) const = 0;
    // A value written into a view's SQL, of the type it would have bound.
    virtual std::string literal_sql(const SqlValue &v) const = 0;
    // What ztInfo shows as the database path.
    virtual const std::string &where() const = 0;
    // Memory the store's engine holds in this process, for the information record.
    virtual std::size_t memory_used() const = 0;
    // The store a restart names (`name` empty: this one afresh), opened with a new
    // connection and the catalogue read through it.  Nothing changes when it fails.
    virtual int reopen(const std::string &name, std::unique_ptr<Store> *store,
                       std::unique_ptr<Session> *admin,
                       std::map<std::string, TableDef> *catalog) = 0;
};

// ---------------------------------------------------------------------------------
// The SQLite store (sqlite_store.cpp): one database file, in the data directory.

// The data directory, made (owner only) when `create` and missing.
int use_data_dir(const std::string &dir, bool create);
std::string folder_of(const std::string &path);
// Whether the SQLite stores opened from now on sync every commit (the default) or only at
// checkpoints.
void set_sqlite_durable(bool durable);
// The store on the file `path`, made (owner only) when missing, with a first connection
// and the catalogue read through it.  A store refused leaves no file of its own behind.
int open_sqlite_store(const std::string &path, std::unique_ptr<Store> *store,
                      std::unique_ptr<Session> *admin, std::map<std::string, TableDef> *catalog);

// ---------------------------------------------------------------------------------
// The PostgreSQL store (pg_store.cpp): the tables in one schema of a database, named by a
// libpq connection string; several front-ends may share it.

// False (and *why set) when the connection string cannot be used: it does not parse, or
// it carries a password (passwords come from the passfile only).
bool usable_conninfo(const std::string &conninfo, std::string *why);
// How many PostgreSQL connections each PostgreSQL store opened from now on keeps at most,
// shared by all its links (16 unless set).
void set_pg_connections(int count);
// The store in `schema` (made when missing), with a first connection and the catalogue
// read through it.
int open_pg_store(const std::string &conninfo, const std::string &schema,
                  std::unique_ptr<Store> *store, std::unique_ptr<Session> *admin,
                  std::map<std::string, TableDef> *catalog);

}  // namespace ztserver
