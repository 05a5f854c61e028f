#include "queue.h"

namespace {

constexpr uint8_t queue_overflow_max = 255;

// Next slot of a ring index. size fits 16 bits, so the result does too.
uint16_t queue_advance(uint16_t index, int32_t size) {
    return static_cast<uint16_t>((static_cast<int32_t>(index) + 1) % size);
}

} // namespace

Queue* QueueCreate(Queue* queue, uint8_t* data, int size) {
    queue->data = data;
    queue->size = size;
    return QueueClear(queue);
}

Queue* QueueClear(Queue* queue) {
    queue->in = 0;
    queue->out = 0;
    queue->count = 0;
    queue->overflow = 0;
    return queue;
}

void QueueInput(Queue* queue, uint8_t byte) {
    // Fullness is decided by count, not by the indices meeting, so every slot holds a byte.
    if (queue->count < queue->size) {
        queue->data[queue->in] = byte;
        queue->in = queue_advance(queue->in, queue->size);
        ++queue->count;
        return;
    }
    if (queue->overflow < queue_overflow_max) ++queue->overflow;
}

int QueueOutput(Queue* queue) {
    if (queue->count <= 0) return 0;
    uint8_t byte = queue->data[queue->out];
    queue->out = queue_advance(queue->out, queue->size);
    --queue->count;
    return byte;
}

int QueuePeek(const Queue* queue) {
    return queue->count > 0 ? queue->data[queue->out] : 0;
}

int QueueSize(const Queue* queue) {
    return queue->count;
}
