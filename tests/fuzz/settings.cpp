// Fuzz target: the settings that start-up reads, through the very code that start-up runs
// (create_channels), from the environment as when no configuration store answers. The input is
// split into pieces, the values of TELPORT, KIV_SVR, KIV_ID, KIV_KEY, RMSIM, KIV_STRICT and the
// timeout option in that order; a piece of one DEL byte, or a missing one, leaves its setting
// unset. After each input every channel made is taken apart again, so that the next input finds
// the ports and paths free.
//
// Checked: creation ends, either in the named refusal (a line naming TELPORT, KIV_SVR or
// KIV_KEY, and nothing made) or in channels that work: each with its socket, its link and its
// monitor, on a port of its own, a monitor period that is never zero, and, where the server is
// the stand-in, a start-up frame that reached it.
#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "datalist.h"
#include "fuzz_support.h"
#include "log.h"
#include "mmon.h"
#include "sandbox.h"
#include "settings.h"
#include "uart.h"

// Every channel that create_channels makes passes through here (the link maps the daemon's
// calls of cli_create to this function), so the target knows what to take apart.
cli* wrapped_cli_create(uart* u, int channel, const char* server, int id,
                        const char* key) __asm__("__wrap__Z10cli_createP4uartiPKciS2_");
cli* real_cli_create(uart* u, int channel, const char* server, int id,
                     const char* key) __asm__("__real__Z10cli_createP4uartiPKciS2_");

namespace {

constexpr const char* names[] = {"TELPORT", "KIV_SVR", "KIV_ID", "KIV_KEY", "RMSIM", "KIV_STRICT"};
constexpr std::size_t setting_count = sizeof names / sizeof names[0];
constexpr std::size_t pieces = setting_count + 1; // the timeout option last
constexpr char unset_piece[] = "\x7f";
constexpr int serial_ports = 4;
constexpr int tty_offset = 4;
constexpr uint16_t server_port = 56011;
constexpr unsigned long max_channels = 100;
// Long enough for every start-up repeat to go out and free itself.
constexpr int settle_ms = 60;

const app_option timeout_option = {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"};

std::vector<cli*>* made = nullptr;
fixture::ManualClock* clock_ = nullptr;
fixture::ServerPeer* server = nullptr;
std::array<int, serial_ports> masters{};
int log_memfd = -1;

std::string take_log() {
    std::string text;
    std::array<char, 4096> buf;
    ssize_t n = 0;
    off_t at = 0;
    while ((n = ::pread(log_memfd, buf.data(), buf.size(), at)) > 0) {
        text.append(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
    if (::ftruncate(log_memfd, 0) != 0 || ::lseek(log_memfd, 0, SEEK_SET) != 0)
        fuzz::fail("cannot empty the captured log");
    return text;
}

void drain_masters() {
    std::array<char, 1024> buf;
    for (int fd : masters) {
        while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
        }
    }
}

// Takes a channel apart: what it holds, and the record. Its repeats have gone out by now.
void destroy_channel(cli* c) {
    clean_all_msg(c);
    unregister_object(c);
    if (c->sock >= 0) ::close(c->sock);
    for (timer* t : {c->keepalive_timer, c->uart_write_timer, c->no_response_timer,
                     c->local_port_timer, c->mstate_timer, c->net_write_timer, c->answer_timer})
        destroy_timer(t);
    for (log_gate& g : c->log_gates)
        destroy_timer(g.flush);
    delete c->msg_list;
    datalist_free(c->rsmsg_list);
    std::free(c->key);
    if (c->link != nullptr) {
        unregister_object(c->link);
        if (c->link->sock >= 0) ::close(c->link->sock);
        delete c->link;
    }
    if (c->mmon != nullptr) {
        destroy_timer(c->mmon->state_timer);
        destroy_timer(c->mmon->state_timer2);
        delete c->mmon;
    }
    if (c->uart != nullptr) {
        unregister_object(c->uart);
        if (c->uart->fd >= 0) ::close(c->uart->fd);
        destroy_timer(c->uart->reopen_timer);
        delete c->uart;
    }
    delete c;
}

bool plain_decimal(const std::string& text, unsigned long* value) {
    if (text.empty() || text.size() > 9 || text[0] == '0') return false;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
    }
    *value = std::strtoul(text.c_str(), nullptr, 10);
    return true;
}

// Who holds the UDP ports that channels could not bind: the sockets of /proc/net/udp and the
// processes whose descriptors name them. Only read when the count check fails.
std::string port_holders() {
    std::string out;
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (f == nullptr) return "no /proc/net/udp";
    std::array<char, 512> line{};
    std::set<std::string> inodes;
    while (std::fgets(line.data(), static_cast<int>(line.size()), f) != nullptr) {
        unsigned port = 0;
        char inode[32] = "";
        if (std::sscanf(line.data(), " %*d: %*8s:%4x %*s %*s %*s %*s %*s %*s %*s %31s", &port,
                        inode) == 2 &&
            port >= 50000 && port < 60000) {
            out += "udp port " + std::to_string(port) + " inode " + inode + "\n";
            inodes.insert(std::string("socket:[") + inode + "]");
        }
    }
    std::fclose(f);
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR* d = ::opendir(fds.c_str());
        if (d == nullptr) continue;
        while (dirent* fe = ::readdir(d)) {
            std::array<char, 64> target{};
            const std::string link = fds + "/" + fe->d_name;
            const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
            if (n > 0 && inodes.count(std::string(target.data(), static_cast<std::size_t>(n))))
                out += "held by pid " + std::string(e->d_name) + " fd " + fe->d_name + " " +
                       target.data() + (std::to_string(::getpid()) == e->d_name ? " (self)" : "") +
                       "\n";
        }
        ::closedir(d);
    }
    ::closedir(proc);
    return out;
}

bool has(const std::string& log, const std::string& needle) {
    return log.find(needle) != std::string::npos;
}

void check_refusal(const std::string& log, const std::vector<const char*>& values) {
    const bool named = has(log, "TELPORT=\"") || has(log, "setting KIV_SVR") ||
                       has(log, "KIV_SVR=\"") || has(log, "setting KIV_KEY") ||
                       has(log, "KIV_ID=\"");
    if (!named) fuzz::fail("refused without naming the setting", log);
    if (!made->empty()) fuzz::fail("channels made although the settings were refused");
    for (int i : {1, 3}) {
        const char* v = values[static_cast<std::size_t>(i)];
        if (v == nullptr && !has(log, std::string("missing setting ") + names[i]))
            fuzz::fail("missing setting not named", names[i]);
        if (v != nullptr && *v == '\0' && !has(log, std::string("empty setting ") + names[i]))
            fuzz::fail("empty setting not named", names[i]);
    }
}

void check_channels(const std::string& log, const std::vector<const char*>& values,
                    const std::vector<fixture::Frame>& frames) {
    if (made->size() > max_channels) fuzz::fail("more than 100 channels");
    unsigned long wanted = 0;
    if (values[0] != nullptr && plain_decimal(values[0], &wanted) && wanted != made->size())
        fuzz::fail("channel count differs from TELPORT",
                   std::string(values[0]) + "\n" + log + port_holders());
    std::set<int> ports;
    for (cli* c : *made) {
        if (c->sock < 0 || c->link == nullptr || c->mmon == nullptr)
            fuzz::fail("a channel without its socket, link or monitor");
        if (!ports.insert(c->local_port).second) fuzz::fail("two channels on one port");
        if (c->mmon->state_timer->interval == 0) fuzz::fail("a monitor period of zero");
        const char* t = values[setting_count];
        unsigned long seconds = 0;
        if (t != nullptr && plain_decimal(t, &seconds) && seconds < 1000000 &&
            c->mmon->state_timer->interval != seconds * 1000)
            fuzz::fail("monitor period differs from the timeout", t);
        const bool at_stand_in = c->server_addrlen != 0 &&
                                 c->server_addr.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                                 c->server_addr.sin_port == htons(server_port);
        if (!at_stand_in) continue;
        bool announced = false;
        for (const fixture::Frame& f : frames)
            announced =
                announced || (f.type == FRAME_STARTUP && f.id == static_cast<uint32_t>(c->id));
        if (!announced) fuzz::fail("a channel's start-up frame did not reach its server", log);
    }
}

} // namespace

cli* wrapped_cli_create(uart* u, int channel, const char* server_text, int id, const char* key) {
    cli* c = real_cli_create(u, channel, server_text, id, key);
    if (c != nullptr) made->push_back(c);
    return c;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox();
    made = new std::vector<cli*>();
    clock_ = new fixture::ManualClock();
    server = new fixture::ServerPeer(server_port);
    if (server->fd() < 0) fuzz::fail("server stand-in cannot bind");
    // A hundred channels announce themselves at once, with repeats: room for all of them.
    constexpr int receive_buffer_bytes = 8 << 20;
    if (::setsockopt(server->fd(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer_bytes,
                     sizeof receive_buffer_bytes) != 0)
        fuzz::fail("cannot widen the server stand-in's receive buffer");
    for (int i = 0; i < serial_ports; ++i) {
        masters[static_cast<std::size_t>(i)] = sandbox::open_tty(i + 1 + tty_offset);
        if (masters[static_cast<std::size_t>(i)] < 0) fuzz::fail("no pty for a serial channel");
    }
    fuzz::quiet_log();
    log_memfd = ::memfd_create("settings-log", MFD_CLOEXEC);
    if (log_memfd < 0) fuzz::fail("no memfd for the log");
    log_fd = log_memfd;
    return 0;
}

// The channels' first ports must be free before an input runs. The resolver's helpers are this
// process's children, and the daemon, which ignores SIGCHLD, never leaves one unreaped; here
// every ended child is collected first. A port still taken then is waited for, up to 2 s, each
// wait told on standard error, and one never freed is a failure that names its holders.
void wait_for_free_ports(std::size_t count) {
    static unsigned long waits = 0;
    for (std::size_t i = 1; i <= count && i <= max_channels; ++i) {
        const int port = first_local_port + static_cast<int>(i);
        for (int tries = 0;; ++tries) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool free_now =
                fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            if (fd >= 0) ::close(fd);
            if (free_now) {
                if (tries > 0)
                    ::dprintf(2, "port %d was free after %d ms (wait %lu)\n", port, tries, ++waits);
                break;
            }
            if (tries == 2000) fuzz::fail("a channel port stays taken", port_holders());
            ::usleep(1000);
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    wait_for_free_ports(4);
    std::vector<std::string> texts = fuzz::split_input(data, size, pieces);
    std::vector<const char*> values(pieces, nullptr);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != unset_piece) values[i] = texts[i].c_str();
    }
    for (std::size_t i = 0; i < setting_count; ++i) {
        if (values[i] != nullptr)
            ::setenv(names[i], values[i], 1);
        else
            ::unsetenv(names[i]);
    }
    app_options_clear();
    if (values[setting_count] != nullptr) (void)opt_store(&timeout_option, values[setting_count]);
    cli_set_strict(false);
    (void)take_log();

    const int rc = create_channels();
    clock_->run_ms(settle_ms);
    const std::string log = take_log();
    const std::vector<fixture::Frame> frames = server->drain();
    drain_masters();
    if (rc != 0 && rc != -1) fuzz::fail("create_channels result", std::to_string(rc));
    if (rc < 0)
        check_refusal(log, values);
    else
        check_channels(log, values, frames);

    // The shared pump may still hold a port that is about to go.
    uart_pump_clear();
    for (cli* c : *made)
        destroy_channel(c);
    made->clear();
    fixture::reset_framework();
    return 0;
}
