// Serial link to the GSM module's SIM interface: opening and setting up "/dev/ttyS%d", framing
// the module's bytes toward the server, and pumping the server's bytes to the port.
#pragma once

#include <cstdint>
#include <termios.h>

struct cli;

struct uart {
    int fd;      // the open port
    int port;    // the %d of "/dev/ttyS%d"
    struct cli* cli; // owning channel; null until the channel is created
};

constexpr int uart_read_bytes = 512;
constexpr int uart_flush_threshold_bytes = 256;

// Opens and sets up /dev/ttyS<port> and registers it: the record, or null.
[[nodiscard]] uart* uart_create(int port);
void set_uart_bps(uart* u, speed_t speed);
// Socket callback of the port (object: the uart).
void uart_callback(void* obj, int events, int fd);
void handle_uart_callback(uart* u, const uint8_t* data, int len);
void handle_module_msg(cli* c, uint8_t byte, int len);
// len, or -1 ("ooh my god!") when the bytes do not fit.
int mQueueInput(cli* c, const uint8_t* bytes, int len);
// Flush timer callback: sends the module-input buffer as one SIM-data frame.
void net_write(cli* c);
// Pump timer callback: one queued byte to the port.
void uart_write(cli* c);
// Writes one byte through the byte filter: write()'s result, or 0 without a uart.
int send_net_msg(uart* u, const uint8_t* bytes, int len);
