// Network set-up helpers used by the channels.
#pragma once

// A blocking UDP socket bound to 0.0.0.0 and the low 16 bits of port (0: the system chooses):
// the descriptor, or -1 (logged). The port is the socket's alone: no address reuse is asked for,
// so neither another process nor a second call can bind it beside this one.
[[nodiscard]] int socket_init(int port);

// Whether the Unix socket file at path may be believed: a socket (a symbolic link there is not
// followed and does not count) owned by root or by this process's effective user. False when
// path is null or names nothing. Cheap enough to call before every datagram: one lstat.
[[nodiscard]] bool unix_peer_trusted(const char* path);
