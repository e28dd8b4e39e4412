// The connection pool of the PostgreSQL store (pg_pool.h).
#include "server/store/pg_pool.h"

#include <cerrno>
#include <utility>

#include "server/store/storage.h"

namespace ztserver {

PgPool::PgPool(Opener open, int size) : open_(std::move(open)), size_(size < 1 ? 1 : size) {}

PgPool::~PgPool() = default;

bool PgPool::sound(PGconn *conn) {
    // Reads only what has already arrived: the message of a backend that was ended on
    // one read, the closed socket on the next.
    for (int i = 0; i < 2 && PQstatus(conn) == CONNECTION_OK; ++i) PQconsumeInput(conn);
    return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
}

void PgPool::note_refused() {
    std::lock_guard<std::mutex> hold(mutex_);
    refused_ = true;
}

std::unique_ptr<PgConn> PgPool::take(int *code) {
    qor::Trace tr(M_RDB, "pg_pool_take");
    for (;;) {
        std::unique_ptr<PgConn> kept;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (!idle_.empty()) {
                kept = std::move(idle_.back());
                idle_.pop_back();
            } else if (open_count_ >= size_) {
                refused_ = true;
                *code = kBusy;
                QOR_NOTE(tr, qor::LV_A, "all %d taken\n", size_);
                tr.ret();
                return nullptr;
            } else {
                ++open_count_;
            }
        }
        if (kept != nullptr) {
            if (sound(kept->conn)) {
                tr.ret();
                return kept;
            }
            // A connection that broke while it was kept is never handed out: it goes, and
            // its place with it.
            QOR_NOTE(tr, qor::LV_A, "kept connection broken\n");
            kept.reset();
            std::lock_guard<std::mutex> hold(mutex_);
            --open_count_;
            continue;
        }
        std::unique_ptr<PgConn> fresh;
        *code = open_(&fresh);
        if (*code == 0 && fresh != nullptr) {
            tr.ret();
            return fresh;
        }
        if (*code == 0) *code = rdb::E_NOMEM;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            --open_count_;
        }
        // PostgreSQL out of connection slots (other front-ends hold them): whoever gives
        // one back wakes this caller too.
        if (*code == os_code(EAGAIN)) note_refused();
        QOR_NOTE(tr, qor::LV_A, "open failed 0x%x\n", *code);
        tr.ret();
        return nullptr;
    }
}

void PgPool::give_back(std::unique_ptr<PgConn> conn) {
    if (conn == nullptr) return;
    const bool keep =
        PQstatus(conn->conn) == CONNECTION_OK && PQtransactionStatus(conn->conn) == PQTRANS_IDLE;
    std::function<void()> tell;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (keep) {
            idle_.push_back(std::move(conn));
        } else {
            --open_count_;
        }
        if (refused_) {
            refused_ = false;
            tell = freed_;
        }
    }
    conn.reset();  // closed outside the pool's lock
    if (tell) tell();
}

void PgPool::on_free(std::function<void()> freed) {
    std::lock_guard<std::mutex> hold(mutex_);
    freed_ = std::move(freed);
}

}  // namespace ztserver
