// The modem-control stand-in: lines must cross the two socket paths intact in both directions,
// or every scenario built on it would misread the daemon.
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "modemctl.h"

namespace {

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
}

TEST(ModemCtl, LinesRoundTrip) {
    // A stale file where the stand-in binds must not stop it.
    std::ofstream(modemctl::own_path(2)) << "stale";
    modemctl::Link link;
    std::string why;
    ASSERT_TRUE(link.open({1, 2}, &why)) << why;

    // The daemon's side of channel 2.
    int daemon = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un daemon_addr = unix_address(modemctl::daemon_path(2));
    ASSERT_EQ(::bind(daemon, reinterpret_cast<sockaddr*>(&daemon_addr), sizeof daemon_addr), 0);

    ASSERT_TRUE(link.send(2, "+SIMDATA: \"a0a4\""));
    pollfd p{daemon, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    char buf[64] = {};
    EXPECT_EQ(::recv(daemon, buf, sizeof buf, 0), 17);
    EXPECT_STREQ(buf, "+SIMDATA: \"a0a4\"\n");
    EXPECT_FALSE(link.send(1, "MIDLE")) << "nothing listens at " << modemctl::daemon_path(1);

    // One datagram of two lines, the last without its line feed, as the daemon may send.
    sockaddr_un to = unix_address(modemctl::own_path(2));
    const std::string two = "AT+SIMDATA=\"9f16\"\nMSRB";
    ASSERT_EQ(
        ::sendto(daemon, two.data(), two.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(two.size()));
    int channel = 0;
    std::string line;
    ASSERT_TRUE(link.receive(channel, line, 1000));
    EXPECT_EQ(channel, 2);
    EXPECT_EQ(line, "AT+SIMDATA=\"9f16\"");
    ASSERT_TRUE(link.receive(channel, line, 0));
    EXPECT_EQ(line, "MSRB");
    EXPECT_FALSE(link.receive(channel, line, 0));
    ::close(daemon);
}

} // namespace
