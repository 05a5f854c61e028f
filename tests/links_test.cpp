// The module links of the kiv_module binary as an attacker and an operator meet them: what
// another local user leaves at the modem-control process's socket path, and a serial port that
// opens and fails at once. Each scenario runs in a sandbox of its own with the stand-in peers.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "sandbox.h"

namespace {

using e2e::env_settings;
using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "links-key";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
// The limit of a command's log lines ends a second after the first one, and its count follows.
constexpr int command_log_wait_ms = 3000;
constexpr const char* peer_path = "/tmp/.kiv1";
constexpr const char* victim_path = "/tmp/victim";
using e2e::type_module_expiry;
using e2e::type_module_reboot;
using e2e::type_startup;

sockaddr_un unix_address(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

int unix_socket() {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

bool bind_to(int fd, const char* path) {
    const sockaddr_un a = unix_address(path);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

int datagrams_waiting(int fd) {
    int n = 0;
    char buf[2048];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

// The attacker's ways in: a symbolic link from the peer's path to a socket the daemon should
// never write to, or a socket of the attacker's own at the peer's path. Both sockets are opened
// by the test, so that it can read whatever reaches them; the attacker makes the link or binds.
struct Squat {
    const char* name;
    const char* reason; // as the daemon logs it
    bool (*make)(int victim, int squatter);
};

const Squat squats[] = {
    {"link to another socket", "a symbolic link",
     [](int victim, int) {
         return bind_to(victim, victim_path) &&
                sandbox::as_other_user([] { return ::symlink(victim_path, peer_path) == 0; });
     }},
    {"socket of another user", "owned by another user",
     [](int, int squatter) {
         return sandbox::as_other_user([squatter] { return bind_to(squatter, peer_path); });
     }},
};

// The daemon's lines of every kind that would reach the squat: the first "MSTATE" at start-up,
// a SIM answer and a command's word. None arrives, one line tells why, and once the real
// modem-control process (the stand-in) binds the path, the lines reach it as before.
TEST(LinksPeer, squatted_peer_path_gets_nothing_until_the_real_peer_binds_it) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.name);
        run_scenario([&squat] {
            Rig rig(key);
            rig.server.set_sim_fixed(hex("9000"));
            ASSERT_TRUE(rig.start_server());
            const int victim = unix_socket();
            const int squatter = unix_socket();
            ASSERT_TRUE(victim >= 0 && squatter >= 0);
            ASSERT_TRUE(squat.make(victim, squatter));
            struct stat st {};
            ASSERT_EQ(::lstat(peer_path, &st), 0);
            ASSERT_EQ(st.st_uid, sandbox::other_uid);

            ASSERT_TRUE(
                rig.start_daemon({"-t", "600"}, env_settings(key, {"TELPORT=1", "RMSIM=2"})));
            ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
            const std::string refused = std::string("peer /tmp/.kiv1 not trusted (") +
                                        squat.reason + "): nothing is sent to it";
            ASSERT_TRUE(rig.wait_log(refused, start_wait_ms)) << rig.dump();
            for (int i = 0; i < 2; ++i) {
                ASSERT_TRUE(rig.server.send_sim(701, hex("9f16")));
                ASSERT_TRUE(rig.server.send_command(701, type_module_reboot));
            }
            rig.wait_log("cli701 module reboot", reply_wait_ms);
            // Both commands were taken: the second one's line is counted into the line that
            // ends the limit's second.
            EXPECT_TRUE(rig.wait_log("cli701 1 more server commands in the last second",
                                     command_log_wait_ms))
                << rig.dump();
            EXPECT_EQ(rig.log_count("cli701 module reboot"), 1) << rig.dump();
            EXPECT_EQ(datagrams_waiting(victim) + datagrams_waiting(squatter), 0) << rig.dump();
            EXPECT_EQ(rig.log_count("not trusted"), 1) << "one line, not one per datagram\n"
                                                       << rig.dump();
            EXPECT_EQ(rig.log_count("sock "), 0) << rig.dump();

            // The operator removes the squat and the modem-control process binds its path.
            ASSERT_EQ(::unlink(peer_path), 0);
            ASSERT_TRUE(rig.open_link({1}));
            const std::size_t from = rig.line_count();
            ASSERT_TRUE(rig.server.send_command(701, type_module_expiry));
            EXPECT_TRUE(rig.wait_line(1, "MEXPIRY", reply_wait_ms, from)) << rig.dump();
            ASSERT_TRUE(rig.link.send(1, "+SIMDATA: \"a0c0000016\""));
            EXPECT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"9000\"", reply_wait_ms, from)) << rig.dump();
            EXPECT_EQ(rig.log_count("peer /tmp/.kiv1 trusted again"), 1) << rig.dump();
            EXPECT_EQ(datagrams_waiting(victim) + datagrams_waiting(squatter), 0);
            EXPECT_TRUE(rig.daemon.running());
            ::close(victim);
            ::close(squatter);
        });
    }
}

// A serial port that opens and fails at once (an empty file in the device's place reads
// end-of-file on every open) is not reopened and logged every second: the delays grow, and
// each step is one line.
TEST(LinksSerial, port_that_fails_at_once_backs_off) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ::unlink("/dev/ttyS5");
        const int f = ::open("/dev/ttyS5", O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(f, 0);
        ::close(f);
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=1"})));
        ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
        // Lost at once, back after 1 s and lost again, then tries after 2 and 4 s.
        ASSERT_TRUE(rig.wait_log("next try in 4 s", 5000 + reply_wait_ms)) << rig.dump();
        rig.pump(1000);
        const std::string port = "cli701 serial port /dev/ttyS5 ";
        EXPECT_EQ(rig.log_count(port + "lost (end of file), reopening"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count(port + "back"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("next try in 2 s"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count(port), 4) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
    });
}

} // namespace
