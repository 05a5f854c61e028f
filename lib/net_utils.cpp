#include "net_utils.h"

#include "log.h"

#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

// The gateway runs for years and its clock passes 2038. A 32-bit time_t or off_t makes lstat and
// fstat fail with EOVERFLOW on any file dated after 2038-01-19, and the daemon would then refuse
// its own lock file and ignore its peers' sockets; a 32-bit target must be built with
// _TIME_BITS=64 and _FILE_OFFSET_BITS=64 (the toolchain files in cmake/ set them).
static_assert(sizeof(time_t) >= 8, "time_t must be 64-bit: build with -D_TIME_BITS=64");
static_assert(sizeof(off_t) >= 8, "off_t must be 64-bit: build with -D_FILE_OFFSET_BITS=64");

int socket_init(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        LOG_SYSERR();
        return -1;
    }
    // No SO_REUSEADDR: UDP has no wait state that it would help with, and with it any local user
    // could bind the same port beside the channel and take the server's frames in its place.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<uint16_t>(static_cast<unsigned>(port) & 0xffffU));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        // Logged before close so that the message carries bind's errno.
        LOG_SYSERR();
        ::close(fd);
        return -1;
    }
    return fd;
}

bool unix_peer_trusted(const char* path) {
    if (path == nullptr) return false;
    struct stat st {};
    if (::lstat(path, &st) != 0) return false;
    // /tmp is sticky, so a file owned by root or by us cannot be replaced by anyone else once it
    // has passed this check; a file of another user's could be anything that user wants.
    if (!S_ISSOCK(st.st_mode)) return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

ssize_t recv_datagram(int fd, void* buf, std::size_t len, int flags, sockaddr* from,
                      socklen_t* from_len) {
    const socklen_t from_size = *from_len;
    ssize_t n = -1;
    for (int attempt = 0; attempt <= recv_extra_attempts; ++attempt) {
        *from_len = from_size;
        n = ::recvfrom(fd, buf, len, flags, from, from_len);
        if (n >= 0 || errno != EAGAIN) break;
    }
    return n;
}
