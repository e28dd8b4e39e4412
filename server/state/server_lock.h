// The server lock as clang's thread-safety analysis sees it: a capability that the
// functions which read or change the server's records require, so that a build with
// -Wthread-safety refuses code that touches them without it (see docs/internals.md,
// "Locking").  Other compilers see plain code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZT_TSA(x) __attribute__((x))
#else
#define ZT_TSA(x)
#endif

#define CAPABILITY(x) ZT_TSA(capability(x))
#define SCOPED_CAPABILITY ZT_TSA(scoped_lockable)
#define GUARDED_BY(x) ZT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) ZT_TSA(pt_guarded_by(x))
#define REQUIRES(...) ZT_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZT_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ZT_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS ZT_TSA(no_thread_safety_analysis)

namespace ztserver {

// One mutex, and which thread holds it: the store's wait hook lets it go only where it
// is held (a store is also used before the loop starts, and by tools that drive the
// requests without threads).
class CAPABILITY("mutex") ServerLock {
  public:
    void lock() ACQUIRE() {
        mutex_.lock();
        held_here_ = true;
    }
    void unlock() RELEASE() {
        held_here_ = false;
        mutex_.unlock();
    }
    bool held_here() const { return held_here_; }

  private:
    std::mutex mutex_;
    static inline thread_local bool held_here_ = false;
};

// The lock of the server's records (workers.cpp).
extern ServerLock server_lock;

}  // namespace ztserver
