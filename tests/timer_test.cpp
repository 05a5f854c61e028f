// Timers against a clock stepped by hand: nothing here sleeps.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <time.h>
#include <vector>

#include "timer.h"

namespace {

struct timeval fake_now;

void fake_clock(struct timeval* now) {
    *now = fake_now;
}

void set_clock(time_t sec, suseconds_t usec) {
    fake_now = {sec, usec};
}

void advance_us(long us) {
    long usec = static_cast<long>(fake_now.tv_usec) + us;
    fake_now.tv_sec += static_cast<time_t>(usec / 1000000);
    fake_now.tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

void advance_ms(long ms) {
    advance_us(ms * 1000);
}

std::vector<std::string> fired;

// A timer whose callback records its name and then runs an optional action.
struct probe {
    std::string name;
    std::function<void()> action;
    timer* handle = nullptr;
};

void probe_fire(void* obj) {
    auto* p = static_cast<probe*>(obj);
    fired.push_back(p->name);
    if (p->action) p->action();
}

int pending_entries() {
    int n = 0;
    for (timer_node* node = timer_list; node != nullptr; node = node->next)
        ++n;
    return n;
}

class TimerTest : public testing::Test {
  protected:
    void SetUp() override {
        timer_clear_all();
        previous_clock = timer_set_clock(fake_clock);
        set_clock(1000, 0);
        fired.clear();
    }
    void TearDown() override {
        // A handle owns its list entry, so it goes the way the daemon's do.
        for (probe* p : probes) {
            destroy_timer(p->handle);
            delete p;
        }
        timer_clear_all();
        timer_set_clock(previous_clock);
    }
    // A new probe with its handle; freed by the fixture unless the test destroys the handle.
    probe* make(const std::string& name, uint32_t interval_ms) {
        auto* p = new probe{name, nullptr, nullptr};
        p->handle = _create_timer(interval_ms, p, probe_fire, "probe_fire");
        EXPECT_NE(p->handle, nullptr);
        probes.push_back(p);
        return p;
    }
    std::vector<probe*> probes;
    timer_clock previous_clock = nullptr;
};

TEST_F(TimerTest, no_timer_pending_waits_without_limit_and_calls_nothing) {
    probe* a = make("a", 10);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(stop_timer(a->handle), -1);
    EXPECT_TRUE(fired.empty());
}

TEST_F(TimerTest, fire_in_expiry_order_and_equal_expiries_last_armed_first) {
    probe* a = make("a", 100);
    probe* b = make("b", 100);
    probe* c = make("c", 100);
    probe* early = make("early", 50);
    probe* late = make("late", 150);
    ASSERT_EQ(start_timer(late->handle, 1), 0);
    ASSERT_EQ(start_timer(a->handle, 1), 0);
    ASSERT_EQ(start_timer(b->handle, 1), 0);
    ASSERT_EQ(start_timer(c->handle, 1), 0);
    ASSERT_EQ(start_timer(early->handle, 1), 0);
    advance_ms(200);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(fired, (std::vector<std::string>{"early", "c", "b", "a", "late"}));
}

// A deadline beside the list fires once per setting, in expiry order among the entries (before
// an entry due at the same time), may set itself again from its callback, counts in the wait
// the check returns and shares a wake-up as an entry of its period would.
TEST_F(TimerTest, a_deadline_fires_among_the_entries_in_expiry_order) {
    probe* a = make("a", 10);
    probe* b = make("b", 30);
    probe d{"d", nullptr, nullptr};
    timer_deadline deadline{probe_fire, &d, 1};
    int rounds = 0;
    d.action = [&] {
        if (++rounds > 2) return;
        struct timeval at = fake_now;
        at.tv_usec += 10000;
        ASSERT_EQ(timer_deadline_set(&deadline, &at), 0);
    };
    ASSERT_EQ(start_timer(a->handle, 1), 0);
    ASSERT_EQ(start_timer(b->handle, 1), 0);
    struct timeval at = fake_now;
    at.tv_usec += 10000;
    ASSERT_EQ(timer_deadline_set(&deadline, &at), 0);
    struct timeval first {};
    ASSERT_EQ(timer_first_due(&first), 0);
    EXPECT_EQ(first.tv_usec, 10000);
    advance_ms(10);
    EXPECT_EQ(timer_check_timeout(), 10) << "the deadline, set again for 20 ms";
    EXPECT_EQ(fired, (std::vector<std::string>{"d", "a"}));
    advance_ms(5);
    EXPECT_EQ(timer_check_timeout(), 5);
    EXPECT_EQ(fired.size(), 2u);
    // Due at 20 ms and 30 ms: the deadline's allowance (50 us) keeps them apart.
    struct timeval wake {};
    ASSERT_EQ(timer_next_wake(&wake), 0);
    EXPECT_EQ(wake.tv_usec, 20000);
    advance_ms(15);
    EXPECT_EQ(timer_check_timeout(), 10) << "set again for 40 ms at 30 ms, then not";
    advance_ms(10);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(fired, (std::vector<std::string>{"d", "a", "d", "b", "d"}));
    // A deadline just after an entry rides on the entry's wake-up within its own allowance.
    ASSERT_EQ(start_timer(b->handle, 1), 0); // due at 70 ms
    at = fake_now;
    at.tv_usec += 30040;
    ASSERT_EQ(timer_deadline_set(&deadline, &at), 0);
    ASSERT_EQ(timer_next_wake(&wake), 0);
    EXPECT_EQ(wake.tv_usec, 70040) << "the entry and the deadline 40 us later share it";
    timer_deadline_clear(&deadline);
    ASSERT_EQ(timer_first_due(&first), 0);
    EXPECT_EQ(first.tv_usec, 70000);
}

TEST_F(TimerTest, timers_falling_due_together_keep_their_order_every_round) {
    // Re-armed from one clock reading, they stay due together (one wake-up) and fire in the
    // order of their first round, as if each had been re-armed a moment after the one before.
    probe* a = make("a", 100);
    probe* b = make("b", 100);
    probe* c = make("c", 100);
    ASSERT_EQ(start_timer(a->handle, -1), 0);
    ASSERT_EQ(start_timer(b->handle, -1), 0);
    ASSERT_EQ(start_timer(c->handle, -1), 0);
    std::vector<std::string> rounds;
    for (int round = 0; round < 4; ++round) {
        fired.clear();
        advance_ms(100);
        EXPECT_EQ(timer_check_timeout(), 100);
        std::string order;
        for (const std::string& name : fired)
            order += name;
        rounds.push_back(order);
        for (const timer_node* node = timer_list; node != nullptr; node = node->next) {
            EXPECT_EQ(node->expire.tv_sec, timer_list->expire.tv_sec);
            EXPECT_EQ(node->expire.tv_usec, timer_list->expire.tv_usec);
        }
    }
    EXPECT_EQ(rounds, (std::vector<std::string>{"cba", "cba", "cba", "cba"}));
}

TEST_F(TimerTest, firings_count_down_and_zero_or_less_never_runs_out) {
    struct row {
        int firings;
        int expected_firings; // within ten periods
        int stop_result;      // stop_timer afterwards
    };
    const row rows[] = {{1, 1, -1}, {3, 3, -1}, {-1, 10, 0}, {0, 10, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE("firings " + std::to_string(r.firings));
        fired.clear();
        probe* p = make("p", 100);
        ASSERT_EQ(start_timer(p->handle, r.firings), 0);
        for (int i = 0; i < 10; ++i) {
            advance_ms(99);
            (void)timer_check_timeout();
            EXPECT_EQ(static_cast<int>(fired.size()), std::min(i, r.expected_firings));
            advance_ms(1);
            (void)timer_check_timeout();
        }
        EXPECT_EQ(static_cast<int>(fired.size()), r.expected_firings);
        if (r.firings <= 0) {
            // The count of a repeating timer is left as it is instead of running toward
            // INT_MIN, where it would wrap and end the timer after 2^32 firings.
            ASSERT_NE(timer_list, nullptr);
            EXPECT_EQ(timer_list->shots, r.firings);
        }
        EXPECT_EQ(stop_timer(p->handle), r.stop_result);
        // The handle stays valid and can be armed again.
        ASSERT_EQ(start_timer(p->handle, 1), 0);
        EXPECT_EQ(pending_entries(), 1);
        EXPECT_EQ(stop_timer(p->handle), 0);
    }
}

TEST_F(TimerTest, callback_stops_its_own_repeating_timer) {
    probe* p = make("p", 100);
    int stop_result = 1;
    p->action = [&] { stop_result = stop_timer(p->handle); };
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    advance_ms(100);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(stop_result, 0);
    advance_ms(1000);
    (void)timer_check_timeout();
    EXPECT_EQ(fired.size(), 1U);
}

TEST_F(TimerTest, callback_restarts_its_own_timer_from_the_time_of_the_call) {
    probe* p = make("p", 100);
    p->action = [&] {
        if (fired.size() == 1) {
            advance_ms(30); // the callback took 30 ms before re-arming
            EXPECT_EQ(start_timer(p->handle, 2), 0);
        }
    };
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    advance_ms(100);
    // Reported from the check's own start (t=100): the entry is due at 230.
    EXPECT_EQ(timer_check_timeout(), 130);
    EXPECT_EQ(pending_entries(), 1);
    advance_ms(99); // t=229
    (void)timer_check_timeout();
    EXPECT_EQ(fired.size(), 1U);
    advance_ms(1);
    (void)timer_check_timeout();
    advance_ms(100);
    EXPECT_EQ(timer_check_timeout(), -1); // the new count of 2 has run out
    EXPECT_EQ(fired.size(), 3U);
}

TEST_F(TimerTest, callback_destroys_its_own_timer_and_the_check_goes_on) {
    probe* first = make("first", 100);
    probe* second = make("second", 100);
    probe* third = make("third", 100);
    // Armed last, so it fires first.
    first->action = [&] {
        destroy_timer(first->handle);
        first->handle = nullptr;
    };
    ASSERT_EQ(start_timer(third->handle, -1), 0);
    ASSERT_EQ(start_timer(second->handle, -1), 0);
    ASSERT_EQ(start_timer(first->handle, -1), 0);
    advance_ms(100);
    EXPECT_EQ(timer_check_timeout(), 100);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(pending_entries(), 2);
}

TEST_F(TimerTest, callback_stops_or_destroys_another_due_timer_which_then_does_not_fire) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        fired.clear();
        timer_clear_all();
        probe* killer = make("killer", 100);
        probe* victim = make("victim", 100);
        probe* bystander = make("bystander", 100);
        killer->action = [&, destroy] {
            if (destroy) {
                destroy_timer(victim->handle);
                victim->handle = nullptr;
            } else {
                EXPECT_EQ(stop_timer(victim->handle), 0);
            }
        };
        ASSERT_EQ(start_timer(bystander->handle, 1), 0);
        ASSERT_EQ(start_timer(victim->handle, 1), 0);
        ASSERT_EQ(start_timer(killer->handle, 1), 0);
        advance_ms(100);
        EXPECT_EQ(timer_check_timeout(), -1);
        EXPECT_EQ(fired, (std::vector<std::string>{"killer", "bystander"}));
    }
}

TEST_F(TimerTest, start_on_armed_timer_moves_expiry_and_keeps_one_entry) {
    probe* p = make("p", 100);
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    advance_ms(60);
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    EXPECT_EQ(pending_entries(), 1);
    EXPECT_EQ(timer_check_timeout(), 100);
    advance_ms(99);
    EXPECT_EQ(timer_check_timeout(), 1);
    EXPECT_TRUE(fired.empty());
}

TEST_F(TimerTest, new_interval_takes_effect_at_the_next_arming_only) {
    probe* p = make("p", 100);
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    p->handle->interval = 500;
    EXPECT_EQ(timer_check_timeout(), 100);
    advance_ms(100);
    EXPECT_EQ(timer_check_timeout(), 500);
    EXPECT_EQ(fired.size(), 1U);
}

TEST_F(TimerTest, lateness_accumulates_from_the_late_firing) {
    probe* p = make("p", 1000);
    ASSERT_EQ(start_timer(p->handle, -1), 0);
    advance_ms(1030);
    EXPECT_EQ(timer_check_timeout(), 1000);
    advance_us(999999);
    (void)timer_check_timeout();
    EXPECT_EQ(fired.size(), 1U);
    advance_us(1);
    (void)timer_check_timeout();
    EXPECT_EQ(fired.size(), 2U);
}

// A repeating timer of period 0 would fall due again at once, inside the same check, and the
// check would never return. It fires once per check, the first time at the next check, then
// every millisecond; an armed handle whose interval is set to 0 behaves alike.
TEST_F(TimerTest, zero_period_repeating_timer_fires_once_per_check_then_every_millisecond) {
    for (const bool written_later : {false, true}) {
        SCOPED_TRACE(written_later ? "interval written to 0" : "created with 0");
        timer_clear_all();
        fired.clear();
        probe* p = make("p", written_later ? 10 : 0);
        ASSERT_EQ(start_timer(p->handle, -1), 0);
        if (written_later) {
            advance_ms(10);
            p->handle->interval = 0;
            EXPECT_EQ(timer_check_timeout(), 1);
            fired.clear();
        } else {
            EXPECT_EQ(timer_check_timeout(), 1);
            EXPECT_EQ(fired.size(), 1U);
            fired.clear();
        }
        EXPECT_EQ(timer_check_timeout(), 1);
        advance_us(999);
        EXPECT_EQ(timer_check_timeout(), 0);
        EXPECT_TRUE(fired.empty());
        advance_us(1);
        EXPECT_EQ(timer_check_timeout(), 1);
        EXPECT_EQ(fired.size(), 1U);
        EXPECT_EQ(pending_entries(), 1);
    }
}

TEST_F(TimerTest, wait_is_truncated_to_whole_milliseconds) {
    probe* p = make("p", 1000);
    ASSERT_EQ(start_timer(p->handle, 1), 0);
    advance_us(249500); // 0.7505 s left
    EXPECT_EQ(timer_check_timeout(), 750);
    advance_us(750100); // 0.4 ms left
    EXPECT_EQ(timer_check_timeout(), 0);
    EXPECT_TRUE(fired.empty());
    advance_us(400);
    EXPECT_EQ(timer_check_timeout(), -1);
    EXPECT_EQ(fired.size(), 1U);
}

TEST_F(TimerTest, wait_is_measured_from_the_start_of_the_check) {
    probe* slow = make("slow", 100);
    probe* other = make("other", 1000);
    slow->action = [] { advance_ms(50); };
    ASSERT_EQ(start_timer(other->handle, 1), 0);
    ASSERT_EQ(start_timer(slow->handle, 1), 0);
    advance_ms(100);
    EXPECT_EQ(timer_check_timeout(), 900);
}

TEST_F(TimerTest, expiry_is_interval_ahead_with_carry) {
    struct row {
        uint32_t interval_ms;
        struct timeval now;
        struct timeval expire;
    };
    const row rows[] = {
        {122000, {1000, 250000}, {1122, 250000}},
        {1, {1000, 0}, {1000, 1000}},
        {1, {1000, 999500}, {1001, 500}},
        {1999, {1000, 2000}, {1002, 1000}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("interval " + std::to_string(r.interval_ms));
        timer_clear_all();
        fake_now = r.now;
        probe* p = make("p", r.interval_ms);
        ASSERT_EQ(start_timer(p->handle, 1), 0);
        ASSERT_NE(timer_list, nullptr);
        EXPECT_EQ(timer_list->expire.tv_sec, r.expire.tv_sec);
        EXPECT_EQ(timer_list->expire.tv_usec, r.expire.tv_usec);
    }
}

long long usec_of(const struct timespec& ts) {
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The clock the timers read when no test clock is installed is the monotonic one, not the time
// of day: its reading falls between two readings of CLOCK_MONOTONIC, while the time of day lies
// decades away from it.
TEST(TimerClock, default_clock_is_the_monotonic_one) {
    const timer_clock previous = timer_set_clock(nullptr);
    for (int i = 0; i < 3; ++i) {
        struct timespec before {};
        struct timespec after {};
        struct timeval seen {};
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &before), 0);
        timer_now(&seen);
        ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &after), 0);
        const long long seen_us = static_cast<long long>(seen.tv_sec) * 1000000 + seen.tv_usec;
        EXPECT_GE(seen_us, usec_of(before));
        EXPECT_LE(seen_us, usec_of(after));
        EXPECT_GE(seen.tv_usec, 0);
        EXPECT_LT(seen.tv_usec, 1000000);
    }
    timer_set_clock(previous);
}

TEST(TimeValues, compare_and_subtract) {
    struct row {
        struct timeval a, b;
        int cmp;
        struct timeval diff;
    };
    const row rows[] = {
        {{5, 100}, {3, 200}, 1, {1, 999900}},
        {{5, 200}, {5, 100}, 1, {0, 100}},
        {{3, 999999}, {4, 0}, -1, {-1, 999999}},
        {{7, 5}, {7, 5}, 0, {0, 0}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(tvcmp(&r.a, &r.b), r.cmp);
        EXPECT_EQ(tvcmp(&r.b, &r.a), -r.cmp);
        struct timeval d {};
        tvsub(&r.a, &r.b, &d);
        EXPECT_EQ(d.tv_sec, r.diff.tv_sec);
        EXPECT_EQ(d.tv_usec, r.diff.tv_usec);
    }
}

// The age check behind the serial port's back-off and the modem link's trusted verdict: the
// bound itself is no longer within, a carry across the second counts whole, and a clock that
// went back ends what was timed.
TEST(TimeValues, age_below_a_bound) {
    struct row {
        struct timeval then, now;
        uint32_t ms;
        bool below;
    };
    const row rows[] = {
        {{10, 0}, {10, 0}, 1000, true},
        {{10, 0}, {10, 999999}, 1000, true},
        {{10, 0}, {11, 0}, 1000, false},
        {{10, 500000}, {11, 499999}, 1000, true},
        {{10, 500000}, {11, 500000}, 1000, false},
        {{10, 0}, {9, 999999}, 1000, false},
        {{10, 0}, {10, 0}, 0, false},
        {{0, 0}, {4294967, 294999}, UINT32_MAX, true},
    };
    for (const row& r : rows) {
        EXPECT_EQ(timer_age_below(&r.then, &r.now, r.ms), r.below)
            << r.then.tv_sec << "." << r.then.tv_usec << " -> " << r.now.tv_sec << "."
            << r.now.tv_usec << " within " << r.ms << " ms";
    }
}

} // namespace

namespace {

// The pending list in order, as handles.
std::vector<timer*> pending_order() {
    std::vector<timer*> out;
    for (timer_node* node = timer_list; node != nullptr; node = node->next)
        out.push_back(node->timer);
    return out;
}

} // namespace

// Arming searches from the entry armed last rather than from the head; whatever the pattern
// of intervals, restarts, stops and firings, the list must stay in the order the plain walk
// from the head gives: ascending expiry, the last armed first among equal expiries, and its
// back links consistent with it.
TEST_F(TimerTest, list_order_matches_a_plain_model_under_random_arming) {
    // Among equal expiries, the smaller tie stands first: a start is -(arming number), so the
    // last armed comes first; a re-arming by the check is +(arming number), behind every entry
    // already due at that time and behind the check's earlier re-armings.
    struct model_entry {
        timer* handle;
        struct timeval expire;
        long tie;
    };
    std::vector<model_entry> model;
    // No interval of 0: on a clock that stands still such a timer would be due again at once.
    const uint32_t intervals[] = {1, 1, 1, 1, 2, 10, 20, 400, 2000, 30000, 122000};
    std::vector<probe*> all;
    for (int i = 0; i < 40; ++i)
        all.push_back(make("t" + std::to_string(i), intervals[i % 11]));

    unsigned seed = 12345;
    auto next_random = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    auto drop = [&model](timer* h) {
        for (auto it = model.begin(); it != model.end(); ++it)
            if (it->handle == h) {
                model.erase(it);
                return;
            }
    };
    long sequence = 0;
    for (int step = 0; step < 5000; ++step) {
        probe* p = all[next_random() % all.size()];
        switch (next_random() % 4) {
        case 0:
        case 1: {
            ASSERT_EQ(start_timer(p->handle, -1), 0);
            drop(p->handle);
            struct timeval e = fake_now;
            long usec = static_cast<long>(e.tv_usec) + 1000L * (p->handle->interval % 1000);
            e.tv_sec += p->handle->interval / 1000 + usec / 1000000;
            e.tv_usec = static_cast<suseconds_t>(usec % 1000000);
            model.push_back({p->handle, e, -(sequence++)});
            break;
        }
        case 2:
            (void)stop_timer(p->handle);
            drop(p->handle);
            break;
        default: {
            advance_us(static_cast<long>(next_random() % 1500));
            // Due entries fire in list order and are re-armed from the check's clock, each
            // behind the entries then due at the same time.
            std::stable_sort(model.begin(), model.end(),
                             [](const model_entry& a, const model_entry& b) {
                                 int c = tvcmp(&a.expire, &b.expire);
                                 return c != 0 ? c < 0 : a.tie < b.tie;
                             });
            fired.clear();
            std::vector<std::string> expected_fired;
            for (auto& m : model) {
                if (tvcmp(&fake_now, &m.expire) < 0) break;
                expected_fired.push_back(static_cast<probe*>(m.handle->obj)->name);
                long usec =
                    static_cast<long>(fake_now.tv_usec) + 1000L * (m.handle->interval % 1000);
                m.expire.tv_sec = fake_now.tv_sec + m.handle->interval / 1000 + usec / 1000000;
                m.expire.tv_usec = static_cast<suseconds_t>(usec % 1000000);
                m.tie = sequence++;
            }
            (void)timer_check_timeout();
            ASSERT_EQ(fired, expected_fired) << "after step " << step;
            break;
        }
        }
        std::vector<model_entry> sorted = model;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const model_entry& a, const model_entry& b) {
                             int c = tvcmp(&a.expire, &b.expire);
                             return c != 0 ? c < 0 : a.tie < b.tie;
                         });
        std::vector<timer*> expected;
        for (const auto& m : sorted)
            expected.push_back(m.handle);
        ASSERT_EQ(pending_order(), expected) << "after step " << step;
        const timer_node* prev = nullptr;
        for (const timer_node* node = timer_list; node != nullptr; node = node->next) {
            ASSERT_EQ(node->prev, prev);
            prev = node;
        }
    }
}
