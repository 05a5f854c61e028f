#include "timer.h"

#include <array>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>

timer_node* timer_list = nullptr;

namespace {

constexpr uint32_t msec_per_sec = 1000;

// How late a timer may fire so that it shares a wake-up with timers due just after it: a small
// share of its period, so that a 10 s report and a 30 s keep-alive of every channel move
// together while a 1 ms or 10 ms timer stays within tens of microseconds. The lower bound is
// the lateness that the kernel already grants itself on an ordinary wait; it lets timers
// re-armed one after another in the same check (each a few hundred nanoseconds after the
// last) stay together.
constexpr int64_t wake_allowance_divisor = 128;
constexpr int64_t wake_allowance_min_usec = 50;
constexpr int64_t wake_allowance_max_usec = 250000;

// Never the time of day: that clock may be set back or forward at any moment, and every timer
// would then fall due at the wrong time. The monotonic clock cannot fail on Linux.
void read_system_clock(struct timeval* now) {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / timer_nsec_per_usec);
}

timer_clock current_clock = read_system_clock;

// Deadlines beside the list: a handful at most (the pump's), so a table searched in full.
constexpr int max_deadlines = 4;
timer_deadline* deadlines[max_deadlines] = {};
int deadline_count = 0;

timer_node* timer_list_tail = nullptr;
// The entry inserted last. Insertion searches from there: arming comes in runs whose places lie
// side by side (every channel's 1 ms pump re-armed in the same check, each just behind the one
// before), so the search mostly takes one step, where a walk from either end of the list would
// pass every other channel's timers.
timer_node* timer_list_finger = nullptr;

void unlink_entry(timer_node* node) {
    if (timer_list_finger == node)
        timer_list_finger = node->prev != nullptr ? node->prev : node->next;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        timer_list = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        timer_list_tail = node->prev;
    }
    node->next = nullptr;
    node->prev = nullptr;
}

// Inserts after `after` (null: at the head).
void link_after(timer_node* after, timer_node* node) {
    node->prev = after;
    node->next = after != nullptr ? after->next : timer_list;
    if (node->next != nullptr) {
        node->next->prev = node;
    } else {
        timer_list_tail = node;
    }
    if (after != nullptr) {
        after->next = node;
    } else {
        timer_list = node;
    }
}

// The entry goes back to its handle as the spare that the next arming takes.
void free_entry(timer_node* node) {
    timer* handle = node->timer;
    if (handle != nullptr && handle->entry == node) handle->entry = nullptr;
    if (handle != nullptr && handle->spare == nullptr) {
        *node = timer_node{};
        node->timer = handle;
        handle->spare = node;
        return;
    }
    delete node;
}

// The handle's spare entry, or a new one for a handle that has none: null when that fails.
timer_node* take_entry(timer* handle) {
    timer_node* entry = handle->spare;
    handle->spare = nullptr;
    if (entry == nullptr) entry = new (std::nothrow) timer_node{};
    return entry;
}

} // namespace

timer_clock timer_set_clock(timer_clock clock) {
    timer_clock previous = current_clock;
    current_clock = clock != nullptr ? clock : read_system_clock;
    return previous;
}

uint64_t timer_clock_reads = 0;

bool timer_clock_is_system() {
    return current_clock == read_system_clock;
}

void timer_now_fresh(struct timeval* now) {
    ++timer_clock_reads;
    current_clock(now);
}

struct timer_event_reading timer_event {};

void timer_event_begin() {
    timer_event.valid = false;
    timer_now_fresh(&timer_event.now);
    timer_event.valid = true;
}

void timer_event_end() {
    timer_event.valid = false;
}

int64_t timer_usec_until(const struct timeval* when) {
    struct timeval now {};
    timer_now(&now);
    struct timeval left {};
    tvsub(when, &now, &left);
    return static_cast<int64_t>(left.tv_sec) * timer_usec_per_sec + left.tv_usec;
}

bool timer_age_below(const struct timeval* then, const struct timeval* now, uint32_t ms) {
    const int64_t age_us = static_cast<int64_t>(now->tv_sec - then->tv_sec) * timer_usec_per_sec +
                           (now->tv_usec - then->tv_usec);
    return age_us >= 0 && age_us < static_cast<int64_t>(ms) * timer_usec_per_msec;
}

void timer_clear_all() {
    for (int i = 0; i < deadline_count; ++i) {
        deadlines[i]->armed = false;
        deadlines[i]->known = false;
        deadlines[i] = nullptr;
    }
    deadline_count = 0;
    while (timer_list != nullptr) {
        timer_node* node = timer_list;
        unlink_entry(node);
        free_entry(node);
    }
}

timer* _create_timer(uint32_t interval, void* obj, timer_callback callback, const char* name) {
    // The entry is made here, so that a timer that exists can always be armed: a start that
    // failed for want of memory would leave a keep-alive or a port change silently undone.
    auto* entry = new (std::nothrow) timer_node{};
    if (entry == nullptr) return nullptr;
    auto* handle = new (std::nothrow) timer{interval, obj, callback, name, nullptr, entry};
    if (handle == nullptr) {
        delete entry;
        return nullptr;
    }
    entry->timer = handle;
    return handle;
}

int tvcmp(const struct timeval* a, const struct timeval* b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec > b->tv_sec ? 1 : -1;
    if (a->tv_usec != b->tv_usec) return a->tv_usec > b->tv_usec ? 1 : -1;
    return 0;
}

void tvsub(const struct timeval* a, const struct timeval* b, struct timeval* result) {
    // Work on copies: result may be the same record as a or b.
    int64_t usec = static_cast<int64_t>(a->tv_usec) - static_cast<int64_t>(b->tv_usec);
    time_t sec = a->tv_sec - b->tv_sec;
    if (usec < 0) {
        usec += timer_usec_per_sec;
        --sec;
    }
    result->tv_sec = sec;
    result->tv_usec = static_cast<suseconds_t>(usec);
}

namespace {

// Where an entry goes among those due at the same time as it.
enum class tie { first, last };

// Links an entry whose expiry is set into the list, in order.
void insert_entry(timer_node* entry, tie among_equal = tie::first) {
    // The entry goes before the first entry that is due at the same time or later, so the
    // newest of equal expiries comes first; with tie::last, before the first one due later,
    // behind its equals. The entries that stand before it form the front of the list, so the
    // place is just behind the last of them, wherever the search starts.
    const int ahead = among_equal == tie::last ? 0 : -1; // tvcmp results that stand before it
    const auto before_it = [&](const timer_node* n) {
        return tvcmp(&n->expire, &entry->expire) <= ahead;
    };
    // The place is searched from the finger toward it and, in the same steps, from the end of
    // the list on the place's other side toward the finger; the first to reach it wins. A run
    // of armings side by side still takes a step or two from the finger, and an arming far from
    // the finger (a 1 ms tick at the front while long timers were just put at the back) costs
    // no more than its distance from the nearer end.
    timer_node* after = timer_list_finger != nullptr ? timer_list_finger : timer_list_tail;
    if (after != nullptr && before_it(after)) {
        // Behind the finger: forward from it, backward from the tail.
        timer_node* back = timer_list_tail;
        while (after->next != nullptr && before_it(after->next)) {
            if (before_it(back)) {
                after = back;
                break;
            }
            back = back->prev;
            after = after->next;
        }
    } else {
        // Before the finger (or an empty list): backward from it, forward from the head.
        timer_node* front = nullptr; // the last entry known to stand before it, from the head
        timer_node* next_front = timer_list;
        while (after != nullptr && !before_it(after)) {
            if (next_front == nullptr || !before_it(next_front)) {
                after = front;
                break;
            }
            front = next_front;
            next_front = next_front->next;
            after = after->prev;
        }
    }
    link_after(after, entry);
    timer_list_finger = entry;
    entry->timer->entry = entry;
}

int64_t allowance_usec(uint32_t interval_ms) {
    const int64_t usec =
        static_cast<int64_t>(interval_ms) * timer_usec_per_msec / wake_allowance_divisor;
    if (usec < wake_allowance_min_usec) return wake_allowance_min_usec;
    if (usec > wake_allowance_max_usec) return wake_allowance_max_usec;
    return usec;
}

// usec is an allowance, less than a second: the carry is a comparison.
void add_usec(struct timeval* t, int64_t usec) {
    int64_t total = static_cast<int64_t>(t->tv_usec) + usec;
    if (total >= timer_usec_per_sec) {
        total -= timer_usec_per_sec;
        ++t->tv_sec;
    }
    t->tv_usec = static_cast<suseconds_t>(total);
}

} // namespace

namespace {

// expire = from + the handle's interval, or min_interval_ms if that is longer.
void set_expiry(timer_node* entry, const struct timeval& now, uint32_t min_interval_ms = 0) {
    const uint32_t interval =
        entry->timer->interval > min_interval_ms ? entry->timer->interval : min_interval_ms;
    const uint32_t whole_sec = interval / msec_per_sec;
    const uint32_t rest_msec = interval % msec_per_sec;
    int64_t usec =
        static_cast<int64_t>(now.tv_usec) + static_cast<int64_t>(rest_msec) * timer_usec_per_msec;
    time_t sec = now.tv_sec + static_cast<time_t>(whole_sec);
    if (usec >= timer_usec_per_sec) {
        usec -= timer_usec_per_sec;
        ++sec;
    }
    entry->expire.tv_sec = sec;
    entry->expire.tv_usec = static_cast<suseconds_t>(usec);
}

} // namespace

int add_timer(timer_node* entry) {
    struct timeval now {};
    timer_now(&now);
    set_expiry(entry, now);
    insert_entry(entry);
    return 0;
}

int start_timer_at(timer* handle, int firings, const struct timeval* expire) {
    (void)remove_timer(handle);
    timer_node* entry = take_entry(handle);
    if (entry == nullptr) return -1;
    entry->timer = handle;
    entry->shots = firings;
    entry->expire = *expire;
    insert_entry(entry);
    return 0;
}

int timer_deadline_enlist(timer_deadline* d, const struct timeval* at) {
    if (deadline_count >= max_deadlines) return -1;
    deadlines[deadline_count++] = d;
    d->known = true;
    d->at = *at;
    d->armed = true;
    return 0;
}

void timer_deadline_clear(timer_deadline* d) {
    d->armed = false;
}

namespace {

// The armed deadline due first, or null.
timer_deadline* first_deadline() {
    timer_deadline* first = nullptr;
    for (int i = 0; i < deadline_count; ++i) {
        timer_deadline* d = deadlines[i];
        if (d->armed && (first == nullptr || tvcmp(&d->at, &first->at) < 0)) first = d;
    }
    return first;
}

} // namespace

int timer_first_due(struct timeval* at) {
    const timer_deadline* d = first_deadline();
    if (timer_list == nullptr && d == nullptr) return -1;
    if (d == nullptr || (timer_list != nullptr && tvcmp(&timer_list->expire, &d->at) <= 0)) {
        *at = timer_list->expire;
    } else {
        *at = d->at;
    }
    return 0;
}

int timer_next_wake(struct timeval* wake) {
    const timer_node* node = timer_list;
    // The common case, a lone deadline (the pump's tick) due well before the list's head: its
    // own expiry.
    if (deadline_count == 1 && deadlines[0]->armed) {
        const timer_deadline* d = deadlines[0];
        struct timeval limit = d->at;
        add_usec(&limit, allowance_usec(d->interval_ms));
        if (node == nullptr || tvcmp(&node->expire, &limit) > 0) {
            *wake = d->at;
            return 0;
        }
    }
    // The deadlines, in expiry order, merged into the walk of the list.
    std::array<const timer_deadline*, max_deadlines> side{};
    int sides = 0;
    for (int i = 0; i < deadline_count; ++i) {
        const timer_deadline* d = deadlines[i];
        if (!d->armed) continue;
        int at = sides++;
        for (; at > 0 && tvcmp(&side[at - 1]->at, &d->at) > 0; --at)
            side[at] = side[at - 1];
        side[at] = d;
    }
    if (node == nullptr && sides == 0) return -1;
    int next_side = 0;
    // The next pending expiry in order, with its allowance: false when none is left.
    const auto take = [&](struct timeval* expire, int64_t* allowance) {
        const bool have_side = next_side < sides;
        if (node == nullptr && !have_side) return false;
        if (have_side && (node == nullptr || tvcmp(&side[next_side]->at, &node->expire) < 0)) {
            *expire = side[next_side]->at;
            *allowance = allowance_usec(side[next_side]->interval_ms);
            ++next_side;
            return true;
        }
        *expire = node->expire;
        *allowance = allowance_usec(node->timer->interval);
        node = node->next;
        return true;
    };
    // Walking in expiry order, each entry taken in narrows the limit to its own allowance, so
    // no entry before the wake fires later than it may.
    struct timeval expire {};
    int64_t allowance = 0;
    (void)take(&expire, &allowance);
    struct timeval limit = expire;
    add_usec(&limit, allowance);
    *wake = expire;
    while (take(&expire, &allowance) && tvcmp(&expire, &limit) <= 0) {
        *wake = expire;
        struct timeval own = expire;
        add_usec(&own, allowance);
        if (tvcmp(&own, &limit) < 0) limit = own;
    }
    return 0;
}

int remove_timer(timer* handle) {
    // A handle has at most one entry, and it knows which.
    timer_node* node = handle->entry;
    if (node == nullptr) return -1;
    unlink_entry(node);
    free_entry(node);
    return 0;
}

int start_timer(timer* handle, int firings) {
    (void)remove_timer(handle);
    timer_node* entry = take_entry(handle);
    if (entry == nullptr) return -1;
    entry->timer = handle;
    entry->shots = firings;
    return add_timer(entry);
}

int stop_timer(timer* handle) {
    return remove_timer(handle);
}

void destroy_timer(timer* handle) {
    if (handle == nullptr) return;
    (void)remove_timer(handle);
    delete handle->spare;
    delete handle;
}

namespace {

// Runs every timer due at `now`.
void run_due(const struct timeval& now) {
    for (;;) {
        // A deadline due no later than the list's head goes first, as an entry would.
        timer_deadline* d = first_deadline();
        const bool head_due = timer_list != nullptr && tvcmp(&now, &timer_list->expire) >= 0;
        if (d != nullptr && tvcmp(&now, &d->at) >= 0 &&
            (!head_due || tvcmp(&d->at, &timer_list->expire) <= 0)) {
            d->armed = false;
            if (d->callback != nullptr) d->callback(d->obj);
            continue;
        }
        if (!head_due) break;
        timer_node* entry = timer_list;
        timer* handle = entry->timer;
        unlink_entry(entry);
        // The entry is settled (re-armed or freed) before the callback runs, so the callback
        // finds its timer in a consistent state and may stop, restart or destroy it. Only the
        // callback and object are read from the handle, and both before the call: after it the
        // handle may be gone.
        timer_callback callback = handle->callback;
        void* obj = handle->obj;
        // A count of 0 or below is left alone rather than decreased: a 1 ms timer would
        // otherwise run the count through INT_MIN within weeks and then, wrapped, down to 0.
        if (entry->shots > 0 && --entry->shots == 0) {
            free_entry(entry);
        } else {
            // From this check's reading, not from the clock after the callbacks before it: the
            // timers that fall due together then stay together, however long their callbacks
            // take, and keep sharing one wake-up. Behind the entries due at the same time, as a
            // reading taken at this moment would put it: those re-armed before it in this check
            // fired before it, and so they fire again next time, in the same order.
            set_expiry(entry, now, timer_min_repeat_ms);
            insert_entry(entry, tie::last);
        }
        if (callback != nullptr) callback(obj);
    }
}

} // namespace

bool timer_any_due() {
    struct timeval now {};
    timer_now(&now);
    if (timer_list != nullptr && tvcmp(&now, &timer_list->expire) >= 0) return true;
    const timer_deadline* d = first_deadline();
    return d != nullptr && tvcmp(&now, &d->at) >= 0;
}

void timer_run_due() {
    struct timeval now {};
    timer_now(&now);
    run_due(now);
}

int timer_check_timeout() {
    struct timeval now {};
    timer_now(&now);
    run_due(now);
    struct timeval first {};
    if (timer_first_due(&first) != 0) return -1;

    // Measured from the reading taken before the callbacks, as the loop's wait is.
    struct timeval left {};
    tvsub(&first, &now, &left);
    int64_t msec =
        static_cast<int64_t>(left.tv_sec) * msec_per_sec + left.tv_usec / timer_usec_per_msec;
    if (msec < 0) return 0;
    if (msec > INT_MAX) return INT_MAX;
    return static_cast<int>(msec);
}
