// The shared workload (loop_workload.h) on libuv: uv_poll on the same raw sockets, so both
// loops make the same socket calls, and uv_timer for the two repeating timers.
#include <array>
#include <cstdio>
#include <uv.h>

#include "loop_workload.h"

namespace {

// The four handles sit beside the channel they drive. libuv keeps pointers to started handles, so
// a uv_channel must not move or be freed while the loop runs; the static array below ensures that.
struct uv_channel {
    workload::channel ch;
    uv_poll_t sender_poll;
    uv_poll_t echoer_poll;
    uv_timer_t echo_timer;
    uv_timer_t tick_timer;
};

std::array<uv_channel, workload::max_channels> channels;
// Filled after the run, because report() walks a contiguous array of workload::channel and cannot
// step over the handles in uv_channel.
std::array<workload::channel, workload::max_channels> totals;
unsigned long iterations = 0;

uv_channel* owner(void* data) {
    return static_cast<uv_channel*>(data);
}

} // namespace

int main(int argc, char** argv) {
    int n = 0;
    int seconds = 0;
    if (!workload::parse_args(argc, argv, "kiv_loop_uv", &n, &seconds)) return 2;
    uv_loop_t* loop = uv_default_loop();
    for (int i = 0; i < n; ++i) {
        uv_channel* c = &channels[static_cast<size_t>(i)];
        if (!workload::open_pair(&c->ch)) {
            std::perror("kiv_loop_uv: channel");
            return 1;
        }
        uv_poll_init(loop, &c->sender_poll, c->ch.sender);
        uv_poll_init(loop, &c->echoer_poll, c->ch.echoer);
        // One pointer in all four handles lets each callback find its channel through owner().
        // libuv does not use the data field, so setting it before uv_timer_init is fine.
        c->sender_poll.data = c->echoer_poll.data = c->echo_timer.data = c->tick_timer.data = c;
        // Each callback reads one datagram; if more are queued the socket stays readable and the
        // next iteration calls again.
        uv_poll_start(&c->sender_poll, UV_READABLE, [](uv_poll_t* h, int status, int events) {
            if (status == 0 && (events & UV_READABLE))
                workload::on_sender_readable(&owner(h->data)->ch);
        });
        uv_poll_start(&c->echoer_poll, UV_READABLE, [](uv_poll_t* h, int status, int events) {
            if (status == 0 && (events & UV_READABLE))
                workload::on_echoer_readable(&owner(h->data)->ch);
        });
        uv_timer_init(loop, &c->echo_timer);
        uv_timer_init(loop, &c->tick_timer);
        // The first value is the delay to the first expiry, the second the repeat: probes go at
        // about 10, 20, 30 ms.
        uv_timer_start(
            &c->echo_timer, [](uv_timer_t* t) { workload::send_probe(&owner(t->data)->ch); },
            workload::echo_interval_ms, workload::echo_interval_ms);
        uv_timer_start(
            &c->tick_timer, [](uv_timer_t* t) { ++owner(t->data)->ch.ticks; },
            workload::tick_interval_ms, workload::tick_interval_ms);
    }
    // Counts loop iterations the way app_poll_count does for ours: once per wait.
    uv_prepare_t prepare;
    uv_prepare_init(loop, &prepare);
    uv_prepare_start(&prepare, [](uv_prepare_t*) { ++iterations; });
    uv_timer_t end;
    uv_timer_init(loop, &end);
    // A repeat of 0 makes this one-shot. The cast comes before the multiplication, so 5000000
    // seconds gives 5000000000 ms without wrapping at 32 bits.
    uv_timer_start(
        &end, [](uv_timer_t* t) { uv_stop(t->loop); }, static_cast<uint64_t>(seconds) * 1000U, 0);

    const double wall0 = workload::monotonic_s();
    const double cpu0 = workload::cpu_s();
    // The repeating timers keep the loop alive, so only uv_stop makes this return.
    uv_run(loop, UV_RUN_DEFAULT);
    const double wall = workload::monotonic_s() - wall0;
    const double cpu = workload::cpu_s() - cpu0;
    for (int i = 0; i < n; ++i)
        totals[static_cast<size_t>(i)] = channels[static_cast<size_t>(i)].ch;
    workload::report("libuv", n, wall, cpu, totals.data(), iterations);
    return 0;
}
