// What the administration tools share: the failure report, the letters and names of
// status bits, reading fields out of dumped server objects, and walking server memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dbclient/rdb_wire.h"

namespace zttool {

constexpr int kMaxWalk = 100000;  // steps of a walk through server memory

// ---------------------------------------------------------------------------------
// Telling the user what went wrong: one line on standard error, "PROG: ...", beside the
// texts the tools print on standard output (which scripts read and which stay as they
// are).

void say(const char *format, ...) QOR_PRINTF(1, 2);
// The text of the error word without its code: "Connection refused".
std::string reason();

// --version or --help given alone: the version of the build, or what the program does
// and what it takes (the `synopsis`, after the program's name), on standard output;
// true then, and the program ends with status 0.  Anything else is left to the
// program's own usage rules.
bool answer_info_option(int argc, char **argv, const char *summary, const char *synopsis);

// rdb_link("CLIENT", server); when it fails, one line says which name could not be
// resolved, or which address could not be reached, and why.
rdb_link_t *link(const char *server);

// After a call on a link failed: when the link itself is gone (rather than the server
// having refused the request), one line says so; true then.
bool report_if_lost(const rdb_link_t *link);
// report_if_lost, or else "PROG: WHAT: REASON".
void report(const rdb_link_t *link, const char *what);

// Records done and records per second on standard error while it is a terminal, at most
// four times a second; the line is cleared by finish() (before anything else is
// printed).  Silent when standard error is not a terminal.
class Progress {
  public:
    Progress();
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void add(long records);
    void finish();

  private:
    using Clock = std::chrono::steady_clock;
    bool on_;
    bool shown_ = false;
    long done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_;
};

// The failure report: the error word traced (and, with `print`, its text on standard
// output), a lost link said on standard error, the link closed when there is one; the
// tool's result, -1.
int fail(const qor::Trace &tr, rdb_link_t *link, bool print, bool perror = true);

// "I--B--": the letters I, U, D, B, E, S of the bits 0x1, 0x2, 0x4, 0x8, 0x100, 0x200.
void flag_letters(uint32_t bits, char (&out)[7]);
// " INSERT UPDATE ...": the names of the table status bits that are set.
void print_stat_names(uint32_t stat);

// A fixed text field printed within its width.
inline int text_len(const uint8_t *object, int offset, int width) {
    int n = 0;
    while (n < width && object[offset + n] != '\0') ++n;
    return n;
}
#define ZT_TEXT(object, offset, width)               \
    ::zttool::text_len((object), (offset), (width)), \
        reinterpret_cast<const char *>((object) + (offset))

// The `ctime` text of a time, with its line feed.
const char *ctime_text(int64_t seconds);

// Reads exactly `length` bytes of server memory; a short read fails too.
bool read_mem(rdb_link_t *link, uint32_t address, int length, uint8_t *dest);

// Reads one of the server's objects, `size` bytes at `address`, and decodes it.
template <typename Record>
bool read_object(rdb_link_t *link, uint32_t address, int size, Record *out) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    return read_mem(link, address, size, bytes.data()) &&
           rdb::decode(bytes.data(), bytes.size(), out);
}

// "remote port(a.b.c.d/n)" and "local port(...)" of a dumped port descriptor.
void print_port_addresses(const rdb::PortRecord &pd);

// The whole of ztStop and ztShutdown: one request on a fresh link, nothing printed on
// success.
int run_control(int argc, char **argv, int (*request)(rdb_link_t *));

// The test-table layout: NAME STRING(10), HEX, INT, UINT, FLOAT, LONG, ULONG.
constexpr int kSevenItems = 7;
void seven_items(rdb_item_t (&items)[kSevenItems]);
// Record j of a test table: NAME the decimal text of j, every number j.
int fill_seven(rdb_table_t *t, uint8_t *record, int j);

}  // namespace zttool
