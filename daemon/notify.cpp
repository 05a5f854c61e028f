#include "notify.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "log.h"
#include "status.h"
#include "timer.h"

namespace {

constexpr std::size_t message_bytes = 128;
constexpr uint64_t usec_per_ms = 1000;

int notify_fd = -1;
sockaddr_un notify_addr{};
socklen_t notify_addr_len = 0;
uint32_t watchdog_ms = 0;
timer* watchdog_timer = nullptr;
std::array<char, message_bytes> last_status{};

// One datagram; the manager's socket is local and reads at once, and a message it cannot take
// now is worth less than a loop that waits for it.
void send_message(const char* text) {
    if (notify_fd < 0) return;
    const ssize_t n = ::sendto(notify_fd, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&notify_addr), notify_addr_len);
    if (n < 0 && errno != EAGAIN) LOG_AT(log_severity::debug, "notify: %m");
}

struct channel_count {
    std::size_t total = 0;
    std::size_t up = 0;
};

void count(const cli* c, void* arg) {
    auto* n = static_cast<channel_count*>(arg);
    ++n->total;
    if (cli_state(c) == channel_state::up) ++n->up;
}

std::array<char, message_bytes> status_text() {
    channel_count n;
    cli_for_each(count, &n);
    std::array<char, message_bytes> text{};
    std::snprintf(text.data(), text.size(), "STATUS=%zu channel%s, %zu up", n.total,
                  n.total == 1 ? "" : "s", n.up);
    return text;
}

void ping(void*) {
    send_message("WATCHDOG=1");
}

// WATCHDOG_USEC in milliseconds, or 0 when it is absent, not a number, or meant for another
// process (WATCHDOG_PID).
uint32_t read_watchdog_ms() {
    const char* pid_text = std::getenv("WATCHDOG_PID");
    if (pid_text != nullptr && std::strtol(pid_text, nullptr, 10) != ::getpid()) return 0;
    const char* usec_text = std::getenv("WATCHDOG_USEC");
    if (usec_text == nullptr) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long usec = std::strtoull(usec_text, &end, 10);
    if (end == usec_text || *end != '\0' || errno != 0 || usec == 0) return 0;
    // Pinged at half the period, so that one late wake-up does not cost the process its life.
    const uint64_t ms = usec / usec_per_ms / 2;
    if (ms == 0) return 1;
    return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

} // namespace

void notify_init() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    watchdog_ms = path != nullptr ? read_watchdog_ms() : 0;
    if (path != nullptr) {
        const std::size_t len = std::strlen(path);
        // "@name" is an abstract name; anything else a path.
        if ((path[0] == '/' || path[0] == '@') && len > 1 && len < sizeof notify_addr.sun_path) {
            notify_addr.sun_family = AF_UNIX;
            std::memcpy(notify_addr.sun_path, path, len);
            if (path[0] == '@') notify_addr.sun_path[0] = '\0';
            notify_addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len +
                                                     (path[0] == '@' ? 0 : 1));
            notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (notify_fd < 0) LOG_AT(log_severity::warning, "notify socket not made: %m");
        } else {
            LOG_AT(log_severity::warning, "NOTIFY_SOCKET is no socket name: not notifying");
        }
    }
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    if (notify_fd < 0 || watchdog_ms == 0) return;
    watchdog_timer = _create_timer(watchdog_ms, nullptr, ping, "watchdog");
    if (watchdog_timer == nullptr || start_timer(watchdog_timer, -1) != 0) LOG_FAIL();
}

void notify_ready() {
    if (notify_fd < 0) return;
    last_status = status_text();
    std::array<char, message_bytes + 16> text{};
    std::snprintf(text.data(), text.size(), "READY=1\n%s", last_status.data());
    send_message(text.data());
}

void notify_status() {
    // Before READY=1 the channels are still being made, and the count would mislead.
    if (notify_fd < 0 || last_status[0] == '\0') return;
    const std::array<char, message_bytes> now = status_text();
    if (now == last_status) return;
    last_status = now;
    send_message(now.data());
}

void notify_reloading() {
    if (notify_fd < 0) return;
    timespec ts{};
    (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t usec = static_cast<uint64_t>(ts.tv_sec) * 1000000U +
                          static_cast<uint64_t>(ts.tv_nsec) / usec_per_ms;
    std::array<char, message_bytes> text{};
    std::snprintf(text.data(), text.size(), "RELOADING=1\nMONOTONIC_USEC=%" PRIu64, usec);
    send_message(text.data());
}

void notify_stopping() {
    send_message("STOPPING=1");
}

uint32_t notify_watchdog_ms() {
    return watchdog_ms;
}

void notify_close() {
    if (watchdog_timer != nullptr) {
        destroy_timer(watchdog_timer);
        watchdog_timer = nullptr;
    }
    if (notify_fd >= 0) ::close(notify_fd);
    notify_fd = -1;
    last_status = {};
}
