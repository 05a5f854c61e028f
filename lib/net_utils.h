// Network set-up helpers used by the channels.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// A blocking UDP socket bound to 0.0.0.0 and the low 16 bits of port (0: the system chooses):
// the descriptor, or -1 (logged). The port is the socket's alone: no address reuse is asked for,
// so neither another process nor a second call can bind it beside this one.
[[nodiscard]] int socket_init(int port);

// Whether the Unix socket file at path may be believed: a socket (a symbolic link there is not
// followed and does not count) owned by root or by this process's effective user. False when
// path is null or names nothing. Cheap enough to call before every datagram: one lstat.
[[nodiscard]] bool unix_peer_trusted(const char* path);

// Extra tries that recv_datagram makes while the call fails with EAGAIN. A socket reported
// readable can still come up empty for a moment (a datagram dropped for a bad checksum); a few
// more tries cost nothing next to a turn of the loop.
constexpr int recv_extra_attempts = 5;

// One datagram from fd into buf, with its sender in from (from_len in: its size; out: the
// address length), tried again up to recv_extra_attempts more times while the call fails with
// EAGAIN: recvfrom's result, errno set on -1.
[[nodiscard]] ssize_t recv_datagram(int fd, void* buf, std::size_t len, int flags, sockaddr* from,
                                    socklen_t* from_len);
