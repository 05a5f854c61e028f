#include "reload.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "mmon.h"
#include "notify.h"
#include "syscfg.h"

namespace {

constexpr std::size_t shown_setting_bytes = 48;
constexpr unsigned ms_per_second = 1000;
constexpr std::size_t change_text_bytes = 160;
// As the other start-up reads of the store.
constexpr int reload_startup_tries = 5;

// Holds both change texts (2 * 160 bytes) plus 64 bytes for the fixed words, so joining them
// cannot cut the line.
std::array<char, 2 * change_text_bytes + 64> last_summary{};
int saved_argc = 0;
// Only the pointers are kept, so the argument vector, table and name must outlive every reload.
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

// What the last reload found wrong in the option files, one "FILE:LINE: what" line each.
constexpr std::size_t error_text_bytes = 2048;
constexpr std::size_t config_path_bytes = 512;
std::array<char, error_text_bytes> last_errors{};
std::size_t errors_length = 0;
int error_count = 0;

void add_error(const char* path, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void add_error(const char* path, int line, const char* format, ...) {
    std::array<char, 256> what{};
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(what.data(), what.size(), format, ap);
    va_end(ap);
    ++error_count;
    LOG_AT(log_severity::warning, "reload: %s:%d: %s", path, line, what.data());
    if (errors_length + 1 >= last_errors.size()) return;
    const int n =
        std::snprintf(last_errors.data() + errors_length, last_errors.size() - errors_length,
                      "%s:%d: %s\n", path, line, what.data());
    if (n > 0)
        errors_length =
            std::min(errors_length + static_cast<std::size_t>(n), last_errors.size() - 1);
}

// The option file's lines as the option reader takes them, looked at for what it would pass
// over without a word to the caller: a name no option has, a bare name that wants a value, a
// timeout that is no number of seconds. A missing file is no error: both files are optional.
void check_option_file(const char* path) {
    // Opened as the option reader opens it, so that a FIFO or a device never holds the loop.
    const char* why = nullptr;
    FILE* file = app_open_config_file(path, &why);
    if (file == nullptr) {
        if (why != nullptr) add_error(path, 0, "%s", why);
        return;
    }
    // One more than the longest line taken, and one for the NUL: a line that does not end
    // within it is longer, and is refused whole as the option reader refuses it.
    std::array<char, app_config_line_chars + 2> buffer;
    int number = 0;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
        ++number;
        char* line = buffer.data();
        const std::size_t length = std::strlen(line);
        if (length == buffer.size() - 1 && line[length - 1] != '\n') {
            int c = 0;
            while ((c = std::getc(file)) != EOF && c != '\n') {
            }
            add_error(path, number, "longer than %zu characters: ignored", app_config_line_chars);
            continue;
        }
        while (std::isspace(static_cast<unsigned char>(*line)) != 0)
            ++line;
        if (*line == '\0' || *line == '#') continue;
        char* end = line + std::strlen(line);
        while (end > line && std::isspace(static_cast<unsigned char>(end[-1])) != 0)
            --end;
        *end = '\0';
        char* value = std::strchr(line, '=');
        if (value != nullptr) {
            char* name_end = value;
            *value++ = '\0';
            while (name_end > line && std::isspace(static_cast<unsigned char>(name_end[-1])) != 0)
                --name_end;
            *name_end = '\0';
        }
        std::array<char, shown_setting_bytes> shown;
        log_printable(line, shown.data(), shown.size());
        const app_option* entry = opt_find_long(saved_table, line, 0);
        if (entry == nullptr || entry->name == nullptr) {
            add_error(path, number, "unknown option \"%s\"", shown.data());
            continue;
        }
        if (value == nullptr) {
            add_error(path, number, "%s without a value", shown.data());
            continue;
        }
        if (std::strcmp(entry->name, "timeout") == 0 && mmon_timeout_ms(value) == 0) {
            log_printable(value, shown.data(), shown.size());
            add_error(path, number, "timeout \"%s\" is not a whole number of seconds above 0",
                      shown.data());
        }
    }
    std::fclose(file);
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
    if (error_count > 0) {
        const std::size_t at = std::strlen(last_summary.data());
        std::snprintf(last_summary.data() + at, last_summary.size() - at,
                      "; %d error%s in the option files", error_count, error_count == 1 ? "" : "s");
    }
    LOG_AT(error_count > 0 ? log_severity::warning : log_severity::info, "%s", last_summary.data());
    notify_ready();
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

// The same files, in the same order, as the option reader's.
void check_option_files() {
    last_errors[0] = '\0';
    errors_length = 0;
    error_count = 0;
    if (saved_table == nullptr || saved_progname == nullptr) return;
    std::array<char, config_path_bytes> path;
    const auto fits = [&path](int formed) {
        return formed >= 0 && static_cast<std::size_t>(formed) < path.size();
    };
    if (const char* home = std::getenv("HOME");
        home != nullptr &&
        fits(std::snprintf(path.data(), path.size(), "%s/.%src", home, saved_progname)))
        check_option_file(path.data());
    if (fits(std::snprintf(path.data(), path.size(), "/etc/%s.conf", saved_progname)))
        check_option_file(path.data());
}

void set_poll_interval(const cli* c, void* arg) {
    // A null monitor or an unchanged interval is ignored there, so a reload that changes nothing
    // does not push a running poll ahead.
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
    // Tried as often as the other start-up reads: a lost answer is not "not set". Without any
    // answer the level is the default, info, with a line.
    log_max_severity = log_severity::info;
    for (int attempt = 1; attempt <= reload_startup_tries; ++attempt) {
        const syscfg_reading r = syscfg_read("KIV_LOG");
        if (r.found == syscfg_found::no_answer) continue;
        log_max_severity =
            level_of(r.found == syscfg_found::not_set ? nullptr : r.value, log_max_severity);
        if (log_max_severity == log_severity::debug)
            LOG_AT(log_severity::info,
                   "KIV_LOG=debug: keep-alive and other per-period lines included");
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
        notify_reloading();
        reload_old_ms = mmon_option_interval_ms();
        reload_old_level = log_max_severity;
    }
    // The same steps, in the same order, as app_init's, so that the command line still comes
    // before the files and the files before the environment.
    app_options_clear();
    if (saved_argv != nullptr) (void)app_parse_args(saved_argc, saved_argv, saved_table);
    (void)app_load_config(saved_table, saved_progname);
    (void)app_load_env(saved_table);
    check_option_files();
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

const char* reload_last_errors() {
    return last_errors.data();
}

// Points into the static buffer, which the next reload overwrites.
const char* reload_last_summary() {
    return last_summary.data();
}
