// The real daemon's loop against peers that stall: a configuration store that hangs or answers
// late, a name server that drops every query, and a log that nobody reads. SIM data from the
// server keeps reaching the modem-control link at its usual pace throughout, and SIGTERM still
// ends the daemon. A loop that waited on any of these peers froze for 200 ms to 10 s at a time,
// or for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e_rig.h"
#include "sandbox.h"

using namespace e2e;

namespace {

constexpr const char* key = "stall-key";
// An exchange that takes this long is lost.
constexpr int probe_wait_ms = 2000;
// Between two exchanges.
constexpr int probe_gap_ms = 15;
// No exchange may take this long. On a loaded machine an exchange takes a few milliseconds;
// a loop waiting on the store froze for 200 to 250 ms.
constexpr int64_t probe_bound_ms = 100;
// How long the monitor's polls (one a second) run against the stalled store. A hung store takes
// one request, then the 5 s back-off holds the next; the first poll comes up to a second (and a
// timer's slack) after the start, so two requests, and with them two freezes of a waiting loop,
// fall inside 8 s for certain.
constexpr int store_probe_ms = 8000;
constexpr int sigterm_wait_ms = 2000;
// The name server's time per query, as the resolver is told in resolv.conf.
constexpr int resolver_timeout_s = 5;
// Start-up waits for no lookup: the first word to the modem-control process comes at once.
constexpr int start_up_bound_ms = 2000;
// The lookup fails after the resolver's own timeout; its helper is reaped by then.
constexpr int lookup_end_wait_ms = 12000;
constexpr int reap_wait_ms = 2000;

struct Probes {
    int sent = 0;
    int lost = 0;
    int64_t worst_ms = 0;
};

// Sends SIM data from the server for run_ms, one exchange at a time, and measures each from the
// send to its "AT+SIMDATA=" line at the modem-control stand-in.
Probes probe_relay(Rig& rig, int run_ms) {
    Probes p;
    const int64_t end = now_ms() + run_ms;
    unsigned counter = 0;
    while (now_ms() < end) {
        const auto low = static_cast<uint8_t>(counter & 0xff);
        const auto high = static_cast<uint8_t>((counter >> 8) & 0xff);
        ++counter;
        char text[64];
        std::snprintf(text, sizeof text, "AT+SIMDATA=\"90%02x%02x\"", high, low);
        const std::size_t from = rig.line_count();
        const int64_t sent = now_ms();
        ++p.sent;
        if (!rig.server.send_sim(701, {0x90, high, low})) {
            ++p.lost;
            continue;
        }
        auto line = rig.wait_line(1, text, probe_wait_ms, from);
        if (!line) {
            ++p.lost;
            continue;
        }
        p.worst_ms = std::max(p.worst_ms, line->at_ms - sent);
        rig.pump(probe_gap_ms);
    }
    return p;
}

// Children of pid, or with ended_only those that have ended and not been reaped.
int children_of(int pid, bool ended_only = false) {
    int found = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the command may hold blanks, so read after its ')'.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
            (!ended_only || state == 'Z'))
            ++found;
    }
    ::closedir(proc);
    return found;
}

} // namespace

// The monitor polls the store once a second. A store that takes requests and never answers,
// and one that answers each after 200 ms, cost a waiting loop 250 ms and 200 ms per poll.
TEST(StallStore, relay_keeps_its_pace_while_the_store_hangs_or_answers_late) {
    struct Case {
        const char* what;
        bool hang;
        int delay_ms;
    } cases[] = {{"store hung", true, 0}, {"store answering after 200 ms", false, 200}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        run_scenario([&] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1}));
            ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                         {"RMSIM", "2"},
                                         {"KIV_SVR", "127.0.0.1"},
                                         {"KIV_ID", "7"},
                                         {"KIV_KEY", key},
                                         {"LINE1_GSM_STATUS", "LOGIN"}}));
            ASSERT_TRUE(rig.start_daemon({"-t", "1"}, {}));
            ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
            if (k.hang) rig.store->set_hang(true);
            rig.store->set_reply_delay_ms(k.delay_ms);
            const int asked_before = rig.store->requests();
            const Probes p = probe_relay(rig, store_probe_ms);
            EXPECT_EQ(p.lost, 0) << rig.dump();
            EXPECT_LT(p.worst_ms, probe_bound_ms) << p.sent << " exchanges\n" << rig.dump();
            EXPECT_GE(rig.store->requests() - asked_before, 2)
                << "the monitor asked the store meanwhile\n"
                << rig.dump();
            EXPECT_TRUE(rig.daemon.running());
        });
    }
}

// Nobody reads the daemon's standard error any more and its pipe is full: every line the daemon
// writes from then on (here those of "SIM change" commands) used to hold the loop in write(2)
// for good, with SIGTERM held back outside the loop's wait.
TEST(StallLog, stopped_log_reader_neither_stalls_the_relay_nor_holds_off_sigterm) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=1", "RMSIM=2"})));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        rig.pump(200);
        rig.daemon.pause_reading(true);
        // A writer of the test's own fills the pipe behind the daemon's last line.
        const std::string path = "/proc/" + std::to_string(rig.daemon.pid()) + "/fd/2";
        const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0) << path << ": " << std::strerror(errno);
        const std::string block(4096, '.');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
        while (::write(filler, ".", 1) > 0) {
        }
        // The words the commands send to the modem-control stand-in are read in between, so
        // that its queue never refuses the SIM lines that follow.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(rig.server.send_command(701, 10));
            rig.pump(5);
        }
        const Probes p = probe_relay(rig, 2000);
        EXPECT_EQ(p.lost, 0) << p.sent << " exchanges";
        EXPECT_LT(p.worst_ms, probe_bound_ms) << p.sent << " exchanges";

        // The pipe stays full meanwhile: reading it would set a waiting writer free.
        const int64_t asked = now_ms();
        ASSERT_EQ(::kill(rig.daemon.pid(), SIGTERM), 0);
        while (rig.daemon.running() && now_ms() - asked < sigterm_wait_ms)
            ::usleep(10000);
        EXPECT_FALSE(rig.daemon.running())
            << "SIGTERM not obeyed within " << sigterm_wait_ms << " ms";
        ::close(filler);
        rig.daemon.pause_reading(false);
    });
}

// The server's name is not in /etc/hosts and the name server takes queries without ever
// answering. The channel comes up at once and waits for the server; the lookup ends in a helper
// process after the resolver's own timeout, with the resolver's error text, and the helper is
// reaped.
TEST(StallResolver, start_up_goes_on_while_the_name_server_drops_every_query) {
    run_scenario([] {
        const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(dns, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
            << std::strerror(errno);
        {
            std::ofstream conf("/tmp/resolv.conf");
            conf << "nameserver 127.0.0.1\noptions timeout:" << resolver_timeout_s
                 << " attempts:1\n";
        }
        // Only this scenario's mount namespace sees it.
        ASSERT_EQ(::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));

        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        const int64_t started = now_ms();
        ASSERT_TRUE(rig.start_daemon({}, {"TELPORT=1", "RMSIM=2", "KIV_SVR=bank.invalid",
                                          "KIV_ID=7", std::string("KIV_KEY=") + key}));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_up_bound_ms)) << rig.dump();
        EXPECT_LT(now_ms() - started, start_up_bound_ms);
        EXPECT_EQ(children_of(rig.daemon.pid()), 1) << "one helper for the lookup";

        EXPECT_TRUE(rig.wait_log("gethostbyname error for host bank.invalid:", lookup_end_wait_ms))
            << rig.dump();
        EXPECT_TRUE(
            rig.wait_log("server bank.invalid not resolved; asked again every 30 s", reap_wait_ms))
            << rig.dump();
        EXPECT_TRUE(rig.pump_until(reap_wait_ms, [&] {
            return children_of(rig.daemon.pid()) == 0;
        })) << "the helper is reaped";
        EXPECT_EQ(children_of(rig.daemon.pid(), true), 0);
        EXPECT_TRUE(rig.daemon.running());
        ::close(dns);
    });
}
