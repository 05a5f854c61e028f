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
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "log_capture.h"
#include "net_utils.h"
#include "sandbox.h"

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
    EXPECT_EQ(int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR), 0);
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

// Binds port on 0.0.0.0 with every reuse option set, as another user when as_other_user: 0 when
// the bind succeeded, else the errno.
int bind_with_reuse(uint16_t port, bool as_other_user) {
    auto bind_once = [port] {
        Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        int on = 1;
        (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        return ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    };
    return as_other_user ? sandbox::as_other_user_status(bind_once) : bind_once();
}

// With address reuse on the channel's socket, a local user could bind the same port beside it
// and receive the server's frames in its place; a second channel socket could share it too.
TEST(SocketInit, PortHeldByAChannelCannotBeBoundBesideIt) {
    Fd first(socket_init(50010));
    ASSERT_GE(first.get(), 0);
    {
        fixture::LogCapture log;
        Fd second(socket_init(50010));
        EXPECT_EQ(second.get(), -1);
    }
    EXPECT_EQ(bind_with_reuse(50010, false), EADDRINUSE);
    if (::geteuid() == 0) {
        EXPECT_EQ(bind_with_reuse(50010, true), EADDRINUSE);
    }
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

// A socket file is believed only when it is one, is not reached through a link, and belongs to
// root or to this process's user; anything a stranger could have put in /tmp is not.
TEST(UnixPeerTrusted, OnlyOwnSocketsThatAreNoLinks) {
    const std::string dir = "/tmp/peer-trust";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    auto bound = [](const std::string& path) {
        int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
        return s;
    };
    Fd own(bound(dir + "/own"));
    Fd foreign(bound(dir + "/foreign"));
    // Only root can give a file away; elsewhere the foreign socket stays out of the table.
    const bool can_chown = ::geteuid() == 0;
    if (can_chown) {
        ASSERT_EQ(::chown((dir + "/foreign").c_str(), sandbox::other_uid, sandbox::other_uid), 0);
    }
    ASSERT_EQ(::symlink((dir + "/own").c_str(), (dir + "/link").c_str()), 0);
    Fd file(::open((dir + "/file").c_str(), O_CREAT | O_WRONLY, 0600));

    const struct {
        const char* name;
        bool trusted;
    } cases[] = {
        {"own", true}, {"foreign", false}, {"link", false}, {"file", false}, {"missing", false}};
    for (const auto& c : cases) {
        if (!can_chown && std::strcmp(c.name, "foreign") == 0) continue;
        EXPECT_EQ(unix_peer_trusted((dir + "/" + c.name).c_str()), c.trusted) << c.name;
    }
    EXPECT_FALSE(unix_peer_trusted(nullptr));
}

} // namespace
