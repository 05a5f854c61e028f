// What the daemon benchmarks share: a sandbox with the stand-in peers and the daemon started
// in it, the children ended at the end, and the readers and figures every scenario uses.
#pragma once

#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "simsrv.h"

namespace kiv_tools {
class Store;
}

namespace harness {

constexpr const char* bench_key = "bench-key-0123456789";
constexpr int bench_gateway_id = 7;
constexpr int serial_mode = 0;
constexpr int datagram_mode = 2;
constexpr int settle_ms = 3000;
// The daemon's gap after the module's last byte before its bytes leave as a frame.
constexpr int quiet_gap_ms = 10;
constexpr const char* store_path = "/tmp/.syscfg-server";
constexpr const char* daemon_log_path = "/tmp/daemon.log";

// Nanoseconds of CLOCK_MONOTONIC.
int64_t now_ns();
void sleep_ms(int ms);
// The whole file, empty when it cannot be read.
std::string read_file(const std::string& path);

// Starts program in the sandbox with its output in the two files; the child is ended by
// stop_children. Its pid, or -1.
pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const char* out_path, const char* err_path);
// Ends every child started here (SIGTERM, then SIGKILL after 2 s) and reaps it.
void stop_children();

struct Setup {
    std::string bindir;
    int mode = serial_mode;
    int channels = 4;
    bool with_simsrv = true; // false: the harness itself is the server
    // Null: the kiv_store tool answers. Otherwise this store, of the harness's own process,
    // is given the settings and started, so that the scenario can turn its knobs.
    kiv_tools::Store* store = nullptr;
    // false: no kiv_modemctl; the scenario binds the modem-control sockets itself.
    bool with_modemctl = true;
    // KIV_SVR as the store and the environment give it.
    std::string server = "127.0.0.1";
    // true: the daemon's standard error is a pipe whose read end is Running::log (a reader
    // the scenario may stop); false: the file daemon_log_path.
    bool log_pipe = false;
    // Written to $HOME/.kiv_modulerc before the daemon starts, when not empty.
    std::string option_file;
    // Run after the peers are up and before the daemon starts; false ends the launch.
    std::function<bool()> before_daemon;
};

struct Running {
    pid_t daemon = -1;
    int server = -1;          // the harness's own server socket (when with_simsrv is false)
    std::vector<int> masters; // pty master of channel n at index n - 1 (serial mode)
    int log = -1;             // read end of the daemon's standard error (Setup::log_pipe)
};

// A UDP socket bound to the server's default port on the loopback (non-blocking), or -1.
int server_socket();
// Enters the sandbox and starts the stand-ins and the daemon. false with a message on failure.
bool launch(const Setup& s, Running* r);
// Whether pid runs on (it is reaped when it has ended).
bool alive(pid_t pid);

struct Percentiles {
    double p50;
    double p90;
    double p99;
    double max;
};
// Of a sample that is not empty.
Percentiles percentiles(std::vector<double> v);

// Waits in poll until fd is readable or deadline (now_ns) passes: true when readable.
bool wait_readable(int fd, int64_t deadline);
// Reads what fd holds until deadline, sleeping between arrivals.
void drain_until(int fd, int64_t deadline);
// Receives one datagram without waiting; its decoded frame in *f. false when none waits.
bool receive_frame(int fd, simsrv::Frame* f);
// Reads what fd holds now.
void drain_fd(int fd);

// Lets the daemon settle and learns the address of channel id from its start-up frame; the
// local-port rule gives it should that frame be missed. False (and the daemon's log shown) when
// the daemon did not live through its start.
bool settled_channel(const Running& r, uint32_t id, sockaddr_in* chan);

} // namespace harness
