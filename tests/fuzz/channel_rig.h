// Two live channels for the daemon-side fuzz targets, made once per process inside the sandbox:
// channel 1 in the serial mode (its port a pty as /dev/ttyS5), channel 2 in the datagram mode,
// both talking to stand-in peers for the server and the modem-control process. The timer
// clock is stepped by hand and only moves forward, so state carries from input to input the
// way it does in a running daemon.
#pragma once

struct cli;

namespace fuzz {

struct channel_rig {
    cli* serial = nullptr;   // channel 1, with a uart
    cli* datagram = nullptr; // channel 2, without
};

// Enters the sandbox and creates the peers and both channels (first call only); aborts when
// they cannot be made.
channel_rig& rig();

// Runs ms milliseconds of the stepped clock, one loop pass a millisecond, then empties the
// peers' sockets and the pty so that nothing fills up over a long run.
void rig_run(int ms);

// Delivers one datagram to channel n's modem-control socket, as the modem-control process
// would; false when it could not be sent.
bool rig_send_modem(int channel, const void* data, unsigned long size);

} // namespace fuzz
