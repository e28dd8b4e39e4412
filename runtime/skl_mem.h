// The area allocator behind the heap and memory pool 0 (runtime-internal).
//
// An area is one mapping: a 160-byte header, then blocks without gaps, ended by a used
// sentinel.  Every block has a 16-byte header holding 32-bit offsets within its area, so
// that headers stay 16 bytes on 64-bit hosts and payloads stay 16-byte aligned.
#pragma once

#include <cstdint>

#include "runtime/qor.h"

struct mem_block_t {
    int32_t w0;       // free: f_next (offset of the next free block) / used: d_type
    int32_t w1;       // free: f_prev (offset of the previous free block) / used: d_link
    uint32_t s_frwd;  // offset of the block physically before, 0 for the first block
    int32_t s_size;   // payload size: >= 0 free, negated when used
};
static_assert(sizeof(mem_block_t) == 16);

struct mem_area_t {
    mem_block_t *h_last;  // the end sentinel
    int32_t h_free;       // free payload bytes, including headers merged into payload
    mem_block_t head;     // free-list head: w0/w1 link the free blocks in a circle
    int32_t flags;        // bit 0: the size histogram is counted
    int32_t hist[32];     // allocations by the highest set bit of their rounded size
};
static_assert(sizeof(mem_area_t) == 160);

namespace qor {
constexpr long MEM_HEADER = 16;
constexpr long MEM_AREA_HEADER = static_cast<long>(sizeof(mem_area_t));
constexpr long MEM_ALIGN = 16;
constexpr long MEM_MAX_REQUEST = 256L << 20;  // a request this large fails at once
constexpr int MEM_HEAP_AREAS = 10;
constexpr long MEM_POOL_SIZE = 1L << 20;

inline mem_block_t *mem_at(mem_area_t *area, uint32_t offset) {
    return reinterpret_cast<mem_block_t *>(reinterpret_cast<char *>(area) + offset);
}
inline uint32_t mem_offset(mem_area_t *area, const void *p) {
    return static_cast<uint32_t>(static_cast<const char *>(p) - reinterpret_cast<char *>(area));
}
}  // namespace qor

// Lays out an area; result: the first block's payload size, or 0.
long _mem_init_area(void *base, long size);
void *_mem_alloc(mem_area_t *area, long size, int type, int mode);
void _mem_free(mem_area_t *area, void *pt, int mode);
void _mem_link(void *pt);
long _mem_cntl(mem_area_t *area, int command);
// The heap area of one type (index), null until created.
mem_area_t *_mem_heap_area(int index);

namespace qor {
// Failure injection for tests: the n-th heap or pool allocation from now fails as if memory
// had run out (the heap with "no memory", the pool as a full pool); 0 turns it off.
void mem_fail_nth(long n);
// Whether the failure chosen by the last mem_fail_nth has happened.
bool mem_fail_happened();
}  // namespace qor
