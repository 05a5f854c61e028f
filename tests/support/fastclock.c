/* A faster wall clock for a process that the tests start, loaded with LD_PRELOAD: the daemon's
 * timers read gettimeofday, so scaling it (and cutting poll's waits by the same factor) runs
 * minutes of the daemon's time in seconds without touching the daemon.
 *
 * KIV_FASTCLOCK_FACTOR=K (a whole number, at least 1) makes the process see
 *     time = t0 + (real - t0) * K
 * from gettimeofday and clock_gettime(CLOCK_REALTIME), where t0 is the real time when the
 * library was loaded, and makes poll wait timeout / K milliseconds, rounded up so that a short
 * wait never becomes a spin; -1 (no limit) and 0 (no wait) are left alone. Other clocks, the
 * monotonic one included, run at their real pace. Without the variable nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*gettimeofday_fn)(struct timeval*, void*);
typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);
typedef int (*poll_fn)(struct pollfd*, nfds_t, int);

static int64_t factor = 1;
static int64_t origin_us;
static clock_gettime_fn real_clock_gettime;
static poll_fn real_poll;

static void fastclock_bind(void) {
    if (real_clock_gettime == NULL)
        real_clock_gettime = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
    if (real_poll == NULL) real_poll = (poll_fn)dlsym(RTLD_NEXT, "poll");
}

static int64_t real_now_us(void) {
    struct timespec ts;
    fastclock_bind();
    if (real_clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

__attribute__((constructor)) static void fastclock_init(void) {
    const char* text = getenv("KIV_FASTCLOCK_FACTOR");
    fastclock_bind();
    if (text != NULL) {
        long k = strtol(text, NULL, 10);
        if (k >= 1) factor = k;
    }
    origin_us = real_now_us();
}

static int64_t scaled_now_us(void) {
    return origin_us + (real_now_us() - origin_us) * factor;
}

int gettimeofday(struct timeval* tv, void* tz) {
    int64_t now = scaled_now_us();
    (void)tz;
    /* The library declares tv never null, so it is not checked. */
    tv->tv_sec = (time_t)(now / 1000000);
    tv->tv_usec = (suseconds_t)(now % 1000000);
    return 0;
}

int clock_gettime(clockid_t clock, struct timespec* ts) {
    fastclock_bind();
    if (clock != CLOCK_REALTIME || factor == 1) return real_clock_gettime(clock, ts);
    int64_t now = scaled_now_us();
    ts->tv_sec = (time_t)(now / 1000000);
    ts->tv_nsec = (long)(now % 1000000) * 1000;
    return 0;
}

int poll(struct pollfd* fds, nfds_t count, int timeout_ms) {
    fastclock_bind();
    if (timeout_ms > 0) timeout_ms = (int)((timeout_ms + factor - 1) / factor);
    return real_poll(fds, count, timeout_ms);
}
