// The PostgreSQL connections of one front-end, shared by its links.  PostgreSQL allows a
// site only so many connections, and a front-end may have thousands of links: a link
// holds a connection only while a request of its runs or its transaction is open, and
// gives it back for the next link.  Internal to the PostgreSQL store.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ztserver {

// What one connection to PostgreSQL keeps besides the connection itself: the statements
// prepared on it, what it has counted, and what its open transaction holds.  All of it
// belongs to the connection, not to whoever uses it: a connection handed to another
// user carries it along.
struct PgConn {
    PGconn *conn = nullptr;

    PgConn() = default;
    explicit PgConn(PGconn *c) : conn(c) {}
    ~PgConn() {
        if (conn != nullptr) PQfinish(conn);
    }
    PgConn(const PgConn &) = delete;
    PgConn &operator=(const PgConn &) = delete;

    // Statements prepared once and kept, by their text, and the next name to give one.
    std::map<std::string, std::string> prepared;
    int64_t next_name = 0;
    // Statements without rows (a BEGIN, a savepoint) put off until the next statement
    // goes, to share its round trip.
    std::vector<std::string> put_off;
    // The records of a table (by its name) as this connection last counted them,
    // and the version of its catalogue entry (`xmin`) they were counted under: every write
    // of the table, on any connection, also writes that entry, so while the version stays
    // the count holds.  Forgotten whenever this connection undoes anything.
    struct Counted {
        std::string version;
        int64_t records = 0;
    };
    std::map<std::string, Counted> counted;
    // Of the open transaction: catalogue entries it has locked, what it has touched (and
    // when), the records it has marked busy per table (-1: the whole table), and the
    // tables whose added records it has marked.
    std::set<std::string> locked;
    std::map<std::string, int64_t> touched;
    std::map<std::string, int64_t> marks;
    std::set<std::string> added;
    // The last insert: the first new slot and the records before it (-1 while uncounted).
    struct Inserted {
        std::string table;
        int64_t first = -1;
        int64_t count = 0;
        int64_t before = -1;
        std::string version;  // of the entry, as this transaction last wrote or saw it
    } inserted;

    void transaction_ended(bool undone) {
        locked.clear();
        touched.clear();
        marks.clear();
        added.clear();
        inserted = Inserted{};
        if (undone) counted.clear();
    }
    void statement_undone() {
        // What a savepoint's statement locked, touched and counted went with it.
        locked.clear();
        touched.clear();
        inserted = Inserted{};
        counted.clear();
    }
};

// At most `size` connections, made as they are first needed and kept open while they are
// sound.  Nothing here waits for a connection to come free: a caller that finds them all
// taken is told at once (kBusy) and told again, through `on_free`, when one comes back.
class PgPool {
  public:
    // Makes one connection ready for use, or says why it could not (a code of the
    // database calls); may wait on PostgreSQL.
    using Opener = std::function<int(std::unique_ptr<PgConn> *)>;

    PgPool(Opener open, int size);
    ~PgPool();
    PgPool(const PgPool &) = delete;
    PgPool &operator=(const PgPool &) = delete;

    // A sound connection outside any transaction: a kept one, else a new one while fewer
    // than `size` are open.  Null, with *code set, when none can be had now.
    std::unique_ptr<PgConn> take(int *code);
    // The connection is free again: kept for the next link when it is sound and outside
    // any transaction, closed otherwise.
    void give_back(std::unique_ptr<PgConn> conn);
    // Called (from whichever thread gives one back) when a connection comes free after a
    // caller was turned away.
    void on_free(std::function<void()> freed);
    int size() const { return size_; }

  private:
    // A kept connection still sound: a database that went away has said so, or closed
    // the socket, by now.
    static bool sound(PGconn *conn);
    void note_refused();

    Opener open_;
    const int size_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<PgConn>> idle_;
    int open_count_ = 0;    // idle or taken
    bool refused_ = false;  // someone was turned away since a connection last came free
    std::function<void()> freed_;
};

}  // namespace ztserver
