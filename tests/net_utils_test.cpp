// The channel's UDP socket, on the sandbox's own loopback and ports.
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "log_capture.h"
#include "net_utils.h"

namespace {

constexpr int poll_limit_ms = 2000;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

sockaddr_in local_name(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
    return value;
}

// The lowest free descriptor number: unchanged across a call means the call leaked nothing.
int next_free_fd() {
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

std::string syserr_prefix() {
    return "  SYSERROR: socket_init(): net_utils.cpp: ";
}

TEST(SocketInit, PortZeroLetsTheSystemChoose) {
    Fd fd(socket_init(0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in name = local_name(fd.get());
    EXPECT_EQ(name.sin_family, AF_INET);
    EXPECT_EQ(name.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(name.sin_port, 0);

    EXPECT_EQ(int_option(fd.get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
    EXPECT_EQ(int_option(fd.get(), SOL_SOCKET, SO_PROTOCOL), IPPROTO_UDP);
    EXPECT_EQ(int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);

    // It is bound for real: a datagram to the chosen port on loopback arrives.
    Fd peer(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(peer.get(), 0);
    sockaddr_in to = name;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(peer.get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, poll_limit_ms), 1);
    std::array<char, 8> buf{};
    EXPECT_EQ(::recv(fd.get(), buf.data(), buf.size(), 0), 4);
    EXPECT_STREQ(buf.data(), "ping");
}

TEST(SocketInit, OnlyTheLowSixteenBitsOfThePortCount) {
    const struct {
        int given;
        uint16_t bound;
    } cases[] = {{50001, 50001}, {0x10000 + 50002, 50002}, {-1, 65535}};
    for (const auto& c : cases) {
        Fd fd(socket_init(c.given));
        ASSERT_GE(fd.get(), 0) << c.given;
        EXPECT_EQ(ntohs(local_name(fd.get()).sin_port), c.bound) << c.given;
    }
}

// Both sockets carry SO_REUSEADDR, so the second bind to a port in use is allowed.
TEST(SocketInit, PortHeldByAnEarlierChannelSocketCanBeTakenAgain) {
    Fd first(socket_init(50010));
    ASSERT_GE(first.get(), 0);
    Fd second(socket_init(50010));
    EXPECT_GE(second.get(), 0);
}

TEST(SocketInit, BindFailureIsLoggedAndClosesTheSocket) {
    fixture::LogCapture log;
    // A holder without SO_REUSEADDR keeps the port from everyone else.
    Fd holder(::socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(holder.get(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50020);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    int free_before = next_free_fd();
    EXPECT_EQ(socket_init(50020), -1);
    EXPECT_EQ(next_free_fd(), free_before);

    std::string line = log.take();
    EXPECT_EQ(line.rfind(syserr_prefix(), 0), 0u) << line;
    EXPECT_NE(line.find(std::strerror(EADDRINUSE)), std::string::npos) << line;
}

TEST(SocketInit, SocketFailureIsLogged) {
    fixture::LogCapture log;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    int fd = socket_init(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(fd, -1);

    std::string line = log.take();
    EXPECT_EQ(line.rfind(syserr_prefix(), 0), 0u) << line;
    EXPECT_NE(line.find(std::strerror(EMFILE)), std::string::npos) << line;
}

} // namespace
