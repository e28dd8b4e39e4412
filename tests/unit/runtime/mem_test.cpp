// The area allocator, the heap and memory pool 0.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/qor.h"
#include "runtime/skl_mem.h"
#include "test_support.h"

namespace {

// The arena is 16-byte aligned because _mem_init_area returns 0 for a base off that alignment, as
// the misaligned-base test below shows.
constexpr long kArea = 4096;
// The tests below fix the layout of the 192 bytes: the first payload sits at arena + 176, which is
// 160 for the area header plus 16 for the block header, and the last 16 bytes are the sentinel.
// That leaves 4096 - 192 = 3904 payload bytes.
constexpr long kFreshPayload = kArea - 192;  // area header, first block header, sentinel
alignas(16) char arena[2 * kArea];

// Each call re-initialises the same shared arena, so every test starts from one free block
// whatever earlier tests left in it.
mem_area_t *fresh_area() {
    EXPECT_EQ(_mem_init_area(arena, kArea), kFreshPayload);
    return reinterpret_cast<mem_area_t *>(arena);
}

// The helper names are taken on trust from the tests. On a fresh area, commands 3 and 5 both
// report the whole payload and command 4 reports 1. Command 6 reports the payload currently
// allocated.
long h_free(mem_area_t *a) {
    return _mem_cntl(a, 3);
}
long free_blocks(mem_area_t *a) {
    return _mem_cntl(a, 4);
}
long largest_free(mem_area_t *a) {
    return _mem_cntl(a, 5);
}

TEST(AreaTest, FreshAreaIsOneFreeBlock) {
    mem_area_t *a = fresh_area();
    EXPECT_EQ(h_free(a), kFreshPayload);
    EXPECT_EQ(free_blocks(a), 1);
    EXPECT_EQ(largest_free(a), kFreshPayload);
    // A fresh area has nothing allocated, so command 6 reports 0.
    EXPECT_EQ(_mem_cntl(a, 6), 0);
}

TEST(AreaTest, RefusesMisalignedBaseOrTooSmallSize) {
    EXPECT_EQ(_mem_init_area(arena + 4, kArea), 0);
    // 192 bytes leave no payload after the fixed overhead, so the area is refused. 208 bytes leave
    // 16 bytes of payload, which is what the call returns.
    EXPECT_EQ(_mem_init_area(arena, 192), 0);
    EXPECT_EQ(_mem_init_area(arena, 208), 16);
}

// Mode 0 splits from the front of the free block. A 1-byte request costs 32: 16 bytes of payload
// after rounding plus 16 for the new header. A 100-byte request rounds to 112 and costs 128.
TEST(AreaTest, FrontFitCarvesFromTheStartAndRoundsTo16) {
    mem_area_t *a = fresh_area();
    char *p1 = static_cast<char *>(_mem_alloc(a, 1, 0, 0));
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1, arena + 176);
    EXPECT_EQ(h_free(a), kFreshPayload - 32);
    char *p2 = static_cast<char *>(_mem_alloc(a, 100, 0, 0));
    EXPECT_EQ(p2, p1 + 16 + 16);
    EXPECT_EQ(h_free(a), kFreshPayload - 32 - 128);
    EXPECT_EQ(_mem_cntl(a, 6), 16 + 112);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p2) % 16, 0u);
}

// Mode 1 carves just below the 16-byte sentinel. The front block stays whole but smaller, so the
// free count is still 1.
TEST(AreaTest, BackFitCarvesFromTheEnd) {
    mem_area_t *a = fresh_area();
    char *p = static_cast<char *>(_mem_alloc(a, 16, 0, 1));
    EXPECT_EQ(p, arena + kArea - 16 - 16);
    EXPECT_EQ(free_blocks(a), 1);
    EXPECT_EQ(largest_free(a), kFreshPayload - 32);
    _mem_free(a, p, 1);
    EXPECT_EQ(largest_free(a), kFreshPayload);
}

// Splitting must leave at least a 16-byte header for the remainder, so a request for the full 3904
// bytes fails. A request for 3888 bytes leaves a remainder with no payload.
TEST(AreaTest, ExactFitIsPassedOverAndABareHeaderStaysFree) {
    mem_area_t *a = fresh_area();
    EXPECT_EQ(_mem_alloc(a, kFreshPayload, 0, 0), nullptr);  // no room for the remainder
    void *all = _mem_alloc(a, kFreshPayload - 16, 0, 0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(h_free(a), 0);
    EXPECT_EQ(free_blocks(a), 1);  // the remainder: a header with no payload
    EXPECT_EQ(largest_free(a), 0);
    EXPECT_EQ(_mem_alloc(a, 1, 0, 0), nullptr);
    _mem_free(a, all, 0);
    EXPECT_EQ(h_free(a), kFreshPayload);
    EXPECT_EQ(free_blocks(a), 1);
}

// Sizes of zero or less and modes other than 0 and 1 are refused, and a refused call takes nothing
// from the area.
TEST(AreaTest, RefusesBadSizesAndModes) {
    mem_area_t *a = fresh_area();
    EXPECT_EQ(_mem_alloc(a, 0, 0, 0), nullptr);
    EXPECT_EQ(_mem_alloc(a, -16, 0, 0), nullptr);
    EXPECT_EQ(_mem_alloc(a, 16, 0, 2), nullptr);
    EXPECT_EQ(h_free(a), kFreshPayload);
}

// After _mem_link, the first free only drops a reference: command 6 still counts the 32 bytes. The
// second free returns the block.
TEST(AreaTest, LinkedBlockTakesOneMoreFree) {
    mem_area_t *a = fresh_area();
    void *p = _mem_alloc(a, 32, 0, 0);
    _mem_link(p);
    _mem_free(a, p, 0);
    EXPECT_EQ(_mem_cntl(a, 6), 32);
    _mem_free(a, p, 0);
    EXPECT_EQ(_mem_cntl(a, 6), 0);
    EXPECT_EQ(h_free(a), kFreshPayload);
}

// Three adjacent blocks freed in every order merge back into one free block.
class CoalesceTest : public testing::TestWithParam<std::array<int, 3>> {};

// Each 48-byte block costs 64 with its header. The last allocation takes all but 16 bytes of the
// rest, leaving a bare header at the end. Once merged, the three blocks give 3*48 + 2*16 = 176,
// because two of the three headers become payload.
TEST_P(CoalesceTest, FreeingAdjacentBlocksInAnyOrderLeavesOneBlock) {
    mem_area_t *a = fresh_area();
    void *blocks[3];
    for (void *&b : blocks) b = _mem_alloc(a, 48, 0, 0);
    void *rest = _mem_alloc(a, kFreshPayload - 3 * 64 - 16, 0, 0);  // fills the area
    ASSERT_NE(rest, nullptr);
    for (int i : GetParam()) _mem_free(a, blocks[i], 0);
    EXPECT_EQ(free_blocks(a), 2);  // the three merged, and the bare remainder at the end
    EXPECT_EQ(largest_free(a), 3 * 48 + 2 * 16);
    EXPECT_EQ(h_free(a), 3 * 48 + 2 * 16);
    _mem_free(a, rest, 0);
    EXPECT_EQ(free_blocks(a), 1);
    EXPECT_EQ(h_free(a), kFreshPayload);
    // Everything is usable again as one block.
    EXPECT_NE(_mem_alloc(a, kFreshPayload - 16, 0, 0), nullptr);
}

// The six orders cover freeing a block next to a free neighbour on the left, on the right and on
// both sides.
INSTANTIATE_TEST_SUITE_P(AllOrders, CoalesceTest,
                         testing::Values(std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 1},
                                         std::array<int, 3>{1, 0, 2}, std::array<int, 3>{1, 2, 0},
                                         std::array<int, 3>{2, 0, 1}, std::array<int, 3>{2, 1, 0}));

// Non-positive sizes fail with E_INVAL.
TEST(HeapTest, RefusesSizesNotAboveZero) {
    for (long size : {0L, -1L, -(1L << 40)}) {
        qor_errno = 0;
        EXPECT_EQ(qor_malloc(size), nullptr);
        EXPECT_EQ(qor_errno, qor::E_INVAL);
    }
}

// Requests at or above 256 MiB fail with E_NOMEM rather than E_INVAL. Afterwards mem_halloc(9)
// still reports -1.
TEST(HeapTest, RefusesRequestsOf256MiBOrMoreAtOnce) {
    for (long size : {256L << 20, 1L << 40}) {
        qor_errno = 0;
        EXPECT_EQ(qor_malloc(size), nullptr);
        EXPECT_EQ(qor_errno, qor::E_NOMEM);
    }
    EXPECT_EQ(mem_halloc(9), -1);  // nothing was created for them
}

// Heap areas live as long as the process: the tests that need them not created yet, or
// empty, run in a fresh process.
TEST(HeapTest, FirstSmallBlockCreatesTheOneMiBArea) {
    // mem_halloc reports -1 for an area that does not exist yet. A 1-byte block costs 32 bytes of
    // area 0's 1048576 - 192 payload, of which mem_halloc counts the 16 payload bytes.
    ZT_IN_FRESH_PROCESS({
        EXPECT_EQ(mem_halloc(0), -1);
        void *p = qor_malloc(1);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(mem_hfree(0), (1L << 20) - 192 - 32);
        EXPECT_EQ(mem_halloc(0), 16);
        qor_free(p);
        EXPECT_EQ(mem_hfree(0), (1L << 20) - 192);
    });
}

// Twice 600000 is 1200000, which is more than area 0's 1048576 bytes, so area 0 is skipped and
// area 1 serves the request. Indices 3, 10 and -1 report -1.
TEST(HeapTest, LargeRequestSkipsAreasNotMoreThanTwiceItsSize) {
    ZT_IN_FRESH_PROCESS({
        EXPECT_NE(qor_malloc(600000), nullptr);
        EXPECT_EQ(mem_halloc(0), -1);
        EXPECT_EQ(mem_halloc(1), 600000);
        EXPECT_EQ(mem_halloc(3), -1);
        EXPECT_EQ(_qor_debug_halloc(), 600000);
        EXPECT_EQ(mem_halloc(10), -1);
        EXPECT_EQ(mem_halloc(-1), -1);
    });
}

// Area 0 holds 1048384 payload bytes. Three blocks cost 3*(300000 + 16) = 900048, which leaves
// 148336, too little for a fourth.
TEST(HeapTest, FullAreaOverflowsIntoTheNextLargerOne) {
    // Areas 0 and 1 serve 300000 bytes; three fill area 0 (1 MiB), the fourth goes on.
    ZT_IN_FRESH_PROCESS({
        for (int i = 0; i < 4; ++i) EXPECT_NE(qor_malloc(300000), nullptr);
        EXPECT_EQ(mem_halloc(0), 3 * 300000);
        EXPECT_EQ(mem_halloc(1), 300000);
    });
}

// The block is filled with 0xab and freed before the zalloc, so the zeros checked next come from
// zalloc itself even if the memory is reused. realloc keeps the first 10 bytes when growing and
// the first 4 when shrinking.
TEST(HeapTest, ZallocZeroesAndReallocKeepsContents) {
    auto *p = static_cast<unsigned char *>(qor_malloc(64));
    std::memset(p, 0xab, 64);
    qor_free(p);
    auto *z = static_cast<unsigned char *>(qor_zalloc(64));
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 64, [](unsigned char c) { return c == 0; }));
    std::memcpy(z, "0123456789", 10);
    auto *r = static_cast<char *>(qor_realloc(z, 4000));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r, 10), "0123456789");
    auto *s = static_cast<char *>(qor_realloc(r, 4));
    EXPECT_EQ(std::string(s, 4), "0123");
    qor_free(s);
    EXPECT_EQ(qor_zalloc(0), nullptr);
}

// Every index other than 0 is refused. mem_alloc(0) is -1 until zt_pool_init(0) runs.
TEST(PoolTest, OnlyIndexZeroExists) {
    ZT_IN_FRESH_PROCESS({
        EXPECT_EQ(zt_pool_init(1), -1);
        EXPECT_EQ(zt_pool_malloc(1, 16), nullptr);
        EXPECT_EQ(zt_pool_mem_free(1), -1);
        EXPECT_EQ(zt_pool_mem_alloc(0), -1);  // not created yet
    });
}

TEST(PoolTest, AllocationBeforeInitFailsWithNoMemory) {
    ZT_IN_FRESH_PROCESS({
        qor_errno = 0;
        EXPECT_EQ(zt_pool_malloc(0, 16), nullptr);
        EXPECT_EQ(qor_errno, qor::E_NOMEM);
    });
}

// Each 1000-byte zalloc is counted as 1008, rounded up to 16. Calling zt_pool_init(0) again resets
// both counters to their fresh values.
TEST(PoolTest, InitMakesTheWholePoolFreeAgain) {
    ASSERT_EQ(zt_pool_init(0), 0);
    const int fresh = zt_pool_mem_free(0);
    EXPECT_EQ(fresh, (1 << 20) - 192);
    for (int i = 0; i < 100; ++i) ASSERT_NE(zt_pool_zalloc(0, 1000), nullptr);
    EXPECT_EQ(zt_pool_mem_alloc(0), 100 * 1008);
    ASSERT_EQ(zt_pool_init(0), 0);
    EXPECT_EQ(zt_pool_mem_free(0), fresh);
    EXPECT_EQ(zt_pool_mem_alloc(0), 0);
}

// Allocating payload minus 16 fills the pool, leaving only a bare header. A full pool returns null
// without touching qor_errno (1234 survives), whereas a size of 0 sets E_INVAL.
TEST(PoolTest, FullPoolReturnsNullWithoutCode) {
    ASSERT_EQ(zt_pool_init(0), 0);
    void *all = zt_pool_malloc(0, (1 << 20) - 192 - 16);
    ASSERT_NE(all, nullptr);
    qor_errno = 1234;
    EXPECT_EQ(zt_pool_malloc(0, 16), nullptr);
    EXPECT_EQ(qor_errno, 1234);
    EXPECT_EQ(zt_pool_free(all), 0);
    EXPECT_NE(zt_pool_malloc(0, 16), nullptr);
    EXPECT_EQ(zt_pool_malloc(0, 0), nullptr);
    EXPECT_EQ(qor_errno, qor::E_INVAL);
}

// A thread's pool is unmapped when its thread ends; memory mapped later at the same
// address belongs to someone else and must be usable (under the sanitizer: not poisoned).
TEST(PoolTest, AddressesOfAnEndedThreadsPoolAreFreeForOthers) {
    char *freed = nullptr;
    std::thread([&freed] {
        ASSERT_EQ(zt_pool_init(0), 0);
        freed = static_cast<char *>(zt_pool_malloc(0, 64));
        ASSERT_NE(freed, nullptr);
        ASSERT_EQ(zt_pool_free(freed), 0);
    }).join();
    ASSERT_NE(freed, nullptr);
    const long page = sysconf(_SC_PAGESIZE);
    // Masking with ~(page - 1) rounds down to the page start. For example, with 4096-byte pages
    // 0x7f001234 becomes 0x7f001000.
    char *at = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(freed) & ~(page - 1));
    // MAP_FIXED_NOREPLACE fails while anything is still mapped at that address, so success shows
    // the thread's pool is no longer mapped there.
    void *again = mmap(at, static_cast<size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (again == MAP_FAILED) GTEST_SKIP() << "the address was taken again meanwhile";
    ASSERT_EQ(again, at);
    std::memset(freed, 'x', 64);
    EXPECT_EQ(freed[63], 'x');
    munmap(again, static_cast<size_t>(page));
}

// The dump must show h_free=1048352, which is 1048384 minus 32 for the 16-byte block and its
// header.
TEST(HeapDumpTest, DumpsAreasBlocksAndFreeList) {
    ZT_IN_FRESH_PROCESS({
        zt_test::TempDir dir;
        dbg_fp = std::fopen(dir.file("dump").c_str(), "w");
        EXPECT_NE(dbg_fp, nullptr);
        dbg_tbl[M_SKL] = qor::LV_A;
        void *p = qor_malloc(16);
        _qor_debug_hdump();
        qor_free(p);
        _dbg_term();
        const std::string text = zt_test::read_file(dir.file("dump"));
        for (const char *expected :
             {"####### index ######-->>  0\n", "### heap dump(_zheap=0x", ",h_free=1048352) ###\n",
              "[4-1]\n", "\n=== chain list ===\n", "<0(0x", ",s_size=-16,", "d_type=0,d_link=1>\n",
              "=== freelist ===\n", ",s_size=1048352>\n"}) {
            EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
        }
    });
}

#if defined(__SANITIZE_ADDRESS__)
// Our heap is invisible to the sanitizer unless the allocator poisons it.
TEST(HeapSanitizerDeathTest, WriteIntoTheNextHeaderIsCaught) {
    // p[16] is the first byte past the 16-byte payload, which is the next block's header.
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(qor_malloc(16));
            p[16] = 1;
        },
        "use-after-poison");
}

TEST(HeapSanitizerDeathTest, UseAfterFreeIsCaught) {
    EXPECT_DEATH(
        {
            auto *p = static_cast<volatile char *>(qor_malloc(64));
            qor_free(const_cast<char *>(p));
            p[0] = 1;
        },
        "use-after-poison");
}
#endif

}  // namespace
