// Start-up's reading of the channel settings and creation of the channels, apart from main so
// that the same code can be run again and again without ending the process.
#include "settings.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "syscfg.h"
#include "uart.h"

namespace {

constexpr unsigned long default_channel_count = 4;
// Each channel moves through 100 local ports, 100 apart; from channel 101 on, two channels
// would take turns on the same ports and receive each other's frames.
constexpr unsigned long max_channel_count = 100;
// The largest KIV_ID for which channel max_channel_count's id, channel + 100 * KIV_ID, still
// fits the frame's 32-bit id field as the same positive number that every line and the status
// show of it (the record keeps it as an int).
constexpr unsigned long max_gateway_id = (INT32_MAX - max_channel_count) / 100;
static_assert(max_gateway_id == 21474835, "the range the README and the manual state");
// From this length on, the key fills the authenticator's input alone and the frame's seq and id
// no longer go into it.
constexpr std::size_t key_warning_chars = 63;
// RMSIM value of the datagram mode: SIM data pass through the modem-control process.
constexpr int datagram_mode = 2;
constexpr int tty_index_offset = 4;
// A setting's text as it may appear in a log line: at most this many bytes, terminator included.
constexpr std::size_t shown_setting_bytes = 48;
// A start-up read that the store does not answer is asked again, each try waiting at most the
// client's reply wait (250 ms): a lost datagram or a passing local failure costs one more
// request, and a store that stays silent ends the start-up after about a second and a quarter.
constexpr int startup_read_tries = 5;

// Set when a start-up read had no answer in all its tries; the start-up then fails.
bool read_failed = false;

// A copy of a setting's text that is safe in one log line: cut short, with every byte that is
// not printable shown as '?', so that a value cannot forge lines of its own.
std::array<char, shown_setting_bytes> shown(const char* value) {
    std::array<char, shown_setting_bytes> out;
    log_printable(value, out.data(), out.size());
    return out;
}

bool printable(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        if (std::isprint(static_cast<unsigned char>(*p)) == 0) return false;
    }
    return true;
}

// A whole unsigned number of at most max (base from its prefix), white space around it allowed:
// absent gives absent_value and empty (or only white space) gives 0. False when the text is
// anything else: a sign, another character, a number past max.
bool parse_whole(const char* value, unsigned long max, unsigned long absent_value,
                 unsigned long* out) {
    if (value == nullptr) {
        *out = absent_value;
        return true;
    }
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    if (*p == '\0') {
        *out = 0;
        return true;
    }
    // strtoul would take a sign, and read "-1" as the largest number there is.
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 0);
    while (std::isspace(static_cast<unsigned char>(*end)) != 0)
        ++end;
    if (*end != '\0' || errno == ERANGE || n > max) return false;
    *out = n;
    return true;
}

// The value of a setting at start-up, or null when it is not set (the store's answer, or the
// environment's want of it while no store can be reached). A read that gets no answer is tried
// again; when none of the tries got one, a line names the key, read_failed is set and null is
// returned: a missing answer is never taken for "not set", which would start the channels with
// defaults (other ids, another mode, no strict mode).
const char* startup_setting(const char* name) {
    for (int attempt = 1; attempt <= startup_read_tries; ++attempt) {
        const syscfg_reading r = syscfg_read(name);
        if (r.found != syscfg_found::no_answer) return r.value;
    }
    // The cause of the start's failure: as severe as the line that reports the failure.
    LOG_AT(log_severity::err,
           "no answer from the configuration store for %s in %d tries: start-up fails", name,
           startup_read_tries);
    read_failed = true;
    return nullptr;
}

// A copy of a setting that start-up cannot do without, or null after a line naming it.
char* required_setting(const char* name) {
    const char* value = startup_setting(name);
    if (read_failed) return nullptr;
    if (value == nullptr || *value == '\0') {
        LOG_AT(log_severity::err, "%s setting %s", value == nullptr ? "missing" : "empty", name);
        return nullptr;
    }
    char* copy = ::strdup(value);
    if (copy == nullptr) LOG_SYSERR();
    return copy;
}

// KIV_STRICT: "1" turns strict mode on; absent, empty or "0" leave it off, and any other value
// leaves it off with a warning, since an operator who wrote "yes" meant something.
bool strict_setting(const char* value) {
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) return false;
    if (std::strcmp(value, "1") == 0) return true;
    LOG_AT(log_severity::warning, "KIV_STRICT=\"%s\" is neither 0 nor 1: strict mode stays off",
           shown(value).data());
    return false;
}

} // namespace

int channel_create(int mode, int channel, int tty_index, const char* server, int id,
                   const char* key) {
    uart* link = nullptr;
    // A port that cannot be opened yet leaves the channel in the datagram mode until it opens.
    if (mode != datagram_mode) link = uart_create(tty_index, cli_id(channel, id));
    cli* c = cli_create(link, channel, server, id, key);
    if (c != nullptr) return 0;
    if (link != nullptr) uart_close(link);
    return -1;
}

int create_channels() {
    // Each answer lives in a buffer that the next request overwrites, so every text is parsed
    // or copied before the next setting is asked for. A read without an answer ends the
    // start-up at the key that had none, before any channel exists.
    read_failed = false;
    const char* value = startup_setting("TELPORT");
    if (read_failed) return -1;
    unsigned long count = 0;
    const bool count_ok = parse_whole(value, max_channel_count, default_channel_count, &count);
    std::array<char, shown_setting_bytes> refused_count{};
    if (!count_ok) refused_count = shown(value);
    char* server = required_setting("KIV_SVR");
    if (read_failed) return -1;
    // No host name or address holds such a byte, and the text reaches several lines (the
    // resolver's among them): one that could break a line or forge one is refused here. The
    // other settings are still read, so that every one that stops the start is named.
    if (server != nullptr && !printable(server)) {
        LOG_AT(log_severity::err,
               "KIV_SVR=\"%s\" refused: a server name or address has only printable characters",
               shown(server).data());
        std::free(server);
        server = nullptr;
    }
    value = startup_setting("KIV_ID");
    if (read_failed) {
        std::free(server);
        return -1;
    }
    unsigned long gateway = 0;
    const bool id_ok = parse_whole(value, max_gateway_id, 0, &gateway);
    std::array<char, shown_setting_bytes> refused_id{};
    if (!id_ok) refused_id = shown(value);
    const auto id = static_cast<int>(gateway);
    char* key = required_setting("KIV_KEY");
    int mode = 0;
    bool strict = false;
    if (!read_failed) {
        value = startup_setting("RMSIM");
        mode = value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;
    }
    if (!read_failed) strict = strict_setting(startup_setting("KIV_STRICT"));
    if (read_failed) {
        std::free(server);
        std::free(key);
        return -1;
    }

    if (!count_ok) {
        LOG_AT(log_severity::err,
               "TELPORT=\"%s\" refused: the channel count is a number from 0 to %lu",
               refused_count.data(), max_channel_count);
    }
    if (!id_ok) {
        LOG_AT(log_severity::err,
               "KIV_ID=\"%s\" refused: the gateway's number is a whole number from 0 to %lu",
               refused_id.data(), max_gateway_id);
    }
    if (!count_ok || !id_ok || server == nullptr || key == nullptr) {
        std::free(server);
        std::free(key);
        return -1;
    }
    if (std::strlen(key) >= key_warning_chars) {
        LOG("warning: KIV_KEY has %zu characters; from %zu on, seq and id are left out of the "
            "authenticator",
            std::strlen(key), key_warning_chars);
    }
    if (strict) {
        cli_set_strict(true);
        LOG("strict mode: server frames only from the server's address and port, signed");
    }
    LOG("server=%s id=%d", shown(server).data(), id);
    for (unsigned long n = 1; n <= count; ++n) {
        int channel = static_cast<int>(n);
        (void)channel_create(mode, channel, channel + tty_index_offset, server, id, key);
    }
    std::free(server);
    std::free(key);
    return 0;
}
