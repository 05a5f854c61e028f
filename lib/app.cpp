// The event loop: the socket registry over one epoll set, the timers' wake-up, and the SIGPIPE,
// stop, status and exit handlers.
#include "app.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "log.h"
#include "timer.h"

// The wait that takes its limit in nanoseconds is called by its number, so that the C library
// need not have a wrapper for it (glibc has one from 2.35 on, and its 32-bit form is a symbol of
// its own). The number is the same on every architecture, 32-bit ARM included, and the kernel
// takes the limit as two 64-bit words there too.
#ifndef __NR_epoll_pwait2
#define __NR_epoll_pwait2 441
#endif

struct pollfd* pfd = nullptr;
pfd_handler_entry* pfd_handler = nullptr;
int pfd_count = 0;
int pfd_size = 0;
int pfd_defrag = 0;
uint32_t app_quit_status = 0;
unsigned long app_poll_count = 0;

namespace {

// The quit word: the code in the low half, and a flag above it, so that a code of 0 ends the
// loop too.
constexpr uint32_t quit_code_mask = 0xFFFF;
constexpr uint32_t quit_flag = 0xFF0000;

// ---- Stop on SIGTERM and SIGINT ----

// The signal that asked for the stop, 0 while none did. Written by the handler only.
volatile sig_atomic_t stop_signal = 0;

void stop_handler(int signo) {
    stop_signal = signo;
}

// Set by the SIGUSR1 handler, cleared by the loop when it runs the hook.
volatile sig_atomic_t status_requested = 0;
app_status_hook status_hook = nullptr;

void status_handler(int) {
    status_requested = 1;
}

// Set by the SIGHUP handler, cleared by the loop when it runs the hook.
volatile sig_atomic_t reload_requested = 0;
app_status_hook reload_hook = nullptr;

void reload_handler(int) {
    reload_requested = 1;
}

// The signals that the loop holds back outside its wait: the stop signals, SIGUSR1 and SIGHUP.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
    return set;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = stop_handler;
    action.sa_mask = stop_signals();
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGINT, &action, nullptr);
}

// ---- SIGPIPE ----

void install_sigpipe_handler() {
    struct sigaction action {};
    action.sa_handler = sigio_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

// ---- Event loop and socket registry ----

namespace {

constexpr int registry_growth_slots = 16;
// What a callback is told: urgent data counts as readable, anything beyond the plain events as
// an error.
constexpr short readable_events = POLLIN | POLLPRI;
constexpr short plain_events = POLLIN | POLLPRI | POLLOUT;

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

// Slots made ready by the last wait, in slot order; grows with the registry.
int* ready_slots = nullptr;
int ready_capacity = 0;
int ready_count = 0;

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

// See app_set_wait_hook; null in the daemon.
app_wait_hook wait_hook = nullptr;

bool ensure_epoll() {
    if (epoll_fd >= 0) return true;
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        LOG_SYSERR();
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
    int count = watch_count > 0 ? watch_count : registry_growth_slots;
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

bool grow_registry() {
    const int size = pfd_size + registry_growth_slots;
    auto* grown_pfd = static_cast<struct pollfd*>(std::realloc(pfd, size * sizeof(struct pollfd)));
    if (grown_pfd == nullptr) return false;
    pfd = grown_pfd;
    // Each block may already be the larger one; that is harmless while pfd_size stays.
    auto* grown_handler = static_cast<pfd_handler_entry*>(
        std::realloc(pfd_handler, size * sizeof(pfd_handler_entry)));
    if (grown_handler == nullptr) return false;
    pfd_handler = grown_handler;
    auto* grown_next = static_cast<int*>(std::realloc(next_same_fd, size * sizeof(int)));
    if (grown_next == nullptr) return false;
    next_same_fd = grown_next;
    auto* grown_ready = static_cast<int*>(std::realloc(ready_slots, size * sizeof(int)));
    if (grown_ready == nullptr) return false;
    ready_slots = grown_ready;
    ready_capacity = size;
    pfd_size = size;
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

void mark_ready(int slot, short returned) {
    if (pfd[slot].revents == 0 && ready_count < ready_capacity) ready_slots[ready_count++] = slot;
    pfd[slot].revents = static_cast<short>(pfd[slot].revents | returned);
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
            if (returned != 0) mark_ready(s, returned);
        }
    }
    if (always_ready_fds != 0) {
        for (int f = 0; f < watch_count; ++f) {
            if (!watches[f].always) continue;
            for (int s = watches[f].first_slot; s >= 0; s = next_same_fd[s]) {
                const auto returned = static_cast<short>(pfd[s].events & (POLLIN | POLLOUT));
                if (pfd[s].fd == f && returned != 0) mark_ready(s, returned);
            }
        }
    }
    if (pending_reports != 0) {
        for (int s = 0; s < pfd_count; ++s) {
            if ((pfd[s].revents & closed_report) != 0 && pfd[s].fd >= 0) {
                bool listed = false;
                for (int k = 0; k < ready_count && !listed; ++k)
                    listed = ready_slots[k] == s;
                if (!listed && ready_count < ready_capacity) ready_slots[ready_count++] = s;
            }
        }
        pending_reports = 0;
    }
    // Few slots are ready at a time; insertion sort puts them in slot order.
    for (int i = 1; i < ready_count; ++i) {
        const int slot = ready_slots[i];
        int k = i;
        for (; k > 0 && ready_slots[k - 1] > slot; --k)
            ready_slots[k] = ready_slots[k - 1];
        ready_slots[k] = slot;
    }
}

// A wait of whole milliseconds that ends no earlier than usec from now.
int wait_ms_rounded_up(int64_t usec) {
    const int64_t ms = (usec + timer_usec_per_msec - 1) / timer_usec_per_msec;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits up to timeout_usec (-1: without limit) and collects what became ready: the number of
// ready slots, or -1 when the wait failed. With a wait mask, the signal mask is that one for
// the duration of the wait only (the stop signals are let through there). A limit above 0 is
// kept to the microsecond where the kernel can (see timed_wait_missing), else rounded up to
// whole milliseconds.
int wait_and_collect(int64_t timeout_usec, const sigset_t* wait_mask = nullptr) {
    ready_count = 0;
    if (!ensure_epoll()) return -1;
    if (pending_reports != 0 || always_ready_fds != 0) timeout_usec = 0;
    // Simulated time (app_set_wait_hook): a look, and only if it finds nothing, the hook.
    if (wait_hook != nullptr && timeout_usec != 0) {
        const int ready = wait_and_collect(0, wait_mask);
        if (ready != 0) return ready;
        wait_hook();
        timeout_usec = 0;
    }
    // Only the events the wait returns are read, so the array is not cleared before every wait.
    std::array<epoll_event, wait_batch_events> events;
    ++app_poll_count;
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
        return ready_count > 0 ? ready_count : -1;
    }
    collect(events.data(), n);
    return ready_count;
}

// Arms the wake-up for the next timers and returns the wait's limit in microseconds: -1 to
// wait on the timer descriptor (or without limit when no timer is pending), 0 when the time
// has come, or the time left, for a wait that keeps it itself or, where neither it nor a timer
// descriptor can, rounds it up to whole milliseconds.
int64_t arm_wake() {
    // Simulated time moves only through the hook, never through a timer descriptor.
    if (wait_hook != nullptr) return -1;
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

// Waits that failed (for another reason than a signal) one after the other.
int failed_waits = 0;
// So many in a row, and the wait is taken for broken: every pass would fail at once and spin.
constexpr int failed_waits_max = 100;

// A failed wait: the first of a run logged, the stop signals let through (outside the wait they
// are held back, and a wait that fails never lets them in), and after failed_waits_max in a row
// the loop stops with status 1.
void wait_failed(const sigset_t* wait_mask) {
    const int saved = errno;
    if (failed_waits == 0) LOG("%s failed: %m", failed_wait_call);
    ++failed_waits;
    if (failed_waits >= failed_waits_max) {
        errno = saved;
        LOG("%s failed %d times in a row (%m); the loop cannot wait, stopping", failed_wait_call,
            failed_waits);
        app_quit(1);
    }
    sigset_t held;
    if (sigprocmask(SIG_SETMASK, wait_mask, &held) == 0)
        (void)sigprocmask(SIG_SETMASK, &held, nullptr);
    errno = saved;
}

} // namespace

int find_registered_sock(int fd, void* obj, sock_callback callback) {
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd[i].fd == fd && pfd_handler[i].obj == obj && pfd_handler[i].callback == callback)
            return i;
    }
    return -1;
}

int register_sock(int fd, short events, void* obj, sock_callback callback) {
    int slot = find_registered_sock(fd, obj, callback);
    if (slot >= 0) {
        pfd[slot].events = events;
        if (fd >= 0 && fd < watch_count && epoll_fd >= 0 && !sync_watch(fd)) return -1;
        return slot;
    }
    if (fd < 0 || !ensure_epoll() || !ensure_watch(fd)) return -1;
    if (pfd_count + 1 > pfd_size && !grow_registry()) return -1;
    slot = pfd_count;
    pfd[slot].fd = fd;
    pfd[slot].events = events;
    pfd[slot].revents = 0;
    pfd_handler[slot].obj = obj;
    pfd_handler[slot].callback = callback;
    chain_slot(slot);
    ++pfd_count;
    if (!sync_watch(fd)) {
        // A slot that no wait would ever serve would leave its owner deaf without a word: the
        // registration fails instead, and the caller refuses or retries what needed it.
        pfd[slot].fd = -1;
        pfd[slot].events = 0;
        ++pfd_defrag;
        (void)sync_watch(fd);
        return -1;
    }
    return slot;
}

int unregister_sock(int fd, void* obj, sock_callback callback) {
    int slot = find_registered_sock(fd, obj, callback);
    if (slot < 0) return -1;
    pfd[slot].fd = -1;
    pfd[slot].events = 0;
    ++pfd_defrag;
    if (fd >= 0 && fd < watch_count) (void)sync_watch(fd);
    return slot;
}

void unregister_object(void* obj) {
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd_handler[i].obj == obj && pfd[i].fd != -1) {
            const int fd = pfd[i].fd;
            pfd[i].fd = -1;
            pfd[i].events = 0;
            ++pfd_defrag;
            if (fd >= 0 && fd < watch_count) (void)sync_watch(fd);
        }
    }
}

void pfd_defragment() {
    for (int f = 0; f < watch_count; ++f) {
        watches[f].first_slot = -1;
        watches[f].last_slot = -1;
    }
    int kept = 0;
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd[i].fd == -1) continue;
        if (kept != i) {
            pfd[kept] = pfd[i];
            pfd_handler[kept] = pfd_handler[i];
        }
        chain_slot(kept);
        ++kept;
    }
    pfd_count = kept;
    pfd_defrag = 0;
}

void dispatch_sock_events(int n) {
    // The slots of the last wait, already in slot order, or else every slot that carries
    // returned events. Nothing is held across a callback: it may grow (and so move) the arrays
    // or mark slots removed, so every slot is read afresh, and slots added meanwhile are not
    // served in this pass.
    const bool listed = ready_count > 0;
    for (int k = 0; n != 0 && k < (listed ? ready_count : pfd_count); ++k) {
        const int i = listed ? ready_slots[k] : k;
        const short returned = pfd[i].revents;
        if (returned == 0) continue;
        pfd[i].revents = 0;
        const int fd = pfd[i].fd;
        // Removed by an earlier callback of this pass: its readiness is stale.
        if (fd < 0) continue;
        int events = 0;
        if ((returned & readable_events) != 0) events |= POLLIN;
        if ((returned & POLLOUT) != 0) events |= POLLOUT;
        if ((returned & ~plain_events) != 0) {
            // A peer that hung up is no fault of the daemon's, and one that does so in a loop
            // must not fill the log: its owner sees POLLERR and says what it lost. A descriptor
            // closed while still registered is the daemon's own fault.
            if ((returned & closed_report) != 0)
                LOG_AT(log_severity::err, "descriptor %d was closed while still registered", fd);
            else if ((returned & POLLERR) != 0)
                LOG_AT(log_severity::debug, "descriptor %d reports an error condition", fd);
            events |= POLLERR;
        }
        const pfd_handler_entry handler = pfd_handler[i];
        void* address = reinterpret_cast<void*>(handler.callback);
        (void)log_function_enter(address);
        handler.callback(handler.obj, events, fd);
        log_function_exit(address);
        --n;
    }
    if (listed) ready_count = 0;
}

int app_run() {
    // The stop signals are held back everywhere but in the wait. Delivered at any other point,
    // say in a callback just before the wait, the handler's flag would be set too late for this
    // iteration's test, and the wait, with no timer pending, would never end. Held back, the
    // signal stays pending until the wait lets it through and ends at once.
    const sigset_t stops = stop_signals();
    sigset_t wait_mask;
    (void)sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    const sigset_t outer_mask = wait_mask;
    (void)sigdelset(&wait_mask, SIGTERM);
    (void)sigdelset(&wait_mask, SIGINT);
    (void)sigdelset(&wait_mask, SIGUSR1);
    (void)sigdelset(&wait_mask, SIGHUP);

    // Without its epoll set the loop cannot wait (a kernel before 2.6.27 has no epoll_create1, and
    // descriptors may run out): every wait would fail at once, and the loop would spin and fill
    // the log with the failure. It stops instead, with status 1.
    if (app_quit_status == 0 && !ensure_epoll()) {
        LOG("epoll_create1 failed: %m; the loop cannot wait, stopping");
        app_quit(1);
    }

    // Whether the last wait brought sockets to serve. At start, whatever is ready already counts
    // as brought.
    bool served = true;
    // One reading of the clock per wake-up, taken as the wait returns: every callback, the
    // timers' check and the next wait's wake-up time read it (timer_now). Only the wait's limit
    // reads the clock afresh (arm_wake).
    timer_event_begin();
    // A wait cut short by a signal (the way a stop arrives) is no failure and is not logged.
    while (app_quit_status == 0) {
        if (stop_signal != 0) {
            LOG("stopping on signal %d", static_cast<int>(stop_signal));
            app_quit(0);
            break;
        }
        if (status_requested != 0) {
            status_requested = 0;
            if (status_hook != nullptr) status_hook();
        }
        if (reload_requested != 0) {
            reload_requested = 0;
            if (reload_hook != nullptr) reload_hook();
        }
        if (pfd_defrag != 0) pfd_defragment();
        // What is ready now is served before the due timers: a socket that a callback of the
        // last dispatch made ready comes before them. Only a dispatch can have made one ready
        // since the wait (anything else that came since then might as well have come a moment
        // later, after the timers), so this look without waiting is made only after one, and
        // not on a wake-up for the timers alone.
        if (served && timer_any_due()) {
            const int ready = wait_and_collect(0);
            if (ready >= 0) failed_waits = 0;
            if (ready > 0) {
                dispatch_sock_events(ready);
            } else if (ready < 0 && errno != EINTR) {
                wait_failed(&wait_mask);
            }
        }
        timer_run_due();
        if (pfd_defrag != 0) pfd_defragment();
        // A callback of this iteration may have ended the loop; with no timer pending the wait
        // would otherwise never end.
        const int64_t wait_usec = app_quit_status != 0 ? 0 : arm_wake();
        timer_event_end();
        const int ready = wait_and_collect(wait_usec, &wait_mask);
        timer_event_begin();
        served = ready > 0;
        if (ready >= 0) failed_waits = 0;
        if (ready > 0) {
            dispatch_sock_events(ready);
        } else if (ready < 0 && errno != EINTR) {
            wait_failed(&wait_mask);
        }
    }
    timer_event_end();
    // Timers already due, and those falling due meanwhile, still get their turn.
    constexpr int closing_timer_checks = 1000;
    for (int i = 0; i < closing_timer_checks; ++i)
        (void)timer_check_timeout();
    (void)sigprocmask(SIG_SETMASK, &outer_mask, nullptr);
    return static_cast<int>(app_quit_status & quit_code_mask);
}

namespace {

// The signal's handler while its hook is set, its default action once the hook is cleared.
void hook_signal(int signo, bool hooked, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = hooked ? handler : SIG_DFL;
    action.sa_flags = SA_RESTART;
    (void)sigaction(signo, &action, nullptr);
}

} // namespace

void app_set_status_hook(app_status_hook hook) {
    status_hook = hook;
    hook_signal(SIGUSR1, hook != nullptr, status_handler);
}

void app_set_wait_hook(app_wait_hook hook) {
    wait_hook = hook;
}

void app_set_reload_hook(app_status_hook hook) {
    reload_hook = hook;
    hook_signal(SIGHUP, hook != nullptr, reload_handler);
}

void app_quit(int code) {
    app_quit_status = (static_cast<uint32_t>(code) & quit_code_mask) | quit_flag;
}

int _app_schedule() {
    if (pfd_defrag != 0) pfd_defragment();
    const int ready = wait_and_collect(0);
    timer_event_begin();
    if (ready > 0) dispatch_sock_events(ready);
    const int left = timer_check_timeout();
    timer_event_end();
    return left;
}

void sigio_handler(int signo) {
    const int saved_errno = errno;
    // First, since the platform may have reset the disposition on delivery. This action blocks
    // SIGPIPE while it runs, so even if the delivering one did not, a SIGPIPE raised by the
    // write below nests at most one level.
    install_sigpipe_handler();
    if (LOG_SIGNAL_SAFE("SIGPIPE!") == EPIPE) {
        // The log itself is the broken pipe, and that write raised SIGPIPE again. Blocked now,
        // it waits; delivered on return, it would write and raise once more, for ever. Setting
        // the disposition to ignore discards the pending signal; the handler then goes back in
        // place.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGPIPE, &ignore, nullptr);
        install_sigpipe_handler();
    }
    errno = saved_errno;
}

void app_atexit() {
    LOG("exiting ...");
    (void)flush_log_msg();
    constexpr int highest_closed_fd = 255;
    for (int fd = 0; fd <= highest_closed_fd; ++fd) {
        (void)::fsync(fd);
        (void)::close(fd);
    }
}

void app_registry_clear() {
    // The epoll set stays, emptied; the loop's own descriptors keep their numbers, so that a
    // test's closed number is not taken by them.
    for (int f = 0; f < watch_count; ++f) {
        if (watches[f].in_set) (void)::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, f, nullptr);
    }
    std::free(watches);
    watches = nullptr;
    watch_count = 0;
    always_ready_fds = 0;
    std::free(next_same_fd);
    next_same_fd = nullptr;
    std::free(ready_slots);
    ready_slots = nullptr;
    ready_capacity = 0;
    ready_count = 0;
    pending_reports = 0;
    std::free(pfd);
    std::free(pfd_handler);
    pfd = nullptr;
    pfd_handler = nullptr;
    pfd_count = 0;
    pfd_size = 0;
    pfd_defrag = 0;
}

// ---- Start-up ----

namespace {

// The log's buffer goes out when its descriptor has room again, as a callback of the loop.
char log_watch_tag;

void on_log_writable(void*, int, int) {
    log_flush();
}

int app_log_watch(int fd, bool wanted) {
    if (wanted) return register_sock(fd, POLLOUT, &log_watch_tag, on_log_writable) < 0 ? -1 : 0;
    (void)unregister_sock(fd, &log_watch_tag, on_log_writable);
    return 0;
}

} // namespace

int app_init(int argc, char** argv, const app_option* table, const char* progname) {
    if (table != nullptr) {
        if (app_parse_args(argc, argv, table) < 0) std::exit(-1);
        (void)app_load_config(table, progname);
        (void)app_load_env(table);
    }
    install_sigpipe_handler();
    install_stop_handlers();
    log_set_watch(app_log_watch);
    (void)std::atexit(app_atexit);
    return 0;
}
