// The start and end of every program: the prologue prepares the process before
// qor_main runs, the epilogue tears it down, and qor_exit is the one way out.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

char *qor_prog_name = nullptr;
int qor_pid = 0;
char qor_host_name[32];

namespace {
volatile sig_atomic_t epilogue_started = 0;
volatile sig_atomic_t exit_started = 0;

void set_identity(char *argv0) {
    char *slash = std::strrchr(argv0, '/');
    qor_prog_name = slash != nullptr ? slash + 1 : argv0;
    qor_pid = static_cast<int>(getpid());
    if (gethostname(qor_host_name, sizeof qor_host_name) != 0) qor_host_name[0] = '\0';
    qor_host_name[sizeof qor_host_name - 1] = '\0';
}
}  // namespace

int _qor_prologue(int *argc, char **argv) {
    qor::Trace tr(M_SKL, "_qor_prologue");
    _qor_init_mem();  // the trace option is already copied with the allocator
    if (_dbg_init(argc, argv) < 0) {
        std::fputs("Can not open Debug file.\n", stdout);
        return tr.ret(-1);
    }
    // Every list and flag is empty before the first handler can run.
    _qor_init_lock();
    _qor_init_itimer();
    _qor_init_epilog();
    _qor_init_prcs();
    _qor_init_signal();
    qor_errno = 0;
    set_identity(argv[0]);
    return tr.ret(0);
}

void qor_init_embedded(const char *name) {
    qor::Trace tr(M_SKL, "qor_init_embedded");
    static char copy[64];
    std::strncpy(copy, name, sizeof copy - 1);
    _qor_init_mem();
    _qor_init_epilog();
    _qor_init_prcs();
    qor_errno = 0;
    set_identity(copy);
    tr.ret();
}

void _qor_epilogue() {
    qor::Trace tr(M_SKL, "_qor_epilogue");
    if (epilogue_started) {
        tr.ret();
        return;
    }
    epilogue_started = 1;
    qor_term();
    _qor_exec_epilog();
    _dbg_term();
    tr.ret();
}

void qor_exit(int status) {
    qor::Trace tr(M_SKL, "qor_exit");
    if (exit_started) {  // a second way out while the first runs: let the first finish
        tr.ret();
        return;
    }
    exit_started = 1;
    _qor_epilogue();
    tr.ret(status);
    std::exit(status);
}
