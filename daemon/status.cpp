#include "status.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "callback.h"
#include "cli.h"
#include "mmon.h"
#include "queue.h"
#include "timer.h"
#include "uart.h"

namespace {

const char* change_name(uint8_t cause) {
    switch (cause) {
    case PORT_CHANGE_SILENCE:
        return "silence";
    case PORT_CHANGE_FAILURES:
        return "failures";
    case PORT_CHANGE_TAKEN:
        return "taken";
    case PORT_CHANGE_MODULE_DOWN:
        return "module_down";
    default:
        break;
    }
    return "none";
}

// Appends to caller storage, cut where snprintf cuts.
struct out_text {
    char* data;
    std::size_t size;
    // Bytes written so far, without the terminator; it stays below size once anything has been
    // added.
    std::size_t length = 0;

    // The format attribute counts the implicit this as argument 1, hence 2 and 3.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void out_text::add(const char* format, ...) {
    // Once only the terminator's place is left, every later add is a no-op.
    if (length + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(data + length, size - length, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote. With size 10 and length 7, a
    // 5-character text has room for 2 characters and the terminator, so length becomes 9, not 12.
    length += static_cast<std::size_t>(n) < size - length ? static_cast<std::size_t>(n)
                                                          : size - length - 1;
}

// How a field is written: a number (its type), the text of an array or of a pointer, and the
// heard field, a number or "never".
enum class field_kind : uint8_t { i32, u32, u64, i64_or_never, i64_or_dash, chars, text };

struct field {
    field_kind kind;
    uint8_t offset; // in cli_status
};

#define KIV_FIELD(kind, member)                                                                    \
    { field_kind::kind, offsetof(cli_status, member) }
// The state fields, then the counters, in the order they are written; their keys in the same
// order in field_keys. Offsets and keys rather than pointers keep the table free of relocations.
constexpr field fields[] = {
    KIV_FIELD(i32, channel),
    KIV_FIELD(i32, id),
    KIV_FIELD(i32, port),
    KIV_FIELD(chars, server),
    KIV_FIELD(text, state),
    KIV_FIELD(i64_or_never, heard_s),
    KIV_FIELD(u32, port_changes),
    KIV_FIELD(text, last_change),
    KIV_FIELD(i32, queued),
    KIV_FIELD(i32, down),
    KIV_FIELD(i32, countdown),
    KIV_FIELD(text, modem_link),
    KIV_FIELD(chars, module),
    KIV_FIELD(chars, mstate),
    KIV_FIELD(u32, missed),
    KIV_FIELD(text, serial),
    KIV_FIELD(i64_or_dash, serial_s),
    KIV_FIELD(u64, sent),
    KIV_FIELD(u64, received),
    KIV_FIELD(u64, repeats),
    KIV_FIELD(u64, duplicates),
    KIV_FIELD(u64, send_errors),
    KIV_FIELD(u64, strict_drops),
};
#undef KIV_FIELD
constexpr std::size_t state_field_count = 17;
constexpr std::size_t field_count = sizeof fields / sizeof fields[0];
static_assert(fields[state_field_count - 1].offset == offsetof(cli_status, serial_s),
              "the state fields end with serial_s");
static_assert(sizeof(cli_status) <= UINT8_MAX, "field offsets are kept in a byte");
constexpr char field_keys[] = "channel\0id\0port\0server\0state\0heard\0port_changes\0"
                              "last_change\0queued\0down\0countdown\0modem_link\0module\0"
                              "mstate\0missed\0serial\0serial_s\0sent\0received\0repeats\0"
                              "duplicates\0send_errors\0"
                              "strict_drops";

constexpr std::size_t key_count(const char* keys, std::size_t size) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i)
        n += keys[i] == '\0' ? 1 : 0;
    return n;
}
static_assert(key_count(field_keys, sizeof field_keys) == field_count, "one key per field");

// One field in either form: separated from the one before, a text quoted in JSON. The texts
// here come from the daemon's own words or have gone through log_printable; a quote or a
// backslash among them is still escaped so that the object stays valid.
void add_field(out_text& out, bool json, bool first, const char* key, const field& f,
               const cli_status& st) {
    const char* at = reinterpret_cast<const char*>(&st) + f.offset;
    out.add(json ? "%s\"%s\":" : "%s%s=", first ? "" : json ? "," : " ", key);
    const char* value = nullptr;
    switch (f.kind) {
    case field_kind::i32:
        out.add("%" PRId64, static_cast<int64_t>(*reinterpret_cast<const int*>(at)));
        return;
    case field_kind::u32:
        out.add("%" PRIu64, static_cast<uint64_t>(*reinterpret_cast<const uint32_t*>(at)));
        return;
    case field_kind::u64:
        out.add("%" PRIu64, *reinterpret_cast<const uint64_t*>(at));
        return;
    case field_kind::i64_or_never:
        if (*reinterpret_cast<const int64_t*>(at) >= 0) {
            out.add("%" PRId64, *reinterpret_cast<const int64_t*>(at));
            return;
        }
        if (json) {
            out.add("null");
            return;
        }
        value = "never";
        break;
    case field_kind::i64_or_dash:
        if (*reinterpret_cast<const int64_t*>(at) >= 0) {
            out.add("%" PRId64, *reinterpret_cast<const int64_t*>(at));
            return;
        }
        if (json) {
            out.add("null");
            return;
        }
        value = "-";
        break;
    case field_kind::chars:
        value = at;
        break;
    case field_kind::text:
        value = *reinterpret_cast<const char* const*>(at);
        break;
    }
    if (!json) {
        out.add("%s", value);
        return;
    }
    out.add("\"");
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            out.add("\\%c", *p);
        else
            out.add("%c", *p);
    }
    out.add("\"");
}

} // namespace

cli_status cli_status_of(const cli* c, const timeval& now) {
    cli_status st;
    st.channel = c->channel;
    st.id = c->id;
    st.port = c->local_port;
    std::array<char, INET_ADDRSTRLEN> addr;
    if (c->server_addrlen == 0 ||
        ::inet_ntop(AF_INET, &c->server_addr.sin_addr, addr.data(), addr.size()) == nullptr) {
        std::memcpy(st.server.data(), "none", sizeof "none");
        st.state = "no-server";
    } else {
        std::snprintf(st.server.data(), st.server.size(), "%s:%u", addr.data(),
                      static_cast<unsigned>(ntohs(c->server_addr.sin_port)));
    }
    st.state = channel_state_name(cli_state(c));
    st.heard_s = -1;
    if (c->heard_at.tv_sec != 0 || c->heard_at.tv_usec != 0) {
        timeval since{};
        tvsub(&now, &c->heard_at, &since);
        st.heard_s = static_cast<int64_t>(since.tv_sec);
    }
    st.port_changes = c->port_changes;
    st.last_change = change_name(c->last_change);
    st.sent = c->sent;
    st.received = c->received;
    st.repeats = c->repeats;
    st.duplicates = c->duplicates;
    st.send_errors = c->send_errors;
    st.strict_drops = c->strict_dropped;
    st.queued = QueueSize(&c->queue);
    st.down = c->down;
    st.countdown = c->fail_countdown;
    st.modem_link = modem_link_state(c->link);
    const char* module = mmon_last_status(c->mmon);
    std::snprintf(st.module.data(), st.module.size(), "%s", module != nullptr ? module : "none");
    if (c->mstate == FRAME_MSTATE_IDLE)
        std::memcpy(st.mstate.data(), "idle", sizeof "idle");
    else if (c->mstate == FRAME_MSTATE_BUSY)
        std::memcpy(st.mstate.data(), "busy", sizeof "busy");
    else
        std::snprintf(st.mstate.data(), st.mstate.size(), "%d", c->mstate);
    st.missed = c->missed;
    st.serial = "none";
    st.serial_s = -1;
    if (c->uart != nullptr) st.serial = uart_link_state(c->uart, now, &st.serial_s);
    return st;
}

cli_status cli_status_checked(const cli* c, const timeval& now) {
    if (c->link != nullptr) (void)modem_link_check(c->link);
    return cli_status_of(c, now);
}

channel_state cli_state(const cli* c) {
    if (c->server_addrlen == 0) return channel_state::no_server;
    if (c->heard_since_move != 0) return c->missed == 0 ? channel_state::up : channel_state::late;
    if (c->missed == 0 && c->port_changes == 0) return channel_state::starting;
    return channel_state::silent;
}

const char* channel_state_name(channel_state state) {
    switch (state) {
    case channel_state::no_server:
        return "no-server";
    case channel_state::starting:
        return "starting";
    case channel_state::up:
        return "up";
    case channel_state::late:
        return "late";
    case channel_state::silent:
        break;
    }
    return "silent";
}

std::size_t status_format(const cli_status& st, status_form form, char* out, std::size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    out_text text{out, size};
    const bool json = form == status_form::json;
    if (json) text.add("{");
    const std::size_t from = form == status_form::counter_fields ? state_field_count : 0;
    const std::size_t to = form == status_form::state_fields ? state_field_count : field_count;
    const char* key = field_keys;
    for (std::size_t i = 0; i < to; ++i, key += std::strlen(key) + 1) {
        if (i >= from) add_field(text, json, i == from, key, fields[i], st);
    }
    if (json) text.add("}");
    return text.length;
}

const char status_table_head[] =
    " CH     ID STATE     MISS HEARD SERIAL       LINK      MODULE      PORT  CHG";
const char status_table_legend[] =
    "CH     channel number          ID     its id at the server: cli<ID> in the log\n"
    "STATE  starting (first answer not yet due), up, late (an answer missed since\n"
    "       the server was last heard), silent (not heard since start or the last\n"
    "       port change), no-server (its name not resolved)\n"
    "MISS   keep-alive answers missed since the server was last heard\n"
    "HEARD  time since the server's last frame (- never)\n"
    "SERIAL open, lost, retrying or missing, with for how long; none: no serial port\n"
    "LINK   modem-control process: ok, absent or untrusted (checked when asked)\n"
    "MODULE registration read from the configuration store (none: nothing read)\n"
    "PORT   local port          CHG    port changes (the long form gives the cause)\n";

void status_age(int64_t seconds, char* out, std::size_t size) {
    constexpr int64_t minute = 60;
    constexpr int64_t hour = 60 * minute;
    constexpr int64_t day = 24 * hour;
    if (seconds < 0)
        std::snprintf(out, size, "-");
    else if (seconds < 100)
        std::snprintf(out, size, "%" PRId64 "s", seconds);
    else if (seconds < 100 * minute)
        std::snprintf(out, size, "%" PRId64 "m", seconds / minute);
    else if (seconds < 100 * hour)
        std::snprintf(out, size, "%" PRId64 "h", seconds / hour);
    else
        std::snprintf(out, size, "%" PRId64 "d", seconds / day);
}

std::size_t status_row(const cli_status& st, char* out, std::size_t size) {
    if (size == 0) return 0;
    std::array<char, 8> heard;
    status_age(st.heard_s, heard.data(), heard.size());
    std::array<char, 24> serial;
    if (st.serial_s >= 0) {
        std::array<char, 8> age;
        status_age(st.serial_s, age.data(), age.size());
        std::snprintf(serial.data(), serial.size(), "%s %s", st.serial, age.data());
    } else {
        std::snprintf(serial.data(), serial.size(), "%s", st.serial);
    }
    // Each column is cut or capped at its width, so that a row never wraps.
    const auto capped = [](uint64_t value, uint64_t cap) {
        return static_cast<unsigned long>(value < cap ? value : cap);
    };
    const int n = std::snprintf(
        out, size, "%3d %6d %-9.9s %4lu %5.5s %-12.12s %-9.9s %-10.10s %5d %4lu", st.channel, st.id,
        st.state, capped(st.missed, 9999), heard.data(), serial.data(), st.modem_link,
        st.module.data(), st.port, capped(st.port_changes, 9999));
    if (n < 0) {
        out[0] = '\0';
        return 0;
    }
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}
