// Memory of SELECT results.  A result is a snapshot held until its client closes it, so
// what results may hold is bounded per link and for the server as a whole; a select
// that would pass either bound is refused with "no memory" before it grows further.
// Closing a large result hands its memory back to the system, not only to the heap.
#include <malloc.h>

#include "server/state/server.h"

namespace ztserver {
namespace {

// Freed blocks above this are worth returning to the system at once.
constexpr std::size_t kTrimBytes = std::size_t{1} << 20;

}  // namespace

std::size_t row_cost(const Row &row) {
    return sizeof(Row) + row.record.capacity();
}

bool result_fits(const Link &l, std::size_t bytes) {
    const Limits &lim = g_server.limits;
    return l.result_bytes + bytes <= lim.result_link_max &&
           g_server.result_bytes + bytes <= lim.result_total_max;
}

void result_charge(Link &l, OpenTable &t, std::size_t bytes) {
    t.mem_bytes = bytes;
    t.mem_link = &l;
    l.result_bytes += bytes;
    g_server.result_bytes += bytes;
}

void result_release(OpenTable &t) {
    if (t.mem_link != nullptr) t.mem_link->result_bytes -= t.mem_bytes;
    g_server.result_bytes -= t.mem_bytes;
    const bool large = t.mem_bytes >= kTrimBytes;
    t.mem_bytes = 0;
    t.mem_link = nullptr;
    std::vector<Row>().swap(t.rows);
    if (large) malloc_trim(0);
}

}  // namespace ztserver
