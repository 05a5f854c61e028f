// Module monitor: polls the channel's GSM status in the configuration store and asks the
// modem-control process to reboot a module that is not logged in.
#pragma once

#include <array>
#include <cstdint>

#include "timer.h"

struct cli;

// The status poll's interval when the timeout option gives none.
constexpr unsigned default_poll_interval_ms = 10000;
// The re-registration count's usual length, and its length after "REGSTART".
constexpr unsigned reregistration_interval_ms = 1200000;
constexpr unsigned regstart_interval_ms = 480000;

// The status text kept for the status lines, terminator included.
constexpr int module_status_text_bytes = 24;

// One channel's monitor. Allocated zeroed by mmon_create; freed only with a channel that is
// refused at its creation (mmon_release).
struct mmon {
    timer* state_timer;  // status poll, module_state_moning
    timer* state_timer2; // re-registration, module_state_moning2
    struct cli* cli;
    // The status last read, cut to fit and with other than printable characters as '?', for the
    // status lines; empty before the first answer and while the store gives none.
    std::array<char, module_status_text_bytes> last_status;
};

// Creates and starts the channel's monitor; stores it in c->mmon. Null on failure. The poll
// interval is the timeout option in seconds; an option that is not a positive number of seconds
// whose milliseconds fit 32 bits gives default_poll_interval_ms, with a warning logged once for
// all channels.
mmon* mmon_create(cli* c);
// Stops and frees a monitor, for a channel refused at its creation; the channel's mmon is
// cleared.
void mmon_release(mmon* m);
// Timer callback of state_timer: asks the store for the status without waiting (syscfg_ask) and
// restarts state_timer in every case; when the answer comes, sends "MSRB" and restarts
// state_timer2 while the status is not "LOGIN".
void module_state_moning(mmon* m);
// Timer callback of state_timer2: asks for the status likewise; on the answer, sends "MHRB" and
// restarts itself while the status is not "LOGIN", and stays stopped otherwise.
void module_state_moning2(mmon* m);

// What the other modules ask of a channel's monitor; each is a no-op for a null monitor or one
// without its timers.
// Puts the next status poll a full poll interval ahead: a channel that is passing SIM data or
// obeying the server is alive, and a poll then would only add a store request.
void mmon_postpone_poll(mmon* m);
// Starts the re-registration count afresh with this interval (restarting it when it runs).
void mmon_start_reregistration(mmon* m, uint32_t interval_ms);
// Stops the re-registration count: the module is logged in.
void mmon_stop_reregistration(mmon* m);
// The poll interval that the timeout option gives now (default_poll_interval_ms when it gives
// none or a refused text, with the warning logged once for all channels).
[[nodiscard]] uint32_t mmon_option_interval_ms();
// The poll interval that a timeout text gives, or 0 when it is refused.
[[nodiscard]] uint32_t mmon_timeout_ms(const char* text);
// Gives the status poll a new interval; a changed one starts a full period from now.
void mmon_set_poll_interval(mmon* m, uint32_t interval_ms);
// The status last read (see last_status), or null before the first answer, while the store gives
// none, and for a null monitor.
[[nodiscard]] const char* mmon_last_status(const mmon* m);

// The configuration store as the monitors' last request found it: "ok" (it answered), "silent"
// (no answer in time), "absent" (nobody there: the environment answered) or "unknown" before
// the first poll. A change is logged once.
[[nodiscard]] const char* mmon_store_state();
