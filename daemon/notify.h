// The service manager's notification socket: when NOTIFY_SOCKET names one, the daemon tells it
// that it is ready (once the channels exist), keeps a one-line status current ("4 channels, 3
// up"), brackets a reload, says it is stopping and, when WATCHDOG_USEC asks for it, pings the
// watchdog from the loop, so that a loop that hangs stops the pings and is restarted. Written
// to the socket directly, one datagram per message, never waiting: a message the socket cannot
// take at once is dropped. Without NOTIFY_SOCKET every call does nothing.
#pragma once

#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket; unsets the three,
// so that no child takes them for its own. Call once, before the channels are made.
void notify_init();
// "READY=1" with the status line; after a reload too.
void notify_ready();
// The status line again, sent only when its text changed.
void notify_status();
// "RELOADING=1" with the monotonic clock's reading, before a reload.
void notify_reloading();
// "STOPPING=1".
void notify_stopping();
// The watchdog's ping period in milliseconds (half of WATCHDOG_USEC), 0 when none was asked for.
[[nodiscard]] uint32_t notify_watchdog_ms();
// Closes the socket and stops the pings. For tests.
void notify_close();
