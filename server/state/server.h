// ztServer's own records: links, opened tables and their users, parked requests, the
// table catalogue and the dump address space.  Internal to server/.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dbclient/rdb_wire.h"
#include "server/state/server_lock.h"
#include "server/store/storage.h"
#include "transport/port.h"

namespace ztserver {

struct Link;
struct LinkJob;
struct OpenTable;

// A table's definition as one request reads it.  Never changed once published: a change
// is a new definition put in the catalogue's place, so that a request that holds one
// across a store call (and so across other links' requests) reads it whole.
using TableRef = std::shared_ptr<const TableDef>;
using Catalog = std::map<std::string, TableRef>;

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

// The records of a result, all of one size (the query's recsize), back to back in chunks
// that grow with the result: a row costs its record and no allocation of its own, and a
// run of records is read out in one copy.  Each record's head carries its number, slot
// and stat.  Filled once, by the select, and only read after that.
class ResultRecords {
  public:
    ResultRecords() = default;
    explicit ResultRecords(std::size_t recsize) : recsize_(recsize) {}
    std::size_t recsize() const { return recsize_; }
    int64_t size() const { return count_; }
    std::size_t bytes() const { return bytes_; }  // what the chunks take
    // The next record, zeroed (a chunk is made zeroed and each record is handed out
    // once); null when the chunks are full.
    uint8_t *next();
    // Room for more records, without the chunks passing `limit` bytes in all; false
    // when not even one more record fits.
    bool grow(std::size_t limit);
    // The last chunk cut to its records: nothing more is added.
    void seal();
    const uint8_t *at(int64_t i) const;
    // Records [from, from + n) copied to `to`, in one piece per chunk they lie in.
    void copy_out(int64_t from, int64_t n, uint8_t *to) const;
    // f(record, i) for each record i, chunk by chunk.
    template <class F>
    void each(F &&f) {
        for (Chunk &c : chunks_) {
            const int64_t n = std::min(c.cap, count_ - c.first);
            for (int64_t i = 0; i < n; ++i)
                f(c.data.get() + static_cast<std::size_t>(i) * recsize_, c.first + i);
        }
    }
    // The records of `tail` (of the same size) after these; this last chunk is sealed.
    void append(ResultRecords &&tail);
    void clear();  // the memory goes back

  private:
    // A small chunk is the heap's; a large one is mapped (its pages made in one go, not
    // one fault at a time) and unmapped when let go.
    struct Free {
        std::size_t mapped = 0;  // its length when mapped
        void operator()(uint8_t *p) const;
    };
    struct Chunk {
        std::unique_ptr<uint8_t, Free> data;
        int64_t first = 0;  // the number of its first record
        int64_t cap = 0;    // records it has room for
    };
    std::size_t recsize_ = 0;
    std::vector<Chunk> chunks_;
    int64_t count_ = 0;
    std::size_t bytes_ = 0;
};

// A table while somebody has it open: the clients' td.
struct OpenTable {
    uint32_t addr = 0;  // td
    std::string name;
    std::vector<User *> users;  // in opening order
    bool result = false;        // a select's snapshot, owned by its one user
    TableRef def;               // the definition of a result (tables use the catalogue)
    int64_t generation = 0;     // the making of the table that was opened
    ResultRecords records;      // the records of a result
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
    // What its last try met, and so what can wake it.  `here`: a transaction of another
    // link of this server, whose end wakes it.  `elsewhere`: one of another front-end
    // (the store tells of its end).  `connection`: every connection to the store was
    // taken (the store tells when one is given back).  `store`: a lock of the store's own
    // or of another of its clients, of whose end nobody tells.  All but `here` may pass
    // without a word, or with one that never comes (a front-end that died): a lock wait
    // is then also tried on a timer, each wait twice as long as the one before, until its
    // deadline; an event wait, only while it has no connection to look with.
    enum Why { store, here, elsewhere, connection } why = store;
    int64_t retry_ms = 0;    // the next timed try; 0: not planned yet, -1: none before the deadline
    int64_t backoff_ms = 0;  // the wait before it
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
    std::string who;        // its peer, for the log
    int64_t linked_ms = 0;  // when it was admitted
    int64_t requests_served = 0;
    bool held_back = false;            // its queued replies passed the limit (told once in the log)
    std::unique_ptr<Session> session;  // this link's own connection: its own transaction
    bool in_txn = false;
    bool txn_lost = false;  // the server rolled back a transaction the client had begun
    // Tables made (their definitions) or dropped (none) in the open transaction.
    std::map<std::string, std::optional<TableDef>> defined;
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
    // The job this link has handed to the workers when the store is remote (workers.cpp),
    // and whether a worker has it now.
    std::shared_ptr<LinkJob> job;
    bool serving = false;
    // A wake passed the link by while it was serving: should its request park, it is
    // tried again at once rather than left for a wake that has been and gone.
    bool missed_wake = false;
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
    // Queued replies and held results of all links together (results.cpp): past it, the
    // links holding more than their share get no new result.
    std::size_t held_max = std::size_t{1} << 30;
    int keepalive_s = 60;  // a silent peer is first probed after this long
};

// ---------------------------------------------------------------------------------
// The server as a whole.
struct Server {
    std::string path;  // database path (what the store says it is)
    int lock_timeout_s = 30;
    bool stopped = false;
    bool shutting_down = false;
    // A transaction ended: parked requests are retried once the request being served
    // is done (never in the middle of it: a statement list owns memory pool 0 until
    // it has run).
    bool wake_pending = false;
    // The store said that something ended outside this server's transactions (another
    // front-end's transaction, a connection given back): the requests that wait for
    // either are tried again.
    bool store_wake_pending = false;
    std::unique_ptr<Store> store;
    std::unique_ptr<Session> admin;  // catalogue loads and the information record
    Catalog catalog;
    std::vector<std::unique_ptr<Link>> links;
    std::vector<std::unique_ptr<OpenTable>> tables;  // open-table list, in opening order
    std::map<uint32_t, std::unique_ptr<User>> users;
    std::set<uid_t> allowed_uids;         // local users who may link besides ours and root
    std::set<std::string> allowed_hosts;  // remote addresses that may link
    uint32_t table_head = 0;              // dump addresses of the two list heads
    uint32_t port_head = 0;
    Limits limits;
    std::size_t result_bytes = 0;  // SELECT results held for all links
    // Every byte of queued replies and held results, of all links: what -B bounds.
    std::size_t held_bytes = 0;
    // A link whose request needs the server to itself (a restart): no other link's
    // request starts meanwhile.  `exclusive_wanted`: one waits for the others to end.
    Link *exclusive = nullptr;
    bool exclusive_wanted = false;
};

extern Server g_server GUARDED_BY(server_lock);

// ---------------------------------------------------------------------------------
// The server lock and the workers (loop/workers.cpp; docs/internals.md, "Locking").
// The server's records belong to the thread that holds the server lock: the loop, except
// while it waits for events, or a worker while it serves a link's request.  With a
// remote store the links' requests run on a bounded set of workers, one request of a link
// at a time, and every wait on the store lets go of the lock, so that the loop and the
// other links go on meanwhile.  `Unlocked` lets go of it for a scope.
class SCOPED_CAPABILITY Unlocked {
  public:
    Unlocked() RELEASE(server_lock);
    ~Unlocked() ACQUIRE(server_lock);
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;
};
// The program's hold, from the first option read to the end; the store's waits let go of
// it from then on.
void lock_server() ACQUIRE(server_lock);
void unlock_server() RELEASE(server_lock);
bool serving_off_loop() REQUIRES(server_lock);  // the store is remote
// Serves the link's next request, or its parked one: now when the store is local, else on
// a worker.  True when served now; false when handed over (the link is then `serving`
// until the worker is done with it).
bool run_request(Link &l, Bytes request) REQUIRES(server_lock);
bool run_parked(Link &l) REQUIRES(server_lock);
// The link's transaction rolled back on a worker before the link is released.
void run_release(Link &l) REQUIRES(server_lock);
int requests_in_flight() REQUIRES(server_lock);
// Readable when a worker has finished a request, or a transaction has ended on
// another front-end (take_request_done then wakes the parked requests).
int request_done_fd();
void take_request_done() REQUIRES(server_lock);
// Parked requests are tried again when the store hears of a transaction's end elsewhere.
void watch_store(Store &store);
// Stops the workers and waits for them, the lock let go meanwhile: at the end, once no
// request is in flight.
void end_workers() REQUIRES(server_lock);
// The link may have the server to itself: false (and the request parks) while other
// links' requests are being served.
bool claim_exclusive(Link &l) REQUIRES(server_lock);
void release_exclusive() REQUIRES(server_lock);
// A transaction has ended: parked requests are tried again once the request being served
// is done (never in the middle of it, on whichever thread it is served).
void wake_after_request() REQUIRES(server_lock);
// A request being served has ended a transaction: the wake it brings comes when it is
// done, and no parked request is tried before (the holder's whole request runs first).
bool wake_coming() REQUIRES(server_lock);
// The link's next request starts with nothing parked left from its last one.
void request_starts(Link &l) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Dump address space (state/dump.cpp).
enum class ObjKind { table_head, port_head, table, port, entry, user, wait, names };
uint32_t addr_new(ObjKind kind, uint32_t size);
void addr_free(uint32_t addr);
// The bytes of the object containing `addr`, from there on, at most `length`; false when
// no live object is there.
bool dump_mem(uint32_t addr, int32_t length, Bytes *out) REQUIRES(server_lock);
Bytes dump_table_record(const OpenTable &t) REQUIRES(server_lock);
Bytes dump_user_record(const User &u) REQUIRES(server_lock);
Bytes dump_info() REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// The catalogue (state/catalog.cpp).  A request that uses a definition across a store
// call holds its TableRef, never a reference into the map.
// The definition of that name; null when there is none.
TableRef catalog_find(const std::string &name) REQUIRES(server_lock);
// The catalogue becomes what the store has committed (at start-up and on a reopen).
void catalog_set(std::map<std::string, TableDef> &&defs) REQUIRES(server_lock);
// `def` takes the place of `was`, unless another request has replaced or dropped `was`
// meanwhile (what it knew is then newer).
void catalog_update(const TableRef &was, TableDef def) REQUIRES(server_lock);
// A table made (def) or dropped (null) through link `l`.
void note_definition(Link &l, const std::string &name, const TableDef *def) REQUIRES(server_lock);
// True when a view reads the table (or view): it cannot be dropped before the view.
bool read_by_a_view(const TableDef &def) REQUIRES(server_lock);
// Reads the catalogue again through the link's session; true when it changed.
bool reload_catalog(Link &l) REQUIRES(server_lock);
// The same where other front-ends share the store (else false): after a request met a
// name it does not know or a table that is gone.
bool refresh_catalog(Link &l) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// The links' connections to the store (state/sessions.cpp).
// The link's session, connected when it has none yet or its connection was lost (a
// transaction lost with it is told at its COMMIT).
int session_of(Link &l, Session **out) REQUIRES(server_lock);
// The link's connection is let go (lost, or left in a state nobody knows), and its
// transaction with it; its next request connects anew.
void lose_session(Link &l) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Transactions, busy records and parked requests (state/txn.cpp).
// Begin/commit of a write outside an open transaction; nested under one when open.
int write_begin(Link &l) REQUIRES(server_lock);
int write_end(Link &l, int code) REQUIRES(server_lock);
// What the link's connection sees now (the store's version under the rollback epoch).
DbVersion view_of(Link &l) REQUIRES(server_lock);
int txn_begin(Link &l) REQUIRES(server_lock);
int txn_commit(Link &l) REQUIRES(server_lock);
int txn_rollback(Link &l) REQUIRES(server_lock);
// The slots a write of the link's open transaction changed (`added`: new records).
void mark_busy(Link &l, const TableDef &def, const std::vector<int64_t> &slots, bool added)
    REQUIRES(server_lock);
// True when a record of `def` at a slot at or after `from` (and before `until`, -1: to the
// end, and records added there) is busy for `l`: written in the open transaction of
// another link, or of another front-end of the same database.
bool busy_for(Link &l, const TableDef &def, int64_t from, int64_t until) REQUIRES(server_lock);
// Retries what waits on transactions that have ended, now.
void wake_parked() REQUIRES(server_lock);
// Retries, now, what waits on another front-end or a connection (store_wake_pending).
void wake_store_waits() REQUIRES(server_lock);
// Lock waits that no transaction of this server holds up are tried again when their
// timer is due; the time of the next such try (or -1: none planned).
void retry_timed() REQUIRES(server_lock);
int64_t next_timed_retry() REQUIRES(server_lock);
// Serves the link's parked request again: an event wait ends when nothing it waits for is
// busy, a lock wait is dispatched anew; false when it is still parked.
bool retry_parked(Link &l) REQUIRES(server_lock);
int64_t now_ms();

// ---------------------------------------------------------------------------------
// Who may link (loop/access.cpp).
// A user name or number; false if unknown.
bool allow_user(const std::string &who) REQUIRES(server_lock);
// A numeric address; false if not one.
bool allow_host(const std::string &address) REQUIRES(server_lock);
// 0 when the peer on the socket `fd` may link, else the code of the refusal; *who says
// who the peer is (its address, and its user on this machine), for the log.
int admit_peer(int fd, std::string *who) REQUIRES(server_lock);
// "peer ADDRESS port PORT" of a connected socket, for the log.
std::string peer_of_socket(int fd);

// ---------------------------------------------------------------------------------
// Requests and their replies (requests/dispatch.cpp).
enum class Served { done, parked };
// Parks lock waits itself; answers a request that fails half-way with an error reply.
Served dispatch(Link &l, const Bytes &request) REQUIRES(server_lock);
Served serve(Link &l, const Bytes &request) REQUIRES(server_lock);
int32_t error_length(const Bytes &request);
Bytes error_reply(const Bytes &request, int err);
void send(Link &l, Bytes &reply) REQUIRES(server_lock);
Bytes reply_of(const Bytes &request, int32_t total, int32_t err);
Bytes reply_code(int32_t cmd, int32_t total, int32_t err);

// Openings of tables (requests/tables.cpp).
User *open_user(Link &l, const std::string &name, uint32_t handle, Served *served,
                const Bytes &request) REQUIRES(server_lock);
// The reply (coded as an open) describing opening `u` of a table defined by `def`.
Bytes open_reply(const Bytes &req, const User &u, const TableDef &def, int32_t capacity,
                 int64_t count);
void release_user(User *u) REQUIRES(server_lock);
void release_link_objects(Link &l) REQUIRES(server_lock);

// The store opened again, under another name or the same (requests/control.cpp).
int reopen_database(const std::string &name) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Link input and output without waiting (loop/links.cpp).
// Queues a reply behind those not yet written and writes what the socket takes now.
void queue_reply(Link &l, Bytes &reply) REQUIRES(server_lock);
// Writes what the socket takes of the queued replies.
void flush_output(Link &l) REQUIRES(server_lock);
// Reads what has arrived on the link, as far as its inbox has room.
void read_link(Link &l) REQUIRES(server_lock);
// Not held back by its queued replies or inbox.
bool may_read(const Link &l) REQUIRES(server_lock);
// Replies the link's socket did not take yet are let go with the link.
void drop_output(Link &l) REQUIRES(server_lock);
// Its next request can be served now.
bool may_serve(const Link &l) REQUIRES(server_lock);
// A link that is dropped: reset, so that its port can be closed without a handshake.
void cut(Link &l) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Memory of SELECT results, per link and in all (state/results.cpp).
// The bytes a new result of the link may take in all before it is refused.
std::size_t result_room(const Link &l) REQUIRES(server_lock);
// What the link holds (queued replies and results) is past its share of the server-wide
// bound while the server as a whole is past it.
bool over_share(const Link &l, std::size_t more) REQUIRES(server_lock);
// Queued replies or results of `bytes` taken (positive) or given back (negative), in the
// server-wide count.
void held_change(std::ptrdiff_t bytes) REQUIRES(server_lock);
void result_charge(Link &l, OpenTable &t, std::size_t bytes) REQUIRES(server_lock);
// The result is closed: its memory goes back.
void result_release(OpenTable &t) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// Statement lists (sql/sqlexec.cpp).
Served execute_sql(Link &l, const Bytes &request) REQUIRES(server_lock);

// ---------------------------------------------------------------------------------
// The log (loop/log.cpp): one stamped line per event.  Lines about single links are left
// out when the log is quiet.
enum class LogKind { server, link };
bool log_to(const std::string &path);  // "" : standard error; false when it cannot be opened
void log_reopen();                     // the same file again (after a rotation)
void log_quiet(bool quiet);
void log_line(LogKind kind, const char *format, ...) QOR_PRINTF(2, 3);
std::string code_text(int code);                             // "text[code]"
std::string printable(const char *field, std::size_t size);  // a fixed text field of a peer
std::string link_text(const Link &l);  // who the link is: its peer, program and pid

}  // namespace ztserver
