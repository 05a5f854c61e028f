// Micro-benchmarks of the daemon's hot paths: authenticating a frame, arming and running
// timers, dispatching the socket registry, the byte queue, and a line to the modem-control
// process. The timer benchmarks step the clock by hand, so they measure the list work and not
// the system clock.
#include <array>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "md5.h"
#include "net_utils.h"
#include "queue.h"
#include "timer.h"
#ifdef KIV_BENCH_HAVE_CLI
#include "callback.h"
#include "cli.h"
#endif

namespace {

// ---- Frames ----

void BM_md5_auth_text(benchmark::State& state) {
    // A 40-byte authenticator text: a 27-character key, seq in decimal, id in hex.
    const char text[] = "0123456789abcdef0123456789a"
                        "2147483647"
                        "2bf";
    static_assert(sizeof text - 1 == 40);
    std::array<uint8_t, md5_digest_bytes> digest{};
    for (auto _ : state) {
        MD5(text, sizeof text - 1, digest.data());
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_md5_auth_text);

#ifdef KIV_BENCH_HAVE_CLI
void BM_build_frame(benchmark::State& state) {
    static char key[] = "0123456789abcdef0123456789ab";
    cli c{};
    c.id = 703;
    c.key = key;
    std::array<uint8_t, frame_buffer_bytes> frame{};
    std::array<uint8_t, 64> body{};
    const int body_len = static_cast<int>(state.range(0));
    uint32_t seq = 0;
    for (auto _ : state) {
        int len = build_frame(&c, frame.data(), FRAME_SIM_DATA, seq++, body.data(), body_len);
        benchmark::DoNotOptimize(len);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_build_frame)->Arg(0)->Arg(16)->Arg(64);
#endif

// ---- Timers ----

// The hand-stepped clock; each reading advances it by clock_step_us, so that timers re-armed
// one after the other get distinct expiries as they do on a real clock.
struct timeval bench_clock {
    1000000, 0
};
long clock_step_us = 0;

void bench_read_clock(struct timeval* now) {
    bench_clock.tv_usec += clock_step_us;
    while (bench_clock.tv_usec >= 1000000) {
        bench_clock.tv_usec -= 1000000;
        ++bench_clock.tv_sec;
    }
    *now = bench_clock;
}

void advance_ms(long ms) {
    bench_clock.tv_sec += ms / 1000;
    bench_clock.tv_usec += (ms % 1000) * 1000;
    if (bench_clock.tv_usec >= 1000000) {
        bench_clock.tv_usec -= 1000000;
        ++bench_clock.tv_sec;
    }
}

void noop(void*) {}

struct TimerSet {
    std::vector<timer*> handles;
    TimerSet() { timer_set_clock(bench_read_clock); }
    ~TimerSet() {
        timer_clear_all();
        for (timer* t : handles)
            destroy_timer(t);
        timer_set_clock(nullptr);
    }
    timer* add(uint32_t interval_ms) {
        timer* t = _create_timer(interval_ms, nullptr, noop, "noop");
        handles.push_back(t);
        return t;
    }
};

// start_timer then stop_timer of one timer among `armed` others. Arg 1 says where it lands:
// 0 at the head (a 1 ms pump among longer timers), 1 behind every other timer (the longest walk).
void BM_start_stop_timer(benchmark::State& state) {
    clock_step_us = 0;
    TimerSet set;
    const int armed = static_cast<int>(state.range(0));
    for (int i = 0; i < armed; ++i)
        (void)start_timer(set.add(1000 + static_cast<uint32_t>(i)), -1);
    timer* probe = set.add(state.range(1) == 0 ? 1 : 600000);
    for (auto _ : state) {
        (void)start_timer(probe, -1);
        (void)stop_timer(probe);
    }
}
BENCHMARK(BM_start_stop_timer)
    ->ArgsProduct({{100, 200, 300, 400, 500, 600}, {0, 1}})
    ->ArgNames({"armed", "at_tail"});

// One loop tick of the serial mode: `due` 1 ms repeating timers (one pump per channel) fall
// due together among `armed` timers in all, the rest being long ones (keep-alive, monitor,
// port change). Each check fires and re-arms every due timer. Arg 2 is the clock's advance
// per reading in microseconds: 0 gives equal expiries (each re-arm stops at the head of its
// group), 1 gives distinct ones (each re-arm walks past those re-armed before it).
void BM_timer_check_timeout(benchmark::State& state) {
    const int armed = static_cast<int>(state.range(0));
    const int due = static_cast<int>(state.range(1));
    clock_step_us = 0;
    TimerSet set;
    for (int i = 0; i < armed - due; ++i)
        (void)start_timer(set.add(30000 + static_cast<uint32_t>(i)), -1);
    for (int i = 0; i < due; ++i)
        (void)start_timer(set.add(1), -1);
    clock_step_us = state.range(2);
    for (auto _ : state) {
        advance_ms(1);
        benchmark::DoNotOptimize(timer_check_timeout());
    }
    state.counters["due"] = due;
}
BENCHMARK(BM_timer_check_timeout)
    ->Args({100, 0, 0})
    ->Args({600, 0, 0})
    ->Args({100, 20, 0})
    ->Args({100, 20, 1})
    ->Args({600, 100, 0})
    ->Args({600, 100, 1})
    ->ArgNames({"armed", "due", "step_us"});

// ---- Registry dispatch ----

struct Registry {
    std::vector<int> fds;
    int ready_fd = -1;
    explicit Registry(int count) {
        app_registry_clear();
        for (int i = 0; i < count; ++i) {
            int sv[2];
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv) != 0) break;
            fds.push_back(sv[0]);
            fds.push_back(sv[1]);
            (void)register_sock(sv[0], POLLIN, nullptr, [](void*, int, int) {});
            if (i == count - 1) ready_fd = sv[1];
        }
        // The last registration is the ready one, so the dispatch walks the whole table. The
        // datagram is never read: the descriptor stays ready for every pass.
        const char byte = 1;
        if (::write(ready_fd, &byte, 1) != 1) std::abort();
    }
    ~Registry() {
        app_registry_clear();
        for (int fd : fds)
            ::close(fd);
    }
};

// poll(0) over the whole registry, then the dispatch of the one ready slot: what the loop's
// first poll of an iteration costs.
void BM_poll_dispatch(benchmark::State& state) {
    Registry reg(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int n = ::poll(pfd, static_cast<nfds_t>(pfd_count), 0);
        if (n > 0) dispatch_sock_events(n);
    }
}
BENCHMARK(BM_poll_dispatch)->Arg(12)->Arg(96)->Arg(300);

// The dispatch walk alone, without the system call: one ready slot at the end of the table.
void BM_dispatch_only(benchmark::State& state) {
    Registry reg(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pfd[pfd_count - 1].revents = POLLIN;
        dispatch_sock_events(1);
    }
}
BENCHMARK(BM_dispatch_only)->Arg(300);

// ---- Byte queue ----

void BM_queue_in_out(benchmark::State& state) {
    std::array<uint8_t, 512> storage{};
    Queue q{};
    QueueCreate(&q, storage.data(), static_cast<int>(storage.size()));
    const int burst = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i)
            QueueInput(&q, static_cast<uint8_t>(i));
        int sum = 0;
        for (int i = 0; i < burst; ++i)
            sum += QueueOutput(&q);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(BM_queue_in_out)->Arg(1)->Arg(64)->Arg(512);

// ---- Modem-control link ----

#ifdef KIV_BENCH_HAVE_CLI
// A channel's link toward a listening peer socket in a private directory of its own (the
// benchmark must not take the gateway's own "/tmp/.kiv<n>"). Every line sent is read back at
// once, so the peer's queue never fills and every send takes the same path.
struct LinkBench {
    std::string dir;
    std::string path;
    int peer = -1;
    cli c{};
    modem_link link{};
    std::array<char, modem_datagram_bytes> sink{};

    LinkBench() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base != nullptr ? base : "/tmp") + "/kiv-bench-XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) return;
        dir = templ;
        path = dir + "/.kiv1";
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        peer = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (peer < 0 || ::bind(peer, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return;
        link.sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        std::memcpy(&link.peer, &addr, sizeof addr);
        link.peer_len = sizeof addr;
        link.cli = &c;
        c.link = &link;
    }
    ~LinkBench() {
        if (link.sock > 0) ::close(link.sock);
        if (peer >= 0) ::close(peer);
        if (!path.empty()) ::unlink(path.c_str());
        if (!dir.empty()) ::rmdir(dir.c_str());
    }
    bool ready() const { return peer >= 0 && link.sock > 0; }
    void drain() { (void)::recv(peer, sink.data(), sink.size(), 0); }
};

// A SIM answer of 24 bytes as it goes to the modem-control process.
constexpr char sim_line[] = "AT+SIMDATA=\"9f16a0c000001600000000000000000000000000000000009000\"";

// The daemon's send of one line and the peer's read of it. Arg 0: the peer's trusted verdict
// is kept as in the daemon (looked at once a second); 1: it is dropped before every line, so
// every send looks at the peer's file first.
void BM_unix_write(benchmark::State& state) {
    LinkBench b;
    if (!b.ready()) {
        state.SkipWithError("no peer socket");
        return;
    }
    const bool look_every_time = state.range(0) != 0;
    for (auto _ : state) {
        if (look_every_time) b.link.trusted_valid = false;
        benchmark::DoNotOptimize(unix_write(&b.c, sim_line, sizeof sim_line - 1));
        b.drain();
    }
}
BENCHMARK(BM_unix_write)->Arg(0)->Arg(1)->ArgNames({"uncached"});

// The same line handed to the system directly, without the check, and read back: what the
// send costs alone.
void BM_unix_sendto_alone(benchmark::State& state) {
    LinkBench b;
    if (!b.ready()) {
        state.SkipWithError("no peer socket");
        return;
    }
    std::array<char, modem_datagram_bytes> line{};
    std::memcpy(line.data(), sim_line, sizeof sim_line - 1);
    line[sizeof sim_line - 1] = '\n';
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendto(b.link.sock, line.data(), sizeof sim_line, MSG_DONTWAIT,
                                          reinterpret_cast<const sockaddr*>(&b.link.peer),
                                          b.link.peer_len));
        b.drain();
    }
}
BENCHMARK(BM_unix_sendto_alone);

// The check of the peer's socket file alone: one lstat.
void BM_unix_peer_trusted(benchmark::State& state) {
    LinkBench b;
    if (!b.ready()) {
        state.SkipWithError("no peer socket");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(unix_peer_trusted(b.path.c_str()));
}
BENCHMARK(BM_unix_peer_trusted);
#endif

} // namespace

BENCHMARK_MAIN();
