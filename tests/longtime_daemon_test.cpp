// The kiv_module binary late in a gateway's life, against the stand-in peers: files dated after
// 2038, which a 32-bit time_t cannot describe, and a kernel without epoll. Each
// scenario has a sandbox of its own; in the cross build they run under qemu like the gateway.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "e2e_rig.h"
#include "sandbox.h"

#ifndef KIV_NO_EPOLL_PATH
#error "KIV_NO_EPOLL_PATH must name the library that takes epoll away"
#endif

namespace {

using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "late-key";
// The daemon's run directory and its one-instance lock, its configuration store and channel 1's
// modem-control peer.
constexpr const char* run_dir = "/run/kiv_module";
constexpr const char* lock_path = "/run/kiv_module/kiv_module.lock";
constexpr const char* store_path = "/tmp/.syscfg-server";
constexpr const char* modem_peer_path = "/tmp/.kiv1";
// A date past 2038-01-19, the last second of a 32-bit time_t.
constexpr const char* late_date = "2041-01-01";
constexpr long long late_epoch_seconds = 2240524800LL; // 2040-12-31 00:00 UTC: any time zone
constexpr int start_wait_ms = 10000;
using e2e::type_startup;
constexpr uint16_t type_sim_data = simsrv::TYPE_SIM_DATA;
constexpr int reply_wait_ms = 5000;

// Dates path (making it when absent) with the system's touch, which is a host program in the
// cross build as well, so the date does not depend on the test's own time_t.
bool date_late(const char* path) {
    const int pid = sandbox::spawn({"/usr/bin/touch", "-d", late_date, path});
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The gateway's clock has passed 2038, so every file made on it is dated so: the daemon still
// takes its lock (a lock file it cannot describe used to end it with status 1), reads its
// settings from the store (it used to take the store for absent and stop for want of a server)
// and talks to its modem-control process (every line used to fail with EOVERFLOW).
TEST(DatedAfter2038, lock_store_and_modem_peer_are_used) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"RMSIM", "2"}}));
        ASSERT_TRUE(rig.open_link({1}));
        // The lock is made ahead of the daemon, as a run directory left from an earlier start
        // holds it; the directory is dated too.
        ASSERT_EQ(::mkdir(run_dir, 0700), 0);
        for (const char* path : {run_dir, lock_path, store_path, modem_peer_path}) {
            ASSERT_TRUE(date_late(path)) << path;
            // Where this test's own time_t can describe the date, it checks it took.
            struct stat st {};
            if (sizeof st.st_mtime >= sizeof(int64_t)) {
                ASSERT_EQ(::lstat(path, &st), 0) << path;
                EXPECT_GE(static_cast<long long>(st.st_mtime), late_epoch_seconds) << path;
            }
        }

        // No setting in the environment: they can only come from the store.
        ASSERT_TRUE(rig.start_daemon({}, {}));
        EXPECT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
        EXPECT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        EXPECT_TRUE(rig.daemon.running()) << rig.dump();
        const std::string log = rig.daemon.log();
        EXPECT_EQ(log.find("untrusted"), std::string::npos) << log;
        EXPECT_EQ(log.find("Value too large"), std::string::npos) << log;
        EXPECT_EQ(log.find("is not a socket of root"), std::string::npos) << log;
    });
}

// CPU ticks (of /proc's 100 a second) the daemon spends over one second of serving the peers.
long ticks_over_a_second(Rig& rig, int pid) {
    auto ticks = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return -1L;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skip;
        // Fields 3 to 13, then utime and stime.
        for (int i = 0; i < 11; ++i)
            fields >> skip;
        long utime = -1;
        long stime = -1;
        fields >> utime >> stime;
        return utime < 0 || stime < 0 ? -1L : utime + stime;
    };
    const long before = ticks();
    rig.pump(1000);
    const long after = ticks();
    return before < 0 || after < 0 ? -1 : after - before;
}

// A kernel without epoll_create1 (before 2.6.27), where the daemon used to stop with status 1:
// the loop waits with ppoll instead, and the same scenario passes with either engine: start-up,
// SIM bytes through a serial port (the quiet gap and the pump toward the module run on the
// timers) and through the modem-control link, an idle second without spinning, and SIGTERM let
// through by the wait.
TEST(LoopWithoutEpoll, daemon_serves_its_channels_with_either_engine) {
    struct row {
        const char* what;
        bool without_epoll;
    };
    for (const row& r : {row{"epoll", false}, row{"ppoll on a kernel without epoll", true}}) {
        SCOPED_TRACE(r.what);
        run_scenario([&r] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1, 2}));
            ASSERT_TRUE(rig.open_tty(5)); // channel 2 finds no /dev/ttyS6 and uses the link
            rig.server.add_sim_script(hex("a0a4000002"), hex("a4"));
            rig.server.add_sim_script(hex("3f00"), hex("9f16"));
            std::vector<std::string> env = e2e::env_settings(key, {"TELPORT=2"});
            if (r.without_epoll) {
#ifdef KIV_CROSS_EMULATED
                // The emulator is a host program: the preload belongs to its guest.
                env.push_back(std::string("QEMU_SET_ENV=LD_PRELOAD=") + KIV_NO_EPOLL_PATH);
#else
                env.push_back(std::string("LD_PRELOAD=") + KIV_NO_EPOLL_PATH);
#endif
            }
            ASSERT_TRUE(rig.start_daemon({}, env));
            EXPECT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
            EXPECT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
            EXPECT_TRUE(rig.wait_line(2, "MSTATE", start_wait_ms)) << rig.dump();

            std::size_t from = rig.frame_count();
            ASSERT_TRUE(rig.write_tty(5, hex("a0a4000002")));
            auto sim = rig.wait_frame(incoming(type_sim_data, 701), reply_wait_ms, from);
            ASSERT_TRUE(sim) << rig.dump();
            EXPECT_EQ(sim->frame.body(), hex("a0a4000002"));
            EXPECT_TRUE(rig.wait_tty(5, hex("a4"), reply_wait_ms)) << rig.dump();

            from = rig.frame_count();
            ASSERT_TRUE(rig.link.send(2, "+SIMDATA: \"3f00\""));
            auto other = rig.wait_frame(incoming(type_sim_data, 702), reply_wait_ms, from);
            ASSERT_TRUE(other) << rig.dump();
            EXPECT_EQ(other->frame.body(), hex("3f00"));
            EXPECT_TRUE(rig.wait_line(2, "AT+SIMDATA=\"9f16\"", reply_wait_ms)) << rig.dump();

            // A loop that spins takes the whole second; an idle one a few ticks at most, even
            // on a loaded machine or under the emulator.
            const long ticks = ticks_over_a_second(rig, rig.daemon.pid());
            EXPECT_GE(ticks, 0);
            EXPECT_LT(ticks, 50) << rig.dump();

            const int status = rig.daemon.stop();
            const std::string log = rig.daemon.log();
            ASSERT_TRUE(WIFEXITED(status)) << log;
            EXPECT_EQ(WEXITSTATUS(status), 0) << log;
            EXPECT_NE(log.find("stopping on signal 15"), std::string::npos) << log;
            EXPECT_EQ(log.find("the loop cannot wait"), std::string::npos) << log;
            const bool polled =
                log.find("epoll_create1 failed: Function not implemented; the loop waits with "
                         "ppoll") != std::string::npos;
            EXPECT_EQ(polled, r.without_epoll) << log;
            if (r.without_epoll) {
                EXPECT_NE(log.find("timed wait: ppoll, to the microsecond"), std::string::npos)
                    << log;
                // No other line of the epoll engine: the create's failure is the only one.
                std::size_t mentions = 0;
                for (std::size_t at = log.find("epoll"); at != std::string::npos;
                     at = log.find("epoll", at + 1))
                    ++mentions;
                EXPECT_EQ(mentions, 1u) << log;
            }
        });
    }
}

} // namespace
