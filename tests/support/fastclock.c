/* A faster clock for a process that the tests start, loaded with LD_PRELOAD: the daemon's
 * timers read the monotonic clock, so scaling it (and cutting the waits of poll and its kin by
 * the same factor) runs minutes of the daemon's time in seconds without touching the daemon.
 *
 * KIV_FASTCLOCK_FACTOR=K (a whole number, at least 1) makes the process see
 *     time = t0 + (real - t0) * K
 * from clock_gettime on the monotonic clocks (CLOCK_MONOTONIC and its coarse, raw and boot-time
 * forms) and on the wall clock (gettimeofday, time, clock_gettime on CLOCK_REALTIME and its
 * coarse form), where t0 is that clock's real reading when the library was loaded. It makes
 * poll, ppoll, epoll_wait and epoll_pwait wait timeout / K, rounded up to whole milliseconds so
 * that a short wait never becomes a spin; no limit and no wait are left alone. epoll_pwait2,
 * whose limit is the loop's wake-up from the timers' clock, waits its limit / K to the
 * nanosecond (also when made by its system-call number through syscall), as a timer descriptor
 * armed with a relative time (the loop's wake-up where that call is missing) runs K times as fast;
 * absolute armings are left alone. Other clocks run at their real pace.
 *
 * KIV_WALLSTEP_SECONDS=S1,S2,... steps the wall clock, and only the wall clock, by S1 seconds
 * at the first SIGUSR2 the process receives, by S2 at the second, and so on; further signals
 * change nothing. Each step writes "fastclock: wall clock stepped by <S> s" to standard error,
 * so that a test reading the process's log knows from when the step holds. Up to 16 steps.
 *
 * Without either variable nothing changes.
 *
 * On a 32-bit target the C library has two entry points for each of these calls: the old one for
 * a 32-bit time_t (clock_gettime) and the one that a build with _TIME_BITS=64 calls
 * (__clock_gettime64). The daemon calls the second kind and the C++ run-time library, built
 * before, still the first, so both are interposed. This file is built with 64-bit time as well:
 * its definitions under the plain names below then become the 64-bit entry points (the headers
 * rename them), and the old entry points, further down, convert and call them. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/timerfd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#if __TIMESIZE == 32 && !defined(__USE_TIME_BITS64)
#error "build with -D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64, as the daemon is"
#endif
#define FASTCLOCK_OLD_ENTRIES (__TIMESIZE == 32)
#if FASTCLOCK_OLD_ENTRIES
#define FASTCLOCK_TIME64_NAME(name) "__" name "64"
#define FASTCLOCK_PWAIT2_NAME "__epoll_pwait2_time64"
#else
#define FASTCLOCK_TIME64_NAME(name) name
#define FASTCLOCK_PWAIT2_NAME "epoll_pwait2"
#endif

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*poll_fn)(struct pollfd*, nfds_t, int);
typedef int (*ppoll_fn)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
typedef int (*epoll_wait_fn)(int, struct epoll_event*, int, int);
typedef int (*epoll_pwait_fn)(int, struct epoll_event*, int, int, const sigset_t*);
typedef int (*epoll_pwait2_fn)(int, struct epoll_event*, int, const struct timespec*,
                               const sigset_t*);
typedef int (*timerfd_settime_fn)(int, int, const struct itimerspec*, struct itimerspec*);

static int64_t factor = 1;
static clock_gettime_fn real_clock_gettime;
static poll_fn real_poll;
static ppoll_fn real_ppoll;
static epoll_wait_fn real_epoll_wait;
static epoll_pwait_fn real_epoll_pwait;
static epoll_pwait2_fn real_epoll_pwait2;
static timerfd_settime_fn real_timerfd_settime;

/* The clocks that run K times faster, each with its real reading at load time. */
struct scaled_clock {
    clockid_t id;
    int wall;
    int64_t origin_us;
};
static struct scaled_clock scaled_clocks[] = {
    {CLOCK_REALTIME, 1, 0},         {CLOCK_REALTIME_COARSE, 1, 0}, {CLOCK_MONOTONIC, 0, 0},
    {CLOCK_MONOTONIC_COARSE, 0, 0}, {CLOCK_MONOTONIC_RAW, 0, 0},   {CLOCK_BOOTTIME, 0, 0},
};
enum { scaled_clock_count = sizeof scaled_clocks / sizeof scaled_clocks[0] };

/* The wall-clock steps. The handler only moves steps_taken on; the offsets in force after each
 * step are summed in advance, so a reader never sees a half-written 64-bit offset. */
enum { max_steps = 16, step_line_bytes = 64 };
static int64_t offset_after_us[max_steps + 1];
static char step_line[max_steps][step_line_bytes];
static size_t step_line_length[max_steps];
static int step_count;
static volatile sig_atomic_t steps_taken;

static void fastclock_bind(void) {
    if (real_clock_gettime == NULL)
        real_clock_gettime =
            (clock_gettime_fn)dlsym(RTLD_NEXT, FASTCLOCK_TIME64_NAME("clock_gettime"));
    if (real_poll == NULL) real_poll = (poll_fn)dlsym(RTLD_NEXT, "poll");
    if (real_ppoll == NULL) real_ppoll = (ppoll_fn)dlsym(RTLD_NEXT, FASTCLOCK_TIME64_NAME("ppoll"));
    if (real_epoll_wait == NULL) real_epoll_wait = (epoll_wait_fn)dlsym(RTLD_NEXT, "epoll_wait");
    if (real_epoll_pwait == NULL)
        real_epoll_pwait = (epoll_pwait_fn)dlsym(RTLD_NEXT, "epoll_pwait");
    if (real_epoll_pwait2 == NULL)
        real_epoll_pwait2 = (epoll_pwait2_fn)dlsym(RTLD_NEXT, FASTCLOCK_PWAIT2_NAME);
    if (real_timerfd_settime == NULL)
        real_timerfd_settime =
            (timerfd_settime_fn)dlsym(RTLD_NEXT, FASTCLOCK_TIME64_NAME("timerfd_settime"));
}

static int64_t real_now_us(clockid_t clock) {
    struct timespec ts;
    fastclock_bind();
    if (real_clock_gettime(clock, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

static const struct scaled_clock* find_scaled(clockid_t clock) {
    for (int i = 0; i < scaled_clock_count; ++i) {
        if (scaled_clocks[i].id == clock) return &scaled_clocks[i];
    }
    return NULL;
}

static void step_handler(int signo) {
    (void)signo;
    const int taken = steps_taken;
    if (taken >= step_count) return;
    steps_taken = taken + 1;
    /* Nothing to do if the log cannot take the line: the step holds all the same. */
    ssize_t written = write(STDERR_FILENO, step_line[taken], step_line_length[taken]);
    (void)written;
}

static void read_steps(const char* text) {
    struct sigaction action;
    char* end = NULL;
    while (step_count < max_steps && *text != '\0') {
        long long seconds = strtoll(text, &end, 10);
        if (end == text) break;
        offset_after_us[step_count + 1] = offset_after_us[step_count] + seconds * 1000000;
        int n = snprintf(step_line[step_count], step_line_bytes,
                         "fastclock: wall clock stepped by %+lld s\n", seconds);
        step_line_length[step_count] = n > 0 && n < step_line_bytes ? (size_t)n : 0;
        ++step_count;
        text = *end == ',' ? end + 1 : end;
    }
    if (step_count == 0) return;
    memset(&action, 0, sizeof action);
    action.sa_handler = step_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGUSR2, &action, NULL);
}

__attribute__((constructor)) static void fastclock_init(void) {
    const char* text = getenv("KIV_FASTCLOCK_FACTOR");
    fastclock_bind();
    if (text != NULL) {
        long k = strtol(text, NULL, 10);
        if (k >= 1) factor = k;
    }
    for (int i = 0; i < scaled_clock_count; ++i)
        scaled_clocks[i].origin_us = real_now_us(scaled_clocks[i].id);
    text = getenv("KIV_WALLSTEP_SECONDS");
    if (text != NULL) read_steps(text);
}

/* The reading the process sees of a clock in scaled_clocks. */
static int64_t seen_now_us(const struct scaled_clock* clock) {
    int64_t now = clock->origin_us + (real_now_us(clock->id) - clock->origin_us) * factor;
    if (clock->wall) now += offset_after_us[steps_taken];
    return now;
}

static int64_t wall_now_us(void) {
    return seen_now_us(find_scaled(CLOCK_REALTIME));
}

int gettimeofday(struct timeval* tv, void* tz) {
    int64_t now = wall_now_us();
    (void)tz;
    /* The library declares tv never null, so it is not checked. */
    tv->tv_sec = (time_t)(now / 1000000);
    tv->tv_usec = (suseconds_t)(now % 1000000);
    return 0;
}

time_t time(time_t* out) {
    time_t now = (time_t)(wall_now_us() / 1000000);
    if (out != NULL) *out = now;
    return now;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    const struct scaled_clock* scaled = find_scaled(clock);
    fastclock_bind();
    if (scaled == NULL || (factor == 1 && (!scaled->wall || steps_taken == 0)))
        return real_clock_gettime(clock, ts);
    int64_t now = seen_now_us(scaled);
    ts->tv_sec = (time_t)(now / 1000000);
    ts->tv_nsec = (long)(now % 1000000) * 1000;
    return 0;
}

static int scaled_wait_ms(int timeout_ms) {
    if (timeout_ms > 0) timeout_ms = (int)((timeout_ms + factor - 1) / factor);
    return timeout_ms;
}

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    fastclock_bind();
    return real_poll(fds, count, scaled_wait_ms(timeout_ms));
}

int ppoll(struct pollfd* fds, nfds_t count, const struct timespec* timeout, const sigset_t* mask) {
    fastclock_bind();
    if (timeout == NULL || factor == 1) return real_ppoll(fds, count, timeout, mask);
    /* In whole milliseconds, as poll: a wait cut to microseconds would make the loop spin. */
    const int64_t ns = (int64_t)timeout->tv_sec * 1000000000 + timeout->tv_nsec;
    const int64_t ms = ((ns + 999999) / 1000000 + factor - 1) / factor;
    struct timespec scaled = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    return real_ppoll(fds, count, &scaled, mask);
}

int epoll_wait(int epfd, struct epoll_event* events, int max_events, int timeout_ms) {
    fastclock_bind();
    return real_epoll_wait(epfd, events, max_events, scaled_wait_ms(timeout_ms));
}

int epoll_pwait(int epfd, struct epoll_event* events, int max_events, int timeout_ms,
                const sigset_t* mask) {
    fastclock_bind();
    return real_epoll_pwait(epfd, events, max_events, scaled_wait_ms(timeout_ms), mask);
}

/* One time value divided by the factor, rounded up to a whole nanosecond; a value that was not
 * zero stays above zero, since zero would disarm the timer. */
static struct timespec scaled_down(struct timespec t) {
    int64_t ns = (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
    int64_t out = (ns + factor - 1) / factor;
    if (ns > 0 && out == 0) out = 1;
    t.tv_sec = (time_t)(out / 1000000000);
    t.tv_nsec = (long)(out % 1000000000);
    return t;
}

int epoll_pwait2(int epfd, struct epoll_event* events, int max_events,
                 const struct timespec* timeout, const sigset_t* mask) {
    fastclock_bind();
    if (real_epoll_pwait2 == NULL) {
        /* A C library without the call: the caller turns to its timer descriptor. */
        errno = ENOSYS;
        return -1;
    }
    if (timeout == NULL || factor == 1)
        return real_epoll_pwait2(epfd, events, max_events, timeout, mask);
    const struct timespec scaled = scaled_down(*timeout);
    return real_epoll_pwait2(epfd, events, max_events, &scaled, mask);
}

/* The daemon makes the same wait by its system-call number, with the kernel's form of the limit
 * (two 64-bit words on every architecture); other numbers go through as they are. */
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    static long (*real_syscall)(long, ...) = NULL;
    if (real_syscall == NULL) real_syscall = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    fastclock_bind();
    if (number == 441 && a[3] != 0 && factor != 1) {
        const int64_t* limit = (const int64_t*)a[3];
        int64_t ns = limit[0] * 1000000000 + limit[1];
        int64_t out = (ns + factor - 1) / factor;
        if (ns > 0 && out == 0) out = 1;
        int64_t scaled[2] = {out / 1000000000, out % 1000000000};
        return real_syscall(number, a[0], a[1], a[2], (long)scaled, a[4], a[5]);
    }
    return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    fastclock_bind();
    if (factor == 1 || value == NULL) return real_timerfd_settime(fd, flags, value, old);
    struct itimerspec scaled = *value;
    const struct scaled_clock* mono = find_scaled(CLOCK_MONOTONIC);
    if ((flags & TFD_TIMER_ABSTIME) != 0 && mono != NULL) {
        /* A time on the scaled monotonic clock (the only clock the daemon's timer descriptor
         * has), as the moment of the real clock at which the process sees it, rounded up. */
        const int64_t seen_ns =
            (int64_t)value->it_value.tv_sec * 1000000000 + value->it_value.tv_nsec;
        const int64_t origin_ns = mono->origin_us * 1000;
        int64_t real_ns = origin_ns + (seen_ns - origin_ns + factor - 1) / factor;
        if (real_ns <= 0) real_ns = 1;
        scaled.it_value.tv_sec = (time_t)(real_ns / 1000000000);
        scaled.it_value.tv_nsec = (long)(real_ns % 1000000000);
        scaled.it_interval = scaled_down(value->it_interval);
        return real_timerfd_settime(fd, flags, &scaled, old);
    }
    scaled.it_value = scaled_down(value->it_value);
    scaled.it_interval = scaled_down(value->it_interval);
    return real_timerfd_settime(fd, flags, &scaled, old);
}

#if FASTCLOCK_OLD_ENTRIES
/* The old entry points, with the records of a 32-bit time_t. Each converts and calls its 64-bit
 * form above; a reading past 2038 does not fit and fails with EOVERFLOW, as in the C library. */
struct old_timespec {
    int32_t tv_sec;
    int32_t tv_nsec;
};
struct old_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
struct old_itimerspec {
    struct old_timespec it_interval;
    struct old_timespec it_value;
};

int old_clock_gettime(clockid_t clock, struct old_timespec* ts) __asm__("clock_gettime");
int old_gettimeofday(struct old_timeval* tv, void* tz) __asm__("gettimeofday");
int32_t old_time(int32_t* out) __asm__("time");
int old_ppoll(struct pollfd* fds, nfds_t count, const struct old_timespec* timeout,
              const sigset_t* mask) __asm__("ppoll");
int old_timerfd_settime(int fd, int flags, const struct old_itimerspec* value,
                        struct old_itimerspec* old) __asm__("timerfd_settime");

static int fits_old(int64_t seconds) {
    return seconds >= INT32_MIN && seconds <= INT32_MAX;
}

static struct timespec from_old(struct old_timespec t) {
    struct timespec out = {t.tv_sec, t.tv_nsec};
    return out;
}

static int to_old(struct timespec t, struct old_timespec* out) {
    if (!fits_old(t.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    out->tv_sec = (int32_t)t.tv_sec;
    out->tv_nsec = (int32_t)t.tv_nsec;
    return 0;
}

int old_clock_gettime(clockid_t clock, struct old_timespec* ts) {
    struct timespec now;
    if (clock_gettime(clock, &now) != 0) return -1;
    return to_old(now, ts);
}

int old_gettimeofday(struct old_timeval* tv, void* tz) {
    struct timeval now;
    (void)gettimeofday(&now, tz);
    if (!fits_old(now.tv_sec)) {
        errno = EOVERFLOW;
        return -1;
    }
    tv->tv_sec = (int32_t)now.tv_sec;
    tv->tv_usec = (int32_t)now.tv_usec;
    return 0;
}

int32_t old_time(int32_t* out) {
    const time_t now = time(NULL);
    if (!fits_old(now)) {
        errno = EOVERFLOW;
        return -1;
    }
    if (out != NULL) *out = (int32_t)now;
    return (int32_t)now;
}

int old_ppoll(struct pollfd* fds, nfds_t count, const struct old_timespec* timeout,
              const sigset_t* mask) {
    if (timeout == NULL) return ppoll(fds, count, NULL, mask);
    const struct timespec wait = from_old(*timeout);
    return ppoll(fds, count, &wait, mask);
}

int old_timerfd_settime(int fd, int flags, const struct old_itimerspec* value,
                        struct old_itimerspec* old) {
    struct itimerspec wide;
    struct itimerspec wide_old;
    if (value != NULL) {
        wide.it_interval = from_old(value->it_interval);
        wide.it_value = from_old(value->it_value);
    }
    if (timerfd_settime(fd, flags, value != NULL ? &wide : NULL, old != NULL ? &wide_old : NULL) !=
        0)
        return -1;
    if (old != NULL && (to_old(wide_old.it_interval, &old->it_interval) != 0 ||
                        to_old(wide_old.it_value, &old->it_value) != 0))
        return -1;
    return 0;
}
#endif
