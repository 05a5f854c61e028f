#include "mmon.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "log.h"
#include "syscfg.h"

namespace {

constexpr char status_key_format[] = "LINE%d_GSM_STATUS";
constexpr char logged_in_value[] = "LOGIN";
constexpr unsigned ms_per_second = 1000;
// The longest interval a timer holds.
constexpr unsigned long max_poll_interval_ms = UINT32_MAX;
// A refused timeout text as shown in the warning, terminator included.
constexpr std::size_t refused_timeout_bytes = 48;

// The status key's name, terminator included.
constexpr std::size_t status_key_bytes = 32;

// Asks the store for the module's status without waiting; answer runs with it, or with null
// when the key is missing or the store gives no value in time. The text is kept for the status
// lines as well.
void ask_module_status(mmon* m, syscfg_answer answer) {
    std::array<char, status_key_bytes> key{};
    std::snprintf(key.data(), key.size(), status_key_format, m->cli->channel);
    (void)syscfg_ask(key.data(), answer, m);
}

void keep_status(mmon* m, const char* status) {
    log_printable(status, m->last_status.data(), m->last_status.size());
}

bool logged_in(const char* status) {
    return std::strcmp(status, logged_in_value) == 0;
}

// Sends a reboot word and pushes the re-registration timer a full interval ahead. The timer is
// set even when the send failed: the next attempt then comes at the usual time.
void request_reboot(mmon* m, const char* word) {
    LOG_AT(log_severity::warning, "cli%d module not logged in (LINE%d_GSM_STATUS=%s): %s sent",
           m->cli->id, m->cli->channel, m->last_status.data(), word);
    (void)unix_write(m->cli, word, static_cast<int>(std::strlen(word)));
    mmon_start_reregistration(m, reregistration_interval_ms);
}

// The poll interval that the timeout text gives: its number of seconds in milliseconds, or 0
// when the text is not a positive whole number (base from its prefix) whose milliseconds fit a
// timer's interval.
uint32_t timeout_interval_ms(const char* text) {
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    // strtoul would take a sign, and read "-5" as a number close to the largest there is.
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return 0;
    errno = 0;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(p, &end, 0);
    while (std::isspace(static_cast<unsigned char>(*end)) != 0)
        ++end;
    if (*end != '\0' || errno == ERANGE || seconds > max_poll_interval_ms / ms_per_second) return 0;
    return static_cast<uint32_t>(seconds * ms_per_second);
}

// The last refused text that was warned about. Every channel reads the same option, and one
// warning says all there is to say; only a different text warns anew.
std::array<char, refused_timeout_bytes> warned_timeout{};
bool warned_once = false;

void warn_refused_timeout(const char* text) {
    std::array<char, refused_timeout_bytes> shown{};
    log_printable(text, shown.data(), shown.size());
    if (warned_once && shown == warned_timeout) return;
    warned_once = true;
    warned_timeout = shown;
    LOG("warning: timeout \"%s\" is not a positive number of seconds up to %lu; using %u",
        shown.data(), max_poll_interval_ms / ms_per_second,
        default_poll_interval_ms / ms_per_second);
}

// The store as the monitors' requests last found it, told once per change: without it the
// monitors know no module state and reboot nothing, which is worth an operator's look.
enum class store_state : uint8_t { unknown, ok, silent, absent };
store_state store_now = store_state::unknown;
syscfg_counts store_counts{};

void note_store() {
    const syscfg_counts counts = syscfg_ask_counts();
    store_state next = store_state::absent; // neither count moved: the environment answered
    if (counts.answered > store_counts.answered)
        next = store_state::ok;
    else if (counts.unanswered > store_counts.unanswered)
        next = store_state::silent;
    store_counts = counts;
    if (next == store_now) return;
    const store_state was = store_now;
    store_now = next;
    switch (next) {
    case store_state::ok:
        if (was != store_state::unknown)
            LOG_AT(log_severity::info, "configuration store answers again");
        break;
    case store_state::silent:
        LOG_AT(log_severity::warning, "configuration store does not answer: module states unknown, "
                                      "no module is rebooted until it answers");
        break;
    case store_state::absent:
    case store_state::unknown:
        LOG_AT(log_severity::warning, "configuration store not there: module states come from "
                                      "the environment");
        break;
    }
}

// What the status poll does with the answer: "MSRB" while the module is not logged in.
void on_poll_status(void* o, const char* status) {
    auto* m = static_cast<mmon*>(o);
    note_store();
    keep_status(m, status);
    if (status != nullptr && !logged_in(status)) request_reboot(m, "MSRB");
}

// What the re-registration timer does with it: "MHRB" and another round while not logged in.
void on_reregistration_status(void* o, const char* status) {
    auto* m = static_cast<mmon*>(o);
    note_store();
    keep_status(m, status);
    if (status == nullptr || logged_in(status)) return;
    request_reboot(m, "MHRB");
}

// The timers' callbacks: the monitor is each timer's object.
template <void (*run)(mmon*)> void on_monitor_timer(void* o) {
    run(static_cast<mmon*>(o));
}

} // namespace

uint32_t mmon_timeout_ms(const char* text) {
    return text != nullptr ? timeout_interval_ms(text) : 0;
}

uint32_t mmon_option_interval_ms() {
    const char* text = app_getopt("timeout", 0);
    uint32_t interval_ms = default_poll_interval_ms;
    if (text != nullptr) {
        // Zero or a text that is no number would make the poll run on every turn of the loop,
        // with a store request each time.
        interval_ms = timeout_interval_ms(text);
        if (interval_ms == 0) {
            warn_refused_timeout(text);
            interval_ms = default_poll_interval_ms;
        }
    }
    return interval_ms;
}

void mmon_set_poll_interval(mmon* m, uint32_t interval_ms) {
    if (m == nullptr || m->state_timer == nullptr || timer_interval(m->state_timer) == interval_ms)
        return;
    timer_set_interval(m->state_timer, interval_ms);
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
}

mmon* mmon_create(cli* c) {
    const uint32_t interval_ms = mmon_option_interval_ms();
    LOG("cli%d timeout=%u", c != nullptr ? c->id : 0, static_cast<unsigned>(interval_ms));

    auto* m = new (std::nothrow) mmon();
    if (m == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    m->cli = c;
    m->state_timer =
        _create_timer(interval_ms, m, on_monitor_timer<module_state_moning>, "module_state_moning");
    m->state_timer2 = _create_timer(reregistration_interval_ms, m,
                                    on_monitor_timer<module_state_moning2>, "module_state_moning2");
    if (m->state_timer == nullptr || m->state_timer2 == nullptr) {
        // A half-made monitor would leave the other modules a timer that is not there.
        LOG_FAIL();
        if (m->state_timer != nullptr) destroy_timer(m->state_timer);
        if (m->state_timer2 != nullptr) destroy_timer(m->state_timer2);
        delete m;
        return nullptr;
    }
    c->mmon = m;
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
    return m;
}

// The poll's interval is counted from the request, not from its answer, so that a slow store
// does not stretch it.
void module_state_moning(mmon* m) {
    stop_timer(m->state_timer);
    ask_module_status(m, on_poll_status);
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
}

void module_state_moning2(mmon* m) {
    stop_timer(m->state_timer2);
    ask_module_status(m, on_reregistration_status);
}

void mmon_postpone_poll(mmon* m) {
    if (m == nullptr || m->state_timer == nullptr) return;
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
}

void mmon_start_reregistration(mmon* m, uint32_t interval_ms) {
    if (m == nullptr || m->state_timer2 == nullptr) return;
    timer_set_interval(m->state_timer2, interval_ms);
    if (start_timer(m->state_timer2, -1) < 0) LOG_FAIL();
}

void mmon_stop_reregistration(mmon* m) {
    if (m == nullptr || m->state_timer2 == nullptr) return;
    stop_timer(m->state_timer2);
}

const char* mmon_last_status(const mmon* m) {
    if (m == nullptr || m->last_status[0] == '\0') return nullptr;
    return m->last_status.data();
}

void mmon_release(mmon* m) {
    if (m->cli != nullptr && m->cli->mmon == m) m->cli->mmon = nullptr;
    destroy_timer(m->state_timer);
    destroy_timer(m->state_timer2);
    delete m;
}

const char* mmon_store_state() {
    switch (store_now) {
    case store_state::ok:
        return "ok";
    case store_state::silent:
        return "silent";
    case store_state::absent:
        return "absent";
    case store_state::unknown:
        break;
    }
    return "unknown";
}
