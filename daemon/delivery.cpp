// A channel's delivery record: repeats of frames sent, the duplicate window, the answer's wait.
#include "delivery.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
#include "datalist.h"
#include "log.h"
#include "queue.h"
#include "timer.h"

namespace {

constexpr log_gate_summary repeat_send_summary{
    log_severity::err, "cli%d %u more failed sends of repeats in the last second",
    flood_log_interval_ms, log_gate_amount::sum};

// Gives a repeat entry its own timer, which calls callback with the entry, and starts it. False
// when the timer cannot be made; the caller logs that, so that the line names the caller.
[[nodiscard]] bool start_entry_timer(rsmsg* entry, uint32_t interval_ms, timer_callback callback,
                                     const char* name) {
    entry->timer = _create_timer(interval_ms, entry, callback, name);
    if (entry->timer == nullptr) return false;
    start_timer(entry->timer, -1);
    return true;
}

// Releases every entry of the list through release, which also unlists it: the next node is read
// before each entry goes, since its own node goes with it.
void release_all(datalist* list, void (*release)(void* entry)) {
    datalist_node* node = datalist_first(list);
    while (node != nullptr) {
        datalist_node* next = datalist_next(node);
        release(datalist_itdata(node));
        node = next;
    }
}

void release_rsmsg(rsmsg* entry) {
    (void)datalist_remove_data(entry->owner->rsmsg_list, entry);
    std::free(entry->data);
    destroy_timer(entry->timer);
    delete entry;
}

// Every server answer forgets the last sent bytes, and they are read no further than last_len:
// the buffer itself is left as it is (a SIM reset still clears it).
void clear_last_sent(cli* c) {
    c->last_len = 0;
}

} // namespace

// ---- Repeats ----

rsmsg* rsmsg_create(cli* c, const uint8_t* frame, int len, int type, int count) {
    auto* entry = new (std::nothrow) rsmsg();
    if (entry != nullptr)
        entry->data =
            static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<std::size_t>(len) : 1));
    if (entry == nullptr || entry->data == nullptr ||
        !start_entry_timer(
            entry, resend_interval_ms, [](void* o) { resend_msg(static_cast<rsmsg*>(o)); },
            "resend_msg")) {
        LOG_SYSERR();
        if (entry != nullptr) std::free(entry->data);
        delete entry;
        return nullptr;
    }
    entry->owner = c;
    entry->len = len;
    entry->count = count;
    if (len > 0) std::memcpy(entry->data, frame, static_cast<std::size_t>(len));
    // The list's pool takes its block with the first entry; a repeat that cannot be listed
    // could not be cancelled by the next frame, so it is not kept.
    if (type == FRAME_SIM_DATA && datalist_append(c->rsmsg_list, entry) < 0) {
        LOG_SYSERR();
        release_rsmsg(entry);
        return nullptr;
    }
    return entry;
}

void resend_msg(rsmsg* entry) {
    stop_timer(entry->timer);
    cli* c = entry->owner;
    const uint64_t sent_before = c->sent;
    if (send_to_server(c, entry->data, entry->len,
                       SEND_FAILURE_LOG(LOG_CAUSE_SEND_REPEAT, repeat_send_summary, nullptr))) {
        release_rsmsg(entry);
        return;
    }
    if (c->sent != sent_before) ++c->repeats;
    --entry->count;
    if (entry->count > 0) {
        start_timer(entry->timer, -1);
        return;
    }
    release_rsmsg(entry);
}

void clean_rsmsg(cli* c) {
    release_all(c->rsmsg_list, [](void* entry) { release_rsmsg(static_cast<rsmsg*>(entry)); });
}

void clean_all_msg(cli* c) {
    clean_rsmsg(c);
    while (c->msg_list != nullptr && c->msg_list->count > 0)
        msg_destory(c, 0);
    c->last_buf.fill(0);
    clear_last_sent(c);
    c->in_buf.fill(0);
    c->in_len = 0;
    QueueClear(&c->queue);
}

// ---- The duplicate window ----

namespace {

int64_t now_us() {
    timeval now{};
    timer_now(&now);
    return static_cast<int64_t>(now.tv_sec) * timer_usec_per_sec + now.tv_usec;
}

constexpr int64_t duplicate_window_us =
    static_cast<int64_t>(duplicate_window_ms) * timer_usec_per_msec;

// Whether an entry that arrived at `arrived` is still inside its window at `now`; an arrival
// after now, which only a clock stepped back can give, counts as long ago (as timer_age_below).
bool within_window(int64_t arrived, int64_t now) {
    const int64_t age = now - arrived;
    return age >= 0 && age < duplicate_window_us;
}

// Whether the entry's window has ended at `now`: it then leaves the list. One that arrived after
// now (a clock stepped back) stays until its window's end has come.
bool window_over(int64_t arrived, int64_t now) {
    return now - arrived >= duplicate_window_us;
}

// The wrap is a comparison, which costs no division whatever the bound.
int ring_slot(const msg_ring* ring, int at) {
    const int slot = ring->head + at;
    return slot >= duplicate_list_max_entries ? slot - duplicate_list_max_entries : slot;
}

} // namespace

msg* msg_create(cli* c, uint32_t seq) {
    if (c->msg_list == nullptr) {
        // Taken once, with the first frame, and kept: a channel without SIM traffic has none.
        c->msg_list = new (std::nothrow) msg_ring;
        if (c->msg_list == nullptr) {
            LOG_SYSERR();
            return nullptr;
        }
    }
    msg_ring* ring = c->msg_list;
    const int64_t now = now_us();
    // The entries leave in arrival order, as their windows end.
    while (ring->count > 0 && window_over(ring->arrived_us[ring_slot(ring, 0)], now))
        msg_destory(c, 0);
    ring->incoming = msg{seq, now};
    return &ring->incoming;
}

int push_msg(cli* c, msg* entry) {
    msg_ring* ring = c->msg_list;
    // A seq above every listed one cannot be listed: the scan is for the rest (a repeat, a frame
    // out of order, a seq that wrapped round).
    const bool above_all = ring->count == 0 || entry->seq > ring->top_seq;
    for (int at = 0; !above_all && at < ring->count; ++at) {
        const int slot = ring_slot(ring, at);
        if (ring->seq[slot] != entry->seq) continue;
        // Only a clock stepped back leaves a listed entry out of its window here.
        if (!within_window(ring->arrived_us[slot], entry->arrived_us)) {
            msg_destory(c, at);
            break;
        }
        return -1;
    }
    if (ring->count >= duplicate_list_max_entries) {
        if (c->duplicates_full == 0) {
            LOG_AT(log_severity::warning,
                   "cli%d duplicate list full at %d entries: the oldest go first until it empties",
                   c->id, duplicate_list_max_entries);
            c->duplicates_full = 1;
        }
        msg_destory(c, 0);
    }
    const int slot = ring_slot(ring, ring->count);
    ring->seq[slot] = entry->seq;
    ring->arrived_us[slot] = entry->arrived_us;
    if (ring->count == 0 || entry->seq > ring->top_seq) ring->top_seq = entry->seq;
    ++ring->count;
    return 0;
}

void msg_destory(cli* c, int at) {
    msg_ring* ring = c->msg_list;
    if (at == 0) {
        ring->head = ring_slot(ring, 1);
    } else {
        // The later entries close the gap, keeping the arrival order.
        for (int i = at; i + 1 < ring->count; ++i) {
            const int to = ring_slot(ring, i);
            const int from = ring_slot(ring, i + 1);
            ring->seq[to] = ring->seq[from];
            ring->arrived_us[to] = ring->arrived_us[from];
        }
    }
    --ring->count;
    if (ring->count == 0) {
        ring->head = 0;
        c->duplicates_full = 0;
    }
}

int msg_count(const cli* c) {
    const msg_ring* ring = c->msg_list;
    if (ring == nullptr) return 0;
    const int64_t now = now_us();
    int at = 0;
    while (at < ring->count && window_over(ring->arrived_us[ring_slot(ring, at)], now))
        ++at;
    return ring->count - at;
}

// ---- The wait for the server's answer ----

void handle_sim_response(cli* c) {
    stop_timer(c->no_response_timer);
    clear_last_sent(c);
}

void sim_no_response(cli* c) {
    stop_timer(c->no_response_timer);
    int runs = c->no_response_count++;
    if (runs <= 2) {
        LOG_AT(log_severity::debug, "cli%d no response resend", c->id);
        send_uart_msg(c, c->last_buf.data(), c->last_len);
        start_timer(c->no_response_timer, -1);
        return;
    }
    clear_last_sent(c);
}
