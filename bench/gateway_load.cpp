// kiv_gateway_load: the modules of the pseudo-terminal channels in the gateway-in-a-box bench.
//
//   kiv_gateway_load FIRST COUNT PERIOD_MS DELAY_S RUN_S
//
// Makes COUNT pseudo-terminals and links /dev/ttyS<FIRST>.. to their slave sides, so that a
// program started after it finds them as its serial ports. After DELAY_S seconds, for RUN_S
// seconds: every PERIOD_MS milliseconds (0: never, an idle run) each module writes one 5-byte
// SIM request, and everything the program writes toward the modules is read. Then it prints
// "module_bytes_out=N module_bytes_in=M" and ends, removing the links.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace {

int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: kiv_gateway_load FIRST COUNT PERIOD_MS DELAY_S RUN_S\n");
        return 2;
    }
    const int first = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int period_ms = std::atoi(argv[3]);
    const int delay_s = std::atoi(argv[4]);
    const int run_s = std::atoi(argv[5]);
    std::vector<int> masters;
    std::vector<std::string> links;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count; ++i) {
        const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) {
            std::perror("posix_openpt");
            return 1;
        }
        const std::string link = "/dev/ttyS" + std::to_string(first + i);
        ::unlink(link.c_str());
        if (::symlink(::ptsname(m), link.c_str()) != 0) {
            std::perror(link.c_str());
            return 1;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        (void)::epoll_ctl(ep, EPOLL_CTL_ADD, m, &ev);
        masters.push_back(m);
        links.push_back(link);
    }
    const int64_t start = now_ms() + 1000LL * delay_s;
    const int64_t end = start + 1000LL * run_s;
    int64_t next_write = start;
    uint64_t out_bytes = 0;
    uint64_t in_bytes = 0;
    const std::array<uint8_t, 5> request{0xA0, 0xB0, 0x00, 0x00, 0x10};
    std::array<epoll_event, 64> events{};
    std::array<uint8_t, 4096> buf{};
    for (int64_t now = now_ms(); now < end; now = now_ms()) {
        if (period_ms > 0 && now >= next_write) {
            for (int m : masters)
                if (::write(m, request.data(), request.size()) > 0) out_bytes += request.size();
            next_write += period_ms;
        }
        int64_t until = (period_ms > 0 && now >= start ? next_write : end) - now;
        if (now < start) until = start - now;
        const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(until > 0 ? until : 0));
        for (int i = 0; i < n; ++i) {
            const ssize_t got = ::read(masters[events[i].data.u32], buf.data(), buf.size());
            // Bytes of the settle time before the run are read but not counted.
            if (got > 0 && now_ms() >= start) in_bytes += static_cast<uint64_t>(got);
        }
    }
    std::printf("module_bytes_out=%llu module_bytes_in=%llu\n",
                static_cast<unsigned long long>(out_bytes),
                static_cast<unsigned long long>(in_bytes));
    for (const std::string& l : links)
        ::unlink(l.c_str());
    return 0;
}
