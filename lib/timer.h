// Software timers for the single-threaded event loop. Armed timers wait in one list ordered by
// expiry; the loop runs the due ones with timer_check_timeout() and waits until the next.
// Expiries and intervals are on the monotonic clock, so that a step of the wall clock (a date
// set by hand, a time server at boot) neither fires a timer early nor holds one back.
#pragma once

#include <cstdint>
#include <sys/time.h>

// What a timer calls when it fires, with the handle's obj.
using timer_callback = void (*)(void* obj);

// The units of the timer clock's readings, for every module that converts them. 64-bit, so that
// a sum scaled by them cannot wrap where long is 32 bits (a second count times 10^6 would pass
// 2^31 after 36 minutes).
constexpr int64_t timer_usec_per_sec = 1000000;
constexpr int64_t timer_usec_per_msec = 1000;
constexpr int64_t timer_nsec_per_usec = 1000;

// A timer handle, owned by its creator, who reads and changes it through the functions below;
// its fields are kept by this module.
struct timer {
    uint32_t interval; // period in milliseconds
    void* obj;         // handed to callback
    timer_callback callback;
    const char* name;         // the callback's name; stored, never read
    struct timer_node* entry; // the pending entry while armed, else null; kept by this module
    // The entry kept while disarmed, made with the handle, so that arming never allocates and
    // cannot fail; kept by this module.
    struct timer_node* spare = nullptr;
};

// A pending entry, owned by the list.
struct timer_node {
    struct timer* timer;
    struct timeval expire; // monotonic time at which it falls due (not a time of day)
    int32_t shots;         // firings left; 0 or less never runs out
    timer_node* next;
    timer_node* prev; // kept by this module, so that an entry leaves the list in one step
};

// Head of the pending list, ascending expiry; among equal expiries the last armed first, except
// that a timer re-armed by timer_check_timeout goes behind those due at the same time. Walk it
// through `next`.
extern timer_node* timer_list;

// New disarmed handle, with the one entry it will ever need; null when memory runs out.
[[nodiscard]] timer* _create_timer(uint32_t interval, void* obj, timer_callback callback,
                                   const char* name);
// Arms (or re-arms from now) for `firings` firings (0 or less: until stopped). 0; -1 only for a
// handle made without its entry, when one cannot be allocated (the timer is then disarmed).
// Callable from any callback.
int start_timer(timer* handle, int firings);
// Arms for `firings` firings with its first expiry at *expire (absolute, on the timer clock)
// instead of one interval from now; later firings re-arm one interval after each firing. A
// time already past makes the timer due at the next check. 0, or -1 as for start_timer.
int start_timer_at(timer* handle, int firings, const struct timeval* expire);
// Whether the timer is armed (a firing is pending).
[[nodiscard]] inline bool timer_pending(const timer* handle) {
    return handle->entry != nullptr;
}
// The period, in milliseconds.
[[nodiscard]] inline uint32_t timer_interval(const timer* handle) {
    return handle->interval;
}
// Sets the period; it takes effect at the next arming, a pending firing keeps its expiry.
inline void timer_set_interval(timer* handle, uint32_t interval_ms) {
    handle->interval = interval_ms;
}
// Disarms: 0, or -1 when it was not armed. Callable from any callback, its own included.
int stop_timer(timer* handle);
// Disarms and frees the handle. Callable from the timer's own callback.
void destroy_timer(timer* handle);
// The shortest period of a repeating timer: one of interval 0 re-arms this far ahead.
constexpr uint32_t timer_min_repeat_ms = 1;
// Runs every due timer; milliseconds (truncated) from the check's start to the next pending
// timer, or -1 when none is pending. A repeating timer that fires is re-armed one interval
// after the clock reading taken at the start of this check, so timers that fire together stay
// together; it goes behind the entries then due at the same time, so that they fire in the same
// order every round. An interval of 0 counts there as timer_min_repeat_ms, since the timer would
// otherwise fall due again at once and the check would never return (a first arming with
// interval 0 is due at the next check). Called by the event loop only.
int timer_check_timeout();
// Whether a timer (entry or deadline) is due at the clock's reading.
[[nodiscard]] bool timer_any_due();
// Runs every due timer as timer_check_timeout does, without working out the wait after them:
// for the loop, which works out its wait itself.
void timer_run_due();
// The time at which the loop should next wake for its timers, or -1 when none is pending. A
// timer may fire a little after its expiry (1/128 of its period, at least 50 us and at most
// 250 ms) so that timers falling due close together share one wake-up: the wake is the latest
// expiry that keeps every earlier pending timer within its own allowance. Never before the
// head's expiry.
int timer_next_wake(struct timeval* wake);
// A deadline kept beside the list rather than in it, for a timer re-armed on every firing (the
// pump's tick): setting it is a store, where re-arming an entry is a search of the list. It fires
// once per setting, among the list's entries in expiry order, and its callback may set it again.
// It shares wake-ups as an entry of the given allowance does. The record belongs to its owner,
// which keeps it alive for good once it has been set (the module keeps a pointer to it); its
// fields are kept by this module.
struct timer_deadline {
    timer_callback callback;
    void* obj;
    uint32_t interval_ms; // what its allowance is reckoned from, as a timer's interval
    struct timeval at {}; // when it falls due, while armed
    bool armed = false;
    bool known = false; // in this module's table of deadlines
};
// The first setting of a deadline, which enters it in this module's table: 0, or -1 when the
// table is full. Called by timer_deadline_set only.
int timer_deadline_enlist(timer_deadline* d, const struct timeval* at);
// Arms (or moves) the deadline to *at: 0, or -1 when the table of deadlines is full. Inline: the
// pump sets its tick on every tick.
inline int timer_deadline_set(timer_deadline* d, const struct timeval* at) {
    if (!d->known) return timer_deadline_enlist(d, at);
    d->at = *at;
    d->armed = true;
    return 0;
}
// Disarms it; harmless when it is not armed.
void timer_deadline_clear(timer_deadline* d);
// The earliest pending expiry, entry or deadline: 0, or -1 when nothing is pending.
int timer_first_due(struct timeval* at);
// Computes entry->expire from the clock and the handle's interval and links it in order: 0.
int add_timer(timer_node* entry);
// Unlinks and frees the handle's entry: 0, or -1 when it has none.
int remove_timer(timer* handle);
// 1 when a is later than b, -1 when earlier, 0 when equal.
int tvcmp(const struct timeval* a, const struct timeval* b);
// *result = a - b.
void tvsub(const struct timeval* a, const struct timeval* b, struct timeval* result);

// The clock that every timer operation reads (CLOCK_MONOTONIC by default, as seconds and
// microseconds). Tests install a clock they step by hand; returns the previous one. Passing null
// restores the monotonic clock.
using timer_clock = void (*)(struct timeval* now);
timer_clock timer_set_clock(timer_clock clock);
// Whether the timers read the system's monotonic clock (no test clock is installed).
[[nodiscard]] bool timer_clock_is_system();
// The loop's time: while the loop serves one wake-up (from timer_event_begin to timer_event_end)
// every timer_now gives the one reading taken at its start, as the timers, the pump and the frame
// handlers all ask for it and a reading is a system call where the C library has no fast clock
// (ARMv5, ARMv7 without the generic timer). Outside a wake-up timer_now reads the clock.
// A reading of the clock whatever the loop is doing, for what must know how much time its own
// work took (the loop's wait limit, see app.cpp).
void timer_now_fresh(struct timeval* now);
// The wake-up's reading and whether one is being served; kept by timer_event_begin and
// timer_event_end, read by timer_now, which is inline as every timer and every byte asks it.
struct timer_event_reading {
    struct timeval now;
    bool valid;
};
extern struct timer_event_reading timer_event;
inline void timer_now(struct timeval* now) {
    if (timer_event.valid) {
        *now = timer_event.now;
        return;
    }
    timer_now_fresh(now);
}
// Starts a wake-up: one reading of the clock, which timer_now gives until timer_event_end.
void timer_event_begin();
// Ends it: timer_now reads the clock again, as it must while the loop waits (a test's wait hook
// moves the clock there).
void timer_event_end();
// Readings of the clock made so far (the cost table counts them per unit of work).
extern uint64_t timer_clock_reads;
// Microseconds from the clock's current reading to *when: 0 or less once that time has come.
int64_t timer_usec_until(const struct timeval* when);
// Whether less than ms milliseconds lie between the clock readings *then and *now. A *now before
// *then, which only a clock stepped back can give, counts as long ago: whatever was timed from
// *then is then taken as over rather than as lasting for ever.
[[nodiscard]] bool timer_age_below(const struct timeval* then, const struct timeval* now,
                                   uint32_t ms);
// Frees every pending entry without firing it. For tests that need a clean list.
void timer_clear_all();
