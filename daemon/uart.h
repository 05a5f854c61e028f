// Serial link to the GSM module's SIM interface: opening and setting up "/dev/ttyS%d", framing
// the module's bytes toward the server, and pumping the server's bytes to the port.
#pragma once

#include <cstdint>
#include <termios.h>

struct cli;

struct uart {
    int fd;                     // the open port
    int port;                   // the %d of "/dev/ttyS%d"
    struct cli* cli;            // owning channel; null until the channel is created
    struct timer* reopen_timer; // retries a lost port every second; null until it is first lost
};

constexpr int uart_read_bytes = 512;
constexpr int uart_flush_threshold_bytes = 256;
constexpr uint32_t uart_reopen_interval_ms = 1000;

// Opens and sets up /dev/ttyS<port> and registers it: the record, or null. A port that later
// reports end-of-file, hang-up or a hard error is closed and reopened once a second until it
// can be opened again; fd is -1 meanwhile.
[[nodiscard]] uart* uart_create(int port);
// Raw 8N1 at `speed`, receiver on, modem lines ignored; pending input discarded. Results ignored.
void set_uart_bps(uart* u, speed_t speed);
// Socket callback of the port (object: the uart).
void uart_callback(void* obj, int events, int fd);
// One chunk read from the port: "RST" alone resets the SIM, anything else is module data.
void handle_uart_callback(uart* u, const uint8_t* data, int len);
// One module byte (len 1) into the module-input buffer; the frame leaves 10 ms after the last.
void handle_module_msg(cli* c, uint8_t byte, int len);
// len, or -1 ("ooh my god!") when the bytes do not fit.
int mQueueInput(cli* c, const uint8_t* bytes, int len);
// Flush timer callback: sends the module-input buffer as one SIM-data frame.
void net_write(cli* c);
// Pump timer callback: one queued byte to the port.
void uart_write(cli* c);
// Writes one byte through the byte filter: write()'s result, or 0 without a uart.
int send_net_msg(uart* u, const uint8_t* bytes, int len);
