// The one end-to-end scenario that needs real minutes: a server that never answers. The daemon
// has no clock of its own to speed up, so this runs for about two minutes (label "long").
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_rig.h"

namespace {

constexpr const char* key = "e2e-key";
constexpr int silence_ms = 122000;
// The change is due 122 s after the channel's creation; the margin covers a slow start.
constexpr int change_wait_ms = silence_ms + 20000;

// Channel 1 moves to its next port when the server stays silent and tells the server from
// there at once; channel 2 finds its next port taken and moves on to the one after it.
TEST(E2eLong, silent_server_moves_the_port_and_a_taken_port_is_skipped) {
    e2e::run_scenario([] {
        e2e::Rig rig(key);
        rig.server.set_keepalive_answer(false);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        const int taken = e2e::hold_port(50102);
        ASSERT_GE(taken, 0);
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, {"TELPORT=2", "RMSIM=2", "KIV_SVR=127.0.0.1",
                                                     "KIV_ID=7", std::string("KIV_KEY=") + key}));
        ASSERT_TRUE(rig.wait_frame(e2e::incoming(3, 702), 5000)) << rig.dump();

        ASSERT_TRUE(rig.wait_log("cli701 change local port:50101", change_wait_ms)) << rig.dump();
        auto moved = rig.wait_frame(
            [](const simsrv::Frame& f) {
                return f.magic_ok && f.type == simsrv::TYPE_KEEPALIVE && f.id == 701 &&
                       ntohs(f.peer.sin_port) == 50101;
            },
            3000);
        ASSERT_TRUE(moved) << rig.dump();
        EXPECT_EQ(moved->frame.auth, simsrv::Auth::good);
        // The keep-alives before the change, every 30 s, all came from the first port.
        std::vector<e2e::Seen> before = rig.frames(e2e::incoming(simsrv::TYPE_KEEPALIVE, 701));
        ASSERT_GE(before.size(), 8u) << "four keep-alives with their repeats";
        for (std::size_t i = 0; i + 1 < before.size(); ++i) {
            if (before[i].index >= moved->index) break;
            EXPECT_EQ(before[i].port(), 50001);
        }

        ASSERT_TRUE(rig.wait_log("cli702 change local port:50202", 5000)) << rig.dump();
        EXPECT_EQ(rig.log_count("cli702 local port 50102 skipped"), 1) << rig.dump();
        EXPECT_TRUE(rig.wait_frame(
            [](const simsrv::Frame& f) {
                return f.magic_ok && f.type == simsrv::TYPE_KEEPALIVE && f.id == 702 &&
                       ntohs(f.peer.sin_port) == 50202;
            },
            3000))
            << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
        ::close(taken);
    });
}

} // namespace
