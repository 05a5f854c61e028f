// A limit on a log line that a flood could repeat for every frame.
//
// The first line of an interval is written; the rest of the interval is counted into one summary
// line at its end, whose wording the caller gives.
#pragma once

#include <cstdint>

#include "log.h"

struct timer;

// A log line that a flood could repeat for every frame is written at most this often per
// channel and cause; the occurrences in between are counted into one line.
constexpr uint32_t flood_log_interval_ms = 1000;
// Frames refused by the strict mode are logged at most this often per channel.
constexpr uint32_t strict_log_interval_ms = 60000;

// What a summary line shows as its amount: the sum of what the occurrences it counts carried
// (bytes dropped), or the amount handed with the latest occurrence (a total its caller keeps).
enum class log_gate_amount { sum, latest };

// The summary line of one gate, written at the end of an interval that held occurrences back.
// format is a printf format given the owner's id (int), the occurrences held back (unsigned) and
// the amount (unsigned long long), in this order; it may stop short of the last ones.
struct log_gate_summary {
    log_severity severity;
    const char* format;
    uint32_t interval_ms;
    log_gate_amount amount;
};

// The state of one limit: it lives in its owner's record and is kept by this module alone.
// Zeroed, it is a limit not used yet; its first use fixes its owner's id and its summary.
struct log_gate {
    const log_gate_summary* summary;
    int id;
    timer* flush;    // the interval, repeats while occurrences are being counted
    uint32_t held;   // occurrences since the last line
    uint64_t amount; // what they carried (or the latest amount), see log_gate_amount
};

// Whether the line may be written now: true for the first occurrence and for the first after an
// interval without any; otherwise false, and the occurrence (with its amount) is counted into the
// summary that the gate writes at the end of the interval. summary (kept for good, as a constant)
// and id are taken at the gate's first use. errno is kept.
[[nodiscard]] bool log_gate_pass(log_gate* g, const log_gate_summary& summary, int id,
                                 uint64_t amount = 0);
