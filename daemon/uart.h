// Serial link to the GSM module's SIM interface: opening and setting up "/dev/ttyS%d", framing
// the module's bytes toward the server, and pumping the server's bytes to the port.
#pragma once

#include <cstdint>
#include <sys/time.h>
#include <termios.h>

struct cli;

// One serial link. Allocated zeroed by uart_create and never freed.
struct uart {
    int fd;                     // the open port
    int port;                   // the %d of "/dev/ttyS%d"
    int id;                     // the channel's id, for lines before the channel takes the link
    struct cli* cli;            // owning channel; null until the channel is created
    struct timer* reopen_timer; // retries a lost port; null until it is first lost
    // The delay between tries while the port is lost; 0 while it has not been lost since it
    // last stayed up.
    uint32_t retry_ms;
    struct timeval reopened_at; // timer clock at the last reopen
    struct timeval lost_at;     // timer clock at the open, then at the first loss of each run
    bool reopen_logged;         // whether the last reopen has been logged
    bool attach_failed;         // the last open could not set up or watch the port (logged once)
    // Whether the port has opened since start-up. Until it has, the channel's SIM data goes over
    // the modem-control link; from then on it waits in the queue while the port is closed.
    bool opened;
    // The driver answers the auto-configuration request by restarting the port, which leaves
    // the descriptor that asked hung up: the port is opened without the request from then on.
    bool config_hangs;
    // The pump's state: when the last queued byte left (on the timer clock), and whether the
    // channel waits for the shared tick. Kept by uart.cpp.
    struct timeval last_out;
    bool wrote_once;
    bool pumping;
    // The byte filter's state toward the port, 0 to 3. It belongs to the port, not to a SIM
    // session: a reopen of the port and a SIM reset both leave it as it is.
    int filter_state;
};

// The most bytes one read from the port takes, and one write to it gives.
constexpr int uart_read_bytes = 512;
// Module bytes buffered up to this many leave as a frame before the next byte goes in.
constexpr int uart_flush_threshold_bytes = 256;
// The first delay between tries to open a lost port.
constexpr uint32_t uart_reopen_interval_ms = 1000;
// A reopened port that fails again sooner than this after its reopen doubles the delay.
constexpr uint32_t uart_stable_ms = 1000;
constexpr uint32_t uart_retry_max_ms = 60000;

// Opens and sets up /dev/ttyS<port> for the channel whose id is `id` (named in the lines) and
// registers it: the record, or null when no memory is left. A port that cannot be opened yet (a
// device node made later) is tried again as a lost one is, with one line; the channel carries
// its SIM data over the modem-control link until it opens. A port that later reports
// end-of-file, hang-up or a hard error is closed and tried again every second until it opens;
// fd is -1 meanwhile. A reopened port that fails again within uart_stable_ms doubles the delay
// between tries (2, 4 ... up to uart_retry_max_ms); one that stays up that long starts over at a
// second.
[[nodiscard]] uart* uart_create(int port, int id);
// Whether the channel's SIM data goes to this link (queued while the port is closed for a
// reopen): false without a link, or while its port has not opened since start-up.
bool uart_carries_sim(const uart* u);
// Takes the port out of the loop and closes it, for a link that no channel could be made for:
// it has nobody to deliver to. The record stays, with fd -1, and no reopen is tried.
void uart_close(uart* u);
// Raw 8N1 at `speed`, receiver on, modem lines ignored; pending input discarded. 0, or -1 when
// the port refused the settings (what it reports before and the flush are not looked at).
int set_uart_bps(uart* u, speed_t speed);
// The link's state as the status query shows it: "open", "lost" (closed, tried every second),
// "retrying" (closed, backing off after quick failures) or "missing" (closed, and the device
// is not there); its age in seconds at `now` in *for_s.
[[nodiscard]] const char* uart_link_state(const uart* u, const timeval& now, int64_t* for_s);
// Socket callback of the port (object: the uart).
void uart_callback(void* obj, int events, int fd);
// One chunk read from the port: "RST" alone resets the SIM, anything else is module data.
void handle_uart_callback(uart* u, const uint8_t* data, int len);
// One module byte (len 1) into the module-input buffer; the frame leaves 10 ms after the last.
void handle_module_msg(cli* c, uint8_t byte, int len);
// len, or -1 ("ooh my god!") when the bytes do not fit.
int mQueueInput(cli* c, const uint8_t* bytes, int len);
// Flush timer callback: sends the module-input buffer toward the server as one SIM-data frame
// (through send_uart_msg; cli.h tells who talks to whom).
void net_write(cli* c);
// Callback of uart_write_timer, which fires once, just after the channel's creation, and is no
// pump: it hands the channel to the shared pump (uart_pump_kick) and disarms itself.
void uart_write(cli* c);
// Called after bytes were queued for the module (and when a lost port is back): when the last
// byte left at least 1 ms ago the first waiting byte is written at once; the rest follow one
// per tick of one 1 ms tick shared by every channel with bytes waiting, never closer than 1 ms
// apart. With no bytes waiting anywhere no pump timer is pending.
void uart_pump_kick(cli* c);
// Forgets every channel waiting for the pump and disarms its tick. For tests that reset the
// framework between channels.
void uart_pump_clear();
// Writes toward the module, whatever its name says (cli.h tells who talks to whom): one byte
// through the byte filter: write()'s result, or 0 without a uart. A link that no channel owns yet
// writes its bytes as they are and leaves the filter's state alone.
int send_net_msg(uart* u, const uint8_t* bytes, int len);
// Writes len bytes to the port as they are, past the byte filter and without touching its state:
// the filter belongs to the SIM stream out of the queue, and a notice from the modem-control
// process is not part of that stream. Nothing happens without a uart or while the port is closed
// for a reopen (the bytes are lost like any byte then); a failed or short write is logged.
void uart_write_unfiltered(uart* u, const uint8_t* bytes, int len);
