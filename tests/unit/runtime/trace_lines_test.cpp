// The runtime's trace lines as a user debugging with "-d ALL=T" reads them: every
// function writes its entry and exit line, results print as "%d,%#x" whatever the
// width of the integer, and an error line goes out under its caller's context.
#include <cerrno>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"
#include "runtime/skl_mem.h"
#include "trace_lines.h"

namespace {

using zt_test::TraceCapture;

struct LinesCase {
    const char *name;
    int levels;  // for every class
    std::function<void()> calls;
    std::vector<std::string> expected;  // source name and message; '*' for any text
};

void PrintTo(const LinesCase &c, std::ostream *os) {
    *os << c.name;
}

class RuntimeTraceLinesTest : public testing::TestWithParam<LinesCase> {
  protected:
    void TearDown() override {
        // Several cases leave global state set: TerminateRequest raises the terminate request, the
        // handler and sleep cases call _qor_sigflag_set, and the errno cases set qor_errno. It is
        // all reset here so each case starts from the same state whatever ran before it.
        _qor_init_prcs();  // the terminate request of a case is not left behind
        _qor_sigflag = 0;
        qor_errno = 0;
    }
    zt_test::TempDir dir_;
};

TEST_P(RuntimeTraceLinesTest, WritesWhatTheFunctionsTrace) {
    const LinesCase &c = GetParam();
    // The capture turns on c.levels for every class, so the expected lines show every traced call,
    // including the inner ones such as _tbl_search.
    TraceCapture capture(dir_, c.levels);
    ASSERT_TRUE(capture.open());
    c.calls();
    // The result is empty when the lines match. A '*' in an expected line stands for text that
    // changes from run to run, such as a pointer result.
    const std::string diff = zt_test::compare_lines(c.expected, capture.lines());
    EXPECT_TRUE(diff.empty()) << diff;
}

// Only AreaFunctions uses this arena. _mem_init_area sets it up again on each run, so nothing is
// carried over between runs.
alignas(16) unsigned char g_arena[4096];

const LinesCase kCases[] = {
    {"LongResultsUseTheOneExitForm",
     qor::LV_T,
     [] {
         // Both calls are expected to return -1, and their exit lines show it as (-1,0xffffffff):
         // decimal, then the 32-bit hex form.
         mem_halloc(-1);
         mem_hfree(10);
     },
     {"skl_mem << Enter : mem_halloc >>", "skl_mem << Exit  : mem_halloc (-1,0xffffffff) >>",
      "skl_mem << Enter : mem_hfree >>", "skl_mem << Exit  : mem_hfree (-1,0xffffffff) >>"}},
    {"AreaFunctions",
     qor::LV_T,
     [] {
         auto *area = reinterpret_cast<mem_area_t *>(g_arena);
         // The expected result, 3904, is 192 less than the 4096 bytes handed in.
         _mem_init_area(g_arena, sizeof g_arena);
         void *block = _mem_alloc(area, 10, 0, 0);
         _mem_link(block);
         _mem_free(area, block, 0);
         _mem_free(area, block, 0);
         _mem_cntl(area, 4);
     },
     {"skl_mem << Enter : _mem_init_area >>", "skl_mem << Exit  : _mem_init_area (3904,0xf40) >>",
      "skl_mem << Enter : _mem_alloc >>", "skl_mem << Exit  : _mem_alloc (*) >>",
      "skl_mem << Enter : _mem_link >>", "skl_mem << Exit  : _mem_link (0,0) >>",
      "skl_mem << Enter : _mem_free >>", "skl_mem << Exit  : _mem_free (0,0) >>",
      "skl_mem << Enter : _mem_free >>", "skl_mem << Exit  : _mem_free (0,0) >>",
      "skl_mem << Enter : _mem_cntl >>", "skl_mem << Exit  : _mem_cntl (1,0x1) >>"}},
    {"HoldAndSignalWords",
     qor::LV_T,
     [] {
         // The expected lines give 32768 (bit 15) as the mask for SIGTERM and 0 as the earlier
         // blocked set.
         const int previous = _qor_sigblock(_qor_sigmask(SIGTERM));
         // Puts back the mask that _qor_sigblock returned, so later cases do not run with SIGTERM
         // blocked.
         _qor_sigsetmask(previous);
         _qor_sigflag_init();
         _qor_sigflag_get();
         _qor_sigmask_init();
     },
     {"skl_sig << Enter : _qor_sigmask >>", "skl_sig << Exit  : _qor_sigmask (32768,0x8000) >>",
      "skl_sig << Enter : _qor_sigblock >>", "skl_sig << Exit  : _qor_sigblock (0,0) >>",
      "skl_sig << Enter : _qor_sigsetmask >>", "skl_sig << Exit  : _qor_sigsetmask (0,0) >>",
      "skl_sig << Enter : _qor_sigflag_init >>", "skl_sig << Exit  : _qor_sigflag_init (0,0) >>",
      "skl_sig << Enter : _qor_sigflag_get >>", "skl_sig << Exit  : _qor_sigflag_get (0,0) >>",
      "skl_sig << Enter : _qor_sigmask_init >>", "skl_sig << Exit  : _qor_sigmask_init (0,0) >>"}},
    {"HandlerStepsOfAnOrdinarySignal",
     qor::LV_T,
     [] { _hndl_dfl(SIGHUP); },
     {"skl_sig << Enter : _hndl_dfl >>", "skl_sig << Enter : _tbl_search >>",
      "skl_sig << Exit  : _tbl_search (*) >>", "skl_sig << Enter : _pthndl_dfl >>",
      "skl_sig << Enter : _qor_sigflag_set >>", "skl_sig << Exit  : _qor_sigflag_set (0,0) >>",
      "skl_sig << Exit  : _pthndl_dfl (0,0) >>", "skl_sig << Exit  : _hndl_dfl (0,0) >>"}},
    {"TerminateRequest",
     qor::LV_T,
     [] {
         // The first call returns 0. _prhndl_trm records the request through _qor_isterm_set, and
         // after that the same call returns -1.
         qor_isterm();
         _prhndl_trm(SIGTERM);
         qor_isterm();
     },
     {"skl_prcs << Enter : qor_isterm >>", "skl_prcs << Exit  : qor_isterm (0,0) >>",
      "skl_sig << Enter : _prhndl_trm >>", "skl_prcs << Enter : _qor_isterm_set >>",
      "skl_prcs << Exit  : _qor_isterm_set (0,0) >>", "skl_sig << Exit  : _prhndl_trm (0,0) >>",
      "skl_prcs << Enter : qor_isterm >>", "skl_prcs << Exit  : qor_isterm (-1,0xffffffff) >>"}},
    {"SleepTimerAndLockPrimitive",
     qor::LV_T,
     [] {
         // Even a zero sleep traces an inner _qor_sigflag_set, and that flag is cleared in
         // TearDown.
         _it_sleep(0);
         // The descriptor -1 makes the call return -1.
         _qor_lockf(-1, 3, 0);
     },
     {"skl_itimer << Enter : _it_sleep >>", "skl_sig << Enter : _qor_sigflag_set >>",
      "skl_sig << Exit  : _qor_sigflag_set (0,0) >>", "skl_itimer << Exit  : _it_sleep (0,0) >>",
      "skl_lock << Enter : _qor_lockf >>", "skl_lock << Exit  : _qor_lockf (-1,0xffffffff) >>"}},
    {"ErrnoTable",
     qor::LV_T,
     [] {
         // Going by the expected lines, ECONNREFUSED maps to 61 in the table, and 61 maps back to
         // 111.
         errno = ECONNREFUSED;
         qor_unix_errno();
         qor_errno = 61;
         qor_host_errno();
     },
     {"qor_errsym << Enter : qor_unix_errno >>",
      "qor_errsym << Exit  : qor_unix_errno (61,0x3d) >>",
      "qor_errsym << Enter : qor_host_errno >>",
      "qor_errsym << Exit  : qor_host_errno (111,0x6f) >>"}},
    // The text's own entry and exit come first; the error line keeps the caller's
    // file, line and level.
    {"ErrorLineUnderItsCallersContext",
     qor::LV_T | qor::LV_ERR,
     [] {
         // qor_errstr turns this value into "down[1000009]", which ends up in the error line.
         qor_errno = 0x01000009;
         qor::Trace tr(M_LINK, "p_connect");
         // qor_errstr's own entry and exit are written before the error line. The error line then
         // carries this file's name, not qor_errsym.
         QOR_PERROR(tr, "err1");
         tr.ret(-1);
     },
     {"trace_lines_test << Enter : p_connect >>", "qor_errsym << Enter : qor_errstr >>",
      "qor_errsym << Exit  : qor_errstr (*) >>", "trace_lines_test    err1 : down[1000009]",
      "trace_lines_test << Exit  : p_connect (-1,0xffffffff) >>"}},
};

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Runtime, RuntimeTraceLinesTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
