// The process runtime: program entry and exit, the trace log, the error word, lists,
// the heap and memory pool 0, signals, logical interval timers, exit handlers, child
// processes, argument vectors and resource locks.
//
// Every program supplies only qor_main(); main() belongs to the runtime.  Public calls
// report failure with -1 or a null pointer and leave a code in qor_errno.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <type_traits>

#define QOR_PRINTF(f, a) __attribute__((format(printf, f, a)))

// ---------------------------------------------------------------------------------
// Trace classes: also the class part (bits 31-24) of every error code.
enum : int {
    M_UNIX = 0,
    M_LINK = 1,
    M_SYS = 2,
    M_TIME = 3,
    M_NAME = 4,
    M_OP = 5,
    M_LOG = 6,
    M_PR = 7,
    M_QMAN = 8,
    M_TF = 9,
    M_TR = 10,
    M_RDB = 11,
    M_CDB = 12,
    M_MDB = 13,
    M_TXT = 14,
    M_SKL = 15,
    M_UTL = 16,
    M_TS = 17,
    M_ADM = 18,
    M_CONS = 19,
    M_ORV = 20,
    M_SQL = 30,
    M_SWAP = 31,
    M_HASH = 32,
    M_APL = 200,
};

namespace qor {
// Trace level bits.
constexpr int LV_A = 0x01;    // diagnostics and events
constexpr int LV_B = 0x02;    // data details
constexpr int LV_C = 0x04;    // call arguments
constexpr int LV_T = 0x08;    // entry, exit and trace points
constexpr int LV_ERR = 0x07;  // dbg_perror lines

constexpr int code(int cls, int num) {
    return (cls << 24) | num;
}
// The runtime's own error codes.
constexpr int E_INVAL = code(M_SKL, 1);    // "invalid argument"
constexpr int E_NOMEM = code(M_SKL, 2);    // "no memory"
constexpr int E_SIGTERM = code(M_SKL, 3);  // "SIGTERM"
}  // namespace qor

// ---------------------------------------------------------------------------------
// Error word and messages.
extern int qor_errno;
const char *qor_errstr();  // "text[code]", in a static buffer
int qor_unix_errno();      // host errno -> class-0 number, 0 when unknown
int qor_host_errno();      // class-0 qor_errno -> host errno, 0 when unknown

// ---------------------------------------------------------------------------------
// Trace log.
extern int dbg_class;
extern const char *dbg_file;  // printed as its base name without directory and suffix
extern int dbg_line;
extern unsigned char dbg_level;
extern unsigned char dbg_tbl[256];
extern FILE *dbg_fp;

int _dbg_init(int *argc, char **argv);
void _dbg_term();
void _dbg_printf(const char *format, ...) QOR_PRINTF(1, 2);
void dbg_perror(const char *label);
int dbg_chk_arg(int *argc, char **argv, char **option, char **prog, char *cmdline);
int dbg_set_level(const char *text, int *on);
int dbg_set_tbl(const char *name, const char *letters);
int dbg_set_tbl_all(const char *letters);
int dbg_get_class(const char *name);
int dbg_get_level(const char *letters);
int dbg_open_file(const char *name);
void dbg_write_header(const char *cmdline);
const char *dbg_get_time();

namespace qor {
// The `ctime` form of a time ("Thu Apr  7 10:15:02 2005", no line feed) into buf.
void time_text(long seconds, char *buf, size_t size);
}  // namespace qor
int _dbg_prefix();
void _dbg_text(const char *format, ...) QOR_PRINTF(1, 2);

namespace qor {
// True when a line of this class and level would be written.
inline bool trace_on(int cls, int level) noexcept {
    return dbg_fp != nullptr && cls >= 0 && cls <= 255 && (dbg_tbl[cls] & level) != 0;
}
// Stores the trace context and writes one line.
void trace_at(int cls, const char *file, int line, int level, const char *format, ...)
    QOR_PRINTF(5, 6);
void trace_exit(int cls, const char *file, int line, const char *name, long value, bool wide);

// Entry/exit tracing of one function: the constructor writes the entry line, ret()
// writes the exit line with the result and hands the result back, so that
//     qor::Trace tr(M_SKL, "qor_malloc");
//     ...
//     return tr.ret(block);
// With tracing off each costs one test.
class Trace {
  public:
    // The default arguments take the caller's file and line.
    Trace(int cls, const char *name, const char *file = __builtin_FILE(),
          int line = __builtin_LINE()) noexcept
        : cls_(cls), name_(name), file_(file) {
        if (dbg_fp) trace_at(cls_, file_, line, LV_T, "<< Enter : %s >>\n", name_);
    }
    template <class T>
    T ret(T value, int line = __builtin_LINE()) const noexcept {
        if (dbg_fp) exit_line(value, line);
        return value;
    }
    // The exit of a function without a result (the pointer is never passed).
    struct NoValue;
    void ret(const NoValue * = nullptr, int line = __builtin_LINE()) const noexcept {
        if (dbg_fp) trace_exit(cls_, file_, line, name_, 0, false);
    }
    // "<< Trace : name : note >>" at level T.
    void point(const char *note, int line = __builtin_LINE()) const noexcept {
        if (dbg_fp) trace_at(cls_, file_, line, LV_T, "<< Trace : %s : %s >>\n", name_, note);
    }
    int cls() const noexcept { return cls_; }
    const char *name() const noexcept { return name_; }
    const char *file() const noexcept { return file_; }

  private:
    template <class T>
    void exit_line(T value, int line) const noexcept {
        if constexpr (std::is_pointer_v<T>) {
            trace_exit(cls_, file_, line, name_,
                       static_cast<long>(reinterpret_cast<intptr_t>(value)), true);
        } else if constexpr (std::is_enum_v<T>) {
            trace_exit(cls_, file_, line, name_, static_cast<long>(value), false);
        } else if constexpr (std::is_integral_v<T>) {
            // Integers of every width keep the one exit form; only addresses are wide.
            trace_exit(cls_, file_, line, name_, static_cast<long>(value), false);
        } else {
            trace_exit(cls_, file_, line, name_, 0, false);
        }
    }
    int cls_;
    const char *name_;
    const char *file_;
};
}  // namespace qor

// A note of the function traced by `tr` at a level of its own (A, B or C).
#define QOR_NOTE(tr, level, ...)                                                              \
    do {                                                                                      \
        if (dbg_fp) ::qor::trace_at((tr).cls(), (tr).file(), __LINE__, (level), __VA_ARGS__); \
    } while (0)
// dbg_perror under the trace identity `tr` (level A|B|C).
#define QOR_PERROR(tr, label)          \
    do {                               \
        if (dbg_fp) {                  \
            dbg_class = (tr).cls();    \
            dbg_file = (tr).file();    \
            dbg_line = __LINE__;       \
            dbg_level = ::qor::LV_ERR; \
            dbg_perror(label);         \
        }                              \
    } while (0)

// ---------------------------------------------------------------------------------
// Doubly linked lists.  A record kept in a list begins with its dl_link_t.
struct dl_link_t {
    dl_link_t *next;
    dl_link_t *prev;
};
void _dl_init(dl_link_t *list);
void _dl_insert(dl_link_t *node, dl_link_t *pos);  // before pos
void _dl_append(dl_link_t *node, dl_link_t *pos);  // after pos
void _dl_remove(dl_link_t *node);
dl_link_t *_dl_head(dl_link_t *list);
dl_link_t *_dl_tail(dl_link_t *list);

// ---------------------------------------------------------------------------------
// Heap and memory pool 0.  Sizes are taken as long so that a 64-bit count can never be
// truncated into a small positive request.
struct mem_area_t;
void *qor_malloc(long size);
void *qor_zalloc(long size);
void *qor_realloc(void *pt, long size);
void qor_free(void *pt);

int zt_pool_init(int index);
void *zt_pool_malloc(int index, long size);
void *zt_pool_zalloc(int index, long size);
int zt_pool_free(void *pt);
int zt_pool_mem_free(int index);
int zt_pool_mem_alloc(int index);

long _qor_debug_halloc();
long mem_halloc(int index);
long _qor_debug_hcntl();
long mem_hfree(int index);
void _qor_debug_hdump();
void _qor_heap_dump(mem_area_t *area);
void _qor_init_mem();

// ---------------------------------------------------------------------------------
// Signals: a software hold over logical signals 1 to 7.
extern volatile sig_atomic_t _qor_sigmask_word;  // the hold (bit n = signal n)
extern volatile sig_atomic_t _qor_sigpend;       // group masks recorded while held
extern volatile sig_atomic_t _qor_sigflag;       // last signal recorded by a post-handler

// User function of a logical signal; pid and status are set for SIGCHLD only.
using qor_sigfunc = void (*)(int qor_sig, int pid, int status);
namespace qor {
inline const qor_sigfunc SIG_FAIL = reinterpret_cast<qor_sigfunc>(-1);
}

void _qor_init_signal();
int _qor_sigmask(int sig);
int _qor_sigblock(int mask);
void _qor_sigsetmask(int mask);
int qor_sighold(int qor_sig);
int qor_sigrelse(int qor_sig);
qor_sigfunc qor_signal(int qor_sig, qor_sigfunc func);  // previous, or qor::SIG_FAIL
void _qor_sigflag_set(int sig);
void _qor_sigflag_init();
int _qor_sigflag_get();
void _qor_sigmask_init();

// ---------------------------------------------------------------------------------
// Logical interval timers on the one process timer (100 ms resolution).
struct itimer_t;
using qor_timerfunc = void (*)(int arg);
itimer_t *qor_setitimer(qor_timerfunc func, int arg, int msec,
                        int mode);  // mode 0 once, 1 periodic
int qor_delitimer(itimer_t *id);
int qor_chgitimer(itimer_t *id, int msec);
int qor_sleep(int sec);
void _qor_init_itimer();

// ---------------------------------------------------------------------------------
// Exit handlers, children, the terminate flag, argument vectors.
using qor_epilogfunc = void (*)();
void _qor_init_epilog();
int qor_set_epilog(int cls, qor_epilogfunc func);
int qor_del_epilog(int cls);
void _qor_exec_epilog();

void _qor_init_prcs();
int qor_fork();
int qor_exec(const char *path, char *execstr, char *envstr);
void qor_term();
int qor_isterm();
void _qor_isterm_set();
void _qor_child_remove(int pid);
void _qor_child_clean();

int _qor_ArgMake(int max, char **vec, char *text, int eol, int sep);

// ---------------------------------------------------------------------------------
// Resource locks: lock files under $HOME/lock.
struct lock_t;
void _qor_init_lock();
lock_t *qor_create_lock(const char *resource);
int qor_delete_lock(lock_t *lk_id);
int qor_hold_lock(lock_t *lk_id, int waitflag);
int qor_release_lock(lock_t *lk_id);
int _qor_lockf(int fd, int cmd, long len);

// ---------------------------------------------------------------------------------
// Program entry and exit.
extern char *qor_prog_name;
extern int qor_pid;
extern char qor_host_name[32];

int qor_main(int argc, char **argv);  // supplied by each program
int _qor_prologue(int *argc, char **argv);
// What the prologue does for a process that is not one of our programs (a test, an
// interpreter that loads the client library), less what would take the process over:
// no signal handlers, no timer, no trace file.  `name` is what the process is called.
void qor_init_embedded(const char *name);
void _qor_epilogue();
// Ends the process through the epilogue.  Returns only when the epilogue is already
// running (a second entry, e.g. SIGINT during exit), which it ignores.
void qor_exit(int status);
