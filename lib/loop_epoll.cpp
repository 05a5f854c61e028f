// The loop's epoll engine: one epoll set holding each registered descriptor once, the timed
// wait to the microsecond, and a timer descriptor where that wait is missing.
#include "loop_epoll.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "timer.h"

// The wait that takes its limit in nanoseconds is called by its number, so that the C library
// need not have a wrapper for it (glibc has one from 2.35 on, and its 32-bit form is a symbol of
// its own). The number is the same on every architecture, 32-bit ARM included, and the kernel
// takes the limit as two 64-bit words there too.
#ifndef __NR_epoll_pwait2
#define __NR_epoll_pwait2 441
#endif

namespace {

// Readiness comes from one epoll set. A descriptor is in the set once, with the union of the
// events of its live slots; its slots are chained in slot order, so that a ready descriptor
// marks exactly its own slots and a wake-up costs the same whatever the registry's size.
struct fd_watch {
    uint32_t events; // union of the requested events of its live slots
    int first_slot;  // head of its chain of slots, or -1
    int last_slot;   // tail of that chain, or -1
    bool in_set;     // added to the epoll set
    bool always;     // a file that epoll refuses (a regular file): ready on every pass
};

int epoll_fd = -1;
fd_watch* watches = nullptr;
int watch_count = 0;
int* next_same_fd = nullptr; // parallel to pfd: the next slot of the same descriptor, or -1
// Slots that a failed epoll_ctl found closed, marked with POLLNVAL and not yet served.
int pending_reports = 0;
// Descriptors of files that epoll refuses; while there are any, no wait blocks.
int always_ready_fds = 0;
constexpr short closed_report = POLLNVAL;

// The table of descriptors grows by at least this many at a time.
constexpr int watch_growth = 16;
constexpr int wait_batch_events = 64;
constexpr uint64_t wake_timer_tag = UINT64_MAX;

// The loop's timer wake-up ends a wait close to the time at which the next timers are due,
// instead of on a whole millisecond. The wait itself takes that time to the microsecond where the
// kernel has the call for it (Linux 5.11); elsewhere, under an emulator that lacks the call, and
// where a system-call filter refuses it, a timer descriptor armed for that time ends the wait, at
// the cost of one more call for every wake-up that moves. The first timed wait that fails for
// any reason but a signal (ENOSYS, EPERM, EINVAL) turns to the timer descriptor for good, with a
// line.
bool timed_wait_missing = false;
// Whether the loop has logged that epoll_pwait2 serves its timed waits.
bool timed_wait_logged = false;

// The kernel's form of the limit: two 64-bit words on every architecture.
struct kernel_timespec {
    int64_t tv_sec;
    int64_t tv_nsec;
};
// The kernel's signal set: one bit per signal, 64 on the architectures built for.
constexpr unsigned long kernel_sigset_bytes = (NSIG - 1) / 8;

int timed_wait(int fd, epoll_event* events, int max, int64_t usec, const sigset_t* mask) {
    kernel_timespec limit{};
    limit.tv_sec = usec / timer_usec_per_sec;
    limit.tv_nsec = (usec % timer_usec_per_sec) * timer_nsec_per_usec;
    return static_cast<int>(::syscall(__NR_epoll_pwait2, fd, events, max, &limit, mask,
                                      mask != nullptr ? kernel_sigset_bytes : 0UL));
}

// The call that the last failed wait made, for its line.
const char* failed_wait_call = "epoll_wait";

int wake_fd = -1;
bool wake_armed = false;
bool wake_fired = false;
struct timeval wake_target {};
bool wake_tried = false;

bool ensure_epoll() {
    if (epoll_fd >= 0) return true;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        // A kernel without the call: the loop turns to the poll engine and says so itself.
        const int saved = errno;
        if (saved != ENOSYS) LOG_SYSERR();
        errno = saved;
        return false;
    }
    wake_armed = false;
    wake_fired = false;
    wake_tried = false;
    // A timed wait may end later than asked by the thread's timer slack, 50 us by default: a
    // 1 ms tick would run 5 % slow. A timer descriptor has none; with a slack of 1 ns the wait
    // ends as late only as the kernel's own estimate of its accuracy (0.1 % of the wait).
    if (!timed_wait_missing) (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return true;
}

bool ensure_watch(int fd) {
    if (fd < watch_count) return true;
    int count = watch_count > 0 ? watch_count : watch_growth;
    while (count <= fd)
        count *= 2;
    auto* grown = static_cast<fd_watch*>(std::realloc(watches, count * sizeof(fd_watch)));
    if (grown == nullptr) return false;
    for (int i = watch_count; i < count; ++i)
        grown[i] = fd_watch{0, -1, -1, false, false};
    watches = grown;
    watch_count = count;
    return true;
}

// Marks the descriptor's live slots with the closed report; the next dispatch serves each
// once, as poll would have on its first pass.
void report_closed(int fd) {
    for (int s = watches[fd].first_slot; s >= 0; s = next_same_fd[s]) {
        if (pfd[s].fd != fd || (pfd[s].revents & closed_report) != 0) continue;
        pfd[s].revents |= closed_report;
        ++pending_reports;
    }
}

// Brings the epoll set in line with the descriptor's live slots. False when the set refused
// the descriptor (logged): its slots would never be served.
bool sync_watch(int fd) {
    fd_watch& w = watches[fd];
    uint32_t events = 0;
    bool live = false;
    for (int s = w.first_slot; s >= 0; s = next_same_fd[s]) {
        if (pfd[s].fd != fd) continue;
        live = true;
        events |= static_cast<uint16_t>(pfd[s].events);
    }
    if (!live) {
        if (w.in_set && ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0 && errno != EBADF &&
            errno != ENOENT)
            LOG_SYSERR();
        // EBADF or ENOENT here: the descriptor was closed before it was unregistered, which
        // took it out of the set already. The callers' order makes that a fault of theirs, but
        // a harmless one now.
        w.in_set = false;
        w.events = 0;
        if (w.always) --always_ready_fds;
        w.always = false;
        return true;
    }
    if (w.always) {
        w.events = events;
        return true;
    }
    if (w.in_set && events == w.events) return true;
    // A number that the caller has closed may since have been given to the loop's own
    // descriptors; it is as closed for the caller.
    if (fd == epoll_fd || fd == wake_fd) {
        report_closed(fd);
        return true;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(fd);
    int rc = ::epoll_ctl(epoll_fd, w.in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // A set entry can vanish behind the registry's back when its descriptor is closed, and a
    // descriptor number can come back with another open file: try the other operation once.
    if (rc != 0 && ((w.in_set && errno == ENOENT) || (!w.in_set && errno == EEXIST)))
        rc = ::epoll_ctl(epoll_fd, w.in_set ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    if (rc == 0) {
        w.in_set = true;
        w.events = events;
        return true;
    }
    w.in_set = false;
    w.events = 0;
    if (errno == EBADF) {
        report_closed(fd);
    } else if (errno == EPERM) {
        // A regular file or a directory: poll calls it readable and writable at once, every
        // time, and so does the loop, on every pass and without waiting.
        w.always = true;
        w.events = events;
        ++always_ready_fds;
    } else {
        LOG_SYSERR();
        return false;
    }
    return true;
}

// Puts the slot at the tail of its descriptor's chain. Slots are chained in rising order only,
// so the chain stays in slot order.
void chain_slot(int slot) {
    next_same_fd[slot] = -1;
    fd_watch& w = watches[pfd[slot].fd];
    if (w.last_slot >= 0) {
        next_same_fd[w.last_slot] = slot;
    } else {
        w.first_slot = slot;
    }
    w.last_slot = slot;
}

// Maps one wait's events to the slots of their descriptors.
void collect(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == wake_timer_tag) {
            wake_fired = true;
            continue;
        }
        const int fd = static_cast<int>(events[i].data.u64);
        if (fd < 0 || fd >= watch_count) continue;
        const auto got = static_cast<short>(events[i].events & 0xFFFF);
        for (int s = watches[fd].first_slot; s >= 0; s = next_same_fd[s]) {
            if (pfd[s].fd != fd) continue;
            // As poll answers: the requested events, and the error bits always.
            const auto returned = static_cast<short>(got & (pfd[s].events | POLLERR | POLLHUP));
            if (returned != 0) loop_mark_ready(s, returned);
        }
    }
    if (always_ready_fds != 0) {
        for (int f = 0; f < watch_count; ++f) {
            if (!watches[f].always) continue;
            for (int s = watches[f].first_slot; s >= 0; s = next_same_fd[s]) {
                const auto returned = static_cast<short>(pfd[s].events & (POLLIN | POLLOUT));
                if (pfd[s].fd == f && returned != 0) loop_mark_ready(s, returned);
            }
        }
    }
    if (pending_reports != 0) {
        for (int s = 0; s < pfd_count; ++s) {
            if ((pfd[s].revents & closed_report) != 0 && pfd[s].fd >= 0) loop_list_ready(s);
        }
        pending_reports = 0;
    }
    loop_order_ready();
}

// A wait of whole milliseconds that ends no earlier than usec from now.
int wait_ms_rounded_up(int64_t usec) {
    const int64_t ms = (usec + timer_usec_per_msec - 1) / timer_usec_per_msec;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A limit above 0 is kept to the microsecond where the kernel can (see timed_wait_missing),
// else rounded up to whole milliseconds.
int epoll_engine_wait(int64_t timeout_usec, const sigset_t* wait_mask) {
    // Only the events the wait returns are read, so the array is not cleared before every wait.
    std::array<epoll_event, wait_batch_events> events;
    int n = 0;
    if (timeout_usec > 0 && !timed_wait_missing) {
        n = timed_wait(epoll_fd, events.data(), wait_batch_events, timeout_usec, wait_mask);
        if (n < 0 && errno != EINTR) {
            // Ended at once: the loop goes round and arms the timer descriptor instead.
            LOG("epoll_pwait2 failed: %m; the loop waits on a timer descriptor from now on");
            timed_wait_missing = true;
            n = 0;
        } else if (!timed_wait_logged) {
            // Once, so that the log tells which of the two waits this kernel gives.
            timed_wait_logged = true;
            LOG("timed wait: epoll_pwait2, to the microsecond");
        }
    } else {
        const int timeout_ms = timeout_usec < 0 ? -1 : wait_ms_rounded_up(timeout_usec);
        failed_wait_call = wait_mask != nullptr ? "epoll_pwait" : "epoll_wait";
        n = wait_mask != nullptr
                ? ::epoll_pwait(epoll_fd, events.data(), wait_batch_events, timeout_ms, wait_mask)
                : ::epoll_wait(epoll_fd, events.data(), wait_batch_events, timeout_ms);
    }
    if (n < 0) {
        // The closed reports still get their turn.
        const int saved = errno;
        collect(events.data(), 0);
        errno = saved;
        return -1;
    }
    collect(events.data(), n);
    return 0;
}

// Arms the wake-up for the next timers and returns the wait's limit in microseconds: -1 to
// wait on the timer descriptor (or without limit when no timer is pending), 0 when the time
// has come, or the time left, for a wait that keeps it itself or, where neither it nor a timer
// descriptor can, rounds it up to whole milliseconds.
int64_t epoll_arm_wake() {
    struct timeval wake {};
    if (timer_next_wake(&wake) != 0) {
        if (wake_armed) {
            itimerspec off{};
            (void)::timerfd_settime(wake_fd, 0, &off, nullptr);
            wake_armed = false;
            wake_fired = false;
        }
        return -1;
    }
    // A fresh reading, not the wake-up's: the callbacks since it took time, and a limit counted
    // from it would end the wait late by that much, every tick of the pump. The timer
    // descriptor, armed for the absolute time where the timers read the system's clock, needs
    // none.
    const bool absolute = timed_wait_missing && wake_fd >= 0 && timer_clock_is_system();
    struct timeval now {};
    if (absolute) {
        timer_now(&now);
    } else {
        timer_now_fresh(&now);
    }
    const int64_t left_usec = static_cast<int64_t>(wake.tv_sec - now.tv_sec) * timer_usec_per_sec +
                              (static_cast<int64_t>(wake.tv_usec) - now.tv_usec);
    if (left_usec <= 0) return 0;
    if (!timed_wait_missing) return left_usec;
    if (wake_fd < 0 && !wake_tried && ensure_epoll()) {
        wake_tried = true;
        wake_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = wake_timer_tag;
        if (wake_fd >= 0 && ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
            ::close(wake_fd);
            wake_fd = -1;
        }
        if (wake_fd < 0) LOG_SYSERR();
    }
    if (wake_fd < 0) return left_usec;
    if (wake_armed && !wake_fired && tvcmp(&wake, &wake_target) == 0) return -1;
    // Absolute where the timers read the system's clock; else relative to the fresh reading
    // above, so that the wake never comes early on whatever clock the timers read.
    itimerspec due{};
    if (absolute) {
        // A time already past fires at once, as a wait of 0 would end.
        due.it_value.tv_sec = wake.tv_sec;
        due.it_value.tv_nsec = static_cast<long>(wake.tv_usec) * timer_nsec_per_usec;
        if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    } else {
        due.it_value.tv_sec = static_cast<time_t>(left_usec / timer_usec_per_sec);
        due.it_value.tv_nsec =
            static_cast<long>(left_usec % timer_usec_per_sec) * timer_nsec_per_usec;
    }
    if (::timerfd_settime(wake_fd, absolute ? TFD_TIMER_ABSTIME : 0, &due, nullptr) != 0) {
        LOG_SYSERR();
        wake_armed = false;
        return left_usec;
    }
    wake_armed = true;
    wake_fired = false;
    wake_target = wake;
    return -1;
}

bool epoll_prepare(int fd) {
    return ensure_watch(fd);
}

bool epoll_grow(int size) {
    auto* grown = static_cast<int*>(std::realloc(next_same_fd, size * sizeof(int)));
    if (grown == nullptr) return false;
    next_same_fd = grown;
    return true;
}

bool epoll_added(int slot) {
    chain_slot(slot);
    return sync_watch(pfd[slot].fd);
}

bool epoll_changed(int fd) {
    return fd < 0 || fd >= watch_count || epoll_fd < 0 || sync_watch(fd);
}

// Compaction moved the slots: the chains are made afresh, still in slot order.
void epoll_compacted() {
    for (int f = 0; f < watch_count; ++f) {
        watches[f].first_slot = -1;
        watches[f].last_slot = -1;
    }
    for (int i = 0; i < pfd_count; ++i)
        chain_slot(i);
}

bool epoll_busy() {
    return pending_reports != 0 || always_ready_fds != 0;
}

const char* epoll_failed_call() {
    return failed_wait_call;
}

// The epoll set stays, emptied; the loop's own descriptors keep their numbers, so that a test's
// closed number is not taken by them.
void epoll_clear() {
    for (int f = 0; f < watch_count; ++f) {
        if (watches[f].in_set) (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, f, nullptr);
    }
    std::free(watches);
    watches = nullptr;
    watch_count = 0;
    always_ready_fds = 0;
    std::free(next_same_fd);
    next_same_fd = nullptr;
    pending_reports = 0;
}

} // namespace

const loop_engine loop_epoll_engine = {
    ensure_epoll,   epoll_prepare,     epoll_grow,  epoll_added,
    epoll_changed,  epoll_compacted,   epoll_busy,  epoll_engine_wait,
    epoll_arm_wake, epoll_failed_call, epoll_clear,
};
