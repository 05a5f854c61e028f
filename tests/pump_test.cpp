// The pump toward the module on a clock stepped by hand: channels built in memory, each with a
// pipe in place of its serial port, so that every byte the pump writes can be read back at the
// very step that wrote it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "queue.h"
#include "timer.h"
#include "uart.h"

namespace {

long long clock_us = 0;

void stepped_clock(struct timeval* now) {
    now->tv_sec = static_cast<time_t>(clock_us / 1000000);
    now->tv_usec = static_cast<suseconds_t>(clock_us % 1000000);
}

// A channel with a serial link whose port is the write end of a non-blocking pipe.
struct channel {
    cli c{};
    uart u{};
    int out = -1; // read end: what reached the "port"

    channel() {
        int p[2] = {-1, -1};
        EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        out = p[0];
        u.fd = p[1];
        u.port = 5;
        u.cli = &c;
        c.uart = &u;
        c.channel = 1;
        QueueCreate(&c.queue, c.queue_buf.data(), static_cast<int>(c.queue_buf.size()));
    }
    ~channel() {
        // The pump's list may still hold this record; the daemon never frees one.
        uart_pump_clear();
        ::close(out);
        ::close(u.fd);
    }
    channel(const channel&) = delete;
    channel& operator=(const channel&) = delete;

    std::vector<uint8_t> written() const {
        std::vector<uint8_t> got;
        std::array<uint8_t, 1024> buf{};
        ssize_t n;
        while ((n = ::read(out, buf.data(), buf.size())) > 0)
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        return got;
    }
};

class Pump : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_us = 1700000000LL * 1000000;
        previous_ = timer_set_clock(stepped_clock);
        uart_pump_clear();
        timer_clear_all();
    }
    void TearDown() override {
        uart_pump_clear();
        timer_clear_all();
        timer_set_clock(previous_);
    }
    // Moves the clock as the loop would: to the next wake-up when it comes before `until`,
    // firing what is due there and then calling after_wake; counts the wake-ups. Ends with the
    // clock at `until`.
    int run_until(long long until, const std::function<void()>& after_wake = nullptr) {
        int wakes = 0;
        for (;;) {
            struct timeval wake {};
            if (timer_next_wake(&wake) != 0) break;
            const long long at = static_cast<long long>(wake.tv_sec) * 1000000 + wake.tv_usec;
            if (at > until) break;
            if (at > clock_us) clock_us = at;
            (void)timer_check_timeout();
            ++wakes;
            if (after_wake) after_wake();
        }
        clock_us = until;
        return wakes;
    }
    // The channels here have no timers of their own: whatever is pending is the pump's.
    static bool pump_pending() {
        struct timeval at {};
        return timer_first_due(&at) == 0;
    }
    timer_clock previous_ = nullptr;
};

TEST_F(Pump, bytes_leave_in_order_never_closer_than_1_ms_under_random_arrivals) {
    channel ch;
    std::mt19937 rng(20261223);
    std::vector<uint8_t> queued;
    std::vector<uint8_t> seen;
    std::vector<long long> times;
    long long last_byte_at = -1000000;
    int immediate_checks = 0;
    auto collect = [&] {
        for (uint8_t b : ch.written()) {
            seen.push_back(b);
            times.push_back(clock_us);
            last_byte_at = clock_us;
        }
    };
    const long long start = clock_us;
    uint8_t next_value = 0;
    while (clock_us < start + 6000000) {
        // Quiet spells of up to 60 ms between bursts of 1 to 24 bytes, which may arrive while
        // the previous burst is still leaving; and every third burst just as (up to 1.5 ms
        // after) the previous one has left, where the 1 ms rule decides.
        if (rng() % 3 == 0) {
            while (QueueSize(&ch.c.queue) > 0) {
                struct timeval wake {};
                ASSERT_EQ(timer_next_wake(&wake), 0);
                run_until(static_cast<long long>(wake.tv_sec) * 1000000 + wake.tv_usec, collect);
            }
            run_until(clock_us + static_cast<long long>(rng() % 1500), collect);
        } else {
            run_until(clock_us + static_cast<long long>(rng() % 60000), collect);
        }
        const int burst = 1 + static_cast<int>(rng() % 24);
        if (QueueSize(&ch.c.queue) + burst > 512) continue;
        std::vector<uint8_t> bytes;
        for (int i = 0; i < burst; ++i)
            bytes.push_back(next_value++);
        const bool quiet = QueueSize(&ch.c.queue) == 0 && clock_us - last_byte_at >= 1000;
        queue_msg(&ch.c, bytes.data(), burst);
        queued.insert(queued.end(), bytes.begin(), bytes.end());
        const std::size_t before = seen.size();
        collect();
        if (quiet) {
            // After a quiet spell the first byte leaves at once, within the same call.
            ++immediate_checks;
            ASSERT_EQ(seen.size(), before + 1) << "at " << clock_us - start << " us";
        }
    }
    run_until(clock_us + 600000, collect);
    ASSERT_GT(immediate_checks, 20);
    ASSERT_EQ(seen, queued);
    for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_GE(times[i] - times[i - 1], 1000) << "bytes " << i - 1 << " and " << i;
    EXPECT_FALSE(pump_pending());
}

// Once a channel is busy its bytes follow one per millisecond, no slower: the tick re-arms one
// millisecond after the one before, not after the bytes were written.
TEST_F(Pump, a_busy_channel_moves_one_byte_each_millisecond) {
    channel ch;
    std::vector<uint8_t> bytes(200, 0x5A);
    queue_msg(&ch.c, bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(ch.written().size(), 1u);
    const long long start = clock_us;
    std::size_t total = 1;
    for (int ms = 1; ms <= 150; ++ms) {
        run_until(start + ms * 1000);
        const std::size_t now = ch.written().size();
        EXPECT_EQ(now, 1u) << "millisecond " << ms;
        total += now;
    }
    EXPECT_EQ(total, 151u);
}

// A wake-up that comes late (the loop held, the process not scheduled) writes one byte, not the
// bytes of the ticks it missed; the next leaves 1 ms after that write and not before, and from
// there one a millisecond again.
TEST_F(Pump, after_a_late_wake_up_one_byte_then_one_a_millisecond_from_it) {
    channel ch;
    std::vector<uint8_t> bytes(50, 0x33);
    queue_msg(&ch.c, bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_EQ(ch.written().size(), 1u);
    const long long start = clock_us;
    run_until(start + 3000);
    ASSERT_EQ(ch.written().size(), 3u);
    struct timeval wake {};
    ASSERT_EQ(timer_next_wake(&wake), 0);
    const long long due = static_cast<long long>(wake.tv_sec) * 1000000 + wake.tv_usec;
    EXPECT_EQ(due, start + 4000);
    for (const long long late : {1LL, 999LL, 5300LL}) {
        SCOPED_TRACE(late);
        ASSERT_EQ(timer_next_wake(&wake), 0);
        const long long at = static_cast<long long>(wake.tv_sec) * 1000000 + wake.tv_usec + late;
        clock_us = at;
        (void)timer_check_timeout();
        EXPECT_EQ(ch.written().size(), 1u) << "one byte for the late tick";
        run_until(at + 999);
        EXPECT_TRUE(ch.written().empty()) << "none closer than 1 ms to the late write";
        run_until(at + 1000);
        EXPECT_EQ(ch.written().size(), 1u);
        run_until(at + 4000);
        EXPECT_EQ(ch.written().size(), 3u);
    }
}

TEST_F(Pump, an_idle_channel_has_no_pump_timer_pending) {
    channel ch;
    EXPECT_FALSE(pump_pending());
    const uint8_t three[] = {1, 2, 3};
    queue_msg(&ch.c, three, 3);
    EXPECT_TRUE(pump_pending());
    run_until(clock_us + 1999);
    EXPECT_TRUE(pump_pending()) << "the third byte is due at 2 ms";
    run_until(clock_us + 1);
    EXPECT_EQ(ch.written(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(pump_pending()) << "the queue is empty, so nothing is armed";
    EXPECT_EQ(timer_list, nullptr);
    // A queue emptied from elsewhere (a SIM reset) lets the tick go at its next turn.
    queue_msg(&ch.c, three, 3);
    QueueClear(&ch.c.queue);
    run_until(clock_us + 1000);
    EXPECT_FALSE(pump_pending());
}

TEST_F(Pump, busy_channels_share_one_wake_up_a_millisecond) {
    constexpr int channels = 40;
    std::vector<std::unique_ptr<channel>> all;
    std::vector<uint8_t> bytes(30, 0x42);
    // The bursts arrive spread over 0.8 ms, so the channels start out of phase.
    for (int i = 0; i < channels; ++i) {
        all.push_back(std::make_unique<channel>());
        queue_msg(&all.back()->c, bytes.data(), static_cast<int>(bytes.size()));
        clock_us += 20;
    }
    const long long start = clock_us;
    const int wakes = run_until(start + 20000);
    // One wake-up per millisecond; the first millisecond may cost one more while the late
    // starters fall into step.
    EXPECT_LE(wakes, 21);
    EXPECT_GE(wakes, 19);
    for (auto& ch : all) {
        const std::size_t n = ch->written().size();
        // The first byte at once, then one per tick; a late starter skips at most one tick.
        EXPECT_GE(n, 20u);
        EXPECT_LE(n, 21u);
    }
}

// A channel whose port is closed for reopening keeps its bytes and resumes when kicked again.
TEST_F(Pump, a_closed_port_keeps_its_bytes_until_it_is_back) {
    channel ch;
    const uint8_t four[] = {9, 8, 7, 6};
    queue_msg(&ch.c, four, 4);
    EXPECT_EQ(ch.written(), (std::vector<uint8_t>{9}));
    const int port = ch.u.fd;
    ch.u.fd = -1;
    run_until(clock_us + 5000);
    EXPECT_EQ(QueueSize(&ch.c.queue), 3);
    EXPECT_FALSE(pump_pending()) << "a closed port must not keep the tick running";
    ch.u.fd = port;
    uart_pump_kick(&ch.c);
    run_until(clock_us + 2000);
    EXPECT_EQ(ch.written(), (std::vector<uint8_t>{8, 7, 6}));
}

} // namespace
