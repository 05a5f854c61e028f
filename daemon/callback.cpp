#include "callback.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "mmon.h"
#include "net_utils.h"
#include "timer.h"
#include "uart.h"

namespace {

constexpr log_gate_summary link_write_summary{
    log_severity::warning,
    "cli%d %u more writes to the modem-control process failed in the last second",
    flood_log_interval_ms, log_gate_amount::sum};

constexpr int path_buffer_bytes = 32;
constexpr int extra_attempts_on_eagain = 5;
// The hexadecimal text of one line carries at most half as many bytes.
constexpr int sim_data_bytes = modem_line_bytes / 2;
constexpr mode_t owner_only_umask = 0177; // socket files come out as 0600

constexpr char daemon_path_format[] = "/tmp/.kiv_cli%d";
constexpr char peer_path_format[] = "/tmp/.kiv%d";

// The word that carries a call time, followed by the number.
constexpr char call_time_word[] = "GEXP";

// A word that the modem-control process passes on to the module, `times` writes of it.
void write_port_word(const cli* c, const char* word, int times) {
    const auto len = static_cast<int>(std::strlen(word));
    for (int i = 0; i < times; ++i)
        uart_write_unfiltered(c->uart, reinterpret_cast<const uint8_t*>(word), len);
}

bool starts_with(const char* line, const char* word) {
    return std::strncmp(line, word, std::strlen(word)) == 0;
}

bool starts_with_nocase(const char* line, const char* word) {
    return ::strncasecmp(line, word, std::strlen(word)) == 0;
}

// What is wrong with a peer file that exists but may not be believed.
const char* distrust_reason(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISSOCK(st.st_mode)) return "not a socket";
    return "owned by another user";
}

enum class peer_verdict { trusted, absent, refused };

// Whether a line may go to the link's peer. Another local user can put anything at a /tmp
// path that is free: a symbolic link to some other socket, or a socket of that user's own. A
// trusted file cannot be removed by anyone else (/tmp is sticky), so a verdict is kept for a
// moment to spare the look before every line; a different file can then only stand there
// after the peer removed its own, and the first send that fails ends the verdict. A file that
// may not be believed is logged when it is first found and when a trusted one stands there
// again. For an absent file errno tells why, as a failed send would.
peer_verdict check_peer(modem_link* link) {
    timeval now{};
    timer_now(&now);
    if (link->trusted_valid && timer_age_below(&link->trusted_at, &now, peer_trust_cache_ms))
        return peer_verdict::trusted;
    link->trusted_valid = false;
    const char* path = reinterpret_cast<const sockaddr_un*>(&link->peer)->sun_path;
    if (unix_peer_trusted(path)) {
        if (link->peer_refused) {
            link->peer_refused = false;
            LOG("cli%d peer %s trusted again", link->cli != nullptr ? link->cli->id : 0, path);
        }
        link->trusted_valid = true;
        link->trusted_at = now;
        return peer_verdict::trusted;
    }
    struct stat st {};
    if (::lstat(path, &st) != 0) return peer_verdict::absent;
    if (!link->peer_refused) {
        link->peer_refused = true;
        LOG_AT(log_severity::warning, "cli%d peer %s not trusted (%s): nothing is sent to it",
               link->cli != nullptr ? link->cli->id : 0, path, distrust_reason(st));
    }
    return peer_verdict::refused;
}

// The peer is not there (errno tells why): one line on the way into that state.
void note_peer_absent(cli* c, modem_link* link) {
    if (link->peer_absent) return;
    link->peer_absent = true;
    const char* path = reinterpret_cast<const sockaddr_un*>(&link->peer)->sun_path;
    LOG_AT(log_severity::warning,
           "cli%d modem-control process absent (%s: %m): its words are dropped until it is back",
           c->id, path);
}

// A send reached the peer: one line on the way out of the absent state.
void note_peer_back(cli* c, modem_link* link) {
    if (!link->peer_absent) return;
    link->peer_absent = false;
    const char* path = reinterpret_cast<const sockaddr_un*>(&link->peer)->sun_path;
    LOG_AT(log_severity::info, "cli%d modem-control process back (%s)", c->id, path);
}

using datagram = std::array<char, modem_datagram_bytes>;

// One datagram from the link's socket. Its sender is not asked for: the socket file's mode lets
// only the daemon's own user write to it.
ssize_t receive_datagram(int fd, datagram* buf) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    return recv_datagram(fd, buf->data(), buf->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
}

} // namespace

modem_link* callback_create(cli* c) {
    auto* link = new (std::nothrow) modem_link();
    if (link == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    std::array<char, path_buffer_bytes> path{};
    std::snprintf(path.data(), path.size(), daemon_path_format, c->channel);
    if (ata_callback_init(link, path.data()) < 0) {
        delete link;
        return nullptr;
    }
    link->cli = c;
    c->link = link;
    set_default_path(link, c->channel);
    return link;
}

int ata_callback_init(modem_link* link, const char* path) {
    const int sock = unix_datagram_sock_create(-1, path);
    if (sock < 0) {
        LOG_FAIL();
        return -1;
    }
    if (register_sock(sock, POLLIN, link, ata_info_callback) < 0) {
        LOG_FAIL();
        ::close(sock);
        return -1;
    }
    link->sock = sock;
    return sock;
}

int unix_datagram_sock_create(int sock, const char* path) {
    const bool opened_here = sock < 0;
    if (opened_here) {
        sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        if (sock < 0) {
            LOG_SYSERR();
            return -1;
        }
    }
    ::unlink(path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, ::strnlen(path, sizeof addr.sun_path));
    // The path lies in a directory that every local user can write to; a socket file that only
    // the daemon's own user may write keeps other users from feeding it SIM data, resets and
    // state words. The mode comes from the umask at bind time, so the umask is narrowed for
    // the bind alone.
    const mode_t saved_umask = ::umask(owner_only_umask);
    const int rc = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(saved_umask);
    if (rc < 0) {
        errno = bind_errno;
        LOG_SYSERR();
        if (opened_here) ::close(sock);
        return -1;
    }
    return sock;
}

void set_default_path(modem_link* link, int channel) {
    std::memset(&link->peer, 0, sizeof link->peer);
    auto* addr = reinterpret_cast<sockaddr_un*>(&link->peer);
    addr->sun_family = AF_UNIX;
    std::array<char, path_buffer_bytes> path{};
    std::snprintf(path.data(), path.size(), peer_path_format, channel);
    std::strncpy(addr->sun_path, path.data(), sizeof addr->sun_path - 1);
    link->peer_len = sizeof(sockaddr_un);
}

void ata_info_callback(void* obj, int events, int fd) {
    if ((events & POLLIN) == 0) return;
    // Only the bytes received are read, and a line is ended before it is used, so neither
    // buffer is cleared first.
    datagram buf;
    const ssize_t n = receive_datagram(fd, &buf);
    if (n < 0) {
        LOG_SYSERR();
        return;
    }
    auto* link = static_cast<modem_link*>(obj);
    if (link->cli == nullptr) return;

    std::array<char, modem_line_bytes> line;
    int len = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
            line[len] = '\0';
            process_ata_info(link->cli, line.data());
            len = 0;
            continue;
        }
        line[len++] = buf[i];
        // The last slot stays for the terminator, so a line can hold 510 characters; whatever
        // follows an over-long line is read as a line of its own.
        if (len >= modem_line_bytes - 1) {
            LOG_FAIL();
            len = 0;
        }
    }
    if (len > 0) {
        line[len] = '\0';
        process_ata_info(link->cli, line.data());
    }
}

void process_ata_info(cli* c, char* line) {
    const char* p = chop(line);
    // The order matters where one word is a prefix of another reading: the first match wins.
    if (starts_with_nocase(p, "+SIMDATA")) {
        handle_sim_data(c, p);
    } else if (starts_with_nocase(p, "+SIMRESET")) {
        simReset(c);
    } else if (starts_with(p, "MBUSY")) {
        cli_set_module_state(c, FRAME_MSTATE_BUSY);
    } else if (starts_with(p, "MIDLE")) {
        cli_set_module_state(c, FRAME_MSTATE_IDLE);
    } else if (starts_with(p, "MLOGIN")) {
        report_module_state(c, FRAME_MSTATE_LOGIN);
        mmon_stop_reregistration(c->mmon);
    } else if (starts_with(p, "MLOGOUT")) {
        report_module_state(c, FRAME_MSTATE_LOGOUT);
        mmon_start_reregistration(c->mmon, reregistration_interval_ms);
    } else if (starts_with(p, "MDOWN")) {
        if (c->down == 0)
            LOG_AT(log_severity::warning,
                   "cli%d module down (MDOWN): no keep-alives or module "
                   "states until MUP",
                   c->id);
        c->down = 1;
    } else if (starts_with(p, "MUP")) {
        if (c->down != 0) LOG_AT(log_severity::info, "cli%d module up (MUP)", c->id);
        c->down = 0;
    } else if (starts_with(p, "MCUE")) {
        write_port_word(c, "MCUE", 1);
    } else if (starts_with(p, "MCUD")) {
        write_port_word(c, "MCUD", 2);
    } else if (starts_with(p, call_time_word)) {
        report_module_called_time(c, p + std::strlen(call_time_word));
    } else if (starts_with(p, "REGSTART")) {
        mmon_start_reregistration(c->mmon, regstart_interval_ms);
    }
}

void handle_sim_data(cli* c, const char* line) {
    // Neither buffer is cleared for every line: the text is ended by the scan, or emptied when
    // the scan takes nothing, and only the bytes counted are sent.
    std::array<char, modem_line_bytes> text;
    // %s stops at white space and takes the closing quote along, so the quote is looked for in
    // the text taken rather than matched by the pattern.
    static_assert(modem_line_bytes == 512, "the %s width below is the buffer size less one");
    if (std::sscanf(line, "+SIMDATA: \"%511s\"", text.data()) < 1) text[0] = '\0';
    char* quote = std::strchr(text.data(), '"');
    if (quote == nullptr) {
        LOG_AT(log_severity::warning, "cli%d error SIMDATA", c->id);
        return;
    }
    *quote = '\0';
    const int len = static_cast<int>(quote - text.data());

    std::array<uint8_t, sim_data_bytes> bytes;
    int count = 0;
    for (int i = 0; i < len && count < sim_data_bytes; i += 2) {
        std::array<char, 5> pair{'0', 'x', text[i], i + 1 < len ? text[i + 1] : '\0', '\0'};
        bytes[count++] = static_cast<uint8_t>(std::strtoul(pair.data(), nullptr, 0));
    }
    send_uart_msg(c, bytes.data(), count);
}

char* chop(char* text) {
    while (*text != '\0' && std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    char* end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1])))
        *--end = '\0';
    return text;
}

int unix_write(cli* c, const char* data, int len) {
    if (c == nullptr || c->link == nullptr) return -1;
    modem_link* link = c->link;
    switch (check_peer(link)) {
    case peer_verdict::trusted:
        break;
    case peer_verdict::absent:
        // The state line above says it once; a word dropped meanwhile is no news.
        note_peer_absent(c, link);
        return -1;
    case peer_verdict::refused:
        return -1;
    }
    if (data == nullptr || len < 0) len = 0;
    if (len > modem_write_max_bytes) len = modem_write_max_bytes;
    // Only the line and its newline are sent, so the rest of the buffer is not cleared.
    std::array<char, modem_write_datagram_bytes> buf;
    if (len > 0) std::memcpy(buf.data(), data, static_cast<std::size_t>(len));
    buf[len] = '\n';
    ssize_t n = -1;
    for (int attempt = 0; attempt <= extra_attempts_on_eagain; ++attempt) {
        n = ::sendto(link->sock, buf.data(), static_cast<std::size_t>(len) + 1, MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&link->peer), link->peer_len);
        if (n >= 0 || errno != EAGAIN) break;
    }
    if (n < 0) {
        link->trusted_valid = false;
        // A peer that went away shows as a refused or missing socket: the process is absent.
        if (errno == ECONNREFUSED || errno == ENOENT) {
            note_peer_absent(c, link);
            return -1;
        }
        if (cli_log_gate(c, LOG_CAUSE_LINK_WRITE, link_write_summary))
            LOG_AT(log_severity::warning, "cli%d word to the modem-control process %s lost: %m",
                   c->id, reinterpret_cast<const sockaddr_un*>(&link->peer)->sun_path);
        return -1;
    }
    note_peer_back(c, link);
    return static_cast<int>(n);
}

const char* modem_link_check(modem_link* link) {
    if (link == nullptr || link->cli == nullptr) return "absent";
    cli* c = link->cli;
    switch (check_peer(link)) {
    case peer_verdict::trusted:
        break;
    case peer_verdict::absent:
        note_peer_absent(c, link);
        return "absent";
    case peer_verdict::refused:
        return "untrusted";
    }
    // A socket file outlives the process that bound it: only a connection tells that somebody
    // still reads it. A datagram connection is made at once or refused at once.
    const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return modem_link_state(link);
    const int connected =
        ::connect(probe, reinterpret_cast<const sockaddr*>(&link->peer), link->peer_len);
    const int saved = errno;
    ::close(probe);
    if (connected == 0) {
        note_peer_back(c, link);
    } else if (saved == ECONNREFUSED || saved == ENOENT) {
        link->trusted_valid = false;
        errno = saved;
        note_peer_absent(c, link);
    }
    return modem_link_state(link);
}

const char* modem_link_state(const modem_link* link) {
    if (link == nullptr || link->peer_absent) return "absent";
    if (link->peer_refused) return "untrusted";
    return "ok";
}
