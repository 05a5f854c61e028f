// The channel's way to the server: its address, the send step and the cycle of local ports.
//
// The address comes from the server's text, through /etc/hosts or the resolver helper, and is
// asked for again until it resolves; the send step keeps the failure countdown that moves the
// channel along its cycle.
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "log.h"
#include "log_gate.h"

struct cli;

// The channel's flood-prone log lines, each limited on its own (a slot of cli::log_gates); the
// wording of each summary belongs to the module that writes the line.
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
// Whether the channel's line of this cause may be written now, through the cause's gate (see
// log_gate_pass); summary is the cause's one summary line.
[[nodiscard]] bool cli_log_gate(cli* c, log_cause cause, const log_gate_summary& summary,
                                uint64_t amount = 0);

// ---- The server's address ----

// The server's port where its text names none.
constexpr int default_server_port = 56011;
// A server name that did not resolve is asked for again this often, until it does.
constexpr uint32_t server_retry_interval_ms = 30000;

// Gives the channel the server of text ("host[:port]") in server_addr, then sends the start-up
// frame. A text is resolved once for all channels; while its host part does not resolve, the
// channel waits without a server and the name is asked for again every server_retry_interval_ms,
// the waiting channels sending their start-up frames as soon as it resolves.
void fixed_server(cli* c, const char* text);
// Address text of name (/etc/hosts first, then the resolver, whose answer it waits for) into out:
// out, or null, with the resolver's error on the standard error stream. Not for the loop: the
// channels' servers resolve through fixed_server, which never waits.
char* getipbyname(const char* name, char* out, int out_size);
// Size of the address text that local_hosts writes, its NUL included: the longest address text.
constexpr int local_hosts_addr_bytes = INET6_ADDRSTRLEN;
// 0 when /etc/hosts has a line whose second token is name (address text in out, of
// local_hosts_addr_bytes), -1.
int local_hosts(const char* name, char* out);
// Forgets every server text resolved or waited for, with the channels waiting for one, stops the
// retries and resets the resolver helper. For cli_forget_servers.
void server_forget_all();

// ---- Sending, and the port cycle ----

// A successful send gives the channel this many failed sends before it moves its port.
constexpr uint8_t fail_countdown_after_success = 10;

// How a sender's failed send is logged. The line names the sender's own function, file and
// line, as a line that the sender wrote itself would, so that the log still tells which send
// failed.
struct send_failure_log {
    const char* function; // null: the failure is not logged
    const char* file;
    int line;
    log_cause cause;                 // the limit that the line goes through (see cli_log_gate)
    const log_gate_summary* summary; // what that limit's summary line says
    const char* about;               // the line's text before ": %m"; null: the system-error form
};

// The failure log of the sender in which it stands.
#define SEND_FAILURE_LOG(cause, summary, about)                                                    \
    (send_failure_log{__func__, log_basename(__FILE__), __LINE__, (cause), &(summary), (about)})
// For a send whose failure is not logged (the start-up frame's).
constexpr send_failure_log send_failure_unlogged{};

// The step that every send toward the server takes, without waiting. Before the server is known
// it does nothing and counts nothing; then it sends the bytes, which re-arms the failure
// countdown, and on failure logs it (rate-limited by its cause) and counts it.
// True when the countdown ran out and the channel moved to a new port: the sender must then
// stop, since its socket and its countdown now belong to the new port.
[[nodiscard]] bool send_to_server(cli* c, const uint8_t* data, int len,
                                  const send_failure_log& log);
// Channel n binds first_local_port + n first, and each move takes it local_port_step further,
// back to its first port past last_local_port.
constexpr int first_local_port = 50000;
constexpr int local_port_step = 100;
constexpr int last_local_port = 60000;
// A server silent this long moves the channel to its next local port.
constexpr uint32_t local_port_interval_ms = 122000;

// Why a channel moved its local port.
enum port_change_cause : uint8_t {
    PORT_CHANGE_NONE = 0, // no move yet
    PORT_CHANGE_SILENCE,  // the server was silent for local_port_interval_ms
    PORT_CHANGE_FAILURES, // the failure countdown ran out
    PORT_CHANGE_TAKEN,    // the move had to skip a port that another program holds
    // The silence period ran out while the module was down: no keep-alive went out for the
    // server to answer, so the silence was the channel's own.
    PORT_CHANGE_MODULE_DOWN,
};

// Opens the channel's socket at its creation, for the caller to register: on its first port
// (first_local_port + channel) or, while another program holds that one, on the next port of its
// cycle that binds, with one line naming both. False, errno set, when no port of the cycle binds.
[[nodiscard]] bool cli_open_first_port(cli* c);

// Moves the channel to its next local port on a new socket; a port that cannot be bound is
// skipped (and logged) for the one after it in the channel's cycle, and only when no port of the
// whole cycle binds does the process exit with status 1. Then restarts the silence timer, sends a
// keep-alive and refills the countdown. Timer callback of local_port_timer; also called by
// send_to_server.
void cli_change_local_port(cli* c);
