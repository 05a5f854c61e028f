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

std::array<char, 2 * change_text_bytes + 64> last_summary{};
int saved_argc = 0;
char** saved_argv = nullptr;
const app_option* saved_table = nullptr;
const char* saved_progname = nullptr;

// KIV_LOG's level now, or `current` (after a warning) when the text is neither level.
log_severity read_log_level(log_severity current) {
    const char* text = getsyscfg("KIV_LOG");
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
    log_max_severity = read_log_level(log_severity::info);
    if (log_max_severity == log_severity::debug)
        LOG_AT(log_severity::info, "KIV_LOG=debug: keep-alive and other per-period lines included");
}

void reload_settings() {
    const uint32_t old_ms = mmon_option_interval_ms();
    const log_severity old_level = log_max_severity;
    // The same steps, in the same order, as app_init's, so that the command line still comes
    // before the files and the files before the environment.
    app_options_clear();
    if (saved_argv != nullptr) (void)app_parse_args(saved_argc, saved_argv, saved_table);
    (void)app_load_config(saved_table, saved_progname);
    (void)app_load_env(saved_table);
    uint32_t new_ms = mmon_option_interval_ms();
    cli_for_each(set_poll_interval, &new_ms);
    log_max_severity = read_log_level(old_level);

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
}

const char* reload_last_summary() {
    return last_summary.data();
}
