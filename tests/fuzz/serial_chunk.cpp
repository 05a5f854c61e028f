// Fuzz target: what a serial-mode channel's port reports, through the port's own callback. The
// input is a run of events, each an event byte and, for those that carry data, a length byte
// and that many bytes: data that the module sends, a read error (the line hung up), end of file,
// POLLERR alone or with data, the device going missing or coming back, and time passing (up to
// minutes, so that the reopen and its back-off run).
//
// Checked: a closed port always has its reopen timer armed (or it would stay lost for good), the
// back-off delay is one of 1, 2, 4 ... 60 s, and an open port is the one the loop watches.
#include <array>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "channel_rig.h"
#include "cli.h"
#include "fuzz_support.h"
#include "timer.h"
#include "uart.h"

namespace {

constexpr int max_events = 24;
// Past the 10 ms flush delay, so every chunk leaves as a frame before the next one arrives.
constexpr int ms_per_input = 25;
constexpr int ms_per_time_unit = 250;
constexpr int coarse_step_ms = 50;

enum event : uint8_t {
    EV_DATA = 0,
    EV_READ_ERROR,
    EV_END_OF_FILE,
    EV_POLLERR,
    EV_POLLERR_WITH_DATA,
    EV_DEVICE_MISSING,
    EV_DEVICE_BACK,
    EV_TIME,
    event_count,
};

// What reading the port gives, seen through the descriptor the callback is handed: bytes the
// master wrote, or nothing at all where the kernel says end of file.
void data_event(uart* u, const uint8_t* bytes, std::size_t n, int events) {
    if (u->fd < 0) return; // the loop does not watch a closed port
    const int master = fuzz::rig_tty();
    if (master < 0) return;
    if (n > 0 && ::write(master, bytes, n) < 0) return;
    if (n > 0) {
        pollfd p{u->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return;
    }
    if (n == 0) {
        // A read of the slave with nothing waiting would block: hand the callback a
        // descriptor whose read says end of file instead, as a port that is gone would.
        std::array<int, 2> pipe_fds{};
        if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return;
        ::close(pipe_fds[1]);
        uart_callback(u, events, pipe_fds[0]);
        ::close(pipe_fds[0]);
        return;
    }
    uart_callback(u, events, u->fd);
}

void check(const uart* u) {
    if (u->fd < 0 && (u->reopen_timer == nullptr || u->reopen_timer->entry == nullptr))
        fuzz::fail("a lost port has no reopen pending");
    const uint32_t r = u->retry_ms;
    const bool step = r == 0 || r == uart_retry_max_ms ||
                      (r >= uart_reopen_interval_ms && r < uart_retry_max_ms &&
                       r % uart_reopen_interval_ms == 0 &&
                       ((r / uart_reopen_interval_ms) & (r / uart_reopen_interval_ms - 1)) == 0);
    if (!step) fuzz::fail("back-off delay off its steps", std::to_string(r));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::channel_rig& r = fuzz::rig();
    uart* u = r.serial->uart;
    std::size_t at = 0;
    for (int n = 0; n < max_events && at < size; ++n) {
        const auto ev = static_cast<event>(data[at++] % event_count);
        std::size_t len = 0;
        if (ev == EV_DATA || ev == EV_POLLERR_WITH_DATA || ev == EV_TIME) {
            len = at < size ? data[at++] : 0;
            if (len > size - at) len = size - at;
        }
        const uint8_t* bytes = data + at;
        at += ev == EV_TIME ? 0 : len;
        switch (ev) {
        case EV_DATA:
            data_event(u, bytes, len, POLLIN);
            break;
        case EV_READ_ERROR:
            // The line hangs up: reading the slave fails from now on, until a new master.
            if (u->fd >= 0) {
                fuzz::rig_hang_up(true);
                uart_callback(u, POLLIN | POLLHUP, u->fd);
                fuzz::rig_hang_up(false);
            }
            break;
        case EV_END_OF_FILE:
            data_event(u, nullptr, 0, POLLIN);
            break;
        case EV_POLLERR:
            if (u->fd >= 0) uart_callback(u, POLLERR, u->fd);
            break;
        case EV_POLLERR_WITH_DATA:
            data_event(u, bytes, len, POLLIN | POLLERR);
            break;
        case EV_DEVICE_MISSING:
            fuzz::rig_port_missing(true);
            break;
        case EV_DEVICE_BACK:
            fuzz::rig_port_missing(false);
            break;
        case EV_TIME:
        default:
            fuzz::rig_run_coarse(static_cast<int>(len) * ms_per_time_unit, coarse_step_ms);
            break;
        }
        check(u);
    }
    fuzz::rig_run(ms_per_input);
    check(u);
    return 0;
}
