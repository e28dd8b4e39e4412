// Child processes started through qor_fork, the terminate flag, and qor_exec.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

namespace {
// A started child. link is the first member, so a list link pointer can be cast straight back to
// its child_t.
struct child_t {
    dl_link_t link;
    int pid;
};

// Circular list of children not yet reaped; it is empty when it points to itself.
dl_link_t _qor_child_list = {&_qor_child_list, &_qor_child_list};
// Set to -1 by the SIGTERM pre step; qor_isterm reads it.
volatile sig_atomic_t _qor_term_flag = 0;

// "%s のファイルがありません" and "%s 起動エラーです", in EUC-JP.
constexpr char kNoSuchFile[] =
    "%s \xa4\xce\xa5\xd5\xa5\xa1\xa5\xa4\xa5\xeb\xa4\xac\xa4\xa2\xa4\xea\xa4\xde\xa4\xbb\xa4\xf3";
// Trace formats taking the path: the first for a missing file, this one for an exec that returned.
constexpr char kExecFailed[] = "%s \xb5\xaf\xc6\xb0\xa5\xa8\xa5\xe9\xa1\xbc\xa4\xc7\xa4\xb9";

child_t *first_child() {
    return reinterpret_cast<child_t *>(_dl_head(&_qor_child_list));
}

// Returns null after the last child instead of the list head.
child_t *next_child(child_t *c) {
    dl_link_t *next = c->link.next;
    return next == &_qor_child_list ? nullptr : reinterpret_cast<child_t *>(next);
}

// Unlinks and frees one record; callers that go on walking must fetch the next child first.
void forget(child_t *c) {
    _dl_remove(&c->link);
    qor_free(c);
}

// Reaps every child that has ended; a list that names children we no longer have
// (reaped elsewhere) is emptied rather than waited on for ever.
void reap_ended_children() {
    // A return of 0 means the remaining children are still running and ends the loop, as does any
    // error other than EINTR.
    for (;;) {
        int status = 0;
        const int pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            _qor_child_remove(pid);
        } else if (pid < 0 && errno == EINTR) {
            continue;
        } else {
            if (pid < 0 && errno == ECHILD) _qor_child_clean();
            return;
        }
    }
}
}  // namespace

void _qor_init_prcs() {
    qor::Trace tr(M_SKL, "_qor_init_prcs");
    _dl_init(&_qor_child_list);
    _qor_term_flag = 0;
    tr.ret();
}

// Returns -1 once SIGTERM has come and 0 before that. Nothing here clears the flag, so every later
// call also sets E_SIGTERM.
int qor_isterm() {
    qor::Trace tr(M_SKL, "qor_isterm");
    if (_qor_term_flag != 0) qor_errno = qor::E_SIGTERM;
    return tr.ret(static_cast<int>(_qor_term_flag));
}

void _qor_isterm_set() {
    qor::Trace tr(M_SKL, "_qor_isterm_set");
    _qor_term_flag = -1;
    tr.ret();
}

void _qor_child_remove(int pid) {
    qor::Trace tr(M_SKL, "_qor_child_remove");
    QOR_NOTE(tr, qor::LV_C, "pid=%d\n", pid);
    for (child_t *c = first_child(); c != nullptr; c = next_child(c)) {
        if (c->pid == pid) {
            forget(c);
            break;
        }
    }
    tr.ret();
}

void _qor_child_clean() {
    qor::Trace tr(M_SKL, "_qor_child_clean");
    for (child_t *c = first_child(); c != nullptr;) {
        child_t *next = next_child(c);
        QOR_NOTE(tr, qor::LV_C, "Clean struct (pid=%d)\n", c->pid);
        forget(c);
        c = next;
    }
    tr.ret();
}

// The record is allocated before fork, so running out of memory never leaves a child untracked.
// The new child frees its copy and empties the inherited list, since its parent's children are not
// its own. The parent links the record with SIGCHLD held in software, so _hndl_cld cannot walk the
// list mid-insert; releasing the hold runs any deferred SIGCHLD handler, which may reap and drop
// this very child.
int qor_fork() {
    qor::Trace tr(M_SKL, "qor_fork");
    auto *c = static_cast<child_t *>(qor_malloc(sizeof(child_t)));
    if (c == nullptr) return tr.ret(-1);
    const int pid = fork();
    if (pid < 0) {
        qor_free(c);
        qor_errno = qor_unix_errno();
        return tr.ret(-1);
    }
    if (pid == 0) {
        qor_free(c);
        _qor_child_clean();
        return tr.ret(0);
    }
    const int previous = _qor_sigblock(_qor_sigmask(SIGCHLD));
    c->pid = pid;
    _dl_insert(&c->link, &_qor_child_list);
    _qor_sigsetmask(previous);
    return tr.ret(pid);
}

int qor_exec(const char *path, char *execstr, char *envstr) {
    qor::Trace tr(M_SKL, "qor_exec");
    QOR_NOTE(tr, qor::LV_C, "path = (%s) execstr = (%s) envstr = (%s) \n", path ? path : "",
             execstr ? execstr : "", envstr ? envstr : "");
    struct stat st;
    if (path == nullptr || execstr == nullptr || stat(path, &st) != 0) {
        QOR_NOTE(tr, qor::LV_A, kNoSuchFile, path ? path : "");
        qor_errno = qor::E_INVAL;
        return tr.ret(-1);
    }
    // Room for 20 arguments and the terminating null.
    char *argv[21];
    _qor_ArgMake(20, argv, execstr, 0, 0);
    if (envstr != nullptr) {
        char *envv[21];
        const int n = _qor_ArgMake(20, envv, envstr, 0, 0);
        for (int i = 0; i < n; ++i) putenv(envv[i]);
    }
    // The trace file stays open so that a failed exec can still be traced.
    const int trace_fd = dbg_fp != nullptr ? fileno(dbg_fp) : -1;
    // Descriptors 3 to 8191 are closed, so the new program inherits only descriptors 0 to 2 and
    // the trace file.
    for (int fd = 3; fd < 8192; ++fd) {
        if (fd != trace_fd) close(fd);
    }
    execv(path, argv);
    // execv returns only on failure.
    qor_errno = qor_unix_errno();
    QOR_NOTE(tr, qor::LV_A, kExecFailed, path);
    return tr.ret(-1);
}

void qor_term() {
    qor::Trace tr(M_SKL, "qor_term");
    if (first_child() == nullptr) {
        tr.ret();
        return;
    }
    // The kernel's mask, not the software hold: the wait below must let SIGCHLD in
    // even when the process ends from inside an allocation.
    sigset_t chld;
    sigset_t previous;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // With SIGCHLD blocked, one that comes after the reap below but before sigsuspend stays
    // pending and wakes sigsuspend at once, so no child's end is missed.
    sigprocmask(SIG_BLOCK, &chld, &previous);
    for (child_t *c = first_child(); c != nullptr; c = next_child(c)) kill(c->pid, SIGTERM);
    sigset_t wait_mask = previous;
    sigdelset(&wait_mask, SIGCHLD);
    for (;;) {
        reap_ended_children();
        if (first_child() == nullptr) break;
        // sigsuspend lets SIGCHLD in only while waiting; its handler, or the next reap, removes
        // ended children until the list is empty.
        sigsuspend(&wait_mask);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    tr.ret();
}
