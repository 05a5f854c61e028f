// Fault scenarios against the real kiv_module binary: a configuration store that is missing,
// dies, hangs or talks garbage; a server that stays silent for a whole cycle of ports; a server
// that floods a serial channel; a modem-control process that comes late; a serial port that
// hangs up; a log that nobody reads. Each scenario checks that the other channels keep being
// served while the fault lasts and that the faulty one recovers once the fault is gone.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

namespace {

using e2e::Bytes;
using e2e::env_settings;
using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "fault-key";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
// The client's bounded wait for a store reply and the back-off after one ran out.
using e2e::store_backoff_ms;
using e2e::store_wait_ms;
constexpr const char* answer_hex = "9000";
constexpr const char* answer_line = "AT+SIMDATA=\"9000\"";

// Store settings for as many channels on the modem-control link as statuses are given, each
// status the module status of its channel.
std::map<std::string, std::string> store_settings(std::initializer_list<const char*> statuses) {
    std::map<std::string, std::string> settings = {{"TELPORT", std::to_string(statuses.size())},
                                                   {"KIV_SVR", "127.0.0.1"},
                                                   {"KIV_ID", "7"},
                                                   {"KIV_KEY", key},
                                                   {"RMSIM", "2"}};
    int line = 1;
    for (const char* status : statuses)
        settings["LINE" + std::to_string(line++) + "_GSM_STATUS"] = status;
    return settings;
}

// What a scenario starts from. The server answers every SIM frame with answer_hex.
struct Scene {
    int channels = 2;
    std::vector<int> links; // modem-control sockets open from the start; every channel's if empty
    std::vector<int> ttys;  // ptys there before the daemon starts
    std::map<std::string, std::string> store; // no store runs when empty
    std::vector<std::string> args;
    std::vector<std::string> env;
};

// Starts the peers of scene: false, with the test failed, when one cannot be set up.
[[nodiscard]] bool start_peers(Rig& rig, const Scene& scene) {
    rig.server.set_sim_fixed(hex(answer_hex));
    if (!rig.start_server()) return false;
    std::vector<int> links = scene.links;
    if (links.empty()) {
        for (int channel = 1; channel <= scene.channels; ++channel)
            links.push_back(channel);
    }
    if (!rig.open_link(links)) return false;
    for (int index : scene.ttys) {
        if (!rig.open_tty(index)) return false;
    }
    return scene.store.empty() || rig.start_store(scene.store);
}

// Waits for the start-up frame of each of the first channels.
[[nodiscard]] bool started(Rig& rig, int channels) {
    for (int channel = 1; channel <= channels; ++channel) {
        const auto id = static_cast<uint32_t>(700 + channel);
        if (!rig.wait_frame(incoming(3, id), start_wait_ms)) {
            ADD_FAILURE() << "no start-up of " << id << "\n" << rig.dump();
            return false;
        }
    }
    return true;
}

// Starts the peers and the daemon of scene and waits until every channel has started.
[[nodiscard]] bool start(Rig& rig, const Scene& scene) {
    return start_peers(rig, scene) && rig.start_daemon(scene.args, scene.env) &&
           started(rig, scene.channels);
}

// Sends a command to channel 1 and waits for its word. The daemon does one thing at a time, so
// by then it has finished whatever it was doing when the command left (a poll of the store, say),
// and the words that came of that are in: true when the word came.
bool wait_until_done(Rig& rig) {
    const std::size_t from = rig.line_count();
    return rig.server.send_command(701, 41) && rig.wait_line(1, "MEXPIRY", reply_wait_ms, from);
}

// One SIM exchange through the modem-control link: the milliseconds it took, or -1 when the
// answer did not come within wait_ms.
int64_t exchange_line(Rig& rig, int channel, int wait_ms = reply_wait_ms) {
    const std::size_t from = rig.line_count();
    const int64_t start = e2e::now_ms();
    if (!rig.link.send(channel, "+SIMDATA: \"a0a40000023f00\"")) return -1;
    if (!rig.wait_line(channel, answer_line, wait_ms, from)) return -1;
    return e2e::now_ms() - start;
}

// One SIM exchange through the serial port of index: true when the answer reached the port.
bool exchange_tty(Rig& rig, int index, int wait_ms = reply_wait_ms) {
    rig.clear_tty(index);
    if (!rig.write_tty(index, hex("a0a4000002"))) return false;
    return rig.wait_tty(index, hex(answer_hex), wait_ms);
}

int count_lines(Rig& rig, int channel, const std::string& text, std::size_t from) {
    int n = 0;
    for (const std::string& l : rig.lines_of(channel, from))
        n += l == text ? 1 : 0;
    return n;
}

// ---- Configuration store ----

// Settings come from the environment while no store runs; once one appears, the monitor reads
// the channel's status from it.
TEST(FaultStore, absent_at_start_then_appearing) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        scene.args = {"-t", "1"};
        scene.env = env_settings(
            key, {"TELPORT=2", "RMSIM=2", "LINE1_GSM_STATUS=LOGIN", "LINE2_GSM_STATUS=LOGIN"});
        ASSERT_TRUE(start(rig, scene));
        EXPECT_GE(exchange_line(rig, 1), 0) << rig.dump();
        const std::size_t before = rig.line_count();
        rig.pump(1500);
        EXPECT_EQ(count_lines(rig, 1, "MSRB", before), 0) << "the environment says LOGIN\n"
                                                          << rig.dump();

        ASSERT_TRUE(rig.start_store(store_settings({"LOGOUT", "LOGIN"})));
        const std::size_t with_store = rig.line_count();
        EXPECT_TRUE(rig.wait_line(1, "MSRB", 4000, with_store)) << rig.dump();
        EXPECT_EQ(count_lines(rig, 2, "MSRB", with_store), 0) << rig.dump();
        EXPECT_GE(exchange_line(rig, 2), 0) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

// A store that dies leaves the daemon on the environment; a restarted store is used again.
TEST(FaultStore, dying_mid_run_and_restarting) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        scene.store = store_settings({"LOGOUT", "LOGOUT"});
        scene.args = {"-t", "1"};
        scene.env = {"LINE1_GSM_STATUS=LOGIN", "LINE2_GSM_STATUS=LOGIN"};
        ASSERT_TRUE(start(rig, scene));
        ASSERT_TRUE(rig.wait_line(1, "MSRB", 4000)) << rig.dump();

        rig.store->stop();
        // A poll already on its way may still end in one MSRB; after that the environment rules.
        ASSERT_TRUE(wait_until_done(rig)) << rig.dump();
        const std::size_t dead = rig.line_count();
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(exchange_line(rig, 1), 0) << rig.dump();
            EXPECT_GE(exchange_line(rig, 2), 0) << rig.dump();
            rig.pump(700);
        }
        EXPECT_EQ(count_lines(rig, 1, "MSRB", dead) + count_lines(rig, 2, "MSRB", dead), 0)
            << "no store: the environment says LOGIN\n"
            << rig.dump();

        ASSERT_TRUE(rig.store->start());
        const std::size_t back = rig.line_count();
        EXPECT_TRUE(rig.wait_line(2, "MSRB", store_backoff_ms + 3000, back)) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

// A store that reads requests and never answers: each unanswered request holds the loop for at
// most one bounded wait, after which the client backs off, so a SIM exchange on another channel
// is held up at most once per back-off window.
TEST(FaultStore, hung_store_costs_one_bounded_wait_per_window) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        scene.channels = 3;
        scene.store = store_settings({"LOGIN", "LOGOUT", "LOGOUT"});
        scene.args = {"-t", "1"};
        ASSERT_TRUE(start(rig, scene));
        ASSERT_TRUE(rig.wait_line(2, "MSRB", 4000)) << rig.dump();

        rig.store->set_hang(true);
        const int asked_before = rig.store->requests();
        // Channel 1 exchanges back to back (its own polls are postponed by its SIM frames);
        // channels 2 and 3 poll once a second and would, without the back-off, ask twice a
        // second.
        constexpr int hang_ms = 10500;
        constexpr int64_t stalled_ms = store_wait_ms - 50;
        const int64_t hung_at = e2e::now_ms();
        const int64_t end = hung_at + hang_ms;
        int exchanges = 0;
        int stalled = 0;
        int64_t worst = 0;
        while (e2e::now_ms() < end) {
            int64_t took = exchange_line(rig, 1, 2000);
            ASSERT_GE(took, 0) << "exchange " << exchanges << " unanswered\n" << rig.dump();
            ++exchanges;
            stalled += took >= stalled_ms ? 1 : 0;
            worst = std::max(worst, took);
            rig.pump(20);
        }
        const int asked = rig.store->requests() - asked_before;
        // Each request that runs out is followed by a back-off window without any, so the run
        // holds at most one request for each window begun.
        const int64_t hung_for = e2e::now_ms() - hung_at;
        const int windows = static_cast<int>(hung_for / store_backoff_ms) + 1;
        std::printf("hung store: %d exchanges, %d held up, worst %lld ms, %d requests in %lld ms\n",
                    exchanges, stalled, static_cast<long long>(worst), asked,
                    static_cast<long long>(hung_for));
        EXPECT_LE(asked, windows) << "at most one request per back-off window";
        EXPECT_LE(stalled, windows) << "exchanges held up by a store wait";
        EXPECT_LT(worst, store_wait_ms + 750) << "one exchange waited for more than one store wait";
        EXPECT_GE(exchanges, 20);

        rig.store->set_hang(false);
        const std::size_t back = rig.line_count();
        EXPECT_TRUE(rig.wait_line(3, "MSRB", store_backoff_ms + 3000, back)) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

// Replies that are not replies, a stale second answer and an over-long datagram: none of them
// is taken for a value, and the daemon reads good replies again once the store behaves.
TEST(FaultStore, garbage_replies_are_never_taken_for_values) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        scene.store = store_settings({"LOGOUT", "LOGIN"});
        scene.args = {"-t", "1"};
        ASSERT_TRUE(start(rig, scene));
        ASSERT_TRUE(rig.wait_line(1, "MSRB", 4000)) << rig.dump();

        // A status other than LOGIN read from any of these would send MSRB on channel 2.
        rig.store->set_raw_replies(
            {std::string("\x01garbage\xff", 9), ">LOGOUT", std::string(2000, '>'), ""});
        // A poll answered before the change may still end in an MSRB.
        ASSERT_TRUE(wait_until_done(rig)) << rig.dump();
        const std::size_t from = rig.line_count();
        for (int i = 0; i < 4; ++i) {
            EXPECT_GE(exchange_line(rig, 2), 0) << rig.dump();
            rig.pump(700);
        }
        EXPECT_EQ(count_lines(rig, 1, "MSRB", from) + count_lines(rig, 2, "MSRB", from), 0)
            << rig.dump();
        EXPECT_TRUE(rig.daemon.running());

        rig.store->set_raw_replies({});
        const std::size_t back = rig.line_count();
        EXPECT_TRUE(rig.wait_line(1, "MSRB", store_backoff_ms + 3000, back)) << rig.dump();
        EXPECT_EQ(count_lines(rig, 2, "MSRB", back), 0) << rig.dump();
    });
}

// ---- Server silence over a whole cycle of ports, on the fast clock ----

constexpr int fast_factor = 1000;
constexpr int ports_per_channel = 100;

TEST(FaultServer, silent_server_walks_the_whole_port_cycle_and_wraps) {
    run_scenario([] {
        Rig rig(key);
        rig.server.set_keepalive_answer(false);
        Scene scene;
        scene.args = {"-t", "600"};
        scene.env = env_settings(key, {"TELPORT=2", "RMSIM=2"});
        for (const std::string& e : faults::fastclock_env(fast_factor))
            scene.env.push_back(e);
        ASSERT_TRUE(start(rig, scene));

        // Channel 2 gets SIM data from the server every 50 ms (50 s of the daemon's time), so it
        // keeps its port and its lines keep flowing while channel 1 moves.
        const std::string wrap_line = "cli701 change local port:50001";
        int sent_to_2 = 0;
        int64_t next = 0;
        const std::size_t lines_from = rig.line_count();
        bool wrapped = rig.pump_until(60000, [&] {
            if (e2e::now_ms() >= next) {
                next = e2e::now_ms() + 50;
                if (rig.server.send_sim(702, hex("9f16"))) ++sent_to_2;
            }
            return rig.daemon.log().find(wrap_line) != std::string::npos;
        });
        ASSERT_TRUE(wrapped) << "no wrap to 50001\n" << rig.log_count("change local port");
        const std::size_t after_wrap = rig.frame_count();
        auto from_first_port = rig.wait_frame(
            [](const simsrv::Frame& f) {
                return f.magic_ok && f.auth == simsrv::Auth::good &&
                       f.type == simsrv::TYPE_KEEPALIVE && f.id == 701 &&
                       ntohs(f.peer.sin_port) == 50001;
            },
            3000, after_wrap);
        EXPECT_TRUE(from_first_port) << "no keep-alive from 50001 after the wrap";

        // The changes in order: 50101 ... 59901, then 50001.
        std::vector<int> ports;
        static const std::regex change("cli701 change local port:([0-9]+)");
        const std::string& log = rig.daemon.log();
        for (auto it = std::sregex_iterator(log.begin(), log.end(), change);
             it != std::sregex_iterator(); ++it)
            ports.push_back(std::stoi((*it)[1]));
        ASSERT_GE(ports.size(), static_cast<std::size_t>(ports_per_channel));
        for (int i = 0; i < ports_per_channel; ++i) {
            const int want = i + 1 < ports_per_channel ? 50001 + 100 * (i + 1) : 50001;
            ASSERT_EQ(ports[static_cast<std::size_t>(i)], want) << "change " << i;
        }
        EXPECT_NE(log.find("cli701 change local port:59901"), std::string::npos);

        // A keep-alive with a good authenticator went out from every port of the cycle.
        std::set<uint16_t> keepalive_ports;
        for (const e2e::Seen& s : rig.frames(incoming(simsrv::TYPE_KEEPALIVE, 701))) {
            if (s.frame.auth == simsrv::Auth::good) keepalive_ports.insert(s.port());
        }
        for (int i = 0; i < ports_per_channel; ++i) {
            const auto port = static_cast<uint16_t>(50001 + 100 * i);
            EXPECT_EQ(keepalive_ports.count(port), 1u) << "no keep-alive from " << port;
        }

        EXPECT_EQ(log.find("cli702 change local port"), std::string::npos)
            << "channel 2 heard from the server all along";
        const int answered = count_lines(rig, 2, "AT+SIMDATA=\"9f16\"", lines_from);
        EXPECT_GE(answered, sent_to_2 / 2) << "SIM data to channel 2 reached its link";
        EXPECT_GT(sent_to_2, 100);
        EXPECT_TRUE(rig.daemon.running());
    });
}

// ---- A server that floods a serial channel ----

constexpr std::size_t queue_cap_bytes = 512;
constexpr std::size_t flood_frame_bytes = 200;
constexpr int flood_ms = 1200;

// True when every byte of part appears in whole, in order, with gaps allowed.
bool is_subsequence(const Bytes& part, const Bytes& whole) {
    std::size_t at = 0;
    for (uint8_t b : part) {
        while (at < whole.size() && whole[at] != b)
            ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

TEST(FaultServer, flood_keeps_the_queue_at_its_cap_and_the_loop_responsive) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        // Only channel 1 has a port; channel 2 falls back to the modem-control link.
        scene.ttys = {5};
        scene.env = env_settings(key, {"TELPORT=2"});
        ASSERT_TRUE(start(rig, scene));
        rig.pump(200);
        rig.clear_tty(5);

        // Bytes below 0xFF never wake the byte filter, so the port sees exactly what was queued.
        std::mt19937 rng(7);
        Bytes stream;
        int exchanges = 0;
        int64_t worst = 0;
        const int64_t start = e2e::now_ms();
        int64_t next_exchange = start + 100;
        while (e2e::now_ms() - start < flood_ms) {
            Bytes chunk(flood_frame_bytes);
            for (uint8_t& b : chunk)
                b = static_cast<uint8_t>(rng() % 255);
            ASSERT_TRUE(rig.server.send_sim(701, chunk));
            stream.insert(stream.end(), chunk.begin(), chunk.end());
            rig.pump(3);
            if (e2e::now_ms() >= next_exchange) {
                int64_t took = exchange_line(rig, 2, 2000);
                EXPECT_GE(took, 0) << "channel 2 unanswered during the flood\n" << rig.dump();
                worst = std::max(worst, took);
                ++exchanges;
                next_exchange = e2e::now_ms() + 150;
            }
        }
        const int64_t flood_took = e2e::now_ms() - start;
        // What is queued drains at one byte a millisecond; wait until the port is quiet.
        std::size_t seen = 0;
        int64_t quiet_since = e2e::now_ms();
        while (e2e::now_ms() - quiet_since < 400 && e2e::now_ms() - start < flood_ms + 5000) {
            rig.pump(20);
            if (rig.tty_bytes(5).size() != seen) {
                seen = rig.tty_bytes(5).size();
                quiet_since = e2e::now_ms();
            }
        }
        const Bytes& got = rig.tty_bytes(5);
        std::printf("flood: %zu bytes offered in %lld ms, %zu reached the port, %d exchanges on "
                    "channel 2 (worst %lld ms)\n",
                    stream.size(), static_cast<long long>(flood_took), got.size(), exchanges,
                    static_cast<long long>(worst));
        ASSERT_GE(got.size(), queue_cap_bytes) << "the queue filled to its cap";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + queue_cap_bytes, stream.begin()))
            << "the first 512 bytes arrive unchanged";
        // The queue holds 512 bytes; beyond those only the bytes the pump freed room for (one a
        // millisecond while the flood lasted) can have been taken. The slack covers the daemon
        // still reading the last datagrams after the test sent them; a queue of twice the size
        // would pass it by far.
        constexpr std::size_t lag_slack_bytes = 200;
        EXPECT_LE(got.size(),
                  queue_cap_bytes + static_cast<std::size_t>(flood_took) + lag_slack_bytes);
        EXPECT_LT(got.size(), stream.size());
        EXPECT_TRUE(is_subsequence(got, stream)) << "bytes kept their order";
        EXPECT_GE(exchanges, 4);
        EXPECT_TRUE(rig.daemon.running());

        // After the flood the channel works as before.
        EXPECT_TRUE(exchange_tty(rig, 5)) << rig.dump();
    });
}

// ---- The modem-control process ----

// Waits for text on channel of a link that the rig does not serve.
bool wait_late_line(Rig& rig, modemctl::Link& late, int channel, const std::string& text,
                    int wait_ms) {
    const int64_t end = e2e::now_ms() + wait_ms;
    while (e2e::now_ms() < end) {
        int ch = 0;
        std::string line;
        while (late.receive(ch, line, 0)) {
            if (ch == channel && line == text) return true;
        }
        rig.pump(10);
    }
    return false;
}

TEST(FaultModem, absent_process_then_appearing) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        // Only channel 2 has its modem-control socket at first.
        scene.links = {2};
        scene.args = {"-t", "1"};
        scene.env = env_settings(
            key, {"TELPORT=2", "RMSIM=2", "LINE1_GSM_STATUS=LOGOUT", "LINE2_GSM_STATUS=LOGOUT"});
        ASSERT_TRUE(start(rig, scene));
        ASSERT_TRUE(rig.wait_log("cli701 modem-control process absent", start_wait_ms))
            << "the absent process of channel 1 is told\n"
            << rig.dump();
        ASSERT_TRUE(rig.server.send_command(701, 41));
        EXPECT_TRUE(rig.wait_line(2, "MSRB", 3000)) << rig.dump();
        EXPECT_GE(exchange_line(rig, 2), 0) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());

        modemctl::Link late;
        std::string why;
        ASSERT_TRUE(late.open({1}, &why)) << why;
        EXPECT_TRUE(wait_late_line(rig, late, 1, "MSRB", 3000)) << rig.dump();
        ASSERT_TRUE(rig.server.send_command(701, 41));
        EXPECT_TRUE(wait_late_line(rig, late, 1, "MEXPIRY", reply_wait_ms)) << rig.dump();
        ASSERT_TRUE(late.send(1, "+SIMDATA: \"a0c0000016\""));
        EXPECT_TRUE(wait_late_line(rig, late, 1, answer_line, reply_wait_ms)) << rig.dump();
        ASSERT_TRUE(late.send(1, "MBUSY"));
        EXPECT_TRUE(rig.wait_frame(incoming(21, 701), reply_wait_ms)) << rig.dump();
    });
}

// ---- A serial port that hangs up ----

// CPU ticks the daemon spends over one second of serving the peers.
long ticks_over_a_second(Rig& rig, pid_t pid) {
    const long before = faults::cpu_ticks(pid);
    rig.pump(1000);
    const long after = faults::cpu_ticks(pid);
    return before < 0 || after < 0 ? -1 : after - before;
}

TEST(FaultSerial, hung_up_port_does_not_spin_and_comes_back) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        scene.ttys = {5, 6};
        scene.env = env_settings(key, {"TELPORT=2"});
        ASSERT_TRUE(start(rig, scene));
        ASSERT_TRUE(exchange_tty(rig, 5)) << rig.dump();
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        const long idle = ticks_over_a_second(rig, pid);

        rig.close_tty(5);
        rig.pump(200);
        const long hung = ticks_over_a_second(rig, pid);
        const long hz = faults::ticks_per_second();
        std::printf("serial hang-up: %ld ticks a second serving, %ld while hung up (%ld a second "
                    "is a whole core)\n",
                    idle, hung, hz);
        ASSERT_GE(hung, 0);
        EXPECT_LE(hung, idle + hz / 4) << "the loop spins on the hung-up port";
        EXPECT_TRUE(exchange_tty(rig, 6)) << "channel 2 while port 5 is gone\n" << rig.dump();
        EXPECT_TRUE(rig.daemon.running());

        // A new pty in the old place: the daemon opens it again. Bytes written before it did are
        // discarded by its input flush, so the request is repeated until it gets through.
        ASSERT_TRUE(rig.open_tty(5));
        bool back = false;
        for (int i = 0; i < 20 && !back; ++i)
            back = exchange_tty(rig, 5, 300);
        ASSERT_TRUE(back) << rig.dump();
        EXPECT_TRUE(exchange_tty(rig, 5)) << rig.dump();
        const long after = ticks_over_a_second(rig, pid);
        EXPECT_LE(after, idle + hz / 4);
    });
}

// ---- A log nobody reads ----

TEST(FaultLog, closed_log_pipe_does_not_end_the_daemon) {
    run_scenario([] {
        Rig rig(key);
        Scene scene;
        ASSERT_TRUE(start_peers(rig, scene));
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        ::close(fds[0]);
        std::vector<std::string> env = env_settings(key, {"TELPORT=2", "RMSIM=2", "HOME=/tmp"});
        for (const char* name : {"LINE1_GSM_STATUS", "LINE2_GSM_STATUS"})
            ::unsetenv(name);
        const pid_t pid = sandbox::spawn(sandbox::command(KIV_MODULE_PATH), env, fds[1], fds[1]);
        ::close(fds[1]);
        ASSERT_GT(pid, 0);
        auto alive = [pid] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };

        ASSERT_TRUE(started(rig, scene.channels));
        EXPECT_GE(exchange_line(rig, 1), 0);
        // A command logs a line on its way to the link.
        ASSERT_TRUE(rig.server.send_command(702, 40));
        EXPECT_TRUE(rig.wait_line(2, "MSRB", reply_wait_ms));
        rig.pump(500);
        EXPECT_TRUE(alive()) << "the daemon ended after writing to a closed pipe";
        EXPECT_GE(exchange_line(rig, 2), 0);

        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE);
    });
}

} // namespace
