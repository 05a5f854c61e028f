// The memory pool: block sizes, rounding, search order and the oversized-request abort.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "utils.h"

namespace {

constexpr std::size_t header_bytes = sizeof(memblk_block);

// Frees the pool however a test ends.
struct pool_guard {
    memblk pool = nullptr;
    ~pool_guard() { memblk_free(&pool); }
};

std::size_t block_bytes(const memblk_block* block) {
    return block->capacity + header_bytes;
}

unsigned char* block_area(memblk_block* block) {
    return reinterpret_cast<unsigned char*>(block) + header_bytes;
}

} // namespace

TEST(MemblkAlloc, FirstRequestOnEmptyPoolGetsBlockOfSmallestFittingSize) {
    struct sizing {
        std::size_t request;
        std::size_t taken;       // after rounding to 4
        std::size_t block_bytes; // size of the block made for it
    };
    const std::vector<sizing> cases = {
        {0, 0, 4096},
        {1, 4, 4096},
        {4, 4, 4096},
        {5, 8, 4096},
        {4096 - header_bytes - 3, 4096 - header_bytes, 4096},
        {4096 - header_bytes, 4096 - header_bytes, 4096},
        {4096 - header_bytes + 1, 4096 - header_bytes + 4, 8192},
        {4096 - header_bytes + 4, 4096 - header_bytes + 4, 8192},
        {8192 - header_bytes, 8192 - header_bytes, 8192},
        {8192 - header_bytes + 4, 8192 - header_bytes + 4, 16384},
        {65536 - header_bytes, 65536 - header_bytes, 65536},
        {65536 - header_bytes + 4, 65536 - header_bytes + 4, 131072},
        {65525, 65528, 131072},
        {65528, 65528, 131072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        pool_guard g;
        void* piece = memblk_alloc(&g.pool, c.request);
        ASSERT_NE(piece, nullptr);
        ASSERT_NE(g.pool, nullptr);
        EXPECT_EQ(g.pool->next, nullptr);
        EXPECT_EQ(block_bytes(g.pool), c.block_bytes);
        EXPECT_EQ(g.pool->capacity - g.pool->free, c.taken);
        EXPECT_EQ(piece, block_area(g.pool));
    }
}

TEST(MemblkAlloc, PiecesFollowEachOtherAndAreZeroFilled) {
    pool_guard g;
    auto* a = static_cast<unsigned char*>(memblk_alloc(&g.pool, 1));
    auto* b = static_cast<unsigned char*>(memblk_alloc(&g.pool, 10));
    auto* c = static_cast<unsigned char*>(memblk_alloc(&g.pool, 4));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b, a + 4);
    EXPECT_EQ(c, b + 12);
    EXPECT_EQ(g.pool->capacity - g.pool->free, 20u);
    EXPECT_EQ(g.pool->next, nullptr);
    // The whole usable area was zeroed when the block was made, not only what was asked for.
    for (std::size_t i = 0; i < g.pool->capacity; ++i)
        ASSERT_EQ(block_area(g.pool)[i], 0) << i;
}

TEST(MemblkAlloc, SearchStartsAtNewestBlockAndFallsBackToOlderOnes) {
    pool_guard g;
    // Leave 100 bytes free in the first block.
    ASSERT_NE(memblk_alloc(&g.pool, 4096 - header_bytes - 100), nullptr);
    memblk_block* first = g.pool;
    ASSERT_EQ(first->free, 100u);
    // Too big for the leftover: a new block goes to the head of the chain.
    ASSERT_NE(memblk_alloc(&g.pool, 4000), nullptr);
    memblk_block* second = g.pool;
    ASSERT_NE(second, first);
    EXPECT_EQ(second->next, first);
    std::size_t second_free = second->free;
    ASSERT_GE(second_free, 40u);
    ASSERT_LT(second_free, 100u);
    // Fits both blocks: the newest serves it.
    void* p = memblk_alloc(&g.pool, 40);
    EXPECT_EQ(p, block_area(second) + (second->capacity - second_free));
    EXPECT_EQ(second->free, second_free - 40);
    EXPECT_EQ(first->free, 100u);
    // Fits only the older block: it is served there and no block is added.
    void* q = memblk_alloc(&g.pool, 100);
    EXPECT_EQ(q, block_area(first) + (first->capacity - 100));
    EXPECT_EQ(first->free, 0u);
    EXPECT_EQ(g.pool, second);
    EXPECT_EQ(second->next, first);
    EXPECT_EQ(first->next, nullptr);
}

TEST(MemblkAlloc, NullPoolGivesNull) {
    EXPECT_EQ(memblk_alloc(nullptr, 4), nullptr);
}

TEST(MemblkFree, ReleasesWholeChainAndClearsPoolWord) {
    pool_guard g;
    for (int i = 0; i < 5; ++i)
        ASSERT_NE(memblk_alloc(&g.pool, 3000), nullptr);
    int blocks = 0;
    for (memblk_block* b = g.pool; b != nullptr; b = b->next)
        ++blocks;
    EXPECT_EQ(blocks, 5);
    memblk_free(&g.pool);
    EXPECT_EQ(g.pool, nullptr);
    // An emptied pool starts over with a fresh block.
    ASSERT_NE(memblk_alloc(&g.pool, 4), nullptr);
    EXPECT_EQ(g.pool->next, nullptr);
}

TEST(MemblkAllocDeathTest, RequestAboveLimitLogsAndAborts) {
    // 65529 rounds to 65532, and the log shows the rounded size.
    EXPECT_DEATH(
        {
            memblk pool = nullptr;
            (void)memblk_alloc(&pool, 65529);
        },
        "  memblk_alloc\\(\\): utils\\.cpp: [0-9]+: requested block size exceeds the maximun "
        "limit\\(65528\\): 65532\n");
}
