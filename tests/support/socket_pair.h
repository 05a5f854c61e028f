// A connected pair of Unix sockets owned by a test: the loop's tests register fd[0] and make it
// readable by writing to fd[1].
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fixture {

struct socket_pair {
    int fd[2] = {-1, -1};
    explicit socket_pair(int type = SOCK_DGRAM) {
        EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0);
    }
    ~socket_pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    socket_pair(const socket_pair&) = delete;
    socket_pair& operator=(const socket_pair&) = delete;
    // Makes fd[0] readable.
    void poke() const { EXPECT_EQ(::write(fd[1], "x", 1), 1); }
    // Closes fd[1], so that fd[0] reports the peer gone.
    void close_peer() {
        ::close(fd[1]);
        fd[1] = -1;
    }
};

} // namespace fixture
