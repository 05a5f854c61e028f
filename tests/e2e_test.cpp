// End-to-end scenarios: the kiv_module binary against the stand-in peers, each scenario in a
// sandbox of its own. Times are real, so every wait is bounded and generous enough for an
// emulated build; the checks are on what the peers see, not on when to the millisecond.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "sandbox.h"

namespace {

using e2e::Bytes;
using e2e::env_settings;
using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "e2e-key";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
// The limit of a command's log lines is one command a second.
constexpr int command_log_gap_ms = 1100;
// How long nothing may reach any peer before the daemon counts as done with what it was given.
constexpr int quiet_ms = 200;
// The repeat of a frame follows 20 ms after it. Only an upper bound holds here: the stamps are
// taken when the test's loop reads the datagrams, so a first one read late brings the two
// closer together. The channel tests pin the 20 ms on the stepped clock.
constexpr int64_t repeat_max_ms = 500;

using e2e::type_busy;
using e2e::type_call_time;
using e2e::type_idle;
using e2e::type_keepalive;
using e2e::type_login;
using e2e::type_logout;
using e2e::type_network_check;
using e2e::type_sim_reset;
using e2e::type_startup;

// Waits for a frame and its repeat; both must carry a good authenticator, come from the
// channel's port and be the same bytes. Returns the index of the first one, or -1.
long expect_frame_and_repeat(Rig& rig, uint16_t type, uint32_t id, uint16_t port) {
    auto pred = incoming(type, id);
    bool two = rig.pump_until(start_wait_ms, [&] { return rig.frames(pred).size() >= 2; });
    EXPECT_TRUE(two) << "type " << type << " and its repeat from id " << id << "\n" << rig.dump();
    if (!two) return -1;
    std::vector<e2e::Seen> got = rig.frames(pred);
    EXPECT_EQ(got[0].frame.auth, simsrv::Auth::good);
    EXPECT_EQ(got[0].frame.version, simsrv::frame_version);
    EXPECT_EQ(got[0].frame.seq, id) << "every frame but SIM data carries the id as its seq";
    EXPECT_EQ(got[0].frame.bytes.size(), simsrv::header_bytes);
    EXPECT_EQ(got[0].port(), port);
    EXPECT_EQ(got[1].port(), port);
    EXPECT_EQ(got[0].frame.bytes, got[1].frame.bytes) << "a repeat is the same frame";
    EXPECT_LE(got[1].at_ms - got[0].at_ms, repeat_max_ms) << "type " << type;
    return static_cast<long>(got[0].index);
}

// Waits for a frame of type from channel 701 and its repeat, at or after index from.
bool wait_repeat(Rig& rig, uint16_t type, std::size_t from) {
    return rig.pump_until(reply_wait_ms,
                          [&] { return rig.frames(incoming(type, 701), from).size() >= 2; });
}

// The start-up of one channel as the peers see it: type 3 and its repeat, then type 30 and
// its repeat, then "MSTATE".
void expect_start_up(Rig& rig, int channel, uint32_t id) {
    const auto port = static_cast<uint16_t>(50000 + channel);
    long startup = expect_frame_and_repeat(rig, type_startup, id, port);
    long logout = expect_frame_and_repeat(rig, type_logout, id, port);
    EXPECT_LT(startup, logout) << "the start-up frame comes before the first module state";
    EXPECT_TRUE(rig.wait_line(channel, "MSTATE", start_wait_ms)) << rig.dump();
}

// Starts the server, the modem-control socket of channel 1 and the daemon with that one channel
// on the link, and checks its start-up: false when a peer or the daemon did not start.
[[nodiscard]] bool start_link_channel(Rig& rig, const std::vector<std::string>& args = {}) {
    if (!rig.start_server() || !rig.open_link({1}) ||
        !rig.start_daemon(args, env_settings(key, {"TELPORT=1", "RMSIM=2"})))
        return false;
    expect_start_up(rig, 1, 701);
    return true;
}

TEST(E2eStartUp, datagram_mode_with_settings_from_the_environment) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=1", "RMSIM=2"})));
        expect_start_up(rig, 1, 701);
        ASSERT_TRUE(rig.wait_log("server ip: 127.0.0.1:56011", start_wait_ms)) << rig.dump();
        const std::string& log = rig.daemon.log();
        EXPECT_NE(log.find("Creating cli1"), std::string::npos);
        EXPECT_NE(log.find("id=701"), std::string::npos);
        EXPECT_NE(log.find("timeout=10000"), std::string::npos);
        EXPECT_EQ(log.find("Creating cli2"), std::string::npos) << "TELPORT=1";
        EXPECT_EQ(log.find("/dev/ttyS"), std::string::npos) << "RMSIM=2 opens no port";
        EXPECT_EQ(log.find(key), std::string::npos) << "the key is never logged";
        EXPECT_TRUE(rig.daemon.running());
    });
}

TEST(E2eStartUp, serial_mode_opens_the_ports_from_ttyS5) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        ASSERT_TRUE(rig.open_tty(5));
        ASSERT_TRUE(rig.open_tty(6));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=2"})));
        expect_start_up(rig, 1, 701);
        expect_start_up(rig, 2, 702);
        ASSERT_TRUE(rig.wait_log("server ip: 127.0.0.1:56011", start_wait_ms));
        const std::string& log = rig.daemon.log();
        for (const char* needle : {"open /dev/ttyS5", "open /dev/ttyS6", "Creating cli1",
                                   "Creating cli2", "id=701", "id=702"}) {
            EXPECT_NE(log.find(needle), std::string::npos) << needle << "\n" << rig.dump();
        }
        EXPECT_EQ(log.find("cannot open it"), std::string::npos) << "both ports opened";
    });
}

TEST(E2eSettings, store_values_win_over_the_environment) {
    run_scenario([] {
        Rig rig("store-key");
        ASSERT_TRUE(rig.start_server(56013));
        ASSERT_TRUE(rig.open_link({1, 2, 3}));
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"KIV_SVR", "127.0.0.1:56013"},
                                     {"KIV_ID", "9"},
                                     {"KIV_KEY", "store-key"},
                                     {"RMSIM", "2"}}));
        // Every value here would give another result: three serial channels of gateway 7 that
        // sign with another key toward another port.
        ASSERT_TRUE(rig.start_daemon(
            {}, {"TELPORT=3", "KIV_SVR=127.0.0.1:56099", "KIV_ID=7", "KIV_KEY=env-key"}));
        expect_start_up(rig, 1, 901);
        ASSERT_TRUE(rig.wait_log("server ip: 127.0.0.1:56013", start_wait_ms)) << rig.dump();
        rig.pump(300);
        const std::string& log = rig.daemon.log();
        EXPECT_NE(log.find("id=901"), std::string::npos);
        EXPECT_EQ(log.find("Creating cli2"), std::string::npos) << rig.dump();
        EXPECT_EQ(log.find("/dev/ttyS"), std::string::npos) << "RMSIM=2 came from the store";
        std::vector<std::string> asked = rig.store->request_log();
        for (const char* name : {"?TELPORT", "?KIV_SVR", "?KIV_ID", "?KIV_KEY", "?RMSIM"}) {
            EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
        }
    });
}

TEST(E2eSettings, server_name_from_etc_hosts_with_a_port) {
    run_scenario([] {
        ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 simbank\n"));
        Rig rig(key);
        ASSERT_TRUE(rig.start_server(56012));
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, {"TELPORT=1", "RMSIM=2", "KIV_SVR=simbank:56012",
                                          "KIV_ID=7", std::string("KIV_KEY=") + key}));
        expect_start_up(rig, 1, 701);
        EXPECT_TRUE(rig.wait_log("server ip: 127.0.0.1:56012", start_wait_ms)) << rig.dump();
    });
}

TEST(E2eSim, exchange_through_the_modem_control_link) {
    run_scenario([] {
        Rig rig(key);
        rig.server.add_sim_script(hex("a0a40000023f00"), hex("9f16"));
        ASSERT_TRUE(start_link_channel(rig));

        const std::size_t from = rig.frame_count();
        ASSERT_TRUE(rig.link.send(1, "+SIMDATA: \"a0a40000023f00\""));
        auto sim = rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, from);
        ASSERT_TRUE(sim) << rig.dump();
        EXPECT_EQ(sim->frame.auth, simsrv::Auth::good);
        EXPECT_EQ(sim->frame.body(), hex("a0a40000023f00"));
        EXPECT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"9f16\"", reply_wait_ms)) << rig.dump();
        // The SIM frame's repeat draws the same answer again; the daemon passes it on once.
        rig.pump(500);
        std::vector<std::string> lines = rig.lines_of(1);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "AT+SIMDATA=\"9f16\""), 1) << rig.dump();
        EXPECT_EQ(rig.frames(incoming(simsrv::TYPE_SIM_DATA, 701), from).size(), 2u)
            << "the SIM-data frame and its repeat";

        // The next exchange uses the next sequence number.
        const std::size_t second = rig.frame_count();
        ASSERT_TRUE(rig.link.send(1, "+SIMDATA:\"a0b\""));
        auto next = rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, second);
        ASSERT_TRUE(next) << rig.dump();
        EXPECT_EQ(next->frame.body(), hex("a00b"));
        EXPECT_EQ(next->frame.seq, sim->frame.seq + 1);
    });
}

TEST(E2eSim, exchange_through_the_serial_port) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        ASSERT_TRUE(rig.open_tty(5)); // channel 2 finds no /dev/ttyS6 and uses the link
        rig.server.add_sim_script(hex("a0a4000002"), hex("a4"));
        rig.server.add_sim_script(hex("3f00"), hex("9f16"));
        rig.server.add_sim_script(hex("a0c0000016"), hex("ff109679"));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=2"})));
        expect_start_up(rig, 1, 701);
        expect_start_up(rig, 2, 702);
        EXPECT_NE(rig.daemon.log().find("cli702 serial port /dev/ttyS6: cannot open it"),
                  std::string::npos)
            << rig.dump();

        // A burst of module bytes leaves as one frame after the quiet gap.
        std::size_t from = rig.frame_count();
        ASSERT_TRUE(rig.write_tty(5, hex("a0a4000002")));
        auto sim = rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, from);
        ASSERT_TRUE(sim) << rig.dump();
        EXPECT_EQ(sim->frame.body(), hex("a0a4000002"));
        EXPECT_EQ(sim->frame.auth, simsrv::Auth::good);
        EXPECT_TRUE(rig.wait_tty(5, hex("a4"), reply_wait_ms)) << rig.dump();

        from = rig.frame_count();
        rig.clear_tty(5);
        ASSERT_TRUE(rig.write_tty(5, hex("3f00")));
        ASSERT_TRUE(rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, from));
        EXPECT_TRUE(rig.wait_tty(5, hex("9f16"), reply_wait_ms)) << rig.dump();
        rig.pump(300);
        EXPECT_EQ(rig.tty_bytes(5), hex("9f16")) << "the repeated answer is not written twice";

        // The last two bytes after FF 10 reach the module as 11 EE.
        rig.clear_tty(5);
        ASSERT_TRUE(rig.write_tty(5, hex("a0c0000016")));
        EXPECT_TRUE(rig.wait_tty(5, hex("ff1011ee"), reply_wait_ms)) << rig.dump();

        // "RST" alone is a SIM reset, not SIM data.
        from = rig.frame_count();
        ASSERT_TRUE(rig.write_tty(5, {'R', 'S', 'T'}));
        EXPECT_TRUE(rig.wait_frame(incoming(type_sim_reset, 701), reply_wait_ms, from))
            << rig.dump();
        EXPECT_TRUE(rig.wait_log("cli701 id=1 RST received!", reply_wait_ms));
        rig.pump(100);
        EXPECT_TRUE(rig.frames(incoming(simsrv::TYPE_SIM_DATA, 701), from).empty());

        // The notices go to the port as they are, MCUD twice.
        rig.clear_tty(5);
        ASSERT_TRUE(rig.link.send(1, "MCUE"));
        EXPECT_TRUE(rig.wait_tty(5, Bytes{'M', 'C', 'U', 'E'}, reply_wait_ms));
        rig.clear_tty(5);
        ASSERT_TRUE(rig.link.send(1, "MCUD"));
        EXPECT_TRUE(rig.wait_tty(5, Bytes{'M', 'C', 'U', 'D', 'M', 'C', 'U', 'D'}, reply_wait_ms));

        // Channel 2 has no port and exchanges its SIM data through the link.
        from = rig.frame_count();
        ASSERT_TRUE(rig.link.send(2, "+SIMDATA: \"3f00\""));
        auto other = rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 702), reply_wait_ms, from);
        ASSERT_TRUE(other) << rig.dump();
        EXPECT_EQ(other->frame.body(), hex("3f00"));
        EXPECT_TRUE(rig.wait_line(2, "AT+SIMDATA=\"9f16\"", reply_wait_ms)) << rig.dump();
    });
}

TEST(E2eSim, serial_port_that_hangs_up_is_reopened) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.open_tty(5));
        rig.server.add_sim_script(hex("3f00"), hex("9f16"));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=1"})));
        expect_start_up(rig, 1, 701);

        rig.close_tty(5);
        EXPECT_TRUE(rig.wait_log("serial port /dev/ttyS5 lost", reply_wait_ms)) << rig.dump();
        // While the device is gone the daemon neither spins nor ends; it retries every second.
        rig.pump(1500);
        EXPECT_TRUE(rig.daemon.running());
        ASSERT_TRUE(rig.open_tty(5));
        EXPECT_TRUE(rig.wait_log("serial port /dev/ttyS5 back", 2 * reply_wait_ms)) << rig.dump();

        const std::size_t from = rig.frame_count();
        ASSERT_TRUE(rig.write_tty(5, hex("3f00")));
        ASSERT_TRUE(rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, from))
            << rig.dump();
        EXPECT_TRUE(rig.wait_tty(5, hex("9f16"), reply_wait_ms)) << rig.dump();
    });
}

TEST(E2eServer, every_command_gives_its_word_and_log_line) {
    run_scenario([] {
        Rig rig(key);
        // A long poll keeps the monitor's own MSRB out of the way.
        ASSERT_TRUE(start_link_channel(rig, {"-t", "600"}));

        struct Row {
            uint16_t type;
            const char* logged; // "" when the command logs nothing
            std::vector<std::string> words;
            bool reports_logout; // keep-alive and module state 30 follow
        };
        const Row rows[] = {
            {10, "cli701 sim change", {"MSTATE"}, true},
            {11, "cli701 SIM power off", {"SIMPWROFF", "MSTATE"}, true},
            {40, "cli701 module reboot", {"MSRB"}, false},
            {41, "cli701 module expiry", {"MEXPIRY"}, false},
            {42, "cli701 IMEI reset ", {"MIMEIRS"}, false},
            {60, "cli701 machine reboot", {"MACHINERB"}, false},
            {61, "cli701 module hard reboot", {"MHRB"}, false},
            {90, "", {"MNOBND"}, false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE("type " + std::to_string(row.type));
            // A command's lines are limited to one command a second.
            rig.pump(command_log_gap_ms);
            const std::size_t lines_from = rig.line_count();
            const std::size_t frames_from = rig.frame_count();
            const int logged_before = row.logged[0] != '\0' ? rig.log_count(row.logged) : 0;
            ASSERT_TRUE(rig.server.send_command(701, row.type));
            for (const std::string& word : row.words) {
                EXPECT_TRUE(rig.wait_line(1, word, reply_wait_ms, lines_from)) << rig.dump();
            }
            auto count = [&](uint16_t type) {
                return rig.frames(incoming(type, 701), frames_from).size();
            };
            const std::size_t reports = row.reports_logout ? 2u : 0u; // each with its repeat
            EXPECT_TRUE(rig.pump_until(reply_wait_ms, [&] {
                return count(type_keepalive) >= reports && count(type_logout) >= reports;
            })) << rig.dump();
            // Time for anything that should not come.
            rig.pump(150);
            EXPECT_EQ(rig.lines_of(1, lines_from), row.words);
            if (row.logged[0] != '\0') {
                EXPECT_EQ(rig.log_count(row.logged), logged_before + 1) << rig.dump();
            }
            EXPECT_EQ(count(type_keepalive), reports);
            EXPECT_EQ(count(type_logout), reports);
        }

        std::size_t from = rig.line_count();
        ASSERT_TRUE(rig.server.send_set_imei(701, "356938035643809"));
        EXPECT_TRUE(rig.wait_line(1, "MRSIMEI356938035643809", reply_wait_ms, from)) << rig.dump();
        from = rig.line_count();
        // An IMEI that is not 15 digits is refused and logged, and nothing reaches the module.
        ASSERT_TRUE(rig.server.send_set_imei(701, "12345"));
        EXPECT_TRUE(
            rig.wait_log("cli701 set IMEI refused, not 15 digits: \"12345\"", reply_wait_ms))
            << rig.dump();
        EXPECT_FALSE(rig.wait_line(1, "MRSIMEI12345", 0, from)) << rig.dump();
        from = rig.line_count();
        ASSERT_TRUE(rig.server.send_call_limit(701, 60, -1));
        EXPECT_TRUE(rig.wait_line(1, "MLIMITT60,-1", reply_wait_ms, from)) << rig.dump();

        // The network check comes back at once from its type field on, as long as it came,
        // with zeros behind the received bytes.
        Bytes check =
            simsrv::build_command(key, 701, type_network_check, {}, 0, 0, hex("0102030405"));
        Bytes answer(check.begin() + 8, check.end());
        answer.resize(check.size(), 0);
        const std::size_t frames_from = rig.frame_count();
        ASSERT_TRUE(rig.server.send_raw(701, check));
        auto back = rig.wait_frame([&](const simsrv::Frame& f) { return f.bytes == answer; },
                                   reply_wait_ms, frames_from);
        EXPECT_TRUE(back) << rig.dump();

        // Types outside the table are ignored; the daemon goes on.
        from = rig.line_count();
        ASSERT_TRUE(rig.server.send_command(701, 77));
        rig.pump(200);
        EXPECT_TRUE(rig.lines_of(1, from).empty());
        EXPECT_TRUE(rig.daemon.running());
    });
}

TEST(E2eModem, every_word_reaches_the_server) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_link_channel(rig, {"-t", "600"}));

        struct Row {
            const char* line;
            uint16_t type;
            const char* body; // hex of the body
            bool repeated;
        };
        const Row rows[] = {
            {"MBUSY", type_busy, "", true},
            {"MIDLE", type_idle, "", true},
            {"MLOGIN", type_login, "", true},
            {"MLOGOUT", type_logout, "", true},
            {"MBUSY and more text", type_busy, "", true},
            {"GEXP 0x1E", type_call_time, "1e000000", true},
            {"GEXP", type_call_time, "00000000", true},
            {"+SIMRESET", type_sim_reset, "", false},
            {"  +simreset\r", type_sim_reset, "", false},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.line);
            const std::size_t from = rig.frame_count();
            ASSERT_TRUE(rig.link.send(1, row.line));
            auto got = rig.wait_frame(incoming(row.type, 701), reply_wait_ms, from);
            ASSERT_TRUE(got) << rig.dump();
            EXPECT_EQ(got->frame.body(), hex(row.body));
            EXPECT_EQ(got->frame.auth, simsrv::Auth::good);
            // The repeat must be in before the next word, so it is not taken for that word's.
            if (row.repeated) {
                EXPECT_TRUE(wait_repeat(rig, row.type, from)) << rig.dump();
            }
        }

        // While the module is down no module state goes out; call times still do.
        // Frames already due for their repeat go out all the same; the words after MDOWN do not.
        ASSERT_TRUE(rig.link.send(1, "MDOWN"));
        std::size_t from = rig.frame_count();
        ASSERT_TRUE(rig.link.send(1, "MBUSY\nGEXP 5"));
        // MBUSY came first in the datagram: once the call time is in, its frame would be too.
        ASSERT_TRUE(wait_repeat(rig, type_call_time, from)) << rig.dump();
        EXPECT_TRUE(rig.frames(incoming(type_busy, 701), from).empty()) << rig.dump();
        ASSERT_TRUE(rig.link.send(1, "MUP"));
        from = rig.frame_count();
        ASSERT_TRUE(rig.link.send(1, "MIDLE"));
        EXPECT_TRUE(wait_repeat(rig, type_idle, from)) << rig.dump();

        // Words that are not the exact word, REGSTART and a malformed SIM line send nothing.
        from = rig.frame_count();
        const std::size_t lines_from = rig.line_count();
        for (const char* line : {"mbusy", " MBUSX", "REGSTART", "+simdata: \"a0\"", ""}) {
            ASSERT_TRUE(rig.link.send(1, line));
        }
        EXPECT_TRUE(rig.wait_log("cli701 error SIMDATA", reply_wait_ms)) << rig.dump();
        rig.pump(200);
        EXPECT_TRUE(rig.frames([](const simsrv::Frame&) { return true; }, from).empty())
            << rig.dump();
        EXPECT_TRUE(rig.lines_of(1, lines_from).empty());
        EXPECT_TRUE(rig.daemon.running());
    });
}

TEST(E2eMonitor, short_timeout_sends_msrb_while_not_logged_in) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        ASSERT_TRUE(
            rig.start_daemon({"--timeout", "1"},
                             env_settings(key, {"TELPORT=2", "RMSIM=2", "LINE1_GSM_STATUS=REGSTART",
                                                "LINE2_GSM_STATUS=LOGIN"})));
        expect_start_up(rig, 1, 701);
        EXPECT_TRUE(rig.wait_log("timeout=1000", start_wait_ms));
        auto msrb = [&] {
            std::vector<std::string> l = rig.lines_of(1);
            return std::count(l.begin(), l.end(), "MSRB");
        };
        EXPECT_TRUE(rig.pump_until(4000, [&] { return msrb() >= 3; })) << rig.dump();
        std::vector<int64_t> at;
        for (const e2e::Line& l : rig.lines()) {
            if (l.channel == 1 && l.text == "MSRB") at.push_back(l.at_ms);
        }
        // The poll's own spacing is pinned on the stepped clock. Here the lines are stamped when
        // the test reads them, which may be late for any one of them, so only the span of three
        // polls is bounded, loosely enough for one line read a second late: a poll that took the
        // timeout for milliseconds would give three at once.
        ASSERT_GE(at.size(), 3u);
        EXPECT_GE(at[2] - at[0], 1000) << "one poll a second";
        std::vector<std::string> logged_in = rig.lines_of(2);
        EXPECT_EQ(std::count(logged_in.begin(), logged_in.end(), "MSRB"), 0)
            << "channel 2 is logged in";
        EXPECT_EQ(std::count(logged_in.begin(), logged_in.end(), "MHRB"), 0);
    });
}

TEST(E2eExit, bad_command_line_and_missing_key_end_with_255) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* message;
    };
    const Case cases[] = {
        {{"-t30"}, env_settings(key, {"TELPORT=0"}), "option \"-t\" require an argument\n"},
        {{"--timeout"},
         env_settings(key, {"TELPORT=0"}),
         "option \"--timeout\" require an argument\n"},
        {{}, {"KIV_SVR=127.0.0.1", "TELPORT=1"}, "create channels failed!"},
        {{}, {"KIV_KEY=k", "TELPORT=1"}, "create channels failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        run_scenario([&] {
            e2e::Daemon d;
            ASSERT_TRUE(d.start(c.args, c.env));
            int status = d.wait_exit(start_wait_ms);
            ASSERT_NE(status, -1) << "still running:\n" << d.log();
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 255);
            EXPECT_NE(d.log().find(c.message), std::string::npos) << d.log();
            EXPECT_EQ(d.log().find("Creating cli"), std::string::npos);
        });
    }
}

// ---- Garbage on every input ----

Bytes random_bytes(std::mt19937& rng, std::size_t max_len) {
    std::uniform_int_distribution<std::size_t> len(0, max_len);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(len(rng));
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(byte(rng));
    return out;
}

// A datagram that passes the magic check half of the time, with a random type and tail.
Bytes random_datagram(std::mt19937& rng) {
    Bytes d = random_bytes(rng, 1500);
    if (d.size() >= 10 && (rng() & 1) != 0) {
        const uint8_t magic[4] = {0x78, 0x56, 0x21, 0x43};
        std::copy(magic, magic + 4, d.begin());
        const auto type = static_cast<uint16_t>(rng() % 120);
        d[8] = static_cast<uint8_t>(type);
        d[9] = 0;
    }
    return d;
}

int udp_socket_on(const char* address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_udp(int fd, const Bytes& d, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
}

int count_words(Rig& rig, int channel, const std::string& word, std::size_t from) {
    std::vector<std::string> l = rig.lines_of(channel, from);
    return static_cast<int>(std::count(l.begin(), l.end(), word));
}

TEST(E2eGarbage, every_input_survives_garbage) {
    run_scenario([] {
        std::mt19937 rng(20240611);
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.open_tty(5));
        rig.server.add_sim_script(hex("3f00"), hex("0000009f16"));
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"LINE1_GSM_STATUS", "LOGIN"}}));
        ASSERT_TRUE(rig.start_daemon({"-t", "1"}));
        expect_start_up(rig, 1, 701);

        // An impostor answers the monitor's poll ahead of the store: that answer must not read
        // as "not logged in". Once the poll's request is at the store, the daemon waits for the
        // answer before it reads its next datagram, so once the word of a command sent after
        // that is in, the poll's MSRB would be in as well.
        std::size_t from = rig.line_count();
        rig.store->set_foreign_reply(std::string(">NOTREG"));
        const int asked = rig.store->requests();
        ASSERT_TRUE(rig.pump_until(start_wait_ms, [&] { return rig.store->requests() > asked; }))
            << "no poll reached the store\n"
            << rig.dump();
        ASSERT_TRUE(rig.server.send_set_imei(701, "356938035643809"));
        ASSERT_TRUE(rig.wait_line(1, "MRSIMEI356938035643809", reply_wait_ms, from)) << rig.dump();
        EXPECT_EQ(count_words(rig, 1, "MSRB", from), 0) << rig.dump();
        rig.store->set_foreign_reply(std::nullopt);

        // Datagrams to the channel's port from the server's address and from a foreign one,
        // lines to the link, bytes on the port. The short pause after each round lets the
        // daemon keep up, so that the socket buffers drop none of the well-formed commands.
        int foreign = udp_socket_on("127.0.0.2");
        ASSERT_GE(foreign, 0);
        from = rig.line_count();
        for (int i = 0; i < 40; ++i) {
            // A well-formed command from a foreign host must do nothing at all.
            Bytes imei = simsrv::build_command(key, 701, simsrv::TYPE_SET_IMEI, "111111111111111");
            EXPECT_TRUE(send_udp(foreign, imei, 50001));
            for (int k = 0; k < 5; ++k) {
                EXPECT_TRUE(send_udp(foreign, random_datagram(rng), 50001));
                (void)rig.server.send_raw(701, random_datagram(rng));
            }
            Bytes line = random_bytes(rng, 1200);
            (void)rig.link.send(1, std::string(line.begin(), line.end()));
            (void)rig.write_tty(5, random_bytes(rng, 64));
            rig.pump(20);
        }
        ::close(foreign);
        // Every datagram to the port is read in arrival order: once the word of a command sent
        // last is in, all the garbage has been handled.
        ASSERT_TRUE(rig.server.send_set_imei(701, "356938035643810"));
        ASSERT_TRUE(rig.wait_line(1, "MRSIMEI356938035643810", reply_wait_ms, from)) << rig.dump();
        EXPECT_EQ(count_words(rig, 1, "MRSIMEI111111111111111", from), 0) << rig.dump();
        ASSERT_TRUE(rig.daemon.running()) << rig.dump();
        // The queue toward the module drains at a byte a millisecond, and the bytes written to
        // the port leave as frames after a quiet gap: both must be over before the port is used.
        EXPECT_TRUE(rig.wait_quiet(quiet_ms, start_wait_ms)) << rig.dump();

        // Afterwards: a SIM exchange over the port, a command and a keep-alive answer path.
        // The answer starts with three zeros so that the byte filter, whatever state the
        // garbage left it in, is back at rest before the bytes looked for.
        rig.clear_tty(5);
        std::size_t frames_from = rig.frame_count();
        ASSERT_TRUE(rig.write_tty(5, hex("3f00")));
        auto sim = rig.wait_frame(
            [](const simsrv::Frame& f) {
                return f.magic_ok && f.type == simsrv::TYPE_SIM_DATA && f.id == 701 &&
                       f.body() == Bytes{0x3f, 0x00};
            },
            reply_wait_ms, frames_from);
        EXPECT_TRUE(sim) << rig.dump();
        EXPECT_TRUE(rig.wait_tty(5, hex("9f16"), reply_wait_ms)) << rig.dump();
        from = rig.line_count();
        ASSERT_TRUE(rig.server.send_command(701, 41));
        EXPECT_TRUE(rig.wait_line(1, "MEXPIRY", reply_wait_ms, from)) << rig.dump();
        frames_from = rig.frame_count();
        ASSERT_TRUE(rig.server.send_command(701, 10)); // SIM change: a keep-alive at once
        EXPECT_TRUE(rig.wait_frame(incoming(type_keepalive, 701), reply_wait_ms, frames_from))
            << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

} // namespace
