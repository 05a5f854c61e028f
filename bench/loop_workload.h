// The workload that kiv_loop_ours and kiv_loop_uv both run, so that the two loops are compared
// on the same sockets, the same system calls and the same timer pattern: N channels, each with
// a pair of connected UDP sockets on the loopback, a 10 ms repeating timer that sends one
// datagram from the first socket to the second, which echoes it back, and a 1 ms repeating
// timer doing trivial work.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace workload {

constexpr int echo_interval_ms = 10;
constexpr int tick_interval_ms = 1;
constexpr int datagram_bytes = 16;
constexpr int max_channels = 1000;

struct channel {
    int sender = -1; // sends on the echo timer, counts the echoes
    int echoer = -1; // sends every datagram back
    uint64_t echoes = 0;
    uint64_t ticks = 0;
};

// A UDP socket bound to an ephemeral loopback port; its address goes to *addr.
inline int bound_socket(sockaddr_in* addr) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *addr = a;
    return fd;
}

// Opens and connects the channel's two sockets: true on success.
inline bool open_pair(channel* ch) {
    sockaddr_in a{};
    sockaddr_in b{};
    ch->sender = bound_socket(&a);
    ch->echoer = bound_socket(&b);
    if (ch->sender < 0 || ch->echoer < 0) return false;
    return ::connect(ch->sender, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 &&
           ::connect(ch->echoer, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline void send_probe(channel* ch) {
    uint8_t buf[datagram_bytes] = {1};
    (void)::send(ch->sender, buf, sizeof buf, MSG_DONTWAIT);
}

inline void on_echoer_readable(channel* ch) {
    uint8_t buf[64];
    ssize_t n = ::recv(ch->echoer, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) (void)::send(ch->echoer, buf, static_cast<size_t>(n), MSG_DONTWAIT);
}

inline void on_sender_readable(channel* ch) {
    uint8_t buf[64];
    if (::recv(ch->sender, buf, sizeof buf, MSG_DONTWAIT) > 0) ++ch->echoes;
}

inline double monotonic_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads "<channels> <seconds>" from the command line: false (with a usage line) when wrong.
inline bool parse_args(int argc, char** argv, const char* name, int* n, int* seconds) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CHANNELS SECONDS\n", name);
        return false;
    }
    *n = std::atoi(argv[1]);
    *seconds = std::atoi(argv[2]);
    if (*n < 1 || *n > max_channels || *seconds < 1) {
        std::fprintf(stderr, "%s: channels 1..%d, seconds 1 or more\n", name, max_channels);
        return false;
    }
    return true;
}

// One result line, read by bench/run.sh.
inline void report(const char* loop, int n, double wall, double cpu, const channel* chans,
                   unsigned long iterations) {
    uint64_t echoes = 0;
    uint64_t ticks = 0;
    for (int i = 0; i < n; ++i) {
        echoes += chans[i].echoes;
        ticks += chans[i].ticks;
    }
    std::printf("loop=%s n=%d wall_s=%.3f cpu_s=%.4f cpu_per_s=%.5f echoes=%llu ticks=%llu "
                "iterations=%lu\n",
                loop, n, wall, cpu, cpu / wall, static_cast<unsigned long long>(echoes),
                static_cast<unsigned long long>(ticks), iterations);
}

} // namespace workload
