// Harness of the end-to-end suite: the real kiv_module binary started as a child process inside
// a sandbox of the scenario's own, with the stand-in SIM-bank server, modem-control process,
// configuration store and serial ports run in the test process and driven by one poll loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modemctl.h"
#include "simsrv.h"
#include "store.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

// What the scenarios wait for and look at, shared rather than copied into each of them. The
// daemon's own numbers are written as its manual gives them, not taken from its headers, so that
// a changed constant in the code shows as a failing scenario.
// How long a scenario waits for the daemon's start-up, and for an answer to what it sent.
constexpr int start_wait_ms = 5000;
constexpr int reply_wait_ms = 3000;
// The daemon's control socket.
constexpr const char* control_path = "/run/kiv_module/control";
// Frame types on the server link.
constexpr uint16_t type_keepalive = 1;
constexpr uint16_t type_startup = 3;
constexpr uint16_t type_idle = 20;
constexpr uint16_t type_busy = 21;
constexpr uint16_t type_logout = 30;
constexpr uint16_t type_login = 31;
constexpr uint16_t type_module_reboot = 40;
constexpr uint16_t type_module_expiry = 41;
constexpr uint16_t type_sim_reset = 50;
constexpr uint16_t type_machine_reboot = 60;
constexpr uint16_t type_call_time = 70;
constexpr uint16_t type_network_check = 100;
// The store client's reply wait and the back-off after a reply that did not come.
constexpr int store_wait_ms = 250;
constexpr int store_backoff_ms = 5000;
// A server name that did not resolve is asked again this often; a lookup helper still out then
// is killed.
constexpr int server_retry_ms = 30000;

// Milliseconds of a monotonic clock.
int64_t now_ms();

// Runs body in a child that entered a sandbox of its own (private /tmp, /dev, loopback,
// /etc/hosts). Failures inside show up in the test's output as they happen; the calling test
// fails when any did, and is skipped when no sandbox can be made.
void run_scenario(const std::function<void()>& body);

// A started kiv_module with its standard output and error on a pipe.
class Daemon {
  public:
    Daemon() = default;
    // SIGTERM, then SIGKILL if it is still there after two seconds; always reaped.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the binary with args and the extra environment entries ("NAME=value"); HOME is
    // /tmp, and the channel settings are taken out of the inherited environment first.
    [[nodiscard]] bool start(const std::vector<std::string>& args,
                             const std::vector<std::string>& env);
    // The pipe's read end (non-blocking), -1 before start or once it ended.
    int fd() const { return fd_; }
    // Appends whatever the pipe holds now to log().
    void read_available();
    // While paused, the pipe is neither read nor waited on: a log reader that stopped.
    void pause_reading(bool paused) { paused_ = paused; }
    bool reading() const { return fd_ >= 0 && !paused_; }
    // The daemon's process id, -1 before start.
    int pid() const { return pid_; }
    const std::string& log() const { return log_; }
    // True while the process has not ended; reaps it when it has.
    bool running();
    // Waits up to wait_ms for the end of the process: its wait status, or -1 if it runs on.
    int wait_exit(int wait_ms);
    // Ends the process (SIGTERM, then SIGKILL) and reaps it: its wait status.
    int stop();

  private:
    int pid_ = -1;
    int fd_ = -1;
    int status_ = -1;
    bool paused_ = false;
    std::string log_;
};

// One datagram seen by the server, with the time it arrived.
struct Seen {
    simsrv::Frame frame;
    int64_t at_ms;
    std::size_t index;     // position among all datagrams the server received
    uint16_t port() const; // the sender's (or destination's) UDP port
};

// One line the daemon sent to the modem-control stand-in.
struct Line {
    int channel;
    std::string text;
    int64_t at_ms;
};

using FramePred = std::function<bool(const simsrv::Frame&)>;

// The environment entries that make the daemon gateway 7 on the server at 127.0.0.1, signing
// with key, followed by extra.
std::vector<std::string> env_settings(const std::string& key,
                                      const std::vector<std::string>& extra = {});

// A frame from the daemon of the given type and channel id.
FramePred incoming(uint16_t type, uint32_t id);

class Rig {
  public:
    explicit Rig(std::string key);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    simsrv::Server server;
    modemctl::Link link;
    Daemon daemon;
    std::unique_ptr<kiv_tools::Store> store;

    // Each of these fails the current test when it cannot be set up.
    [[nodiscard]] bool start_server(uint16_t port = simsrv::default_port);
    [[nodiscard]] bool open_link(const std::vector<int>& channels);
    // A pty linked as /dev/ttyS<index>; the test keeps the slave side open as well, so the
    // master never reads as hung up while the daemon has not opened the port yet.
    [[nodiscard]] bool open_tty(int index);
    // Closes the pty of index (the daemon's port then hangs up) and forgets its bytes.
    void close_tty(int index);
    int tty(int index) const;
    [[nodiscard]] bool start_store(const std::map<std::string, std::string>& settings);
    [[nodiscard]] bool start_daemon(const std::vector<std::string>& args,
                                    const std::vector<std::string>& env = {});

    // Serves every peer for at most wait_ms, returning as soon as done() holds: done()'s value.
    bool pump_until(int wait_ms, const std::function<bool()>& done);
    void pump(int wait_ms) {
        (void)pump_until(wait_ms, [] { return false; });
    }

    // Frames from the daemon (incoming at the server), in arrival order.
    std::vector<Seen> frames(const FramePred& pred, std::size_t from = 0) const;
    std::size_t frame_count() const { return seen_.size(); }
    // Waits for a frame matching pred at or after index from.
    std::optional<Seen> wait_frame(const FramePred& pred, int wait_ms, std::size_t from = 0);
    // Waits for the line on channel at or after index from.
    std::optional<Line> wait_line(int channel, const std::string& text, int wait_ms,
                                  std::size_t from = 0);
    std::size_t line_count() const { return lines_.size(); }
    const std::vector<Line>& lines() const { return lines_; }
    std::vector<std::string> lines_of(int channel, std::size_t from = 0) const;
    bool wait_log(const std::string& needle, int wait_ms);
    // Waits up to wait_ms for quiet_ms in which no frame, line or port byte arrived: true once
    // it was that quiet.
    bool wait_quiet(int quiet_ms, int wait_ms);
    int log_count(const std::string& needle) const;
    // Bytes read from the pty of index so far; clear_tty forgets them.
    const Bytes& tty_bytes(int index);
    void clear_tty(int index) { tty_in_[index].clear(); }
    bool wait_tty(int index, const Bytes& wanted, int wait_ms);
    // Writes bytes to the pty master of index (the module's side).
    bool write_tty(int index, const Bytes& bytes);

    // What happened, for failure messages: the daemon's log, the frames and the lines.
    std::string dump() const;

  private:
    void read_ttys();

    std::vector<Seen> seen_;
    std::vector<Line> lines_;
    std::map<int, int> masters_;
    std::map<int, int> slaves_;
    std::map<int, Bytes> tty_in_;
};

// Bytes of a hex text; the test fails on a bad text.
Bytes hex(const std::string& text);
// True when needle appears in hay as a contiguous run.
bool contains(const Bytes& hay, const Bytes& needle);

// A UDP socket bound to port without SO_REUSEADDR, so that the daemon cannot bind it: the
// descriptor, or -1.
int hold_port(uint16_t port);

} // namespace e2e
