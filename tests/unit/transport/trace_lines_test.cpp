// The transport's trace lines: the notes a port's life writes and nothing more, and the
// entry and exit lines of its helpers.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dgram.h"
#include "trace_lines.h"

namespace {

using namespace port_test;

// One row of the table: a name for the test, the trace levels given to M_LINK, the calls run while
// lines are captured, and the lines those calls must write, in order.
struct LinesCase {
    const char *name;
    int levels;  // of M_LINK; nothing else is traced
    std::function<void()> calls;
    std::vector<std::string> expected;  // source name and message; '*' for any text
};

// gtest prints a parameter through PrintTo; printing only the name keeps failure output free of
// the function object and the expected lines.
void PrintTo(const LinesCase &c, std::ostream *os) {
    *os << c.name;
}

class PortTraceLinesTest : public DgramTest, public testing::WithParamInterface<LinesCase> {
  protected:
    zt_test::TempDir dir_;
};

// Only M_LINK's entry in dbg_tbl is set, and only after the capture is open, so the captured lines
// come from the case's calls; compare_lines returns an empty string when every expected line
// matches, and otherwise the text shown with the failure.
TEST_P(PortTraceLinesTest, WritesWhatTheCallsTrace) {
    const LinesCase &c = GetParam();
    zt_test::TraceCapture capture(dir_, 0);
    ASSERT_TRUE(capture.open());
    dbg_tbl[M_LINK] = static_cast<unsigned char>(c.levels);
    c.calls();
    const std::string diff = zt_test::compare_lines(c.expected, capture.lines());
    EXPECT_TRUE(diff.empty()) << diff;
}

// The record is taken by value so p_open gets a pointer to this local copy; on failure qor_errno
// is printed in hex and the ASSERT returns from this helper only.
void open_and_close(p_attr_t attr) {
    p_port_t *pd = p_open(&attr);
    ASSERT_NE(pd, nullptr) << std::hex << qor_errno;
    EXPECT_EQ(p_close(pd), 0);
}

// Both open-and-close cases expect p_close to trace _p_reset_itimer from p_super; the datagram
// case adds the local port number, matched as any text, and the address line; the swap case sets
// LV_T alone.
const LinesCase kCases[] = {
    {"StreamPortOpenedAndClosed",
     qor::LV_T | qor::LV_A,
     [] { open_and_close(loopback_attr(P_ROLE_CLIENT)); },
     {"p_user << Enter : p_open >>", "p_data << Enter : _p_data_init >>",
      "p_data << Exit  : _p_data_init (0,0) >>", "p_user << Exit  : p_open (*) >>",
      "p_user << Enter : p_close >>", "p_super << Enter : _p_reset_itimer >>",
      "p_super << Exit  : _p_reset_itimer (0,0) >>", "p_user << Exit  : p_close (0,0) >>"}},
    {"DatagramPortNamesItsAddress",
     qor::LV_T | qor::LV_A,
     [] { open_and_close(dgram_attr(P_ROLE_SERVER)); },
     {"p_user << Enter : p_open >>", "p_data << Enter : _p_data_init >>",
      "p_data << Exit  : _p_data_init (0,0) >>", "p_user    LOCAL PORT NO = *",
      "p_user    LOCAL ADDR    = 127.0.0.1", "p_user << Exit  : p_open (*) >>",
      "p_user << Enter : p_close >>", "p_super << Enter : _p_reset_itimer >>",
      "p_super << Exit  : _p_reset_itimer (0,0) >>", "p_user << Exit  : p_close (0,0) >>"}},
    {"AddressesOfAFrameExchanged",
     qor::LV_T,
     [] {
         // The check expects handle 4, the value given with the source address, now in the
         // destination, so the two addresses traded places.
         p_frame_t frame{};
         frame.f_dst = loopback_addr(1, 2);
         frame.f_src = loopback_addr(3, 4);
         _p_swap_addr(&frame);
         EXPECT_EQ(frame.f_dst.a_handle, 4u);
     },
     {"p_dgram << Enter : _p_swap_addr >>", "p_dgram << Exit  : _p_swap_addr (0,0) >>"}},
};

INSTANTIATE_TEST_SUITE_P(Transport, PortTraceLinesTest, testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
