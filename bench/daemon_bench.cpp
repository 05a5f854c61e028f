// kiv_daemon_bench: runs the real daemon against the stand-in peers inside a private sandbox
// (own mount and network namespace, tmpfs /tmp, fresh devpts, loopback up) and measures it
// from outside: CPU share, wake-ups and wait calls while idle, RSS, the bytes moved and their
// CPU cost with every channel's queue kept full, and the relay latency of SIM data in both
// directions. Prints "name=value" lines that bench/run.sh turns into its table.
//
//   kiv_daemon_bench idle BINDIR serial|datagram CHANNELS SECONDS
//   kiv_daemon_bench busy BINDIR CHANNELS SECONDS
//   kiv_daemon_bench latency BINDIR CHANNELS EXCHANGES
//   kiv_daemon_bench kernel BINDIR EXCHANGES     (the same kernel paths without the daemon)
//   kiv_daemon_bench flood BINDIR RATE SECONDS   (SIM-data frames from the server's address)
//   kiv_daemon_bench modem-flood BINDIR SECONDS  (lines from the modem-control side, unpaced)
//   kiv_daemon_bench stall BINDIR PEER SECONDS   (32 channels probed while one peer stalls)
//   kiv_daemon_bench memory BINDIR serial|datagram CHANNELS   (private dirty memory, settled)
//   kiv_daemon_bench cost BINDIR UNIT callgrind|perf|strace SECONDS
//                       (instructions or system calls per unit: busy-byte, server-frame,
//                        module-frame, keepalive, monitor-poll; files in KIV_BENCH_COST_DIR)
//
// BINDIR is the build directory that holds daemon/kiv_module and tools/kiv_*. KIV_BENCH_PROGRAM
// names another program to run in the daemon's place with the same settings (the floor
// program bench/floor.cpp, or a daemon built from other sources).
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "sandbox.h"
#include "simsrv.h"
#include "stall.h"

using namespace harness;

namespace {
// CPU time of pid in clock ticks (utime + stime of /proc/PID/stat).
long long stat_ticks(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields after the command: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// Time on CPU in nanoseconds (first field of /proc/PID/schedstat), or -1.
long long schedstat_ns(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    if (text.empty()) return -1;
    return std::atoll(text.c_str());
}

long kib_field(const std::string& text, const char* name) {
    std::size_t at = text.find(name);
    if (at == std::string::npos) return -1;
    return std::atol(text.c_str() + at + std::strlen(name));
}

// Voluntary context switches of pid: each one is a sleep that a wake-up ended.
long long voluntary_switches(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
    std::size_t at = text.find("\nvoluntary_ctxt_switches:");
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + std::strlen("\nvoluntary_ctxt_switches:"));
}

int count_pty_fds(pid_t pid) {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        std::array<char, 256> target{};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (n > 0 && std::strncmp(target.data(), "/dev/pts/", 9) == 0) ++count;
    }
    return count;
}

// Runs a command and returns what it wrote on stdout and stderr.
std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr)
        out += buf.data();
    ::pclose(p);
    return out;
}

// Wait calls of pid over `seconds` (poll, ppoll, epoll_wait and epoll_pwait), counted by perf's
// syscall tracepoints; strace's summary when perf cannot count them.
bool count_waits(pid_t pid, int seconds, long long* all, long long* epolls, std::string* tool) {
    std::string p = std::to_string(pid);
    std::string out =
        capture("perf stat -x, -e syscalls:sys_enter_poll -e syscalls:sys_enter_ppoll -e "
                "syscalls:sys_enter_epoll_wait -e syscalls:sys_enter_epoll_pwait -p " +
                p + " -- sleep " + std::to_string(seconds));
    std::istringstream lines(out);
    std::vector<long long> counts;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("syscalls:sys_enter_") == std::string::npos) continue;
        char* end = nullptr;
        long long v = std::strtoll(line.c_str(), &end, 10);
        // "<not counted>": the task never ran in the interval, so it made no call. Anything
        // else unreadable ("<not supported>") leaves the count to strace below.
        if (end != line.c_str())
            counts.push_back(v);
        else if (line.rfind("<not counted>", 0) == 0)
            counts.push_back(0);
    }
    if (counts.size() == 4) {
        *all = counts[0] + counts[1] + counts[2] + counts[3];
        *epolls = counts[2] + counts[3];
        *tool = "perf";
        return true;
    }
    out = capture("timeout -s INT " + std::to_string(seconds) +
                  " strace -f -c -e trace=poll,ppoll,epoll_wait,epoll_pwait -p " + p);
    std::istringstream slines(out);
    long long total = 0;
    for (std::string line; std::getline(slines, line);) {
        std::istringstream w(line);
        std::vector<std::string> cols;
        for (std::string c; w >> c;)
            cols.push_back(c);
        if (cols.size() >= 5 && (cols.back() == "poll" || cols.back() == "ppoll" ||
                                 cols.back() == "epoll_wait" || cols.back() == "epoll_pwait"))
            total += std::atoll(cols[3].c_str());
    }
    *all = total;
    *epolls = -1;
    *tool = "strace";
    return total > 0;
}

int run_idle(const Setup& s, int seconds) {
    Running r;
    if (!launch(s, &r)) return 1;
    sleep_ms(settle_ms);
    if (!alive(r.daemon)) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended during start-up:\n%s",
                     read_file(daemon_log_path).c_str());
        return 1;
    }
    const char* mode = s.mode == serial_mode ? "serial" : "datagram";
    std::printf("mode=%s channels=%d\n", mode, s.channels);
    std::printf("pty_fds=%d\n", count_pty_fds(r.daemon));

    // CPU without any tracer attached.
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long long t0 = stat_ticks(r.daemon);
    const long long s0 = schedstat_ns(r.daemon);
    const long long v0 = voluntary_switches(r.daemon);
    const int64_t w0 = now_ns();
    sleep_ms(seconds * 1000);
    const long long t1 = stat_ticks(r.daemon);
    const long long s1 = schedstat_ns(r.daemon);
    const long long v1 = voluntary_switches(r.daemon);
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    if (v0 >= 0 && v1 >= 0)
        std::printf("wakeups_per_s=%.1f\n", static_cast<double>(v1 - v0) / wall);
    std::printf("cpu_pct=%.3f\n",
                100.0 * static_cast<double>(t1 - t0) / static_cast<double>(hz) / wall);
    if (s0 >= 0 && s1 >= 0)
        std::printf("cpu_sched_pct=%.3f\n", 100.0 * static_cast<double>(s1 - s0) / 1e9 / wall);

    std::string status = read_file("/proc/" + std::to_string(r.daemon) + "/status");
    std::string rollup = read_file("/proc/" + std::to_string(r.daemon) + "/smaps_rollup");
    std::printf("vmrss_kib=%ld\n", kib_field(status, "VmRSS:"));
    std::printf("rss_kib=%ld\n", kib_field(rollup, "\nRss:"));
    std::printf("pss_kib=%ld\n", kib_field(rollup, "\nPss:"));
    std::printf("private_kib=%ld\n",
                kib_field(rollup, "\nPrivate_Clean:") + kib_field(rollup, "\nPrivate_Dirty:"));

    // Wait calls, in a second interval with the counter attached.
    long long all = 0;
    long long epolls = 0;
    std::string tool;
    if (count_waits(r.daemon, seconds, &all, &epolls, &tool)) {
        std::printf("wait_tool=%s\n", tool.c_str());
        std::printf("waits_per_s=%.1f\n", static_cast<double>(all) / seconds);
        if (epolls >= 0) {
            std::printf("epoll_waits_per_s=%.1f\n", static_cast<double>(epolls) / seconds);
            std::printf("poll_waits_per_s=%.1f\n", static_cast<double>(all - epolls) / seconds);
        }
    }
    // Where the time goes, when asked: a sampled profile of the daemon over one more interval.
    if (const char* profile = std::getenv("KIV_BENCH_PROFILE")) {
        (void)capture("perf record -q -F 1999 -g -o " + std::string(profile) + " -p " +
                      std::to_string(r.daemon) + " -- sleep " + std::to_string(seconds));
        std::printf("profile=%s\n", profile);
    }
    std::printf("daemon_alive=%d\n", alive(r.daemon) ? 1 : 0);
    std::string log = read_file(daemon_log_path);
    std::printf("daemon_log_lines=%ld\n",
                static_cast<long>(std::count(log.begin(), log.end(), '\n')));
    // The sandbox's /tmp goes with it; the log can be seen on standard error instead.
    if (std::getenv("KIV_BENCH_SHOW_LOG") != nullptr) std::fputs(log.c_str(), stderr);
    stop_children();
    return 0;
}

// ---- Latency: the harness is the server ----

// The daemon's side of each exchange, from its own system calls: perf records, on the
// harness's clock (CLOCK_MONOTONIC), when the daemon received a datagram, wrote to and read
// from channel 1's tty, and sent a datagram. Splits each sample into the daemon's part and the
// kernel's delivery through the pty.
struct Trace {
    pid_t perf = -1;
    std::string data = "/tmp/bench-trace.data";
    bool ready = false;
};

// The daemon's descriptor for the pty slave behind master, or -1.
int daemon_tty_fd(pid_t pid, int master) {
    const char* slave = ::ptsname(master);
    if (slave == nullptr) return -1;
    for (int fd = 0; fd < 1024; ++fd) {
        std::array<char, 256> target{};
        std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
        if (n > 0 && std::strcmp(target.data(), slave) == 0) return fd;
    }
    return -1;
}

void trace_start(Trace* t, pid_t daemon, int tty_fd) {
    if (const char* keep = std::getenv("KIV_BENCH_TRACE")) t->data = keep;
    if (tty_fd < 0 || capture("perf list syscalls:sys_enter_sendto").find("sys_enter_sendto") ==
                          std::string::npos)
        return;
    std::string fd = std::to_string(tty_fd);
    std::vector<std::string> argv = {"perf",
                                     "record",
                                     "-q",
                                     "-k",
                                     "CLOCK_MONOTONIC",
                                     "-o",
                                     t->data,
                                     "-e",
                                     "syscalls:sys_exit_recvfrom",
                                     "--filter",
                                     "ret > 0",
                                     "-e",
                                     "syscalls:sys_enter_write",
                                     "--filter",
                                     "fd == " + fd,
                                     "-e",
                                     "syscalls:sys_enter_read",
                                     "--filter",
                                     "fd == " + fd,
                                     "-e",
                                     "syscalls:sys_enter_sendto",
                                     "-e",
                                     "syscalls:sys_exit_poll",
                                     "-p",
                                     std::to_string(daemon)};
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    t->perf = sandbox::spawn(argv, {}, null, null);
    if (null >= 0) ::close(null);
    sleep_ms(1000); // perf attaches before the first exchange
}

// Events by kind, in time order (ns, CLOCK_MONOTONIC).
struct Events {
    std::vector<int64_t> recv, write, read, send;
};

Events trace_stop(Trace* t) {
    Events e;
    if (t->perf <= 0) return e;
    ::kill(t->perf, SIGINT);
    (void)::waitpid(t->perf, nullptr, 0);
    std::string out = capture("perf script --ns -F time,event -i " + t->data);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        double secs = std::atof(line.c_str());
        auto ns = static_cast<int64_t>(secs * 1e9 + 0.5);
        if (line.find("sys_exit_recvfrom") != std::string::npos)
            e.recv.push_back(ns);
        else if (line.find("sys_enter_write") != std::string::npos)
            e.write.push_back(ns);
        else if (line.find("sys_enter_read") != std::string::npos)
            e.read.push_back(ns);
        else if (line.find("sys_enter_sendto") != std::string::npos)
            e.send.push_back(ns);
    }
    for (auto* v : {&e.recv, &e.write, &e.read, &e.send})
        std::sort(v->begin(), v->end());
    t->ready = !e.recv.empty() || !e.read.empty();
    return e;
}

// First event at or after t, or -1.
int64_t first_after(const std::vector<int64_t>& v, int64_t t) {
    auto it = std::lower_bound(v.begin(), v.end(), t);
    return it == v.end() ? -1 : *it;
}

void print_split(const char* name, const std::vector<double>& v) {
    if (v.empty()) return;
    Percentiles p = percentiles(v);
    std::printf("%s_p50_ms=%.3f %s_p90_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f\n", name, p.p50, name,
                p.p90, name, p.p99, name, p.max);
}

int run_latency(const Setup& s, int exchanges) {
    Running r;
    Setup own = s;
    own.with_simsrv = false;
    own.mode = serial_mode;
    if (!launch(own, &r)) return 1;
    const int srv = r.server;
    const uint32_t id = 1 + 100 * bench_gateway_id;
    sockaddr_in chan{};
    if (!settled_channel(r, id, &chan)) return 1;
    simsrv::Frame f;
    const int master = r.masters[0];
    drain_fd(master);
    Trace trace;
    trace_start(&trace, r.daemon, daemon_tty_fd(r.daemon, master));
    // Harness times of each kept sample: (t0, t1) per direction.
    std::vector<std::pair<int64_t, int64_t>> stamps_a, stamps_b;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause_us(3000, 9000);
    const simsrv::Bytes sim_body = {0xA0, 0xA4, 0x00, 0x00};

    // (a) Server to module: frame sent to the first byte read on the pty master.
    std::vector<double> to_module;
    uint32_t seq = 1000;
    int lost_a = 0;
    for (int i = 0; i < exchanges; ++i) {
        usleep(static_cast<useconds_t>(pause_us(rng)));
        drain_fd(master);
        while (receive_frame(srv, &f)) {
        }
        simsrv::Bytes frame =
            simsrv::build_frame(bench_key, id, simsrv::TYPE_SIM_DATA, seq++, sim_body);
        const int64_t t0 = now_ns();
        (void)::sendto(srv, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&chan),
                       sizeof chan);
        uint8_t byte = 0;
        int64_t t1 = -1;
        while (wait_readable(master, t0 + 100000000)) {
            if (::read(master, &byte, 1) == 1) {
                t1 = now_ns();
                break;
            }
        }
        if (t1 < 0) {
            ++lost_a;
            continue;
        }
        to_module.push_back(static_cast<double>(t1 - t0) / 1e6);
        stamps_a.emplace_back(t0, t1);
        // Let the rest of the answer reach the port (one byte per pump tick).
        drain_until(master, now_ns() + 8000000);
    }

    // (b) Module to server: last byte written on the master to the SIM-data frame at the server.
    std::vector<double> to_server;
    int lost_b = 0;
    const std::array<uint8_t, 8> module_bytes = {0xA0, 0xC0, 0x00, 0x00, 0x1A, 0x90, 0x00, 0x21};
    uint32_t last_seq = 0;
    bool have_seq = false;
    for (int i = 0; i < exchanges; ++i) {
        usleep(static_cast<useconds_t>(pause_us(rng)));
        // The previous frame's repeat follows 20 ms after it; wait it out before writing.
        usleep(21000);
        while (receive_frame(srv, &f)) {
            if (f.type == simsrv::TYPE_SIM_DATA && f.id == id) {
                last_seq = f.seq;
                have_seq = true;
            }
        }
        drain_fd(master);
        if (::write(master, module_bytes.data(), module_bytes.size()) !=
            static_cast<ssize_t>(module_bytes.size())) {
            ++lost_b;
            continue;
        }
        const int64_t t0 = now_ns();
        int64_t t1 = -1;
        while (wait_readable(srv, t0 + 200000000)) {
            if (receive_frame(srv, &f) && f.magic_ok && f.id == id &&
                f.type == simsrv::TYPE_SIM_DATA && (!have_seq || f.seq != last_seq)) {
                t1 = now_ns();
                last_seq = f.seq;
                have_seq = true;
                break;
            }
        }
        if (t1 < 0) {
            ++lost_b;
            continue;
        }
        to_server.push_back(static_cast<double>(t1 - t0) / 1e6 - quiet_gap_ms);
        stamps_b.emplace_back(t0, t1);
    }

    std::printf("latency_channels=%d exchanges=%d\n", s.channels, exchanges);
    if (!to_module.empty()) {
        Percentiles p = percentiles(to_module);
        std::printf("to_module_n=%zu to_module_lost=%d to_module_p50_ms=%.3f to_module_p99_ms=%.3f "
                    "to_module_max_ms=%.3f to_module_p90_ms=%.3f\n",
                    to_module.size(), lost_a, p.p50, p.p99, p.max, p.p90);
    }
    if (!to_server.empty()) {
        Percentiles p = percentiles(to_server);
        std::printf("to_server_n=%zu to_server_lost=%d to_server_p50_ms=%.3f to_server_p99_ms=%.3f "
                    "to_server_max_ms=%.3f to_server_p90_ms=%.3f\n",
                    to_server.size(), lost_b, p.p50, p.p99, p.max, p.p90);
    }
    // Toward the module: frame sent -> the daemon's receive (UDP delivery and the daemon's
    // wake-up), the receive -> its write to the tty (the daemon's queue and pump), then the
    // write -> first byte at the master (the pty). Toward the server: master write ->
    // daemon's read (the pty), then the read -> the daemon's send, less the quiet gap.
    Events ev = trace_stop(&trace);
    if (trace.ready) {
        std::vector<double> a_wake, a_daemon, a_pty, b_pty, b_daemon;
        for (auto [t0, t1] : stamps_a) {
            int64_t rv = first_after(ev.recv, t0);
            int64_t w = rv < 0 ? -1 : first_after(ev.write, rv);
            if (rv < 0 || w < 0 || w > t1) continue;
            a_wake.push_back(static_cast<double>(rv - t0) / 1e6);
            a_daemon.push_back(static_cast<double>(w - rv) / 1e6);
            a_pty.push_back(static_cast<double>(t1 - w) / 1e6);
        }
        for (auto [t0, t1] : stamps_b) {
            int64_t rd = first_after(ev.read, t0);
            int64_t sd = rd < 0 ? -1 : first_after(ev.send, rd);
            if (rd < 0 || sd < 0 || sd > t1) continue;
            b_pty.push_back(static_cast<double>(rd - t0) / 1e6);
            b_daemon.push_back(static_cast<double>(sd - rd) / 1e6 - quiet_gap_ms);
        }
        print_split("to_module_udp", a_wake);
        print_split("to_module_daemon", a_daemon);
        print_split("to_module_pty", a_pty);
        print_split("to_server_pty", b_pty);
        print_split("to_server_daemon", b_daemon);
    }
    if (const char* dump = std::getenv("KIV_BENCH_SAMPLES")) {
        std::ofstream out(dump);
        for (auto [t0, t1] : stamps_a)
            out << "to_module " << t0 << " " << t1 << "\n";
        for (auto [t0, t1] : stamps_b)
            out << "to_server " << t0 << " " << t1 << "\n";
    }
    ::close(srv);
    stop_children();
    return 0;
}

// The kernel's own share of those paths, without the daemon: one byte written on a pty's slave
// to its arrival at the master and back, and a datagram over the loopback. Readers wait in
// poll, as above.

int run_floor(int exchanges) {
    std::string why;
    if (!sandbox::enter(&why)) {
        std::fprintf(stderr, "kiv_daemon_bench: sandbox: %s\n", why.c_str());
        return 1;
    }
    int master = sandbox::open_tty(4);
    int slave = ::open("/dev/ttyS4", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || slave < 0) return 1;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int b = server_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(simsrv::default_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> to_master, to_slave, udp;
    auto arrival = [](int fd, int64_t t0) {
        std::array<uint8_t, 64> buf{};
        while (wait_readable(fd, t0 + 100000000)) {
            if (::read(fd, buf.data(), buf.size()) > 0)
                return static_cast<double>(now_ns() - t0) / 1e6;
        }
        return -1.0;
    };
    std::mt19937 rng(4321);
    std::uniform_int_distribution<int> pause_us(3000, 9000);
    const uint8_t byte = 0x41;
    for (int i = 0; i < exchanges; ++i) {
        usleep(static_cast<useconds_t>(pause_us(rng)));
        int64_t t0 = now_ns();
        if (::write(slave, &byte, 1) == 1) to_master.push_back(arrival(master, t0));
        t0 = now_ns();
        if (::write(master, &byte, 1) == 1) to_slave.push_back(arrival(slave, t0));
        t0 = now_ns();
        if (::sendto(a, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1)
            udp.push_back(arrival(b, t0));
    }
    // A sleeping peer: a child that waits in poll on the slave (wait_ms -1: without limit, 1: in
    // 1 ms steps as the daemon's loop does) and echoes each byte back. Its wake-up from the
    // wait is what separates this from the figures above.
    std::vector<double> echo_block, echo_tick;
    for (int wait_ms : {-1, 1}) {
        std::fflush(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            pollfd p{slave, POLLIN, 0};
            std::array<uint8_t, 64> buf{};
            for (;;) {
                if (::poll(&p, 1, wait_ms) > 0) {
                    ssize_t n = ::read(slave, buf.data(), buf.size());
                    // An echo the port does not take is the module's loss, not the bench's.
                    if (n > 0 && ::write(slave, buf.data(), static_cast<size_t>(n)) < 0) continue;
                }
            }
        }
        std::vector<double>& out = wait_ms < 0 ? echo_block : echo_tick;
        for (int i = 0; i < exchanges; ++i) {
            usleep(static_cast<useconds_t>(pause_us(rng)));
            drain_fd(master);
            int64_t t0 = now_ns();
            if (::write(master, &byte, 1) == 1) out.push_back(arrival(master, t0));
        }
        ::kill(child, SIGKILL);
        (void)::waitpid(child, nullptr, 0);
    }
    for (auto& [name, v] :
         {std::pair<const char*, std::vector<double>*>{"pty_to_master", &to_master},
          {"pty_to_slave", &to_slave},
          {"udp_loopback", &udp},
          {"pty_echo_blocked", &echo_block},
          {"pty_echo_1ms_poll", &echo_tick}}) {
        Percentiles p = percentiles(*v);
        std::printf("%s_p50_ms=%.3f %s_p90_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f\n", name, p.p50,
                    name, p.p90, name, p.p99, name, p.max);
    }
    return 0;
}

// ---- Busy: every channel's queue kept full; the harness is the server ----

// Learns each channel's address from its start-up frame (the local-port rule where none came).
std::vector<sockaddr_in> channel_addresses(int srv, int channels) {
    std::vector<sockaddr_in> out(static_cast<std::size_t>(channels));
    for (int n = 1; n <= channels; ++n) {
        sockaddr_in& a = out[static_cast<std::size_t>(n - 1)];
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(50000 + n));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    simsrv::Frame f;
    while (receive_frame(srv, &f)) {
        const int n = static_cast<int>(f.id) - 100 * bench_gateway_id;
        if (f.magic_ok && n >= 1 && n <= channels) out[static_cast<std::size_t>(n - 1)] = f.peer;
    }
    return out;
}

int run_busy(const Setup& s, int seconds) {
    Running r;
    Setup own = s;
    own.with_simsrv = false;
    own.mode = serial_mode;
    if (!launch(own, &r)) return 1;
    sleep_ms(settle_ms);
    if (!alive(r.daemon)) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended:\n%s",
                     read_file(daemon_log_path).c_str());
        return 1;
    }
    const int srv = r.server;
    std::vector<sockaddr_in> chans = channel_addresses(srv, s.channels);
    for (int m : r.masters) {
        (void)::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
        drain_fd(m);
    }
    // 60 bytes every 50 ms is 1200 bytes a second offered against at most 1000 moved: the
    // queues fill up during the warm-up and stay full, the surplus dropped at the queue.
    constexpr int feed_every_ms = 50;
    constexpr std::size_t feed_bytes = 60;
    constexpr int warm_up_ms = 1500;
    constexpr int read_every_ms = 5;
    const uint32_t base_id = 100 * bench_gateway_id;
    std::vector<uint32_t> seq(static_cast<std::size_t>(s.channels), 5000);
    simsrv::Bytes body(feed_bytes);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<uint8_t>(0x20 + i);
    uint64_t bytes = 0;
    bool measuring = false;
    long long cpu0 = 0;
    long long v0 = 0;
    int64_t w0 = 0;
    const int64_t start = now_ns();
    const int64_t end = start + (static_cast<int64_t>(warm_up_ms) + seconds * 1000LL) * 1000000;
    int64_t next_feed = start;
    std::array<uint8_t, 4096> buf{};
    while (now_ns() < end) {
        const int64_t t = now_ns();
        if (!measuring && t >= start + static_cast<int64_t>(warm_up_ms) * 1000000) {
            for (int m : r.masters)
                drain_fd(m);
            measuring = true;
            cpu0 = schedstat_ns(r.daemon);
            v0 = voluntary_switches(r.daemon);
            w0 = now_ns();
        }
        if (t >= next_feed) {
            for (int n = 1; n <= s.channels; ++n) {
                simsrv::Bytes frame =
                    simsrv::build_frame(bench_key, base_id + n, simsrv::TYPE_SIM_DATA,
                                        seq[static_cast<std::size_t>(n - 1)]++, body);
                const sockaddr_in& to = chans[static_cast<std::size_t>(n - 1)];
                (void)::sendto(srv, frame.data(), frame.size(), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            next_feed += static_cast<int64_t>(feed_every_ms) * 1000000;
        }
        simsrv::Frame f;
        while (receive_frame(srv, &f)) {
        }
        for (int m : r.masters) {
            ssize_t n;
            while ((n = ::read(m, buf.data(), buf.size())) > 0)
                if (measuring) bytes += static_cast<uint64_t>(n);
        }
        sleep_ms(read_every_ms);
    }
    for (int m : r.masters) {
        ssize_t n;
        while ((n = ::read(m, buf.data(), buf.size())) > 0)
            bytes += static_cast<uint64_t>(n);
    }
    const double wall = static_cast<double>(now_ns() - w0) / 1e9;
    const long long cpu1 = schedstat_ns(r.daemon);
    const long long v1 = voluntary_switches(r.daemon);
    const double cpu_s = static_cast<double>(cpu1 - cpu0) / 1e9;
    std::printf("busy_channels=%d busy_seconds=%.2f\n", s.channels, wall);
    std::printf("busy_bytes_per_s_per_channel=%.1f\n",
                static_cast<double>(bytes) / wall / s.channels);
    std::printf("busy_cpu_pct=%.3f\n", 100.0 * cpu_s / wall);
    if (bytes > 0)
        std::printf("busy_cpu_ns_per_byte=%.1f\n", cpu_s * 1e9 / static_cast<double>(bytes));
    std::printf("busy_wakeups_per_s=%.1f\n", static_cast<double>(v1 - v0) / wall);
    std::printf("daemon_alive=%d\n", alive(r.daemon) ? 1 : 0);
    ::close(srv);
    stop_children();
    return 0;
}

// A flood from the server's own address: SIM-data frames with distinct seq numbers toward
// channel 1 (serial mode) at `rate` frames a second for `seconds`, paced per millisecond. The
// daemon's CPU time (schedstat) per frame is given for the first second, while its duplicate
// list fills, and for the last second, long after the 2 s window has filled; RSS at both.
int run_flood(const Setup& s, int rate, int seconds) {
    Running r;
    Setup own = s;
    own.with_simsrv = false;
    own.mode = serial_mode;
    own.channels = 1;
    if (!launch(own, &r)) return 1;
    const int srv = r.server;
    const uint32_t id = 1 + 100 * bench_gateway_id;
    sockaddr_in chan{};
    if (!settled_channel(r, id, &chan)) return 1;
    const int master = r.masters[0];
    const std::string status = "/proc/" + std::to_string(r.daemon) + "/status";
    const simsrv::Bytes body = {0xA0, 0xA4, 0x00, 0x00};
    uint32_t seq = 1;
    long long sent = 0;
    long long failed = 0;
    struct mark {
        long long ns;
        long long frames;
        long rss_kib;
    };
    std::vector<mark> marks; // one at the start of each second, and one at the end
    const int64_t start = now_ns();
    for (int ms = 0; ms <= seconds * 1000; ++ms) {
        if (ms % 1000 == 0)
            marks.push_back({schedstat_ns(r.daemon), sent, kib_field(read_file(status), "VmRSS:")});
        if (ms == seconds * 1000) break;
        const long long due = static_cast<long long>(rate) * (ms + 1) / 1000;
        for (; sent < due; ++sent) {
            simsrv::Bytes frame = simsrv::build_frame(bench_key, id, 0, seq++, body);
            if (::sendto(srv, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&chan),
                         sizeof chan) < 0)
                ++failed;
        }
        drain_fd(master);
        drain_fd(srv);
        const int64_t next = start + static_cast<int64_t>(ms + 1) * 1000000;
        timespec ts{static_cast<time_t>(next / 1000000000), static_cast<long>(next % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    if (!alive(r.daemon) || marks.size() < 3) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended during the flood\n");
        return 1;
    }
    const auto per_frame_us = [&](std::size_t from) {
        const long long frames = marks[from + 1].frames - marks[from].frames;
        return frames > 0 ? (marks[from + 1].ns - marks[from].ns) / 1000.0 / frames : 0.0;
    };
    const std::size_t last = marks.size() - 2;
    std::printf("flood_rate=%d flood_seconds=%d flood_sent=%lld flood_send_failures=%lld\n", rate,
                seconds, sent, failed);
    std::printf("flood_early_us_per_frame=%.2f flood_late_us_per_frame=%.2f\n", per_frame_us(0),
                per_frame_us(last));
    std::printf("flood_rss_start_kib=%ld flood_rss_end_kib=%ld\n", marks.front().rss_kib,
                marks.back().rss_kib);
    std::printf("flood_log_bytes=%zu\n", read_file(daemon_log_path).size());
    return 0;
}

// A flood from the modem-control side of channel 1 (datagram mode): SIM-data and state lines
// sent to /tmp/.kiv_cli1 as fast as the socket takes them, for `seconds`. Prints the daemon's
// RSS once a second, so that growth shows where it happens.
int run_modem_flood(const Setup& s, int seconds) {
    Running r;
    Setup own = s;
    own.mode = datagram_mode;
    own.channels = 1;
    if (!launch(own, &r)) return 1;
    sleep_ms(settle_ms);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "/tmp/.kiv_cli1");
    const char* lines[] = {"+SIMDATA: \"a0a40000023f00\"\n", "MIDLE\n", "MBUSY\n", "GEXP5\n",
                           "+SIMDATA: \"9000\"\nMLOGIN\n"};
    const std::string status = "/proc/" + std::to_string(r.daemon) + "/status";
    long long sent = 0;
    const int64_t start = now_ns();
    int second = 0;
    while (second < seconds) {
        for (int i = 0; i < 200; ++i) {
            const char* line = lines[sent % 5];
            if (::sendto(fd, line, std::strlen(line), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) >= 0)
                ++sent;
        }
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 1);
        if (now_ns() - start >= static_cast<int64_t>(second + 1) * 1000000000) {
            ++second;
            std::printf("modem_flood_second=%d sent=%lld rss_kib=%ld\n", second, sent,
                        kib_field(read_file(status), "VmRSS:"));
        }
        if (!alive(r.daemon)) {
            std::fprintf(stderr, "kiv_daemon_bench: the daemon ended:\n%s",
                         read_file(daemon_log_path).c_str());
            return 1;
        }
    }
    ::close(fd);
    return 0;
}

// Private dirty memory of one mapping of pid's smaps, by the name at the end of its line
// ("[heap]", say): the sum over every mapping of that name, in KiB, or -1.
long smaps_private_dirty(pid_t pid, const std::string& mapping) {
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    long total = -1;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        // A mapping's header line starts with its address range, "start-end perms ...".
        const std::size_t dash = line.find('-');
        const bool header = dash != std::string::npos && dash > 0 &&
                            line.find_first_not_of("0123456789abcdef") == dash;
        if (header) {
            inside = line.size() >= mapping.size() &&
                     line.compare(line.size() - mapping.size(), mapping.size(), mapping) == 0;
            continue;
        }
        if (inside && line.rfind("Private_Dirty:", 0) == 0)
            total =
                (total < 0 ? 0 : total) + std::atol(line.c_str() + std::strlen("Private_Dirty:"));
    }
    return total;
}

// The daemon's memory once it has settled with its channels idle: private dirty memory (what
// the process alone costs the gateway), the part of it on the heap, and RSS.
int run_memory(const Setup& s) {
    Running r;
    if (!launch(s, &r)) return 1;
    sleep_ms(settle_ms);
    if (!alive(r.daemon)) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended during start-up:\n%s",
                     read_file("/tmp/daemon.log").c_str());
        return 1;
    }
    const std::string rollup = read_file("/proc/" + std::to_string(r.daemon) + "/smaps_rollup");
    std::printf("mode=%s channels=%d\n", s.mode == serial_mode ? "serial" : "datagram", s.channels);
    std::printf("private_dirty_kib=%ld\n", kib_field(rollup, "\nPrivate_Dirty:"));
    std::printf("heap_private_dirty_kib=%ld\n", smaps_private_dirty(r.daemon, "[heap]"));
    std::printf("rss_kib=%ld\n", kib_field(rollup, "\nRss:"));
    // Where it goes, when asked: every mapping with private dirty pages, in smaps order.
    if (std::getenv("KIV_BENCH_SMAPS") != nullptr) {
        std::istringstream lines(read_file("/proc/" + std::to_string(r.daemon) + "/smaps"));
        std::string header;
        for (std::string line; std::getline(lines, line);) {
            const std::size_t dash = line.find('-');
            if (dash != std::string::npos && dash > 0 &&
                line.find_first_not_of("0123456789abcdef") == dash) {
                header = line;
            } else if (line.rfind("Private_Dirty:", 0) == 0) {
                const long kib = std::atol(line.c_str() + std::strlen("Private_Dirty:"));
                if (kib > 0) std::printf("mapping_kib=%ld %s\n", kib, header.c_str());
            }
        }
    }
    return 0;
}

// ---- Cost: instructions and system calls per unit of work ----
//
// The program runs under one tool, and two windows of the same length are measured in the same
// run: a quiet one with nothing to do, then one with a known number of units of work. What the
// second costs beyond the first, divided by the units, is the cost of a unit; the quiet window
// takes out what the program spends with nothing to do (the floor's steady tick). Instructions
// come from callgrind (its counters zeroed at the start of a window and dumped at its end
// through callgrind_control), system calls from strace -c -f attached for the window alone.
// Neither depends on the machine's load.

struct cost_meter {
    std::string tool; // callgrind, perf or strace
    std::string dir;  // where the tool's files go; outside the sandbox's own /tmp
    pid_t pid = -1;
    pid_t tracer = -1;
    int windows = 0;
    long long clock_reads = -1; // callgrind: calls of the C library's clock in the last window
};

// The C library's names of its clock reading; a call from one of them to another is the same
// reading.
bool clock_function(const std::string& full) {
    const std::string name = full.substr(0, full.find('@'));
    return name == "clock_gettime" || name == "__clock_gettime" || name == "__clock_gettime64" ||
           name == "__GI___clock_gettime";
}

std::string cost_file(const cost_meter& m, const std::string& name) {
    return m.dir + "/" + name;
}

void cost_window_start(cost_meter* m) {
    ++m->windows;
    if (m->tool == "callgrind") {
        (void)capture("callgrind_control -z " + std::to_string(m->pid));
        return;
    }
    // perf counts at the kernel's tracepoints and leaves the program's pace as it is; strace
    // stops it at every call and slows a busy run to a third of its rate.
    std::vector<std::string> argv =
        m->tool == "perf"
            ? std::vector<std::string>{"perf",
                                       "stat",
                                       "-x,",
                                       "-e",
                                       "raw_syscalls:sys_enter",
                                       "-e",
                                       "syscalls:sys_enter_sendto",
                                       "-o",
                                       cost_file(*m, "perf." + std::to_string(m->windows)),
                                       "-p",
                                       std::to_string(m->pid)}
            : std::vector<std::string>{"strace",
                                       "-c",
                                       "-f",
                                       "-o",
                                       cost_file(*m, "strace." + std::to_string(m->windows)),
                                       "-p",
                                       std::to_string(m->pid)};
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    m->tracer = sandbox::spawn(argv, {}, null, null);
    if (null >= 0) ::close(null);
    sleep_ms(300); // attached before the window's work begins
}

// The window's total: instructions, or system calls; -1 when the tool gave none.
long long cost_window_end(cost_meter* m, long long* calls_of = nullptr,
                          const char* name = nullptr) {
    if (m->tool == "callgrind") {
        // The dump is written by the program itself; its file is the one with the highest number.
        (void)capture("callgrind_control -d " + std::to_string(m->pid));
        std::string text;
        for (int part = 1; part < 100; ++part) {
            std::string t = read_file(cost_file(*m, "callgrind.out." + std::to_string(part)));
            if (!t.empty()) text = t;
            if (t.empty() && part > m->windows + 2) break;
        }
        std::size_t at = text.find("\ntotals:");
        if (at == std::string::npos) at = text.find("\nsummary:");
        if (at == std::string::npos) return -1;
        // Calls of the named function, and of the clock: the count of every call line below a
        // "cfn=" line that names it, by its number or in full.
        if (calls_of != nullptr) *calls_of = 0;
        m->clock_reads = 0;
        std::istringstream lines(text);
        std::vector<std::string> names;
        bool counting = false;
        bool clock_call = false;
        std::string caller;
        for (std::string line; std::getline(lines, line);) {
            const bool fn = line.rfind("fn=(", 0) == 0 || line.rfind("cfn=(", 0) == 0;
            if (fn) {
                const std::size_t open = line.find('(');
                const std::size_t close = line.find(')');
                const std::size_t id = std::strtoul(line.c_str() + open + 1, nullptr, 10);
                if (names.size() <= id) names.resize(id + 1);
                if (close + 2 <= line.size()) names[id] = line.substr(close + 2);
                if (line[0] == 'f') caller = names[id];
                counting = line[0] == 'c' && name != nullptr && names[id] == name;
                clock_call = line[0] == 'c' && clock_function(names[id]) && !clock_function(caller);
            } else if (line.rfind("calls=", 0) == 0) {
                if (counting && calls_of != nullptr) *calls_of += std::atoll(line.c_str() + 6);
                if (clock_call) m->clock_reads += std::atoll(line.c_str() + 6);
                counting = false;
                clock_call = false;
            }
        }
        return std::atoll(text.c_str() + text.find(':', at) + 1);
    }
    if (m->tracer > 0) {
        ::kill(m->tracer, SIGINT);
        (void)::waitpid(m->tracer, nullptr, 0);
        m->tracer = -1;
    }
    if (m->tool == "perf") {
        std::istringstream lines(read_file(cost_file(*m, "perf." + std::to_string(m->windows))));
        long long total = -1;
        for (std::string line; std::getline(lines, line);) {
            // "<not counted>": no call in the window.
            const long long v = line.rfind("<not counted>", 0) == 0 ? 0 : std::atoll(line.c_str());
            if (line.find(",raw_syscalls:sys_enter") != std::string::npos) total = v;
            if (calls_of != nullptr && line.find(",syscalls:sys_enter_sendto") != std::string::npos)
                *calls_of = v;
        }
        return total;
    }
    const std::string path = cost_file(*m, "strace." + std::to_string(m->windows));
    struct stat st {};
    std::istringstream lines(read_file(path));
    // For a window without a single call strace leaves its file empty.
    long long total = ::stat(path.c_str(), &st) == 0 ? 0 : -1;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream w(line);
        std::vector<std::string> cols;
        for (std::string c; w >> c;)
            cols.push_back(c);
        if (cols.size() < 5 || !std::isdigit(static_cast<unsigned char>(cols[0][0]))) continue;
        if (cols.back() == "total") total = std::atoll(cols[3].c_str());
        if (calls_of != nullptr && name != nullptr && cols.back() == name)
            *calls_of = std::atoll(cols[3].c_str());
    }
    return total;
}

// Answers keep-alives as the stand-in server does, and counts them: a keep-alive and its repeat
// 20 ms later are one, so a frame counts when it comes a second or more after the last one.
struct keepalive_answer {
    int64_t last_ns = 0;
    int count = 0;
};

void serve_frames(int srv, keepalive_answer* ka) {
    simsrv::Frame f;
    while (receive_frame(srv, &f)) {
        if (!f.magic_ok || f.type != simsrv::TYPE_KEEPALIVE) continue;
        simsrv::Bytes reply = simsrv::build_frame(bench_key, f.id, simsrv::TYPE_KEEPALIVE, f.id);
        (void)::sendto(srv, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&f.peer),
                       sizeof f.peer);
        const int64_t t = now_ns();
        if (ka != nullptr) {
            if (t - ka->last_ns >= 1000000000) ++ka->count;
            ka->last_ns = t;
        }
    }
}

int run_cost(const Setup& s, const std::string& unit, const std::string& tool, int seconds) {
    const char* dir = std::getenv("KIV_BENCH_COST_DIR");
    if (dir == nullptr || (tool != "callgrind" && tool != "strace" && tool != "perf")) {
        std::fprintf(stderr,
                     "kiv_daemon_bench: cost needs KIV_BENCH_COST_DIR and callgrind|perf|strace\n");
        return 2;
    }
    cost_meter m;
    m.tool = tool;
    m.dir = dir;
    if (tool == "callgrind")
        (void)::setenv(
            "KIV_BENCH_WRAP",
            ("valgrind -q --tool=callgrind --callgrind-out-file=" + m.dir + "/callgrind.out")
                .c_str(),
            1);
    Setup own = s;
    own.with_simsrv = false;
    own.mode = serial_mode;
    // A byte toward the module with 32 busy channels, or with one alone (lone-byte), where the
    // tick's whole cost falls on its one byte.
    const bool byte_unit = unit == "busy-byte" || unit == "lone-byte";
    own.channels = unit == "busy-byte" ? 32 : 1;
    // The monitor's poll comes every second where it is measured, and not at all elsewhere.
    // Its windows are measured whole (see below).
    own.option_file = unit == "monitor-poll" ? "timeout=1\n" : "timeout=100000\n";
    Running r;
    const int64_t launched = now_ns();
    if (!launch(own, &r)) return 1;
    m.pid = r.daemon;
    // Under callgrind the start takes longer; the daemon's first frames tell that it runs.
    sleep_ms(tool == "callgrind" ? 2 * settle_ms : settle_ms);
    const int srv = r.server;
    std::vector<sockaddr_in> chans = channel_addresses(srv, own.channels);
    // Heard once now, so that the line about a server heard for the first time is not counted.
    for (int n = 1; n <= own.channels; ++n) {
        const uint32_t id = static_cast<uint32_t>(n) + 100 * bench_gateway_id;
        simsrv::Bytes hello = simsrv::build_frame(bench_key, id, simsrv::TYPE_KEEPALIVE, id);
        const sockaddr_in& to = chans[static_cast<std::size_t>(n - 1)];
        (void)::sendto(srv, hello.data(), hello.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
    }
    for (int mfd : r.masters) {
        (void)::fcntl(mfd, F_SETFL, ::fcntl(mfd, F_GETFL) | O_NONBLOCK);
    }
    sleep_ms(500);
    if (!alive(r.daemon)) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended:\n%s",
                     read_file("/tmp/daemon.log").c_str());
        return 1;
    }
    keepalive_answer ka;
    const int64_t window_ns = static_cast<int64_t>(seconds) * 1000000000;
    // The quiet window: the peers answer what comes, nothing is asked of the program.
    auto quiet_until = [&](int64_t end) {
        while (now_ns() < end) {
            serve_frames(srv, nullptr);
            for (int mfd : r.masters)
                drain_fd(mfd);
            sleep_ms(5);
        }
    };
    cost_window_start(&m);
    quiet_until(now_ns() + window_ns);
    const long long quiet = cost_window_end(&m);
    const long long quiet_clock = m.clock_reads;

    // The busy channels need their queues full before their window starts.
    std::array<uint8_t, 4096> buf{};
    std::vector<uint32_t> seq(static_cast<std::size_t>(own.channels), 5000);
    const simsrv::Bytes busy_body = [] {
        simsrv::Bytes b(60);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(0x20 + i);
        return b;
    }();
    const simsrv::Bytes sim_body = {0xA0, 0xA4, 0x00, 0x00};
    const std::array<uint8_t, 8> module_bytes = {0xA0, 0xC0, 0x00, 0x00, 0x1A, 0x90, 0x00, 0x21};
    auto feed_all = [&](const simsrv::Bytes& body) {
        for (int n = 1; n <= own.channels; ++n) {
            const uint32_t id = static_cast<uint32_t>(n) + 100 * bench_gateway_id;
            simsrv::Bytes frame = simsrv::build_frame(bench_key, id, simsrv::TYPE_SIM_DATA,
                                                      seq[static_cast<std::size_t>(n - 1)]++, body);
            const sockaddr_in& to = chans[static_cast<std::size_t>(n - 1)];
            (void)::sendto(srv, frame.data(), frame.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    };
    if (byte_unit) {
        const int64_t warm = now_ns() + 1500000000LL;
        while (now_ns() < warm) {
            feed_all(busy_body);
            serve_frames(srv, nullptr);
            for (int mfd : r.masters)
                drain_fd(mfd);
            sleep_ms(50);
        }
    }
    if (unit == "keepalive") {
        // The first keep-alive is due 30 s after the start; the window is put around it.
        const int64_t due = launched + 30000000000LL + (tool == "callgrind" ? 1000000000LL : 0);
        quiet_until(due - window_ns / 2);
    }
    long long units = 0;
    cost_window_start(&m);
    const int64_t start = now_ns();
    const int64_t end = start + window_ns;
    // Work stops a little before the window ends, so that each unit's last step falls inside.
    const int64_t work_end = end - 100000000;
    int64_t next = start;
    while (now_ns() < end) {
        const int64_t t = now_ns();
        if (t >= next && t < work_end) {
            if (byte_unit) {
                feed_all(busy_body);
                next += 50000000;
            } else if (unit == "server-frame") {
                feed_all(sim_body);
                ++units;
                next += 20000000;
            } else if (unit == "module-frame") {
                if (::write(r.masters[0], module_bytes.data(), module_bytes.size()) ==
                    static_cast<ssize_t>(module_bytes.size()))
                    ++units;
                next += 50000000;
            } else {
                next = end;
            }
        }
        serve_frames(srv, unit == "keepalive" ? &ka : nullptr);
        for (int mfd : r.masters) {
            ssize_t n;
            while ((n = ::read(mfd, buf.data(), buf.size())) > 0)
                if (byte_unit) units += n;
        }
        sleep_ms(byte_unit ? 5 : 2);
    }
    // The monitor's requests are the only sends of its windows: strace sees each as a sendto,
    // callgrind as a call of send. It polls in the quiet window too, so its windows are not
    // told apart: the work window alone, divided by its polls, is the figure.
    long long requests = 0;
    const long long work = cost_window_end(&m, &requests, tool == "strace" ? "sendto" : "send");
    if (unit == "keepalive") units = ka.count;
    if (unit == "monitor-poll") units = requests;
    const long long base = unit == "monitor-poll" ? 0 : quiet;
    std::printf("cost_unit=%s cost_tool=%s cost_seconds=%d\n", unit.c_str(), tool.c_str(), seconds);
    std::printf("cost_quiet=%lld cost_work=%lld cost_units=%lld\n", quiet, work, units);
    if (quiet >= 0 && work >= 0 && units > 0) {
        std::printf("cost_per_unit=%.3f\n", static_cast<double>(work - base) / units);
        // The whole work window over its units: what a program with a steady tick spends on it
        // counted as the daemon's own ticks are.
        std::printf("cost_full_per_unit=%.3f\n", static_cast<double>(work) / units);
    }
    if (tool == "callgrind" && quiet_clock >= 0 && m.clock_reads >= 0 && units > 0) {
        const long long clock_base = unit == "monitor-poll" ? 0 : quiet_clock;
        std::printf("cost_clock_quiet=%lld cost_clock_work=%lld\n", quiet_clock, m.clock_reads);
        std::printf("cost_clock_per_unit=%.3f\n",
                    static_cast<double>(m.clock_reads - clock_base) / units);
    }
    std::printf("daemon_alive=%d\n", alive(r.daemon) ? 1 : 0);
    ::close(srv);
    stop_children();
    return 0;
}

int usage() {
    std::fputs("usage: kiv_daemon_bench idle BINDIR serial|datagram CHANNELS SECONDS\n"
               "       kiv_daemon_bench busy BINDIR CHANNELS SECONDS\n"
               "       kiv_daemon_bench latency BINDIR CHANNELS EXCHANGES\n"
               "       kiv_daemon_bench kernel BINDIR EXCHANGES\n"
               "       kiv_daemon_bench flood BINDIR RATE SECONDS\n"
               "       kiv_daemon_bench modem-flood BINDIR SECONDS\n"
               "       kiv_daemon_bench stall BINDIR PEER SECONDS\n"
               "       kiv_daemon_bench memory BINDIR serial|datagram CHANNELS\n"
               "       kiv_daemon_bench cost BINDIR UNIT callgrind|perf|strace SECONDS\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) return usage();
    Setup s;
    s.bindir = argv[2];
    std::string what = argv[1];
    int rc = 2;
    if (what == "idle" && argc == 6) {
        s.mode = std::strcmp(argv[3], "datagram") == 0 ? datagram_mode : serial_mode;
        s.channels = std::atoi(argv[4]);
        rc = run_idle(s, std::atoi(argv[5]));
    } else if (what == "memory" && argc == 5) {
        s.mode = std::strcmp(argv[3], "datagram") == 0 ? datagram_mode : serial_mode;
        s.channels = std::atoi(argv[4]);
        rc = run_memory(s);
    } else if (what == "flood" && argc == 5) {
        rc = run_flood(s, std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (what == "modem-flood" && argc == 4) {
        rc = run_modem_flood(s, std::atoi(argv[3]));
    } else if (what == "cost" && argc == 6) {
        rc = run_cost(s, argv[3], argv[4], std::atoi(argv[5]));
    } else if (what == "kernel" && argc == 4) {
        rc = run_floor(std::atoi(argv[3]));
    } else if (what == "busy" && argc == 5) {
        s.channels = std::atoi(argv[3]);
        rc = run_busy(s, std::atoi(argv[4]));
    } else if (what == "stall" && argc == 5) {
        rc = run_stall(s.bindir, argv[3], std::atoi(argv[4]));
    } else if (what == "latency" && argc == 5) {
        s.channels = std::atoi(argv[3]);
        rc = run_latency(s, std::atoi(argv[4]));
    } else {
        return usage();
    }
    stop_children();
    return rc;
}
