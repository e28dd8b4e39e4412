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
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "server/state/server.h"

namespace ztserver {
namespace {

// Freed blocks above this are worth returning to the system at once.
constexpr std::size_t kTrimBytes = std::size_t{1} << 20;

// A result's chunks: the first has room for a few records, each next one for as many as
// there are so far (so a small result takes little and a large one few chunks), up to
// this many bytes.
constexpr int64_t kFirstChunkRecords = 16;
constexpr std::size_t kChunkBytesMax = std::size_t{8} << 20;
// Chunks from this size on are mapped of their own, in whole huge pages.
constexpr std::size_t kMapFrom = std::size_t{256} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `size` bytes (whole huge pages) mapped at a huge page's boundary, in huge pages where
// the system has them: a page of memory first written costs a fault, and a large result
// made of small pages spends more in its faults than in its query.  Null when refused.
void *map_huge(std::size_t size) {
    void *raw =
        mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const std::size_t tail = start + kHugePage - aligned;
    if (tail > 0) munmap(reinterpret_cast<void *>(aligned + size), tail);
    auto *data = reinterpret_cast<void *>(aligned);
    madvise(data, size, MADV_HUGEPAGE);
    return data;
}

std::size_t room_below(std::size_t bound, std::size_t used) {
    return bound > used ? bound - used : 0;
}

}  // namespace

void ResultRecords::Free::operator()(uint8_t *p) const {
    if (mapped != 0) {
        munmap(p, mapped);
    } else {
        std::free(p);
    }
}

uint8_t *ResultRecords::next() {
    if (chunks_.empty()) return nullptr;
    Chunk &last = chunks_.back();
    const int64_t i = count_ - last.first;
    if (i >= last.cap) return nullptr;
    ++count_;
    return last.data.get() + static_cast<std::size_t>(i) * recsize_;
}

bool ResultRecords::grow(std::size_t limit) {
    const auto per_max = static_cast<int64_t>(std::max<std::size_t>(kChunkBytesMax / recsize_, 1));
    int64_t cap = std::min(std::max(kFirstChunkRecords, count_), per_max);
    const std::size_t room = room_below(limit, bytes_);
    cap = std::min(cap, static_cast<int64_t>(room / recsize_));
    if (cap < 1) return false;
    std::size_t size = static_cast<std::size_t>(cap) * recsize_;
    Free how;
    void *data = nullptr;
    if (size >= kMapFrom && room >= kHugePage) {
        // Whole huge pages, as many records as they hold.
        size = std::min((size + kHugePage - 1) / kHugePage, room / kHugePage) * kHugePage;
        cap = static_cast<int64_t>(size / recsize_);
        data = map_huge(size);
        if (data == nullptr) return false;
        how.mapped = size;
    } else {
        data = std::calloc(1, size);
        if (data == nullptr) return false;
    }
    chunks_.push_back(
        Chunk{std::unique_ptr<uint8_t, Free>(static_cast<uint8_t *>(data), how), count_, cap});
    bytes_ += size;
    return true;
}

void ResultRecords::seal() {
    if (chunks_.empty()) return;
    Chunk &last = chunks_.back();
    const int64_t used = std::max<int64_t>(count_ - last.first, 1);
    if (used == last.cap) return;
    const std::size_t size = static_cast<std::size_t>(used) * recsize_;
    std::size_t &mapped = last.data.get_deleter().mapped;
    if (mapped != 0) {
        // The pages past the last record are unmapped.
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t keep = (size + page - 1) / page * page;
        if (keep < mapped && munmap(last.data.get() + keep, mapped - keep) == 0) mapped = keep;
    } else {
        // Shrunk in place or moved, what is not kept goes back to the heap.
        void *kept = std::realloc(last.data.get(), size);
        if (kept == nullptr) return;
        static_cast<void>(last.data.release());
        last.data.reset(static_cast<uint8_t *>(kept));
    }
    bytes_ -= static_cast<std::size_t>(last.cap - used) * recsize_;
    last.cap = used;
}

const uint8_t *ResultRecords::at(int64_t i) const {
    const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), i,
                                        [](int64_t n, const Chunk &c) { return n < c.first; });
    const Chunk &c = *std::prev(after);
    return c.data.get() + static_cast<std::size_t>(i - c.first) * recsize_;
}

void ResultRecords::copy_out(int64_t from, int64_t n, uint8_t *to) const {
    while (n > 0) {
        const auto after = std::upper_bound(chunks_.begin(), chunks_.end(), from,
                                            [](int64_t i, const Chunk &c) { return i < c.first; });
        const Chunk &c = *std::prev(after);
        const int64_t piece = std::min(n, c.first + c.cap - from);
        const std::size_t bytes = static_cast<std::size_t>(piece) * recsize_;
        std::memcpy(to, c.data.get() + static_cast<std::size_t>(from - c.first) * recsize_, bytes);
        to += bytes;
        from += piece;
        n -= piece;
    }
}

void ResultRecords::append(ResultRecords &&tail) {
    seal();
    for (Chunk &c : tail.chunks_) {
        c.first += count_;
        chunks_.push_back(std::move(c));
    }
    count_ += tail.count_;
    bytes_ += tail.bytes_;
    tail.clear();
}

void ResultRecords::clear() {
    std::vector<Chunk>().swap(chunks_);
    count_ = 0;
    bytes_ = 0;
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

std::size_t result_room(const Link &l) {
    const Limits &lim = g_server.limits;
    // Within the server-wide bound, or within the link's share of it (over_share).
    const std::size_t links = std::max<std::size_t>(g_server.links.size(), 1);
    const std::size_t share =
        std::max(room_below(lim.held_max, g_server.held_bytes),
                 room_below(lim.held_max / links, l.out_bytes + l.result_bytes));
    return std::min({room_below(lim.result_link_max, l.result_bytes),
                     room_below(lim.result_total_max, g_server.result_bytes), share});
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
    t.records.clear();
    if (large) malloc_trim(0);
}

}  // namespace ztserver
