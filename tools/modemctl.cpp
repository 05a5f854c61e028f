#include "modemctl.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace modemctl {

namespace {

constexpr std::size_t receive_buffer_bytes = 2048;
constexpr int eagain_retries = 5;

sockaddr_un unix_address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

} // namespace

std::string own_path(int channel) {
    return "/tmp/.kiv" + std::to_string(channel);
}

std::string daemon_path(int channel) {
    return "/tmp/.kiv_cli" + std::to_string(channel);
}

Link::~Link() {
    close_all();
}

void Link::close_all() {
    for (const auto& [channel, fd] : fds_) {
        ::close(fd);
        ::unlink(own_path(channel).c_str());
    }
    fds_.clear();
    lines_.clear();
}

bool Link::open(const std::vector<int>& channels, std::string* why) {
    close_all();
    for (int channel : channels) {
        if (fds_.count(channel)) continue;
        std::string path = own_path(channel);
        int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A file left by an earlier run would make bind fail with EADDRINUSE.
        ::unlink(path.c_str());
        sockaddr_un a = unix_address(path);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (why) *why = "bind " + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            close_all();
            return false;
        }
        fds_[channel] = fd;
    }
    return true;
}

int Link::fd(int channel) const {
    auto it = fds_.find(channel);
    return it == fds_.end() ? -1 : it->second;
}

std::vector<int> Link::channels() const {
    std::vector<int> out;
    for (const auto& entry : fds_)
        out.push_back(entry.first);
    return out;
}

bool Link::receive(int& channel, std::string& line, int timeout_ms) {
    if (lines_.empty() && !fds_.empty()) {
        std::vector<pollfd> p;
        std::vector<int> owner;
        for (const auto& [ch, fd] : fds_) {
            p.push_back(pollfd{fd, POLLIN, 0});
            owner.push_back(ch);
        }
        if (::poll(p.data(), p.size(), timeout_ms) > 0) {
            for (std::size_t i = 0; i < p.size(); ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                std::array<char, receive_buffer_bytes> buf{};
                ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n <= 0) continue;
                std::string text(buf.data(), static_cast<std::size_t>(n));
                std::string::size_type start = 0;
                while (start < text.size()) {
                    std::string::size_type nl = text.find('\n', start);
                    if (nl == std::string::npos) nl = text.size();
                    lines_.emplace_back(owner[i], text.substr(start, nl - start));
                    start = nl + 1;
                }
            }
        }
    }
    if (lines_.empty()) return false;
    channel = lines_.front().first;
    line = lines_.front().second;
    lines_.pop_front();
    return true;
}

bool Link::send(int channel, const std::string& line) {
    int fd = this->fd(channel);
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    std::string datagram = line + "\n";
    sockaddr_un to = unix_address(daemon_path(channel));
    for (int attempt = 0; attempt <= eagain_retries; ++attempt) {
        ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n == static_cast<ssize_t>(datagram.size())) return true;
        if (n >= 0 || errno != EAGAIN) return false;
    }
    return false;
}

} // namespace modemctl
