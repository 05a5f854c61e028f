// The shared workload (loop_workload.h) on this project's poll loop and software timers.
#include <array>
#include <cstdio>
#include <poll.h>

#include "app.h"
#include "loop_workload.h"
#include "timer.h"

namespace {

std::array<workload::channel, workload::max_channels> channels;

void sender_cb(void* obj, int events, int) {
    if (events & POLLIN) workload::on_sender_readable(static_cast<workload::channel*>(obj));
}

void echoer_cb(void* obj, int events, int) {
    if (events & POLLIN) workload::on_echoer_readable(static_cast<workload::channel*>(obj));
}

} // namespace

int main(int argc, char** argv) {
    int n = 0;
    int seconds = 0;
    if (!workload::parse_args(argc, argv, "kiv_loop_ours", &n, &seconds)) return 2;
    for (int i = 0; i < n; ++i) {
        workload::channel* ch = &channels[static_cast<size_t>(i)];
        if (!workload::open_pair(ch) || register_sock(ch->sender, POLLIN, ch, sender_cb) < 0 ||
            register_sock(ch->echoer, POLLIN, ch, echoer_cb) < 0) {
            std::perror("kiv_loop_ours: channel");
            return 1;
        }
    }
    // The timers are started together once every socket is open, as libuv's are (from its one
    // cached loop time): started in between the socket set-ups instead, they would fall due at
    // phases spread over the set-up time.
    for (int i = 0; i < n; ++i) {
        workload::channel* ch = &channels[static_cast<size_t>(i)];
        timer* echo = _create_timer(
            workload::echo_interval_ms, ch,
            [](void* o) { workload::send_probe(static_cast<workload::channel*>(o)); },
            "send_probe");
        timer* tick = _create_timer(
            workload::tick_interval_ms, ch,
            [](void* o) { ++static_cast<workload::channel*>(o)->ticks; }, "tick");
        if (echo == nullptr || tick == nullptr || start_timer(echo, -1) != 0 ||
            start_timer(tick, -1) != 0)
            return 1;
    }
    timer* end = _create_timer(
        static_cast<uint32_t>(seconds) * 1000U, nullptr, [](void*) { app_quit(0); }, "end");
    if (end == nullptr || start_timer(end, 1) != 0) return 1;

    const double wall0 = workload::monotonic_s();
    const double cpu0 = workload::cpu_s();
    const unsigned long polls0 = app_poll_count;
    (void)app_run();
    const double wall = workload::monotonic_s() - wall0;
    const double cpu = workload::cpu_s() - cpu0;
    // One wait makes one iteration of this loop.
    workload::report("ours", n, wall, cpu, channels.data(), app_poll_count - polls0);
    return 0;
}
