// Network set-up helpers used by the channels.
#pragma once

// A blocking UDP socket bound to 0.0.0.0 and the low 16 bits of port (0: the system chooses),
// with SO_REUSEADDR: the descriptor, or -1 (logged).
[[nodiscard]] int socket_init(int port);
