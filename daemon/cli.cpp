#include "cli.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <netdb.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app.h"
#include "callback.h"
#include "log.h"
#include "md5.h"
#include "mmon.h"
#include "net_utils.h"
#include "resolver.h"
#include "sockaddr.h"
#include "status.h"
#include "uart.h"

namespace {

constexpr int auth_text_bytes = 64;
// The authenticator fills the header from its offset on.
constexpr int frame_auth_bytes = frame_header_bytes - frame_auth_offset;
static_assert(frame_auth_bytes == static_cast<int>(md5_digest_bytes),
              "the authenticator is one digest");
constexpr int max_body_bytes = frame_buffer_bytes - frame_header_bytes;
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
constexpr std::size_t word_bytes = 64;
constexpr char sim_data_prefix[] = "AT+SIMDATA=\"";
constexpr int sim_data_prefix_chars = sizeof sim_data_prefix - 1;
// The link carries at most modem_write_max_bytes of a line; a longer one would lose its tail,
// closing quote included, so it is not sent at all. The line is the prefix, two digits a byte
// and the closing quote; one more byte holds the NUL of the formatting.
constexpr int sim_line_max_data_bytes = (modem_write_max_bytes - sim_data_prefix_chars - 1) / 2;
constexpr int sim_line_bytes = modem_write_max_bytes + 1;
// A call-time report's body: the duration, 4 bytes.
constexpr int call_time_body_bytes = 4;
// The IMEI as it appears in a log line: every byte may take four characters ("\xNN").
constexpr int imei_log_bytes = 4 * imei_digits + 1;

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A datagram as received. Its fields are read at fixed offsets whatever its length, so they are
// read through the helpers below, which give 0 for every byte past its end: a short frame reads
// as it would from a cleared buffer, and nothing past the datagram is touched.
struct frame_view {
    const uint8_t* bytes;
    int len;
};

uint8_t byte_at(const frame_view& f, int at) {
    return at >= 0 && at < f.len ? f.bytes[at] : 0;
}

uint16_t le16_at(const frame_view& f, int at) {
    return static_cast<uint16_t>(byte_at(f, at) | byte_at(f, at + 1) << 8);
}

uint32_t le32_at(const frame_view& f, int at) {
    return uint32_t(le16_at(f, at)) | uint32_t(le16_at(f, at + 2)) << 16;
}

// The authenticator of a frame of this channel with this seq: the digest of the key, the seq in
// signed decimal and the id in hexadecimal. The text is cut to what its buffer holds, and the
// digest covers exactly that text.
void frame_auth(const cli* c, uint32_t seq, uint8_t* digest) {
    // The digest covers the formed text only; the buffer is not cleared for every frame.
    std::array<char, auth_text_bytes> text;
    int formed =
        std::snprintf(text.data(), text.size(), "%s%d%x", c->key != nullptr ? c->key : "",
                      static_cast<int>(static_cast<int32_t>(seq)), static_cast<unsigned>(c->id));
    if (formed < 0) formed = 0;
    if (formed > auth_text_bytes - 1) formed = auth_text_bytes - 1;
    MD5(text.data(), static_cast<std::size_t>(formed), digest);
}

// A word toward the modem-control process. A channel whose link could not be created has
// nobody to tell, so the word is dropped here rather than handed to a missing socket.
void send_word(cli* c, const char* word) {
    if (c->link == nullptr) return;
    (void)unix_write(c, word, static_cast<int>(std::strlen(word)));
}

// How a sender's failed send is logged. The line names the sender's own function and line, as a
// line that the sender wrote itself would, so that the log still tells which send failed.
struct send_failure_log {
    const char* function; // null: the failure is not logged
    int line;
    log_cause cause;   // the limit that the line goes through (see cli_log_gate)
    const char* about; // the line's text before ": %m"; null: the system-error form
};

// The failure log of the sender in which it stands.
#define SEND_FAILURE_LOG(cause, about) (send_failure_log{__func__, __LINE__, (cause), (about)})
// For a send whose failure is not logged (the start-up frame's).
constexpr send_failure_log send_failure_unlogged{};

// The step that every send toward the server takes: sends the bytes, which re-arms the countdown;
// on failure logs it (rate-limited by its cause) and counts it. True when the countdown ran out
// and the channel moved to a new port: the sender must then stop, since its socket and its
// countdown now belong to the new port.
[[nodiscard]] bool send_to_server(cli* c, const uint8_t* data, int len,
                                  const send_failure_log& log) {
    ssize_t sent = ::sendto(c->sock, data, static_cast<std::size_t>(len), MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr*>(&c->server_addr),
                            static_cast<socklen_t>(c->server_addrlen));
    if (sent >= 0) {
        ++c->sent;
        c->fail_countdown = fail_countdown_after_success;
        return false;
    }
    ++c->send_errors;
    if (log.function != nullptr && cli_log_gate(c, log.cause)) {
        // The sender's own text, after the channel's name, which every line about a channel
        // carries.
        const int failure = errno;
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "cli%d", c->id);
        errno = failure;
        if (log.about == nullptr)
            logsyserr_about(0, log.function, log_basename(__FILE__), log.line, name.data());
        else
            dlog_at(log_severity::err, log.function, log_basename(__FILE__), log.line, "%s %s: %m",
                    name.data(), log.about);
    }
    --c->fail_countdown;
    if (c->fail_countdown != 0) return false;
    c->change_cause = PORT_CHANGE_FAILURES;
    cli_change_local_port(c);
    return true;
}

// A frame built for the server, with what its repeat needs to know.
struct outgoing {
    std::array<uint8_t, frame_buffer_bytes> bytes;
    int len;
    uint16_t type;
};

outgoing frame_of(const cli* c, uint16_t type, uint32_t seq, const uint8_t* body = nullptr,
                  int body_len = 0) {
    outgoing f;
    f.type = type;
    f.len = build_frame(c, f.bytes.data(), type, seq, body, body_len);
    return f;
}

// The frame's single repeat.
void record_repeat(cli* c, const outgoing& f) {
    (void)rsmsg_create(c, f.bytes.data(), f.len, f.type, 1);
}

// Sends a built frame through send_to_server and, with repeat set and unless the sender must
// stop, records its repeat. True when the sender must stop.
[[nodiscard]] bool send_frame(cli* c, const outgoing& f, const send_failure_log& log, bool repeat) {
    if (send_to_server(c, f.bytes.data(), f.len, log)) return true;
    if (repeat) record_repeat(c, f);
    return false;
}

// Gives a repeat entry its own timer, which calls callback with the entry, and starts it. False
// when the timer cannot be made; the caller logs that, so that the line names the caller.
[[nodiscard]] bool start_entry_timer(rsmsg* entry, uint32_t interval_ms, timer_callback callback,
                                     const char* name) {
    entry->timer = _create_timer(interval_ms, entry, callback, name);
    if (entry->timer == nullptr) return false;
    start_timer(entry->timer, -1);
    return true;
}

// Releases every entry of the list through release, which also unlists it: the next node is read
// before each entry goes, since its own node goes with it.
void release_all(datalist* list, void (*release)(void* entry)) {
    datalist_node* node = datalist_first(list);
    while (node != nullptr) {
        datalist_node* next = datalist_next(node);
        release(datalist_itdata(node));
        node = next;
    }
}

void release_rsmsg(rsmsg* entry) {
    (void)datalist_remove_data(entry->owner->rsmsg_list, entry);
    std::free(entry->data);
    destroy_timer(entry->timer);
    delete entry;
}

void clear_last_sent(cli* c) {
    c->last_buf.fill(0);
    c->last_len = 0;
}

// The rows of the server commands that only log, send a word and move the monitor.
struct command_row {
    uint16_t type;
    const char* logged;   // text after "cli %d ", or null
    const char* word;     // word to the modem-control process, or null
    bool report_logout;   // keepAlive, then module state 30
    bool restart_monitor; // restart the monitor's state_timer
};

constexpr command_row command_rows[] = {
    {FRAME_SIM_CHANGE, "sim change", nullptr, true, true},
    {FRAME_SIM_POWER_OFF, "SIM power off", "SIMPWROFF", true, true},
    {FRAME_MODULE_REBOOT, "module reboot", "MSRB", false, true},
    {FRAME_MODULE_EXPIRY, "module expiry", "MEXPIRY", false, false},
    {FRAME_IMEI_RESET, "IMEI reset ", "MIMEIRS", false, false},
    {FRAME_MACHINE_REBOOT, "machine reboot", "MACHINERB", false, true},
    {FRAME_MODULE_HARD_REBOOT, "module reboot", "MHRB", false, true},
    {FRAME_NOBND, nullptr, "MNOBND", false, true},
};

const command_row* find_command(uint16_t type) {
    for (const command_row& row : command_rows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

void keep_alive(cli* c, bool logged);

// A server that repeats a command for every frame must not fill the log: a command's lines are
// limited like the other per-frame lines.
void run_command(cli* c, const command_row& row) {
    const bool logs = row.logged != nullptr || row.report_logout;
    const bool logged = logs && cli_log_gate(c, LOG_CAUSE_COMMAND);
    if (row.logged != nullptr && logged) LOG("cli %d %s", c->id, row.logged);
    if (row.word != nullptr) send_word(c, row.word);
    if (row.report_logout) {
        keep_alive(c, logged);
        report_module_state(c, FRAME_MSTATE_LOGOUT);
    }
    if (row.restart_monitor) mmon_postpone_poll(c->mmon);
}

void handle_sim_frame(cli* c, const frame_view& f) {
    msg* entry = msg_create(c, le32_at(f, frame_seq_offset));
    if (entry != nullptr && push_msg(c, entry) == 0) {
        if (f.len > frame_body_offset)
            forward_sim_data(c, f.bytes + frame_body_offset, f.len - frame_body_offset);
        else
            forward_sim_data(c, nullptr, 0);
    } else if (entry != nullptr) {
        ++c->duplicates;
    }
    start_timer(c->local_port_timer, -1);
}

// Text as a log line may carry it: printable characters as they are, every other byte (and the
// quote and backslash that would make the text ambiguous) as "\xNN", so that a byte from the
// network can neither end the line nor pass for something else.
std::array<char, imei_log_bytes> printable_imei(const char* text) {
    std::array<char, imei_log_bytes> out{};
    std::size_t at = 0;
    for (const char* p = text; *p != '\0' && at + 5 <= out.size(); ++p) {
        const auto ch = static_cast<unsigned char>(*p);
        if (std::isprint(ch) != 0 && ch != '"' && ch != '\\') {
            out[at++] = static_cast<char>(ch);
        } else {
            std::snprintf(out.data() + at, out.size() - at, "\\x%02x", ch);
            at += 4;
        }
    }
    return out;
}

bool all_digits(const char* text, int count) {
    for (int i = 0; i < count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return text[count] == '\0';
}

// The modem-control process takes the rest of the word as the new IMEI, so only a real one
// (fifteen digits) is passed on; anything else, a line feed that would split the word in two
// included, is refused here.
void send_set_imei(cli* c, const frame_view& f) {
    std::array<char, imei_digits + 1> imei{};
    for (int i = 0; i < imei_digits; ++i)
        imei[i] = static_cast<char>(byte_at(f, frame_imei_offset + i));
    if (!all_digits(imei.data(), imei_digits)) {
        LOG_AT(log_severity::warning, "cli%d set IMEI refused, not %d digits: \"%s\"", c->id,
               imei_digits, printable_imei(imei.data()).data());
        return;
    }
    std::array<char, word_bytes> word{};
    std::snprintf(word.data(), word.size(), "MRSIMEI%s", imei.data());
    send_word(c, word.data());
}

void send_call_limit(cli* c, const frame_view& f) {
    auto first = static_cast<int32_t>(le32_at(f, frame_limit_first_offset));
    auto second = static_cast<int32_t>(le32_at(f, frame_limit_second_offset));
    std::array<char, word_bytes> word{};
    std::snprintf(word.data(), word.size(), "MLIMITT%d,%d", static_cast<int>(first),
                  static_cast<int>(second));
    send_word(c, word.data());
}

// The answer is the check from its type field on, as long as the whole datagram, so that its
// tail reads as zeros; it stops where the receive buffer ends.
void answer_network_check(cli* c, const frame_view& f) {
    int n = f.len;
    if (frame_check_answer_offset + n > net_receive_buffer_bytes)
        n = net_receive_buffer_bytes - frame_check_answer_offset;
    std::array<uint8_t, net_receive_buffer_bytes> answer;
    for (int i = 0; i < n; ++i)
        answer[i] = byte_at(f, frame_check_answer_offset + i);
    network_checking(c, answer.data(), n);
}

timer* make_timer(uint32_t interval, cli* c, timer_callback callback, const char* name) {
    timer* t = _create_timer(interval, c, callback, name);
    if (t == nullptr) LOG_SYSERR();
    return t;
}

// The channel's own timers, in the order they are made. Those marked serial-only exist only
// with a serial link; those marked started run from the channel's creation on.
struct channel_timer {
    timer* cli::*slot;
    uint32_t interval_ms;
    timer_callback callback;
    const char* name;
    bool serial_only;
    bool started;
};

constexpr channel_timer channel_timers[] = {
    {&cli::keepalive_timer, keepalive_interval_ms, [](void* o) { keepAlive(static_cast<cli*>(o)); },
     "keepAlive", false, false},
    {&cli::mstate_timer, mstate_interval_ms, [](void* o) { mstate_report(static_cast<cli*>(o)); },
     "mstate_report", false, false},
    {&cli::uart_write_timer, uart_write_interval_ms,
     [](void* o) { uart_write(static_cast<cli*>(o)); }, "uart_write", true, true},
    {&cli::net_write_timer, net_write_interval_ms, [](void* o) { net_write(static_cast<cli*>(o)); },
     "net_write", true, false},
    {&cli::no_response_timer, no_response_interval_ms,
     [](void* o) { sim_no_response(static_cast<cli*>(o)); }, "sim_no_response", false, false},
    {&cli::local_port_timer, local_port_interval_ms,
     [](void* o) {
         static_cast<cli*>(o)->change_cause = PORT_CHANGE_SILENCE;
         cli_change_local_port(static_cast<cli*>(o));
     },
     "cli_change_local_port", false, true},
};

// The reason of a port change as its log line gives it.
const char* port_change_reason(port_change_cause cause) {
    switch (cause) {
    case PORT_CHANGE_FAILURES:
        return "sends to the server kept failing";
    case PORT_CHANGE_SILENCE:
    default:
        break;
    }
    return "the server was silent too long";
}

// The first frame from the server since the start or since the last port change: the channel
// is up again, which is worth one line.
void note_server_heard(cli* c) {
    if (c->heard_since_move != 0) return;
    c->heard_since_move = 1;
    if (c->heard_at.tv_sec == 0 && c->heard_at.tv_usec == 0) {
        LOG_AT(log_severity::info, "cli%d server heard: up on port %d", c->id, c->local_port);
        return;
    }
    timeval now{};
    timer_now(&now);
    timeval since{};
    tvsub(&now, &c->heard_at, &since);
    LOG_AT(log_severity::info, "cli%d server heard again after %lld s: up on port %d", c->id,
           static_cast<long long>(since.tv_sec), c->local_port);
}

bool strict_mode = false;
// Every channel created, for the status lines; the channels live as long as the process.
datalist* channel_list = nullptr;

void log_channel_status(const cli* c, const timeval& now) {
    // Two lines, since all the fields would not fit one: the state, then the counters.
    const cli_status st = cli_status_of(c, now);
    std::array<char, status_line_bytes> text{};
    (void)status_format(st, status_form::state_fields, text.data(), text.size());
    LOG("cli%d status: %s", c->id, text.data());
    (void)status_format(st, status_form::counter_fields, text.data(), text.size());
    LOG("cli%d counters: %s", c->id, text.data());
}

// ---- Lines that a flood would repeat ----

// What each of the failed-send causes sent.
constexpr const char* sent_what[] = {"keep-alives",       "module-state reports",  "SIM data",
                                     "SIM-reset notices", "network-check answers", "repeats"};
static_assert(std::size(sent_what) == LOG_CAUSE_SEND_REPEAT - LOG_CAUSE_SEND_KEEPALIVE + 1,
              "one text for every failed-send cause, in their order");

void flush_log_gate(log_gate* g) {
    if (g->held == 0) {
        // A quiet interval: the next occurrence is written at once again.
        stop_timer(g->flush);
        return;
    }
    const int id = g->owner->id;
    const auto held = static_cast<unsigned>(g->held);
    const auto amount = static_cast<unsigned long long>(g->amount);
    switch (g->cause) {
    case LOG_CAUSE_QUEUE_FULL:
        LOG_AT(log_severity::warning,
               "cli%d queue toward the module full: %u more frames in the last second, %llu bytes "
               "dropped",
               id, held, amount);
        break;
    case LOG_CAUSE_SEND_KEEPALIVE:
    case LOG_CAUSE_SEND_STATE:
    case LOG_CAUSE_SEND_SIM:
    case LOG_CAUSE_SEND_RESET:
    case LOG_CAUSE_SEND_CHECK:
    case LOG_CAUSE_SEND_REPEAT:
        LOG_AT(log_severity::err, "cli%d %u more failed sends of %s in the last second", id, held,
               sent_what[g->cause - LOG_CAUSE_SEND_KEEPALIVE]);
        break;
    case LOG_CAUSE_LINK_WRITE:
        LOG_AT(log_severity::warning,
               "cli%d %u more writes to the modem-control process failed in the last second", id,
               held);
        break;
    case LOG_CAUSE_COMMAND:
        LOG("cli%d %u more server commands in the last second, their lines not logged", id, held);
        break;
    case LOG_CAUSE_STRICT:
        LOG_AT(log_severity::warning,
               "cli%d strict mode: %u more server frames dropped in the last minute, %u in all", id,
               held, static_cast<unsigned>(g->owner->strict_dropped));
        break;
    case LOG_CAUSE_SIM_LINE:
    default:
        LOG_AT(
            log_severity::warning,
            "cli%d %u more SIM data lines dropped in the last second, %llu bytes: they would not "
            "fit the link",
            id, held, amount);
        break;
    }
    g->held = 0;
    g->amount = 0;
}

// ---- Servers shared by the channels ----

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

// Address text of name into out, or null. With report set, a failure is written to the standard
// error stream; a retry stays quiet, since its failure was told the first time.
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
        dprint(0, "dns name error:%s\n", std::strerror(error));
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
    startUp(c);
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
    if (server_retry_timer == nullptr) {
        server_retry_timer =
            _create_timer(server_retry_interval_ms, nullptr, retry_servers, "retry_servers");
        if (server_retry_timer == nullptr) {
            LOG_SYSERR();
            return;
        }
    }
    if (server_retry_timer->entry == nullptr) start_timer(server_retry_timer, -1);
}

// ---- Strict mode ----

// Why the strict mode refuses a datagram from the server's address, or null when it is taken.
// Without the magic it is no frame, and the handling ignores it as it always has. The set-IMEI
// and call-limit commands carry their parameters where others carry seq and authenticator, so
// they can be held to the server's port alone.
const char* strict_refusal(const cli* c, const sockaddr_in& from, const frame_view& f) {
    if (from.sin_port != c->server_addr.sin_port) return "not from the server's port";
    if (le32_at(f, frame_magic_offset) != frame_magic) return nullptr;
    // The authenticator does not cover the id field when the key is long, and the two commands
    // below carry none: the id is compared on its own.
    if (le32_at(f, frame_id_offset) != static_cast<uint32_t>(c->id)) return "not this channel's id";
    const uint16_t type = le16_at(f, frame_type_offset);
    if (type == FRAME_SET_IMEI || type == FRAME_CALL_LIMIT) return nullptr;
    std::array<uint8_t, frame_auth_bytes> expected{};
    frame_auth(c, le32_at(f, frame_seq_offset), expected.data());
    // A short datagram's missing bytes read as zero, and a digest compares against them.
    for (int i = 0; i < frame_auth_bytes; ++i) {
        if (byte_at(f, frame_auth_offset + i) != expected[i]) return "bad authenticator";
    }
    return nullptr;
}

// A sender that keeps trying must not fill the log: the first refusal is logged with its reason,
// and those that follow within the minute are counted into one line at its end.
void note_strict_refusal(cli* c, const sockaddr_in& from, const char* why) {
    ++c->strict_dropped;
    if (!cli_log_gate(c, LOG_CAUSE_STRICT)) return;
    std::array<char, INET_ADDRSTRLEN> addr{};
    if (::inet_ntop(AF_INET, &from.sin_addr, addr.data(), addr.size()) == nullptr) addr[0] = '\0';
    LOG_AT(log_severity::warning,
           "cli%d strict mode: server frame dropped (%s, from %s:%d), %u in all", c->id, why,
           addr.data(), static_cast<int>(ntohs(from.sin_port)),
           static_cast<unsigned>(c->strict_dropped));
}

} // namespace

bool cli_log_gate(cli* c, log_cause cause, uint64_t amount) {
    const int saved = errno;
    log_gate& g = c->log_gates[static_cast<std::size_t>(cause)];
    bool open = true;
    if (g.flush == nullptr) {
        g.owner = c;
        g.cause = cause;
        // Refusals by the strict mode come from a sender that may keep trying for hours; a line
        // a minute is enough to tell that it still does.
        const uint32_t interval =
            cause == LOG_CAUSE_STRICT ? strict_log_interval_ms : flood_log_interval_ms;
        g.flush = _create_timer(
            interval, &g, [](void* o) { flush_log_gate(static_cast<log_gate*>(o)); },
            "flush_log_gate");
        // Without the timer nothing could bound the lines: each is written, as before.
        if (g.flush == nullptr) LOG_SYSERR();
    }
    if (g.flush != nullptr) {
        if (g.flush->entry != nullptr) {
            ++g.held;
            g.amount += amount;
            open = false;
        } else {
            (void)start_timer(g.flush, -1);
        }
    }
    errno = saved;
    return open;
}

void cli_set_strict(bool on) {
    strict_mode = on;
}

void cli_forget_servers() {
    if (channel_list != nullptr) {
        datalist_free(channel_list);
        channel_list = nullptr;
    }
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

// ---- Channel creation ----

// Undoes what cli_create made of a channel that it refuses: the channel is refused whole, so
// that no half-made one keeps sending keep-alives while its frames and words go nowhere.
void release_refused(cli* c) {
    if (c->sock >= 0) {
        (void)unregister_sock(c->sock, c, cli_callback);
        ::close(c->sock);
    }
    delete c->msg_list;
    if (c->rsmsg_list != nullptr) datalist_free(c->rsmsg_list);
    for (const channel_timer& row : channel_timers)
        destroy_timer(c->*row.slot);
    std::free(c->key);
    if (c->link != nullptr) {
        (void)unregister_sock(c->link->sock, c->link, ata_info_callback);
        ::close(c->link->sock);
        delete c->link;
    }
    if (c->mmon != nullptr) mmon_release(c->mmon);
    if (c->uart != nullptr) c->uart->cli = nullptr;
    delete c;
}

// Logs why the channel is refused and releases it: null, for the caller to return.
cli* refuse_channel(cli* c, const char* what) {
    const int saved = errno;
    LOG("cli%d not created: %s failed: %s", c->id, what, std::strerror(saved));
    release_refused(c);
    errno = saved;
    return nullptr;
}

cli* cli_create(uart* u, int channel, const char* server, int id, const char* key) {
    LOG("Creating cli%d", channel);
    cli* c = new (std::nothrow) cli();
    if (c == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    c->channel = channel;
    // The id travels as a 32-bit field; a KIV_ID so large that the product leaves int wraps
    // as that field would, rather than overflowing. Known from here on, so that a refusal
    // names the channel as every other line does.
    c->id = static_cast<int>(static_cast<uint32_t>(channel) + 100U * static_cast<uint32_t>(id));
    c->local_port = first_local_port + channel;
    c->sock = socket_init(c->local_port);
    if (c->sock < 0) {
        int saved = errno;
        delete c;
        errno = saved;
        LOG_AT(log_severity::err, "listen sock failed!: %m");
        return nullptr;
    }
    // Everything the channel needs is made before it announces itself to the server; whatever
    // cannot be made refuses the channel whole (the others go on), with a line naming it.
    if (register_sock(c->sock, POLLIN, c, cli_callback) < 0)
        return refuse_channel(c, "registering its socket");

    // The resend list lives in the record, its pool empty until the first entry: most channels
    // sit idle, and a block taken now would stay unused for as long. The duplicate ring is
    // taken with the first SIM-data frame.
    datalist_init(&c->rsmsg_list_record);
    c->rsmsg_list = &c->rsmsg_list_record;

    if (u != nullptr) {
        c->uart = u;
        u->cli = c;
    }
    c->mstate = FRAME_MSTATE_IDLE;
    QueueCreate(&c->queue, c->queue_buf.data(), cli_buffer_bytes);
    for (const channel_timer& row : channel_timers) {
        if (row.serial_only && c->uart == nullptr) continue;
        timer* t = make_timer(row.interval_ms, c, row.callback, row.name);
        if (t == nullptr) return refuse_channel(c, "making its timers");
        c->*row.slot = t;
        if (row.started) start_timer(t, -1);
    }

    LOG("id=%d", c->id);
    c->key = ::strdup(key != nullptr ? key : "");
    if (c->key == nullptr) return refuse_channel(c, "copying its key");
    // The link and the monitor come before the server, so that a channel which cannot have
    // them never sends its start-up frame.
    if (callback_create(c) == nullptr) return refuse_channel(c, "opening its modem-control link");
    if (mmon_create(c) == nullptr) return refuse_channel(c, "making its module monitor");

    fixed_server(c, server != nullptr ? server : "");
    report_module_state(c, FRAME_MSTATE_LOGOUT);
    send_word(c, "MSTATE");
    if (channel_list == nullptr) channel_list = create_datalist();
    // A channel missing from the list only misses its status line.
    if (channel_list == nullptr || datalist_append(channel_list, c) < 0) LOG_FAIL();
    return c;
}

void cli_log_status() {
    if (channel_list == nullptr) return;
    timeval now{};
    timer_now(&now);
    for (datalist_node* node = datalist_first(channel_list); node != nullptr;
         node = datalist_next(node))
        log_channel_status(static_cast<const cli*>(datalist_itdata(node)), now);
}

const cli* cli_find_channel(int channel) {
    if (channel_list == nullptr) return nullptr;
    for (datalist_node* node = datalist_first(channel_list); node != nullptr;
         node = datalist_next(node)) {
        const auto* c = static_cast<const cli*>(datalist_itdata(node));
        if (c->channel == channel) return c;
    }
    return nullptr;
}

void cli_for_each(void (*visit)(const cli* c, void* arg), void* arg) {
    if (channel_list == nullptr) return;
    for (datalist_node* node = datalist_first(channel_list); node != nullptr;
         node = datalist_next(node))
        visit(static_cast<const cli*>(datalist_itdata(node)), arg);
}

// ---- Server address and local port ----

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

void cli_change_local_port(cli* c) {
    (void)unregister_sock(c->sock, c, cli_callback);
    ::close(c->sock);
    // Another program may hold the next port, by chance or to stop the daemon; the channel then
    // moves on along its own cycle, which ends with the port just left, so that every port of
    // the cycle is tried once before it gives up.
    const int first = first_local_port + c->channel;
    const int cycle_ports =
        first <= last_local_port ? (last_local_port - first) / local_port_step + 1 : 1;
    c->sock = -1;
    const port_change_cause cause = c->change_cause != PORT_CHANGE_NONE
                                        ? static_cast<port_change_cause>(c->change_cause)
                                        : PORT_CHANGE_SILENCE;
    c->change_cause = PORT_CHANGE_NONE;
    bool skipped = false;
    for (int tried = 0; tried < cycle_ports && c->sock < 0; ++tried) {
        c->local_port += local_port_step;
        if (c->local_port > last_local_port) c->local_port = first;
        c->sock = socket_init(c->local_port);
        // A socket the loop does not watch would leave the channel deaf until the next change,
        // so it counts as a port that failed.
        if (c->sock >= 0 && register_sock(c->sock, POLLIN, c, cli_callback) < 0) {
            const int saved = errno;
            ::close(c->sock);
            c->sock = -1;
            errno = saved;
        }
        if (c->sock < 0 && tried + 1 < cycle_ports) {
            LOG_AT(log_severity::warning, "cli%d local port %d skipped: %m", c->id, c->local_port);
            skipped = true;
        }
    }
    if (c->sock < 0) {
        LOG_AT(log_severity::err, "cli%d listen sock failed!: %m", c->id);
        // A channel without a socket cannot go on, and neither can the process that owns it.
        // The status is a failure so that a supervisor that restarts the daemon on failure
        // sees it as one.
        std::exit(EXIT_FAILURE);
    }
    ++c->port_changes;
    c->last_change =
        skipped ? static_cast<uint8_t>(PORT_CHANGE_TAKEN) : static_cast<uint8_t>(cause);
    c->heard_since_move = 0;
    LOG_AT(log_severity::warning, "cli%d moves to port %d: %s", c->id, c->local_port,
           port_change_reason(cause));
    LOG_AT(log_severity::warning, "cli%d change local port:%d", c->id, c->local_port);
    start_timer(c->local_port_timer, -1);
    keepAlive(c);
    c->fail_countdown = fail_countdown_after_success;
}

// ---- Frames and outgoing reports ----

int build_frame(const cli* c, uint8_t* buf, uint16_t type, uint32_t seq, const uint8_t* body,
                int body_len) {
    std::memset(buf, 0, frame_buffer_bytes);
    put_le32(buf + frame_magic_offset, frame_magic);
    put_le32(buf + frame_id_offset, static_cast<uint32_t>(c->id));
    put_le16(buf + frame_type_offset, type);
    put_le16(buf + frame_version_offset, frame_version);
    put_le32(buf + frame_seq_offset, seq);
    frame_auth(c, seq, buf + frame_auth_offset);

    if (body_len < 0) body_len = 0;
    if (body_len > max_body_bytes) body_len = max_body_bytes;
    if (body_len > 0)
        std::memcpy(buf + frame_body_offset, body, static_cast<std::size_t>(body_len));
    return frame_header_bytes + body_len;
}

void startUp(cli* c) {
    const outgoing f = frame_of(c, FRAME_STARTUP, static_cast<uint32_t>(c->id));
    if (send_frame(c, f, send_failure_unlogged, false)) return;
    start_timer(c->keepalive_timer, -1);
    record_repeat(c, f);
}

void keepAlive(cli* c) {
    keep_alive(c, true);
}

namespace {

void keep_alive(cli* c, bool logged) {
    if (logged) LOG_AT(log_severity::debug, "cli%d keepalive cli->down=%d", c->id, c->down);
    if (c->down == 0 &&
        send_frame(c, frame_of(c, FRAME_KEEPALIVE, static_cast<uint32_t>(c->id)),
                   // Named as the keep-alive's own function, which it is.
                   send_failure_log{"keepAlive", __LINE__, LOG_CAUSE_SEND_KEEPALIVE, nullptr},
                   true))
        return;
    start_timer(c->keepalive_timer, -1);
    send_word(c, "MSTATE");
}

} // namespace

void report_module_state(cli* c, int code) {
    if (c->down != 0) return;
    (void)send_frame(c,
                     frame_of(c, static_cast<uint16_t>(code & 0xff), static_cast<uint32_t>(c->id)),
                     SEND_FAILURE_LOG(LOG_CAUSE_SEND_STATE, "Send module state"), true);
}

void mstate_report(cli* c) {
    stop_timer(c->mstate_timer);
    report_module_state(c, c->mstate & 0xff);
    start_timer(c->mstate_timer, -1);
}

void cli_set_module_state(cli* c, int code) {
    report_module_state(c, code);
    c->mstate = code;
    if (c->mstate_timer != nullptr && start_timer(c->mstate_timer, -1) < 0) LOG_FAIL();
}

void report_module_called_time(cli* c, const char* text) {
    // strtoul would take a sign and negate the number, turning "-5" into a call of 136 years;
    // the word carries a duration, so only digits count.
    if (text == nullptr) text = "";
    while (std::isspace(static_cast<unsigned char>(*text)) != 0)
        ++text;
    auto value = static_cast<uint32_t>(
        std::isdigit(static_cast<unsigned char>(*text)) != 0 ? std::strtoul(text, nullptr, 0) : 0);
    std::array<uint8_t, call_time_body_bytes> body{};
    put_le32(body.data(), value);
    (void)send_frame(c,
                     frame_of(c, FRAME_CALL_TIME, static_cast<uint32_t>(c->id), body.data(),
                              call_time_body_bytes),
                     SEND_FAILURE_LOG(LOG_CAUSE_SEND_STATE, "Send module state"), true);
}

void send_uart_msg(cli* c, const uint8_t* bytes, int n) {
    if (n < 0) n = 0;
    if (n > cli_buffer_bytes) n = cli_buffer_bytes;
    const uint32_t seq = c->seq++;
    if (send_frame(c, frame_of(c, FRAME_SIM_DATA, seq, bytes, n),
                   SEND_FAILURE_LOG(LOG_CAUSE_SEND_SIM, "Send uart msg"), true))
        return;
    mmon_postpone_poll(c->mmon);
}

void simReset(cli* c) {
    // The clean-up runs even when this failure moves the port: the module's SIM has been reset
    // whatever became of the notice, and a duplicate entry left behind would drop the first
    // answers of the fresh SIM session.
    (void)send_frame(c, frame_of(c, FRAME_SIM_RESET, static_cast<uint32_t>(c->id)),
                     SEND_FAILURE_LOG(LOG_CAUSE_SEND_RESET, "Send simrst"), false);
    stop_timer(c->no_response_timer);
    clean_all_msg(c);
}

void network_checking(cli* c, const uint8_t* bytes, int n) {
    (void)send_to_server(c, bytes, n, SEND_FAILURE_LOG(LOG_CAUSE_SEND_CHECK, nullptr));
}

// ---- Incoming frames ----

void cli_callback(void* obj, int events, int fd) {
    if ((events & POLLIN) == 0) return;
    cli* c = static_cast<cli*>(obj);
    // Only the bytes received are ever read, so the buffer is not cleared first.
    std::array<uint8_t, net_receive_buffer_bytes> buf;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recv_datagram(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
        LOG_SYSERR();
        return;
    }
    if (from.sin_addr.s_addr != c->server_addr.sin_addr.s_addr) return;
    if (strict_mode) {
        if (const char* why = strict_refusal(c, from, frame_view{buf.data(), static_cast<int>(n)});
            why != nullptr) {
            note_strict_refusal(c, from, why);
            return;
        }
    }
    handle_net_msg(c, buf.data(), static_cast<int>(n));
}

void handle_net_msg(cli* c, const uint8_t* frame, int len) {
    // A caller's frame is read no further than the receive buffer would hold.
    if (len < 0) len = 0;
    if (len > net_receive_buffer_bytes) len = net_receive_buffer_bytes;
    const frame_view f{frame, len};

    if (le32_at(f, frame_magic_offset) != frame_magic) return;
    ++c->received;
    note_server_heard(c);
    timer_now(&c->heard_at);
    const uint16_t type = le16_at(f, frame_type_offset);
    switch (type) {
    case FRAME_SIM_DATA:
        handle_sim_frame(c, f);
        return;
    case FRAME_KEEPALIVE:
        start_timer(c->local_port_timer, -1);
        return;
    case FRAME_SET_IMEI:
        send_set_imei(c, f);
        return;
    case FRAME_CALL_LIMIT:
        send_call_limit(c, f);
        return;
    case FRAME_NETWORK_CHECK:
        answer_network_check(c, f);
        return;
    default:
        break;
    }
    if (const command_row* row = find_command(type); row != nullptr) run_command(c, *row);
}

void forward_sim_data(cli* c, const uint8_t* bytes, int n) {
    if (n < 0) n = 0;
    if (c->uart != nullptr) {
        queue_msg(c, bytes, n);
    } else if (n > sim_line_max_data_bytes) {
        // A cut line would hand the module part of an answer, and no closing quote.
        if (cli_log_gate(c, LOG_CAUSE_SIM_LINE, static_cast<uint64_t>(n)))
            LOG_AT(log_severity::warning,
                   "cli%d SIM data of %d bytes dropped: its line would not fit the link", c->id, n);
    } else {
        // Only the len characters formed are sent, so the line is not cleared first.
        std::array<char, sim_line_bytes> line;
        std::memcpy(line.data(), sim_data_prefix, sim_data_prefix_chars);
        int len = sim_data_prefix_chars;
        for (int i = 0; i < n; ++i) {
            std::snprintf(line.data() + len, line.size() - len, "%02x", bytes[i]);
            len += 2;
        }
        line[len++] = '"';
        if (c->link != nullptr) (void)unix_write(c, line.data(), len);
    }
    handle_sim_response(c);
}

void queue_msg(cli* c, const uint8_t* bytes, int n) {
    const int before = QueueSize(&c->queue);
    for (int i = 0; i < n; ++i)
        QueueInput(&c->queue, bytes[i]);
    const int dropped = n - (QueueSize(&c->queue) - before);
    if (dropped > 0 && cli_log_gate(c, LOG_CAUSE_QUEUE_FULL, static_cast<uint64_t>(dropped)))
        LOG_AT(log_severity::warning, "cli%d queue toward the module full: %d of %d bytes dropped",
               c->id, dropped, n);
    uart_pump_kick(c);
}

// ---- Delivery tracking ----

rsmsg* rsmsg_create(cli* c, const uint8_t* frame, int len, int type, int count) {
    auto* entry = new (std::nothrow) rsmsg();
    if (entry != nullptr)
        entry->data =
            static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<std::size_t>(len) : 1));
    if (entry == nullptr || entry->data == nullptr ||
        !start_entry_timer(
            entry, resend_interval_ms, [](void* o) { resend_msg(static_cast<rsmsg*>(o)); },
            "resend_msg")) {
        LOG_SYSERR();
        if (entry != nullptr) std::free(entry->data);
        delete entry;
        return nullptr;
    }
    entry->owner = c;
    entry->len = len;
    entry->count = count;
    if (len > 0) std::memcpy(entry->data, frame, static_cast<std::size_t>(len));
    // The list's pool takes its block with the first entry; a repeat that cannot be listed
    // could not be cancelled by the next frame, so it is not kept.
    if (type == FRAME_SIM_DATA && datalist_append(c->rsmsg_list, entry) < 0) {
        LOG_SYSERR();
        release_rsmsg(entry);
        return nullptr;
    }
    return entry;
}

void resend_msg(rsmsg* entry) {
    stop_timer(entry->timer);
    cli* c = entry->owner;
    const uint64_t sent_before = c->sent;
    if (send_to_server(c, entry->data, entry->len,
                       SEND_FAILURE_LOG(LOG_CAUSE_SEND_REPEAT, nullptr))) {
        release_rsmsg(entry);
        return;
    }
    if (c->sent != sent_before) ++c->repeats;
    --entry->count;
    if (entry->count > 0) {
        start_timer(entry->timer, -1);
        return;
    }
    release_rsmsg(entry);
}

void clean_rsmsg(cli* c) {
    release_all(c->rsmsg_list, [](void* entry) { release_rsmsg(static_cast<rsmsg*>(entry)); });
}

void clean_all_msg(cli* c) {
    clean_rsmsg(c);
    while (c->msg_list != nullptr && c->msg_list->count > 0)
        msg_destory(c, 0);
    clear_last_sent(c);
    c->in_buf.fill(0);
    c->in_len = 0;
    QueueClear(&c->queue);
}

namespace {

int64_t now_us() {
    timeval now{};
    timer_now(&now);
    return static_cast<int64_t>(now.tv_sec) * timer_usec_per_sec + now.tv_usec;
}

constexpr int64_t duplicate_window_us =
    static_cast<int64_t>(duplicate_window_ms) * timer_usec_per_msec;

// Whether an entry that arrived at `arrived` is still inside its window at `now`; an arrival
// after now, which only a clock stepped back can give, counts as long ago (as timer_age_below).
bool within_window(int64_t arrived, int64_t now) {
    const int64_t age = now - arrived;
    return age >= 0 && age < duplicate_window_us;
}

// Whether the entry's window has ended at `now`: it then leaves the list. One that arrived after
// now (a clock stepped back) stays until its window's end has come.
bool window_over(int64_t arrived, int64_t now) {
    return now - arrived >= duplicate_window_us;
}

int ring_slot(const msg_ring* ring, int at) {
    return (ring->head + at) % duplicate_list_max_entries;
}

} // namespace

msg* msg_create(cli* c, uint32_t seq) {
    if (c->msg_list == nullptr) {
        // Taken once, with the first frame, and kept: a channel without SIM traffic has none.
        c->msg_list = new (std::nothrow) msg_ring;
        if (c->msg_list == nullptr) {
            LOG_SYSERR();
            return nullptr;
        }
    }
    msg_ring* ring = c->msg_list;
    const int64_t now = now_us();
    // The entries leave in arrival order, as their windows end.
    while (ring->count > 0 && window_over(ring->arrived_us[ring_slot(ring, 0)], now))
        msg_destory(c, 0);
    ring->incoming = msg{seq, now};
    return &ring->incoming;
}

int push_msg(cli* c, msg* entry) {
    msg_ring* ring = c->msg_list;
    for (int at = 0; at < ring->count; ++at) {
        const int slot = ring_slot(ring, at);
        if (ring->seq[slot] != entry->seq) continue;
        // Only a clock stepped back leaves a listed entry out of its window here.
        if (!within_window(ring->arrived_us[slot], entry->arrived_us)) {
            msg_destory(c, at);
            break;
        }
        return -1;
    }
    if (ring->count >= duplicate_list_max_entries) {
        if (c->duplicates_full == 0) {
            LOG_AT(log_severity::warning,
                   "cli %d duplicate list full at %d entries: the oldest go first until it empties",
                   c->id, duplicate_list_max_entries);
            c->duplicates_full = 1;
        }
        msg_destory(c, 0);
    }
    const int slot = ring_slot(ring, ring->count);
    ring->seq[slot] = entry->seq;
    ring->arrived_us[slot] = entry->arrived_us;
    ++ring->count;
    return 0;
}

void msg_destory(cli* c, int at) {
    msg_ring* ring = c->msg_list;
    if (at == 0) {
        ring->head = ring_slot(ring, 1);
    } else {
        // The later entries close the gap, keeping the arrival order.
        for (int i = at; i + 1 < ring->count; ++i) {
            const int to = ring_slot(ring, i);
            const int from = ring_slot(ring, i + 1);
            ring->seq[to] = ring->seq[from];
            ring->arrived_us[to] = ring->arrived_us[from];
        }
    }
    --ring->count;
    if (ring->count == 0) {
        ring->head = 0;
        c->duplicates_full = 0;
    }
}

int msg_count(const cli* c) {
    const msg_ring* ring = c->msg_list;
    if (ring == nullptr) return 0;
    const int64_t now = now_us();
    int at = 0;
    while (at < ring->count && window_over(ring->arrived_us[ring_slot(ring, at)], now))
        ++at;
    return ring->count - at;
}

void handle_sim_response(cli* c) {
    stop_timer(c->no_response_timer);
    clear_last_sent(c);
}

void sim_no_response(cli* c) {
    stop_timer(c->no_response_timer);
    int runs = c->no_response_count++;
    if (runs <= 2) {
        LOG("cli %d no response resend", c->id);
        send_uart_msg(c, c->last_buf.data(), c->last_len);
        start_timer(c->no_response_timer, -1);
        return;
    }
    clear_last_sent(c);
}
