// The runtime's own memory: a heap of ten areas of growing size (1 MiB to 512 MiB, each
// created on first need) and memory pool 0, reset as a whole by its user.  First fit over
// one free list per area, immediate merging with both neighbours, nothing ever given back.
// Every list change runs under the software signal hold and the allocator's busy count.
#include "runtime/skl_mem.h"

#include <cstddef>
#include <cstring>
#include <sys/mman.h>

#include "runtime/qor.h"
#include "runtime/skl_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZT_ASAN 1
#endif
#endif

#ifdef ZT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
// Our areas are invisible to the sanitizer: free blocks and headers are poisoned and
// allocated payloads unpoisoned, so that it still sees misuse of our heap.  The
// allocator itself reads and writes the poisoned headers.
#define MEM_NO_ASAN __attribute__((no_sanitize("address")))
#define MEM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define MEM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define MEM_NO_ASAN
#define MEM_POISON(p, n) ((void)(p), (void)(n))
#define MEM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

using qor::mem_at;
using qor::mem_offset;

namespace {
// Pairs an area's fixed mapping size with the area itself, which stays null until first created;
// release_area unmaps exactly this size.
struct area_entry {
    long size;
    mem_area_t *area;
};

// The heap's areas, indexed by the type stored in each used block: index i spans 1 MiB << i, so
// index 0 is 1 MiB and index 9 is 512 MiB. qor_malloc walks the table from index 0 upward, and
// qor_free finds a block's area again from its type.
area_entry mem_heap_tbl[qor::MEM_HEAP_AREAS] = {
    {1L << 20, nullptr}, {1L << 21, nullptr}, {1L << 22, nullptr}, {1L << 23, nullptr},
    {1L << 24, nullptr}, {1L << 25, nullptr}, {1L << 26, nullptr}, {1L << 27, nullptr},
    {1L << 28, nullptr}, {1L << 29, nullptr},
};
// Pool 0 is each thread's own, and lives as long as its thread: a server that serves
// links on threads of their own parses each link's statements into that link's pool,
// where they stay while the thread waits for its store.
void release_area(area_entry &entry);
// Owns this thread's pool 0 mapping: the destructor unmaps it when the thread ends, and copying is
// deleted so that only one object ever owns a given mapping.
struct ThreadPool {
    area_entry entry{qor::MEM_POOL_SIZE, nullptr};
    ThreadPool() = default;
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;
    ~ThreadPool() { release_area(entry); }
};
// Thread-local, so each thread's zt_pool_* calls see only their own area; the mapping itself is
// made on the first zt_pool_init of that thread.
thread_local ThreadPool mem_pool;

// Offset of the free-list head inside mem_area_t; list links are offsets from the area base, so
// the head is addressed by this value like any block, and an empty list is the head linked to
// itself.
constexpr uint32_t kHeadOffset = offsetof(mem_area_t, head);

// Rounds up to a multiple of MEM_ALIGN, a power of two, by adding 15 and masking off the low bits:
// 20 becomes 32, and 32 stays 32.
long round_up(long size) {
    return (size + qor::MEM_ALIGN - 1) & ~(qor::MEM_ALIGN - 1);
}

// The block that physically follows b: its header plus the absolute value of s_size, since used
// blocks store their size negated. It is not called on the end sentinel: every walk stops when it
// reaches h_last.
MEM_NO_ASAN mem_block_t *next_physical(mem_block_t *b) {
    return reinterpret_cast<mem_block_t *>(
        reinterpret_cast<char *>(b) + qor::MEM_HEADER +
        (b->s_size < 0 ? -static_cast<long>(b->s_size) : static_cast<long>(b->s_size)));
}

// Free-list links: copies of the list operations that do not trace.
MEM_NO_ASAN void free_insert_before(mem_area_t *area, mem_block_t *node, mem_block_t *pos) {
    // Links node into the circular free list just before pos: with pos the head, node becomes the
    // last free block; with pos the first free block, node becomes the new first.
    const uint32_t node_off = mem_offset(area, node);
    const uint32_t pos_off = mem_offset(area, pos);
    mem_block_t *before = mem_at(area, static_cast<uint32_t>(pos->w1));
    node->w1 = pos->w1;
    node->w0 = static_cast<int32_t>(pos_off);
    before->w0 = static_cast<int32_t>(node_off);
    pos->w1 = static_cast<int32_t>(node_off);
}

// Unlinks node by pointing its two neighbours at each other; node's own w0 and w1 are left as they
// were and are rewritten when it is inserted again.
MEM_NO_ASAN void free_remove(mem_area_t *area, mem_block_t *node) {
    mem_at(area, static_cast<uint32_t>(node->w1))->w0 = node->w0;
    mem_at(area, static_cast<uint32_t>(node->w0))->w1 = node->w1;
}

// The head's w0 is the first free block and w1 the last; on an empty list both give the head
// itself, which is where every list walk stops.
MEM_NO_ASAN mem_block_t *free_first(mem_area_t *area) {
    return mem_at(area, area->head.w0);
}
MEM_NO_ASAN mem_block_t *free_last(mem_area_t *area) {
    return mem_at(area, area->head.w1);
}

// Memory for an area: anonymous, and never given back but by a thread's own pool when its
// thread ends.
void *area_memory(long size) {
    // Anonymous memory is zero-filled and only backed by pages once touched, and MAP_NORESERVE
    // reserves no swap for it, so a 512 MiB area costs little until filled. mmap returns
    // page-aligned memory, which passes the 16-byte check in _mem_init_area.
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef ZT_ASAN
    // Pointers kept in our heap keep the sanitizer's own blocks alive.
    __lsan_register_root_region(p, static_cast<size_t>(size));
#endif
    return p;
}

// Returns at once for an area never created; afterwards entry.area is null, so a second call also
// returns at once.
void release_area(area_entry &entry) {
    if (entry.area == nullptr) return;
#ifdef ZT_ASAN
    __lsan_unregister_root_region(entry.area, static_cast<size_t>(entry.size));
#endif
    // The sanitizer's marks outlive the mapping: a later mapping at the same address (a
    // thread stack, a library's memory) would read as poisoned.
    MEM_UNPOISON(entry.area, static_cast<size_t>(entry.size));
    munmap(entry.area, static_cast<size_t>(entry.size));
    entry.area = nullptr;
}

// The signal hold and the busy count that every list change runs under.  Releasing the
// hold runs deferred handlers; the busy count drops after them and runs a pending timer.
class MemHold {
  public:
    // busy_ is declared before previous_, so the busy count is entered before the hold is taken;
    // on destruction the body restores the hold first, which runs deferred handlers, and busy_ is
    // left only after that.
    MemHold() : previous_(_qor_sigblock(qor::mem_hold_set)) {}
    ~MemHold() { _qor_sigsetmask(previous_); }
    MemHold(const MemHold &) = delete;
    MemHold &operator=(const MemHold &) = delete;

  private:
    qor::BusyGuard busy_;
    int previous_;
};

// Counts an allocation under the highest set bit of its rounded size, only while flags bit 0 is
// set: a size of 48 has 58 leading zeros, so bit 5, the 32..63 byte bucket. The bit < 32 test
// keeps the index inside the 32-entry table.
MEM_NO_ASAN void count_size(mem_area_t *area, long size) {
    if ((area->flags & 1) == 0) return;
    const int bit = 63 - __builtin_clzl(static_cast<unsigned long>(size));
    if (bit < 32) ++area->hist[bit];
}

// From a payload pointer back to its header, 16 bytes before it; pt must be a payload that this
// allocator returned.
MEM_NO_ASAN mem_block_t *block_of(void *pt) {
    return reinterpret_cast<mem_block_t *>(static_cast<char *>(pt) - qor::MEM_HEADER);
}

// Returns the area already made for this entry, or else maps and lays out a new one. It returns
// null when either step fails; the entry then stays unset, so a later request tries again.
mem_area_t *create_area(area_entry &entry) {
    if (entry.area != nullptr) return entry.area;
    void *base = area_memory(entry.size);
    if (base == nullptr) return nullptr;
    if (_mem_init_area(base, entry.size) == 0) return nullptr;
    entry.area = static_cast<mem_area_t *>(base);
    return entry.area;
}
}  // namespace

// Hold bits that MemHold sets. The word is 0 until _qor_init_mem fills it, and while it is 0
// MemHold enters the busy count but holds no signal.
int qor::mem_hold_set = 0;

namespace {
long mem_fail_countdown = 0;  // allocations until the injected failure; 0: none chosen
// Set when the chosen allocation fails; mem_fail_nth clears it.
bool mem_fail_done = false;

// True for the allocation that the test hook chose to fail.
bool injected_failure() {
    // Counts this allocation down. With n = 3, the first two calls leave 2 and then 1, and the
    // third reaches 0 and fails. The countdown is then 0 again, which means off, so each
    // mem_fail_nth makes only one allocation fail.
    if (mem_fail_countdown == 0 || --mem_fail_countdown != 0) return false;
    mem_fail_done = true;
    return true;
}
}  // namespace

// A negative n is treated like 0 and turns injection off.
void qor::mem_fail_nth(long n) {
    mem_fail_countdown = n > 0 ? n : 0;
    mem_fail_done = false;
}

bool qor::mem_fail_happened() {
    return mem_fail_done;
}

// Lays out base as one free block covering the area, followed by a used sentinel. For 1 MiB,
// payload = (1048576 - 160 - 32) & ~15 = 1048384: the first header sits at offset 160 and the
// sentinel's at 1048560, which ends exactly at the area's end. It fails for an unaligned base, for
// an area too small for one aligned payload, and for more than 1 GiB.
MEM_NO_ASAN long _mem_init_area(void *base, long size) {
    qor::Trace tr(M_SKL, "_mem_init_area");
    const long payload =
        (size - qor::MEM_AREA_HEADER - 2 * qor::MEM_HEADER) & ~(qor::MEM_ALIGN - 1);
    if (reinterpret_cast<uintptr_t>(base) % qor::MEM_ALIGN != 0 || payload < qor::MEM_ALIGN ||
        size > (1L << 30)) {
        return tr.ret(0L);
    }
    // The area is unpoisoned while its layout is written, then poisoned whole at the end, since
    // nothing in a fresh area has been handed out yet.
    MEM_UNPOISON(base, static_cast<size_t>(size));
    auto *area = static_cast<mem_area_t *>(base);
    std::memset(area, 0, sizeof *area);
    mem_block_t *first = mem_at(area, sizeof(mem_area_t));
    first->s_frwd = 0;
    first->s_size = static_cast<int32_t>(payload);
    // The sentinel's s_size of -1 reads as used, so _mem_free never merges into it; its s_frwd
    // points back at the first block.
    mem_block_t *last = next_physical(first);
    last->w0 = -1;
    last->w1 = 0;
    last->s_frwd = mem_offset(area, first);
    last->s_size = -1;

    // Starts as an empty circle, with the head linked to itself; the single free block is then
    // appended before the head.
    area->head.w0 = static_cast<int32_t>(kHeadOffset);
    area->head.w1 = static_cast<int32_t>(kHeadOffset);
    free_insert_before(area, first, &area->head);
    area->h_last = last;
    area->h_free = static_cast<int32_t>(payload);
    // Histogram counting starts switched on; _mem_cntl commands 1 and 2 switch it on and off.
    area->flags = 1;
    MEM_POISON(base, static_cast<size_t>(size));
    return tr.ret(payload);
}

// Rounds size up to 16 and takes size plus a 16-byte header by first fit. Mode 0 scans from the
// front and carves from the front of the first block that fits; mode 1 scans from the back and
// carves from the end; any other mode finds nothing. A block fits only if its payload can also
// hold the new header, so what is left, possibly with payload 0, always remains a free block.
MEM_NO_ASAN void *_mem_alloc(mem_area_t *area, long size, int type, int mode) {
    qor::Trace tr(M_SKL, "_mem_alloc");
    // Refusing MEM_MAX_REQUEST or more keeps every size well inside the 32-bit s_size and the
    // offsets.
    if (size <= 0 || size >= qor::MEM_MAX_REQUEST) return tr.ret<void *>(nullptr);
    size = round_up(size);
    const long need = size + qor::MEM_HEADER;
    mem_block_t *head = &area->head;
    mem_block_t *found = nullptr;

    if (mode == 0) {
        for (mem_block_t *b = free_first(area); b != head; b = mem_at(area, b->w0)) {
            if (b->s_size >= need) {
                // Carve from the front; the remainder takes the block's place.
                auto *rest = reinterpret_cast<mem_block_t *>(reinterpret_cast<char *>(b) + need);
                rest->s_frwd = mem_offset(area, b);
                rest->s_size = static_cast<int32_t>(b->s_size - need);
                next_physical(rest)->s_frwd = mem_offset(area, rest);
                free_insert_before(area, rest, b);
                free_remove(area, b);
                found = b;
                break;
            }
        }
    } else if (mode == 1) {
        for (mem_block_t *b = free_last(area); b != head; b = mem_at(area, b->w1)) {
            if (b->s_size >= need) {
                // Carve from the end; the free block stays in the list, smaller.
                mem_block_t *after = next_physical(b);
                // fresh's header sits need bytes before the following block, so its payload ends
                // where b's ended. b shrinks by need but keeps its list position, so nothing is
                // relinked; with payload 1000 and need 48, b keeps 952.
                auto *fresh =
                    reinterpret_cast<mem_block_t *>(reinterpret_cast<char *>(after) - need);
                after->s_frwd = mem_offset(area, fresh);
                fresh->s_frwd = mem_offset(area, b);
                b->s_size = static_cast<int32_t>(b->s_size - need);
                found = fresh;
                break;
            }
        }
    }
    if (found == nullptr) return tr.ret<void *>(nullptr);

    // Marks the block used: a negated size, a link count of 1 in w1, and the type in w0, which
    // qor_free uses to find the area. h_free drops by the whole need, header included.
    found->s_size = static_cast<int32_t>(-size);
    found->w1 = 1;
    found->w0 = type;
    area->h_free = static_cast<int32_t>(area->h_free - need);
    count_size(area, size);
    char *payload = reinterpret_cast<char *>(found) + qor::MEM_HEADER;
    MEM_UNPOISON(payload, static_cast<size_t>(size));
    return tr.ret<void *>(payload);
}

// Drops one link. When the count reaches zero the block becomes free and is merged at once with a
// free block before it and with a free block after it, so no two free blocks stay side by side.
// Each merge adds the absorbed header to h_free. Mode 1 puts the result at the end of the list;
// any other mode puts it at the front, where a mode 0 scan looks first.
MEM_NO_ASAN void _mem_free(mem_area_t *area, void *pt, int mode) {
    qor::Trace tr(M_SKL, "_mem_free");
    mem_block_t *b = block_of(pt);
    if (--b->w1 != 0) return tr.ret();  // still linked elsewhere
    b->s_size = -b->s_size;
    MEM_POISON(pt, static_cast<size_t>(b->s_size));
    area->h_free += b->s_size;

    // An s_frwd of 0 marks the first block, which has nothing before it; offset 0 is the area
    // header and never a block.
    if (b->s_frwd != 0) {
        mem_block_t *before = mem_at(area, b->s_frwd);
        // A free predecessor absorbs b: it leaves the list, the block after b is pointed back at
        // it, and it grows by b's payload plus b's header. For example, a predecessor of 64 and a
        // b of 32 give 64 + 32 + 16 = 112.
        if (before->s_size >= 0) {
            area->h_free += qor::MEM_HEADER;
            free_remove(area, before);
            next_physical(b)->s_frwd = mem_offset(area, before);
            before->s_size = static_cast<int32_t>(before->s_size + b->s_size + qor::MEM_HEADER);
            b = before;
        }
    }
    mem_block_t *after = next_physical(b);
    // The sentinel's size of -1 stops this merge at the end of the area.
    if (after->s_size >= 0) {
        area->h_free += qor::MEM_HEADER;
        free_remove(area, after);
        b->s_size = static_cast<int32_t>(b->s_size + after->s_size + qor::MEM_HEADER);
        next_physical(b)->s_frwd = mem_offset(area, b);
    }
    free_insert_before(area, b, mode == 1 ? &area->head : free_first(area));
    tr.ret();
}

// Adds one link to a used block, so each extra _mem_link needs one more _mem_free before the block
// is really freed.
MEM_NO_ASAN void _mem_link(void *pt) {
    qor::Trace tr(M_SKL, "_mem_link");
    ++block_of(pt)->w1;
    tr.ret();
}

// Commands: 1 and 2 switch the histogram on and off, 3 returns h_free, 4 the number of free
// blocks, 5 the largest free payload, and 6 the payload bytes of used blocks, found by walking
// every block up to the sentinel. Any other command returns -1.
MEM_NO_ASAN static long cntl_value(mem_area_t *area, int command) {
    switch (command) {
        case 1:
            area->flags |= 1;
            return 0;
        case 2:
            area->flags &= ~1;
            return 0;
        case 3:
            return area->h_free;
        case 4:
        case 5: {
            long count = 0;
            long largest = 0;
            for (mem_block_t *b = free_first(area); b != &area->head; b = mem_at(area, b->w0)) {
                ++count;
                if (b->s_size > largest) largest = b->s_size;
            }
            return command == 4 ? count : largest;
        }
        case 6: {
            long used = 0;
            for (mem_block_t *b = mem_at(area, sizeof(mem_area_t)); b != area->h_last;
                 b = next_physical(b)) {
                if (b->s_size < 0 && b->w0 >= 0) used += -static_cast<long>(b->s_size);
            }
            return used;
        }
        default:
            return -1;
    }
}

long _mem_cntl(mem_area_t *area, int command) {
    qor::Trace tr(M_SKL, "_mem_cntl");
    return tr.ret(cntl_value(area, command));
}

// Returns null for an index outside 0..9 and for an area not yet created; qor_free relies on this
// to ignore a type that names no area.
mem_area_t *_mem_heap_area(int index) {
    return (index >= 0 && index < qor::MEM_HEAP_AREAS) ? mem_heap_tbl[index].area : nullptr;
}

// Builds mem_hold_set from the bits of six signals; until this runs, MemHold holds no signal.
void _qor_init_mem() {
    qor::Trace tr(M_SKL, "_qor_init_mem");
    qor::mem_hold_set = _qor_sigmask(SIGCHLD) | _qor_sigmask(SIGPIPE) | _qor_sigmask(SIGTERM) |
                        _qor_sigmask(SIGUSR1) | _qor_sigmask(SIGUSR2) | _qor_sigmask(SIGALRM);
    tr.ret();
}

// Example: a 600 KiB request skips the 1 MiB area, which is not more than 1200 KiB, and starts at
// 2 MiB. A full area moves the search on to the next larger one, but an area that cannot be
// created ends the search at once with E_NOMEM. The area's index becomes the block's type.
void *qor_malloc(long size) {
    qor::Trace tr(M_SKL, "qor_malloc");
    QOR_NOTE(tr, qor::LV_C, "size = %ld\n", size);
    if (size <= 0) {
        qor_errno = qor::E_INVAL;
        return tr.ret<void *>(nullptr);
    }
    if (size >= qor::MEM_MAX_REQUEST || injected_failure()) {
        qor_errno = qor::E_NOMEM;
        return tr.ret<void *>(nullptr);
    }
    MemHold hold;
    // The smallest area more than twice the request first, then each larger one.
    for (int i = 0; i < qor::MEM_HEAP_AREAS; ++i) {
        area_entry &entry = mem_heap_tbl[i];
        if (entry.size <= 2 * size) continue;
        mem_area_t *area = create_area(entry);
        if (area == nullptr) {
            qor_errno = qor::E_NOMEM;
            return tr.ret<void *>(nullptr);
        }
        if (void *block = _mem_alloc(area, size, i, 0)) return tr.ret(block);
    }
    qor_errno = qor::E_NOMEM;
    return tr.ret<void *>(nullptr);
}

// Zeroes exactly size bytes, not the rounded block.
void *qor_zalloc(long size) {
    qor::Trace tr(M_SKL, "qor_zalloc");
    QOR_NOTE(tr, qor::LV_C, "size = %ld\n", size);
    void *block = qor_malloc(size);
    if (block != nullptr) std::memset(block, 0, static_cast<size_t>(size));
    return tr.ret(block);
}

// The rounded payload size of a used block, read from its negated s_size.
MEM_NO_ASAN static long block_size(void *pt) {
    return -static_cast<long>(block_of(pt)->s_size);
}

// Always moves the data: a new block is taken first, the smaller of the old rounded size and the
// new size is copied, and then the old block is freed. If the allocation fails, the old block is
// left untouched and null is returned.
void *qor_realloc(void *pt, long size) {
    qor::Trace tr(M_SKL, "qor_realloc");
    QOR_NOTE(tr, qor::LV_C, "pt = %#lx, size = %ld\n", reinterpret_cast<unsigned long>(pt), size);
    void *block = qor_malloc(size);
    if (block == nullptr) return tr.ret(block);
    const long old_size = block_size(pt);
    std::memcpy(block, pt, static_cast<size_t>(old_size < size ? old_size : size));
    qor_free(pt);
    return tr.ret(block);
}

// The type held in w0 of a used block: the heap area index for qor_malloc blocks, 0 for pool
// blocks.
MEM_NO_ASAN static int block_type(void *pt) {
    return block_of(pt)->w0;
}

// Frees into the heap area that the block's type names, under the hold; a type that names no
// created area is ignored.
void qor_free(void *pt) {
    qor::Trace tr(M_SKL, "qor_free");
    QOR_NOTE(tr, qor::LV_C, "pt = %#lx\n", reinterpret_cast<unsigned long>(pt));
    MemHold hold;
    if (mem_area_t *area = _mem_heap_area(block_type(pt))) _mem_free(area, pt, 0);
    tr.ret();
}

// Only pool 0 exists. The first call on a thread maps MEM_POOL_SIZE bytes, and every call, the
// first included, lays the area out afresh, so all earlier pool blocks are dropped at once.
int zt_pool_init(int index) {
    qor::Trace tr(M_SKL, "zt_pool_init");
    if (index != 0) return tr.ret(-1);
    MemHold hold;
    area_entry &entry = mem_pool.entry;
    if (entry.area == nullptr) {
        void *base = area_memory(entry.size);
        if (base == nullptr) {
            qor_errno = qor::E_NOMEM;
            return tr.ret(-1);
        }
        entry.area = static_cast<mem_area_t *>(base);
    }
    if (_mem_init_area(entry.area, entry.size) == 0) {
        qor_errno = qor::E_NOMEM;
        return tr.ret(-1);
    }
    return tr.ret(0);
}

void *zt_pool_malloc(int index, long size) {
    qor::Trace tr(M_SKL, "zt_pool_malloc");
    if (index != 0) return tr.ret<void *>(nullptr);
    if (size <= 0) {
        qor_errno = qor::E_INVAL;
        return tr.ret<void *>(nullptr);
    }
    mem_area_t *pool = mem_pool.entry.area;
    if (pool == nullptr) {
        qor_errno = qor::E_NOMEM;
        return tr.ret<void *>(nullptr);
    }
    // An injected failure returns null just as a full pool does, without setting qor_errno.
    if (injected_failure()) return tr.ret<void *>(nullptr);
    MemHold hold;
    return tr.ret(_mem_alloc(pool, size, 0, 0));  // a full pool leaves qor_errno alone
}

void *zt_pool_zalloc(int index, long size) {
    qor::Trace tr(M_SKL, "zt_pool_zalloc");
    QOR_NOTE(tr, qor::LV_C, "size = %ld\n", size);
    void *block = zt_pool_malloc(index, size);
    if (block != nullptr) std::memset(block, 0, static_cast<size_t>(size));
    return tr.ret(block);
}

// Always returns 0; a block whose type is not 0, or a call on a thread with no pool, changes
// nothing.
int zt_pool_free(void *pt) {
    qor::Trace tr(M_SKL, "zt_pool_free");
    QOR_NOTE(tr, qor::LV_C, "pt = %#lx\n", reinterpret_cast<unsigned long>(pt));
    MemHold hold;
    if (block_type(pt) == 0 && mem_pool.entry.area != nullptr) {
        _mem_free(mem_pool.entry.area, pt, 0);
    }
    return tr.ret(0);
}

// Free payload bytes of pool 0 (command 3), or -1 without a pool; a 1 MiB pool's count fits in an
// int.
int zt_pool_mem_free(int index) {
    qor::Trace tr(M_SKL, "zt_pool_mem_free");
    if (index != 0 || mem_pool.entry.area == nullptr) return tr.ret(-1);
    return tr.ret(static_cast<int>(_mem_cntl(mem_pool.entry.area, 3)));
}

// Used payload bytes of pool 0 (command 6), or -1 without a pool.
int zt_pool_mem_alloc(int index) {
    qor::Trace tr(M_SKL, "zt_pool_mem_alloc");
    if (index != 0 || mem_pool.entry.area == nullptr) return tr.ret(-1);
    return tr.ret(static_cast<int>(_mem_cntl(mem_pool.entry.area, 6)));
}

// Used payload bytes of one heap area, or -1 when that area does not exist yet.
long mem_halloc(int index) {
    qor::Trace tr(M_SKL, "mem_halloc");
    mem_area_t *area = _mem_heap_area(index);
    return tr.ret(area == nullptr ? -1L : _mem_cntl(area, 6));
}

// Free payload bytes of one heap area, or -1 when that area does not exist yet.
long mem_hfree(int index) {
    qor::Trace tr(M_SKL, "mem_hfree");
    mem_area_t *area = _mem_heap_area(index);
    return tr.ret(area == nullptr ? -1L : _mem_cntl(area, 3));
}

// Sums the used payload bytes over every created heap area.
long _qor_debug_halloc() {
    qor::Trace tr(M_SKL, "_qor_debug_halloc");
    long total = 0;
    for (int i = 0; i < qor::MEM_HEAP_AREAS; ++i) {
        if (mem_area_t *area = _mem_heap_area(i)) total += _mem_cntl(area, 6);
    }
    return tr.ret(total);
}

// Sums h_free over every created heap area.
long _qor_debug_hcntl() {
    qor::Trace tr(M_SKL, "_qor_debug_hcntl");
    long total = 0;
    for (int i = 0; i < qor::MEM_HEAP_AREAS; ++i) {
        if (mem_area_t *area = _mem_heap_area(i)) total += _mem_cntl(area, 3);
    }
    return tr.ret(total);
}

// Prints the area header and the 32 histogram counts, then every block in address order, then the
// free list in list order. Free blocks show their list links and used blocks their type and link
// count.
MEM_NO_ASAN void _qor_heap_dump(mem_area_t *area) {
    qor::Trace tr(M_SKL, "_qor_heap_dump");
    auto addr = [](const void *p) { return reinterpret_cast<unsigned long>(p); };
    QOR_NOTE(tr, qor::LV_A, "### heap dump(_zheap=0x%lx,h_last=0x%lx,h_free=%d) ###\n", addr(area),
             addr(area->h_last), area->h_free);
    for (int i = 0; i < 32; ++i) QOR_NOTE(tr, qor::LV_A, "[%d-%d]\n", i, area->hist[i]);
    QOR_NOTE(tr, qor::LV_A, "\n=== chain list ===\n");
    int n = 0;
    for (mem_block_t *b = mem_at(area, sizeof(mem_area_t)); b != area->h_last;
         b = next_physical(b), ++n) {
        const void *before = b->s_frwd != 0 ? mem_at(area, b->s_frwd) : nullptr;
        QOR_NOTE(tr, qor::LV_A, "<%d(0x%lx):s_frwd=0x%lx,s_size=%d,", n, addr(b), addr(before),
                 b->s_size);
        if (b->s_size >= 0) {
            QOR_NOTE(tr, qor::LV_A, "f_next=0x%lx,f_prev=0x%lx>\n", addr(mem_at(area, b->w0)),
                     addr(mem_at(area, b->w1)));
        } else {
            QOR_NOTE(tr, qor::LV_A, "d_type=%d,d_link=%d>\n", b->w0, b->w1);
        }
    }
    QOR_NOTE(tr, qor::LV_A, "=== freelist ===\n");
    n = 0;
    for (mem_block_t *b = free_first(area); b != &area->head; b = mem_at(area, b->w0), ++n) {
        const void *before = b->s_frwd != 0 ? mem_at(area, b->s_frwd) : nullptr;
        QOR_NOTE(tr, qor::LV_A, "<%d(0x%lx):f_next=0x%lx,f_prev=0x%lx,s_frwd=0x%lx,s_size=%d>\n", n,
                 addr(b), addr(mem_at(area, b->w0)), addr(mem_at(area, b->w1)), addr(before),
                 b->s_size);
    }
    tr.ret();
}

// Dumps each created heap area in index order.
void _qor_debug_hdump() {
    qor::Trace tr(M_SKL, "_qor_debug_hdump");
    for (int i = 0; i < qor::MEM_HEAP_AREAS; ++i) {
        if (mem_area_t *area = _mem_heap_area(i)) {
            QOR_NOTE(tr, qor::LV_A, "####### index ######-->>  %d\n", i);
            _qor_heap_dump(area);
        }
    }
    tr.ret();
}
