#include "mmon.h"

#include <cstdlib>
#include <cstring>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "log.h"
#include "syscfg.h"

namespace {

constexpr char status_key_format[] = "LINE%d_GSM_STATUS";
constexpr char logged_in_value[] = "LOGIN";
constexpr unsigned ms_per_second = 1000;

// The module's status, or null when the key is missing or the store cannot answer.
const char* module_status(const mmon* m) {
    return get_syscfg(status_key_format, m->cli->channel);
}

bool logged_in(const char* status) {
    return std::strcmp(status, logged_in_value) == 0;
}

// Sends a reboot word and pushes the re-registration timer a full interval ahead. The timer is
// set even when the send failed: the next attempt then comes at the usual time.
void request_reboot(mmon* m, const char* word) {
    (void)unix_write(m->cli, word, static_cast<int>(std::strlen(word)));
    m->state_timer2->interval = reregistration_interval_ms;
    if (start_timer(m->state_timer2, -1) < 0) LOG_FAIL();
}

} // namespace

mmon* mmon_create(cli* c) {
    const char* text = app_getopt("timeout", 0);
    // An option that is no number gives 0 ms: the poll then runs on every turn of the loop.
    const uint32_t interval_ms =
        text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0) * ms_per_second)
                        : default_poll_interval_ms;
    LOG("timeout=%d", static_cast<int>(interval_ms));

    auto* m = static_cast<mmon*>(std::calloc(1, sizeof(mmon)));
    if (m == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    m->cli = c;
    m->state_timer = _create_timer(
        interval_ms, m, [](void* o) { module_state_moning(static_cast<mmon*>(o)); },
        "module_state_moning");
    m->state_timer2 = _create_timer(
        reregistration_interval_ms, m, [](void* o) { module_state_moning2(static_cast<mmon*>(o)); },
        "module_state_moning2");
    if (m->state_timer == nullptr || m->state_timer2 == nullptr) {
        // A half-made monitor would leave the other modules a timer that is not there.
        LOG_FAIL();
        if (m->state_timer != nullptr) destroy_timer(m->state_timer);
        if (m->state_timer2 != nullptr) destroy_timer(m->state_timer2);
        std::free(m);
        return nullptr;
    }
    c->mmon = m;
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
    return m;
}

void module_state_moning(mmon* m) {
    stop_timer(m->state_timer);
    const char* status = module_status(m);
    if (status != nullptr && !logged_in(status)) request_reboot(m, "MSRB");
    if (start_timer(m->state_timer, -1) < 0) LOG_FAIL();
}

void module_state_moning2(mmon* m) {
    stop_timer(m->state_timer2);
    const char* status = module_status(m);
    if (status == nullptr || logged_in(status)) return;
    request_reboot(m, "MHRB");
}
