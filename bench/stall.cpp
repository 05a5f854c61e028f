// The stall scenario: 32 serial channels probed round-robin while one peer misbehaves, to show
// whether anything but the loop's own wait holds the loop. Three probes take turns, each on the
// next channel: a SIM-data frame from the server to its first byte on the channel's tty, bytes
// written on the tty to their SIM-data frame at the server (less the 10 ms quiet gap; on
// channels 1 to 8 only, since a module that sends SIM data holds off its channel's store
// poll), and the modem-control word "MCUE" to its first byte on the tty. Meanwhile the server
// sends a command every 100 ms to the next channel: "SIM change" (two log lines) to channels 1
// to 8, "module expiry" (a log line and a word to the modem-control process) to the others.
// Channels 9 to 32 poll the store every 10 s (the daemon's default), all in one round, since
// their timers fall into step; a run of 20 s holds two rounds.
//
// The peers, one per run (each in a sandbox of its own, with a daemon of its own):
//   quiet          every peer answers and reads
//   store-hung     the configuration store takes requests and never answers
//   store-slow     the store answers each request after 200 ms
//   dead-resolver  KIV_SVR is a name not in /etc/hosts whose name server drops every query
//                  (5 s per query); with no address the channels have no server, so only the
//                  modem-control probe runs
//   log-stopped    nobody reads the daemon's standard error, whose pipe is full
//   modem-deaf     the modem-control sockets are not read (their queues fill)
//
// The harness is the server and the modem-control process; the store is the stand-in store,
// run in the harness's process so that its knobs can be turned once the daemon is up.
#include "stall.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "modemctl.h"
#include "sandbox.h"
#include "simsrv.h"
#include "store.h"

using namespace harness;

namespace {

constexpr int stall_channels = 32;
// The channels that the tty -> server probe takes turns on.
constexpr int busy_channels = 8;
// A probe not through in this time is lost. Longer than the dead name server's 5 s per query,
// so that a loop frozen for a whole lookup shows as slow rather than lost.
constexpr int64_t probe_lost_ns = 8000000000LL;
// Between two probes the harness serves its peers for this long.
constexpr int probe_gap_ms = 5;
constexpr int command_interval_ms = 100;
constexpr int start_wait_ms = 20000;
constexpr int after_start_ms = 1000;
constexpr int resolver_timeout_s = 5;
constexpr const char* dead_name = "bank.invalid";
constexpr int store_slow_ms = 200;
constexpr uint16_t type_sim_change = 10;
constexpr uint16_t type_module_expiry = 41;
constexpr const char* probe_word = "MCUE";

uint32_t channel_id(int n) {
    return static_cast<uint32_t>(n + 100 * bench_gateway_id);
}

enum probe_kind { to_tty, from_tty, word_to_tty, probe_kinds };
constexpr const char* kind_names[probe_kinds] = {"to_tty", "from_tty", "word"};

struct Scenario {
    std::string peer;
    Running r;
    kiv_tools::Store store;
    modemctl::Link link;
    int dns = -1;
    bool with_server = true;
    bool read_link = true;
    bool read_log = true;
    std::map<uint32_t, sockaddr_in> address;   // by channel id, from the channel's frames
    std::map<uint32_t, uint32_t> last_sim_seq; // the latest SIM-data seq seen per channel id
    std::vector<bool> word_seen = std::vector<bool>(stall_channels + 1, false);
    uint32_t next_seq = 1000;
    int commands = 0;
    int64_t next_command_ns = 0;
    std::string log;
};

// Notes what a frame at the server tells: the channel's address, its latest SIM-data seq.
void note_frame(Scenario& s, const simsrv::Frame& f) {
    if (!f.magic_ok) return;
    s.address[f.id] = f.peer;
    if (f.type == simsrv::TYPE_SIM_DATA) s.last_sim_seq[f.id] = f.seq;
}

sockaddr_in address_of(Scenario& s, int n) {
    auto found = s.address.find(channel_id(n));
    if (found != s.address.end()) return found->second;
    // The local-port rule, should the channel's frames have been missed.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(50000 + n));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void send_to_channel(Scenario& s, int n, const simsrv::Bytes& frame) {
    const sockaddr_in to = address_of(s, n);
    (void)::sendto(s.r.server, frame.data(), frame.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// What the daemon logged, kept for KIV_BENCH_SHOW_LOG.
void keep_log(Scenario& s) {
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    while ((n = ::read(s.r.log, buf.data(), buf.size())) > 0)
        s.log.append(buf.data(), static_cast<std::size_t>(n));
}

// Serves the peers until deadline: the server's socket, the modem-control sockets and the log
// while they are read, and the command every command_interval_ms.
void serve(Scenario& s, int64_t deadline) {
    for (;;) {
        const int64_t now = now_ns();
        if (s.with_server && now >= s.next_command_ns) {
            const int n = s.commands % stall_channels + 1;
            // A "SIM change" puts the channel's store poll a whole period off, as its SIM data
            // do; it goes to the busy channels only.
            const uint16_t type = n <= busy_channels ? type_sim_change : type_module_expiry;
            send_to_channel(s, n, simsrv::build_command(bench_key, channel_id(n), type));
            ++s.commands;
            s.next_command_ns = now + static_cast<int64_t>(command_interval_ms) * 1000000;
        }
        std::vector<pollfd> fds;
        fds.push_back({s.r.server, POLLIN, 0});
        if (s.read_log && s.r.log >= 0) fds.push_back({s.r.log, POLLIN, 0});
        if (s.read_link) {
            for (int n = 1; n <= stall_channels; ++n)
                fds.push_back({s.link.fd(n), POLLIN, 0});
        }
        int64_t until = deadline;
        if (s.with_server) until = std::min(until, s.next_command_ns);
        const int64_t left = until - now;
        if (deadline - now <= 0) return;
        const int wait_ms = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
        if (::poll(fds.data(), fds.size(), wait_ms) <= 0) continue;
        simsrv::Frame f;
        while (receive_frame(s.r.server, &f))
            note_frame(s, f);
        if (s.read_log && s.r.log >= 0) keep_log(s);
        if (s.read_link) {
            int channel = 0;
            std::string line;
            while (s.link.receive(channel, line, 0)) {
                if (channel >= 1 && channel <= stall_channels && line.rfind("MSTATE", 0) == 0)
                    s.word_seen[static_cast<std::size_t>(channel)] = true;
            }
        }
    }
}

// One probe: its latency in milliseconds, or a negative value when it was lost.
double probe(Scenario& s, probe_kind kind, int n) {
    const int master = s.r.masters[static_cast<std::size_t>(n - 1)];
    const uint32_t id = channel_id(n);
    if (kind == to_tty || kind == word_to_tty) {
        drain_fd(master);
        const int64_t t0 = now_ns();
        if (kind == to_tty) {
            send_to_channel(s, n,
                            simsrv::build_frame(bench_key, id, simsrv::TYPE_SIM_DATA, s.next_seq++,
                                                {0xA0, 0xA4, 0x00, 0x00}));
        } else if (!s.link.send(n, probe_word)) {
            return -1;
        }
        uint8_t byte = 0;
        while (wait_readable(master, t0 + probe_lost_ns)) {
            if (::read(master, &byte, 1) == 1) return static_cast<double>(now_ns() - t0) / 1e6;
        }
        return -1;
    }
    // From the tty: the frame carrying the bytes is the channel's first SIM-data frame with a
    // seq not seen before (the 20 ms repeat of an earlier one carries that one's seq).
    simsrv::Frame f;
    while (receive_frame(s.r.server, &f))
        note_frame(s, f);
    auto seen = s.last_sim_seq.find(id);
    const bool had = seen != s.last_sim_seq.end();
    const uint32_t before = had ? seen->second : 0;
    const std::array<uint8_t, 4> bytes = {0xA0, 0xC0, 0x00, 0x00};
    if (::write(master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        return -1;
    const int64_t t0 = now_ns();
    while (wait_readable(s.r.server, t0 + probe_lost_ns)) {
        while (receive_frame(s.r.server, &f)) {
            note_frame(s, f);
            if (f.magic_ok && f.id == id && f.type == simsrv::TYPE_SIM_DATA &&
                (!had || f.seq != before))
                return static_cast<double>(now_ns() - t0) / 1e6 - quiet_gap_ms;
        }
    }
    return -1;
}

// The name server that drops every query, and the resolver and hosts file that lead to it;
// only this sandbox's mount namespace sees them.
bool kill_resolver(Scenario& s) {
    s.dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s.dns < 0 || ::bind(s.dns, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::fprintf(stderr, "kiv_daemon_bench: name server port: %s\n", std::strerror(errno));
        return false;
    }
    {
        std::ofstream conf("/tmp/resolv.conf");
        conf << "nameserver 127.0.0.1\noptions timeout:" << resolver_timeout_s << " attempts:1\n";
    }
    if (::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "kiv_daemon_bench: /etc/resolv.conf: %s\n", std::strerror(errno));
        return false;
    }
    return sandbox::set_hosts("127.0.0.1 localhost\n");
}

// Fills the daemon's log pipe to the last byte with a writer of the harness's own.
bool fill_log(Scenario& s) {
    const std::string path = "/proc/" + std::to_string(s.r.daemon) + "/fd/2";
    const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return false;
    const std::string block(4096, '.');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, ".", 1) > 0) {
    }
    ::close(filler);
    return true;
}

struct Figures {
    std::vector<double> all;
    std::array<std::vector<double>, probe_kinds> of_kind;
    std::array<int, probe_kinds> lost{};
    std::array<int, probe_kinds> sent{};
};

void print_figures(const char* name, const std::vector<double>& v, int sent, int lost) {
    std::printf("%s_n=%d %s_lost=%d", name, sent, name, lost);
    if (!v.empty()) {
        const Percentiles p = percentiles(v);
        std::printf(" %s_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f", name, p.p50, name, p.p99, name,
                    p.max);
    }
    std::printf("\n");
}

} // namespace

int run_stall(const std::string& bindir, const std::string& peer, int seconds) {
    static const char* const peers[] = {"quiet",         "store-hung",  "store-slow",
                                        "dead-resolver", "log-stopped", "modem-deaf"};
    if (std::find_if(std::begin(peers), std::end(peers),
                     [&](const char* p) { return peer == p; }) == std::end(peers)) {
        std::fprintf(stderr, "kiv_daemon_bench: unknown peer %s\n", peer.c_str());
        return 2;
    }
    Scenario s;
    s.peer = peer;
    Setup setup;
    setup.bindir = bindir;
    setup.mode = serial_mode;
    setup.channels = stall_channels;
    setup.with_simsrv = false;
    setup.with_modemctl = false;
    setup.store = &s.store;
    setup.log_pipe = true;
    if (peer == "dead-resolver") {
        setup.server = dead_name;
        s.with_server = false;
    }
    setup.before_daemon = [&] {
        std::vector<int> channels;
        for (int n = 1; n <= stall_channels; ++n)
            channels.push_back(n);
        std::string why;
        if (!s.link.open(channels, &why)) {
            std::fprintf(stderr, "kiv_daemon_bench: modem-control sockets: %s\n", why.c_str());
            return false;
        }
        return peer != "dead-resolver" || kill_resolver(s);
    };
    if (!launch(setup, &s.r)) return 1;

    // Up when every channel has sent its first word to the modem-control process.
    const int64_t started = now_ns();
    const int64_t start_deadline = started + static_cast<int64_t>(start_wait_ms) * 1000000;
    while (now_ns() < start_deadline &&
           std::count(s.word_seen.begin() + 1, s.word_seen.end(), true) < stall_channels)
        serve(s, now_ns() + 10000000);
    const double start_ms = static_cast<double>(now_ns() - started) / 1e6;
    serve(s, now_ns() + static_cast<int64_t>(after_start_ms) * 1000000);
    if (!alive(s.r.daemon)) {
        std::fprintf(stderr, "kiv_daemon_bench: the daemon ended:\n%s", s.log.c_str());
        return 1;
    }

    if (peer == "store-hung") s.store.set_hang(true);
    if (peer == "store-slow") s.store.set_reply_delay_ms(store_slow_ms);
    if (peer == "modem-deaf") s.read_link = false;
    if (peer == "log-stopped") {
        s.read_log = false;
        if (!fill_log(s)) {
            std::fprintf(stderr, "kiv_daemon_bench: cannot fill the log pipe\n");
            return 1;
        }
    }
    const int asked_before = s.store.requests();

    Figures fig;
    const int64_t end = now_ns() + static_cast<int64_t>(seconds) * 1000000000;
    for (int i = 0; now_ns() < end; ++i) {
        serve(s, now_ns() + static_cast<int64_t>(probe_gap_ms) * 1000000);
        const auto kind = s.with_server ? static_cast<probe_kind>(i % probe_kinds) : word_to_tty;
        // Every SIM-data frame toward the server puts the channel's next store poll a whole
        // period off, so the module-side probe keeps to a few channels, the busy modules; the
        // other channels' monitors poll the store as idle modules' do.
        const int n =
            kind == from_tty ? (i / probe_kinds) % busy_channels + 1 : i % stall_channels + 1;
        ++fig.sent[kind];
        const double ms = probe(s, kind, n);
        if (ms < 0) {
            ++fig.lost[kind];
            continue;
        }
        fig.all.push_back(ms);
        fig.of_kind[kind].push_back(ms);
    }

    int sent = 0;
    int lost = 0;
    for (int k = 0; k < probe_kinds; ++k) {
        sent += fig.sent[k];
        lost += fig.lost[k];
    }
    std::printf("stall_peer=%s seconds=%d start_ms=%.0f commands=%d store_requests=%d\n",
                peer.c_str(), seconds, start_ms, s.commands, s.store.requests() - asked_before);
    print_figures("all", fig.all, sent, lost);
    for (int k = 0; k < probe_kinds; ++k)
        print_figures(kind_names[k], fig.of_kind[k], fig.sent[k], fig.lost[k]);
    std::printf("daemon_alive=%d store_requests_all=%d\n", alive(s.r.daemon) ? 1 : 0,
                s.store.requests());
    if (std::getenv("KIV_BENCH_SHOW_LOG") != nullptr) std::fputs(s.log.c_str(), stderr);
    if (s.dns >= 0) ::close(s.dns);
    stop_children();
    return 0;
}
