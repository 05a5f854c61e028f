#include "queue.h"

#include <cstring>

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

int QueueInputBytes(Queue* queue, const uint8_t* bytes, int n) {
    if (n <= 0) return 0;
    const int room = queue->size - queue->count;
    const int taken = n < room ? n : room;
    // At most two pieces: up to the end of the storage, then from its start.
    const int to_end = queue->size - queue->in;
    const int first = taken < to_end ? taken : to_end;
    std::memcpy(queue->data + queue->in, bytes, static_cast<std::size_t>(first));
    std::memcpy(queue->data, bytes + first, static_cast<std::size_t>(taken - first));
    const int in = queue->in + taken;
    queue->in = static_cast<uint16_t>(in >= queue->size ? in - queue->size : in);
    queue->count += taken;
    const int refused = n - taken;
    const int overflow = queue->overflow + refused;
    queue->overflow = static_cast<uint8_t>(overflow < UINT8_MAX ? overflow : UINT8_MAX);
    return taken;
}
