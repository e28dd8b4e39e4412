// Requests served off the loop.  A remote store answers over the network, and one slow
// answer must not hold up the other links: their requests are then served by a bounded
// set of worker threads, as many as the store can serve at once (its connections), each
// under the server lock like the loop and letting go of it while it waits on the store.
// The loop hands a link with a request to the next free worker; a link has at most one
// request with the workers at a time, so its requests are still served in order.  A
// local store is served on the loop itself.
// What the lock guards, where it is let go and what a request may hold across a store
// call: docs/internals.md, "Locking"; clang checks the annotations (server_lock.h).
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "server/state/server.h"

namespace ztserver {

ServerLock server_lock;

// What a link has handed to the workers.
struct LinkJob {
    enum Kind { idle, serve_request, serve_parked, roll_back } kind GUARDED_BY(server_lock) = idle;
    Bytes request GUARDED_BY(server_lock);
};

namespace {

thread_local bool t_link_thread = false;  // serving a link's request
thread_local bool t_wake_after = false;   // ... which has ended a transaction
bool g_loop_running GUARDED_BY(server_lock) = false;
int g_in_flight GUARDED_BY(server_lock) = 0;
int g_ends_in_flight GUARDED_BY(server_lock) = 0;  // requests in flight that ended a transaction
std::atomic<bool> g_store_ended{false};

// The workers and the links waiting for one, oldest first.
std::vector<std::thread> g_workers GUARDED_BY(server_lock);
std::deque<Link *> g_queue GUARDED_BY(server_lock);
std::condition_variable_any g_work;  // waits on the server lock itself
int g_idle_workers GUARDED_BY(server_lock) = 0;
bool g_workers_stop GUARDED_BY(server_lock) = false;

int done_fd() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void tell_loop() {
    const uint64_t one = 1;
    while (write(done_fd(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Requests answer their own failures (dispatch); what else fails here must not end the
// thread, and so the server, either: the link's connection is then in a state nobody
// knows, and goes.
void serve_job(Link &l, LinkJob::Kind job, const Bytes &request) REQUIRES(server_lock) {
    try {
        switch (job) {
            case LinkJob::serve_request:
                dispatch(l, request);
                break;
            case LinkJob::serve_parked:
                retry_parked(l);
                break;
            case LinkJob::roll_back:
                txn_rollback(l);
                break;
            case LinkJob::idle:
                break;
        }
    } catch (...) {
        if (l.session != nullptr) lose_session(l);
    }
}

// Connections to the store shared between links go back once a request is done, unless a
// transaction holds them.  The link's own goes back last: the pool hands out the one given
// back last first, so the link's next request, unless another comes between, runs on the
// connection its statements were prepared on.
void request_done(Link &l) REQUIRES(server_lock) {
    if (g_server.admin != nullptr) g_server.admin->idle();
    if (l.session != nullptr) l.session->idle();
}

// One job of the link, on a worker.  Once `serving` is false the link is the loop's
// again: nothing here touches it after that.
void serve_link(Link &l) REQUIRES(server_lock) {
    const LinkJob::Kind job = l.job->kind;
    const Bytes request = std::move(l.job->request);
    l.job->kind = LinkJob::idle;
    l.missed_wake = false;
    t_link_thread = true;
    t_wake_after = false;
    serve_job(l, job, request);
    request_done(l);
    t_link_thread = false;
    l.serving = false;
    if (t_wake_after) --g_ends_in_flight;
    if (t_wake_after || (l.missed_wake && l.parked.kind != Parked::none))
        g_server.wake_pending = true;
    --g_in_flight;
    if (g_in_flight == 0 && g_server.exclusive_wanted) {
        g_server.exclusive_wanted = false;
        g_server.wake_pending = true;
    }
    tell_loop();
}

void worker_main() EXCLUDES(server_lock) {
    server_lock.lock();
    for (;;) {
        while (g_queue.empty() && !g_workers_stop) {
            ++g_idle_workers;
            g_work.wait(server_lock);
            --g_idle_workers;
        }
        if (g_workers_stop) break;
        Link *l = g_queue.front();
        g_queue.pop_front();
        serve_link(*l);
    }
    server_lock.unlock();
}

// A worker for the next job: an idle one, or one more while there are fewer than the
// store can serve at once; false when there is none and none can be started.
bool worker_for_job() REQUIRES(server_lock) {
    const auto limit = static_cast<std::size_t>(std::max(1, g_server.store->parallel()));
    if (static_cast<std::size_t>(g_idle_workers) > g_queue.size() || g_workers.size() >= limit)
        return !g_workers.empty();
    // Signals are the loop's: the thread starts with every one blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        g_workers.emplace_back(worker_main);
    } catch (const std::system_error &) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return !g_workers.empty();
}

bool hand_over(Link &l, LinkJob::Kind job, Bytes request) REQUIRES(server_lock) {
    if (!worker_for_job()) return false;
    if (l.job == nullptr) l.job = std::make_shared<LinkJob>();
    l.job->kind = job;
    l.job->request = std::move(request);
    l.serving = true;
    ++g_in_flight;
    g_queue.push_back(&l);
    g_work.notify_one();
    return true;
}

}  // namespace

Unlocked::Unlocked() {
    server_lock.unlock();
}

Unlocked::~Unlocked() {
    server_lock.lock();
}

// The store's waits: the lock is let go only where it is held (not while the store is
// opened at start-up, nor where requests are driven without threads).
bool let_go_for_store() NO_THREAD_SAFETY_ANALYSIS {
    if (!server_lock.held_here()) return false;
    server_lock.unlock();
    return true;
}

void take_back_after_store() ACQUIRE(server_lock) {
    server_lock.lock();
}

void wake_after_request() {
    if (t_link_thread) {
        if (!t_wake_after) ++g_ends_in_flight;
        t_wake_after = true;
    } else {
        g_server.wake_pending = true;
    }
}

void lock_server() {
    set_wait_hook({let_go_for_store, take_back_after_store});
    server_lock.lock();
    g_loop_running = done_fd() >= 0;
}

void unlock_server() {
    server_lock.unlock();
}

bool serving_off_loop() REQUIRES(server_lock) {
    return g_loop_running && g_server.store != nullptr && g_server.store->remote();
}

// Where no worker can be started, the request is served on the loop after all: late
// rather than never.
bool run_request(Link &l, Bytes request) {
    request_starts(l);
    if (serving_off_loop() && hand_over(l, LinkJob::serve_request, request)) return false;
    dispatch(l, request);
    request_done(l);
    return true;
}

bool run_parked(Link &l) {
    if (serving_off_loop() && hand_over(l, LinkJob::serve_parked, {})) return false;
    const bool done = retry_parked(l);
    request_done(l);
    return done;
}

void run_release(Link &l) {
    if (serving_off_loop() && hand_over(l, LinkJob::roll_back, {})) return;
    txn_rollback(l);
    request_done(l);
}

int requests_in_flight() {
    return g_in_flight;
}

bool wake_coming() {
    return g_ends_in_flight > 0;
}

int request_done_fd() {
    return done_fd();
}

void take_request_done() {
    uint64_t count = 0;
    while (read(done_fd(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (g_store_ended.exchange(false)) g_server.store_wake_pending = true;
}

void watch_store(Store &store) {
    store.watch([] {
        g_store_ended = true;
        tell_loop();
    });
}

void end_workers() {
    g_workers_stop = true;
    g_work.notify_all();
    std::vector<std::thread> workers = std::move(g_workers);
    g_workers.clear();
    {
        Unlocked waiting;
        for (std::thread &t : workers) t.join();
    }
    g_workers_stop = false;
}

bool claim_exclusive(Link &l) {
    if (g_in_flight > (l.serving ? 1 : 0)) {
        g_server.exclusive_wanted = true;
        return false;
    }
    g_server.exclusive = &l;
    return true;
}

void release_exclusive() {
    g_server.exclusive = nullptr;
}

}  // namespace ztserver
