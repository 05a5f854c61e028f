// Queue: a fixed-capacity byte ring over caller storage; bytes that do not fit are dropped and
// counted. All `size` slots are usable.
#pragma once

#include <cstdint>

// A queue record in caller storage; its fields are kept by these functions.
struct Queue {
    uint16_t in;      // slot of the next byte in
    uint16_t out;     // slot of the next byte out
    int32_t size;     // capacity, at most 65535
    uint8_t* data;    // caller storage of size bytes, not owned
    int32_t count;    // bytes held
    uint8_t overflow; // bytes refused, saturating at 255
};

// Sets storage and capacity, then clears; returns queue.
Queue* QueueCreate(Queue* queue, uint8_t* data, int size);
// Empties (indices, count, overflow); storage untouched; returns queue.
Queue* QueueClear(Queue* queue);
// Appends up to n bytes in order, as n calls of QueueInput would: what does not fit is dropped
// and counted. Returns how many were taken.
int QueueInputBytes(Queue* queue, const uint8_t* bytes, int n);

// The per-byte operations run for every byte toward a module, so they are inline, and the ring
// index wraps by a comparison: a division per byte would be a library call on the ARM gateways.

// Next slot of a ring index. size fits 16 bits, so the result does too.
inline uint16_t queue_advance(uint16_t index, int32_t size) {
    const int32_t next = static_cast<int32_t>(index) + 1;
    return static_cast<uint16_t>(next == size ? 0 : next);
}

// Appends one byte, or drops and counts it when full.
inline void QueueInput(Queue* queue, uint8_t byte) {
    // Fullness is decided by count, not by the indices meeting, so every slot holds a byte.
    if (queue->count < queue->size) {
        queue->data[queue->in] = byte;
        queue->in = queue_advance(queue->in, queue->size);
        ++queue->count;
        return;
    }
    if (queue->overflow < UINT8_MAX) ++queue->overflow;
}

// The oldest byte (0 to 255), or 0 when empty; ask QueueSize to tell the two apart.
inline int QueueOutput(Queue* queue) {
    if (queue->count <= 0) return 0;
    const uint8_t byte = queue->data[queue->out];
    queue->out = queue_advance(queue->out, queue->size);
    --queue->count;
    return byte;
}

// The oldest byte (0 to 255) without taking it, or 0 when empty.
inline int QueuePeek(const Queue* queue) {
    return queue->count > 0 ? queue->data[queue->out] : 0;
}

// Bytes held.
inline int QueueSize(const Queue* queue) {
    return queue->count;
}
