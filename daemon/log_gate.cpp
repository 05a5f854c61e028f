// A limit on flood-prone log lines, and the summary lines written at its intervals.
#include "log_gate.h"

#include <cerrno>

#include "timer.h"

namespace {

// The end of a gate's interval: the summary of what it held back, if anything.
void flush_log_gate(log_gate* g) {
    if (g->held == 0) {
        // A quiet interval: the next occurrence is written at once again.
        stop_timer(g->flush);
        return;
    }
    LOG_AT(g->summary->severity, g->summary->format, g->id, static_cast<unsigned>(g->held),
           static_cast<unsigned long long>(g->amount));
    g->held = 0;
    if (g->summary->amount == log_gate_amount::sum) g->amount = 0;
}

} // namespace

bool log_gate_pass(log_gate* g, const log_gate_summary& summary, int id, uint64_t amount) {
    const int saved = errno;
    bool open = true;
    if (g->flush == nullptr) {
        g->summary = &summary;
        g->id = id;
        g->flush = _create_timer(
            summary.interval_ms, g, [](void* o) { flush_log_gate(static_cast<log_gate*>(o)); },
            "flush_log_gate");
        // Without the timer nothing could bound the lines: each is written, unlimited.
        if (g->flush == nullptr) LOG_SYSERR();
    }
    if (g->summary->amount == log_gate_amount::latest) g->amount = amount;
    if (g->flush != nullptr) {
        if (timer_pending(g->flush)) {
            ++g->held;
            if (g->summary->amount == log_gate_amount::sum) g->amount += amount;
            open = false;
        } else {
            (void)start_timer(g->flush, -1);
        }
    }
    errno = saved;
    return open;
}
