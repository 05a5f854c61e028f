// The real kiv_module across steps of the wall clock, asked for its status lines on SIGUSR1,
// and on its way out at SIGTERM or SIGINT, with the stand-in peers of the end-to-end rig, one
// sandbox per scenario.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "e2e_rig.h"
#include "faults_util.h"

namespace {

using e2e::Bytes;
using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "clock-key";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
using e2e::type_startup;
constexpr uint32_t channel_id = 701;

std::vector<std::string> serial_settings() {
    return {"TELPORT=1", "KIV_SVR=127.0.0.1", "KIV_ID=7", std::string("KIV_KEY=") + key,
            "LINE1_GSM_STATUS=LOGIN"};
}

// ---- Steps of the wall clock ----

// The daemon's clock runs this many times faster, so that keep-alives come every 6 s.
constexpr int fast_factor = 5;
constexpr int64_t keepalive_period_ms = 30000 / fast_factor;
// A keep-alive and its repeat come 20 ms of the daemon's time apart (4 ms here), the next
// keep-alive a period later, or, fired early, whenever the step came: a frame this long after
// the one before starts a new keep-alive.
constexpr int64_t burst_gap_ms = 500;

// Arrival times of the keep-alives of the channel (each first frame, not its repeat).
std::vector<int64_t> keepalive_times(const Rig& rig) {
    std::vector<int64_t> out;
    int64_t last = -burst_gap_ms * 4;
    for (const e2e::Seen& s : rig.frames(incoming(simsrv::TYPE_KEEPALIVE, channel_id))) {
        if (s.at_ms - last > burst_gap_ms) out.push_back(s.at_ms);
        last = s.at_ms;
    }
    return out;
}

// Waits for the first keep-alive that arrives after `after`: its time, or -1.
int64_t wait_keepalive_after(Rig& rig, int64_t after, int wait_ms) {
    int64_t found = -1;
    (void)rig.pump_until(wait_ms, [&] {
        for (int64_t t : keepalive_times(rig)) {
            if (t > after) {
                found = t;
                return true;
            }
        }
        return false;
    });
    return found;
}

// A serial channel on the fast clock is stepped twice, a quarter period after a keep-alive: the
// pump still writes the server's SIM bytes to the port, the module's bytes still leave as a frame
// with its repeat, the next keep-alive comes one period after the last one, neither early nor
// late, and the silence timer (122 s) does not move the port.
TEST(WallClockStep, changes_nothing_the_peers_see) {
    run_scenario([] {
        Rig rig(key);
        rig.server.set_sim_fixed(hex("9000"));
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.open_tty(5));
        std::vector<std::string> env = serial_settings();
        for (const std::string& e : faults::fastclock_env(fast_factor))
            env.push_back(e);
        env.push_back("KIV_WALLSTEP_SECONDS=200,-3600");
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, env));
        ASSERT_TRUE(rig.wait_frame(incoming(type_startup, channel_id), start_wait_ms))
            << rig.dump();
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);

        struct row {
            const char* what;
            const char* logged; // the preload's line once the step holds
        };
        const row rows[] = {
            {"200 s forward", "wall clock stepped by +200 s"},
            {"an hour back", "wall clock stepped by -3600 s"},
        };
        int64_t last_keepalive =
            wait_keepalive_after(rig, 0, static_cast<int>(keepalive_period_ms * 2));
        ASSERT_GT(last_keepalive, 0) << "no keep-alive before the steps\n" << rig.dump();
        for (const row& r : rows) {
            SCOPED_TRACE(r.what);
            rig.pump(static_cast<int>(keepalive_period_ms / 4));
            ASSERT_EQ(::kill(pid, SIGUSR2), 0);
            ASSERT_TRUE(rig.wait_log(r.logged, 2000)) << rig.dump();

            // Server to module: the 1 ms pump writes the bytes to the port.
            rig.clear_tty(5);
            ASSERT_TRUE(rig.server.send_sim(channel_id, hex("9f16a4")));
            EXPECT_TRUE(rig.wait_tty(5, hex("9f16a4"), reply_wait_ms)) << rig.dump();

            // Module to server: the quiet gap ends the burst, the frame is repeated, the
            // server's answer reaches the port.
            rig.clear_tty(5);
            const std::size_t from = rig.frame_count();
            ASSERT_TRUE(rig.write_tty(5, hex("a0a4000002")));
            auto pred = incoming(simsrv::TYPE_SIM_DATA, channel_id);
            const bool both =
                rig.pump_until(reply_wait_ms, [&] { return rig.frames(pred, from).size() >= 2; });
            EXPECT_TRUE(both) << "a SIM-data frame and its repeat\n" << rig.dump();
            if (both) {
                std::vector<e2e::Seen> sim = rig.frames(pred, from);
                EXPECT_EQ(sim[0].frame.body(), hex("a0a4000002"));
                EXPECT_EQ(sim[0].frame.bytes, sim[1].frame.bytes) << "a repeat is the same frame";
                EXPECT_LE(sim[1].at_ms - sim[0].at_ms, 500) << "the repeat comes 20 ms later";
            }
            EXPECT_TRUE(rig.wait_tty(5, hex("9000"), reply_wait_ms)) << rig.dump();

            // The keep-alive after the step keeps the period.
            const int64_t next = wait_keepalive_after(rig, last_keepalive,
                                                      static_cast<int>(keepalive_period_ms * 2));
            ASSERT_GT(next, 0) << "no keep-alive within two periods of the last one\n"
                               << rig.dump();
            const int64_t interval = next - last_keepalive;
            std::printf("%s: keep-alive %lld ms after the one before (period %lld ms)\n", r.what,
                        static_cast<long long>(interval),
                        static_cast<long long>(keepalive_period_ms));
            EXPECT_GE(interval, keepalive_period_ms * 7 / 10) << "a keep-alive came early";
            EXPECT_LE(interval, keepalive_period_ms * 3 / 2) << "a keep-alive came late";
            last_keepalive = next;
        }
        // One more period on the stepped clock: the cadence goes on.
        const int64_t after =
            wait_keepalive_after(rig, last_keepalive, static_cast<int>(keepalive_period_ms * 2));
        ASSERT_GT(after, 0) << rig.dump();
        EXPECT_GE(after - last_keepalive, keepalive_period_ms * 7 / 10);
        EXPECT_EQ(rig.log_count("change local port"), 0) << "the silence timer fired\n"
                                                         << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

// ---- Orderly stop ----

constexpr int stop_bound_ms = 3000;
// Half a second of the port's pace (a byte a millisecond), within the queue's 512 bytes.
constexpr std::size_t drain_bytes = 500;

// SIGTERM and SIGINT end the loop: the exit handler runs and the status is 0, within a few
// seconds, and the wait that the signal cut short is not logged as a failure. In the busy row
// the port is draining a full queue, so the loop wakes every millisecond when the signal comes.
TEST(OrderlyStop, sigterm_and_sigint_exit_with_status_0) {
    struct row {
        const char* what;
        int signo;
        bool busy;
    };
    const row rows[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGTERM while the port drains", SIGTERM, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run_scenario([&r] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1}));
            ASSERT_TRUE(rig.open_tty(5));
            ASSERT_TRUE(rig.start_daemon({}, serial_settings()));
            ASSERT_TRUE(rig.wait_frame(incoming(type_startup, channel_id), start_wait_ms))
                << rig.dump();
            if (r.busy) {
                rig.clear_tty(5);
                ASSERT_TRUE(rig.server.send_sim(channel_id, Bytes(drain_bytes, 0x42)));
                ASSERT_TRUE(rig.pump_until(reply_wait_ms, [&] {
                    return !rig.tty_bytes(5).empty();
                })) << rig.dump();
            } else {
                rig.pump(300);
            }
            const pid_t pid = faults::daemon_pid();
            ASSERT_GT(pid, 0);
            const int64_t sent_at = e2e::now_ms();
            ASSERT_EQ(::kill(pid, r.signo), 0);
            const int status = rig.daemon.wait_exit(stop_bound_ms);
            const int64_t took = e2e::now_ms() - sent_at;
            ASSERT_NE(status, -1) << "still running " << stop_bound_ms << " ms after the signal\n"
                                  << rig.dump();
            std::printf("%s: ended %lld ms after the signal\n", r.what,
                        static_cast<long long>(took));
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n"
                                           << rig.dump();
            EXPECT_EQ(WEXITSTATUS(status), 0) << rig.dump();
            const std::string& log = rig.daemon.log();
            EXPECT_EQ(rig.log_count("exiting ..."), 1) << rig.dump();
            EXPECT_EQ(log.find("SYSERROR"), std::string::npos) << rig.dump();
            EXPECT_EQ(log.find("Interrupted system call"), std::string::npos) << rig.dump();
            if (r.busy) {
                EXPECT_LT(rig.tty_bytes(5).size(), drain_bytes)
                    << "the signal came while it drained";
            }
        });
    }
}

// ---- Status lines on SIGUSR1 ----

// The value of `name=` in the status line of channel id, or "" when there is no such line.
std::string status_field(const std::string& log, uint32_t id, const std::string& name) {
    std::smatch m;
    const std::regex line("cli" + std::to_string(id) + " status: [^\n]*\\b" + name + "=([^ \n]+)");
    return std::regex_search(log, m, line) ? m[1].str() : std::string();
}

// SIGUSR1 neither ends the daemon nor runs anything in the handler: the loop writes one line
// per channel with what an operator asks first, here a serial channel with bytes still queued
// toward its module and a datagram channel that has heard nothing from the server.
TEST(StatusLines, sigusr1_logs_one_line_per_channel) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        ASSERT_TRUE(rig.open_tty(5)); // channel 2 has no port and uses the link
        ASSERT_TRUE(
            rig.start_daemon({"-t", "1"}, {"TELPORT=2", "KIV_SVR=127.0.0.1", "KIV_ID=7",
                                           std::string("KIV_KEY=") + key, "LINE1_GSM_STATUS=LOGIN",
                                           "LINE2_GSM_STATUS=LOGOUT"}));
        ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 702), start_wait_ms)) << rig.dump();
        // The monitor's first poll comes a second after start; the status lines then carry it.
        rig.pump(1500);
        rig.server.set_keepalive_answer(false);
        rig.clear_tty(5);
        ASSERT_TRUE(rig.server.send_sim(channel_id, Bytes(500, 0x42)));
        ASSERT_TRUE(rig.pump_until(reply_wait_ms, [&] { return !rig.tty_bytes(5).empty(); }))
            << rig.dump();

        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        ASSERT_TRUE(rig.wait_log("cli702 status:", reply_wait_ms)) << rig.dump();
        const std::string log = rig.daemon.log();
        EXPECT_EQ(rig.log_count("cli701 status:"), 1) << rig.dump();
        EXPECT_EQ(status_field(log, 701, "port"), "50001");
        EXPECT_EQ(status_field(log, 702, "port"), "50002");
        EXPECT_EQ(status_field(log, 701, "server"), "127.0.0.1:56011");
        EXPECT_EQ(status_field(log, 701, "down"), "0");
        const std::string queued = status_field(log, 701, "queued");
        ASSERT_FALSE(queued.empty()) << rig.dump();
        EXPECT_GT(std::stoi(queued), 0) << "500 bytes at one a millisecond are still draining";
        EXPECT_LT(std::stoi(queued), 500);
        EXPECT_EQ(status_field(log, 702, "queued"), "0");
        // The SIM frame came moments ago; a slow emulator may round that up to a second or two.
        const std::string heard = status_field(log, 701, "heard");
        EXPECT_TRUE(heard == "0" || heard == "1" || heard == "2") << heard;
        EXPECT_EQ(status_field(log, 702, "heard"), "never");
        EXPECT_EQ(status_field(log, 701, "countdown"), "10");
        EXPECT_EQ(status_field(log, 701, "module"), "LOGIN");
        EXPECT_EQ(status_field(log, 702, "module"), "LOGOUT");

        // The daemon goes on, and every signal gets its lines.
        EXPECT_TRUE(rig.daemon.running());
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        EXPECT_TRUE(rig.pump_until(reply_wait_ms, [&] {
            return rig.log_count("cli702 status:") == 2;
        })) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

} // namespace
