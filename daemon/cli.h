// The channel client: one `cli` record per GSM channel, and everything that faces the SIM-bank
// server: server address and local port, frames and outgoing reports, incoming frames, repeats
// and duplicate suppression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "datalist.h"
#include "queue.h"
#include "timer.h"

struct uart;
struct modem_link;
struct mmon;

// ---- Frames ----

// The first field of every frame, and the version that every frame built here carries.
constexpr uint32_t frame_magic = 0x43215678;
constexpr uint16_t frame_version = 2;
// A frame is this header, then its body.
constexpr int frame_header_bytes = 32;
// Where the header's fields lie, in bytes from the frame's start; multi-byte fields are
// little-endian.
constexpr int frame_magic_offset = 0;    // frame_magic, 4 bytes
constexpr int frame_id_offset = 4;       // the channel's id, 4 bytes
constexpr int frame_type_offset = 8;     // one of the frame types below, 2 bytes
constexpr int frame_version_offset = 10; // frame_version, 2 bytes
constexpr int frame_seq_offset = 12;     // 4 bytes
constexpr int frame_auth_offset = 16;    // the authenticator, up to the body
constexpr int frame_body_offset = frame_header_bytes;
// The set-IMEI and call-limit commands carry their parameters where the other frames carry the
// seq and the authenticator: the IMEI's digits, or the two numbers of the limit (4 bytes each).
constexpr int frame_imei_offset = frame_seq_offset;
constexpr int frame_limit_first_offset = frame_seq_offset;
constexpr int frame_limit_second_offset = frame_auth_offset;
// The answer to a network check is the check itself from its type field on.
constexpr int frame_check_answer_offset = frame_type_offset;
// The digits of an IMEI, as a set-IMEI command must carry them.
constexpr int imei_digits = 15;
// The buffer that build_frame fills: the header and at most the rest as body.
constexpr int frame_buffer_bytes = 576;
// A datagram from the server is read up to this size; the rest of a longer one is lost.
constexpr int net_receive_buffer_bytes = 1024;

// ---- Channels ----

// Each of a channel's byte buffers (the queue toward the module, the module's bytes not yet
// sent, those of the last flushed frame), and so the most SIM data that one frame carries.
constexpr int cli_buffer_bytes = 512;
// The server's port where its text names none.
constexpr int default_server_port = 56011;
// Channel n binds first_local_port + n first, and each move takes it local_port_step further,
// back to its first port past last_local_port.
constexpr int first_local_port = 50000;
constexpr int local_port_step = 100;
constexpr int last_local_port = 60000;
// A successful send gives the channel this many failed sends before it moves its port.
constexpr uint8_t fail_countdown_after_success = 10;

// ---- Periods ----

// The keep-alive toward the server, with the "MSTATE" question to the modem-control process.
constexpr uint32_t keepalive_interval_ms = 30000;
// The module-state report, repeated with the last code.
constexpr uint32_t mstate_interval_ms = 10000;
// The pump toward the serial port takes one byte a tick (serial link only).
constexpr uint32_t uart_write_interval_ms = 1;
// The module's bytes go to the server once the port has been quiet this long (serial link only).
constexpr uint32_t net_write_interval_ms = 10;
// The wait for the server's answer before the module's last bytes are sent again.
constexpr uint32_t no_response_interval_ms = 400;
// A server silent this long moves the channel to its next local port.
constexpr uint32_t local_port_interval_ms = 122000;
// A frame's repeat follows the frame after this.
constexpr uint32_t resend_interval_ms = 20;
// A received SIM-data frame's seq is remembered this long, and a frame that carries it again is
// dropped as a duplicate.
constexpr uint32_t duplicate_window_ms = 2000;
// A server name that did not resolve is asked for again this often, until it does.
constexpr uint32_t server_retry_interval_ms = 30000;
// Frames refused by the strict mode are logged at most this often per channel.
constexpr uint32_t strict_log_interval_ms = 60000;

// ---- Bounds against floods ----

// The duplicate list holds at most this many entries; past it the oldest go first. A server
// answers the module's frames, which leave at least net_write_interval_ms apart, so its
// duplicate window holds some 200 of them at most; only a flood reaches the bound, and it must
// not make every frame cost a scan of everything it sent. The list is a ring of this size.
constexpr int duplicate_list_max_entries = 512;
// A log line that a flood could repeat for every frame is written at most this often per
// channel and cause; the occurrences in between are counted into one line.
constexpr uint32_t flood_log_interval_ms = 1000;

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

// The state of one cause's limit on one channel.
struct log_gate {
    struct cli* owner;
    int cause;
    timer* flush;    // the cause's interval, repeats while occurrences are being counted
    uint32_t held;   // occurrences since the last line
    uint64_t amount; // what they carried (bytes dropped), in all
};

// Frame types, the field at frame_type_offset. The module-state codes (FRAME_MSTATE_*) are
// reported as the type of a frame without body.
enum : uint16_t {
    FRAME_SIM_DATA = 0,
    FRAME_KEEPALIVE = 1,
    FRAME_STARTUP = 3,
    FRAME_SIM_CHANGE = 10,
    FRAME_SIM_POWER_OFF = 11,
    FRAME_MSTATE_IDLE = 20,
    FRAME_MSTATE_BUSY = 21,
    FRAME_MSTATE_LOGOUT = 30,
    FRAME_MSTATE_LOGIN = 31,
    FRAME_MODULE_REBOOT = 40,
    FRAME_MODULE_EXPIRY = 41,
    FRAME_IMEI_RESET = 42,
    FRAME_SET_IMEI = 43,
    FRAME_CALL_LIMIT = 44,
    FRAME_SIM_RESET = 50,
    FRAME_MACHINE_REBOOT = 60,
    FRAME_MODULE_HARD_REBOOT = 61,
    FRAME_CALL_TIME = 70,
    FRAME_NOBND = 90,
    FRAME_NETWORK_CHECK = 100,
};

// One GSM channel. Allocated zeroed by cli_create and never freed.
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
    timer* uart_write_timer;        // uart_write_interval_ms, uart_write (serial link only)
    timer* no_response_timer;       // no_response_interval_ms, sim_no_response
    timer* local_port_timer;        // local_port_interval_ms, cli_change_local_port
    struct msg_ring* msg_list;      // duplicate entries of received SIM-data frames, or null
    datalist* rsmsg_list;           // resend entries of sent SIM-data frames
    // The resend list's record. Its pool takes a block when the first entry comes, so that a
    // channel that never sends a SIM frame holds none.
    datalist rsmsg_list_record;
    Queue queue;                    // bytes toward the module, over queue_buf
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
};

// Why a channel moved its local port.
enum port_change_cause : uint8_t {
    PORT_CHANGE_NONE = 0, // no move yet
    PORT_CHANGE_SILENCE,  // the server was silent for local_port_interval_ms
    PORT_CHANGE_FAILURES, // the failure countdown ran out
    PORT_CHANGE_TAKEN,    // the move had to skip a port that another program holds
};

// Resend entry: one frame waiting for its repeat.
struct rsmsg {
    cli* owner;
    uint8_t* data; // owned copy of the frame
    int len;
    struct timer* timer; // resend_interval_ms, resend_msg
    int count;           // repeats still to send
};

// Duplicate entry: the seq of a received SIM-data frame and when it first arrived, in
// microseconds on the timer clock.
struct msg {
    uint32_t seq;
    int64_t arrived_us;
};

// The duplicate list: the entries of the last duplicate_window_ms, oldest first, in a ring that
// the channel takes with its first SIM-data frame and keeps. Each frame would otherwise cost an
// allocation and a timer, whose firing is one more wake-up; here an entry is forgotten when the
// next frame finds it duplicate_window_ms old, and the window is measured from the arrival
// either way. The fields are kept by the delivery tracking below.
struct msg_ring {
    int head = 0;   // slot of the oldest entry
    int count = 0;  // entries held, some of them perhaps past their window until the next frame
    msg incoming{}; // the entry made by msg_create, until push_msg takes or refuses it
    // Parallel arrays rather than an array of msg, which would pad every entry to 16 bytes. Left
    // unwritten until used, so that a quiet channel's pages stay untouched; the ring starts
    // again at slot 0 whenever it empties.
    std::array<uint32_t, duplicate_list_max_entries> seq;
    std::array<int64_t, duplicate_list_max_entries> arrived_us;
};

// ---- Channel creation ----

// Creates channel `channel` (its serial link or null, the KIV_SVR text, the KIV_ID number, the
// key): opens and registers its socket, creates its timers, lists and queue, resolves the server
// and sends the start-up frame, opens the modem-control link, starts the monitor and sends the
// first module-state report. The record, or null.
[[nodiscard]] cli* cli_create(struct uart* uart, int channel, const char* server, int id,
                              const char* key);

// Strict mode (KIV_STRICT=1), for every channel: server frames are taken only from the server's
// address and port and, where the header carries no parameters, only with a good authenticator.
// Set before the first channel is created.
void cli_set_strict(bool on);

// Forgets every resolved server text and the channels waiting for one, stops the retries and
// empties the list of channels that cli_log_status walks, so that the next cli_create resolves
// its text afresh. For tests that create channels again and again in one process.
void cli_forget_servers();

// Logs one status line per channel, in creation order: id, local port, server address, down,
// bytes queued toward the module, pending SIM-data repeats, seconds since the server was last
// heard, the failure countdown and the module status last read. Called by the loop on SIGUSR1.
void cli_log_status();
// The channel of this number (1 to the channel count) among those created, or null.
[[nodiscard]] const cli* cli_find_channel(int channel);
// Calls visit with every channel created, in creation order, and arg.
void cli_for_each(void (*visit)(const cli* c, void* arg), void* arg);

// ---- Server address and local port ----

// Gives the channel the server of text ("host[:port]") in server_addr, then sends the start-up
// frame. A text is resolved once for all channels; while its host part does not resolve, the
// channel waits without a server and the name is asked for again every server_retry_interval_ms,
// the waiting channels sending their start-up frames as soon as it resolves.
void fixed_server(cli* c, const char* text);
// Address text of name (/etc/hosts first, then the resolver) into out: out, or null.
char* getipbyname(const char* name, char* out, int out_size);
// Size of the address text that local_hosts writes, its NUL included: the longest address text.
constexpr int local_hosts_addr_bytes = INET6_ADDRSTRLEN;
// 0 when /etc/hosts has a line whose second token is name (address text in out, of
// local_hosts_addr_bytes), -1.
int local_hosts(const char* name, char* out);
// Moves the channel to its next local port on a new socket; a port that cannot be bound is
// skipped (and logged) for the one after it in the channel's cycle, and only when no port of the
// whole cycle binds does the process exit with status 1. Timer callback of local_port_timer;
// also called by senders.
void cli_change_local_port(cli* c);

// ---- Frames and outgoing reports ----

// Builds a frame (header with authenticator, then body) into buf (frame_buffer_bytes): its length.
// A body longer than the buffer's room is cut to it; a negative length counts as none.
int build_frame(const cli* c, uint8_t* buf, uint16_t type, uint32_t seq, const uint8_t* body,
                int body_len);

// Each sender below sends one frame toward the server, repeated once resend_interval_ms later
// where noted. A failed send counts against the failure countdown and is logged (except the
// start-up frame's), rate-limited per cause (cli_log_gate); when the countdown runs out, the
// channel moves its port and the sender does no more of its own work.

// The start-up frame (repeated), then the keep-alive period starts. Called once the server is
// known: by cli_create, or when the server's name resolves late.
void startUp(cli* c);
// Logs the keep-alive line; unless the module is down, sends a keep-alive (repeated); then
// restarts keepalive_timer and asks the modem-control process for the module's state
// ("MSTATE"). Timer callback of keepalive_timer; also called after a port change and by the
// server's SIM commands.
void keepAlive(cli* c);
// Reports module-state code (its low byte as the frame type, repeated), unless the module is
// down.
void report_module_state(cli* c, int code);
// Reports c->mstate again and restarts mstate_timer. Timer callback of mstate_timer.
void mstate_report(cli* c);
// The module's call state changed to code (FRAME_MSTATE_BUSY or FRAME_MSTATE_IDLE): it is
// reported now, and mstate_report repeats it every mstate_interval_ms from now on.
void cli_set_module_state(cli* c, int code);
// Sends a call-time report (repeated) for the number in text (leading white space skipped, base
// from its prefix); a text that does not start with a digit, a sign included, reports 0.
void report_module_called_time(cli* c, const char* text);
// Sends the module's bytes (at most cli_buffer_bytes) as a SIM-data frame with the next seq
// (repeated, and kept for the pending-repeat count until then), then postpones the monitor's
// poll.
void send_uart_msg(cli* c, const uint8_t* bytes, int n);
// Sends the SIM-reset notice (not repeated), then empties the channel: repeats, duplicate
// entries, the module's unsent bytes and the queue toward the module. The channel is emptied
// even when the failed notice moved the port.
void simReset(cli* c);
// Sends the n bytes as they are (the answer to a network check; not repeated).
void network_checking(cli* c, const uint8_t* bytes, int n);

// ---- Incoming frames ----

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

// Whether the channel's line of this cause may be written now: true for the first occurrence
// and for the first after an interval without any; otherwise false, and the occurrence (with its
// amount) is counted into the line that the gate writes at the end of the interval. The interval
// is flood_log_interval_ms, and strict_log_interval_ms for LOG_CAUSE_STRICT. errno is kept.
[[nodiscard]] bool cli_log_gate(cli* c, log_cause cause, uint64_t amount = 0);

// ---- Delivery tracking ----

// Keeps a copy of the frame and sends it again count times, resend_interval_ms apart; a SIM-data
// entry is also listed in rsmsg_list. The entry, owned by its timer, or null (logged), also when
// a SIM-data entry cannot be listed.
rsmsg* rsmsg_create(cli* c, const uint8_t* frame, int len, int type, int count);
// Sends the entry's frame again; frees the entry after its last repeat, or when a failed send
// moved the port. Timer callback of the entry's timer.
void resend_msg(rsmsg* entry);
// Frees every listed (SIM-data) repeat without sending it.
void clean_rsmsg(cli* c);
// Frees every listed repeat, forgets every duplicate entry, and empties the last sent bytes, the
// module's unsent bytes and the queue toward the module.
void clean_all_msg(cli* c);
// The duplicate entry for seq, arriving now, not yet listed; the entries that arrived
// duplicate_window_ms or more before it are forgotten first. Null (logged) only when the
// channel's first SIM-data frame cannot get the list's ring; the entry is valid until the next
// call.
msg* msg_create(cli* c, uint32_t seq);
// Appends the entry unless its seq is listed (then the entry is refused: -1). A listed entry
// that arrived duplicate_window_ms or more before this one no longer counts: it is forgotten
// and the new one takes its place. At the bound the oldest entry goes first, logged once until
// the list empties again. An entry that cannot be listed is destroyed (logged): 0, since the
// frame is no duplicate, though a repeat of it within the window would then pass again.
int push_msg(cli* c, msg* entry);
// Forgets the listed entry `at` places after the oldest (0: the oldest); the list's full mark
// goes once it is empty.
void msg_destory(cli* c, int at);
// The listed entries still inside their window at this moment: those a later frame would find.
[[nodiscard]] int msg_count(const cli* c);
// The server answered: the wait for its answer ends and the last sent bytes are forgotten.
void handle_sim_response(cli* c);
// No answer in time: on the first three runs in the channel's life (no_response_count is never
// reset) the module's last bytes are sent again and the wait restarts; on later runs they are
// forgotten. Timer callback of no_response_timer.
void sim_no_response(cli* c);
