// The channel client: a `cli` record per GSM channel; its creation, reports, commands, status.
//
// The parts it is made of, each a module of its own, come with this header: the frame on the wire
// (frame.h), the way to the server and the port cycle (server.h), the delivery record
// (delivery.h) and the log limit (log_gate.h).
//
// Who talks to whom. The direction names cross: send_net_msg writes the server's bytes to the
// serial port, toward the module, and net_write and send_uart_msg send the module's bytes to the
// server:
//   server -> cli_callback -> handle_net_msg -> forward_sim_data -> queue_msg -> the pump
//          (uart.cpp) -> send_net_msg -> the serial port, toward the module;
//   module -> uart_callback -> handle_uart_callback -> handle_module_msg -> net_write
//          -> send_uart_msg -> the server.
// Without a serial link the module's bytes come as "+SIMDATA" lines of the modem-control link
// (handle_sim_data, callback.h), and the server's go to it as AT+SIMDATA= lines (forward_sim_data).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

#include "datalist.h"
#include "delivery.h"
#include "frame.h"
#include "log_gate.h"
#include "queue.h"
#include "server.h"
#include "timer.h"

struct uart;
struct modem_link;
struct mmon;

// Each of a channel's byte buffers (the queue toward the module, the module's bytes not yet
// sent, those of the last flushed frame), and so the most SIM data that one frame carries.
constexpr int cli_buffer_bytes = 512;

// uart_write_timer fires once, this long after the channel's creation, to hand the channel to the
// shared pump of uart.cpp, which then spaces the bytes toward the port on its own tick (serial
// link only).
constexpr uint32_t uart_write_interval_ms = 1;
// The module's bytes go to the server once the port has been quiet this long (serial link only).
constexpr uint32_t net_write_interval_ms = 10;

// One GSM channel. Allocated zeroed by cli_create and, once created, never freed.
struct cli {
    int channel;                    // 1 to the channel count
    int sock;                       // UDP socket toward the server
    int local_port;                 // local port of sock
    uint32_t seq;                   // sequence number of the next SIM-data frame
    int id;                         // id at the server: channel + 100 * KIV_ID
    char* key;                      // owned copy of the shared key
    struct uart* uart;              // serial link, or null
    struct sockaddr_in server_addr; // the server's address and port, once resolved
    int server_addrlen;             // 0 while the server is unresolved
    timer* keepalive_timer;         // keepalive_interval_ms, keepAlive
    timer* uart_write_timer;        // uart_write_interval_ms, uart_write: one firing (serial)
    timer* no_response_timer;       // no_response_interval_ms, sim_no_response
    timer* local_port_timer;        // local_port_interval_ms, cli_change_local_port
    // The last SIM-data or keep-alive frame, on the timer clock. The silence timer is not
    // re-armed for every frame (a search of the timer list each): when it fires, it re-arms
    // local_port_interval_ms after this when that time is still to come.
    struct timeval silence_from;
    struct msg_ring* msg_list; // duplicate entries of received SIM-data frames, or null
    datalist* rsmsg_list;      // resend entries of sent SIM-data frames
    // The resend list's record. Its pool takes a block when the first entry comes, so that a
    // channel that never sends a SIM frame holds none.
    datalist rsmsg_list_record;
    Queue queue; // bytes toward the module, over queue_buf
    std::array<uint8_t, cli_buffer_bytes> queue_buf;
    int mstate;                                   // module-state code, repeated by mstate_timer
    timer* mstate_timer;                          // mstate_interval_ms, mstate_report
    timer* net_write_timer;                       // net_write_interval_ms, net_write (serial only)
    std::array<uint8_t, cli_buffer_bytes> in_buf; // module bytes not yet sent
    int in_len;                                   // bytes in in_buf
    std::array<uint8_t, cli_buffer_bytes> last_buf; // module bytes of the last flushed frame
    int last_len;                                   // bytes in last_buf
    int no_response_count;                          // runs of sim_no_response so far
    struct modem_link* link;                        // link to the modem-control process, or null
    struct mmon* mmon;                              // module monitor, or null
    uint8_t down;            // 1 while the modem-control process reports the module down
    uint8_t fail_countdown;  // failed sends left before a port change; wraps
    uint32_t strict_dropped; // server frames refused by the strict mode, in all
    struct timeval
        heard_at; // timer clock at the last frame with the magic from the server; 0: never
    uint8_t duplicates_full; // 1 once the duplicate list reached its bound, until it empties
    std::array<log_gate, log_cause_count> log_gates; // one limit per cause, see cli_log_gate
    // What the status query and the status lines report (see status.h).
    uint64_t sent;            // datagrams sent toward the server, repeats included
    uint64_t received;        // datagrams from the server that carried the magic
    uint64_t repeats;         // repeats sent
    uint64_t duplicates;      // SIM-data frames dropped as duplicates
    uint64_t send_errors;     // failed sends toward the server
    uint32_t port_changes;    // moves to a new local port
    uint8_t last_change;      // port_change_cause of the last move
    uint8_t change_cause;     // port_change_cause of the move about to happen
    uint8_t heard_since_move; // 1 once the server was heard since the last move (or start)
    int withheld_state;       // last module-state code told before the server was known; 0: none
    // Keep-alive answers missed since the server was last heard: answer_timer runs from each
    // keep-alive sent for keepalive_answer_wait_ms, and the server's next frame stops it.
    uint32_t missed;
    timer* answer_timer;
    uint8_t shown_state; // the channel_state (status.h) that the log last told
};

// ---- Channel creation and status ----

// Creates channel `channel` (its serial link or null, the KIV_SVR text, the KIV_ID number, the
// key): opens and registers its socket, creates its timers, resend list and queue, opens the
// modem-control link and starts the monitor; then gives it the server (the start-up frame leaves
// once the server is known), reports module state 30 and asks the modem-control process for the
// module's state. The record, or null (logged) when its socket, a timer, its key's copy, its link
// or its monitor cannot be made: such a channel is refused whole, and nothing of it stays.
[[nodiscard]] cli* cli_create(struct uart* uart, int channel, const char* server, int id,
                              const char* key);
// The id of channel `channel` at the server, from KIV_ID: channel + 100 * id. A KIV_ID so large
// that the product leaves int wraps as the 32-bit field on the wire would, rather than
// overflowing.
constexpr int cli_id(int channel, int id) {
    return static_cast<int>(static_cast<uint32_t>(channel) + 100U * static_cast<uint32_t>(id));
}

// Strict mode (KIV_STRICT=1), for every channel: server frames are taken only from the server's
// address and port and, where the header carries no parameters, only with a good authenticator.
// Set before the first channel is created.
void cli_set_strict(bool on);

// Forgets every resolved server text and the channels waiting for one, stops the retries and
// empties the list of channels that cli_log_status walks, so that the next cli_create resolves
// its text afresh. For tests that create channels again and again in one process.
void cli_forget_servers();

// Logs two lines per channel, in creation order, with the fields of the status query (status.h):
// its state ("status:") and its counters ("counters:"). Called by the loop on SIGUSR1.
void cli_log_status();
// The channel of this number (1 to the channel count) among those created, or null.
[[nodiscard]] const cli* cli_find_channel(int channel);
// The channel whose id at the server (the "cli<id>" of its log lines) is this, or null.
[[nodiscard]] const cli* cli_find_id(int id);
// Called after a channel's state (status.h) changed, for the service manager's status line.
void cli_set_state_hook(void (*hook)());
// Calls visit with every channel created, in creation order, and arg.
void cli_for_each(void (*visit)(const cli* c, void* arg), void* arg);

// ---- Reports toward the server ----

// The keep-alive toward the server, with the "MSTATE" question to the modem-control process.
constexpr uint32_t keepalive_interval_ms = 30000;
// A keep-alive not answered within this long counts as missed, and makes a channel that was up
// late; at start-up, a channel is "starting" until its first keep-alive's answer is due.
constexpr uint32_t keepalive_answer_wait_ms = 5000;
// The module-state report, repeated with the last code.
constexpr uint32_t mstate_interval_ms = 10000;

// Each sender below sends one frame toward the server, repeated once resend_interval_ms later
// where noted. A failed send counts against the failure countdown and is logged (except the
// start-up frame's), rate-limited per cause (cli_log_gate); when the countdown runs out, the
// channel moves its port and the sender does no more of its own work.

// The start-up frame (repeated), then the keep-alive period starts. Called by cli_announce.
void startUp(cli* c);
// The channel's announcement once its server is known: the start-up frame, then the logged-out
// report (state 30), each repeated, then the module state told meanwhile, if any. Called by the
// server's resolution, at the channel's creation or when the name resolves late.
void cli_announce(cli* c);
// Logs the keep-alive line; unless the module is down, sends a keep-alive (repeated); then
// restarts keepalive_timer and asks the modem-control process for the module's state
// ("MSTATE"). Timer callback of keepalive_timer; also called after a port change and by the
// server's SIM commands.
void keepAlive(cli* c);
// Reports module-state code (its low byte as the frame type, repeated), unless the module is
// down. Before the server is known the code is kept for cli_announce instead.
void report_module_state(cli* c, int code);
// Reports c->mstate again and restarts mstate_timer. Timer callback of mstate_timer.
void mstate_report(cli* c);
// The module's call state changed to code (FRAME_MSTATE_BUSY or FRAME_MSTATE_IDLE): it is
// reported now, and mstate_report repeats it every mstate_interval_ms from now on.
void cli_set_module_state(cli* c, int code);
// Sends a call-time report (repeated) for the number in text (leading white space skipped, base
// from its prefix); a text that does not start with a digit, a sign included, reports 0.
void report_module_called_time(cli* c, const char* text);
// Sends the module's bytes toward the server (see who talks to whom, at the top), at most
// cli_buffer_bytes, as a SIM-data frame with the next seq (repeated, and kept for the
// pending-repeat count until then), then postpones the monitor's poll.
void send_uart_msg(cli* c, const uint8_t* bytes, int n);
// Sends the SIM-reset notice (not repeated), then empties the channel: repeats, duplicate
// entries, the module's unsent bytes and the queue toward the module. The channel is emptied
// even when the failed notice moved the port.
void simReset(cli* c);
// Sends the n bytes as they are (the answer to a network check; not repeated).
void network_checking(cli* c, const uint8_t* bytes, int n);

// ---- Frames from the server ----

// Socket callback of the channel's UDP socket (object: the cli).
void cli_callback(void* obj, int events, int fd);
// Acts on one datagram from the server (len bytes, read up to net_receive_buffer_bytes; a field
// past its end reads as 0): ignored without the magic; otherwise the server counts as heard, and
// the frame's type decides (SIM data forwarded unless a duplicate, commands carried out, a
// network check answered). Called by cli_callback; tests call it directly.
void handle_net_msg(cli* c, const uint8_t* frame, int len);
// SIM bytes from the server toward the module: into the queue with a serial link, else as one
// AT+SIMDATA= line, which goes out whole or, when it would not fit the link's datagram, not at
// all (logged).
void forward_sim_data(cli* c, const uint8_t* bytes, int n);
// Bytes into the queue toward the module; those beyond its free room are dropped, with one log
// line for the call (rate-limited, see cli_log_gate).
void queue_msg(cli* c, const uint8_t* bytes, int n);
