// SQLite helpers of the SQLite store: one prepared statement with RAII, and the codes.
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>

#include "server/store/storage.h"

namespace ztserver {

// An SQLite failure as an error code of the database calls; `db`, when given, tells the
// operating system's error and the message of a generic failure.
int sqlite_code(int rc, sqlite3 *db = nullptr);
int exec(sqlite3 *db, const char *sql);
// One statement, compiled once per connection (BEGIN, COMMIT and the like on every write).
int exec_one(sqlite3 *db, const std::string &sql);

// The compiled statements a connection keeps, by their text.
using KeptStatements = std::unordered_map<std::string, sqlite3_stmt *>;

// A statement of one connection.  Compiling SQL costs more than running a small
// statement, so a connection keeps the statements it has compiled: prepare takes one of
// the same text when there is one, and finalize resets it and gives it back.
class Stmt : public Fields {
  public:
    Stmt() = default;
    virtual ~Stmt() { finalize(); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;

    int prepare(sqlite3 *db, const std::string &sql);
    void finalize();
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    int step() { return sqlite3_step(st_); }
    int run();  // one step, as an error code of the database calls
    void bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, int32_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind_double(int i, double v) { sqlite3_bind_double(st_, i, v); }
    void bind(int i, const std::string &v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    // Text that stays where it is until the statement has run: bound without a copy.
    void bind_static(int i, const char *text, std::size_t len) {
        sqlite3_bind_text(st_, i, text, static_cast<int>(len), SQLITE_STATIC);
    }
    void bind_null(int i) { sqlite3_bind_null(st_, i); }
    int64_t i64(int col) override { return sqlite3_column_int64(st_, col); }
    double dbl(int col) override { return sqlite3_column_double(st_, col); }
    std::string_view text_view(int col) override {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(st_, col));
        return p == nullptr
                   ? std::string_view()
                   : std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
    }
    int columns() { return sqlite3_column_count(st_); }
    sqlite3_stmt *get() { return st_; }

  private:
    sqlite3_stmt *st_ = nullptr;
    // The entry this statement was taken out of its connection's list with: given back
    // as it is, so that a statement used again costs no copy of its text.
    KeptStatements::node_type taken_;
};

// A connection keeps compiled statements from its opening to its closing.
void keep_statements(sqlite3 *db);
void drop_statements(sqlite3 *db);

}  // namespace ztserver
