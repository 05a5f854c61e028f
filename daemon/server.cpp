// The channel's way to the server: resolving its text, sending, and moving along the port cycle.
#include "server.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "datalist.h"
#include "net_utils.h"
#include "resolver.h"
#include "sockaddr.h"
#include "timer.h"

namespace {

constexpr const char* hosts_path = "/etc/hosts";
constexpr int hosts_line_bytes = 128;
constexpr int hosts_name_bytes = 96;
// Each token of a hosts line is read up to one byte short of its buffer.
constexpr const char* hosts_line_format = "%45s %95s";

// The width of conversion `count` (from 0) of a scanf format: 45 for the first of "%45s %95s".
constexpr int scan_width(const char* format, int count) {
    for (; *format != '\0'; ++format) {
        if (*format != '%' || count-- > 0) continue;
        int width = 0;
        while (*++format >= '0' && *format <= '9')
            width = 10 * width + (*format - '0');
        return width;
    }
    return -1;
}
static_assert(scan_width(hosts_line_format, 0) == local_hosts_addr_bytes - 1 &&
                  scan_width(hosts_line_format, 1) == hosts_name_bytes - 1,
              "the hosts line's widths leave room for the NUL of each token");

// One server text and what its host part resolved to. Every channel is given the same text, so
// the name is looked up once for all of them rather than once per channel, which with a name
// server that does not answer would cost its whole timeout per channel.
struct server_entry {
    char* text; // the text as given, owned
    unsigned long port;
    bool resolved;
    bool told; // its first failed lookup has been written out; retries stay quiet
    std::array<char, local_hosts_addr_bytes> addr; // address text, once resolved
    datalist* waiting; // channels created while the name did not resolve
    server_entry* next;
};

server_entry* servers = nullptr;
// Runs while some name has not resolved yet.
timer* server_retry_timer = nullptr;

server_entry* find_server(const char* text) {
    for (server_entry* e = servers; e != nullptr; e = e->next) {
        if (std::strcmp(e->text, text) == 0) return e;
    }
    return nullptr;
}

// Address text of name into out, or null; with report set, a failure is written to the standard
// error stream. The resolver may wait, so only getipbyname asks it this way; the channels'
// servers go through the resolver helper (resolve_server).
char* lookup_host(const char* name, char* out, int out_size, bool report) {
    std::array<char, local_hosts_addr_bytes> listed{};
    if (local_hosts(name, listed.data()) == 0) {
        std::snprintf(out, static_cast<std::size_t>(out_size), "%s", listed.data());
        return out;
    }
    hostent* host = ::gethostbyname(name);
    if (host == nullptr) {
        // The resolver tells its error in h_errno; errno says nothing about it.
        if (report)
            std::fprintf(stderr, "gethostbyname error for host %s:%s\n", name,
                         ::hstrerror(h_errno));
        return nullptr;
    }
    if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6) {
        if (report) std::fprintf(stderr, "unknown address type:%s\n", name);
        return nullptr;
    }
    if (host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) return nullptr;
    const char* text =
        ::inet_ntop(host->h_addrtype, host->h_addr_list[0], out, static_cast<socklen_t>(out_size));
    return const_cast<char*>(text);
}

void take_waiting(server_entry* e);
bool resolve_server(server_entry* e);

// The end of the helper's lookup of an entry's host. The failure's lines, once per entry, go
// through the log, which never waits, rather than straight to standard error, which may be the
// very descriptor that is stuck.
void on_server_looked_up(void* user, const char* address, int error, const char* lines) {
    auto* e = static_cast<server_entry*>(user);
    if (address != nullptr) {
        std::snprintf(e->addr.data(), e->addr.size(), "%s", address);
        e->resolved = true;
        LOG("server %s resolved", e->text);
        take_waiting(e);
    } else if (!e->told) {
        e->told = true;
        if (lines[0] != '\0') dprint(0, "%s", lines);
        dprint(0, "dns name error:%s\n", resolver_error_text(error));
        LOG_AT(log_severity::warning, "server %s not resolved; asked again every %u s", e->text,
               static_cast<unsigned>(server_retry_interval_ms / 1000));
    }
    // One helper at a time: the next entry still unresolved is asked after this one.
    for (server_entry* next = e->next; next != nullptr; next = next->next) {
        if (!next->resolved && !resolve_server(next)) break;
    }
}

// The entry's host part as an address text at once, without asking a name server: listed in
// /etc/hosts, or an address itself. False when only the resolver can tell.
bool resolve_locally(const char* host, char* out) {
    std::array<char, local_hosts_addr_bytes> listed{};
    if (local_hosts(host, listed.data()) == 0) {
        std::snprintf(out, local_hosts_addr_bytes, "%s", listed.data());
        return true;
    }
    in_addr v4{};
    in6_addr v6{};
    // inet_aton reads the address forms that the resolver reads without a lookup ("127.1").
    if (::inet_aton(host, &v4) != 0)
        return ::inet_ntop(AF_INET, &v4, out, local_hosts_addr_bytes) != nullptr;
    if (::inet_pton(AF_INET6, host, &v6) == 1)
        return ::inet_ntop(AF_INET6, &v6, out, local_hosts_addr_bytes) != nullptr;
    return false;
}

// Looks the entry's host part up: true when it resolved at once. Otherwise the resolver helper
// is asked, when it is free, and the answer comes later (on_server_looked_up).
bool resolve_server(server_entry* e) {
    char* host = ::strdup(e->text);
    if (host == nullptr) {
        LOG_SYSERR();
        return false;
    }
    if (char* colon = std::strchr(host, ':'); colon != nullptr) *colon = '\0';
    e->resolved = resolve_locally(host, e->addr.data());
    if (!e->resolved && !resolver_busy()) (void)resolver_start(host, on_server_looked_up, e);
    std::free(host);
    return e->resolved;
}

server_entry* add_server(const char* text) {
    auto* e = new (std::nothrow) server_entry();
    if (e == nullptr) return nullptr;
    e->text = ::strdup(text);
    e->waiting = create_datalist();
    if (e->text == nullptr || e->waiting == nullptr) {
        std::free(e->text);
        if (e->waiting != nullptr) datalist_free(e->waiting);
        delete e;
        return nullptr;
    }
    e->port = static_cast<unsigned long>(default_server_port);
    if (const char* colon = std::strchr(text, ':'); colon != nullptr)
        e->port = std::strtoul(colon + 1, nullptr, 0);
    e->next = servers;
    servers = e;
    (void)resolve_server(e);
    return e;
}

// The channel takes the resolved server and announces itself.
void take_server(cli* c, const server_entry* e) {
    LOG("server ip: %s:%d", e->addr.data(), static_cast<int>(e->port));
    sockaddr_in parsed{};
    const int parsed_len = sizeof parsed;
    if (sock_aton(e->addr.data(), &parsed, &parsed_len) != 0) return;
    parsed.sin_port = htons(static_cast<uint16_t>(e->port & 0xffffU));
    c->server_addr = parsed;
    c->server_addrlen = sizeof parsed;
    cli_announce(c);
}

void take_waiting(server_entry* e) {
    // A channel's start-up may move its port and even end the process; the list is emptied node
    // by node so that it is consistent at every step.
    while (datalist_size(e->waiting) > 0) {
        auto* c = static_cast<cli*>(datalist_itdata(datalist_first(e->waiting)));
        (void)datalist_remove(e->waiting, 0);
        take_server(c, e);
    }
}

void retry_servers(void*) {
    stop_timer(server_retry_timer);
    // A lookup that has taken a whole retry period is not going to end well; its helper is
    // killed, so that a hung resolver never piles helpers up.
    if (resolver_busy() && resolver_age_ms() >= static_cast<int64_t>(server_retry_interval_ms))
        resolver_cancel();
    bool pending = false;
    for (server_entry* e = servers; e != nullptr; e = e->next) {
        if (e->resolved) continue;
        if (!resolve_server(e)) {
            pending = true;
            continue;
        }
        LOG("server %s resolved", e->text);
        take_waiting(e);
    }
    if (pending) start_timer(server_retry_timer, -1);
}

void wait_for_server(cli* c, server_entry* e) {
    if (datalist_append(e->waiting, c) < 0) {
        LOG_SYSERR();
        return;
    }
    if (server_retry_timer == nullptr)
        server_retry_timer =
            _create_timer(server_retry_interval_ms, nullptr, retry_servers, "retry_servers");
    if (server_retry_timer == nullptr) {
        LOG_SYSERR();
        return;
    }
    if (!timer_pending(server_retry_timer)) start_timer(server_retry_timer, -1);
}

} // namespace

// ---- The server's address ----

void fixed_server(cli* c, const char* text) {
    server_entry* e = find_server(text);
    if (e == nullptr) e = add_server(text);
    if (e == nullptr) {
        LOG_SYSERR();
        return;
    }
    if (e->resolved) {
        take_server(c, e);
        return;
    }
    wait_for_server(c, e);
}

char* getipbyname(const char* name, char* out, int out_size) {
    return lookup_host(name, out, out_size, true);
}

int local_hosts(const char* name, char* out) {
    FILE* file = std::fopen(hosts_path, "r");
    if (file == nullptr) {
        LOG_SYSERR();
        return -1;
    }
    std::array<char, hosts_line_bytes> line{};
    std::array<char, hosts_name_bytes> host{};
    int found = -1;
    while (std::fgets(line.data(), hosts_line_bytes, file) != nullptr) {
        // Only the start of a line longer than the buffer is looked at. Its rest is skipped, for
        // read as a line of its own it could hand out an address from inside a comment.
        if (std::strchr(line.data(), '\n') == nullptr) {
            int ch = 0;
            while ((ch = std::fgetc(file)) != EOF && ch != '\n') {
            }
        }
        std::memset(out, 0, local_hosts_addr_bytes);
        host.fill('\0');
        if (std::sscanf(line.data(), hosts_line_format, out, host.data()) == 2 &&
            std::strcmp(host.data(), name) == 0) {
            found = 0;
            break;
        }
    }
    std::fclose(file);
    return found;
}

void server_forget_all() {
    while (servers != nullptr) {
        server_entry* e = servers;
        servers = e->next;
        std::free(e->text);
        datalist_free(e->waiting);
        delete e;
    }
    if (server_retry_timer != nullptr) {
        destroy_timer(server_retry_timer);
        server_retry_timer = nullptr;
    }
    resolver_reset();
}

// ---- Sending, and the port cycle ----

bool cli_log_gate(cli* c, log_cause cause, const log_gate_summary& summary, uint64_t amount) {
    return log_gate_pass(&c->log_gates[static_cast<std::size_t>(cause)], summary, c->id, amount);
}

bool send_to_server(cli* c, const uint8_t* data, int len, const send_failure_log& log) {
    // Before the server is known there is nothing to send to: no failure, no countdown.
    if (c->server_addrlen == 0) return false;
    ssize_t sent = ::sendto(c->sock, data, static_cast<std::size_t>(len), MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&c->server_addr),
                            static_cast<socklen_t>(c->server_addrlen));
    if (sent >= 0) {
        ++c->sent;
        c->fail_countdown = fail_countdown_after_success;
        return false;
    }
    ++c->send_errors;
    if (log.function != nullptr && cli_log_gate(c, log.cause, *log.summary)) {
        // The sender's own text, after the channel's name, which every line about a channel
        // carries.
        const int failure = errno;
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "cli%d", c->id);
        errno = failure;
        if (log.about == nullptr)
            logsyserr_about(0, log.function, log.file, log.line, name.data());
        else
            dlog_at(log_severity::err, log.function, log.file, log.line, "%s %s: %m", name.data(),
                    log.about);
    }
    --c->fail_countdown;
    if (c->fail_countdown != 0) return false;
    c->change_cause = PORT_CHANGE_FAILURES;
    cli_change_local_port(c);
    return true;
}

namespace {

// The reason of a port change as its log line gives it.
const char* port_change_reason(port_change_cause cause) {
    switch (cause) {
    case PORT_CHANGE_FAILURES:
        return "sends to the server kept failing";
    case PORT_CHANGE_MODULE_DOWN:
        return "no keep-alive was sent while the module was down (MDOWN)";
    default:
        break;
    }
    return "the server was silent too long";
}

// The number of ports in the channel's cycle.
int cycle_ports(const cli* c) {
    const int first = first_local_port + c->channel;
    return first <= last_local_port ? (last_local_port - first) / local_port_step + 1 : 1;
}

// The port after c->local_port in the channel's cycle.
int next_port(const cli* c) {
    const int next = c->local_port + local_port_step;
    return next > last_local_port ? first_local_port + c->channel : next;
}

// What a walk along the cycle met before the port that bound.
struct cycle_walk {
    int skipped = 0;        // ports that failed
    int first_error = 0;    // errno of the first of them
    bool tell_each = false; // each port skipped has its own line
    bool registers = true;  // the socket is registered with the loop too
};

// Opens the channel's socket (and registers it with the loop, unless walk says not), trying
// c->local_port and then the ports after it along the cycle, `tries` ports at most, and leaves
// c->local_port at the port that bound. A socket the loop does not watch would leave the
// channel deaf until the next change, so it counts as a port that failed. False, errno set,
// when none bound.
bool open_along_cycle(cli* c, int tries, cycle_walk* walk) {
    for (int tried = 0; tried < tries; ++tried) {
        if (tried > 0) c->local_port = next_port(c);
        c->sock = socket_init(c->local_port);
        if (c->sock >= 0 && walk->registers &&
            register_sock(c->sock, POLLIN, c, cli_callback) < 0) {
            const int saved = errno;
            ::close(c->sock);
            c->sock = -1;
            errno = saved;
        }
        if (c->sock >= 0) return true;
        if (tried + 1 == tries) break;
        if (walk->skipped++ == 0) walk->first_error = errno;
        if (walk->tell_each)
            LOG_AT(log_severity::warning, "cli%d local port %d skipped: %m", c->id, c->local_port);
    }
    return false;
}

} // namespace

bool cli_open_first_port(cli* c) {
    c->local_port = first_local_port + c->channel;
    // A port that another program holds at start-up, for a moment or for good, is handled as a
    // port change handles it: the channel starts on the next free port of its cycle, since the
    // server learns a channel's port from its frames. Waiting for the first port instead would
    // leave the channel without a socket, and so without a server, for as long as it is held.
    // Only a port that does not bind is another program's; a loop that cannot watch the socket
    // would refuse every port alike, so the caller registers it and refuses the channel then.
    cycle_walk walk;
    walk.registers = false;
    if (!open_along_cycle(c, cycle_ports(c), &walk)) return false;
    if (walk.skipped > 0) {
        const int saved = errno;
        errno = walk.first_error;
        LOG_AT(log_severity::warning, "cli%d first local port %d taken (%m): starts on port %d",
               c->id, first_local_port + c->channel, c->local_port);
        errno = saved;
    }
    return true;
}

void cli_change_local_port(cli* c) {
    (void)unregister_sock(c->sock, c, cli_callback);
    ::close(c->sock);
    // Another program may hold the next port, by chance or to stop the daemon; the channel then
    // moves on along its own cycle, which ends with the port just left, so that every port of
    // the cycle is tried once before it gives up.
    c->sock = -1;
    const port_change_cause cause = c->change_cause != PORT_CHANGE_NONE
                                        ? static_cast<port_change_cause>(c->change_cause)
                                        : PORT_CHANGE_SILENCE;
    c->change_cause = PORT_CHANGE_NONE;
    c->local_port = next_port(c);
    cycle_walk walk;
    walk.tell_each = true;
    const bool opened = open_along_cycle(c, cycle_ports(c), &walk);
    if (!opened) {
        LOG_AT(log_severity::err, "cli%d listen sock failed!: %m", c->id);
        // A channel without a socket cannot go on, and neither can the process that owns it.
        // The status is a failure so that a supervisor that restarts the daemon on failure
        // sees it as one.
        std::exit(EXIT_FAILURE);
    }
    ++c->port_changes;
    c->last_change =
        walk.skipped > 0 ? static_cast<uint8_t>(PORT_CHANGE_TAKEN) : static_cast<uint8_t>(cause);
    c->heard_since_move = 0;
    LOG_AT(log_severity::warning, "cli%d moves to port %d: %s", c->id, c->local_port,
           port_change_reason(cause));
    LOG_AT(log_severity::warning, "cli%d change local port:%d", c->id, c->local_port);
    start_timer(c->local_port_timer, -1);
    keepAlive(c);
    c->fail_countdown = fail_countdown_after_success;
}
