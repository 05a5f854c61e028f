// The loop's poll engine: every wait hands the kernel the registry's slots in slot order, so
// the ready ones come back in that order without sorting. A wake-up costs in proportion to the
// registry's size, which on a gateway is a few slots per channel.
#include "loop_poll.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "timer.h"

namespace {

constexpr int muted_growth = 16;

bool opened = false;
// What the kernel is handed: the slots' descriptors and events, with those found closed left
// out. Parallel to pfd.
struct pollfd* wait_set = nullptr;
int wait_set_size = 0;
// Per descriptor: found closed by a wait and reported once, so left out of the waits until it
// is registered again or its events change. Poll would answer POLLNVAL on every pass, and the
// loop would spin and log the same line each time.
bool* muted = nullptr;
int muted_count = 0;
bool timed_wait_logged = false;

// The wait is made by its system-call number. Where time_t has 64 bits on a 32-bit target, the
// C library's checked inline form of ppoll (glibc 2.36, _FORTIFY_SOURCE) hands the 64-bit limit
// to the entry point that reads the 32-bit one: a limit under a second reads as 0, and the loop
// spins. The call's own form of the limit is two longs on every architecture (the 32-bit one on
// 32-bit ARM, where the call with a 64-bit limit needs Linux 5.1, which the kernels that lack
// epoll do not have).
struct kernel_timespec {
    long tv_sec;
    long tv_nsec;
};
// The kernel's signal set: one bit per signal, 64 on the architectures built for.
constexpr unsigned long kernel_sigset_bytes = (NSIG - 1) / 8;
// The longest limit the call takes on a 32-bit target; a wait that long ends as if for a timer.
constexpr int64_t longest_wait_sec = 0x7FFFFFFF;

bool poll_open() {
    if (opened) return true;
    opened = true;
    // As for the epoll engine's timed wait: the default slack of 50 us would make a 1 ms tick
    // run 5 % slow; with 1 ns the wait ends as late only as the kernel's own allowance.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return true;
}

bool poll_prepare(int fd) {
    if (fd < muted_count) return true;
    int count = muted_count > 0 ? muted_count : muted_growth;
    while (count <= fd)
        count *= 2;
    auto* grown = static_cast<bool*>(std::realloc(muted, count * sizeof(bool)));
    if (grown == nullptr) return false;
    for (int i = muted_count; i < count; ++i)
        grown[i] = false;
    muted = grown;
    muted_count = count;
    return true;
}

bool poll_grow(int size) {
    auto* grown = static_cast<struct pollfd*>(std::realloc(wait_set, size * sizeof(struct pollfd)));
    if (grown == nullptr) return false;
    wait_set = grown;
    wait_set_size = size;
    return true;
}

bool poll_changed(int fd) {
    if (fd >= 0 && fd < muted_count) muted[fd] = false;
    return true;
}

bool poll_added(int slot) {
    return poll_changed(pfd[slot].fd);
}

void poll_compacted() {}

bool poll_busy() {
    return false;
}

int poll_wait(int64_t usec, const sigset_t* mask) {
    const int count = pfd_count < wait_set_size ? pfd_count : wait_set_size;
    for (int i = 0; i < count; ++i) {
        const int fd = pfd[i].fd;
        // A negative descriptor is one that poll skips: removed slots, and those found closed.
        wait_set[i].fd = fd >= 0 && fd < muted_count && muted[fd] ? -1 : fd;
        wait_set[i].events = pfd[i].events;
        wait_set[i].revents = 0;
    }
    kernel_timespec limit{};
    const int64_t sec = usec / timer_usec_per_sec;
    limit.tv_sec = static_cast<long>(sec < longest_wait_sec ? sec : longest_wait_sec);
    limit.tv_nsec = static_cast<long>((usec % timer_usec_per_sec) * timer_nsec_per_usec);
    const int n = static_cast<int>(::syscall(SYS_ppoll, wait_set, static_cast<nfds_t>(count),
                                             usec < 0 ? nullptr : &limit, mask,
                                             mask != nullptr ? kernel_sigset_bytes : 0UL));
    if (n < 0) return -1;
    if (usec > 0 && !timed_wait_logged) {
        // Once, as the epoll engine does, so that the log tells which wait ends the timers'.
        timed_wait_logged = true;
        LOG("timed wait: ppoll, to the microsecond");
    }
    for (int i = 0; n > 0 && i < count; ++i) {
        const short returned = wait_set[i].revents;
        if (returned == 0) continue;
        // Every slot of a closed descriptor got its report in this same wait.
        if ((returned & POLLNVAL) != 0 && wait_set[i].fd < muted_count)
            muted[wait_set[i].fd] = true;
        loop_mark_ready(i, returned);
    }
    return 0;
}

int64_t poll_arm_wake() {
    struct timeval wake {};
    if (timer_next_wake(&wake) != 0) return -1;
    // A fresh reading: a limit counted from the wake-up's would end the wait late by the time
    // the callbacks took since.
    struct timeval now {};
    timer_now_fresh(&now);
    const int64_t left_usec = static_cast<int64_t>(wake.tv_sec - now.tv_sec) * timer_usec_per_sec +
                              (static_cast<int64_t>(wake.tv_usec) - now.tv_usec);
    return left_usec <= 0 ? 0 : left_usec;
}

const char* poll_failed_call() {
    return "ppoll";
}

void poll_clear() {
    std::free(wait_set);
    wait_set = nullptr;
    wait_set_size = 0;
    std::free(muted);
    muted = nullptr;
    muted_count = 0;
}

} // namespace

const loop_engine loop_poll_engine = {
    poll_open, poll_prepare, poll_grow,     poll_added,       poll_changed, poll_compacted,
    poll_busy, poll_wait,    poll_arm_wake, poll_failed_call, poll_clear,
};
