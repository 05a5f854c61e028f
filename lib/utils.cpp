#include "utils.h"

#include <cstdint>
#include <cstdlib>

#include "log.h"

namespace {

constexpr std::size_t memblk_piece_align_bytes = 4;

// Rounds up to the piece granularity; a size too close to SIZE_MAX to round is left alone, as it
// is far above the limit and only reaches the log line.
std::size_t memblk_round(std::size_t size) {
    if (size > SIZE_MAX - (memblk_piece_align_bytes - 1)) return size;
    return (size + memblk_piece_align_bytes - 1) & ~(memblk_piece_align_bytes - 1);
}

// Smallest power of two, not below the minimum block, that holds the header and size bytes.
// size is at most memblk_max_request_bytes here, so the doubling cannot overflow.
std::size_t memblk_block_bytes(std::size_t size) {
    std::size_t bytes = memblk_min_block_bytes;
    while (bytes - sizeof(memblk_block) < size)
        bytes *= 2;
    return bytes;
}

unsigned char* memblk_area(memblk_block* block) {
    return reinterpret_cast<unsigned char*>(block) + sizeof(memblk_block);
}

} // namespace

void* memblk_alloc(memblk* pool, std::size_t size) {
    if (pool == nullptr) return nullptr;
    size = memblk_round(size);
    if (size > memblk_max_request_bytes) {
        LOG("requested block size exceeds the maximun limit(%d): %d",
            static_cast<int>(memblk_max_request_bytes), static_cast<int>(size));
        std::abort();
    }
    // Newest first: the head block is the one most likely to have room left.
    for (memblk_block* block = *pool; block != nullptr; block = block->next) {
        if (block->free >= size) {
            void* piece = memblk_area(block) + (block->capacity - block->free);
            block->free -= size;
            return piece;
        }
    }
    std::size_t bytes = memblk_block_bytes(size);
    auto* block = static_cast<memblk_block*>(std::calloc(1, bytes));
    if (block == nullptr) return nullptr;
    block->next = *pool;
    block->capacity = bytes - sizeof(memblk_block);
    block->free = block->capacity - size;
    *pool = block;
    return memblk_area(block);
}

void memblk_free(memblk* pool) {
    if (pool == nullptr) return;
    // The pool word itself may live inside one of the blocks (a list record carved from its own
    // pool), so it is cleared before any block goes and never touched afterwards.
    memblk_block* block = *pool;
    *pool = nullptr;
    while (block != nullptr) {
        memblk_block* next = block->next;
        std::free(block);
        block = next;
    }
}
