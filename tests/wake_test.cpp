// When the loop wakes for its timers (on a clock stepped by hand), and the registry's dispatch
// order with readiness from either engine (epoll, and ppoll as on a kernel without epoll), on
// real descriptors (socket pairs, nothing on the file system).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "timer.h"
#include "support/socket_pair.h"

namespace {

long long clock_us = 0;

void stepped_clock(struct timeval* now) {
    now->tv_sec = static_cast<time_t>(clock_us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(clock_us % 1000000);
}

long long as_us(const struct timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

void nothing(void*) {}

class Wake : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_us = 1700000000LL * 1000000;
        previous_ = timer_set_clock(stepped_clock);
        timer_clear_all();
    }
    void TearDown() override {
        timer_clear_all();
        for (timer* t : made_)
            destroy_timer(t);
        timer_set_clock(previous_);
    }
    timer* armed(uint32_t interval_ms, long long offset_us = 0) {
        clock_us += offset_us;
        timer* t = _create_timer(interval_ms, nullptr, nothing, "nothing");
        made_.push_back(t);
        EXPECT_EQ(start_timer(t, -1), 0);
        clock_us -= offset_us;
        return t;
    }
    static long long wake_us() {
        struct timeval w {};
        EXPECT_EQ(timer_next_wake(&w), 0);
        return as_us(w);
    }
    std::vector<timer*> made_;
    timer_clock previous_ = nullptr;
};

TEST_F(Wake, none_pending_gives_no_wake) {
    struct timeval w {};
    EXPECT_EQ(timer_next_wake(&w), -1);
}

// Each row: timers (interval, armed this far after t0) and the wake expected, after t0.
TEST_F(Wake, timers_falling_due_close_together_share_a_wake_and_none_fires_early) {
    struct arming {
        uint32_t interval_ms;
        long long offset_us;
    };
    struct row {
        const char* what;
        std::vector<arming> timers;
        long long wake_after_t0_us;
    };
    const std::vector<row> rows = {
        {"a lone timer wakes at its expiry, to the microsecond", {{7, 300}}, 7300},
        {"a 1 ms timer takes along one due 40 us later", {{1, 0}, {1, 40}}, 1040},
        {"but not one due 60 us later", {{1, 0}, {1, 60}}, 1000},
        {"10 s timers spread over 70 ms go together",
         {{10000, 0}, {10000, 30000}, {10000, 70000}},
         10070000},
        {"a 10 s timer does not wait 0.2 s for a 30 s one (78 ms at most)",
         {{10000, 0}, {30000, -19800000}},
         10000000},
        {"a 30 s timer takes a 10 s one 0.2 s after it", {{30000, 0}, {10000, 20200000}}, 30200000},
        {"the narrowest allowance of the timers taken in rules",
         {{30000, 0}, {1, 29999100}, {30000, 100000}},
         30000100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        timer_clear_all();
        const long long t0 = clock_us;
        long long earliest = -1;
        for (const arming& a : r.timers) {
            armed(a.interval_ms, a.offset_us);
            const long long due = t0 + a.offset_us + static_cast<long long>(a.interval_ms) * 1000;
            if (earliest < 0 || due < earliest) earliest = due;
        }
        const long long wake = wake_us();
        EXPECT_EQ(wake - t0, r.wake_after_t0_us);
        EXPECT_GE(wake, earliest) << "never before the first timer is due";
    }
}

// A hundred channels' 10 s and 30 s timers, started a few milliseconds apart, fall into step
// after their first firing and then cost one wake-up per period, not one per channel.
TEST_F(Wake, many_channels_timers_fall_into_step) {
    for (int ch = 0; ch < 100; ++ch) {
        armed(10000, ch * 500);
        armed(10000, ch * 500 + 100);
        armed(30000, ch * 500 + 200);
    }
    const long long start = clock_us;
    int wakes = 0;
    while (clock_us < start + 120000000) {
        const long long w = wake_us();
        ASSERT_GE(w, as_us(timer_list->expire)) << "woke before the first due timer";
        clock_us = w;
        (void)timer_check_timeout();
        ++wakes;
    }
    // 12 periods of 10 s and 4 of 30 s; the 30 s ones join a 10 s wake when they fall within
    // its allowance, so at most 16.
    EXPECT_LE(wakes, 16);
    EXPECT_GE(wakes, 12);
}

void slow_callback(void*) {
    clock_us += 300; // a callback that takes 0.3 ms, say a send
}

// Timers that fire in the same check stay together, however long the callbacks before them
// take: each re-arms one period after the check's reading, so they keep sharing one wake-up.
TEST_F(Wake, timers_firing_together_stay_together) {
    std::vector<timer*> group;
    for (int i = 0; i < 5; ++i) {
        group.push_back(_create_timer(10, nullptr, slow_callback, "slow_callback"));
        made_.push_back(group.back());
        ASSERT_EQ(start_timer(group.back(), -1), 0);
    }
    const long long t0 = clock_us;
    for (int round = 1; round <= 3; ++round) {
        clock_us = wake_us();
        const long long reading = clock_us;
        (void)timer_check_timeout();
        for (timer* t : group) {
            ASSERT_NE(t->entry, nullptr);
            EXPECT_EQ(as_us(t->entry->expire), reading + 10000) << "round " << round;
        }
    }
    // The 1.5 ms the callbacks took in each round does not push the group back.
    EXPECT_EQ(wake_us(), t0 + 40000);
}

// ---- Dispatch under either engine ----

using fixture::socket_pair;

struct probe {
    int id;
    std::vector<int>* served;
    std::vector<probe>* all;
    int removes = -1; // id of a probe whose slot this one removes when it is served
    int fd = -1;
};

void record(void* obj, int events, int fd) {
    auto* p = static_cast<probe*>(obj);
    p->served->push_back(p->id);
    char buf[8];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (p->removes >= 0) {
        probe& victim = (*p->all)[static_cast<std::size_t>(p->removes)];
        EXPECT_GE(unregister_sock(victim.fd, &victim, record), 0);
    }
    (void)events;
}

void record_twice(void* obj, int events, int fd) {
    auto* p = static_cast<probe*>(obj);
    p->served->push_back(1000 + p->id);
    (void)events;
    (void)fd;
}

// The parameter: whether the loop waits with ppoll, as on a kernel without epoll_create1.
class Dispatch : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override { app_set_poll_engine(GetParam()); }
    void TearDown() override { app_set_poll_engine(false); }
};

std::string engine_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "ppoll" : "epoll";
}

// Slots registered in an order unlike the descriptor numbers, made ready in yet another order:
// one pass serves them in slot order; a slot removed by an earlier callback of the pass is
// not served; a descriptor registered twice serves both of its slots in their order.
TEST_P(Dispatch, ready_slots_are_served_in_slot_order_and_removed_ones_skipped) {
    constexpr int n = 40;
    std::vector<socket_pair> pairs(n);
    std::vector<int> served;
    std::vector<probe> probes;
    for (int i = 0; i < n; ++i)
        probes.push_back(probe{i, &served, &probes});
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i)
        order[static_cast<std::size_t>(i)] = i;
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    // Slot k holds pair order[k].
    for (int k = 0; k < n; ++k) {
        probe& p = probes[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])];
        p.fd = pairs[static_cast<std::size_t>(p.id)].fd[0];
        ASSERT_EQ(register_sock(p.fd, POLLIN, &p, record), k);
    }
    // A second registration of slot 5's descriptor, with another callback, at the end.
    probe& twice = probes[static_cast<std::size_t>(order[5])];
    ASSERT_EQ(register_sock(twice.fd, POLLIN, &twice, record_twice), n);
    // Slot 3's callback removes slot 30, which is ready too.
    probes[static_cast<std::size_t>(order[3])].removes = order[30];

    std::vector<int> poke_order = order;
    std::reverse(poke_order.begin(), poke_order.end());
    for (int id : poke_order)
        pairs[static_cast<std::size_t>(id)].poke();
    (void)_app_schedule();

    std::vector<int> want;
    for (int k = 0; k < n; ++k)
        if (k != 30) want.push_back(order[static_cast<std::size_t>(k)]);
    want.push_back(1000 + order[5]);
    EXPECT_EQ(served, want);

    // The removed slot is gone after compaction; nothing else is ready any more.
    served.clear();
    (void)_app_schedule();
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(pfd_count, n);
}

void count_error(void* obj, int events, int) {
    if (events & POLLERR) ++*static_cast<int*>(obj);
}

// A descriptor that is closed when it is registered is reported once, not on every pass.
TEST_P(Dispatch, a_closed_descriptor_is_reported_once) {
    socket_pair keep;
    int fd = ::dup(keep.fd[0]);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int errors = 0;
    ASSERT_GE(register_sock(fd, POLLIN, &errors, count_error), 0);
    for (int i = 0; i < 5; ++i)
        (void)_app_schedule();
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(unregister_sock(fd, &errors, count_error), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Dispatch, ::testing::Values(false, true), engine_name);

// ---- The real loop ----

struct stamp {
    long long due_us;
    long long fired_us = -1;
};

// The timers' own clock, the system's one installed.
long long real_us() {
    struct timeval t {};
    timer_now(&t);
    return as_us(t);
}

void note_firing(void* obj) {
    auto* s = static_cast<stamp*>(obj);
    s->fired_us = real_us();
    app_quit(0);
}

// The loop never fires a timer before its time, even one due in well under a millisecond.
class RealLoop : public Dispatch {};

TEST_P(RealLoop, a_sub_millisecond_timer_fires_no_earlier_than_due) {
    timer_set_clock(nullptr);
    timer_clear_all();
    for (long long lead_us : {300LL, 700LL, 1300LL}) {
        SCOPED_TRACE(lead_us);
        app_quit_status = 0;
        stamp s{};
        timer* t = _create_timer(1, &s, note_firing, "note_firing");
        struct timeval due {};
        s.due_us = real_us() + lead_us;
        due.tv_sec = static_cast<time_t>(s.due_us / 1000000);
        due.tv_usec = static_cast<suseconds_t>(s.due_us % 1000000);
        ASSERT_EQ(start_timer_at(t, 1, &due), 0);
        EXPECT_EQ(app_run(), 0);
        EXPECT_GE(s.fired_us, s.due_us);
        destroy_timer(t);
    }
    app_quit_status = 0;
}

INSTANTIATE_TEST_SUITE_P(Engines, RealLoop, ::testing::Values(false, true), engine_name);

} // namespace
