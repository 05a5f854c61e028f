// Live channels for the daemon-side fuzz targets, made once per process inside the sandbox:
// channel 1 in the serial mode (its port a pty as /dev/ttyS5), channel 2 in the datagram mode,
// both talking to stand-in peers for the server and the modem-control process, and channel 3
// in the datagram mode with a server name that never resolves. The timer clock is stepped by
// hand and only moves forward, so state carries from input to input the way it does in a
// running daemon.
#pragma once

#include <cstddef>
#include <netinet/in.h>
#include <string>
#include <vector>

struct cli;

namespace fuzz {

struct channel_rig {
    cli* serial = nullptr;     // channel 1, with a uart
    cli* datagram = nullptr;   // channel 2, without
    cli* unresolved = nullptr; // channel 3, still waiting for its server's name
};

// Where a datagram toward a channel comes from.
enum class source {
    server,        // the server's address and port
    other_address, // another address of the machine, the server's port
    other_port,    // the server's address, another port
};

// Enters the sandbox and creates the peers and the channels (first call only); aborts when
// they cannot be made.
channel_rig& rig();

// Runs ms milliseconds of the stepped clock, one loop pass a millisecond, then empties the
// peers' sockets and the pty so that nothing fills up over a long run.
void rig_run(int ms);
// As rig_run in coarser steps, for the seconds that back-offs and retries take.
void rig_run_coarse(int ms, int step_ms);

// Empties the peers' sockets and the pty; the number of datagrams that were waiting at the
// server and modem-control stand-ins.
int rig_drain();

// Delivers one datagram to channel n's modem-control socket, as the modem-control process
// would; false when it could not be sent.
bool rig_send_modem(int channel, const void* data, unsigned long size);

// The datagrams waiting at channel n's modem-control stand-in, taken.
std::vector<std::string> rig_modem_words(int channel);

// Sends one datagram to the channel's current local port from the given source; false when
// it could not be sent.
bool rig_send_server(const cli* c, source from, const void* data, std::size_t size);

// The pty master of the serial channel, or -1 while it is hung up.
int rig_tty();
// Closes the master, so the port reads as hung up; hang_up(false) gives the port a new master
// (and /dev/ttyS5 its link) again.
void rig_hang_up(bool down);
// Removes /dev/ttyS5 (true) or links it to the current master's slave again (false), so that a
// reopen fails or succeeds.
void rig_port_missing(bool missing);

} // namespace fuzz
