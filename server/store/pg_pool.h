// The PostgreSQL connections of one front-end, shared by its links.  PostgreSQL allows a
// site only so many connections, and a front-end may have thousands of links: a link
// holds a connection only while a request of its runs or its transaction is open, and
// gives it back for the next link.  Internal to the PostgreSQL store.
#pragma once

#include <libpq-fe.h>

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ztserver {

// One connection and what this front-end has set up on it: the statements it has
// prepared there travel with it from link to link.
struct PgConn {
    PGconn *conn = nullptr;
    std::set<std::string> prepared;

    PgConn() = default;
    explicit PgConn(PGconn *c) : conn(c) {}
    ~PgConn() {
        if (conn != nullptr) PQfinish(conn);
    }
    PgConn(const PgConn &) = delete;
    PgConn &operator=(const PgConn &) = delete;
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
