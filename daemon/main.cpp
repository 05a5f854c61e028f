// The daemon's entry: makes sure it is the only one, reads and checks the channel settings,
// creates one channel per GSM module and runs the event loop for the rest of the process's life.
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "syscfg.h"
#include "uart.h"

#ifndef KIV_VERSION
#error "KIV_VERSION must carry the project's version"
#endif

namespace {

constexpr const char* program_name = "kiv_module";
constexpr const char* program_version = KIV_VERSION;
constexpr unsigned long default_channel_count = 4;
// Each channel moves through 100 local ports, 100 apart; from channel 101 on, two channels
// would take turns on the same ports and receive each other's frames.
constexpr unsigned long max_channel_count = 100;
// From this length on, the key fills the authenticator's input alone and the frame's seq and id
// no longer go into it.
constexpr std::size_t key_warning_chars = 63;
// RMSIM value of the datagram mode: SIM data pass through the modem-control process.
constexpr int datagram_mode = 2;
constexpr int tty_index_offset = 4;
// Beside the daemon's sockets, so that every /tmp (a test sandbox's too) has a lock of its own.
constexpr const char* lock_path = "/tmp/.kiv_module.lock";
constexpr mode_t lock_mode = 0600;
constexpr std::size_t lock_text_bytes = 32;
// A setting's text as it may appear in a log line: at most this many bytes, terminator included.
constexpr std::size_t shown_setting_bytes = 48;
constexpr int exit_already_running = 1;

const app_option options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

constexpr const char* help_text =
    "Usage: kiv_module [-t SECONDS | --timeout SECONDS | --timeout=SECONDS]\n"
    "       kiv_module --help | --version\n"
    "\n"
    "Connects each GSM channel of the gateway to its SIM-bank server.\n"
    "\n"
    "Options:\n"
    "  -t, --timeout SECONDS  period of the module status poll (default 10)\n"
    "      --help             print this text and exit\n"
    "      --version          print the version and exit\n"
    "\n"
    "Settings, from the configuration store at /tmp/.syscfg-server, else the environment:\n"
    "  TELPORT            number of channels, 0 to 100 (default 4; empty: 0)\n"
    "  KIV_SVR            SIM-bank server: name or address, optionally :port (port 56011)\n"
    "  KIV_ID             the gateway's number at the server (default 0)\n"
    "  KIV_KEY            shared key of the frame authenticators\n"
    "  RMSIM              2: SIM data through the modem-control process; else serial ports\n"
    "  KIV_STRICT         1: take server frames only from its address and port, signed\n"
    "  LINE<n>_GSM_STATUS registration of channel n's module, polled; LOGIN when logged in\n"
    "\n"
    "Files:\n"
    "  $HOME/.kiv_modulerc, /etc/kiv_module.conf  option files (timeout=SECONDS)\n"
    "  /tmp/.kiv_module.lock                      held while a daemon runs\n"
    "  /tmp/.kiv<n>, /tmp/.kiv_cli<n>             link to the modem-control process\n"
    "  /dev/ttyS<n+4>                             serial port of channel n\n"
    "  /etc/hosts                                 read before the resolver for KIV_SVR\n";

enum class early_option { none, help, version };

// --help or --version, found where the command-line parser would meet it as an option: not as
// the value of -t or --timeout, not right after "--", and not beyond an unknown option, where
// the parser stops reading. Everything else is left to the parser.
early_option find_early_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') continue;
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) return early_option::help;
        if (std::strcmp(arg, "--version") == 0) return early_option::version;
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const char* equals = std::strchr(name, '=');
            const auto length =
                static_cast<int>(equals != nullptr ? equals - name : std::strlen(name));
            const app_option* entry = opt_find_long(options, name, length);
            if (entry == nullptr || entry->name == nullptr) return early_option::none;
            if (entry->type != APP_OPT_NONE && equals == nullptr) ++i;
            continue;
        }
        for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
            const app_option* entry = opt_find_short(options, *letter);
            if (entry == nullptr) return early_option::none;
            if (entry->type != APP_OPT_NONE) {
                ++i;
                break;
            }
        }
    }
    return early_option::none;
}

// Only a plain file of root's or of our own, with no other name, may hold our pid: anything
// else could be a link to a file that the write would damage, or a lock that another user
// holds to keep the daemon from starting.
bool lock_file_trusted(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

// The lock file opened for reading and writing, or -1 with errno set.
int open_lock_file() {
    constexpr int attempts = 3;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat st {};
        if (::lstat(lock_path, &st) == 0 && !lock_file_trusted(st)) {
            const int removed = S_ISDIR(st.st_mode) ? ::rmdir(lock_path) : ::unlink(lock_path);
            if (removed != 0 && errno != ENOENT) return -1;
            LOG("removed an untrusted %s", lock_path);
        }
        // O_NONBLOCK so that a fifo put in the file's place between the two calls cannot hold
        // the start; O_NOFOLLOW so that a symlink put there is refused, not followed.
        int fd =
            ::open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, lock_mode);
        // A symlink planted between the two calls: remove it on the next round.
        if (fd < 0 && errno == ELOOP) continue;
        if (fd < 0) return -1;
        if (::fstat(fd, &st) == 0 && lock_file_trusted(st)) {
            (void)::fchmod(fd, lock_mode);
            return fd;
        }
        ::close(fd);
    }
    // Somebody keeps putting a file of their own in the way.
    errno = EPERM;
    return -1;
}

// The pid that the lock's holder wrote into the file, or 0 when it cannot be read.
long lock_holder(int fd) {
    std::array<char, lock_text_bytes> text{};
    ssize_t n = ::pread(fd, text.data(), text.size() - 1, 0);
    if (n <= 0) return 0;
    char* end = nullptr;
    long pid = std::strtol(text.data(), &end, 10);
    return end != text.data() && pid > 0 ? pid : 0;
}

// Takes the lock that makes this the only daemon, or ends the process with status 1. The
// descriptor stays open for the process's life, so the lock goes when the process does, however
// it ends; a restart after a crash is never blocked.
void take_instance_lock() {
    int fd = open_lock_file();
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", program_name, lock_path,
                     std::strerror(errno));
        ::_exit(exit_already_running);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            const long pid = lock_holder(fd);
            if (pid > 0) {
                std::fprintf(stderr, "%s: already running as pid %ld (%s)\n", program_name, pid,
                             lock_path);
            } else {
                std::fprintf(stderr, "%s: already running (%s is locked)\n", program_name,
                             lock_path);
            }
        } else {
            std::fprintf(stderr, "%s: cannot lock %s: %s\n", program_name, lock_path,
                         std::strerror(errno));
        }
        // The exit handler is not run: this process never started, and its "exiting ..." line
        // would read as the running daemon's.
        ::_exit(exit_already_running);
    }
    std::array<char, lock_text_bytes> text{};
    const int n = std::snprintf(text.data(), text.size(), "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), static_cast<std::size_t>(n), 0) != n)
        LOG("cannot write the pid into %s: %m", lock_path);
}

// A copy of a setting's text that is safe in one log line: cut short, with every byte that is
// not printable shown as '?', so that a value cannot forge lines of its own.
std::array<char, shown_setting_bytes> shown(const char* value) {
    std::array<char, shown_setting_bytes> out{};
    std::size_t i = 0;
    for (; value[i] != '\0' && i + 1 < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        out[i] = std::isprint(c) != 0 ? static_cast<char>(c) : '?';
    }
    return out;
}

// The channel count from TELPORT: absent gives the default and empty gives 0; otherwise the
// whole text must be an unsigned number (base from its prefix) of at most max_channel_count.
// False when it is not.
bool parse_channel_count(const char* value, unsigned long* count) {
    if (value == nullptr) {
        *count = default_channel_count;
        return true;
    }
    const char* p = value;
    while (std::isspace(static_cast<unsigned char>(*p)) != 0)
        ++p;
    if (*p == '\0') {
        *count = 0;
        return true;
    }
    // strtoul would take a sign, and read "-1" as the largest number there is.
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(p, &end, 0);
    while (std::isspace(static_cast<unsigned char>(*end)) != 0)
        ++end;
    if (*end != '\0' || errno == ERANGE || n > max_channel_count) return false;
    *count = n;
    return true;
}

// A copy of a setting that start-up cannot do without, or null after a line naming it.
char* required_setting(const char* name) {
    const char* value = getsyscfg(name);
    if (value == nullptr || *value == '\0') {
        LOG("%s setting %s", value == nullptr ? "missing" : "empty", name);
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
    LOG("KIV_STRICT=\"%s\" is neither 0 nor 1: strict mode stays off", shown(value).data());
    return false;
}

} // namespace

// Creates the channel's serial link (unless mode is the datagram mode) and its record: 0 when
// the record was created, -1 when not.
int channel_create(int mode, int channel, int tty_index, const char* server, int id,
                   const char* key);
// Reads and checks the channel settings and creates every channel: 0, or -1 (after a line
// naming the setting) when TELPORT is refused or the server or the key setting is missing.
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
    // Each answer lives in a buffer that the next request overwrites, so every text is parsed
    // or copied before the next setting is asked for.
    const char* value = getsyscfg("TELPORT");
    unsigned long count = 0;
    const bool count_ok = parse_channel_count(value, &count);
    std::array<char, shown_setting_bytes> refused_count{};
    if (!count_ok) refused_count = shown(value);
    char* server = required_setting("KIV_SVR");
    value = getsyscfg("KIV_ID");
    auto id = static_cast<int>(value != nullptr ? std::strtoul(value, nullptr, 0) : 0);
    char* key = required_setting("KIV_KEY");
    value = getsyscfg("RMSIM");
    int mode = value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;
    const bool strict = strict_setting(getsyscfg("KIV_STRICT"));

    if (!count_ok) {
        LOG("TELPORT=\"%s\" refused: the channel count is a number from 0 to %lu",
            refused_count.data(), max_channel_count);
    }
    if (!count_ok || server == nullptr || key == nullptr) {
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
    // Both answer before anything else happens: no lock, no socket, no store request, so they
    // are safe to run beside a running daemon.
    switch (find_early_option(argc, argv)) {
    case early_option::help:
        std::fputs(help_text, stdout);
        return 0;
    case early_option::version:
        std::printf("%s %s\n", program_name, program_version);
        return 0;
    case early_option::none:
        break;
    }
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, options, program_name);
    // Before any socket: a second daemon would bind the modem-control reply sockets of the
    // running one and send a false module state in its name.
    take_instance_lock();
    // Set before the channels, so that a SIGUSR1 during start-up waits for the loop rather than
    // ending the process.
    app_set_status_hook(cli_log_status);
    if (create_channels() < 0) {
        LOG("create channels failed!");
        std::exit(-1);
    }
    app_run();
    return 0;
}
