// Requests served off the loop.  A remote store answers over the network, and one slow
// answer must not hold up the other links: each link then has a thread of its own that
// serves its requests one at a time, under the server lock like the loop, and lets go of
// the lock while it waits on the store.  A local store is served on the loop itself.
// What the lock guards, where it is let go and what a request may hold across a store
// call: docs/internals.md, "Locking"; clang checks the annotations (server_lock.h).
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <thread>

#include "server/state/server.h"

namespace ztserver {

ServerLock server_lock;

struct LinkThread {
    std::thread thread;
    std::condition_variable_any wake;  // waits on the server lock itself
    enum Job { idle, serve_request, serve_parked, roll_back } job GUARDED_BY(server_lock) = idle;
    Bytes request GUARDED_BY(server_lock);
    bool stop GUARDED_BY(server_lock) = false;
};

namespace {

thread_local bool t_link_thread = false;  // serving a link's request
thread_local bool t_wake_after = false;   // ... which has ended a transaction
bool g_loop_running GUARDED_BY(server_lock) = false;
int g_in_flight GUARDED_BY(server_lock) = 0;
std::atomic<bool> g_store_ended{false};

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
void serve_job(Link &l, LinkThread::Job job, const Bytes &request) REQUIRES(server_lock) {
    try {
        switch (job) {
            case LinkThread::serve_request:
                dispatch(l, request);
                break;
            case LinkThread::serve_parked:
                retry_parked(l);
                break;
            case LinkThread::roll_back:
                txn_rollback(l);
                break;
            case LinkThread::idle:
                break;
        }
    } catch (...) {
        if (l.session != nullptr) lose_session(l);
    }
}

void thread_main(Link *l, LinkThread *t) EXCLUDES(server_lock) {
    server_lock.lock();
    for (;;) {
        while (t->job == LinkThread::idle && !t->stop) t->wake.wait(server_lock);
        if (t->stop) break;
        const LinkThread::Job job = t->job;
        const Bytes request = std::move(t->request);
        t->job = LinkThread::idle;
        l->missed_wake = false;
        t_link_thread = true;
        t_wake_after = false;
        serve_job(*l, job, request);
        t_link_thread = false;
        l->serving = false;
        if (t_wake_after || (l->missed_wake && l->parked.kind != Parked::none))
            g_server.wake_pending = true;
        --g_in_flight;
        if (g_in_flight == 0 && g_server.exclusive_wanted) {
            g_server.exclusive_wanted = false;
            g_server.wake_pending = true;
        }
        tell_loop();
    }
    server_lock.unlock();
}

// The link's thread, started when it first has work; false when none can be started.
bool start_thread(Link &l) {
    if (l.thread != nullptr) return true;
    auto t = std::make_shared<LinkThread>();
    // Signals are the loop's: the thread starts with every one blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        t->thread = std::thread(thread_main, &l, t.get());
    } catch (const std::system_error &) {
        t = nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (t == nullptr) return false;
    l.thread = std::move(t);
    return true;
}

bool hand_over(Link &l, LinkThread::Job job, Bytes request) REQUIRES(server_lock) {
    if (!start_thread(l)) return false;
    l.thread->job = job;
    l.thread->request = std::move(request);
    l.serving = true;
    ++g_in_flight;
    l.thread->wake.notify_one();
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

// Where no thread can be started, the request is served on the loop after all: late
// rather than never.
bool run_request(Link &l, Bytes request) {
    if (serving_off_loop() && hand_over(l, LinkThread::serve_request, request)) return false;
    dispatch(l, request);
    return true;
}

bool run_parked(Link &l) {
    if (serving_off_loop() && hand_over(l, LinkThread::serve_parked, {})) return false;
    return retry_parked(l);
}

void run_release(Link &l) {
    if (serving_off_loop() && hand_over(l, LinkThread::roll_back, {})) return;
    txn_rollback(l);
}

int requests_in_flight() {
    return g_in_flight;
}

int request_done_fd() {
    return done_fd();
}

void take_request_done() {
    uint64_t count = 0;
    while (read(done_fd(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    if (g_store_ended.exchange(false)) g_server.wake_pending = true;
}

void watch_store(Store &store) {
    store.watch([] {
        g_store_ended = true;
        tell_loop();
    });
}

void end_link_thread(Link &l) {
    if (l.thread == nullptr) return;
    l.thread->stop = true;
    l.thread->wake.notify_one();
    {
        Unlocked waiting;
        l.thread->thread.join();
    }
    l.thread = nullptr;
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
