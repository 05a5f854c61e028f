/*
 * Brings up the daemon with its peers inside a sandbox, and gives benchmarks the clock, waiting,
 * draining and percentile helpers to measure it. launch takes a Setup and fills a Running with the
 * descriptors and daemon pid that settled_channel and the drain helpers then work on. The peers
 * come up before the daemon, which is spawned last. Pids of started processes collect in one
 * shared list, so stop_children can end them even after launch fails halfway. Reads from the
 * server socket rely on it being non-blocking, with poll doing the waiting.
 */
#include "harness.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "store.h"

namespace harness {

// Monotonic time, so setting the wall clock during a run cannot bend an interval or a deadline. 2
// s and 5 ns give 2000000005.
int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the unslept rest back into ts, so a signal resumes the sleep instead of
    // cutting it short or restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// Children started by this harness; ended by their pids when the harness finishes.
std::vector<pid_t> children;

} // namespace

void stop_children() {
    // Newest first, so the daemon, which launch starts last, is told to end before the peers it
    // talks to.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        ::kill(*it, SIGTERM);
    for (pid_t pid : children) {
        int status = 0;
        // Up to 200 polls of 10 ms, about 2 s for a child. SIGTERM has already gone to the whole
        // list, so the children shut down side by side while this loop waits for one.
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(pid, &status, WNOHANG) != 0) break;
            sleep_ms(10);
        }
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &status, 0);
    }
    children.clear();
}

pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const char* out_path, const char* err_path) {
    int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = sandbox::spawn(sandbox::command(program, args), env, out, err);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    // Only a real pid may enter the list: kill with -1 or 0 would signal far more than one child.
    if (pid > 0) children.push_back(pid);
    return pid;
}

// Returns -1 on failure with errno left for the caller's message. The socket is non-blocking
// because receive_frame calls recvfrom without flags and expects it to return at once.
int server_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(simsrv::default_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return fd;
}

namespace {

// Polls every 10 ms for the path to exist, so 3000 ms means 300 tries. It shows that the program
// got as far as creating the path, nothing more.
bool wait_for_path(const char* path, int ms) {
    struct stat st {};
    for (int waited = 0; waited < ms; waited += 10) {
        if (::stat(path, &st) == 0) return true;
        sleep_ms(10);
    }
    return false;
}

// Enters the sandbox and starts the stand-ins and the daemon. false with a message on failure.
} // namespace

bool launch(const Setup& s, Running* r) {
    std::string why;
    if (!sandbox::enter(&why)) {
        std::fprintf(stderr, "kiv_daemon_bench: sandbox: %s\n", why.c_str());
        return false;
    }
    if (s.mode == serial_mode) {
        for (int n = 1; n <= s.channels; ++n) {
            // Channel n uses tty n + 4, so channel 1 gets number 5. Masters are appended in
            // channel order, and that order is what ties a master to its channel.
            int m = sandbox::open_tty(n + 4);
            if (m < 0) {
                std::fprintf(stderr, "kiv_daemon_bench: pty for channel %d: %s\n", n,
                             std::strerror(errno));
                return false;
            }
            r->masters.push_back(m);
        }
    }
    std::vector<std::string> settings = {
        "TELPORT=" + std::to_string(s.channels), "KIV_SVR=" + s.server,
        "KIV_ID=" + std::to_string(bench_gateway_id), std::string("KIV_KEY=") + bench_key,
        "RMSIM=" + std::to_string(s.mode)};
    std::vector<std::string> store_args = {"-p", store_path};
    store_args.insert(store_args.end(), settings.begin(), settings.end());
    for (int n = 1; n <= s.channels; ++n)
        store_args.push_back("LINE" + std::to_string(n) + "_GSM_STATUS=LOGIN");
    if (s.store != nullptr) {
        std::map<std::string, std::string> values;
        // Starts at 2 to step over "-p" and the path; the entries after them all have the form
        // NAME=VALUE.
        for (std::size_t i = 2; i < store_args.size(); ++i) {
            // Splits at the first equals sign, so a value may itself contain one.
            // LINE1_GSM_STATUS=LOGIN becomes the key LINE1_GSM_STATUS with the value LOGIN.
            const std::size_t equals = store_args[i].find('=');
            values[store_args[i].substr(0, equals)] = store_args[i].substr(equals + 1);
        }
        s.store->replace_all(values);
        if (!s.store->start()) {
            std::fprintf(stderr, "kiv_daemon_bench: the store did not start\n");
            return false;
        }
    } else if (start(s.bindir + "/tools/kiv_store", store_args, {}, "/dev/null", "/tmp/store.err") <
                   0 ||
               !wait_for_path(store_path, 3000)) {
        std::fprintf(stderr, "kiv_daemon_bench: kiv_store did not start\n");
        return false;
    }
    if (s.with_simsrv) {
        if (start(s.bindir + "/tools/kiv_simsrv", {"-k", bench_key}, {}, "/dev/null",
                  "/tmp/simsrv.err") < 0)
            return false;
    } else if ((r->server = server_socket()) < 0) {
        std::fprintf(stderr, "kiv_daemon_bench: cannot bind the server port: %s\n",
                     std::strerror(errno));
        return false;
    }
    std::vector<std::string> modem_args;
    for (int n = 1; n <= s.channels; ++n)
        modem_args.push_back(std::to_string(n));
    // Waits for the path of the highest channel alone, for example /tmp/.kiv4 with four channels.
    if (s.with_modemctl &&
        (start(s.bindir + "/tools/kiv_modemctl", modem_args, {}, "/dev/null", "/tmp/modemctl.err") <
             0 ||
         !wait_for_path(("/tmp/.kiv" + std::to_string(s.channels)).c_str(), 3000))) {
        std::fprintf(stderr, "kiv_daemon_bench: kiv_modemctl did not start\n");
        return false;
    }
    if (!s.option_file.empty()) {
        // The inner scope closes the stream, which flushes the options to disk before the daemon
        // is spawned.
        std::ofstream rc("/tmp/.kiv_modulerc");
        rc << s.option_file;
    }
    // The caller's hook runs with the peers started but no daemon yet; returning false abandons
    // the launch.
    if (s.before_daemon && !s.before_daemon()) return false;
    // The environment carries the same settings, in case the store is not answering yet.
    std::vector<std::string> env = settings;
    env.push_back("HOME=/tmp");
    // KIV_BENCH_WRAP puts a tool in front of the daemon (e.g. "valgrind --tool=callgrind").
    const char* program = std::getenv("KIV_BENCH_PROGRAM");
    std::vector<std::string> argv = sandbox::command(
        program != nullptr && *program != '\0' ? program : s.bindir + "/daemon/kiv_module");
    if (const char* wrap = std::getenv("KIV_BENCH_WRAP")) {
        // Splits on white space only, so quotes do not group words. The words go ahead of the
        // daemon's own arguments, and the pid kept below is then that of the wrapping tool.
        std::istringstream words(wrap);
        std::vector<std::string> front;
        for (std::string w; words >> w;)
            front.push_back(w);
        argv.insert(argv.begin(), front.begin(), front.end());
    }
    int log = -1;
    if (s.log_pipe) {
        int ends[2] = {-1, -1};
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            std::fprintf(stderr, "kiv_daemon_bench: pipe: %s\n", std::strerror(errno));
            return false;
        }
        // Only the read end becomes non-blocking; the two ends have separate status flags, so the
        // daemon's end keeps blocking writes.
        r->log = ends[0];
        (void)::fcntl(r->log, F_SETFL, O_NONBLOCK);
        log = ends[1];
    } else {
        log = ::open(daemon_log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    r->daemon = sandbox::spawn(argv, env, null, log);
    // The parent must drop its copy of the write end, or a reader of the pipe would never see end
    // of file after the daemon exits.
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    if (r->daemon > 0) children.push_back(r->daemon);
    return r->daemon > 0;
}

// WNOHANG gives 0 while the child runs. An ended child is reaped by this call, and later calls get
// -1, which also reads as not alive.
bool alive(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Needs at least one value. Picks the nearest rank without interpolating: with 10 values the
// median is index 0.5 * 9 + 0.5 = 5 and the 99th percentile is index 9, from 9.41 cut down. The
// last field is the maximum.
Percentiles percentiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
    };
    return {at(0.50), at(0.90), at(0.99), v.back()};
}

// Waits in poll until fd is readable or deadline (CLOCK_MONOTONIC ns) passes: true when
// readable. The harness sleeps rather than spins: a spinning reader on the CPU that the
// daemon's wake-up is steered to delays the daemon by whole scheduler slices.
bool wait_readable(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ns();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Rounds up to whole milliseconds: 1500000 ns waits 2 ms. Rounding down would turn the
        // last part of a millisecond into zero timeouts and a busy loop. The return may therefore
        // come up to about 1 ms after the deadline.
        int r = ::poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

// Reads what fd holds until deadline, sleeping between arrivals.
void drain_until(int fd, int64_t deadline) {
    std::array<uint8_t, 1024> buf{};
    // The inner loop ends when read has nothing more, so fd must be non-blocking or the deadline
    // would not hold.
    while (wait_readable(fd, deadline)) {
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
    }
}

// Receives one datagram without waiting; its decoded frame in *f. false when none waits.
bool receive_frame(int fd, simsrv::Frame* f) {
    std::array<uint8_t, 2048> buf{};
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    *f = simsrv::decode(bench_key, buf.data(), static_cast<std::size_t>(n), false);
    // Set after decoding, because the assignment from decode replaces the whole frame.
    f->peer = from;
    return true;
}

void drain_fd(int fd) {
    std::array<uint8_t, 1024> buf{};
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
}

// Lets the daemon settle and learns the first channel's address from its start-up frame; the
// local-port rule gives it should that frame be missed. False (and the daemon's log shown) when
// the daemon did not live through its start.
bool settled_channel(const Running& r, uint32_t id, sockaddr_in* chan) {
    *chan = sockaddr_in{};
    chan->sin_family = AF_INET;
    chan->sin_port = htons(50001);
    chan->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The sleep has to come before the loop below, since receive_frame does not wait for frames
    // still on their way.
    sleep_ms(settle_ms);
    simsrv::Frame f;
    while (receive_frame(r.server, &f)) {
        // Frames of other channels are consumed and dropped here; if several match, the last
        // sender address stays.
        if (f.magic_ok && f.id == id) *chan = f.peer;
    }
    if (alive(r.daemon)) return true;
    std::fprintf(stderr, "kiv_daemon_bench: the daemon ended:\n%s",
                 read_file(daemon_log_path).c_str());
    return false;
}

} // namespace harness
