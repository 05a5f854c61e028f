#include "net_utils.h"

#include "log.h"

#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int socket_init(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        LOG_SYSERR();
        return -1;
    }
    // Lets the bind succeed while another socket with this option, such as a channel's earlier
    // one, still holds the port.
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        ::close(fd);
        return -1;
    }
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
