// The kiv_module binary late in a gateway's life, against the stand-in peers: files dated after
// 2038, which a 32-bit time_t cannot describe, and a kernel whose loop cannot be set up. Each
// scenario has a sandbox of its own; in the cross build they run under qemu like the gateway.
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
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

// A kernel without epoll_create1 (before 2.6.27), or no descriptor left for it: the loop cannot
// wait, and used to spin, logging the failure on every turn. It now stops at once with a line
// naming the call and status 1, so that a supervisor sees the failure.
TEST(LoopWithoutEpoll, daemon_stops_with_status_1_naming_the_call) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        std::vector<std::string> env = e2e::env_settings(key, {"TELPORT=1", "RMSIM=2"});
#ifdef KIV_CROSS_EMULATED
        // The emulator is a host program: the preload belongs to its guest.
        env.push_back(std::string("QEMU_SET_ENV=LD_PRELOAD=") + KIV_NO_EPOLL_PATH);
#else
        env.push_back(std::string("LD_PRELOAD=") + KIV_NO_EPOLL_PATH);
#endif
        ASSERT_TRUE(rig.start_daemon({}, env));
        int status = -1;
        (void)rig.pump_until(start_wait_ms, [&] {
            status = rig.daemon.wait_exit(0);
            return status != -1;
        });
        rig.daemon.read_available();
        const std::string log = rig.daemon.log();
        ASSERT_NE(status, -1) << "still running\n" << log.substr(0, 4000);
        ASSERT_TRUE(WIFEXITED(status)) << log;
        EXPECT_EQ(WEXITSTATUS(status), 1) << log;
        EXPECT_NE(log.find("epoll_create1 failed: Function not implemented; the loop cannot wait, "
                           "stopping"),
                  std::string::npos)
            << log;
        // Start-up's own lines, each socket's failed registration, and the exit: no flood.
        EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 60) << log;
    });
}

} // namespace
