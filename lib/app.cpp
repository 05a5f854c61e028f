#include "app.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "log.h"
#include "timer.h"

struct pollfd* pfd = nullptr;
pfd_handler_entry* pfd_handler = nullptr;
int pfd_count = 0;
int pfd_size = 0;
int pfd_defrag = 0;
uint32_t app_quit_status = 0;
unsigned long app_poll_count = 0;

namespace {

constexpr int registry_growth_slots = 16;
constexpr int closing_timer_checks = 1000;
constexpr uint32_t quit_code_mask = 0xFFFF;
constexpr uint32_t quit_flag = 0xFF0000;
constexpr int highest_closed_fd = 255;
constexpr short readable_events = POLLIN | POLLPRI;
constexpr short plain_events = POLLIN | POLLPRI | POLLOUT;

constexpr long nsec_per_msec = 1000000;
constexpr int msec_per_sec = 1000;

int counted_poll(int timeout_ms) {
    ++app_poll_count;
    return ::poll(pfd, static_cast<nfds_t>(pfd_count), timeout_ms);
}

// The loop's waiting poll, with the stop signals let through for its duration only (-1: no
// limit).
int counted_wait(int timeout_ms, const sigset_t* wait_mask) {
    ++app_poll_count;
    struct timespec timeout {};
    timeout.tv_sec = timeout_ms / msec_per_sec;
    timeout.tv_nsec = static_cast<long>(timeout_ms % msec_per_sec) * nsec_per_msec;
    return ::ppoll(pfd, static_cast<nfds_t>(pfd_count), timeout_ms < 0 ? nullptr : &timeout,
                   wait_mask);
}

// ---- Stop on SIGTERM and SIGINT ----

// The signal that asked for the stop, 0 while none did. Written by the handler only.
volatile sig_atomic_t stop_signal = 0;

void stop_handler(int signo) {
    stop_signal = signo;
}

// Set by the SIGUSR1 handler, cleared by the loop when it runs the hook.
volatile sig_atomic_t status_requested = 0;
app_status_hook status_hook = nullptr;

void status_handler(int) {
    status_requested = 1;
}

// The signals that the loop holds back outside its wait: the stop signals and SIGUSR1.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    return set;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = stop_handler;
    action.sa_mask = stop_signals();
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGTERM, &action, nullptr);
    (void)sigaction(SIGINT, &action, nullptr);
}

// ---- The SIGPIPE line, formed at compile time ----

constexpr std::size_t fixed_line_bytes = 128;

struct fixed_line {
    std::array<char, fixed_line_bytes> bytes{};
    std::size_t length = 0;

    constexpr void append(const char* text) {
        while (*text != '\0' && length < bytes.size())
            bytes[length++] = *text++;
    }
    constexpr void append(int number) {
        std::array<char, 12> digits{};
        std::size_t n = 0;
        unsigned value = number < 0 ? 0U - static_cast<unsigned>(number) : number;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (number < 0 && length < bytes.size()) bytes[length++] = '-';
        while (n > 0 && length < bytes.size())
            bytes[length++] = digits[--n];
    }
};

// The bytes that dlog() writes for (function, file, line, message), for a message that needs no
// formatting.
constexpr fixed_line make_log_line(const char* function, const char* file, int line,
                                   const char* message) {
    fixed_line out;
    out.append("  ");
    out.append(function);
    out.append("(): ");
    out.append(file);
    out.append(": ");
    out.append(line);
    out.append(": ");
    out.append(message);
    out.append("\n");
    return out;
}

void install_sigpipe_handler() {
    struct sigaction action {};
    action.sa_handler = sigio_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGPIPE, &action, nullptr);
}

// ---- Option store ----

app_optval* optval_head = nullptr;

constexpr std::size_t list_step = 4;
constexpr std::size_t int_list_element_max_chars = 19;
constexpr std::size_t config_line_bytes = 1023; // fgets keeps one for the closing NUL
constexpr std::size_t config_path_bytes = 128;

bool takes_value(int32_t type) {
    return (type & ~APP_OPT_MULTI) != 0;
}
bool is_multi(int32_t type) {
    return (type & APP_OPT_MULTI) != 0;
}

std::size_t round_up(std::size_t n, std::size_t step) {
    return (n + step - 1) / step * step;
}

// The whole text read as one int by strtol, base 0: at least one digit, nothing after it, and
// within the range of int. errno is left as it was.
bool read_whole_int(const char* text, int* out) {
    int saved = errno;
    errno = 0;
    char* end = nullptr;
    long number = std::strtol(text, &end, 0);
    bool ok = end != text && *end == '\0' && errno == 0 && number >= INT_MIN && number <= INT_MAX;
    errno = saved;
    if (ok) *out = static_cast<int>(number);
    return ok;
}

std::size_t list_length(char* const* list) {
    std::size_t n = 0;
    if (list != nullptr) {
        while (list[n] != nullptr)
            ++n;
    }
    return n;
}

// Appends a copy of [begin, begin + length) to the record's text list, which keeps room for its
// closing null and grows four slots at a time.
bool text_list_append(app_optval* record, const char* begin, std::size_t length) {
    auto* list = static_cast<char**>(record->text);
    std::size_t n = list_length(list);
    std::size_t capacity = list != nullptr ? round_up(n + 1, list_step) : 0;
    if (n + 2 > capacity) {
        auto* grown =
            static_cast<char**>(std::realloc(list, (capacity + list_step) * sizeof(char*)));
        if (grown == nullptr) return false;
        list = grown;
        list[n] = nullptr;
        record->text = list;
    }
    char* copy = strndup(begin, length);
    if (copy == nullptr) return false;
    list[n] = copy;
    list[n + 1] = nullptr;
    return true;
}

// Appends a number to the record's int array (count first), which grows four ints at a time.
bool int_list_append(app_optval* record, int number) {
    auto* array = static_cast<int*>(record->value);
    auto n = static_cast<std::size_t>(array != nullptr ? array[0] : 0);
    std::size_t capacity = array != nullptr ? round_up(n + 1, list_step) : 0;
    if (n + 2 > capacity) {
        auto* grown = static_cast<int*>(std::realloc(array, (capacity + list_step) * sizeof(int)));
        if (grown == nullptr) return false;
        if (array == nullptr) grown[0] = 0;
        array = grown;
        record->value = array;
    }
    array[n + 1] = number;
    array[0] = static_cast<int>(n + 1);
    return true;
}

// One list element as an int: surrounding white space dropped, 1 to 19 characters left, read
// whole.
bool read_list_int(const char* begin, std::size_t length, int* out) {
    while (length > 0 && std::isspace(static_cast<unsigned char>(*begin))) {
        ++begin;
        --length;
    }
    while (length > 0 && std::isspace(static_cast<unsigned char>(begin[length - 1])))
        --length;
    if (length == 0 || length > int_list_element_max_chars) return false;
    std::array<char, int_list_element_max_chars + 1> element{};
    std::memcpy(element.data(), begin, length);
    return read_whole_int(element.data(), out);
}

int store_list(app_optval* record, int32_t type, const char* text) {
    const bool int_list = (type & ~APP_OPT_MULTI) == APP_OPT_INT;
    int result = 0;
    for (const char* p = text; *p != '\0';) {
        const char* comma = std::strchr(p, ',');
        std::size_t length =
            comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
        if (!text_list_append(record, p, length)) {
            result = -1;
            break;
        }
        if (int_list) {
            int number = 0;
            if (!read_list_int(p, length, &number) || !int_list_append(record, number)) {
                result = -1;
                break;
            }
        }
        p += length;
        if (*p == ',') ++p;
    }
    // Kept in step even after a failure: the list may have moved while it grew.
    if (!int_list) record->value = record->text;
    return result;
}

bool replace_text(app_optval* record, const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) return false;
    std::free(record->text);
    record->text = copy;
    return true;
}

app_optval* optval_make(const app_option* entry) {
    auto* record = static_cast<app_optval*>(std::calloc(1, sizeof(app_optval)));
    if (record == nullptr) return nullptr;
    if (entry->name != nullptr) {
        record->name = strdup(entry->name);
        if (record->name == nullptr) {
            std::free(record);
            return nullptr;
        }
    }
    record->type = entry->type;
    record->next = optval_head;
    optval_head = record;
    return record;
}

const app_option* table_end(const app_option* table) {
    return opt_find_long(table, nullptr, 0);
}

// An operand goes to the terminating entry's record; its store result is not looked at.
void store_operand(const app_option* table, const char* arg) {
    const app_option* end = table_end(table);
    if (end->type == APP_OPT_NONE) std::fprintf(stderr, "Warning: no argument needed!\n");
    (void)opt_store(end, arg);
}

bool looks_like_option(const char* arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

// "--name" or "--name=value" at argv[*index]; may take the next argument as the value.
int parse_long(int argc, char** argv, int* index, const app_option* table) {
    const char* arg = argv[*index];
    const char* name = arg + 2;
    const char* equals = std::strchr(name, '=');
    auto length = static_cast<int>(equals != nullptr ? equals - name : std::strlen(name));
    const app_option* entry = length > 0 ? opt_find_long(table, name, length) : nullptr;
    if (entry == nullptr) return *index;
    if (!takes_value(entry->type)) {
        if (equals != nullptr) {
            std::fprintf(stderr, "Warning: option \"--%s\" should not have an argument\n",
                         entry->name);
        }
        return opt_store(entry, "") < 0 ? -1 : 0;
    }
    const char* value = nullptr;
    if (equals != nullptr) {
        value = equals + 1;
    } else if (*index + 1 < argc && !looks_like_option(argv[*index + 1])) {
        value = argv[++*index];
    } else {
        std::fprintf(stderr, "option \"%s\" require an argument\n", arg);
        return -1;
    }
    return opt_store(entry, value) < 0 ? -1 : 0;
}

// A word of short letters at argv[*index]; a letter taking a value must come last and takes the
// next argument, whatever it looks like.
int parse_short(int argc, char** argv, int* index, const app_option* table) {
    const char* arg = argv[*index];
    for (const char* letter = arg + 1; *letter != '\0'; ++letter) {
        const app_option* entry = opt_find_short(table, *letter);
        if (entry == nullptr) return *index;
        if (!takes_value(entry->type)) {
            if (opt_store(entry, "") < 0) return -1;
            continue;
        }
        if (letter[1] != '\0' || *index + 1 >= argc) {
            std::fprintf(stderr, "option \"-%c\" require an argument\n", *letter);
            return -1;
        }
        return opt_store(entry, argv[++*index]) < 0 ? -1 : 0;
    }
    return 0;
}

void read_config_path(const app_option* table, const char* path) {
    FILE* file = std::fopen(path, "r");
    if (file == nullptr) return;
    (void)app_read_config(table, file);
    std::fclose(file);
}

} // namespace

// ---- Event loop and socket registry ----

int find_registered_sock(int fd, void* obj, sock_callback callback) {
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd[i].fd == fd && pfd_handler[i].obj == obj && pfd_handler[i].callback == callback)
            return i;
    }
    return -1;
}

int register_sock(int fd, short events, void* obj, sock_callback callback) {
    int slot = find_registered_sock(fd, obj, callback);
    if (slot >= 0) {
        pfd[slot].events = events;
        return slot;
    }
    if (pfd_count + 1 > pfd_size) {
        const int size = pfd_size + registry_growth_slots;
        auto* grown_pfd =
            static_cast<struct pollfd*>(std::realloc(pfd, size * sizeof(struct pollfd)));
        if (grown_pfd == nullptr) return -1;
        pfd = grown_pfd;
        auto* grown_handler = static_cast<pfd_handler_entry*>(
            std::realloc(pfd_handler, size * sizeof(pfd_handler_entry)));
        // pfd may already be the larger block; that is harmless while pfd_size stays.
        if (grown_handler == nullptr) return -1;
        pfd_handler = grown_handler;
        pfd_size = size;
    }
    slot = pfd_count;
    pfd[slot].fd = fd;
    pfd[slot].events = events;
    pfd[slot].revents = 0;
    pfd_handler[slot].obj = obj;
    pfd_handler[slot].callback = callback;
    ++pfd_count;
    return slot;
}

int unregister_sock(int fd, void* obj, sock_callback callback) {
    int slot = find_registered_sock(fd, obj, callback);
    if (slot < 0) return -1;
    pfd[slot].fd = -1;
    pfd[slot].events = 0;
    ++pfd_defrag;
    return slot;
}

void unregister_object(void* obj) {
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd_handler[i].obj == obj && pfd[i].fd != -1) {
            pfd[i].fd = -1;
            pfd[i].events = 0;
            ++pfd_defrag;
        }
    }
}

void pfd_defragment() {
    int kept = 0;
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd[i].fd == -1) continue;
        if (kept != i) {
            pfd[kept] = pfd[i];
            pfd_handler[kept] = pfd_handler[i];
        }
        ++kept;
    }
    pfd_count = kept;
    pfd_defrag = 0;
}

void dispatch_sock_events(int n) {
    // Nothing is held across a callback: it may grow (and so move) both arrays, or mark slots
    // removed, so every slot is read afresh.
    for (int i = 0; n != 0 && i < pfd_count; ++i) {
        const short returned = pfd[i].revents;
        if (returned == 0) continue;
        const int fd = pfd[i].fd;
        // Removed by an earlier callback of this pass: its readiness is stale.
        if (fd < 0) continue;
        int events = 0;
        if ((returned & readable_events) != 0) events |= POLLIN;
        if ((returned & POLLOUT) != 0) events |= POLLOUT;
        if ((returned & ~plain_events) != 0) {
            LOG("error: %d", fd);
            events |= POLLERR;
        }
        const pfd_handler_entry handler = pfd_handler[i];
        void* address = reinterpret_cast<void*>(handler.callback);
        (void)log_function_enter(address);
        handler.callback(handler.obj, events, fd);
        log_function_exit(address);
        pfd[i].revents = 0;
        --n;
    }
}

int app_run() {
    // The stop signals are held back everywhere but in the waiting poll. Delivered at any other
    // point, say in a callback just before the wait, the handler's flag would be set too late
    // for this iteration's test, and the wait, with no timer pending, would never end. Held
    // back, the signal stays pending until the wait lets it through and ends at once.
    const sigset_t stops = stop_signals();
    sigset_t wait_mask;
    (void)sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    const sigset_t outer_mask = wait_mask;
    (void)sigdelset(&wait_mask, SIGTERM);
    (void)sigdelset(&wait_mask, SIGINT);
    (void)sigdelset(&wait_mask, SIGUSR1);

    // Whether the last waiting poll ran out with nothing ready. Nothing has run since, so the
    // registry is the one it polled, and a poll without waiting now could only find what
    // arrived in the microseconds between the two calls: that is served by this iteration's
    // waiting poll instead, exactly as if it had arrived a moment later. On every timer tick
    // this spares one scan of every registered descriptor, a large part of the loop's cost.
    bool timed_out = false;
    // A poll cut short by a signal (the way a stop arrives) is no failure and is not logged.
    while (app_quit_status == 0) {
        if (stop_signal != 0) {
            LOG("stopping on signal %d", static_cast<int>(stop_signal));
            app_quit(0);
            break;
        }
        if (status_requested != 0) {
            status_requested = 0;
            if (status_hook != nullptr) status_hook();
        }
        if (pfd_defrag != 0) pfd_defragment();
        int ready = timed_out ? 0 : counted_poll(0);
        if (ready > 0) {
            dispatch_sock_events(ready);
        } else if (ready < 0 && errno != EINTR) {
            LOG_SYSERR();
        }

        int wait_ms = timer_check_timeout();
        if (pfd_defrag != 0) pfd_defragment();
        // The timer check truncates: a timer due in 0.4 ms reports 0. Waiting 0 then would spin
        // through whole iterations until the clock catches up, so the wait is rounded up to
        // 1 ms instead; the timer fires at most about 1 ms late, and timers falling due close
        // together fire in the same check.
        if (wait_ms == 0) wait_ms = 1;
        // A callback of this iteration may have ended the loop; with no timer pending the wait
        // would otherwise never end.
        if (app_quit_status != 0) wait_ms = 0;
        ready = counted_wait(wait_ms, &wait_mask);
        timed_out = ready == 0 && wait_ms != 0;
        if (ready > 0) {
            dispatch_sock_events(ready);
        } else if (ready < 0 && errno != EINTR) {
            LOG_SYSERR();
        }
    }
    // Timers already due, and those falling due meanwhile, still get their turn.
    for (int i = 0; i < closing_timer_checks; ++i)
        (void)timer_check_timeout();
    (void)sigprocmask(SIG_SETMASK, &outer_mask, nullptr);
    return static_cast<int>(app_quit_status & quit_code_mask);
}

void app_set_status_hook(app_status_hook hook) {
    status_hook = hook;
    struct sigaction action {};
    action.sa_handler = hook != nullptr ? status_handler : SIG_DFL;
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGUSR1, &action, nullptr);
}

void app_quit(int code) {
    app_quit_status = (static_cast<uint32_t>(code) & quit_code_mask) | quit_flag;
}

int _app_schedule() {
    if (pfd_defrag != 0) pfd_defragment();
    int ready = counted_poll(0);
    if (ready > 0) dispatch_sock_events(ready);
    return timer_check_timeout();
}

void sigio_handler(int signo) {
    const int saved_errno = errno;
    // First, since the platform may have reset the disposition on delivery. This action blocks
    // SIGPIPE while it runs, so even if the delivering one did not, a SIGPIPE raised by the
    // write below nests at most one level.
    install_sigpipe_handler();
    // Formed at compile time with the bytes LOG("SIGPIPE!") would write from here: the stdio
    // formatting that dlog uses is not safe in a signal handler.
    static constexpr fixed_line line =
        make_log_line("sigio_handler", log_basename(__FILE__), __LINE__, "SIGPIPE!");
    if (debug_level <= 0) {
        ssize_t written = ::write(log_fd, line.bytes.data(), line.length);
        if (written < 0 && errno == EPIPE) {
            // The log itself is the broken pipe, and that write raised SIGPIPE again. Blocked
            // now, it waits; delivered on return, it would write and raise once more, for ever.
            // Setting the disposition to ignore discards the pending signal; the handler then
            // goes back in place.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            (void)sigaction(SIGPIPE, &ignore, nullptr);
            install_sigpipe_handler();
        }
    }
    errno = saved_errno;
}

void app_atexit() {
    LOG("exiting ...");
    (void)flush_log_msg();
    for (int fd = 0; fd <= highest_closed_fd; ++fd) {
        (void)::fsync(fd);
        (void)::close(fd);
    }
}

void app_registry_clear() {
    std::free(pfd);
    std::free(pfd_handler);
    pfd = nullptr;
    pfd_handler = nullptr;
    pfd_count = 0;
    pfd_size = 0;
    pfd_defrag = 0;
}

// ---- Start-up and options ----

int app_init(int argc, char** argv, const app_option* table, const char* progname) {
    if (table != nullptr) {
        if (app_parse_args(argc, argv, table) < 0) std::exit(-1);
        (void)app_load_config(table, progname);
        (void)app_load_env(table);
    }
    install_sigpipe_handler();
    install_stop_handlers();
    (void)std::atexit(app_atexit);
    return 0;
}

int app_parse_args(int argc, char** argv, const app_option* table) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!looks_like_option(arg)) {
            store_operand(table, arg);
            continue;
        }
        if (std::strcmp(arg, "--") == 0) {
            if (i + 1 >= argc) break;
            store_operand(table, argv[++i]);
            continue;
        }
        const int result =
            arg[1] == '-' ? parse_long(argc, argv, &i, table) : parse_short(argc, argv, &i, table);
        if (result != 0) return result;
    }
    return 0;
}

int app_load_config(const app_option* table, const char* progname) {
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->type != APP_OPT_CONFFILE) continue;
        if (app_getopt(entry->name, 1, 0) == nullptr) break;
        const char* path = nullptr;
        for (int i = 0; (path = app_getopt(entry->name, 1, i)) != nullptr; ++i) {
            read_config_path(table, path);
        }
        return 0;
    }
    if (progname == nullptr) return 0;

    std::array<char, config_path_bytes> path{};
    // A path that does not fit is skipped rather than cut: a cut path names some other file.
    auto fits = [&path](int formed) {
        return formed >= 0 && static_cast<std::size_t>(formed) < path.size();
    };
    // Without HOME there is no user file to name.
    const char* home = std::getenv("HOME");
    if (home != nullptr &&
        fits(std::snprintf(path.data(), path.size(), "%s/.%src", home, progname)))
        read_config_path(table, path.data());
    if (fits(std::snprintf(path.data(), path.size(), "/etc/%s.conf", progname)))
        read_config_path(table, path.data());
    return 0;
}

int app_read_config(const app_option* table, FILE* file) {
    std::array<char, config_line_bytes> buffer{};
    int line_number = 0;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
        ++line_number;
        char* line = buffer.data();
        while (std::isspace(static_cast<unsigned char>(*line)))
            ++line;
        if (*line == '\0' || *line == '#') continue;
        char* end = line + std::strlen(line);
        while (end > line && std::isspace(static_cast<unsigned char>(end[-1])))
            --end;
        *end = '\0';

        char* value = std::strchr(line, '=');
        if (value != nullptr) {
            char* name_end = value;
            *value++ = '\0';
            while (name_end > line && std::isspace(static_cast<unsigned char>(name_end[-1])))
                --name_end;
            *name_end = '\0';
        }
        const app_option* entry = opt_find_long(table, line, 0);
        if (entry == nullptr) {
            std::fprintf(stderr, "invalid line %d\n", line_number);
            continue;
        }
        if (optval_find(entry->name) != nullptr) continue;
        // A bare name gives an option that wants a value nothing to store.
        if (value == nullptr && takes_value(entry->type)) continue;
        (void)opt_store(entry, value != nullptr ? value : "");
    }
    return 0;
}

int app_load_env(const app_option* table) {
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->env == nullptr) continue;
        const char* value = std::getenv(entry->env);
        if (value == nullptr) continue;
        const app_optval* record = optval_find(entry->name);
        if (record == nullptr || record->text == nullptr) (void)opt_store(entry, value);
    }
    return 0;
}

int opt_store(const app_option* entry, const char* text) {
    app_optval* record = optval_find(entry->name);
    if (record == nullptr) record = optval_make(entry);
    if (record == nullptr) return -1;

    const int32_t type = entry->type;
    if (type == APP_OPT_NONE) return replace_text(record, "") ? 0 : -1;
    if (type == APP_OPT_MULTI) {
        if (record->value == nullptr) {
            record->value = std::calloc(1, sizeof(int));
            if (record->value == nullptr) return -1;
        }
        ++*static_cast<int*>(record->value);
        return 0;
    }
    if (text == nullptr) return -1;
    if (is_multi(type)) return store_list(record, type, text);
    if (type == APP_OPT_INT) {
        int number = 0;
        if (!read_whole_int(text, &number)) return -1;
        if (record->value == nullptr) {
            record->value = std::calloc(1, sizeof(int));
            if (record->value == nullptr) return -1;
        }
        if (!replace_text(record, text)) return -1;
        *static_cast<int*>(record->value) = number;
        return 0;
    }
    return replace_text(record, text) ? 0 : -1;
}

const app_option* opt_find_long(const app_option* table, const char* name, int length) {
    if (table == nullptr || length < 0) return nullptr;
    const app_option* entry = table;
    for (; entry->name != nullptr; ++entry) {
        if (name == nullptr) continue;
        if (length == 0) {
            if (std::strcmp(entry->name, name) == 0) return entry;
        } else if (std::strncmp(entry->name, name, static_cast<std::size_t>(length)) == 0 &&
                   std::strlen(entry->name) == static_cast<std::size_t>(length)) {
            return entry;
        }
    }
    return name == nullptr && length == 0 ? entry : nullptr;
}

const app_option* opt_find_short(const app_option* table, char letter) {
    if (table == nullptr || letter == '\0') return nullptr;
    for (const app_option* entry = table; entry->name != nullptr; ++entry) {
        if (entry->letter == letter) return entry;
    }
    return nullptr;
}

app_optval* optval_find(const char* name) {
    for (app_optval* record = optval_head; record != nullptr; record = record->next) {
        if (name == nullptr ? record->name == nullptr
                            : record->name != nullptr && std::strcmp(record->name, name) == 0)
            return record;
    }
    return nullptr;
}

const char* app_getopt(const char* name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const bool indexed = (flags & 1) != 0;
    const int index = indexed ? va_arg(ap, int) : 0;
    int* reserved = (flags & 2) != 0 ? va_arg(ap, int*) : nullptr;
    va_end(ap);

    const app_optval* record = optval_find(name);
    if (reserved != nullptr) *reserved = record != nullptr ? static_cast<int>(record->reserved) : 0;
    if (record == nullptr) return nullptr;
    if (!indexed) return static_cast<const char*>(record->text);
    if (index < 0) return nullptr;
    if (!is_multi(record->type))
        return index == 0 ? static_cast<const char*>(record->text) : nullptr;
    if (!takes_value(record->type)) return nullptr; // a counter has no list
    auto* const* list = static_cast<char* const*>(record->text);
    if (static_cast<std::size_t>(index) >= list_length(list)) return nullptr;
    return list[index];
}

void* app_getoptv(const char* name) {
    const app_optval* record = optval_find(name);
    return record != nullptr ? record->value : nullptr;
}

int app_opt_isset(const char* name) {
    const char* text = app_getopt(name, 0);
    bool set = false;
    if (text != nullptr) {
        if (strcasecmp(text, "true") == 0) {
            set = true;
        } else {
            char* end = nullptr;
            int saved = errno;
            long number = std::strtol(text, &end, 0);
            errno = saved;
            set = end != text && number != 0;
        }
    }
    if (set) {
        LOG("%s is set", name);
    } else {
        LOG("%s not set", name);
    }
    return set ? 1 : 0;
}

void app_options_clear() {
    while (optval_head != nullptr) {
        app_optval* record = optval_head;
        optval_head = record->next;
        if (is_multi(record->type) && takes_value(record->type)) {
            auto** list = static_cast<char**>(record->text);
            for (std::size_t i = 0; list != nullptr && list[i] != nullptr; ++i)
                std::free(list[i]);
        }
        if (record->value != record->text) std::free(record->value);
        std::free(record->text);
        std::free(record->name);
        std::free(record);
    }
}
