// The memory pool behind the typed list: blocks of 2^n bytes (4096 at least), carved upward and
// released only all together.
#pragma once

#include <cstddef>

// Block header: three words.
struct memblk_block {
    memblk_block* next;   // next (older) block of the chain
    std::size_t capacity; // block size less this header
    std::size_t free;     // bytes still free
};

// A pool is one pointer word: the newest block, or null.
using memblk = memblk_block*;

constexpr std::size_t memblk_min_block_bytes = 4096;
constexpr std::size_t memblk_max_request_bytes = 65528;

// Zero-filled piece of size (rounded up to 4) bytes from the pool; null for a null pool or when
// the system has no memory. A rounded size above 65528 is a programming error: logged, then
// abort().
[[nodiscard]] void* memblk_alloc(memblk* pool, std::size_t size);
// Releases every block of the pool and sets it to null.
void memblk_free(memblk* pool);
