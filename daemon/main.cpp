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
#include "control.h"
#include "log.h"
#include "notify.h"
#include "rundir.h"
#include "reload.h"
#include "settings.h"

#ifndef KIV_VERSION
#error "KIV_VERSION must carry the project's version"
#endif

namespace {

constexpr const char* program_name = "kiv_module";
constexpr const char* program_version = KIV_VERSION;
// In the run directory, which only the daemon's user may write to: in /tmp any other local user
// could take the name first (a directory, a file of theirs, a loop of exclusive creates) and
// keep every start from taking the lock.
constexpr const char* lock_file_name = "kiv_module.lock";
constexpr std::size_t lock_path_bytes = 4096;
std::array<char, lock_path_bytes> lock_path_text{};
const char* lock_path = lock_path_text.data();
constexpr mode_t lock_mode = 0600;
constexpr std::size_t lock_text_bytes = 32;
constexpr int exit_already_running = 1;
// A command line that names an unknown option or a word the daemon does not take.
constexpr int exit_command_line = 2;
// A run directory that is refused stays so until an administrator acts: a supervisor that sees
// this status stops rather than starting the daemon again and again.
constexpr int exit_rundir_refused = 6;

const app_option options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

constexpr const char* help_text =
    "Usage: kiv_module [-t SECONDS | --timeout SECONDS | --timeout=SECONDS]\n"
    "       kiv_module --status [CHANNEL|ID] [--json | --table [-v]] | --reload\n"
    "       kiv_module --help | --version\n"
    "\n"
    "Connects each GSM channel of the gateway to its SIM-bank server.\n"
    "\n"
    "Options:\n"
    "  -t, --timeout SECONDS  period of the module status poll (default 10)\n"
    "      --status [CHANNEL|ID] [--json | --table [-v]]\n"
    "                         ask the running daemon for each channel's state (exit 0; 2 no\n"
    "                         such channel; 3 no daemon; 4 no answer within 2 s); --table:\n"
    "                         one row per channel, -v: with a legend\n"
    "      --reload           ask the running daemon to reload, as SIGHUP does\n"
    "      --help             print this text and exit\n"
    "      --version          print the version and exit\n"
    "\n"
    "Settings, from the configuration store at /tmp/.syscfg-server, else the environment:\n"
    "  TELPORT            number of channels, 0 to 100 (default 4; empty: 0)\n"
    "  KIV_SVR            SIM-bank server: name or address, optionally :port (port 56011)\n"
    "  KIV_ID             gateway number at the server, 0 to 21474835 (default 0)\n"
    "  KIV_KEY            shared key of the frame authenticators\n"
    "  RMSIM              2: SIM data through the modem-control process; else serial ports\n"
    "  KIV_STRICT         1: take server frames only from its address and port, signed\n"
    "  KIV_LOG            info (default) or debug: with the keep-alive lines\n"
    "  LINE<n>_GSM_STATUS registration of channel n's module, polled; LOGIN when logged in\n"
    "Environment only:\n"
    "  KIV_RUNDIR         run directory of the control socket (default /run/kiv_module)\n"
    "  KIV_LOG_PREFIX     1: each line starts with its syslog severity as <N>\n"
    "\n"
    "Signals: SIGHUP re-reads the option files and KIV_LOG (the rest is read at start-up\n"
    "only); SIGUSR1 logs every channel's state; SIGTERM and SIGINT stop the daemon.\n"
    "\n"
    "Files:\n"
    "  $HOME/.kiv_modulerc, /etc/kiv_module.conf  option files (timeout=SECONDS)\n"
    "  /run/kiv_module/kiv_module.lock            held while a daemon runs (KIV_RUNDIR: the\n"
    "                                             directory instead of /run/kiv_module)\n"
    "  /run/kiv_module/control                    control socket of --status and --reload\n"
    "  /tmp/.kiv<n>, /tmp/.kiv_cli<n>             link to the modem-control process\n"
    "  /dev/ttyS<n+4>                             serial port of channel n\n"
    "  /etc/hosts                                 read before the resolver for KIV_SVR\n";

// What the command line asks for before the daemon would start, found by walking it as the
// option parser walks it: --help or --version where the parser would meet it as an option (not
// as the value of -t or --timeout, not right after "--"), or a word that the daemon would not
// take, which ends the walk as an unknown option ends the parse.
enum class early_option { none, help, version, refused };

struct command_line_check {
    early_option found = early_option::none;
    const char* word = nullptr;   // the refused word
    const char* before = nullptr; // the refusal's text around the quoted word
    const char* after = nullptr;
};

// A word that only the status query takes: a channel number or --json.
bool query_word(const char* arg) {
    if (std::strcmp(arg, "--json") == 0) return true;
    if (*arg == '\0') return false;
    for (const char* p = arg; *p != '\0'; ++p) {
        if (std::isdigit(static_cast<unsigned char>(*p)) == 0) return false;
    }
    return true;
}

command_line_check refusal(const char* word, const char* before, const char* after = "") {
    return command_line_check{early_option::refused, word, before, after};
}

// An operand of the daemon's command line, which takes none: a query word without its
// --status, or some other word that would be dropped without effect.
command_line_check operand_refusal(const char* arg) {
    return query_word(arg) ? refusal(arg, "", " goes with --status")
                           : refusal(arg, "unexpected word ");
}

// The first word the daemon does not take is remembered and the walk goes on, so that a later
// --help or --version still answers; an unknown option ends it, as it would end the parse. A
// value that is missing is left to the parser, whose message names the option.
command_line_check check_command_line(int argc, char** argv) {
    command_line_check first_refused;
    auto refuse_once = [&first_refused](const command_line_check& r) {
        if (first_refused.found == early_option::none) first_refused = r;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') {
            refuse_once(operand_refusal(arg));
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 < argc) refuse_once(operand_refusal(argv[++i]));
            continue;
        }
        if (std::strcmp(arg, "--help") == 0) return {early_option::help};
        if (std::strcmp(arg, "--version") == 0) return {early_option::version};
        if (arg[1] == '-') {
            const char* name = arg + 2;
            const char* equals = std::strchr(name, '=');
            const auto length =
                static_cast<int>(equals != nullptr ? equals - name : std::strlen(name));
            const app_option* entry = opt_find_long(options, name, length);
            if (entry == nullptr || entry->name == nullptr) {
                if (std::strcmp(arg, "--status") == 0) {
                    refuse_once(refusal(arg, "", " must come first"));
                } else if (std::strcmp(arg, "--reload") == 0) {
                    refuse_once(refusal(arg, "", " must stand alone"));
                } else if (query_word(arg)) {
                    refuse_once(operand_refusal(arg));
                } else {
                    refuse_once(refusal(arg, "unknown option "));
                }
                return first_refused;
            }
            if (entry->type == APP_OPT_NONE || equals != nullptr) continue;
            if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0'))
                return first_refused;
            ++i;
            continue;
        }
        for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
            const app_option* entry = opt_find_short(options, *letter);
            if (entry == nullptr) {
                refuse_once(refusal(arg, "unknown option "));
                return first_refused;
            }
            if (entry->type == APP_OPT_NONE) continue;
            if (letter[1] != '\0' || i + 1 >= argc) return first_refused;
            ++i;
            break;
        }
    }
    return first_refused;
}

// The usage lines of the help text, then the line naming the refused word, on the standard
// error stream.
int refuse_command_line(const command_line_check& check) {
    const char* usage_end = std::strstr(help_text, "\n\n");
    const std::size_t usage_bytes =
        usage_end != nullptr ? static_cast<std::size_t>(usage_end - help_text) + 1 : 0;
    (void)std::fwrite(help_text, 1, usage_bytes, stderr);
    std::fprintf(stderr, "%s: %s\"%s\"%s\n", program_name, check.before, check.word, check.after);
    return exit_command_line;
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
        struct stat st;
        if (::lstat(lock_path, &st) == 0 && !lock_file_trusted(st)) {
            const int removed = S_ISDIR(st.st_mode) ? ::rmdir(lock_path) : ::unlink(lock_path);
            if (removed != 0 && errno != ENOENT) return -1;
            LOG_AT(log_severity::warning, "removed an untrusted %s", lock_path);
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
    if (const char* wrong = rundir_prepare(); wrong != nullptr) {
        std::fprintf(stderr, "%s: run directory %s refused: %s\n", program_name, rundir_path(),
                     wrong);
        ::_exit(exit_rundir_refused);
    }
    const int formed = std::snprintf(lock_path_text.data(), lock_path_text.size(), "%s/%s",
                                     rundir_path(), lock_file_name);
    if (formed < 0 || static_cast<std::size_t>(formed) >= lock_path_text.size()) {
        std::fprintf(stderr, "%s: run directory %s refused: path too long\n", program_name,
                     rundir_path());
        ::_exit(exit_rundir_refused);
    }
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
    std::array<char, lock_text_bytes> text;
    const int n = std::snprintf(text.data(), text.size(), "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), static_cast<std::size_t>(n), 0) != n)
        LOG_AT(log_severity::err, "cannot write the pid into %s: %m", lock_path);
}

} // namespace

int main(int argc, char** argv) {
    // Both answer before anything else happens: no lock, no socket, no store request, so they
    // are safe to run beside a running daemon.
    const command_line_check check = check_command_line(argc, argv);
    switch (check.found) {
    case early_option::help:
        std::fputs(help_text, stdout);
        return 0;
    case early_option::version:
        std::fprintf(stdout, "%s %s\n", program_name, program_version);
        return 0;
    case early_option::refused:
    case early_option::none:
        break;
    }
    // The query asks the running daemon and touches nothing of its own.
    if (argc >= 2 && std::strcmp(argv[1], "--status") == 0)
        return control_query(argc - 2, argv + 2);
    if (argc == 2 && std::strcmp(argv[1], "--reload") == 0) return control_reload();
    // A mistyped word never starts a daemon: it would run with what the parse took before it.
    if (check.found == early_option::refused) return refuse_command_line(check);
    std::signal(SIGCHLD, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // First, so that a SIGHUP during start-up is held for the loop instead of ending the daemon.
    app_set_reload_hook(reload_settings);
    app_init(argc, argv, options, program_name);
    // Before any socket: a second daemon would bind the modem-control reply sockets of the
    // running one and send a false module state in its name.
    take_instance_lock();
    // Set before the channels, so that a SIGUSR1 during start-up waits for the loop rather than
    // ending the process.
    app_set_status_hook(cli_log_status);
    reload_init(argc, argv, options, program_name);
    notify_init();
    cli_set_state_hook(notify_status);
    if (create_channels() < 0) {
        LOG_AT(log_severity::err, "create channels failed!");
        std::exit(-1);
    }
    control_set_version(program_version);
    (void)control_open();
    notify_ready();
    // The loop's own status: 0 after a stop signal, 1 when it could not set up its wait.
    const int status = app_run();
    notify_stopping();
    return status;
}
