// The channel itself: its creation, its reports to the server, the server's frames, its status.
#include "cli.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app.h"
#include "callback.h"
#include "log.h"
#include "mmon.h"
#include "net_utils.h"
#include "status.h"
#include "uart.h"

namespace {

// The summaries of this module's flood-prone lines (see cli_log_gate).
constexpr log_gate_summary keepalive_send_summary{
    log_severity::err, "cli%d %u more failed sends of keep-alives in the last second",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary state_send_summary{
    log_severity::err, "cli%d %u more failed sends of module-state reports in the last second",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary sim_send_summary{
    log_severity::err, "cli%d %u more failed sends of SIM data in the last second",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary reset_send_summary{
    log_severity::err, "cli%d %u more failed sends of SIM-reset notices in the last second",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary check_send_summary{
    log_severity::err, "cli%d %u more failed sends of network-check answers in the last second",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary command_summary{
    log_severity::info, "cli%d %u more server commands in the last second, their lines not logged",
    flood_log_interval_ms, log_gate_amount::sum};
// Refusals by the strict mode come from a sender that may keep trying for hours; a line a minute
// is enough to tell that it still does. Its amount is the channel's count of refusals.
constexpr log_gate_summary strict_summary{
    log_severity::warning,
    "cli%d strict mode: %u more server frames dropped in the last minute, %llu in all",
    strict_log_interval_ms, log_gate_amount::latest};
constexpr log_gate_summary sim_line_summary{
    log_severity::warning,
    "cli%d %u more SIM data lines dropped in the last second, %llu bytes: they would not fit the "
    "link",
    flood_log_interval_ms, log_gate_amount::sum};
constexpr log_gate_summary queue_full_summary{
    log_severity::warning,
    "cli%d queue toward the module full: %u more frames in the last second, %llu bytes dropped",
    flood_log_interval_ms, log_gate_amount::sum};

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

// A word toward the modem-control process. A channel whose link could not be created has
// nobody to tell, so the word is dropped here rather than handed to a missing socket.
void send_word(cli* c, const char* word) {
    if (c->link == nullptr) return;
    (void)unix_write(c, word, static_cast<int>(std::strlen(word)));
}

bool strict_mode = false;
// Every channel created, for the status lines; the channels live as long as the process.
datalist* channel_list = nullptr;

} // namespace

// ---- Channel creation and status ----

namespace {

void (*state_hook)() = nullptr;

// One line per change of a channel's state, not one per keep-alive: the ways into late and
// silent are told here, the ways back up by note_server_heard.
void note_state(cli* c) {
    const channel_state now = cli_state(c);
    const auto was = static_cast<channel_state>(c->shown_state);
    if (now == was) return;
    c->shown_state = static_cast<uint8_t>(now);
    if (now == channel_state::late) {
        LOG_AT(log_severity::warning, "cli%d late: %u keep-alive answer%s missed", c->id,
               static_cast<unsigned>(c->missed), c->missed == 1 ? "" : "s");
    } else if (now == channel_state::silent && was == channel_state::starting) {
        LOG_AT(log_severity::warning,
               "cli%d silent: no answer to its first keep-alive (a wrong server, port or key, or "
               "the server is down)",
               c->id);
    }
    if (state_hook != nullptr) state_hook();
}

// The answer wait of a keep-alive ran out before the server was heard.
void keepalive_unanswered(cli* c) {
    stop_timer(c->answer_timer);
    ++c->missed;
    note_state(c);
}

timer* make_timer(uint32_t interval, cli* c, timer_callback callback, const char* name) {
    timer* t = _create_timer(interval, c, callback, name);
    if (t == nullptr) LOG_SYSERR();
    return t;
}

// The silence timer fired: when a SIM-data or keep-alive frame came since it was armed, it is
// armed again for local_port_interval_ms after that frame, and true.
bool silence_rearmed(cli* c) {
    timeval now{};
    timer_now(&now);
    if (!timer_age_below(&c->silence_from, &now, local_port_interval_ms)) return false;
    const int64_t due_us =
        static_cast<int64_t>(c->silence_from.tv_usec) +
        static_cast<int64_t>(local_port_interval_ms % 1000U) * timer_usec_per_msec;
    timeval due{};
    due.tv_sec = c->silence_from.tv_sec + static_cast<time_t>(local_port_interval_ms / 1000U) +
                 static_cast<time_t>(due_us / timer_usec_per_sec);
    due.tv_usec = static_cast<suseconds_t>(due_us % timer_usec_per_sec);
    if (start_timer_at(c->local_port_timer, -1, &due) != 0) LOG_FAIL();
    return true;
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
    {&cli::answer_timer, keepalive_answer_wait_ms,
     [](void* o) { keepalive_unanswered(static_cast<cli*>(o)); }, "keepalive_answer", false, false},
    {&cli::local_port_timer, local_port_interval_ms,
     [](void* o) {
         auto* c = static_cast<cli*>(o);
         if (silence_rearmed(c)) return;
         // A module that is down keeps the keep-alives back, and with them the server's
         // answers: the silence is then the channel's own, not the server's.
         c->change_cause = c->down != 0 ? PORT_CHANGE_MODULE_DOWN : PORT_CHANGE_SILENCE;
         cli_change_local_port(c);
     },
     "cli_change_local_port", false, true},
};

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

void log_channel_status(const cli* c, const timeval& now) {
    // Two lines, since all the fields would not fit one: the state, then the counters.
    const cli_status st = cli_status_checked(c, now);
    std::array<char, status_line_bytes> text{};
    (void)status_format(st, status_form::state_fields, text.data(), text.size());
    LOG("cli%d status: %s", c->id, text.data());
    (void)status_format(st, status_form::counter_fields, text.data(), text.size());
    LOG("cli%d counters: %s", c->id, text.data());
}

} // namespace

cli* cli_create(uart* u, int channel, const char* server, int id, const char* key) {
    LOG("Creating cli%d", channel);
    cli* c = new (std::nothrow) cli();
    if (c == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    c->channel = channel;
    // Known from here on, so that a refusal names the channel as every other line does.
    c->id = cli_id(channel, id);
    if (!cli_open_first_port(c)) {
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
    c->shown_state = static_cast<uint8_t>(channel_state::no_server);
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

    // The start-up frame and the logged-out report go together, once the server is known.
    fixed_server(c, server != nullptr ? server : "");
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

const cli* cli_find_id(int id) {
    if (channel_list == nullptr) return nullptr;
    for (datalist_node* node = datalist_first(channel_list); node != nullptr;
         node = datalist_next(node)) {
        const auto* c = static_cast<const cli*>(datalist_itdata(node));
        if (c->id == id) return c;
    }
    return nullptr;
}

void cli_for_each(void (*visit)(const cli* c, void* arg), void* arg) {
    if (channel_list == nullptr) return;
    for (datalist_node* node = datalist_first(channel_list); node != nullptr;
         node = datalist_next(node))
        visit(static_cast<const cli*>(datalist_itdata(node)), arg);
}

void cli_set_state_hook(void (*hook)()) {
    state_hook = hook;
}

void cli_set_strict(bool on) {
    strict_mode = on;
}

void cli_forget_servers() {
    if (channel_list != nullptr) {
        datalist_free(channel_list);
        channel_list = nullptr;
    }
    server_forget_all();
}

// ---- Reports toward the server ----

namespace {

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
    // Without a server there is nobody to repeat the frame to either.
    if (c->server_addrlen == 0) return false;
    if (send_to_server(c, f.bytes.data(), f.len, log)) return true;
    if (repeat) record_repeat(c, f);
    return false;
}

void keep_alive(cli* c, bool logged) {
    if (logged) LOG_AT(log_severity::debug, "cli%d keepalive cli->down=%d", c->id, c->down);
    if (c->down == 0 &&
        send_frame(c, frame_of(c, FRAME_KEEPALIVE, static_cast<uint32_t>(c->id)),
                   // Named as the keep-alive's own function, which it is.
                   send_failure_log{"keepAlive", log_basename(__FILE__), __LINE__,
                                    LOG_CAUSE_SEND_KEEPALIVE, &keepalive_send_summary, nullptr},
                   true))
        return;
    // Only a keep-alive that went out waits for its answer.
    if (c->down == 0 && c->answer_timer != nullptr && !timer_pending(c->answer_timer))
        start_timer(c->answer_timer, -1);
    start_timer(c->keepalive_timer, -1);
    send_word(c, "MSTATE");
}

} // namespace

void startUp(cli* c) {
    const outgoing f = frame_of(c, FRAME_STARTUP, static_cast<uint32_t>(c->id));
    note_state(c);
    if (send_frame(c, f, send_failure_unlogged, false)) return;
    start_timer(c->keepalive_timer, -1);
    record_repeat(c, f);
}

void cli_announce(cli* c) {
    startUp(c);
    report_module_state(c, FRAME_MSTATE_LOGOUT);
    // What the module told while the name was resolving is what the server must believe now,
    // rather than the logged-out report, until the next change or repeat.
    const int withheld = c->withheld_state;
    c->withheld_state = 0;
    if (withheld != 0 && withheld != FRAME_MSTATE_LOGOUT) report_module_state(c, withheld);
}

void keepAlive(cli* c) {
    keep_alive(c, true);
}

void report_module_state(cli* c, int code) {
    if (c->down != 0) return;
    if (c->server_addrlen == 0) {
        c->withheld_state = code;
        return;
    }
    (void)send_frame(
        c, frame_of(c, static_cast<uint16_t>(code & 0xff), static_cast<uint32_t>(c->id)),
        SEND_FAILURE_LOG(LOG_CAUSE_SEND_STATE, state_send_summary, "Send module state"), true);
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
    (void)send_frame(
        c,
        frame_of(c, FRAME_CALL_TIME, static_cast<uint32_t>(c->id), body.data(),
                 call_time_body_bytes),
        SEND_FAILURE_LOG(LOG_CAUSE_SEND_STATE, state_send_summary, "Send module state"), true);
}

void send_uart_msg(cli* c, const uint8_t* bytes, int n) {
    if (n < 0) n = 0;
    if (n > cli_buffer_bytes) n = cli_buffer_bytes;
    const uint32_t seq = c->seq++;
    if (send_frame(c, frame_of(c, FRAME_SIM_DATA, seq, bytes, n),
                   SEND_FAILURE_LOG(LOG_CAUSE_SEND_SIM, sim_send_summary, "Send uart msg"), true))
        return;
    mmon_postpone_poll(c->mmon);
}

void simReset(cli* c) {
    // The clean-up runs even when this failure moves the port: the module's SIM has been reset
    // whatever became of the notice, and a duplicate entry left behind would drop the first
    // answers of the fresh SIM session.
    (void)send_frame(c, frame_of(c, FRAME_SIM_RESET, static_cast<uint32_t>(c->id)),
                     SEND_FAILURE_LOG(LOG_CAUSE_SEND_RESET, reset_send_summary, "Send simrst"),
                     false);
    stop_timer(c->no_response_timer);
    clean_all_msg(c);
}

void network_checking(cli* c, const uint8_t* bytes, int n) {
    (void)send_to_server(c, bytes, n,
                         SEND_FAILURE_LOG(LOG_CAUSE_SEND_CHECK, check_send_summary, nullptr));
}

// ---- Frames from the server ----

namespace {

// The rows of the server commands that only log, send a word and move the monitor.
struct command_row {
    uint16_t type;
    const char* logged;   // text after "cli<id> ", or null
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
    {FRAME_MODULE_HARD_REBOOT, "module hard reboot", "MHRB", false, true},
    {FRAME_NOBND, nullptr, "MNOBND", false, true},
};

const command_row* find_command(uint16_t type) {
    for (const command_row& row : command_rows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// A server that repeats a command for every frame must not fill the log: a command's lines are
// limited like the other per-frame lines.
void run_command(cli* c, const command_row& row) {
    const bool logs = row.logged != nullptr || row.report_logout;
    const bool logged = logs && cli_log_gate(c, LOG_CAUSE_COMMAND, command_summary);
    if (row.logged != nullptr && logged) LOG("cli%d %s", c->id, row.logged);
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
    timer_now(&c->silence_from);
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

// The first frame from the server since the start or since the last port change: the channel
// is up again, which is worth one line.
void note_server_heard(cli* c) {
    // Every frame from the server comes this way: a channel that is up pays two tests.
    if (c->answer_timer != nullptr && timer_pending(c->answer_timer)) stop_timer(c->answer_timer);
    const uint32_t missed = c->missed;
    c->missed = 0;
    if (c->heard_since_move != 0) {
        if (missed == 0) return;
        LOG_AT(log_severity::info, "cli%d server heard again after %u missed answer%s: up", c->id,
               static_cast<unsigned>(missed), missed == 1 ? "" : "s");
        note_state(c);
        return;
    }
    c->heard_since_move = 1;
    note_state(c);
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
    if (!cli_log_gate(c, LOG_CAUSE_STRICT, strict_summary, c->strict_dropped)) return;
    std::array<char, INET_ADDRSTRLEN> addr{};
    if (::inet_ntop(AF_INET, &from.sin_addr, addr.data(), addr.size()) == nullptr) addr[0] = '\0';
    LOG_AT(log_severity::warning,
           "cli%d strict mode: server frame dropped (%s, from %s:%d), %u in all", c->id, why,
           addr.data(), static_cast<int>(ntohs(from.sin_port)),
           static_cast<unsigned>(c->strict_dropped));
}

} // namespace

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
        c->silence_from = c->heard_at;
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
    if (uart_carries_sim(c->uart)) {
        queue_msg(c, bytes, n);
    } else if (n > sim_line_max_data_bytes) {
        // A cut line would hand the module part of an answer, and no closing quote.
        if (cli_log_gate(c, LOG_CAUSE_SIM_LINE, sim_line_summary, static_cast<uint64_t>(n)))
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
    const int dropped = n > 0 ? n - QueueInputBytes(&c->queue, bytes, n) : 0;
    if (dropped > 0 &&
        cli_log_gate(c, LOG_CAUSE_QUEUE_FULL, queue_full_summary, static_cast<uint64_t>(dropped)))
        LOG_AT(log_severity::warning, "cli%d queue toward the module full: %d of %d bytes dropped",
               c->id, dropped, n);
    uart_pump_kick(c);
}
