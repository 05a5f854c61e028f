// The socket registry and the loop on real descriptors (socket pairs and pipes, nothing on the
// file system), the SIGPIPE, stop and exit handlers in child processes.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <dlfcn.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "sandbox.h"
#include "log.h"
#include "log_capture.h"
#include "timer.h"
#include "support/socket_pair.h"

namespace {

using fixture::socket_pair;

std::vector<std::string> calls;

// A socket callback's object: records "name:events" and then runs an optional action.
struct handler_probe {
    std::string name;
    std::function<void(int fd)> action;
};

void probe_callback(void* obj, int events, int fd) {
    auto* p = static_cast<handler_probe*>(obj);
    calls.push_back(p->name + ":" + std::to_string(events));
    char drain[16];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
    if (p->action) p->action(fd);
}

void other_callback(void* obj, int events, int fd) {
    calls.push_back(static_cast<handler_probe*>(obj)->name + "/other:" + std::to_string(events));
}

// The parameter: whether the loop waits with ppoll, as on a kernel without epoll_create1.
class LoopTest : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        app_set_poll_engine(GetParam());
        timer_clear_all();
        app_quit_status = 0;
        calls.clear();
    }
    void TearDown() override {
        app_set_poll_engine(false);
        timer_clear_all();
        app_quit_status = 0;
    }
};

std::string engine_name(const testing::TestParamInfo<bool>& info) {
    return info.param ? "ppoll" : "epoll";
}

// What only the epoll engine does.
class EpollLoopTest : public LoopTest {};

TEST_P(LoopTest, same_triple_keeps_one_slot_and_only_its_events_change) {
    socket_pair s;
    handler_probe a{"a", nullptr};
    EXPECT_GE(register_sock(s.fd[0], POLLIN, &a, probe_callback), 0);
    EXPECT_GE(register_sock(s.fd[0], POLLIN | POLLOUT, &a, probe_callback), 0);
    ASSERT_EQ(pfd_count, 1);
    EXPECT_EQ(pfd[0].events, POLLIN | POLLOUT);
    EXPECT_EQ(find_registered_sock(s.fd[0], &a, probe_callback), 0);
    EXPECT_EQ(find_registered_sock(s.fd[0], &a, other_callback), -1);
    EXPECT_EQ(find_registered_sock(s.fd[0], nullptr, probe_callback), -1);
    EXPECT_EQ(unregister_sock(s.fd[1], &a, probe_callback), -1);
    EXPECT_EQ(pfd_defrag, 0);
    EXPECT_EQ(unregister_sock(s.fd[0], &a, probe_callback), 0);
    EXPECT_EQ(pfd_defrag, 1);
    EXPECT_EQ(pfd[0].fd, -1);
    EXPECT_EQ(pfd[0].events, 0);
    EXPECT_EQ(unregister_sock(s.fd[0], &a, probe_callback), -1);
}

TEST_P(LoopTest, one_readiness_serves_every_registration_in_order) {
    socket_pair s;
    handler_probe a{"a", nullptr};
    handler_probe b{"b", nullptr};
    ASSERT_GE(register_sock(s.fd[0], POLLIN, &b, other_callback), 0);
    ASSERT_GE(register_sock(s.fd[0], POLLIN, &a, probe_callback), 0);
    ASSERT_EQ(pfd_count, 2);
    s.poke();
    EXPECT_EQ(_app_schedule(), -1);
    EXPECT_EQ(calls, (std::vector<std::string>{"b/other:1", "a:1"}));
    EXPECT_EQ(pfd[0].revents, 0);
    EXPECT_EQ(pfd[1].revents, 0);
}

TEST_P(LoopTest, removed_later_slot_is_not_dispatched) {
    socket_pair s1, s2, s3;
    handler_probe a{"a", nullptr};
    handler_probe b{"b", nullptr};
    handler_probe c{"c", nullptr};
    a.action = [&](int) { EXPECT_GE(unregister_sock(s2.fd[0], &b, probe_callback), 0); };
    ASSERT_GE(register_sock(s1.fd[0], POLLIN, &a, probe_callback), 0);
    ASSERT_GE(register_sock(s2.fd[0], POLLIN, &b, probe_callback), 0);
    ASSERT_GE(register_sock(s3.fd[0], POLLIN, &c, probe_callback), 0);
    s1.poke();
    s2.poke();
    s3.poke();
    (void)_app_schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "c:1"}));
    // Compaction waits for the next pass.
    EXPECT_EQ(pfd_count, 3);
    (void)_app_schedule();
    EXPECT_EQ(pfd_count, 2);
}

TEST_P(LoopTest, callback_removing_its_own_slot_is_closed_properly) {
    socket_pair s1, s2;
    handler_probe a{"a", nullptr};
    handler_probe b{"b", nullptr};
    int depth_inside = -1;
    void* innermost = nullptr;
    a.action = [&](int fd) {
        depth_inside = logged_call_depth;
        innermost = logged_call_stack[logged_call_depth - 1];
        EXPECT_EQ(unregister_sock(fd, &a, probe_callback), 0);
    };
    ASSERT_GE(register_sock(s1.fd[0], POLLIN, &a, probe_callback), 0);
    ASSERT_GE(register_sock(s2.fd[0], POLLIN, &b, probe_callback), 0);
    s1.poke();
    s2.poke();
    (void)_app_schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1"}));
    EXPECT_EQ(depth_inside, 1);
    EXPECT_EQ(innermost, reinterpret_cast<void*>(probe_callback));
    EXPECT_EQ(logged_call_depth, 0);
    EXPECT_EQ(pfd[0].revents, 0);
}

TEST_P(LoopTest, slot_added_during_dispatch_waits_for_the_next_poll) {
    socket_pair s1, s2;
    handler_probe a{"a", nullptr};
    handler_probe b{"b", nullptr};
    // Enough new slots to make the arrays move while a's callback runs.
    std::vector<socket_pair> extra(20);
    a.action = [&](int) {
        EXPECT_GE(register_sock(s2.fd[0], POLLIN, &b, probe_callback), 0);
        for (auto& e : extra)
            EXPECT_GE(register_sock(e.fd[0], POLLIN, &b, other_callback), 0);
    };
    ASSERT_GE(register_sock(s1.fd[0], POLLIN, &a, probe_callback), 0);
    s1.poke();
    s2.poke();
    (void)_app_schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1"}));
    (void)_app_schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST_P(LoopTest, seventeenth_registration_grows_to_32_slots_in_order) {
    std::vector<socket_pair> pairs(17);
    std::vector<handler_probe> probes(17);
    for (int i = 0; i < 16; ++i) {
        ASSERT_GE(register_sock(pairs[i].fd[0], POLLIN, &probes[i], probe_callback), 0);
    }
    EXPECT_EQ(pfd_size, 16);
    ASSERT_GE(register_sock(pairs[16].fd[0], POLLIN, &probes[16], probe_callback), 0);
    EXPECT_EQ(pfd_size, 32);
    ASSERT_EQ(pfd_count, 17);
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(pfd[i].fd, pairs[i].fd[0]);
        EXPECT_EQ(pfd_handler[i].obj, &probes[i]);
    }
}

TEST_P(LoopTest, compaction_keeps_live_slots_in_order) {
    socket_pair w, x, y, z;
    handler_probe pw{"w", nullptr}, px{"x", nullptr}, py{"y", nullptr}, pz{"z", nullptr};
    ASSERT_GE(register_sock(w.fd[0], POLLIN, &pw, probe_callback), 0);
    ASSERT_GE(register_sock(x.fd[0], POLLIN, &px, probe_callback), 0);
    ASSERT_GE(register_sock(y.fd[0], POLLIN | POLLOUT, &py, probe_callback), 0);
    ASSERT_GE(register_sock(y.fd[0], POLLIN, &py, other_callback), 0);
    ASSERT_GE(register_sock(z.fd[0], POLLOUT, &pz, probe_callback), 0);
    EXPECT_EQ(unregister_sock(w.fd[0], &pw, probe_callback), 0);
    unregister_object(&py); // both of y's slots
    EXPECT_EQ(pfd_defrag, 3);
    pfd_defragment();
    ASSERT_EQ(pfd_count, 2);
    EXPECT_EQ(pfd_defrag, 0);
    EXPECT_EQ(pfd_size, 16);
    EXPECT_EQ(pfd[0].fd, x.fd[0]);
    EXPECT_EQ(pfd[0].events, POLLIN);
    EXPECT_EQ(pfd_handler[0].obj, &px);
    EXPECT_EQ(pfd[1].fd, z.fd[0]);
    EXPECT_EQ(pfd[1].events, POLLOUT);
    EXPECT_EQ(pfd_handler[1].obj, &pz);
    EXPECT_EQ(pfd_handler[1].callback, probe_callback);
}

TEST_P(LoopTest, error_bits_are_reported_as_pollerr_and_a_closed_descriptor_logged) {
    struct row {
        const char* what;
        int expected_events;
    };
    for (const row& r :
         {row{"hang-up with data", POLLIN | POLLERR}, row{"closed descriptor", POLLERR}}) {
        SCOPED_TRACE(r.what);
        app_registry_clear();
        calls.clear();
        // Opened first, so that it cannot take the number of the closed descriptor below.
        fixture::LogCapture log;
        socket_pair s(SOCK_STREAM);
        handler_probe p{"p", nullptr};
        int fd = s.fd[0];
        if (r.expected_events & POLLIN) {
            s.poke();
            s.close_peer();
        } else {
            // A number that names no open descriptor: poll answers POLLNVAL.
            fd = ::dup(s.fd[0]);
            ::close(fd);
        }
        ASSERT_GE(register_sock(fd, POLLIN, &p, probe_callback), 0);
        (void)_app_schedule();
        EXPECT_EQ(calls, (std::vector<std::string>{"p:" + std::to_string(r.expected_events)}));
        // A hang-up is the peer's business (a client that leaves early, in a loop, filled the
        // log); a descriptor closed while registered is the daemon's own fault.
        const std::string text = log.text();
        if (r.expected_events & POLLIN) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_TRUE(fixture::is_log(text, {{"dispatch_sock_events", "app.cpp",
                                                "descriptor " + std::to_string(fd) +
                                                    " was closed while still registered"}}))
                << text;
            // Once: a loop that reported it on every pass would spin, logging the same line.
            calls.clear();
            for (int i = 0; i < 3; ++i)
                (void)_app_schedule();
            EXPECT_TRUE(calls.empty());
            EXPECT_EQ(log.text(), text);
        }
        (void)unregister_sock(fd, &p, probe_callback);
    }
}

// A descriptor that the epoll set refuses (here an epoll set nested past the kernel's depth
// limit, refused with ELOOP) is not registered: a slot kept for it would never be served, and
// its owner would stay deaf after a single line. The refusal is logged, nothing is left in the
// registry, and the next registration works.
TEST_P(EpollLoopTest, descriptor_the_epoll_set_refuses_is_not_registered) {
    std::vector<int> nested;
    for (int depth = 0; depth < 5; ++depth) {
        const int e = ::epoll_create1(EPOLL_CLOEXEC);
        ASSERT_GE(e, 0);
        if (!nested.empty()) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ASSERT_EQ(::epoll_ctl(e, EPOLL_CTL_ADD, nested.back(), &ev), 0) << std::strerror(errno);
        }
        nested.push_back(e);
    }
    fixture::LogCapture log;
    handler_probe p{"p", nullptr};
    EXPECT_EQ(register_sock(nested.back(), POLLIN, &p, probe_callback), -1);
    EXPECT_EQ(find_registered_sock(nested.back(), &p, probe_callback), -1);
    EXPECT_EQ(log.count("SYSERROR: sync_watch(): loop_epoll.cpp: "), 1) << log.text();
    EXPECT_TRUE(log.contains(std::strerror(ELOOP))) << log.text();
    socket_pair s;
    s.poke();
    EXPECT_GE(register_sock(s.fd[0], POLLIN, &p, probe_callback), 0);
    (void)_app_schedule();
    EXPECT_EQ(calls, (std::vector<std::string>{"p:" + std::to_string(POLLIN)}));
    for (int e : nested)
        ::close(e);
}

// ---- app_run ----

struct quit_probe {
    int code;
    int fired = 0;
};

void quit_now(void* obj) {
    auto* q = static_cast<quit_probe*>(obj);
    ++q->fired;
    app_quit(q->code);
}

void count_firing(void* obj) {
    ++*static_cast<int*>(obj);
}

TEST_P(LoopTest, app_quit_ends_the_loop_with_the_low_16_bits) {
    struct row {
        int code;
        int result;
    };
    for (const row& r : {row{3, 3}, row{0x12345, 0x2345}, row{0, 0}}) {
        SCOPED_TRACE(r.code);
        timer_clear_all();
        app_quit_status = 0;
        quit_probe q{r.code};
        int due_soon = 0;
        int due_later = 0;
        timer* quit = _create_timer(1, &q, quit_now, "quit_now");
        timer* soon = _create_timer(0, &due_soon, count_firing, "count_firing");
        timer* later = _create_timer(60000, &due_later, count_firing, "count_firing");
        ASSERT_EQ(start_timer(quit, 1), 0);
        ASSERT_EQ(start_timer(later, 1), 0);
        EXPECT_EQ(app_run(), r.result);
        EXPECT_EQ(app_quit_status, (static_cast<uint32_t>(r.result) | 0xFF0000U));
        EXPECT_EQ(q.fired, 1);
        EXPECT_EQ(due_later, 0);
        // A timer armed now is already due: the closing checks run it even though the loop
        // has stopped; a later run ends at once, as the quit word stays set.
        ASSERT_EQ(start_timer(soon, 1), 0);
        EXPECT_EQ(app_run(), r.result);
        EXPECT_EQ(due_soon, 1);
        destroy_timer(quit);
        destroy_timer(soon);
        destroy_timer(later);
    }
}

TEST_P(LoopTest, app_run_serves_sockets_and_quits_from_a_socket_callback) {
    socket_pair s;
    handler_probe p{"p", nullptr};
    p.action = [](int) { app_quit(9); };
    ASSERT_GE(register_sock(s.fd[0], POLLIN, &p, probe_callback), 0);
    s.poke();
    // No timer is pending: the loop must not wait after a callback has ended it.
    EXPECT_EQ(app_run(), 9);
    EXPECT_EQ(calls, (std::vector<std::string>{"p:1"}));
}

TEST_P(LoopTest, schedule_runs_one_pass_without_waiting) {
    socket_pair s1, s2;
    handler_probe a{"a", nullptr};
    handler_probe b{"b", nullptr};
    ASSERT_GE(register_sock(s1.fd[0], POLLIN, &a, probe_callback), 0);
    ASSERT_GE(register_sock(s2.fd[0], POLLIN, &b, probe_callback), 0);
    EXPECT_EQ(unregister_sock(s1.fd[0], &a, probe_callback), 0);
    int fired = 0;
    timer* t = _create_timer(60000, &fired, count_firing, "count_firing");
    ASSERT_EQ(start_timer(t, 1), 0);
    s2.poke();
    const int wait = _app_schedule();
    EXPECT_GT(wait, 59000);
    EXPECT_LE(wait, 60000);
    EXPECT_EQ(pfd_count, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"b:1"}));
    EXPECT_EQ(fired, 0);
    destroy_timer(t);
    EXPECT_EQ(_app_schedule(), -1);
}

// The timers' own clock shifted forward, to arm a timer half a millisecond out of phase.
void clock_half_ms_ahead(struct timeval* now) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000 + 500;
    if (now->tv_usec >= 1000000) {
        now->tv_usec -= 1000000;
        ++now->tv_sec;
    }
}

TEST_P(LoopTest, loop_waits_instead_of_spinning_on_sub_millisecond_timeouts) {
    // Two 1 ms timers half a millisecond apart leave the next one less than 1 ms away after
    // every check. A loop that waited the truncated 0 ms would poll tens of thousands of times
    // in 200 ms; one that waits its millisecond polls about twice per millisecond.
    int fired_a = 0;
    int fired_b = 0;
    quit_probe q{0};
    timer* a = _create_timer(1, &fired_a, count_firing, "count_firing");
    timer* b = _create_timer(1, &fired_b, count_firing, "count_firing");
    timer* quit = _create_timer(200, &q, quit_now, "quit_now");
    ASSERT_EQ(start_timer(a, -1), 0);
    timer_set_clock(clock_half_ms_ahead);
    ASSERT_EQ(start_timer(b, -1), 0);
    timer_set_clock(nullptr);
    ASSERT_EQ(start_timer(quit, 1), 0);
    const unsigned long polls_before = app_poll_count;
    EXPECT_EQ(app_run(), 0);
    const unsigned long polls = app_poll_count - polls_before;
    EXPECT_LT(polls, 1000UL);
    // The timers did run all along (about one firing per millisecond and a bit).
    EXPECT_GT(fired_a, 20);
    EXPECT_GT(fired_b, 20);
    EXPECT_EQ(q.fired, 1);
    destroy_timer(a);
    destroy_timer(b);
    destroy_timer(quit);
}

// The loop's two ways of ending a wait at the timers' time, seen through the calls it makes:
// these definitions stand in front of the C library's for the loop, count the calls, and can
// play a kernel without epoll_pwait2.
bool pwait2_missing = false;
// Whether the loop waits with ppoll, which keeps the timers' time itself.
bool wake_polls = false;
int pwait2_calls = 0;
int settime_calls = 0;

#if defined(__arm__) && defined(__USE_TIME_BITS64)
constexpr const char* real_settime_name = "__timerfd_settime64";
#else
constexpr const char* real_settime_name = "timerfd_settime";
#endif
// The same on every architecture.
constexpr long timed_wait_number = 441;

} // namespace

// The loop makes the timed wait by its system-call number; every other number goes through.
// The poll engine's wait, also made by number, has five arguments, the others six: no more are
// read than the caller passed.
extern "C" long syscall(long number, ...) noexcept {
    va_list args;
    va_start(args, number);
    long a[6] = {};
    const int passed = number == SYS_ppoll ? 5 : 6;
    for (int i = 0; i < passed; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    using fn = long (*)(long, ...);
    static const auto real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "syscall"));
    if (number == timed_wait_number) {
        ++pwait2_calls;
        if (pwait2_missing) {
            errno = ENOSYS;
            return -1;
        }
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec* value,
                               struct itimerspec* old) noexcept {
    using fn = int (*)(int, int, const struct itimerspec*, struct itimerspec*);
    static const auto real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, real_settime_name));
    ++settime_calls;
    return real(fd, flags, value, old);
}

namespace {

// Whether this kernel (or emulator) has the wait with a limit to the nanosecond.
bool kernel_has_pwait2() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev {};
    const int64_t none[2] = {0, 0};
    const long rc = ::syscall(timed_wait_number, fd, &ev, 1, none, nullptr, 0UL);
    const int saved = errno;
    ::close(fd);
    return rc >= 0 || saved != ENOSYS;
}

int64_t monotonic_usec() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A 3 ms one-shot timer, armed again from each firing, records how late each firing came. A timer
// armed in a callback counts from the loop's reading for the wake-up, so the due time taken here
// is 3 ms after that reading, as the timer's own is.
struct lateness_probe {
    timer* t = nullptr;
    int64_t due_usec = 0;
    std::vector<int64_t> late_usec;
    int firings_left = 0;
};

void lateness_fire(void* obj) {
    auto* p = static_cast<lateness_probe*>(obj);
    p->late_usec.push_back(monotonic_usec() - p->due_usec);
    if (--p->firings_left == 0) {
        app_quit(0);
        return;
    }
    struct timeval now {};
    timer_now(&now);
    p->due_usec = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec + 3000;
    (void)start_timer(p->t, 1);
}

// Exit codes: 0 when the timers fired on time by the expected way, else what went wrong.
int child_wake_way() {
    app_set_poll_engine(wake_polls);
    timer_clear_all();
    app_quit_status = 0;
    const bool kernel_can = kernel_has_pwait2();
    pwait2_calls = 0;
    settime_calls = 0;
    lateness_probe probe;
    probe.firings_left = 20;
    timer* t = _create_timer(3, &probe, lateness_fire, "lateness_fire");
    probe.t = t;
    probe.due_usec = monotonic_usec() + 3000;
    if (start_timer(t, 1) != 0) return 30;
    const int result = app_run();
    destroy_timer(t);
    if (result != 0 || probe.late_usec.size() != 20) return 31;
    for (const int64_t late : probe.late_usec) {
        // Never early; late by no more than a loaded machine's scheduling (the figures the
        // bench gives are tens of microseconds).
        if (late < 0) return 32;
        if (late > 20000) return 33;
    }
    if (wake_polls) {
        // Neither of the epoll engine's ways: ppoll takes the limit to the nanosecond.
        if (pwait2_calls != 0) return 38;
        if (settime_calls != 0) return 39;
    } else if (pwait2_missing || !kernel_can) {
        // At most one try, answered ENOSYS (none when an earlier loop of this process had it
        // already); the timer descriptor from then on, armed for every wake.
        if (pwait2_calls > 1) return 34;
        if (settime_calls < 20) return 35;
    } else {
        if (pwait2_calls < 20) return 36;
        if (settime_calls != 0) return 37;
    }
    return 0;
}

// Parameterized like LoopTest, and so run after it: a child inherits the engines' state of
// this process, and LoopTest's timed waits have settled which way this kernel ends them.
class WakeWay : public testing::TestWithParam<bool> {};

TEST_P(WakeWay, timers_fire_on_time_with_the_timed_wait_the_timer_descriptor_and_ppoll) {
    // With epoll the timed wait as this kernel gives it, then one without epoll_pwait2.
    const std::vector<bool> missing_rows =
        GetParam() ? std::vector<bool>{false} : std::vector<bool>{false, true};
    for (const bool missing : missing_rows) {
        SCOPED_TRACE(missing ? "kernel without epoll_pwait2" : "this kernel");
        pwait2_missing = missing;
        wake_polls = GetParam();
        std::string err;
        // In a child: the turn to the timer descriptor holds for the rest of the process.
        EXPECT_EQ(sandbox::run_child(child_wake_way, &err), 0) << err;
        pwait2_missing = false;
        wake_polls = false;
    }
}

// ---- The order within a pass ----

struct timeval stepped_now;

void stepped_clock(struct timeval* now) {
    *now = stepped_now;
}

void step_ms(long ms) {
    const long usec = static_cast<long>(stepped_now.tv_usec) + ms * 1000L;
    stepped_now.tv_sec += static_cast<time_t>(usec / 1000000);
    stepped_now.tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

// Puts the timers on the stepped clock for one scope.
struct stepped_clock_scope {
    timer_clock previous;
    stepped_clock_scope() : previous(timer_set_clock(stepped_clock)) { stepped_now = {500, 0}; }
    ~stepped_clock_scope() { timer_set_clock(previous); }
    stepped_clock_scope(const stepped_clock_scope&) = delete;
    stepped_clock_scope& operator=(const stepped_clock_scope&) = delete;
};

// A timer's object: records its name and then runs an optional action.
struct timer_probe {
    std::string name;
    std::function<void()> action;
};

void timer_probe_fire(void* obj) {
    auto* p = static_cast<timer_probe*>(obj);
    calls.push_back(p->name);
    if (p->action) p->action();
}

TEST_P(LoopTest, sockets_made_ready_by_a_dispatch_are_served_before_the_due_timers) {
    // A pass serves what is ready without waiting, runs the due timers, then waits and serves
    // what the wait brought. So a socket X whose callback makes Y ready and a timer T falls
    // due: at start-up X, T, Y (T runs before the wait that brings Y); in the run, with X
    // brought by a wait, X, Y, T (Y is ready at the next pass's first look, before its timers).
    const stepped_clock_scope clock;
    struct scenario {
        const char* name;
        bool at_start_up;
        std::vector<std::string> order;
    };
    const scenario scenarios[] = {
        {"start-up", true, {"x:1", "T", "y:1"}},
        {"in the run", false, {"A", "x:1", "y:1", "T"}},
    };
    for (const scenario& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        timer_clear_all();
        app_quit_status = 0;
        calls.clear();
        socket_pair sx, sy;
        int ends = 0; // Y and T: the loop ends after both
        auto end_after_both = [&ends] {
            if (++ends == 2) app_quit(0);
        };
        handler_probe x{"x", [&](int) {
                            if (!sc.at_start_up) step_ms(10); // T falls due meanwhile
                            sy.poke();
                        }};
        handler_probe y{"y", [&](int) { end_after_both(); }};
        timer_probe t{"T", end_after_both};
        timer_probe a{"A", [&] { sx.poke(); }};
        ASSERT_GE(register_sock(sx.fd[0], POLLIN, &x, probe_callback), 0);
        ASSERT_GE(register_sock(sy.fd[0], POLLIN, &y, probe_callback), 0);
        timer* th = _create_timer(sc.at_start_up ? 10 : 20, &t, timer_probe_fire, "timer_probe");
        timer* ah = _create_timer(10, &a, timer_probe_fire, "timer_probe");
        ASSERT_EQ(start_timer(th, 1), 0);
        if (sc.at_start_up) {
            sx.poke();
        } else {
            ASSERT_EQ(start_timer(ah, 1), 0);
        }
        step_ms(10);
        EXPECT_EQ(app_run(), 0);
        EXPECT_EQ(calls, sc.order);
        destroy_timer(th);
        destroy_timer(ah);
        app_registry_clear();
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, LoopTest, testing::Values(false, true), engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, EpollLoopTest, testing::Values(false), engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, WakeWay, testing::Values(false, true), engine_name);

// ---- Handlers, in child processes ----

int child_sigpipe_then_exit() {
    signal(SIGPIPE, SIG_IGN);
    if (app_init(0, nullptr, nullptr, "loop_test") != 0) return 10;
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != sigio_handler) return 11;
    int broken[2];
    if (::pipe(broken) != 0) return 12;
    ::close(broken[0]);
    // The write raises SIGPIPE and then fails with its own error.
    if (::write(broken[1], "x", 1) != -1 || errno != EPIPE) return 13;
    return 7; // exit() runs app_atexit
}

TEST(Handlers, sigpipe_is_logged_and_exit_logs_and_closes) {
    std::string err;
    EXPECT_EQ(sandbox::run_child(child_sigpipe_then_exit, &err), 7);
    // The exit handler closed every descriptor, so the pipe ended with the child's exit.
    EXPECT_TRUE(fixture::is_log(
        err, {{"sigio_handler", "app.cpp", "SIGPIPE!"}, {"app_atexit", "app.cpp", "exiting ..."}}))
        << err;
}

// How a stop signal reaches the loop, for the child below.
enum class stop_moment {
    before_run,    // after app_init, before app_run
    in_callback,   // raised by a timer callback, after which the wait has no limit
    while_waiting, // sent by another process while the loop waits
};
stop_moment stop_when = stop_moment::before_run;
int stop_signo = SIGTERM;
// Whether the child's loop waits with ppoll, as on a kernel without epoll_create1.
bool child_polls = false;

void raise_stop(void*) {
    (void)::raise(stop_signo);
}

// Starts a process that sends signo to this one a fifth of a second from now, while the loop
// waits; the caller reaps it. False when it cannot be started.
bool signal_later(int signo) {
    const pid_t parent = ::getpid();
    const pid_t sender = ::fork();
    if (sender < 0) return false;
    if (sender == 0) {
        ::usleep(200 * 1000);
        (void)::kill(parent, signo);
        ::_exit(0);
    }
    return true;
}

void count_read(void* obj, int, int fd) {
    char drain[16];
    while (::read(fd, drain, sizeof drain) > 0) {
    }
    ++*static_cast<int*>(obj);
}

// The signal cases with either engine, in a child each.
class HandlersLoop : public testing::TestWithParam<bool> {};

// The log without the loop's note of which timed wait it uses, made once by whichever loop of the
// process waits first with a limit: a child forked before any such wait makes it itself.
std::string without_wait_note(const std::string& log) {
    std::string kept;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        const std::string line = log.substr(at, end - at);
        if (line.find("timed wait: ") == std::string::npos &&
            line.find("epoll_pwait2 failed: ") == std::string::npos)
            kept += line;
        at = end;
    }
    return kept;
}

// Exit codes: 0 when the loop ended through the signal as it should, else what went wrong.
int child_stop_signal() {
    app_set_poll_engine(child_polls);
    timer_clear_all();
    app_quit_status = 0;
    if (app_init(0, nullptr, nullptr, "loop_test") != 0) return 30;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds) != 0) return 31;
    int reads = 0;
    if (register_sock(fds[0], POLLIN, &reads, count_read) < 0) return 32;
    timer* raiser = _create_timer(1, nullptr, raise_stop, "raise_stop");
    int far_firings = 0;
    timer* far = _create_timer(60000, &far_firings, count_firing, "count_firing");
    switch (stop_when) {
    case stop_moment::before_run:
        // Ready at once: a loop that ran an iteration would read it.
        if (::write(fds[1], "x", 1) != 1) return 33;
        (void)::raise(stop_signo);
        break;
    case stop_moment::in_callback:
        if (start_timer(raiser, 1) != 0) return 34;
        break;
    case stop_moment::while_waiting: {
        if (start_timer(far, 1) != 0) return 35;
        if (!signal_later(stop_signo)) return 36;
        break;
    }
    }
    const int result = app_run();
    // Freed now: the leak checker of the sanitizer build would otherwise fail the child's exit.
    destroy_timer(raiser);
    destroy_timer(far);
    if (result != 0) return 40;
    if (app_quit_status != 0xFF0000U) return 41;
    if (stop_when == stop_moment::before_run && reads != 0) return 42;
    if (far_firings != 0) return 43;
    // The signals are held back only while the loop runs.
    sigset_t now;
    if (sigprocmask(SIG_BLOCK, nullptr, &now) != 0 || sigismember(&now, stop_signo)) return 44;
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return 0; // exit() runs app_atexit
}

TEST_P(HandlersLoop, stop_signal_ends_the_loop_and_the_exit_handler_runs) {
    struct row {
        const char* what;
        int signo;
        stop_moment when;
    };
    const row rows[] = {
        {"SIGTERM before the loop", SIGTERM, stop_moment::before_run},
        // Delivered in the callback, the flag would come too late for the test before the wait,
        // and nothing else would ever end that wait.
        {"SIGTERM just before an unlimited wait", SIGTERM, stop_moment::in_callback},
        {"SIGINT just before an unlimited wait", SIGINT, stop_moment::in_callback},
        {"SIGTERM during a long wait", SIGTERM, stop_moment::while_waiting},
        {"SIGINT during a long wait", SIGINT, stop_moment::while_waiting},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        child_polls = GetParam();
        stop_when = r.when;
        stop_signo = r.signo;
        std::string err;
        EXPECT_EQ(sandbox::run_child(child_stop_signal, &err), 0) << err;
        // Nothing else: a wait cut short by the signal is no failure to log.
        EXPECT_TRUE(fixture::is_log(
            without_wait_note(err),
            {{"app_run", "app.cpp", "stopping on signal " + std::to_string(r.signo)},
             {"app_atexit", "app.cpp", "exiting ..."}}))
            << err;
    }
    child_polls = false;
}

int status_hook_runs = 0;

// The hook runs in the loop, so it may do what no signal handler may: here, end the loop.
void status_hook_quits() {
    ++status_hook_runs;
    app_quit(0);
}

// Exit codes: 0 when SIGUSR1 ran the hook once from the loop, which it then ended.
int child_status_signal() {
    app_set_poll_engine(child_polls);
    timer_clear_all();
    app_quit_status = 0;
    status_hook_runs = 0;
    if (app_init(0, nullptr, nullptr, "loop_test") != 0) return 30;
    app_set_status_hook(status_hook_quits);
    timer* raiser = _create_timer(1, nullptr, raise_stop, "raise_stop");
    timer* far = _create_timer(60000, nullptr, raise_stop, "raise_stop");
    if (stop_when == stop_moment::in_callback) {
        if (start_timer(raiser, 1) != 0) return 34;
    } else {
        if (start_timer(far, 1) != 0) return 35;
        if (!signal_later(SIGUSR1)) return 36;
    }
    const int result = app_run();
    destroy_timer(raiser);
    destroy_timer(far);
    if (result != 0) return 40;
    if (status_hook_runs != 1) return 41;
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return 0;
}

// SIGUSR1 is held back like the stop signals: raised in a callback just before an unlimited
// wait it must still end that wait, and sent from outside it must not end the process.
TEST_P(HandlersLoop, sigusr1_runs_the_status_hook_from_the_loop) {
    struct row {
        const char* what;
        stop_moment when;
    };
    const row rows[] = {
        {"SIGUSR1 just before an unlimited wait", stop_moment::in_callback},
        {"SIGUSR1 during a long wait", stop_moment::while_waiting},
    };
    for (const bool polls : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (polls ? ", ppoll" : ", epoll"));
            child_polls = polls;
            stop_when = r.when;
            stop_signo = SIGUSR1;
            std::string err;
            EXPECT_EQ(sandbox::run_child(child_status_signal, &err), 0) << err;
            EXPECT_TRUE(
                fixture::is_log(without_wait_note(err), {{"app_atexit", "app.cpp", "exiting ..."}}))
                << err;
        }
    }
    child_polls = false;
}

unsigned broken_log_flags = 0;

// The log itself is a broken pipe: the handler's own write raises SIGPIPE again.
int child_broken_log() {
    struct sigaction action {};
    action.sa_handler = sigio_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(broken_log_flags);
    sigaction(SIGPIPE, &action, nullptr);
    int broken[2];
    if (::pipe(broken) != 0) return 20;
    ::close(broken[0]);
    log_fd = broken[1];
    for (int i = 0; i < 3; ++i) {
        errno = EDOM;
        if (::raise(SIGPIPE) != 0) return 21;
        if (errno != EDOM) return 22;
    }
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler != sigio_handler) return 23;
    // Not through exit(): no exit handler was registered, nothing else to do.
    ::_exit(0);
}

TEST(Handlers, sigpipe_on_a_broken_log_does_not_recurse_or_loop) {
    struct row {
        const char* what;
        unsigned flags;
    };
    const row rows[] = {
        {"blocked while handled", 0},
        {"not deferred", SA_NODEFER},
        {"reset on delivery", SA_NODEFER | SA_RESETHAND},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        broken_log_flags = r.flags;
        std::string err;
        EXPECT_EQ(sandbox::run_child(child_broken_log, &err), 0) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HandlersLoop, testing::Values(false, true), engine_name);

} // namespace
