// The sandbox itself: every later scenario relies on it keeping tests off the machine.
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sandbox.h"

// Probes, mostly with plain system calls, the surroundings that other tests count on: /tmp,
// /etc/hosts, loopback datagrams, the ports given to unbound sockets, and a serial port. The
// bodies themselves call only set_hosts and open_tty, so the rest must be in place before they
// start.
TEST(Sandbox, TmpIsPrivateAndEmpty) {
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/.X11-unix", &st), -1);
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // access looks for it.
    std::ofstream("/tmp/probe") << "x";
    EXPECT_EQ(::access("/tmp/probe", F_OK), 0);
}

TEST(Sandbox, HostsFileIsOurs) {
    ASSERT_TRUE(sandbox::set_hosts("192.0.2.7 simbank\n"));
    std::ifstream in("/etc/hosts");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "192.0.2.7 simbank\n");
}

TEST(Sandbox, LoopbackCarriesDatagrams) {
    int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(56011);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bound before the send, since a datagram to a port nobody holds would be lost and recv would
    // wait.
    ASSERT_EQ(::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::sendto(b, "hi", 2, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 2);
    char buf[4] = {};
    EXPECT_EQ(::recv(a, buf, sizeof buf, 0), 2);
    ::close(a);
    ::close(b);
}

// A socket that sends without binding takes a port outside the channels' cycle (50000-60000),
// so that no channel's bind fails by chance.
TEST(Sandbox, UnboundSendersStayOffTheChannelPorts) {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    sockaddr_in own{};
    socklen_t len = sizeof own;
    // Asked after the send, because it is sendto that gives the unbound socket its port.
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&own), &len), 0);
    EXPECT_GT(ntohs(own.sin_port), 60100);
    ::close(s);
}

TEST(Sandbox, PseudoTerminalStandsInForSerialPort) {
    int master = sandbox::open_tty(5);
    ASSERT_GE(master, 0);
    // O_NOCTTY keeps this terminal from becoming the test's controlling terminal.
    int slave = ::open("/dev/ttyS5", O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ASSERT_EQ(::write(slave, "RST", 3), 3);
    char buf[8] = {};
    ssize_t n = -1;
    // A failed read is tried again after a millisecond, up to 100 times; n stays -1 if nothing
    // ever comes.
    for (int i = 0; i < 100 && n < 0; ++i) {
        n = ::read(master, buf, sizeof buf);
        if (n < 0) ::usleep(1000);
    }
    EXPECT_EQ(n, 3);
    ::close(slave);
    ::close(master);
}
