#include "status.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "callback.h"
#include "cli.h"
#include "mmon.h"
#include "queue.h"
#include "timer.h"

namespace {

const char* change_name(uint8_t cause) {
    switch (cause) {
    case PORT_CHANGE_SILENCE:
        return "silence";
    case PORT_CHANGE_FAILURES:
        return "failures";
    case PORT_CHANGE_TAKEN:
        return "taken";
    default:
        break;
    }
    return "none";
}

// Appends to caller storage, cut where snprintf cuts.
struct out_text {
    char* data;
    std::size_t size;
    std::size_t length = 0;

    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void out_text::add(const char* format, ...) {
    if (length + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(data + length, size - length, format, ap);
    va_end(ap);
    if (n < 0) return;
    length += static_cast<std::size_t>(n) < size - length ? static_cast<std::size_t>(n)
                                                          : size - length - 1;
}

// A field's start: its separator from the one before and its key, with the colon in JSON and the
// equals sign in the text form. The room's end cuts it and its value as it would cut them written
// at once.
void add_key(out_text& out, bool json, bool first, const char* key) {
    if (json)
        out.add("%s\"%s\":", first ? "" : ",", key);
    else
        out.add("%s%s=", first ? "" : " ", key);
}

// One field in either form: separated from the one before, a text quoted in JSON. The texts
// here come from the daemon's own words or have gone through log_printable; a quote or a
// backslash among them is still escaped so that the object stays valid.
void add_text(out_text& out, bool json, bool first, const char* key, const char* value) {
    add_key(out, json, first, key);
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

void add_number(out_text& out, bool json, bool first, const char* key, uint64_t value) {
    add_key(out, json, first, key);
    out.add("%" PRIu64, value);
}

void add_int(out_text& out, bool json, bool first, const char* key, int64_t value) {
    add_key(out, json, first, key);
    out.add("%" PRId64, value);
}

void add_state(out_text& out, bool json, bool first, const cli_status& st) {
    add_int(out, json, first, "channel", st.channel);
    add_int(out, json, false, "id", st.id);
    add_int(out, json, false, "port", st.port);
    add_text(out, json, false, "server", st.server.data());
    add_text(out, json, false, "state", st.state);
    if (st.heard_s < 0)
        add_text(out, json, false, "heard", "never");
    else
        add_int(out, json, false, "heard", st.heard_s);
    add_number(out, json, false, "port_changes", st.port_changes);
    add_text(out, json, false, "last_change", st.last_change);
    add_int(out, json, false, "queued", st.queued);
    add_int(out, json, false, "down", st.down);
    add_int(out, json, false, "countdown", st.countdown);
    add_text(out, json, false, "modem_link", st.modem_link);
    add_text(out, json, false, "module", st.module.data());
    add_text(out, json, false, "mstate", st.mstate.data());
}

// The counters, in the order they are written.
struct counter_field {
    const char* key;
    uint64_t cli_status::*value;
};
constexpr counter_field counter_fields[] = {
    {"sent", &cli_status::sent},
    {"received", &cli_status::received},
    {"repeats", &cli_status::repeats},
    {"duplicates", &cli_status::duplicates},
    {"send_errors", &cli_status::send_errors},
    {"strict_drops", &cli_status::strict_drops},
};

void add_counters(out_text& out, bool json, bool first, const cli_status& st) {
    for (const counter_field& field : counter_fields) {
        add_number(out, json, first, field.key, st.*field.value);
        first = false;
    }
}

} // namespace

cli_status cli_status_of(const cli* c, const timeval& now) {
    cli_status st{};
    st.channel = c->channel;
    st.id = c->id;
    st.port = c->local_port;
    std::array<char, INET_ADDRSTRLEN> addr{};
    if (c->server_addrlen == 0 ||
        ::inet_ntop(AF_INET, &c->server_addr.sin_addr, addr.data(), addr.size()) == nullptr) {
        std::snprintf(st.server.data(), st.server.size(), "none");
        st.state = "no-server";
    } else {
        std::snprintf(st.server.data(), st.server.size(), "%s:%u", addr.data(),
                      static_cast<unsigned>(ntohs(c->server_addr.sin_port)));
        st.state = c->heard_since_move != 0 ? "up" : "silent";
    }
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
        std::snprintf(st.mstate.data(), st.mstate.size(), "idle");
    else if (c->mstate == FRAME_MSTATE_BUSY)
        std::snprintf(st.mstate.data(), st.mstate.size(), "busy");
    else
        std::snprintf(st.mstate.data(), st.mstate.size(), "%d", c->mstate);
    return st;
}

std::size_t status_format(const cli_status& st, status_form form, char* out, std::size_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    out_text text{out, size};
    const bool json = form == status_form::json;
    if (json) text.add("{");
    if (form != status_form::counter_fields) add_state(text, json, true, st);
    if (form != status_form::state_fields)
        add_counters(text, json, form == status_form::counter_fields, st);
    if (json) text.add("}");
    return text.length;
}
