// kiv_floor: the smallest program that does the daemon's job against the same peers, as the
// benchmarks' yardstick. One epoll loop, one steady 1 ms tick from a timer descriptor, and per
// channel the same descriptors as the daemon (UDP socket toward the server, the Unix datagram
// link toward the modem-control process and, in the serial mode, the serial port). Server
// SIM data is queued and written to the port one byte per tick through the same byte filter;
// the module's bytes leave as one SIM-data frame once 10 ms pass without a new byte (checked on
// the tick) or 256 bytes wait; a keep-alive goes out every 30 s and a module-state report and a
// state line every 10 s. It reads its settings from the environment (TELPORT, KIV_SVR, KIV_ID,
// KIV_KEY, RMSIM) and runs until it is ended. Nothing else the daemon does is here: no repeats,
// no duplicate suppression, no port changes, no commands, no log.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "simsrv.h"

namespace {

constexpr int first_local_port = 50000;
constexpr int tty_offset = 4;
constexpr int datagram_mode = 2;
constexpr int quiet_gap_ticks = 10;
constexpr int flush_bytes = 256;
constexpr int keepalive_ticks = 30000;
constexpr int mstate_ticks = 10000;
constexpr std::size_t queue_bytes = 512;
constexpr uint16_t type_startup = 3;
constexpr uint16_t type_mstate_idle = 20;
constexpr long tick_ns = 1000000;

struct channel {
    int number = 0;
    uint32_t id = 0;
    int sock = -1;
    int link = -1;
    int tty = -1;
    sockaddr_un link_peer{};
    std::array<uint8_t, queue_bytes> queue{};
    std::size_t q_out = 0;
    std::size_t q_count = 0;
    std::vector<uint8_t> in;
    long quiet_deadline = -1; // tick at which the module's bytes leave
    int filter = 0;
    uint32_t seq = 1;
};

std::string key;
sockaddr_in server{};
std::vector<channel> channels;
long tick = 0;

const char* setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

void send_frame(channel& c, uint16_t type, const uint8_t* body, std::size_t len) {
    simsrv::Bytes frame =
        simsrv::build_frame(key, c.id, type, c.seq++, simsrv::Bytes(body, body + len));
    (void)::sendto(c.sock, frame.data(), frame.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&server), sizeof server);
}

void flush_module_bytes(channel& c) {
    if (!c.in.empty()) send_frame(c, simsrv::TYPE_SIM_DATA, c.in.data(), c.in.size());
    c.in.clear();
    c.quiet_deadline = -1;
}

uint8_t filtered(int* state, uint8_t byte) {
    switch (*state) {
    case 1:
        *state = byte == 0x10 ? 2 : 0;
        return byte;
    case 2:
        *state = 3;
        return 0x11;
    case 3:
        *state = 0;
        return 0xEE;
    default:
        *state = byte == 0xFF ? 1 : 0;
        return byte;
    }
}

void on_tick() {
    ++tick;
    for (channel& c : channels) {
        if (c.q_count > 0 && c.tty >= 0) {
            uint8_t b = filtered(&c.filter, c.queue[c.q_out]);
            c.q_out = (c.q_out + 1) % queue_bytes;
            --c.q_count;
            // A byte the port does not take is lost, as the daemon's pump would count it.
            [[maybe_unused]] ssize_t n = ::write(c.tty, &b, 1);
        }
        if (c.quiet_deadline >= 0 && tick >= c.quiet_deadline) flush_module_bytes(c);
        if (tick % keepalive_ticks == 0) send_frame(c, simsrv::TYPE_KEEPALIVE, nullptr, 0);
        if (tick % mstate_ticks == 0) {
            send_frame(c, type_mstate_idle, nullptr, 0);
            static const char line[] = "MSTATE";
            (void)::sendto(c.link, line, sizeof line - 1, MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&c.link_peer), sizeof c.link_peer);
        }
    }
}

void on_server(channel& c) {
    std::array<uint8_t, 2048> buf{};
    for (;;) {
        ssize_t n = ::recv(c.sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return;
        if (n < static_cast<ssize_t>(simsrv::header_bytes)) continue;
        uint32_t magic = 0;
        uint16_t type = 0;
        std::memcpy(&magic, buf.data(), sizeof magic);
        std::memcpy(&type, buf.data() + 8, sizeof type);
        if (magic != simsrv::frame_magic || type != simsrv::TYPE_SIM_DATA) continue;
        for (ssize_t i = simsrv::header_bytes; i < n && c.q_count < queue_bytes; ++i) {
            c.queue[(c.q_out + c.q_count) % queue_bytes] = buf[static_cast<std::size_t>(i)];
            ++c.q_count;
        }
    }
}

void on_tty(channel& c) {
    std::array<uint8_t, 512> buf{};
    ssize_t n = ::read(c.tty, buf.data(), buf.size());
    for (ssize_t i = 0; i < n; ++i) {
        if (static_cast<int>(c.in.size()) >= flush_bytes) flush_module_bytes(c);
        c.in.push_back(buf[static_cast<std::size_t>(i)]);
    }
    // One tick more than the gap: bytes come between two ticks, and the gap is counted from the
    // next one, so that it is never shorter than the daemon's 10 ms after the last byte.
    if (n > 0) c.quiet_deadline = tick + quiet_gap_ticks + 1;
}

void on_link(channel& c) {
    std::array<char, 512> buf{};
    while (::recv(c.link, buf.data(), buf.size(), MSG_DONTWAIT) >= 0) {
    }
}

int open_udp(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

int open_link(int n, sockaddr_un* peer) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.kiv_cli%d", n);
    ::unlink(a.sun_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    peer->sun_family = AF_UNIX;
    std::snprintf(peer->sun_path, sizeof peer->sun_path, "/tmp/.kiv%d", n);
    return fd;
}

int open_tty(int n) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", n + tty_offset);
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    (void)::tcgetattr(fd, &t);
    t.c_cflag = B57600 | CS8 | CREAD | CLOCAL;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    (void)::cfsetispeed(&t, B57600);
    (void)::cfsetospeed(&t, B57600);
    (void)::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Event data: channel index times four plus the kind (0 server, 1 link, 2 tty); the tick is ~0.
constexpr uint64_t tick_tag = ~static_cast<uint64_t>(0);

bool watch(int ep, int fd, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

} // namespace

int main() {
    const int count = std::atoi(setting("TELPORT", "4"));
    const int gateway = std::atoi(setting("KIV_ID", "0"));
    const bool serial = std::atoi(setting("RMSIM", "0")) != datagram_mode;
    key = setting("KIV_KEY", "");
    server.sin_family = AF_INET;
    server.sin_port = htons(simsrv::default_port);
    if (::inet_pton(AF_INET, setting("KIV_SVR", "127.0.0.1"), &server.sin_addr) != 1) {
        std::fprintf(stderr, "kiv_floor: KIV_SVR must be a dotted address\n");
        return 2;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (ep < 0 || tfd < 0 || !watch(ep, tfd, tick_tag)) {
        std::perror("kiv_floor");
        return 1;
    }
    channels.resize(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i) {
        channel& c = channels[static_cast<std::size_t>(i)];
        c.number = i + 1;
        c.id = static_cast<uint32_t>(c.number + 100 * gateway);
        c.sock = open_udp(first_local_port + c.number);
        c.link = open_link(c.number, &c.link_peer);
        if (serial) c.tty = open_tty(c.number);
        const auto base = static_cast<uint64_t>(i) * 4;
        if (c.sock < 0 || c.link < 0 || !watch(ep, c.sock, base) || !watch(ep, c.link, base + 1) ||
            (c.tty >= 0 && !watch(ep, c.tty, base + 2))) {
            std::fprintf(stderr, "kiv_floor: channel %d: %s\n", c.number, std::strerror(errno));
            return 1;
        }
        send_frame(c, type_startup, nullptr, 0);
    }
    itimerspec steady{};
    steady.it_value.tv_nsec = tick_ns;
    steady.it_interval.tv_nsec = tick_ns;
    if (::timerfd_settime(tfd, 0, &steady, nullptr) != 0) {
        std::perror("kiv_floor: timer");
        return 1;
    }
    std::array<epoll_event, 64> events{};
    for (;;) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
            if (tag == tick_tag) {
                uint64_t expirations = 0;
                if (::read(tfd, &expirations, sizeof expirations) != sizeof expirations) continue;
                // Ticks missed by a late wake-up still count for the deadlines, but the port
                // gets one byte per wake-up, as the spacing rule allows no burst.
                tick += static_cast<long>(expirations) - 1;
                on_tick();
                continue;
            }
            channel& c = channels[static_cast<std::size_t>(tag / 4)];
            switch (tag % 4) {
            case 0:
                on_server(c);
                break;
            case 1:
                on_link(c);
                break;
            default:
                on_tty(c);
                break;
            }
        }
    }
}
