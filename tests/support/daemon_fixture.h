// Shared fixture of the daemon's scenario tests: a clock stepped by hand, the loop driven pass by
// pass, captured log and standard error, and small stand-ins on real sockets for the SIM-bank
// server (UDP) and the modem-control process (Unix datagrams). Tests using it run inside the
// private sandbox, so the ports and /tmp paths are their own.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include "log_capture.h"

struct cli;
struct timer;
struct timer_node;

namespace fixture {

using Bytes = std::vector<uint8_t>;

// The timer module's clock, stepped by hand while an instance lives. Starts at a fixed time of
// day so that expiries are reproducible.
class ManualClock {
  public:
    ManualClock();
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    static void advance_us(int64_t us);
    // Puts the clock at t, such as a reading years after boot.
    static void set_now(const timeval& t);
    // Advances in 1 ms steps, running one loop pass (_app_schedule) after each step, so that
    // timers fire at their own millisecond and socket input is served in between.
    void run_ms(long ms);
    // As run_ms with a coarser step, for long periods (minutes) where 1 ms resolution is not
    // needed.
    void run_ms_coarse(long ms, long step_ms);
    static timeval now();
};

// One loop pass without moving the clock.
void pump();
// The store's replies come on real time while the clock here is stepped by hand: after each pass
// (pump, run_ms) the fixture runs passes until the monitor's store requests are answered, for
// at most the client's own reply wait.
constexpr int settle_margin_ms = 50;
void settle_store();
// Runs passes until the resolver helper's answer is in, for at most wait_ms of real time: true
// when no helper is out any more.
bool settle_resolver(int wait_ms = 5000);

// A decoded server frame.
struct Frame {
    uint32_t magic = 0;
    uint32_t id = 0;
    uint16_t type = 0;
    uint16_t version = 0;
    uint32_t seq = 0;
    uint8_t auth[16] = {};
    Bytes body;
    Bytes raw;
    sockaddr_in from{};
};

// Little-endian helpers for building and checking frames byte by byte.
void put_le32(uint8_t* p, uint32_t v);
void put_le16(uint8_t* p, uint16_t v);
uint32_t get_le32(const uint8_t* p);
uint16_t get_le16(const uint8_t* p);
// A server-to-channel frame: header (magic, id, type, version 2, seq) and body; authenticator
// left zero, since the daemon does not read it. Fields beyond 16 bytes of params go in the body.
Bytes server_frame(uint16_t type, uint32_t id, uint32_t seq, const Bytes& body = {});
std::string hex(const Bytes& bytes);

// The SIM-bank server's side: a UDP socket on 127.0.0.1:port.
class ServerPeer {
  public:
    explicit ServerPeer(int port = 56011);
    ~ServerPeer();
    ServerPeer(const ServerPeer&) = delete;
    ServerPeer& operator=(const ServerPeer&) = delete;
    int fd() const { return fd_; }
    // Next datagram within wait_ms (0: only what is already there).
    bool receive(Frame& frame, int wait_ms = 0);
    // Every datagram already waiting.
    std::vector<Frame> drain();
    // Sends to the address the last frame came from (or to `to`).
    void send(const Bytes& datagram);
    void send_to(const Bytes& datagram, const sockaddr_in& to);
    sockaddr_in last_from{};

  private:
    int fd_ = -1;
};

// The modem-control process's side of channel n: binds "/tmp/.kiv<n>", sends to "/tmp/.kiv_cli<n>".
class ModemPeer {
  public:
    explicit ModemPeer(int channel);
    ~ModemPeer();
    ModemPeer(const ModemPeer&) = delete;
    ModemPeer& operator=(const ModemPeer&) = delete;
    bool receive(std::string& line, int wait_ms = 0); // one datagram, as received
    std::vector<std::string> drain();
    bool send(const std::string& datagram); // as given: add "\n" yourself
  private:
    int channel_;
    int fd_ = -1;
};

// The pending entry of a timer, or null when it is not armed.
const timer_node* pending_entry(const timer* t);
// Milliseconds from the manual clock's now to an entry's expiry (truncated).
long ms_until(const timer_node* entry);

// Unregisters, closes and forgets everything of the daemon's framework state that a test left
// behind: all registrations, all pending timers, the servers the channels resolved.
// Descriptors of channels are closed by release_channel.
void reset_framework();
// Lets pending repeats go out (when a ManualClock is installed), empties the channel's lists,
// closes its descriptors (server socket, modem-control socket, serial port) and unregisters
// them, so that the next test can bind the same ports and paths. The record itself stays
// reachable, as channels do in the daemon.
void release_channel(cli* c);

} // namespace fixture
