// The channel client of the kiv_module binary against bad peers and a name server that answers
// late: each scenario runs the real daemon in a sandbox of its own with the stand-in peers.
// Times are real but for the late name, whose 30 s between lookups pass on the fast clock; every
// wait is bounded, with room for a loaded machine.
#include <algorithm>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

namespace {

using e2e::Bytes;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "channel-key";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
// How long a line or frame that must not come is waited for.
constexpr int quiet_ms = 700;
// The late name's scenario runs the daemon's clock this many times faster: a name that did not
// resolve is asked for again 30 s of the daemon's time (3 s here) after the first lookup.
constexpr int late_name_factor = 10;
constexpr int retry_ms = 30000 / late_name_factor;
// The margin covers a slow start.
constexpr int retry_wait_ms = retry_ms + 10000;

using e2e::type_call_time;
using e2e::type_machine_reboot;
using e2e::type_module_reboot;
using e2e::type_startup;

std::vector<std::string> settings(const std::string& server, const std::string& telport,
                                  const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"KIV_SVR=" + server, "KIV_ID=7", std::string("KIV_KEY=") + key,
                                    "TELPORT=" + telport, "RMSIM=2"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A UDP socket of the test on 127.0.0.1 (any port) that sends to the channel's port.
class OtherSender {
  public:
    OtherSender() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~OtherSender() {
        if (fd_ >= 0) ::close(fd_);
    }
    OtherSender(const OtherSender&) = delete;
    OtherSender& operator=(const OtherSender&) = delete;
    bool send(const Bytes& datagram, uint16_t port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(fd_, datagram.data(), datagram.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(datagram.size());
    }

  private:
    int fd_ = -1;
};

// ---- A server name that resolves late ----

// The name is missing at start-up, as after a DNS hiccup at boot: it is looked up once for the
// three channels, the failure is told once, and the channels come up as soon as the name
// resolves, without a restart.
TEST(ChannelServer, name_that_resolves_late_brings_the_channels_up) {
    run_scenario([] {
        ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2, 3}));
        const int64_t started = e2e::now_ms();
        ASSERT_TRUE(rig.start_daemon(
            {}, settings("late-bank", "3", faults::fastclock_env(late_name_factor))));
        ASSERT_TRUE(rig.wait_log("Creating cli3", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_line(3, "MSTATE", start_wait_ms)) << rig.dump();
        rig.pump(quiet_ms);
        EXPECT_EQ(rig.log_count("gethostbyname error for host late-bank:"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("dns name error:"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("server late-bank not resolved; asked again every 30 s\n"), 1);
        // The resolver's message is a line of its own.
        const std::string& log = rig.daemon.log();
        const std::size_t at = log.find("gethostbyname error for host late-bank:");
        ASSERT_NE(at, std::string::npos);
        const std::size_t end = log.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(log.find("dns name error", at), end + 1) << log;
        EXPECT_TRUE(rig.frames(incoming(type_startup, 701)).empty());

        ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n127.0.0.1 late-bank\n"));
        for (uint32_t id : {701u, 702u, 703u}) {
            EXPECT_TRUE(rig.wait_frame(incoming(type_startup, id), retry_wait_ms)) << id << "\n"
                                                                                   << rig.dump();
        }
        EXPECT_GE(e2e::now_ms() - started, retry_ms * 5 / 6)
            << "asked again before its 30 s were up";
        EXPECT_EQ(rig.log_count("server late-bank resolved\n"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("server ip: 127.0.0.1:56011\n"), 3) << rig.dump();
        EXPECT_EQ(rig.log_count("gethostbyname error"), 1) << "retries are quiet\n" << rig.dump();
        // The server answers the channels' keep-alives from here on like any other.
        const std::size_t from = rig.line_count();
        ASSERT_TRUE(rig.server.send_command(702, type_module_reboot));
        EXPECT_TRUE(rig.wait_line(2, "MSRB", reply_wait_ms, from)) << rig.dump();
    });
}

// ---- Port change past ports held by another program ----

// Every send fails (port 0), so the failure countdown moves the port; the two next ports of the
// cycle are held and are skipped, each with its line, and the daemon goes on from the third.
TEST(ChannelPort, held_ports_are_skipped_and_the_daemon_goes_on) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.open_link({1}));
        const int held1 = e2e::hold_port(50101);
        const int held2 = e2e::hold_port(50201);
        ASSERT_GE(held1, 0);
        ASSERT_GE(held2, 0);
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, settings("127.0.0.1:0", "1")));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        rig.pump(100);
        // Each MIDLE is a state report and its repeat, two failed sends. The first change comes
        // with the 256th failure; the start-up frame and the first state report with their
        // repeats made four, so 120 words leave it a little short, and the rest come one by one.
        std::string batch = "MIDLE";
        for (int i = 1; i < 120; ++i)
            batch += "\nMIDLE";
        ASSERT_TRUE(rig.link.send(1, batch));
        rig.pump(300);
        ASSERT_EQ(rig.log_count("change local port"), 0) << rig.dump();
        for (int i = 0; i < 40 && rig.log_count("change local port") == 0; ++i) {
            ASSERT_TRUE(rig.link.send(1, "MIDLE"));
            rig.pump(60);
        }
        ASSERT_TRUE(rig.wait_log("change local port", reply_wait_ms)) << rig.dump();
        rig.pump(100);
        EXPECT_EQ(rig.log_count("cli701 local port 50101 skipped: Address already in use\n"), 1)
            << rig.dump();
        EXPECT_EQ(rig.log_count("cli701 local port 50201 skipped: Address already in use\n"), 1)
            << rig.dump();
        EXPECT_EQ(rig.log_count(" skipped: "), 2);
        EXPECT_EQ(rig.log_count("cli701 change local port:50301\n"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("change local port"), 1) << rig.dump();
        EXPECT_TRUE(rig.daemon.running()) << rig.dump();
        EXPECT_LT(e2e::hold_port(50301), 0) << "the channel holds its new port";
        ::close(held1);
        ::close(held2);
    });
}

// ---- Server and modem-control text checked ----

TEST(ChannelText, imei_sim_lines_and_call_times_are_checked) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, settings("127.0.0.1", "1")));
        ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();

        // An IMEI with a line feed would become two lines, the second one a word of its own.
        std::size_t from = rig.line_count();
        ASSERT_TRUE(rig.server.send_set_imei(701, "1234567\nMSRB"));
        ASSERT_TRUE(rig.wait_log("cli701 set IMEI refused, not 15 digits: \"1234567\\x0aMSRB\"\n",
                                 reply_wait_ms))
            << rig.dump();
        ASSERT_TRUE(rig.server.send_set_imei(701, "356938035643809"));
        EXPECT_TRUE(rig.wait_line(1, "MRSIMEI356938035643809", reply_wait_ms, from)) << rig.dump();
        std::vector<std::string> lines = rig.lines_of(1, from);
        EXPECT_EQ(lines, std::vector<std::string>{"MRSIMEI356938035643809"});

        // 493 SIM bytes make a line of exactly 1000 bytes before its line feed; 494 would not fit.
        from = rig.line_count();
        ASSERT_TRUE(rig.server.send_sim(701, Bytes(494, 0x3B)));
        ASSERT_TRUE(rig.wait_log("cli701 SIM data of 494 bytes dropped", reply_wait_ms))
            << rig.dump();
        ASSERT_TRUE(rig.server.send_sim(701, Bytes(493, 0x9F)));
        std::string whole = "AT+SIMDATA=\"";
        for (int i = 0; i < 493; ++i)
            whole += "9f";
        whole += "\"";
        EXPECT_TRUE(rig.wait_line(1, whole, reply_wait_ms, from)) << rig.dump();
        lines = rig.lines_of(1, from);
        EXPECT_EQ(lines.size(), 1u) << "the line that would not fit went out in no form";

        // A call time with a sign is no call time.
        struct Case {
            const char* word;
            uint32_t reported;
        };
        const Case cases[] = {{"GEXP -5", 0}, {"GEXP   30", 30}, {"GEXP +7", 0}};
        for (const Case& k : cases) {
            SCOPED_TRACE(k.word);
            const std::size_t frames_from = rig.frame_count();
            ASSERT_TRUE(rig.link.send(1, k.word));
            auto f = rig.wait_frame(incoming(type_call_time, 701), reply_wait_ms, frames_from);
            ASSERT_TRUE(f) << rig.dump();
            const Bytes body = f->frame.body();
            ASSERT_EQ(body.size(), 4u);
            const uint32_t value = uint32_t(body[0]) | uint32_t(body[1]) << 8 |
                                   uint32_t(body[2]) << 16 | uint32_t(body[3]) << 24;
            EXPECT_EQ(value, k.reported);
        }
    });
}

// ---- Strict mode ----

// With KIV_STRICT=1 a frame from the server's address but another port, and a machine reboot
// signed with the wrong key, are dropped; the stand-in server's own frames, which it signs, are
// taken. Without it the same two frames are obeyed, as before.
TEST(ChannelStrict, only_the_servers_signed_frames_are_taken) {
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "KIV_STRICT=1" : "default");
        run_scenario([strict] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1}));
            rig.server.add_sim_script(e2e::hex("a0a40000023f00"), e2e::hex("9f16"));
            std::vector<std::string> extra;
            if (strict) extra.push_back("KIV_STRICT=1");
            ASSERT_TRUE(rig.start_daemon({"-t", "600"}, settings("127.0.0.1", "1", extra)));
            ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
            ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();

            const std::size_t from = rig.line_count();
            ASSERT_TRUE(rig.server.send_raw(
                701, simsrv::build_frame("not-the-key", 701, type_machine_reboot, 701)));
            OtherSender other;
            ASSERT_TRUE(other.send(simsrv::build_command(key, 701, type_module_reboot), 50001));
            rig.pump(quiet_ms);
            std::vector<std::string> lines = rig.lines_of(1, from);
            EXPECT_EQ(count_of(lines, "MACHINERB"), strict ? 0 : 1) << rig.dump();
            EXPECT_EQ(count_of(lines, "MSRB"), strict ? 0 : 1) << rig.dump();
            if (strict) {
                EXPECT_EQ(rig.log_count("cli701 strict mode: server frame dropped (bad "
                                        "authenticator, from 127.0.0.1:56011), 1 in all\n"),
                          1)
                    << rig.dump();
                // The second refusal within the minute is counted, not logged.
                EXPECT_EQ(rig.log_count("strict mode: server frame dropped"), 1) << rig.dump();
            } else {
                EXPECT_EQ(rig.log_count("strict mode"), 0) << rig.dump();
            }

            // The server's own commands and SIM data still work.
            std::size_t next = rig.line_count();
            ASSERT_TRUE(rig.server.send_command(701, type_machine_reboot));
            EXPECT_TRUE(rig.wait_line(1, "MACHINERB", reply_wait_ms, next)) << rig.dump();
            ASSERT_TRUE(rig.server.send_set_imei(701, "356938035643809"));
            EXPECT_TRUE(rig.wait_line(1, "MRSIMEI356938035643809", reply_wait_ms, next))
                << rig.dump();
            ASSERT_TRUE(rig.server.send_call_limit(701, 60, -1));
            EXPECT_TRUE(rig.wait_line(1, "MLIMITT60,-1", reply_wait_ms, next)) << rig.dump();
            ASSERT_TRUE(rig.link.send(1, "+SIMDATA: \"a0a40000023f00\""));
            EXPECT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"9f16\"", reply_wait_ms, next)) << rig.dump();
            EXPECT_TRUE(rig.daemon.running());
        });
    }
}

} // namespace
