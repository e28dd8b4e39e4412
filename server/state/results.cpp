// Memory of SELECT results, and what all links hold together.  A result is a snapshot
// held until its client closes it, so what results may hold is bounded per link and for
// the server as a whole; a select that would pass either bound is refused with "no
// memory" before it grows further.  Closing a large result hands its memory back to the
// system, not only to the heap.
//
// Queued replies and results together are counted here too, in one count: past its bound
// (-B), a link that holds more than an equal share of it gets no new result, and its
// replies wait until it reads them (links.cpp), while links that hold little go on as
// before.  So the server grows past the bound by at most one request's replies per link.
#include <malloc.h>

#include <algorithm>
#include <cstddef>

#include "server/state/server.h"

namespace ztserver {
namespace {

// Freed blocks above this are worth returning to the system at once.
constexpr std::size_t kTrimBytes = std::size_t{1} << 20;

}  // namespace

std::size_t row_cost(const Row &row) {
    return sizeof(Row) + row.record.capacity();
}

void held_change(std::ptrdiff_t bytes) {
    g_server.held_bytes += static_cast<std::size_t>(bytes);
}

bool over_share(const Link &l, std::size_t more) {
    const std::size_t bound = g_server.limits.held_max;
    if (g_server.held_bytes + more <= bound) return false;
    const std::size_t links = std::max<std::size_t>(g_server.links.size(), 1);
    return l.out_bytes + l.result_bytes + more > bound / links;
}

bool result_fits(const Link &l, std::size_t bytes) {
    const Limits &lim = g_server.limits;
    return l.result_bytes + bytes <= lim.result_link_max &&
           g_server.result_bytes + bytes <= lim.result_total_max && !over_share(l, bytes);
}

void result_charge(Link &l, OpenTable &t, std::size_t bytes) {
    t.mem_bytes = bytes;
    t.mem_link = &l;
    l.result_bytes += bytes;
    g_server.result_bytes += bytes;
    held_change(static_cast<std::ptrdiff_t>(bytes));
}

void result_release(OpenTable &t) {
    if (t.mem_link != nullptr) t.mem_link->result_bytes -= t.mem_bytes;
    g_server.result_bytes -= t.mem_bytes;
    held_change(-static_cast<std::ptrdiff_t>(t.mem_bytes));
    const bool large = t.mem_bytes >= kTrimBytes;
    t.mem_bytes = 0;
    t.mem_link = nullptr;
    std::vector<Row>().swap(t.rows);
    if (large) malloc_trim(0);
}

}  // namespace ztserver
