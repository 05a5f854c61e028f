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
// Appends one byte, or drops and counts it when full.
void QueueInput(Queue* queue, uint8_t byte);
// The oldest byte (0 to 255), or 0 when empty; ask QueueSize to tell the two apart.
int QueueOutput(Queue* queue);
// The oldest byte (0 to 255) without taking it, or 0 when empty.
int QueuePeek(const Queue* queue);
// Bytes held.
int QueueSize(const Queue* queue);
