// One table-driven set of signal handlers and a software hold over seven logical
// signals.  Holding sets bits in a process-wide word instead of the kernel's mask; a
// handler that finds its group held only records it, and releasing the hold runs it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

// Software hold word: the bits of signals whose handlers are deferred.
volatile sig_atomic_t _qor_sigmask_word = 0;
// Group bits of signals that came while held; _qor_sigsetmask runs them once they are released.
volatile sig_atomic_t _qor_sigpend = 0;
// The last signal whose post step was _pthndl_dfl.
volatile sig_atomic_t _qor_sigflag = 0;

namespace {
// One signal: its logical group (0 for none), whether a handler is installed, the handler itself,
// and the pre, user and post steps that _hndl_dfl runs in that order. user is set only through
// qor_signal.
struct sig_entry_t {
    int sig;
    int qor_sig;
    bool install;
    void (*handler)(int);
    void (*pre)(int);
    void (*post)(int);
    qor_sigfunc user;
};

// Pre step for SIGINT: passes the signal number to qor_exit.
void exit_by_signal(int sig) {
    qor_exit(sig);
}

// Order matters: a logical signal released from the hold runs as its first entry.
sig_entry_t sig_table[] = {
    {SIGHUP, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGINT, 2, true, _hndl_dfl, exit_by_signal, _pthndl_dfl, nullptr},
    {SIGQUIT, 2, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGILL, 1, true, _hndl_dfl, nullptr, _pthndl_flt, nullptr},
    {SIGTRAP, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGABRT, 2, false, nullptr, nullptr, nullptr, nullptr},
    {SIGFPE, 1, true, _hndl_dfl, nullptr, _pthndl_flt, nullptr},
    {SIGKILL, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGBUS, 1, true, _hndl_dfl, nullptr, _pthndl_flt, nullptr},
    {SIGSEGV, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGSYS, 1, true, _hndl_dfl, nullptr, _pthndl_flt, nullptr},
    {SIGPIPE, 3, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGALRM, 0, true, _hndl_itm, nullptr, nullptr, nullptr},
    {SIGTERM, 4, true, _hndl_dfl, _prhndl_trm, _pthndl_dfl, nullptr},
    {SIGURG, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGSTOP, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGTSTP, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGCONT, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGCHLD, 5, true, _hndl_cld, nullptr, _pthndl_dfl, nullptr},
    {SIGTTIN, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGTTOU, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGIO, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGXCPU, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGXFSZ, 0, false, nullptr, nullptr, nullptr, nullptr},
    {SIGVTALRM, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGPROF, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGWINCH, 0, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGUSR1, 6, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
    {SIGUSR2, 7, true, _hndl_dfl, nullptr, _pthndl_dfl, nullptr},
#ifdef SIGLOST
    {SIGLOST, 1, true, _hndl_dfl, nullptr, _pthndl_flt, nullptr},
#endif
    {0, 0, false, nullptr, nullptr, nullptr, nullptr},
};

// Signal bit set of each logical signal; 0 has the empty mask and is never held.
int group_mask[8];

// Linear search that ends at the terminator entry, which is returned for an unknown signal; its
// group 0 has an empty mask, so it is never held.
sig_entry_t *_tbl_search(int sig) {
    qor::Trace tr(M_SKL, "_tbl_search");
    sig_entry_t *e = sig_table;
    while (e->sig != 0 && e->sig != sig) ++e;
    return tr.ret(e);
}

// True when any signal of the entry's group is in the hold word.
bool held(const sig_entry_t *e) {
    return (_qor_sigmask_word & group_mask[e->qor_sig]) != 0;
}

// sa_mask is empty and SA_NODEFER is not set, so only the handled signal itself is blocked while
// its handler runs.
void install(const sig_entry_t &e) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = e.handler;
    sigemptyset(&action.sa_mask);
    // A terminate or interrupt request must cut a blocking call short (EINTR), so that
    // the loop around it consults the terminate flag; everything else restarts.
    action.sa_flags = (e.sig == SIGTERM || e.sig == SIGINT) ? 0 : SA_RESTART;
    sigaction(e.sig, &action, nullptr);
}

// Handlers keep the interrupted code's errno.
class ErrnoKeeper {
  public:
    // Declared first in each handler so that it is destroyed last, after the trace object has
    // finished.
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

  private:
    int saved_;
};

// Logical signals are 1 to 7; 0 means none.
bool valid_qor_sig(int qor_sig) {
    return qor_sig >= 1 && qor_sig <= 7;
}
}  // namespace

// The bit (sig mod 32) that stands for a signal in the hold and pending words.
int _qor_sigmask(int sig) {
    qor::Trace tr(M_SKL, "_qor_sigmask");
    return tr.ret(static_cast<int>(1u << (sig & 31)));
}

// ORs mask into the hold and returns the old word, which the caller later passes to
// _qor_sigsetmask to restore; nested holds must be restored in reverse order.
int _qor_sigblock(int mask) {
    qor::Trace tr(M_SKL, "_qor_sigblock");
    const int previous = _qor_sigmask_word;
    _qor_sigmask_word = previous | mask;
    return tr.ret(previous);
}

// Sets the hold word. When some pending group is no longer held, it clears that group's pending
// bits before calling its handler, so a signal that arrives during the handler is recorded again
// instead of lost.
void _qor_sigsetmask(int mask) {
    qor::Trace tr(M_SKL, "_qor_sigsetmask");
    _qor_sigmask_word = mask;
    if ((_qor_sigpend & ~mask) == 0) return tr.ret();
    // Example: SIGINT and SIGQUIT are both group 2, so a deferred SIGQUIT is run as
    // _hndl_dfl(SIGINT). Entries of group 0, and entries without a handler, are skipped.
    for (sig_entry_t *e = sig_table; e->sig != 0; ++e) {
        if (e->qor_sig == 0 || e->handler == nullptr) continue;
        // Afresh each time: a handler run here may have changed the hold or the pending set.
        const int run = _qor_sigpend & ~_qor_sigmask_word;
        if ((run & group_mask[e->qor_sig]) == 0) continue;
        qor::sig_word_clear(_qor_sigpend, group_mask[e->qor_sig]);
        e->handler(e->sig);
    }
    tr.ret();
}

void _qor_sigflag_set(int sig) {
    qor::Trace tr(M_SKL, "_qor_sigflag_set");
    _qor_sigflag = sig;
    tr.ret();
}
void _qor_sigflag_init() {
    qor::Trace tr(M_SKL, "_qor_sigflag_init");
    _qor_sigflag = 0;
    tr.ret();
}
int _qor_sigflag_get() {
    qor::Trace tr(M_SKL, "_qor_sigflag_get");
    return tr.ret(static_cast<int>(_qor_sigflag));
}
void _qor_sigmask_init() {
    qor::Trace tr(M_SKL, "_qor_sigmask_init");
    _qor_sigmask_word = 0;
    tr.ret();
}

void _qor_init_signal() {
    qor::Trace tr(M_SKL, "_qor_init_signal");
    // Flags first: a signal that comes as soon as its handler is in place is kept.
    _qor_sigflag_init();
    _qor_sigmask_init();
    _qor_sigpend = 0;
    for (int &m : group_mask) m = 0;
    // The group masks are built before any handler is installed, because held() and the pending
    // bits both read them.
    for (sig_entry_t *e = sig_table; e->sig != 0; ++e) {
        if (e->qor_sig != 0) group_mask[e->qor_sig] |= _qor_sigmask(e->sig);
    }
    for (sig_entry_t *e = sig_table; e->sig != 0; ++e) {
        if (e->install) install(*e);
    }
    tr.ret();
}

// Adds the group's signals to the hold; their handlers then only record them as pending.
int qor_sighold(int qor_sig) {
    qor::Trace tr(M_SKL, "qor_sighold");
    if (!valid_qor_sig(qor_sig)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _qor_sigblock(group_mask[qor_sig]);
    return tr.ret(0);
}

// Clears the group's bits in the hold word directly; bits already recorded stay in _qor_sigpend
// until a later _qor_sigsetmask runs them.
int qor_sigrelse(int qor_sig) {
    qor::Trace tr(M_SKL, "qor_sigrelse");
    if (!valid_qor_sig(qor_sig)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    _qor_sigmask_word = _qor_sigmask_word & ~group_mask[qor_sig];
    return tr.ret(0);
}

// Sets the user function on every entry of the group and returns the previous one, or null if none
// was set. The group is held meanwhile so that no handler runs on a half-changed table; restoring
// the hold runs any handler deferred in the meantime, now with the new function.
qor_sigfunc qor_signal(int qor_sig, qor_sigfunc func) {
    qor::Trace tr(M_SKL, "qor_signal");
    QOR_NOTE(tr, qor::LV_C, "qor_sig=%d, func=%#lx\n", qor_sig,
             reinterpret_cast<unsigned long>(func));
    if (!valid_qor_sig(qor_sig)) {
        qor_errno = qor::E_INVAL;
        return tr.ret(qor::SIG_FAIL);
    }
    const int previous_hold = _qor_sigblock(group_mask[qor_sig]);
    qor_sigfunc previous = nullptr;
    for (sig_entry_t *e = sig_table; e->sig != 0; ++e) {
        if (e->qor_sig != qor_sig) continue;
        previous = e->user;
        e->user = func;
    }
    _qor_sigsetmask(previous_hold);
    return tr.ret(previous);
}

// Defers the signal when its group is held; otherwise runs pre, then user (given the group number
// and two zeros), then post. For SIGTERM the pre step sets the terminate flag; for faults the post
// step ends the process.
void _hndl_dfl(int sig) {
    ErrnoKeeper keep;
    qor::Trace tr(M_SKL, "_hndl_dfl");
    QOR_NOTE(tr, qor::LV_C, "signal no=%d \n", sig);
    sig_entry_t *e = _tbl_search(sig);
    if (held(e)) {
        qor::sig_word_or(_qor_sigpend, group_mask[e->qor_sig]);
        tr.ret();
        return;
    }
    if (e->pre) e->pre(sig);
    if (e->user) e->user(e->qor_sig, 0, 0);
    if (e->post) e->post(sig);
    tr.ret();
}

// Reaps every ended child and passes each pid and status to the user function, until _prhndl_cld
// returns 0 (children still running) or -1 (none left, or an error).
void _hndl_cld(int sig) {
    ErrnoKeeper keep;
    qor::Trace tr(M_SKL, "_hndl_cld");
    QOR_NOTE(tr, qor::LV_C, "signal no=%d \n", sig);
    sig_entry_t *e = _tbl_search(sig);
    if (held(e)) {
        qor::sig_word_or(_qor_sigpend, group_mask[e->qor_sig]);
        tr.ret();
        return;
    }
    for (;;) {
        int pid = 0;
        int status = 0;
        const int r = _prhndl_cld(&pid, &status);
        if (r == 0 || r == -1) break;
        QOR_NOTE(tr, qor::LV_C, "Die child process pid=%d, status=%#x \n", pid, status);
        if (e->user) e->user(e->qor_sig, pid, status);
    }
    if (e->post) e->post(sig);
    tr.ret();
}

void _prhndl_trm(int) {
    qor::Trace tr(M_SKL, "_prhndl_trm");
    _qor_isterm_set();
    tr.ret();
}

// One non-blocking wait, repeated on EINTR. A reaped child is dropped from the child list, and the
// result is also stored in *pid.
int _prhndl_cld(int *pid, int *status) {
    qor::Trace tr(M_SKL, "_prhndl_cld");
    int r;
    do {
        r = waitpid(-1, status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r > 0) _qor_child_remove(r);
    *pid = r;
    return tr.ret(r);
}

// Records the signal for _qor_sigflag_get.
void _pthndl_dfl(int sig) {
    qor::Trace tr(M_SKL, "_pthndl_dfl");
    _qor_sigflag_set(sig);
    tr.ret();
}

// Runs the epilogue, restores the default action and sends the signal again; the re-sent signal
// then takes its default action instead of coming back into this handler.
void _pthndl_flt(int sig) {
    qor::Trace tr(M_SKL, "_pthndl_flt");
    QOR_NOTE(tr, qor::LV_C, "signal no=%d \n", sig);
    _qor_epilogue();
    signal(sig, SIG_DFL);
    kill(getpid(), sig);  // delivered once this handler returns: the process ends by it
    tr.ret();
}
