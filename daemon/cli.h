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

constexpr uint32_t frame_magic = 0x43215678;
constexpr uint16_t frame_version = 2;
constexpr std::size_t frame_header_bytes = 32;

// Where a frame's header fields lie, in bytes from its start; multi-byte fields are
// little-endian. The body follows the header.
constexpr int frame_magic_offset = 0;    // frame_magic, 4 bytes
constexpr int frame_id_offset = 4;       // the channel's id, 4 bytes
constexpr int frame_type_offset = 8;     // one of the frame types below, 2 bytes
constexpr int frame_version_offset = 10; // frame_version, 2 bytes
constexpr int frame_seq_offset = 12;     // 4 bytes
constexpr int frame_auth_offset = 16;    // the authenticator, up to the body
constexpr int frame_body_offset = static_cast<int>(frame_header_bytes);
// The set-IMEI and call-limit commands carry their parameters where the other frames carry the
// seq and the authenticator: the IMEI's digits, or the two numbers of the limit (4 bytes each).
constexpr int frame_imei_offset = frame_seq_offset;
constexpr int frame_limit_first_offset = frame_seq_offset;
constexpr int frame_limit_second_offset = frame_auth_offset;
// The answer to a network check is the check itself from its type field on.
constexpr int frame_check_answer_offset = frame_type_offset;
constexpr std::size_t frame_buffer_bytes = 576;
constexpr std::size_t net_receive_buffer_bytes = 1024;
constexpr std::size_t cli_buffer_bytes = 512;
constexpr int default_server_port = 56011;
constexpr int first_local_port = 50000;
constexpr int local_port_step = 100;
constexpr int last_local_port = 60000;

constexpr uint32_t keepalive_interval_ms = 30000;
constexpr uint32_t mstate_interval_ms = 10000;
constexpr uint32_t uart_write_interval_ms = 1;
constexpr uint32_t net_write_interval_ms = 10;
constexpr uint32_t no_response_interval_ms = 400;
constexpr uint32_t local_port_interval_ms = 122000;
constexpr uint32_t resend_interval_ms = 20;
constexpr uint32_t duplicate_window_ms = 2000;
constexpr uint8_t fail_countdown_after_success = 10;
// A server name that did not resolve is asked for again this often, until it does.
constexpr uint32_t server_retry_interval_ms = 30000;
// Frames refused by the strict mode are logged at most this often per channel.
constexpr uint32_t strict_log_interval_ms = 60000;
constexpr std::size_t imei_digits = 15;
// The duplicate list holds at most this many entries; past it the oldest go first. A server
// answers the module's frames, which leave at least 10 ms apart, so its 2 s window holds some
// 200 of them at most; only a flood reaches the bound, and it must not make every frame cost
// a scan of everything it sent.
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
    log_cause_count,
};

// The state of one cause's limit on one channel.
struct log_gate {
    struct cli* owner;
    int cause;
    timer* flush;    // flood_log_interval_ms, repeats while occurrences are being counted
    uint32_t held;   // occurrences since the last line
    uint64_t amount; // what they carried (bytes dropped), in all
};

// Frame types.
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
    int channel;       // 1 to the channel count
    int sock;          // UDP socket toward the server
    int local_port;    // local port of sock
    uint32_t seq;      // sequence number of the next SIM-data frame
    int id;            // id at the server: channel + 100 * KIV_ID
    char* key;         // owned copy of the shared key
    struct uart* uart; // serial link, or null
    struct sockaddr_in server_addr;
    int server_addrlen;       // 0 while the server is unresolved
    timer* keepalive_timer;   // keepalive_interval_ms, keepAlive
    timer* uart_write_timer;  // uart_write_interval_ms, uart_write (serial link only)
    timer* no_response_timer; // no_response_interval_ms, sim_no_response
    timer* local_port_timer;  // local_port_interval_ms, cli_change_local_port
    datalist* msg_list;       // duplicate entries of received SIM-data frames
    datalist* rsmsg_list;     // resend entries of sent SIM-data frames
    Queue queue;              // bytes toward the module, over queue_buf
    std::array<uint8_t, cli_buffer_bytes> queue_buf;
    int mstate;             // module-state code, repeated by mstate_timer
    timer* mstate_timer;    // mstate_interval_ms, mstate_report
    timer* net_write_timer; // net_write_interval_ms, net_write (serial link only)
    std::array<uint8_t, cli_buffer_bytes> in_buf; // module bytes not yet sent
    int in_len;
    std::array<uint8_t, cli_buffer_bytes> last_buf; // module bytes of the last flushed frame
    int last_len;
    int no_response_count;
    struct modem_link* link;  // link to the modem-control process, or null
    struct mmon* mmon;        // module monitor, or null
    uint8_t down;             // 1 while the modem-control process reports the module down
    uint8_t fail_countdown;   // failed sends left before a port change; wraps
    uint32_t strict_dropped;  // server frames refused by the strict mode, in all
    uint32_t strict_unlogged; // of those, refused since the last log line about them
    timer* strict_log_timer; // strict_log_interval_ms, runs while refusals are being reported; made
                             // at the first
    struct timeval
        heard_at; // timer clock at the last frame with the magic from the server; 0: never
    uint8_t duplicates_full; // 1 once the duplicate list reached its bound, until it empties
    std::array<log_gate, log_cause_count> log_gates;
};

// Resend entry: one frame waiting for its repeat.
struct rsmsg {
    cli* owner;
    uint8_t* data; // owned copy of the frame
    int len;
    struct timer* timer; // resend_interval_ms, resend_msg
    int count;           // repeats still to send
};

// Duplicate entry: the seq of a SIM-data frame received within the last duplicate_window_ms.
struct msg {
    uint32_t seq;
    struct timer* timer; // duplicate_window_ms, msg_destory
    cli* owner;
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
int build_frame(const cli* c, uint8_t* buf, uint16_t type, uint32_t seq, const uint8_t* body,
                int body_len);
void startUp(cli* c);
void keepAlive(cli* c);
void report_module_state(cli* c, int code);
void mstate_report(cli* c);
// Sends a call-time report for the number in text (leading white space skipped, base from its
// prefix); a text that does not start with a digit, a sign included, reports 0.
void report_module_called_time(cli* c, const char* text);
void send_uart_msg(cli* c, const uint8_t* bytes, int n);
void simReset(cli* c);
void network_checking(cli* c, const uint8_t* bytes, int n);

// ---- Incoming frames ----

// Socket callback of the channel's UDP socket (object: the cli).
void cli_callback(void* obj, int events, int fd);
void handle_net_msg(cli* c, const uint8_t* frame, int len);
// SIM bytes from the server toward the module: into the queue with a serial link, else as one
// AT+SIMDATA= line, which goes out whole or, when it would not fit the link's datagram, not at
// all (logged).
void forward_sim_data(cli* c, const uint8_t* bytes, int n);
// Bytes into the queue toward the module; those beyond its free room are dropped, with one log
// line for the call (rate-limited, see cli_log_gate).
void queue_msg(cli* c, const uint8_t* bytes, int n);

// Whether the channel's line of this cause may be written now: true for the first occurrence
// and for the first after a second without any; otherwise false, and the occurrence (with its
// amount) is counted into the line that the gate writes at the end of the second. errno is kept.
[[nodiscard]] bool cli_log_gate(cli* c, log_cause cause, uint64_t amount = 0);

// ---- Delivery tracking ----

rsmsg* rsmsg_create(cli* c, const uint8_t* frame, int len, int type, int count);
void resend_msg(rsmsg* entry);
void clean_rsmsg(cli* c);
void clean_all_msg(cli* c);
msg* msg_create(cli* c, uint32_t seq);
// Appends the entry unless its seq is listed (then the entry is destroyed: -1). At the bound
// the oldest entry goes first, logged once until the list empties again.
int push_msg(cli* c, msg* entry);
void msg_destory(msg* entry);
void handle_sim_response(cli* c);
void sim_no_response(cli* c);
