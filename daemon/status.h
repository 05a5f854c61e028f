// One channel's state as the operator sees it: the fields of the status query (control socket)
// and of the status lines on SIGUSR1, taken from the channel's record and written as
// "key=value" text or as one JSON object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

struct cli;

// Room for the address and port of the server field, terminator included.
constexpr int status_server_bytes = INET_ADDRSTRLEN + 8;
// Room for the module field (the monitor keeps at most 23 characters).
constexpr int status_module_bytes = 24;
// Room for one channel in either form, terminator included: every field at its widest.
constexpr std::size_t status_line_bytes = 640;

// The fields, in the order they are written.
struct cli_status {
    int channel;
    int id;
    int port;
    std::array<char, status_server_bytes> server; // "a.b.c.d:port", or "none"
    const char* state;                            // channel_state_name
    int64_t heard_s;                              // seconds since the server was heard; -1: never
    uint32_t port_changes;
    const char* last_change; // "none", "silence", "failures", "taken" or "module_down"
    uint64_t sent;
    uint64_t received;
    uint64_t repeats;
    uint64_t duplicates;
    uint64_t send_errors;
    uint64_t strict_drops;
    int queued;                                   // bytes waiting for the module
    int down;                                     // 1 while the module is reported down
    int countdown;                                // failed sends left before a port change
    const char* modem_link;                       // "ok", "absent" or "untrusted"
    std::array<char, status_module_bytes> module; // the monitor's last status, or "none"
    std::array<char, 12> mstate;                  // "idle", "busy", or the code in decimal
    uint32_t missed;    // keep-alive answers missed since the server was last heard
    const char* serial; // uart_link_state, or "none" without a serial link
    int64_t serial_s;   // seconds in that state; -1 without a serial link
};

// A channel's state: no server address yet; starting, until its first keep-alive's answer is
// due; up; late, heard since its last move but a keep-alive answer missed since; silent, not
// heard since its last move, or not at all though an answer was due.
enum class channel_state : uint8_t { no_server, starting, up, late, silent };
[[nodiscard]] channel_state cli_state(const cli* c);
// "no-server", "starting", "up", "late" or "silent".
[[nodiscard]] const char* channel_state_name(channel_state state);

// The fields of channel c at timer-clock time now.
[[nodiscard]] cli_status cli_status_of(const cli* c, const timeval& now);

// The fields of channel c at timer-clock time now, its modem-control link looked at afresh
// (modem_link_check), as the query and the status lines show them.
[[nodiscard]] cli_status cli_status_checked(const cli* c, const timeval& now);

// Which fields, and how: all of them as key=value text, the state or the counters alone (the
// two status lines), or all of them as one JSON object (numbers as numbers, texts quoted, an
// age that never began null).
enum class status_form { all_fields, state_fields, counter_fields, json };

// Writes the fields into out (size bytes, always terminated when size > 0), without a line
// end: the length written, cut to fit.
std::size_t status_format(const cli_status& st, status_form form, char* out, std::size_t size);

// The 80-column view: one row per channel with the fields that tell its health at a glance,
// under a line of column names; the legend explains them (the query's -v).
constexpr std::size_t status_row_bytes = 81;
extern const char status_table_head[];
extern const char status_table_legend[];
// One row without its line end: its length, cut to fit size (always terminated when size > 0).
std::size_t status_row(const cli_status& st, char* out, std::size_t size);
// A duration as the table shows it: "45s", "12m", "5h" or "3d"; "-" for a negative one.
void status_age(int64_t seconds, char* out, std::size_t size);
