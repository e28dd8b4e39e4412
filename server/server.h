// ztServer's own records: links, opened tables and their users, parked requests, the
// table catalogue and the dump address space.  Internal to server/.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbclient/rdb.h"
#include "transport/port.h"

namespace ztserver {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// Catalogue: what the database knows about one table.
struct TableDef {
    std::string name;
    std::string kind = "TABLE";  // "TABLE" or "VIEW"
    int32_t capacity = 0;
    int32_t recsize = 12;
    std::vector<rdb_item_t> items;
    int64_t ctime = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    std::string view_sql;  // the SQLite select behind a view
};

// One record as the clients see it.
struct Row {
    int64_t slot = 0;
    uint32_t stat = 0;
    Bytes record;  // recsize bytes, header included
};

struct Link;
struct OpenTable;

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

// One opening of a table: the clients' ud.
struct User {
    uint32_t addr = 0;  // ud
    Link *link = nullptr;
    OpenTable *table = nullptr;
    int64_t cursor = 0;  // next slot (or row of a result) find reads
    // The record number (rel) of the first record at or after `cursor`, while the
    // connection's view is still `rel_version`.
    DbVersion rel_version;
    int64_t rel_at_cursor = 0;
    uint32_t handle = 0;
    int32_t added = 0, inserted = 0, updated = 0, deleted = 0;
};

// A table while somebody has it open: the clients' td.
struct OpenTable {
    uint32_t addr = 0;  // td
    std::string name;
    std::vector<User *> users;  // in opening order
    bool result = false;        // a select's snapshot, owned by its one user
    TableDef def;               // the definition of a result (tables use the catalogue)
    std::vector<Row> rows;      // the records of a result
    int64_t atime = 0;
    std::size_t mem_bytes = 0;  // what the rows of a result are charged (results.cpp)
    Link *mem_link = nullptr;   // the link they are charged to
};

// A request that cannot be answered yet.
struct Parked {
    enum Kind { none, event, lock } kind = none;
    Bytes request;
    int64_t deadline_ms = 0;  // lock waits give up with "table is locked"
    uint32_t wait_addr = 0;   // the wait record of an event wait
    OpenTable *table = nullptr;
    int sql_next = 0;  // the statement of a list to resume with
};

// One accepted port and everything its client owns on the server.
struct Link {
    p_port_t *pd = nullptr;   // null for links driven without a socket
    uint32_t port_addr = 0;   // dump address of the port descriptor
    uint32_t entry_addr = 0;  // dump address of the port entry
    char proc[32] = {};
    int32_t pid = 0;
    char port_name[32] = {};
    char host[32] = {};
    uint32_t handle = 0;
    bool linked = false;    // the link request was accepted
    sqlite3 *db = nullptr;  // this link's own connection: its own transaction
    bool in_txn = false;
    bool txn_lost = false;  // the server rolled back a transaction the client had begun
    std::map<std::string, std::set<int64_t>> busy;  // slots changed in the open transaction
    // Record counts of tables as this connection last saw them.
    std::map<std::string, std::pair<DbVersion, int64_t>> counts;
    std::vector<User *> users;
    std::deque<Bytes> inbox;  // requests received and not yet served
    std::size_t inbox_bytes = 0;
    Parked parked;
    std::vector<Bytes> sent;  // replies of a link without a socket
    bool gone = false;        // to be released by the loop
    int resume = 0;           // statement to resume a parked list with
    // Replies not yet written, the first of them from out_off on (links.cpp).
    std::deque<Bytes> out;
    std::size_t out_off = 0;
    std::size_t out_bytes = 0;
    int64_t out_moved_ms = 0;      // when queued replies last moved
    int64_t partial_ms = 0;        // since when an incomplete request is waiting; 0: none
    bool closing = false;          // the peer asked to disconnect: write what is queued, then go
    std::size_t result_bytes = 0;  // SELECT results held for this link
};

// What one link may hold, and how long it may keep the server waiting on it.
struct Limits {
    int link_wait_ms = 10000;                     // link request; a request once begun
    std::size_t out_max = std::size_t{64} << 20;  // queued replies: above, not read
    int drain_wait_ms = 60000;                    // queued replies unmoved: dropped
    int turn_requests = 8;                        // served per link per turn
    int inbox_max = 32;                           // requests read ahead per link
    std::size_t inbox_bytes_max = std::size_t{64} << 20;
    std::size_t result_link_max = std::size_t{256} << 20;  // SELECT results of one link
    std::size_t result_total_max = std::size_t{1} << 30;   // and of all links
    int keepalive_s = 60;  // a silent peer is first probed after this long
};

// ---------------------------------------------------------------------------------
// The server as a whole.
struct Server {
    std::string path;      // database path
    std::string data_dir;  // the only place a restart may open or create a database
    int lock_timeout_s = 30;
    bool stopped = false;
    bool shutting_down = false;
    // A transaction ended: parked requests are retried once the request being served
    // is done (never in the middle of it: a statement list owns memory pool 0 until
    // it has run).
    bool wake_pending = false;
    sqlite3 *admin = nullptr;  // catalogue loads and the information record
    std::map<std::string, TableDef> catalog;
    std::vector<std::unique_ptr<Link>> links;
    std::vector<std::unique_ptr<OpenTable>> tables;  // open-table list, in opening order
    std::map<uint32_t, std::unique_ptr<User>> users;
    std::set<uid_t> allowed_uids;         // local users who may link besides ours and root
    std::set<std::string> allowed_hosts;  // remote addresses that may link
    uint32_t table_head = 0;              // dump addresses of the two list heads
    uint32_t port_head = 0;
    Limits limits;
    std::size_t result_bytes = 0;  // SELECT results held for all links
};

extern Server g_server;

// ---------------------------------------------------------------------------------
// Dump address space (dump.cpp).
enum class ObjKind { table_head, port_head, table, port, entry, user, wait, names };
uint32_t addr_new(ObjKind kind, uint32_t size);
void addr_free(uint32_t addr);
// The bytes of the object containing `addr`, from there on, at most `length`; false when
// no live object is there.
bool dump_mem(uint32_t addr, int32_t length, Bytes *out);
Bytes dump_table_record(const OpenTable &t);
Bytes dump_user_record(const User &u);
Bytes dump_info();

// ---------------------------------------------------------------------------------
// Storage on SQLite (store.cpp).  Every call takes the connection it runs on and
// returns 0 or an error code of the database calls.
// An operating-system error as its class-0 code (0 when it has none).
int os_code(int err);

// Limits of a table's layout, for definitions from clients and from files alike.
constexpr std::size_t kMaxItems = 1000;
constexpr int32_t kMaxString = 65536;
constexpr int64_t kMaxRecord = 1 << 20;

int db_create_file(const std::string &path);  // an empty database file, owner only
// The data directory, made (owner only) when `create` and missing.
int use_data_dir(const std::string &dir, bool create);
std::string folder_of(const std::string &path);
// The path of the database a client names for a restart: a plain file name inside the
// data directory; an existing one must be a regular file there.
int database_in_data_dir(const std::string &name, std::string *path);
int db_open(const std::string &path, sqlite3 **db);
void db_close(sqlite3 *db);
int load_catalog(sqlite3 *db, std::map<std::string, TableDef> *out);
// Items laid out in order after the record header, each within the type's rules.
bool layout_holds(const TableDef &def);
bool valid_name(const std::string &name);
std::string quote(const std::string &name);
std::string data_table(const std::string &name);  // quoted SQLite name of a table's rows
int table_create(sqlite3 *db, TableDef *def);
int table_drop(sqlite3 *db, const std::string &name);
int table_count(sqlite3 *db, const TableDef &def, int64_t *count);
int table_rel(sqlite3 *db, const TableDef &def, int64_t slot, int64_t *rel);
int table_slot_at(sqlite3 *db, const TableDef &def, int64_t rel, int64_t *slot);
DbVersion db_version(sqlite3 *db);
// Called wherever a connection rolls back (or is reopened): no earlier version holds.
void note_rollback();
// `known_rel`, when given, is the record number of the first record read.
int table_read(sqlite3 *db, const TableDef &def, int64_t from_slot, int64_t limit,
               std::vector<Row> *rows, const int64_t *known_rel = nullptr);
int table_read_slot(sqlite3 *db, const TableDef &def, int64_t slot, Row *row, bool *found);
int table_insert(sqlite3 *db, TableDef *def, const uint8_t *records, int32_t count,
                 std::vector<int64_t> *slots);
int table_compress(sqlite3 *db, const TableDef &def);
int table_set_capacity(sqlite3 *db, TableDef *def, int32_t capacity);
int table_touch(sqlite3 *db, const std::string &name, bool modified);
// An SQLite failure as an error code of the database calls; `db`, when given, tells the
// operating system's error and the message of a generic failure.
int sqlite_code(int rc, sqlite3 *db = nullptr);
// Begin/commit of a write outside an open transaction; nested under one when open.
int write_begin(Link &l);
int write_end(Link &l, int code);

// ---------------------------------------------------------------------------------
// Transactions, busy records and parked requests (txn.cpp).
int txn_begin(Link &l);
int txn_commit(Link &l);
int txn_rollback(Link &l);
void mark_busy(Link &l, const std::string &table, int64_t slot);
// True when a slot of `table` at or after `from` (and before `until`, -1: no bound) is
// busy for another link than `l`.
bool busy_for(const Link &l, const std::string &table, int64_t from, int64_t until);
void wake_parked();  // retry what waits on transactions that have ended, now
int64_t now_ms();

// ---------------------------------------------------------------------------------
// Who may link (access.cpp).
bool allow_user(const std::string &who);      // a user name or number; false if unknown
bool allow_host(const std::string &address);  // a numeric address; false if not one
// 0 when the peer on the socket `fd` may link, else the code of the refusal.
int admit_peer(int fd);

// ---------------------------------------------------------------------------------
// Requests (dispatch.cpp).
enum class Served { done, parked };
Served dispatch(Link &l, const Bytes &request);  // parks lock waits itself
Served serve(Link &l, const Bytes &request);
User *open_user(Link &l, const std::string &name, uint32_t handle, Served *served,
                const Bytes &request);
int32_t error_length(const Bytes &request);
Bytes error_reply(const Bytes &request, int err);
void send(Link &l, Bytes &reply);
Bytes reply_of(const Bytes &request, int32_t total, int32_t err);
Bytes reply_code(int32_t cmd, int32_t total, int32_t err);
// The reply (coded as an open) describing opening `u` of a table defined by `def`.
Bytes open_reply(const Bytes &req, const User &u, const TableDef &def, int32_t capacity,
                 int64_t count);
void release_user(User *u);
void release_link_objects(Link &l);
int reopen_database(const std::string &path);

// ---------------------------------------------------------------------------------
// Link input and output without waiting (links.cpp).
// Queues a reply behind those not yet written and writes what the socket takes now.
void queue_reply(Link &l, Bytes &reply);
void flush_output(Link &l);  // writes what the socket takes of the queued replies
// Reads what has arrived on the link, as far as its inbox has room.
void read_link(Link &l);
bool may_read(const Link &l);   // not held back by its queued replies or inbox
bool may_serve(const Link &l);  // its next request can be served now
// A link that is dropped: reset, so that its port can be closed without a handshake.
void cut(Link &l);

// ---------------------------------------------------------------------------------
// Memory of SELECT results, per link and in all (results.cpp).
std::size_t row_cost(const Row &row);
bool result_fits(const Link &l, std::size_t bytes);  // a result of that size may be held
void result_charge(Link &l, OpenTable &t, std::size_t bytes);
void result_release(OpenTable &t);  // the result is closed: its memory goes back

// ---------------------------------------------------------------------------------
// Statement lists (sqlexec.cpp).
Served execute_sql(Link &l, const Bytes &request);

}  // namespace ztserver
