// Runtime-internal declarations shared by the runtime's own sources and its tests.
#pragma once

#include <csignal>

#include "runtime/qor.h"

namespace qor {
// SIGALRM is never held by the software hold, so a timer function could otherwise run
// in the middle of a free-list change, a half-written trace line or a timer-list change.
// Those sections raise this count; a timer signal that finds it raised leaves its run
// pending, and the section's end runs it.
extern volatile sig_atomic_t busy_count;
extern volatile sig_atomic_t timer_run_pending;
// Runs a timer signal that was left pending, once no section is busy.
void run_pending_timer();

class BusyGuard {
  public:
    BusyGuard() noexcept { busy_count = busy_count + 1; }
    ~BusyGuard() {
        busy_count = busy_count - 1;
        run_pending_timer();
    }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;
};

// The allocator's signal hold set, computed by _qor_init_mem.
extern int mem_hold_set;

// Atomic read-modify-write of words shared with signal handlers.
inline void sig_word_or(volatile sig_atomic_t &word, int bits) {
    __atomic_fetch_or(const_cast<sig_atomic_t *>(&word), bits, __ATOMIC_SEQ_CST);
}
inline void sig_word_clear(volatile sig_atomic_t &word, int bits) {
    __atomic_fetch_and(const_cast<sig_atomic_t *>(&word), ~bits, __ATOMIC_SEQ_CST);
}
}  // namespace qor

// Signal handlers and their steps.
void _hndl_dfl(int sig);
void _hndl_cld(int sig);
void _hndl_itm(int sig);
void _prhndl_trm(int sig);
int _prhndl_cld(int *pid, int *status);
void _pthndl_dfl(int sig);
void _pthndl_flt(int sig);

// Timer internals.
// One logical timer; its address is its identifier.
struct itimer_t {
    dl_link_t link;
    itimer_t *self;  // an identifier is valid only while this equals it
    int mode;        // 0 one-shot, 1 periodic, -1 deleted
    int isec;
    int imsec;  // below one second, a multiple of 100
    long esec;
    long eusec;
    qor_timerfunc func;
    int arg;
};

void _it_sleep(int arg);
int _it_alarm();
