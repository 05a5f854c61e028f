// The limit on a channel's log lines that a flood could repeat for every frame.
//
// The first line of an interval is written; the rest of the interval is counted into one line at
// its end.
#pragma once

#include <cstdint>

struct cli;
struct timer;

// A log line that a flood could repeat for every frame is written at most this often per
// channel and cause; the occurrences in between are counted into one line.
constexpr uint32_t flood_log_interval_ms = 1000;
// Frames refused by the strict mode are logged at most this often per channel.
constexpr uint32_t strict_log_interval_ms = 60000;

// The causes of such lines, each limited on its own.
enum log_cause : int {
    LOG_CAUSE_QUEUE_FULL = 0, // bytes dropped at the full queue toward the module
    LOG_CAUSE_SEND_KEEPALIVE, // a failed send toward the server: of a keep-alive,
    LOG_CAUSE_SEND_STATE,     // of a module-state or call-time report,
    LOG_CAUSE_SEND_SIM,       // of the module's SIM data,
    LOG_CAUSE_SEND_RESET,     // of a SIM-reset notice,
    LOG_CAUSE_SEND_CHECK,     // of a network-check answer,
    LOG_CAUSE_SEND_REPEAT,    // of a repeat
    LOG_CAUSE_SIM_LINE,       // a SIM line too long for the modem-control link
    LOG_CAUSE_LINK_WRITE,     // a write to the modem-control process failed
    LOG_CAUSE_STRICT,         // a server frame refused by the strict mode (per minute, not second)
    LOG_CAUSE_COMMAND,        // the lines of a server command ("sim change" and its keep-alive)
    log_cause_count,
};

// The state of one cause's limit on one channel: it lives in the channel's record (cli::log_gates)
// and is kept by this module alone. Zeroed, it is a limit not used yet.
struct log_gate {
    struct cli* owner;
    int cause;
    timer* flush;    // the cause's interval, repeats while occurrences are being counted
    uint32_t held;   // occurrences since the last line
    uint64_t amount; // what they carried (bytes dropped), in all
};

// Whether the channel's line of this cause may be written now: true for the first occurrence
// and for the first after an interval without any; otherwise false, and the occurrence (with its
// amount) is counted into the line that the gate writes at the end of the interval. The interval
// is flood_log_interval_ms, and strict_log_interval_ms for LOG_CAUSE_STRICT. errno is kept.
[[nodiscard]] bool cli_log_gate(cli* c, log_cause cause, uint64_t amount = 0);
