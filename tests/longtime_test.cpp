// The timed behaviours of a channel after a long quiet spell, on the stepped clock: the daemon is
// started shortly after boot, then nothing happens for 36 minutes, 25 days, 50 days or 10 years,
// so that the clock reads that uptime and every gap measured across the spell is that long. On a
// 32-bit target a gap of more than 2^31 microseconds (36 minutes) or 2^31 milliseconds (25 days)
// breaks a sum in a 32-bit long; each table runs every spell on the host and on ARM under qemu.
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "mmon.h"
#include "sandbox.h"
#include "store.h"
#include "syscfg.h"
#include "timer.h"
#include "uart.h"

namespace {

using fixture::Bytes;
using fixture::Frame;
using fixture::ManualClock;

constexpr int wait_ms = 1000;
constexpr int tty_index = 5;
constexpr uint32_t channel_id = 701; // channel 1 of gateway 7
// Where the daemon starts: 20 s after boot, as from an init script.
constexpr timeval boot_start{20, 0};
constexpr int64_t usec_per_sec = 1000000;
constexpr int64_t sec_per_day = 86400;
// The slack a timer may take (1/128 of its period, at most 250 ms), plus the step of the loop
// passes that look for its effect.
constexpr long slack_ms = 250;

struct Spell {
    const char* name;
    int64_t seconds;
};

// 2200 s: just past 2^31 us. 25 days: past 2^31 ms. 50 days: past 2^32 ms. 10 years: a reading
// that a gateway reaches.
const Spell spells[] = {
    {"36_minutes", 2200},
    {"25_days", 25 * sec_per_day},
    {"50_days", 50 * sec_per_day},
    {"10_years", 3650 * sec_per_day},
};

std::string spell_name(const testing::TestParamInfo<Spell>& info) {
    return info.param.name;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// What the master side of the pty holds after waiting up to ms for its first byte.
Bytes read_master(int master, int ms) {
    Bytes out;
    while (wait_readable(master, out.empty() ? ms : 20)) {
        uint8_t buf[256];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

int64_t clock_ms() {
    const timeval t = ManualClock::now();
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

// Channels live as long as the process, as in the daemon.
std::vector<cli*>& all_channels = *new std::vector<cli*>;

// Channel 1 of gateway 7 against a stand-in server on 127.0.0.1, started 20 s after boot; the
// serial link on a pty as /dev/ttyS5 when serial(), else the modem-control link.
class LongQuiet : public testing::TestWithParam<Spell> {
  protected:
    void SetUp() override {
        fixture::reset_framework();
        ManualClock::set_now(boot_start);
        if (serial()) {
            master_ = sandbox::open_tty(tty_index);
            ASSERT_GE(master_, 0);
            u_ = uart_create(tty_index, cli_id(1, 7));
            ASSERT_NE(u_, nullptr);
        }
        c_ = cli_create(u_, 1, server_text(), 7, "key");
        ASSERT_NE(c_, nullptr);
        all_channels.push_back(c_);
        clock_.run_ms(25);
        server_.drain();
        modem_.drain();
    }
    void TearDown() override {
        clock_.run_ms(100);
        fixture::release_channel(c_);
        if (master_ >= 0) ::close(master_);
        fixture::reset_framework();
    }
    virtual bool serial() const { return false; }
    virtual const char* server_text() const { return "127.0.0.1"; }

    // Nothing for the spell's length: the clock moves in one step and one loop pass serves every
    // timer that fell due meanwhile, late, as a loop held up that long would. A silent server
    // thus moves the port once.
    void quiet_spell() {
        ManualClock::advance_us(GetParam().seconds * usec_per_sec);
        fixture::pump();
        server_.drain();
        modem_.drain();
    }

    // A server frame sent to the channel's current port and served by one loop pass.
    void server_sends(uint16_t type, uint32_t seq, const Bytes& body = {}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(c_->local_port));
        server_.send_to(fixture::server_frame(type, channel_id, seq, body), to);
        ASSERT_TRUE(wait_readable(c_->sock, wait_ms));
        fixture::pump();
    }

    // Runs ms in steps of step_ms and gives the clock readings (ms) at which frames of type
    // reached the server. Every frame leaves twice, 20 ms apart: the repeat is not counted, nor
    // the repeat of one sent before the run.
    std::vector<int64_t> frames_at(long ms, long step_ms, uint16_t type) {
        constexpr int64_t repeat_within_ms = 30;
        std::vector<int64_t> at;
        const int64_t start = clock_ms();
        for (long done = 0; done < ms; done += step_ms) {
            clock_.run_ms_coarse(step_ms, step_ms);
            for (const Frame& f : server_.drain()) {
                const int64_t last = at.empty() ? start : at.back();
                if (f.type == type && clock_ms() - last > repeat_within_ms)
                    at.push_back(clock_ms());
            }
        }
        return at;
    }

    ManualClock clock_;
    fixture::LogCapture log_;
    fixture::ServerPeer server_;
    fixture::ModemPeer modem_{1};
    uart* u_ = nullptr;
    int master_ = -1;
    cli* c_ = nullptr;
};

class LongQuietSerial : public LongQuiet {
  protected:
    bool serial() const override { return true; }
};

// A port whose last byte left a spell ago takes the first byte of the next burst at once and
// the rest one per millisecond, never closer. A 32-bit gap made the spacing check fail until
// the gap wrapped again, and the shared tick ran on without writing anything.
TEST_P(LongQuietSerial, pump_writes_the_first_byte_at_once_then_one_per_millisecond) {
    server_sends(FRAME_SIM_DATA, 1, {0x3b});
    EXPECT_EQ(read_master(master_, wait_ms), (Bytes{0x3b}));
    quiet_spell();

    server_sends(FRAME_SIM_DATA, 2, {0x01, 0x02, 0x03, 0x04, 0x05});
    EXPECT_EQ(read_master(master_, wait_ms), (Bytes{0x01})) << "first byte at once";
    fixture::pump();
    EXPECT_TRUE(read_master(master_, 20).empty()) << "the next byte waits for its millisecond";
    Bytes rest;
    for (int tick = 0; tick < 4; ++tick) {
        clock_.run_ms(1);
        const Bytes got = read_master(master_, wait_ms);
        EXPECT_EQ(got.size(), 1u) << "tick " << tick;
        rest.insert(rest.end(), got.begin(), got.end());
    }
    EXPECT_EQ(rest, (Bytes{0x02, 0x03, 0x04, 0x05}));
    EXPECT_EQ(QueueSize(&c_->queue), 0);
}

// A port that has held for a spell and then hangs up is retried after one second, not after a
// back-off, and is logged back once it has held a second again.
TEST_P(LongQuietSerial, port_lost_after_the_spell_is_retried_after_one_second) {
    quiet_spell();
    const int fd = u_->fd;
    ASSERT_GE(fd, 0);
    ::close(master_);
    master_ = sandbox::open_tty(tty_index);
    ASSERT_GE(master_, 0);
    ASSERT_TRUE(wait_readable(fd, wait_ms));
    fixture::pump();
    ASSERT_EQ(u_->fd, -1);
    EXPECT_EQ(log_.count("), reopening"), 1) << log_.text();
    long waited = 0;
    while (u_->fd < 0 && waited < 5000) {
        clock_.run_ms(1);
        ++waited;
    }
    EXPECT_EQ(waited, 1000);
    clock_.run_ms(1000);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 back"), 1) << log_.text();
    EXPECT_FALSE(log_.contains("next try in")) << log_.text();
}

// After the spell the keep-alives keep their 30 s period, within the timer slack.
TEST_P(LongQuiet, keepalive_every_30_s) {
    // The 10 s state report carries the module's state as its type; a state other than 1 keeps
    // it apart from the keep-alives.
    cli_set_module_state(c_, FRAME_MSTATE_IDLE);
    quiet_spell();
    const int64_t start = clock_ms();
    const std::vector<int64_t> at = frames_at(61000, 10, FRAME_KEEPALIVE);
    ASSERT_EQ(at.size(), 2u) << log_.text();
    EXPECT_GE(at[0] - start, keepalive_interval_ms);
    EXPECT_LE(at[0] - start, keepalive_interval_ms + slack_ms);
    EXPECT_GE(at[1] - at[0], keepalive_interval_ms - 10);
    EXPECT_LE(at[1] - at[0], keepalive_interval_ms + slack_ms);
}

// The silent spell moved the port once; after that, the port moves 122 s after the server's
// last frame, not before.
TEST_P(LongQuiet, port_moves_after_122_s_of_silence) {
    EXPECT_EQ(c_->local_port, 50001);
    quiet_spell();
    EXPECT_EQ(c_->local_port, 50101) << "one port change for the whole spell";
    server_sends(FRAME_SIM_DATA, 5, {0x90, 0x00});
    clock_.run_ms_coarse(local_port_interval_ms - 10, 10);
    EXPECT_EQ(c_->local_port, 50101);
    clock_.run_ms_coarse(slack_ms + 10, 10);
    EXPECT_EQ(c_->local_port, 50201);
}

// A sequence number seen before the spell is new after it; seen again within 2 s it is dropped,
// after 2 s it is taken.
TEST_P(LongQuiet, duplicate_window_is_2_s) {
    const Bytes answer{0x90, 0x00};
    std::string line;
    server_sends(FRAME_SIM_DATA, 42, answer);
    ASSERT_TRUE(modem_.receive(line, wait_ms));
    quiet_spell();

    server_sends(FRAME_SIM_DATA, 42, answer);
    ASSERT_TRUE(modem_.receive(line, wait_ms)) << "seen a spell ago, so new";
    EXPECT_EQ(line, "AT+SIMDATA=\"9000\"\n");
    clock_.run_ms_coarse(duplicate_window_ms - 100, 10);
    server_sends(FRAME_SIM_DATA, 42, answer);
    EXPECT_FALSE(modem_.receive(line, 50)) << "within 2 s: a duplicate";
    clock_.run_ms_coarse(200, 10);
    server_sends(FRAME_SIM_DATA, 42, answer);
    EXPECT_TRUE(modem_.receive(line, wait_ms)) << "2.1 s after: new again";
}

// A name that does not resolve is asked again 30 s after each try, across the spell too.
class LongQuietUnresolved : public LongQuiet {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
        LongQuiet::SetUp();
    }
    const char* server_text() const override { return "late.bank"; }
};

TEST_P(LongQuietUnresolved, resolution_is_retried_30_s_after_the_spell) {
    fixture::StderrCapture err;
    quiet_spell();
    // The try that the spell made late is still out in its helper; the name must not resolve
    // for it.
    ASSERT_TRUE(fixture::settle_resolver());
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 late.bank\n"));
    const int64_t start = clock_ms();
    const std::vector<int64_t> at =
        frames_at(server_retry_interval_ms + slack_ms, 10, FRAME_STARTUP);
    ASSERT_EQ(at.size(), 1u) << log_.text();
    EXPECT_GE(at[0] - start, server_retry_interval_ms);
    EXPECT_EQ(log_.count("server late.bank resolved"), 1) << log_.text();
}

const app_option monitor_options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, nullptr},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// The monitor with the store stand-in reporting the module not logged in: every poll sends
// "MSRB". It polls every 10 s after the spell, each poll within the slack.
class LongQuietMonitor : public LongQuiet {
  protected:
    void SetUp() override {
        ASSERT_TRUE(store_.start());
        store_.set("LINE1_GSM_STATUS", "LOGOUT");
        std::vector<char*> argv{const_cast<char*>("kiv_module")};
        ASSERT_EQ(app_parse_args(1, argv.data(), monitor_options), 0);
        LongQuiet::SetUp();
        ASSERT_NE(c_->mmon, nullptr);
    }
    void TearDown() override {
        LongQuiet::TearDown();
        app_options_clear();
        syscfg_close();
    }
    kiv_tools::Store store_;
};

TEST_P(LongQuietMonitor, polls_every_10_s) {
    quiet_spell();
    std::vector<int64_t> at;
    const int64_t start = clock_ms();
    for (int step = 0; step < 3050; ++step) {
        clock_.run_ms_coarse(10, 10);
        for (const std::string& line : modem_.drain())
            if (line == "MSRB\n") at.push_back(clock_ms());
        server_.drain();
    }
    ASSERT_EQ(at.size(), 3u) << log_.text();
    int64_t before = start;
    for (const int64_t t : at) {
        EXPECT_GE(t - before, default_poll_interval_ms - 10);
        EXPECT_LE(t - before, default_poll_interval_ms + slack_ms);
        before = t;
    }
}

INSTANTIATE_TEST_SUITE_P(Spells, LongQuiet, testing::ValuesIn(spells), spell_name);
INSTANTIATE_TEST_SUITE_P(Spells, LongQuietSerial, testing::ValuesIn(spells), spell_name);
INSTANTIATE_TEST_SUITE_P(Spells, LongQuietUnresolved, testing::ValuesIn(spells), spell_name);
INSTANTIATE_TEST_SUITE_P(Spells, LongQuietMonitor, testing::ValuesIn(spells), spell_name);

// Long periods and late readings of the timer module itself: a timer of such a period fires one
// period after its arming and takes the largest slack (250 ms), so a timer due just after it
// shares its wake-up. The slack was a 32-bit product of the period in microseconds, which went
// negative for periods from 36 minutes on and left the timer a slack of 50 us.
struct LongPeriod {
    const char* name;
    uint32_t interval_ms;
    int64_t start_sec; // clock reading at the arming
};

const LongPeriod long_periods[] = {
    {"36_minutes_at_boot", 2148000, 20},
    {"25_days_at_50_days", 2160000000U, 50 * sec_per_day},
    {"longest_at_10_years", UINT32_MAX, 3650 * sec_per_day},
};

class LongPeriodTimer : public testing::TestWithParam<LongPeriod> {};

void count_firing(void* obj) {
    ++*static_cast<int*>(obj);
}

TEST_P(LongPeriodTimer, fires_after_its_period_with_the_largest_slack) {
    const LongPeriod& p = GetParam();
    ManualClock clock;
    timer_clear_all();
    ManualClock::set_now({static_cast<time_t>(p.start_sec), 0});
    int long_fired = 0;
    int near_fired = 0;
    timer* long_timer = _create_timer(p.interval_ms, &long_fired, count_firing, "count_firing");
    ASSERT_EQ(start_timer(long_timer, -1), 0);
    // Due 200 ms after it: within the long timer's slack, so one wake-up serves both.
    ManualClock::advance_us(static_cast<int64_t>(p.interval_ms) * 1000 - 1000000);
    timer* near = _create_timer(1200, &near_fired, count_firing, "count_firing");
    ASSERT_EQ(start_timer(near, 1), 0);
    timeval wake{};
    ASSERT_EQ(timer_next_wake(&wake), 0);
    EXPECT_EQ(wake.tv_sec, near->entry->expire.tv_sec);
    EXPECT_EQ(wake.tv_usec, near->entry->expire.tv_usec);

    ManualClock::advance_us(999999);
    (void)timer_check_timeout();
    EXPECT_EQ(long_fired, 0);
    ManualClock::advance_us(1);
    (void)timer_check_timeout();
    EXPECT_EQ(long_fired, 1);
    ASSERT_NE(long_timer->entry, nullptr);
    const timeval now = ManualClock::now();
    const timeval& next = long_timer->entry->expire;
    EXPECT_EQ((static_cast<int64_t>(next.tv_sec) - now.tv_sec) * 1000 +
                  (static_cast<int64_t>(next.tv_usec) - now.tv_usec) / 1000,
              static_cast<int64_t>(p.interval_ms))
        << "the next period is a whole period";
    destroy_timer(long_timer);
    destroy_timer(near);
}

INSTANTIATE_TEST_SUITE_P(Periods, LongPeriodTimer, testing::ValuesIn(long_periods),
                         [](const testing::TestParamInfo<LongPeriod>& row) {
                             return std::string(row.param.name);
                         });

} // namespace
