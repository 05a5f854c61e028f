// The limit on a channel's flood-prone log lines, and the count lines written at its intervals.
#include "log_gate.h"

#include <cerrno>
#include <cstddef>

#include "cli.h"
#include "log.h"
#include "timer.h"

namespace {

// What each of the failed-send causes sent. Counted with sizeof rather than std::size, whose
// <iterator> brings in the C++ locale model: that needs the glibc the cross compiler's C++
// headers were configured for, and the musl build has none.
constexpr const char* sent_what[] = {"keep-alives",       "module-state reports",  "SIM data",
                                     "SIM-reset notices", "network-check answers", "repeats"};
static_assert(sizeof sent_what / sizeof sent_what[0] ==
                  LOG_CAUSE_SEND_REPEAT - LOG_CAUSE_SEND_KEEPALIVE + 1,
              "one text for every failed-send cause, in their order");

// The end of a gate's interval: the count line of what it held back, if anything.
void flush_log_gate(log_gate* g) {
    if (g->held == 0) {
        // A quiet interval: the next occurrence is written at once again.
        stop_timer(g->flush);
        return;
    }
    const int id = g->owner->id;
    const auto held = static_cast<unsigned>(g->held);
    const auto amount = static_cast<unsigned long long>(g->amount);
    switch (g->cause) {
    case LOG_CAUSE_QUEUE_FULL:
        LOG_AT(log_severity::warning,
               "cli%d queue toward the module full: %u more frames in the last second, %llu bytes "
               "dropped",
               id, held, amount);
        break;
    case LOG_CAUSE_SEND_KEEPALIVE:
    case LOG_CAUSE_SEND_STATE:
    case LOG_CAUSE_SEND_SIM:
    case LOG_CAUSE_SEND_RESET:
    case LOG_CAUSE_SEND_CHECK:
    case LOG_CAUSE_SEND_REPEAT:
        LOG_AT(log_severity::err, "cli%d %u more failed sends of %s in the last second", id, held,
               sent_what[g->cause - LOG_CAUSE_SEND_KEEPALIVE]);
        break;
    case LOG_CAUSE_LINK_WRITE:
        LOG_AT(log_severity::warning,
               "cli%d %u more writes to the modem-control process failed in the last second", id,
               held);
        break;
    case LOG_CAUSE_COMMAND:
        LOG("cli%d %u more server commands in the last second, their lines not logged", id, held);
        break;
    case LOG_CAUSE_STRICT:
        LOG_AT(log_severity::warning,
               "cli%d strict mode: %u more server frames dropped in the last minute, %u in all", id,
               held, static_cast<unsigned>(g->owner->strict_dropped));
        break;
    case LOG_CAUSE_SIM_LINE:
    default:
        LOG_AT(
            log_severity::warning,
            "cli%d %u more SIM data lines dropped in the last second, %llu bytes: they would not "
            "fit the link",
            id, held, amount);
        break;
    }
    g->held = 0;
    g->amount = 0;
}

} // namespace

bool cli_log_gate(cli* c, log_cause cause, uint64_t amount) {
    const int saved = errno;
    log_gate& g = c->log_gates[static_cast<std::size_t>(cause)];
    bool open = true;
    if (g.flush == nullptr) {
        g.owner = c;
        g.cause = cause;
        // Refusals by the strict mode come from a sender that may keep trying for hours; a line
        // a minute is enough to tell that it still does.
        const uint32_t interval =
            cause == LOG_CAUSE_STRICT ? strict_log_interval_ms : flood_log_interval_ms;
        g.flush = _create_timer(
            interval, &g, [](void* o) { flush_log_gate(static_cast<log_gate*>(o)); },
            "flush_log_gate");
        // Without the timer nothing could bound the lines: each is written, unlimited.
        if (g.flush == nullptr) LOG_SYSERR();
    }
    if (g.flush != nullptr) {
        if (timer_pending(g.flush)) {
            ++g.held;
            g.amount += amount;
            open = false;
        } else {
            (void)start_timer(g.flush, -1);
        }
    }
    errno = saved;
    return open;
}
