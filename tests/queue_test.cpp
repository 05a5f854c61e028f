// The byte ring: capacity, order across the wrap, overflow counting and clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "queue.h"

// Each test builds its own Queue over storage it owns, so no state passes between tests and they
// can run in any order. Bytes go in through QueueInput or QueueInputBytes and come out through
// QueueOutput, while the tests also read the fields in, out, size and overflow directly, so an
// index left wrong is caught even when the bytes still come out right. A full queue refuses new
// bytes and counts them in overflow instead of replacing old ones.
TEST(Queue, FullQueueDropsAndCountsUpTo255) {
    constexpr int capacity = 512;
    std::array<uint8_t, capacity> storage{};
    Queue q;
    QueueCreate(&q, storage.data(), capacity);
    // Multiplying by 7 runs through all 256 byte values before repeating, so a byte lost or moved
    // by a few slots shows up in the read-back below.
    for (int i = 0; i < capacity; ++i)
        QueueInput(&q, static_cast<uint8_t>(i * 7));
    EXPECT_EQ(QueueSize(&q), capacity);
    EXPECT_EQ(q.overflow, 0);

    QueueInput(&q, 0xAA);
    EXPECT_EQ(QueueSize(&q), capacity);
    EXPECT_EQ(q.overflow, 1);
    // With the one above this makes 301 refusals; a count that wrapped at eight bits would read 45
    // here instead of 255.
    for (int i = 0; i < 300; ++i)
        QueueInput(&q, 0xAA);
    EXPECT_EQ(q.overflow, 255);

    // The refused bytes overwrote nothing.
    for (int i = 0; i < capacity; ++i)
        ASSERT_EQ(QueueOutput(&q), (i * 7) & 0xFF) << i;
    EXPECT_EQ(QueueSize(&q), 0);
}

TEST(Queue, OrderSurvivesIndicesWrappingPastTheEnd) {
    std::array<uint8_t, 5> storage{};
    Queue q;
    QueueCreate(&q, storage.data(), static_cast<int>(storage.size()));
    for (uint8_t b : {1, 2, 3})
        QueueInput(&q, b);
    for (int expected : {1, 2, 3})
        EXPECT_EQ(QueueOutput(&q), expected);
    // in and out are at slot 3: five more bytes run over slots 3, 4, 0, 1, 2.
    for (uint8_t b : {10, 11, 12, 13, 14})
        QueueInput(&q, b);
    EXPECT_EQ(QueueSize(&q), 5);
    EXPECT_EQ(q.overflow, 0);
    // (3 + 5) % 5 is 3 again, so in equals out on a full ring just as on an empty one; the indices
    // alone can't tell the two apart.
    EXPECT_EQ(q.in, 3);
    // 10 and 11 took slots 3 and 4, so 12 is the first byte past the wrap.
    EXPECT_EQ(storage[0], 12);
    for (int expected : {10, 11, 12, 13, 14})
        EXPECT_EQ(QueueOutput(&q), expected);
    EXPECT_EQ(q.out, 3);
}

TEST(Queue, MatchesReferenceFifoOverManyMixedOperations) {
    constexpr int capacity = 7;
    std::array<uint8_t, capacity> storage{};
    Queue q;
    QueueCreate(&q, storage.data(), capacity);
    std::deque<uint8_t> model;
    int refused = 0;
    uint32_t seed = 12345;
    for (int step = 0; step < 5000; ++step) {
        // Unsigned arithmetic wraps by definition and the seed is fixed, so each run makes the
        // same operations and a failing step number can be reproduced.
        seed = seed * 1103515245u + 12345u;
        uint8_t byte = static_cast<uint8_t>(seed >> 16);
        // Slightly more inputs than outputs, so the queue keeps hitting full as well as empty.
        if ((seed >> 8) % 9 < 5) {
            QueueInput(&q, byte);
            if (static_cast<int>(model.size()) < capacity) {
                model.push_back(byte);
            } else {
                ++refused;
            }
        } else {
            // An empty queue gives 0, and the model must stand in for that because front() on an
            // empty deque is undefined.
            int expected = model.empty() ? 0 : model.front();
            if (!model.empty()) model.pop_front();
            ASSERT_EQ(QueueOutput(&q), expected) << "step " << step;
        }
        ASSERT_EQ(QueueSize(&q), static_cast<int>(model.size()));
        // Holds after each operation, refused inputs and empty reads included: with out 5 and
        // count 4, in is 9 % 7 = 2.
        ASSERT_EQ(q.in, (q.out + q.count) % capacity);
    }
    // Without a refusal in the run, the overflow check below would only compare zero with zero.
    EXPECT_GT(refused, 0);
    EXPECT_EQ(q.overflow, refused > 255 ? 255 : refused);
}

TEST(Queue, LargestCapacityWrapsSixteenBitIndices) {
    constexpr int capacity = 65535;
    std::vector<uint8_t> storage(capacity);
    Queue q;
    QueueCreate(&q, storage.data(), capacity);
    for (int i = 0; i < capacity; ++i)
        QueueInput(&q, static_cast<uint8_t>(i));
    EXPECT_EQ(QueueSize(&q), capacity);
    // in went from 65534 to 0; 65535 is the capacity, not a slot.
    EXPECT_EQ(q.in, 0);
    // One byte stays behind in the last slot, so the next input lands in slot 0 and the reads
    // after it cross the end.
    for (int i = 0; i < capacity - 1; ++i)
        ASSERT_EQ(QueueOutput(&q), i & 0xFF);
    QueueInput(&q, 0x5A);
    EXPECT_EQ(q.in, 1);
    EXPECT_EQ(QueueOutput(&q), (capacity - 1) & 0xFF);
    EXPECT_EQ(QueueOutput(&q), 0x5A);
    EXPECT_EQ(q.out, 1);
}

TEST(Queue, EmptyQueueGivesZeroAndStaysEmpty) {
    std::array<uint8_t, 4> storage{};
    Queue q;
    QueueCreate(&q, storage.data(), 4);
    EXPECT_EQ(QueueOutput(&q), 0);
    EXPECT_EQ(QueueSize(&q), 0);
    // Reading an empty queue must not move out, or it would part from in while the count is 0.
    EXPECT_EQ(q.out, 0);
    // A stored 0 byte is told from emptiness only by the size.
    QueueInput(&q, 0);
    EXPECT_EQ(QueueSize(&q), 1);
    EXPECT_EQ(QueueOutput(&q), 0);
    EXPECT_EQ(QueueSize(&q), 0);
    EXPECT_EQ(QueueOutput(&q), 0);
    EXPECT_EQ(QueueSize(&q), 0);
}

TEST(Queue, ClearOnFullQueueEmptiesAndResetsOverflow) {
    std::array<uint8_t, 3> storage{};
    Queue q;
    EXPECT_EQ(QueueCreate(&q, storage.data(), 3), &q);
    for (uint8_t b : {7, 8, 9, 10})
        QueueInput(&q, b);
    ASSERT_EQ(q.overflow, 1);
    // Taking 7 out frees slot 0 and 11 goes there, leaving in and out both at 1, so the clear has
    // indices to reset.
    QueueOutput(&q);
    QueueInput(&q, 11); // indices now off slot 0

    EXPECT_EQ(QueueClear(&q), &q);
    EXPECT_EQ(QueueSize(&q), 0);
    EXPECT_EQ(q.overflow, 0);
    EXPECT_EQ(q.in, 0);
    EXPECT_EQ(q.out, 0);
    // Size and storage survive the clear, so the queue is usable again without another
    // QueueCreate.
    EXPECT_EQ(q.size, 3);
    EXPECT_EQ(q.data, storage.data());
    EXPECT_EQ(storage[0], 11); // storage is left as it was
    EXPECT_EQ(QueueOutput(&q), 0);
    for (uint8_t b : {1, 2, 3})
        QueueInput(&q, b);
    EXPECT_EQ(q.overflow, 0);
    for (int expected : {1, 2, 3})
        EXPECT_EQ(QueueOutput(&q), expected);
}

// A block goes in as its bytes would one by one: at every place of the ring, every fill, with and
// without overflow, the two queues hold the same bytes, indices and counts.
TEST(Queue, BlockInputMatchesByteByByteAtEveryPlaceAndFill) {
    constexpr int capacity = 7;
    // Four bytes more than the ring holds, so even an empty one overflows at the largest n.
    std::vector<uint8_t> block(capacity + 4);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(0xA0 + i);
    for (int start = 0; start < capacity; ++start) {
        for (int fill = 0; fill <= capacity; ++fill) {
            for (int n = 0; n <= static_cast<int>(block.size()); ++n) {
                std::array<uint8_t, capacity> bytes_store{}, block_store{};
                Queue by_byte, by_block;
                QueueCreate(&by_byte, bytes_store.data(), capacity);
                QueueCreate(&by_block, block_store.data(), capacity);
                for (Queue* q : {&by_byte, &by_block}) {
                    // Move the ring's start to slot `start`, then fill it.
                    for (int i = 0; i < start; ++i) {
                        // Each input and output pair moves both indices on by one and leaves the
                        // queue empty.
                        QueueInput(q, 0);
                        (void)QueueOutput(q);
                    }
                    for (int i = 0; i < fill; ++i)
                        QueueInput(q, static_cast<uint8_t>(i + 1));
                }
                for (int i = 0; i < n; ++i)
                    QueueInput(&by_byte, block[static_cast<std::size_t>(i)]);
                const int taken = QueueInputBytes(&by_block, block.data(), n);
                const std::string where = "start " + std::to_string(start) + " fill " +
                                          std::to_string(fill) + " n " + std::to_string(n);
                // With start 5, fill 3 and n 6, in begins at 1, four bytes are taken, two count as
                // overflow and in ends at 5.
                ASSERT_EQ(taken, std::min(n, capacity - fill)) << where;
                ASSERT_EQ(by_block.in, by_byte.in) << where;
                ASSERT_EQ(by_block.out, by_byte.out) << where;
                ASSERT_EQ(QueueSize(&by_block), QueueSize(&by_byte)) << where;
                ASSERT_EQ(by_block.overflow, by_byte.overflow) << where;
                while (QueueSize(&by_byte) > 0)
                    ASSERT_EQ(QueueOutput(&by_block), QueueOutput(&by_byte)) << where;
            }
        }
    }
}

TEST(Queue, BlockOverflowSaturatesAt255) {
    std::array<uint8_t, 4> storage{};
    Queue q;
    QueueCreate(&q, storage.data(), static_cast<int>(storage.size()));
    std::vector<uint8_t> block(300, 0x55);
    // 296 bytes are refused in a single call, so the limit must hold for a whole block's count;
    // eight bits would wrap to 40.
    EXPECT_EQ(QueueInputBytes(&q, block.data(), static_cast<int>(block.size())), 4);
    EXPECT_EQ(q.overflow, 255);
    EXPECT_EQ(QueueInputBytes(&q, block.data(), 1), 0);
    EXPECT_EQ(q.overflow, 255);
}
