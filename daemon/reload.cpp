#include "reload.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "mmon.h"
#include "syscfg.h"

namespace {

constexpr std::size_t shown_setting_bytes = 48;
constexpr unsigned ms_per_second = 1000;
constexpr std::size_t change_text_bytes = 160;
// As the other start-up reads of the store.
constexpr int reload_startup_tries = 5;

std::array<char, 2 * change_text_bytes + 64> last_summary{};
int saved_argc = 0;
char** saved_argv = nullptr;
const app_option* saved_table = nullptr;
const char* saved_progname = nullptr;

// The level a KIV_LOG text names, or `current` (after a warning) when the text is neither level.
log_severity level_of(const char* text, log_severity current) {
    log_severity level = current;
    if (log_parse_level(text, &level) != 0) {
        std::array<char, shown_setting_bytes> shown;
        log_printable(text, shown.data(), shown.size());
        LOG("warning: KIV_LOG=\"%s\" is neither debug nor info: the level stays %s", shown.data(),
            log_severity_name(current));
        return current;
    }
    return level;
}

// The reload under way: its KIV_LOG read is out at the store, and whoever waits for its summary.
struct reload_waiter {
    reload_done done;
    void* user;
};
constexpr std::size_t max_waiters = 16;
std::array<reload_waiter, max_waiters> waiters{};
std::size_t waiter_count = 0;
bool level_asked = false;
// A reload came while the read was out: its answer may predate that reload, so KIV_LOG is read
// once more before the summary.
bool ask_again = false;
uint32_t reload_old_ms = 0;
log_severity reload_old_level = log_severity::debug;

void ask_level();

void finish_reload(log_severity level) {
    const uint32_t old_ms = reload_old_ms;
    const uint32_t new_ms = mmon_option_interval_ms();
    const log_severity old_level = reload_old_level;
    log_max_severity = level;

    std::array<char, change_text_bytes> timeout_change{};
    std::array<char, change_text_bytes> level_change{};
    if (new_ms != old_ms)
        std::snprintf(timeout_change.data(), timeout_change.size(), "timeout %u s -> %u s",
                      old_ms / ms_per_second, new_ms / ms_per_second);
    if (log_max_severity != old_level)
        std::snprintf(level_change.data(), level_change.size(), "%sKIV_LOG %s -> %s",
                      new_ms != old_ms ? ", " : "", log_severity_name(old_level),
                      log_severity_name(log_max_severity));
    if (new_ms == old_ms && log_max_severity == old_level)
        std::snprintf(last_summary.data(), last_summary.size(),
                      "reload: nothing changed (timeout %u s, KIV_LOG %s)", new_ms / ms_per_second,
                      log_severity_name(log_max_severity));
    else
        std::snprintf(last_summary.data(), last_summary.size(), "reload: %s%s",
                      timeout_change.data(), level_change.data());
    LOG_AT(log_severity::info, "%s", last_summary.data());
    // A waiter's call may start another reload, which takes waiters of its own.
    std::array<reload_waiter, max_waiters> called = waiters;
    const std::size_t n = waiter_count;
    waiter_count = 0;
    for (std::size_t i = 0; i < n; ++i)
        called[i].done(called[i].user);
}

void on_level_read(void*, syscfg_reading r) {
    level_asked = false;
    if (ask_again) {
        ask_again = false;
        ask_level();
        return;
    }
    switch (r.found) {
    case syscfg_found::no_answer:
        LOG("reload: no answer from the configuration store for KIV_LOG: the level stays %s",
            log_severity_name(log_max_severity));
        finish_reload(log_max_severity);
        return;
    case syscfg_found::not_set:
        finish_reload(level_of(nullptr, log_max_severity));
        return;
    case syscfg_found::value:
    case syscfg_found::unreachable:
        finish_reload(level_of(r.value, log_max_severity));
        return;
    }
}

void ask_level() {
    level_asked = true;
    // A full queue answers at once, through on_level_read.
    (void)syscfg_ask_reading("KIV_LOG", on_level_read, nullptr);
}

// Whether standard error is the stream that JOURNAL_STREAM ("device:inode") names.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    // Both numbers whole, in range and parted by the colon; what follows the second is let be.
    errno = 0;
    char* end = nullptr;
    const unsigned long long dev = std::strtoull(stream, &end, 10);
    if (end == stream || *end != ':' || errno != 0) return false;
    const char* second = end + 1;
    const unsigned long long ino = std::strtoull(second, &end, 10);
    if (end == second || errno != 0) return false;
    struct stat st;
    if (::fstat(2, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

void set_poll_interval(const cli* c, void* arg) {
    mmon_set_poll_interval(c->mmon, *static_cast<const uint32_t*>(arg));
}

} // namespace

void reload_init(int argc, char** argv, const app_option* table, const char* progname) {
    saved_argc = argc;
    saved_argv = argv;
    saved_table = table;
    saved_progname = progname;
    const char* prefix = std::getenv("KIV_LOG_PREFIX");
    log_severity_prefix =
        (prefix != nullptr && std::strcmp(prefix, "1") == 0) || stderr_is_journal();
    // Tried as often as the other start-up reads: a lost answer is not "not set", which would
    // mean debug. Without any answer the level stays as it is, with a line.
    for (int attempt = 1; attempt <= reload_startup_tries; ++attempt) {
        const syscfg_reading r = syscfg_read("KIV_LOG");
        if (r.found == syscfg_found::no_answer) continue;
        log_max_severity =
            level_of(r.found == syscfg_found::not_set ? nullptr : r.value, log_max_severity);
        if (log_max_severity != log_severity::debug)
            LOG("KIV_LOG=%s: keep-alive lines are left out", log_severity_name(log_max_severity));
        return;
    }
    LOG("no answer from the configuration store for KIV_LOG in %d tries: the level stays %s",
        reload_startup_tries, log_severity_name(log_max_severity));
}

void reload_settings() {
    (void)reload_start(nullptr, nullptr);
}

int reload_start(reload_done done, void* user) {
    if (done != nullptr) {
        if (waiter_count == waiters.size()) return -1;
        waiters[waiter_count++] = reload_waiter{done, user};
    }
    if (!level_asked) {
        reload_old_ms = mmon_option_interval_ms();
        reload_old_level = log_max_severity;
    }
    // The same steps, in the same order, as app_init's, so that the command line still comes
    // before the files and the files before the environment.
    app_options_clear();
    if (saved_argv != nullptr) (void)app_parse_args(saved_argc, saved_argv, saved_table);
    (void)app_load_config(saved_table, saved_progname);
    (void)app_load_env(saved_table);
    uint32_t new_ms = mmon_option_interval_ms();
    cli_for_each(set_poll_interval, &new_ms);
    // The level comes from the store without waiting; the summary follows its answer.
    if (level_asked) {
        ask_again = true;
    } else {
        ask_level();
    }
    return 0;
}

void reload_forget(void* user) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiter_count; ++i) {
        if (waiters[i].user != user) waiters[kept++] = waiters[i];
    }
    waiter_count = kept;
}

const char* reload_last_summary() {
    return last_summary.data();
}
