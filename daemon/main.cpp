// The daemon's entry: reads the channel settings, creates one channel per GSM module and runs
// the event loop for the rest of the process's life.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "syscfg.h"
#include "uart.h"

namespace {

constexpr const char* program_name = "kiv_module";
constexpr unsigned long default_channel_count = 4;
// RMSIM value of the datagram mode: SIM data pass through the modem-control process.
constexpr int datagram_mode = 2;
constexpr int tty_index_offset = 4;

const app_option options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// A copy of a non-empty setting, or null. The store's answer lives in a buffer that the next
// request overwrites, so a text is copied before anything else is read.
char* copy_setting(const char* value) {
    if (value == nullptr || *value == '\0') return nullptr;
    char* copy = ::strdup(value);
    if (copy == nullptr) LOG_SYSERR();
    return copy;
}

} // namespace

// Creates the channel's serial link (unless mode is the datagram mode) and its record: 0 when
// the record was created, -1 when not.
int channel_create(int mode, int channel, int tty_index, const char* server, int id,
                   const char* key);
// Reads the channel settings and creates every channel: 0, or -1 when the server or the key
// setting is missing.
int create_channels();

int channel_create(int mode, int channel, int tty_index, const char* server, int id,
                   const char* key) {
    uart* link = nullptr;
    // A port that cannot be opened leaves the channel in the datagram mode.
    if (mode != datagram_mode) link = uart_create(tty_index);
    cli* c = cli_create(link, channel, server, id, key);
    if (c != nullptr) return 0;
    if (link != nullptr) {
        // Without its channel the port has nobody to deliver to; keep it out of the loop.
        unregister_object(link);
        ::close(link->fd);
        link->fd = -1;
    }
    return -1;
}

int create_channels() {
    const char* value = getsyscfg("TELPORT");
    unsigned long count =
        value != nullptr ? std::strtoul(value, nullptr, 0) : default_channel_count;
    char* server = copy_setting(getsyscfg("KIV_SVR"));
    value = getsyscfg("KIV_ID");
    auto id = static_cast<int>(value != nullptr ? std::strtoul(value, nullptr, 0) : 0);
    char* key = copy_setting(getsyscfg("KIV_KEY"));
    value = getsyscfg("RMSIM");
    int mode = value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;

    if (server == nullptr || key == nullptr) {
        std::free(server);
        std::free(key);
        return -1;
    }
    LOG("server=%s id=%d", server, id);
    for (unsigned long n = 1; n <= count; ++n) {
        int channel = static_cast<int>(n);
        (void)channel_create(mode, channel, channel + tty_index_offset, server, id, key);
    }
    std::free(server);
    std::free(key);
    return 0;
}

int main(int argc, char** argv) {
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, options, program_name);
    if (create_channels() < 0) {
        LOG("create channels failed!");
        std::exit(-1);
    }
    app_run();
    return 0;
}
