// Logical interval timers multiplexed on the one process timer (ITIMER_REAL): a list
// ordered by expiry, the process timer armed for the earliest, and on SIGALRM the due
// timers run and the timer is armed again.  Intervals are kept at 100 ms resolution.
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <sys/time.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

namespace {
dl_link_t _it_list = {&_it_list, &_it_list};
long _it_last = 0;

// The timer whose function is running, and whether that function deleted it: a deleted
// timer's address may be reused at once, so it is never compared by address afterwards.
itimer_t *it_running = nullptr;
bool it_running_deleted = false;
volatile sig_atomic_t it_in_handler = 0;

itimer_t *it_head() {
    return reinterpret_cast<itimer_t *>(_dl_head(&_it_list));
}

itimer_t *it_next(itimer_t *t) {
    dl_link_t *next = t->link.next;
    return next == &_it_list ? nullptr : reinterpret_cast<itimer_t *>(next);
}

bool in_list(const itimer_t *id) {
    for (itimer_t *t = it_head(); t != nullptr; t = it_next(t)) {
        if (t == id) return true;
    }
    return false;
}

// msec rounded up to a multiple of 100; false when it overflows or is not positive.
bool convert_interval(int msec, int &sec, int &ms) {
    if (msec <= 0 || msec > INT_MAX - 99) return false;
    const int rounded = (msec + 99) / 100 * 100;
    sec = rounded / 1000;
    ms = rounded % 1000;
    return true;
}

bool is_due(const itimer_t *t) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return t->esec < now.tv_sec || (t->esec == now.tv_sec && t->eusec <= now.tv_usec);
}

void _it_timer(int a, int b, int c, int d) {
    qor::Trace tr(M_SKL, "_it_timer");
    QOR_NOTE(tr, qor::LV_C, "interval_sec(%d) interval_usec(%d)\n", c, d);
    struct itimerval value;
    value.it_interval.tv_sec = a;
    value.it_interval.tv_usec = b;
    value.it_value.tv_sec = c;
    value.it_value.tv_usec = d;
    setitimer(ITIMER_REAL, &value, nullptr);
    tr.ret();
}

void stop_process_timer() {
    _it_timer(0, 0, 0, 0);
}

void _it_entlist(itimer_t *t) {
    qor::Trace tr(M_SKL, "_it_entlist");
    struct timeval now;
    gettimeofday(&now, nullptr);
    long usec = now.tv_usec + static_cast<long>(t->imsec) * 1000;
    long carry = 0;
    if (usec >= 1000000) {
        usec -= 1000000;
        carry = 1;
    }
    t->eusec = usec;
    t->esec = now.tv_sec + t->isec + carry;
    itimer_t *pos = it_head();
    while (pos != nullptr &&
           !(pos->esec > t->esec || (pos->esec == t->esec && pos->eusec > t->eusec))) {
        pos = it_next(pos);
    }
    _dl_insert(&t->link, pos != nullptr ? &pos->link : &_it_list);
    tr.ret();
}

int _it_delist(itimer_t *timer) {
    qor::Trace tr(M_SKL, "_it_delist");
    if (!in_list(timer)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _dl_remove(&timer->link);
    timer->mode = -1;
    timer->self = nullptr;
    if (timer == it_running) it_running_deleted = true;
    qor_free(timer);
    return tr.ret(0);
}

// Runs every due timer at the head of the list, in expiry order.
void run_due_timers() {
    for (itimer_t *t = it_head(); t != nullptr && is_due(t); t = it_head()) {
        it_running = t;
        it_running_deleted = false;
        t->func(t->arg);
        it_running = nullptr;
        if (it_running_deleted) continue;  // the function deleted it
        if (t->mode == 0) {
            _it_delist(t);
        } else {
            _dl_remove(&t->link);
            _it_entlist(t);
        }
    }
}
}  // namespace

void _hndl_itm(int) {
    const int saved_errno = errno;
    // Inside a free-list change, a trace line or a timer-list change: run later.
    if (qor::busy_count != 0 || it_in_handler) {
        qor::timer_run_pending = 1;
        errno = saved_errno;
        return;
    }
    it_in_handler = 1;
    qor::Trace tr(M_SKL, "_hndl_itm");
    const long now = static_cast<long>(time(nullptr));
    if (now - _it_last != 72) {
        QOR_NOTE(tr, qor::LV_A, "**************** HANDLER in(%ld) from(%ld) = (%ld)\n", now,
                 _it_last, now - _it_last);
    }
    _it_last = now;
    run_due_timers();
    it_in_handler = 0;
    _it_alarm();
    tr.ret();
    errno = saved_errno;
}

volatile sig_atomic_t qor::busy_count = 0;
volatile sig_atomic_t qor::timer_run_pending = 0;

void qor::run_pending_timer() {
    if (timer_run_pending == 0 || busy_count != 0 || it_in_handler) return;
    timer_run_pending = 0;
    _hndl_itm(SIGALRM);
}

int _it_alarm() {
    qor::Trace tr(M_SKL, "_it_alarm");
    itimer_t *head = it_head();
    if (head == nullptr) return tr.ret(-1);
    struct timeval now;
    gettimeofday(&now, nullptr);
    long sec = head->esec - now.tv_sec;
    long usec = head->eusec - now.tv_usec;
    if (sec < 0 || (sec == 0 && usec <= 0)) {
        QOR_NOTE(tr, qor::LV_A, "next handler time-over(%ld.%ld)(%ld)\n", sec, usec,
                 static_cast<long>(time(nullptr)));
        _hndl_itm(SIGALRM);
        return tr.ret(0);
    }
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    QOR_NOTE(tr, qor::LV_A, "next handler (%ld.%ld)(%ld)\n", sec, usec,
             static_cast<long>(time(nullptr)));
    _it_timer(0, 0, static_cast<int>(sec), static_cast<int>(usec));
    return tr.ret(0);
}

void _qor_init_itimer() {
    qor::Trace tr(M_SKL, "_qor_init_itimer");
    _dl_init(&_it_list);
    tr.ret();
}

itimer_t *qor_setitimer(qor_timerfunc func, int arg, int msec, int mode) {
    qor::Trace tr(M_SKL, "qor_setitimer");
    QOR_NOTE(tr, qor::LV_C, "func(%#lx) arg(%#x) msec(%d) mode(%d)\n",
             reinterpret_cast<unsigned long>(func), static_cast<unsigned>(arg), msec, mode);
    int sec = 0;
    int ms = 0;
    if (func == nullptr || (mode != 0 && mode != 1) || !convert_interval(msec, sec, ms)) {
        qor_errno = qor::E_INVAL;
        return tr.ret<itimer_t *>(nullptr);
    }
    auto *t = static_cast<itimer_t *>(qor_zalloc(sizeof(itimer_t)));
    if (t == nullptr) return tr.ret(t);
    {
        qor::BusyGuard busy;
        if (_dl_head(&_it_list) != nullptr) stop_process_timer();
        t->self = t;
        t->mode = mode;
        t->isec = sec;
        t->imsec = ms;
        t->func = func;
        t->arg = arg;
        _it_entlist(t);
    }
    if (!it_in_handler) _it_alarm();
    return tr.ret(t);
}

int qor_delitimer(itimer_t *id) {
    qor::Trace tr(M_SKL, "qor_delitimer");
    QOR_NOTE(tr, qor::LV_C, "id(%#lx) \n", reinterpret_cast<unsigned long>(id));
    if (_dl_head(&_it_list) == nullptr) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    int result;
    {
        qor::BusyGuard busy;
        stop_process_timer();
        result = _it_delist(id);
    }
    if (!it_in_handler) _it_alarm();
    return tr.ret(result);
}

int qor_chgitimer(itimer_t *id, int msec) {
    qor::Trace tr(M_SKL, "qor_chgitimer");
    QOR_NOTE(tr, qor::LV_B, "### pt(%#lx),msec(%ld)\n", reinterpret_cast<unsigned long>(id),
             static_cast<long>(msec));
    int sec = 0;
    int ms = 0;
    if (!in_list(id) || id->self != id || id->mode != 1 || !convert_interval(msec, sec, ms)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    // Counts from the timer's next rescheduling; the current expiry stands.
    id->isec = sec;
    id->imsec = ms;
    return tr.ret(0);
}

void _it_sleep(int) {
    qor::Trace tr(M_SKL, "_it_sleep");
    _qor_sigflag_set(SIGALRM);
    tr.ret();
}

int qor_sleep(int sec) {
    qor::Trace tr(M_SKL, "qor_sleep");
    QOR_NOTE(tr, qor::LV_C, "sec(%d) \n", sec);
    if (sec <= 0 || sec > INT_MAX / 1000) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _qor_sigflag_init();
    if (qor_setitimer(_it_sleep, 0, sec * 1000, 0) == nullptr) return tr.ret(-1);
    // Test and wait atomically: every signal is blocked while the flag is read, and
    // sigsuspend lets them in only while it waits.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    while (_qor_sigflag_get() == 0) sigsuspend(&previous);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return tr.ret(0);
}
