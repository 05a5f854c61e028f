// The event loop: the socket registry, the order of dispatch and the timers, over an engine
// that waits (loop_backend.h), and the SIGPIPE, stop, status and exit handlers.
#include "app.h"

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "log.h"
#include "loop_epoll.h"
#include "loop_poll.h"
#include "timer.h"

struct pollfd* pfd = nullptr;
pfd_handler_entry* pfd_handler = nullptr;
int pfd_count = 0;
int pfd_size = 0;
int pfd_defrag = 0;
uint32_t app_quit_status = 0;
unsigned long app_poll_count = 0;

namespace {

// The quit word: the code in the low half, and a flag above it, so that a code of 0 ends the
// loop too.
constexpr uint32_t quit_code_mask = 0xFFFF;
constexpr uint32_t quit_flag = 0xFF0000;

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

// Set by the SIGHUP handler, cleared by the loop when it runs the hook.
volatile sig_atomic_t reload_requested = 0;
app_status_hook reload_hook = nullptr;

void reload_handler(int) {
    reload_requested = 1;
}

// The signals that the loop holds back outside its wait: the stop signals, SIGUSR1 and SIGHUP.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGHUP);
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

// ---- SIGPIPE ----

void install_sigpipe_handler() {
    struct sigaction action {};
    action.sa_handler = sigio_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)sigaction(SIGPIPE, &action, nullptr);
}

} // namespace

// ---- Event loop and socket registry ----

namespace {

constexpr int registry_growth_slots = 16;
// What a callback is told: urgent data counts as readable, anything beyond the plain events as
// an error.
constexpr short readable_events = POLLIN | POLLPRI;
constexpr short plain_events = POLLIN | POLLPRI | POLLOUT;
// How an engine marks a slot whose descriptor it found closed.
constexpr short closed_report = POLLNVAL;

// The engine that waits; chosen when the loop first needs one.
const loop_engine* engine = nullptr;
// Whether the engine has been opened; it stays open for the rest of the run.
bool engine_open = false;
// See app_set_poll_engine.
bool poll_engine_forced = false;

// Slots made ready by the last wait, in slot order; grows with the registry.
int* ready_slots = nullptr;
int ready_capacity = 0;
int ready_count = 0;

// See app_set_wait_hook; null in the daemon.
app_wait_hook wait_hook = nullptr;

// The epoll engine, or where the kernel has no epoll_create1 (before 2.6.27) the poll engine,
// once, with a line. Any other failure (no descriptor left, no memory) is no lasting property of
// the machine: the engine stays unchosen and the loop, at its start, stops.
bool open_engine() {
    if (engine == nullptr) engine = poll_engine_forced ? &loop_poll_engine : &loop_epoll_engine;
    engine_open = engine->open();
    if (engine_open || engine != &loop_epoll_engine || errno != ENOSYS) return engine_open;
    LOG("epoll_create1 failed: %m; the loop waits with ppoll");
    engine = &loop_poll_engine;
    engine_open = engine->open();
    return engine_open;
}

// Asked before every wait: once the engine is open, a test and no call.
inline bool ensure_engine() {
    return engine_open || open_engine();
}

bool grow_registry() {
    const int size = pfd_size + registry_growth_slots;
    auto* grown_pfd = static_cast<struct pollfd*>(std::realloc(pfd, size * sizeof(struct pollfd)));
    if (grown_pfd == nullptr) return false;
    pfd = grown_pfd;
    // Each block may already be the larger one; that is harmless while pfd_size stays.
    auto* grown_handler = static_cast<pfd_handler_entry*>(
        std::realloc(pfd_handler, size * sizeof(pfd_handler_entry)));
    if (grown_handler == nullptr) return false;
    pfd_handler = grown_handler;
    if (!engine->grow(size)) return false;
    auto* grown_ready = static_cast<int*>(std::realloc(ready_slots, size * sizeof(int)));
    if (grown_ready == nullptr) return false;
    ready_slots = grown_ready;
    ready_capacity = size;
    pfd_size = size;
    return true;
}

// Waits up to timeout_usec (-1: without limit) and collects what became ready: the number of
// ready slots, or -1 when the wait failed. With a wait mask, the signal mask is that one for
// the duration of the wait only (the stop signals are let through there).
int wait_and_collect(int64_t timeout_usec, const sigset_t* wait_mask = nullptr) {
    ready_count = 0;
    if (!ensure_engine()) return -1;
    if (engine->busy()) timeout_usec = 0;
    // Simulated time (app_set_wait_hook): a look, and only if it finds nothing, the hook.
    if (wait_hook != nullptr && timeout_usec != 0) {
        const int ready = wait_and_collect(0, wait_mask);
        if (ready != 0) return ready;
        wait_hook();
        timeout_usec = 0;
    }
    ++app_poll_count;
    if (engine->wait(timeout_usec, wait_mask) != 0) return ready_count > 0 ? ready_count : -1;
    return ready_count;
}

// Arms the wake-up for the next timers and returns the wait's limit in microseconds: -1 when
// the engine's own wake-up ends the wait (or without limit when no timer is pending), 0 when
// the time has come, or the time left.
int64_t arm_wake() {
    // Simulated time moves only through the hook, never through a timer descriptor.
    if (wait_hook != nullptr) return -1;
    if (!ensure_engine()) return -1;
    return engine->arm_wake();
}

// Waits that failed (for another reason than a signal) one after the other.
int failed_waits = 0;
// So many in a row, and the wait is taken for broken: every pass would fail at once and spin.
constexpr int failed_waits_max = 100;

// A failed wait: the first of a run logged, the stop signals let through (outside the wait they
// are held back, and a wait that fails never lets them in), and after failed_waits_max in a row
// the loop stops with status 1.
void wait_failed(const sigset_t* wait_mask) {
    const int saved = errno;
    const char* call = engine->failed_call();
    if (failed_waits == 0) LOG("%s failed: %m", call);
    ++failed_waits;
    if (failed_waits >= failed_waits_max) {
        errno = saved;
        LOG("%s failed %d times in a row (%m); the loop cannot wait, stopping", call, failed_waits);
        app_quit(1);
    }
    sigset_t held;
    if (sigprocmask(SIG_SETMASK, wait_mask, &held) == 0)
        (void)sigprocmask(SIG_SETMASK, &held, nullptr);
    errno = saved;
}

} // namespace

void loop_mark_ready(int slot, short returned) {
    if (pfd[slot].revents == 0 && ready_count < ready_capacity) ready_slots[ready_count++] = slot;
    pfd[slot].revents = static_cast<short>(pfd[slot].revents | returned);
}

void loop_list_ready(int slot) {
    for (int k = 0; k < ready_count; ++k) {
        if (ready_slots[k] == slot) return;
    }
    if (ready_count < ready_capacity) ready_slots[ready_count++] = slot;
}

void loop_order_ready() {
    // Few slots are ready at a time; insertion sort puts them in slot order.
    for (int i = 1; i < ready_count; ++i) {
        const int slot = ready_slots[i];
        int k = i;
        for (; k > 0 && ready_slots[k - 1] > slot; --k)
            ready_slots[k] = ready_slots[k - 1];
        ready_slots[k] = slot;
    }
}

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
        if (engine != nullptr && !engine->changed(fd)) return -1;
        return slot;
    }
    if (fd < 0 || !ensure_engine() || !engine->prepare(fd)) return -1;
    if (pfd_count + 1 > pfd_size && !grow_registry()) return -1;
    slot = pfd_count;
    pfd[slot].fd = fd;
    pfd[slot].events = events;
    pfd[slot].revents = 0;
    pfd_handler[slot].obj = obj;
    pfd_handler[slot].callback = callback;
    ++pfd_count;
    if (!engine->added(slot)) {
        // A slot that no wait would ever serve would leave its owner deaf without a word: the
        // registration fails instead, and the caller refuses or retries what needed it.
        pfd[slot].fd = -1;
        pfd[slot].events = 0;
        ++pfd_defrag;
        (void)engine->changed(fd);
        return -1;
    }
    return slot;
}

int unregister_sock(int fd, void* obj, sock_callback callback) {
    int slot = find_registered_sock(fd, obj, callback);
    if (slot < 0) return -1;
    pfd[slot].fd = -1;
    pfd[slot].events = 0;
    ++pfd_defrag;
    if (engine != nullptr) (void)engine->changed(fd);
    return slot;
}

void unregister_object(void* obj) {
    for (int i = 0; i < pfd_count; ++i) {
        if (pfd_handler[i].obj == obj && pfd[i].fd != -1) {
            const int fd = pfd[i].fd;
            pfd[i].fd = -1;
            pfd[i].events = 0;
            ++pfd_defrag;
            if (engine != nullptr) (void)engine->changed(fd);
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
    if (engine != nullptr) engine->compacted();
}

void dispatch_sock_events(int n) {
    // The slots of the last wait, already in slot order, or else every slot that carries
    // returned events. Nothing is held across a callback: it may grow (and so move) the arrays
    // or mark slots removed, so every slot is read afresh, and slots added meanwhile are not
    // served in this pass.
    const bool listed = ready_count > 0;
    for (int k = 0; n != 0 && k < (listed ? ready_count : pfd_count); ++k) {
        const int i = listed ? ready_slots[k] : k;
        const short returned = pfd[i].revents;
        if (returned == 0) continue;
        pfd[i].revents = 0;
        const int fd = pfd[i].fd;
        // Removed by an earlier callback of this pass: its readiness is stale.
        if (fd < 0) continue;
        int events = 0;
        if ((returned & readable_events) != 0) events |= POLLIN;
        if ((returned & POLLOUT) != 0) events |= POLLOUT;
        if ((returned & ~plain_events) != 0) {
            // A peer that hung up is no fault of the daemon's, and one that does so in a loop
            // must not fill the log: its owner sees POLLERR and says what it lost. A descriptor
            // closed while still registered is the daemon's own fault.
            if ((returned & closed_report) != 0)
                LOG_AT(log_severity::err, "descriptor %d was closed while still registered", fd);
            else if ((returned & POLLERR) != 0)
                LOG_AT(log_severity::debug, "descriptor %d reports an error condition", fd);
            events |= POLLERR;
        }
        const pfd_handler_entry handler = pfd_handler[i];
        void* address = reinterpret_cast<void*>(handler.callback);
        (void)log_function_enter(address);
        handler.callback(handler.obj, events, fd);
        log_function_exit(address);
        --n;
    }
    if (listed) ready_count = 0;
}

int app_run() {
    // The stop signals are held back everywhere but in the wait. Delivered at any other point,
    // say in a callback just before the wait, the handler's flag would be set too late for this
    // iteration's test, and the wait, with no timer pending, would never end. Held back, the
    // signal stays pending until the wait lets it through and ends at once.
    const sigset_t stops = stop_signals();
    sigset_t wait_mask;
    (void)sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    const sigset_t outer_mask = wait_mask;
    (void)sigdelset(&wait_mask, SIGTERM);
    (void)sigdelset(&wait_mask, SIGINT);
    (void)sigdelset(&wait_mask, SIGUSR1);
    (void)sigdelset(&wait_mask, SIGHUP);

    // Without its epoll set the loop cannot wait (descriptors may run out; a kernel without
    // epoll_create1 gets the poll engine instead): every wait would fail at once, and the loop
    // would spin and fill the log with the failure. It stops instead, with status 1.
    if (app_quit_status == 0 && !ensure_engine()) {
        LOG("epoll_create1 failed: %m; the loop cannot wait, stopping");
        app_quit(1);
    }

    // Whether the last wait brought sockets to serve. At start, whatever is ready already counts
    // as brought.
    bool served = true;
    // One reading of the clock per wake-up, taken as the wait returns: every callback, the
    // timers' check and the next wait's wake-up time read it (timer_now). Only the wait's limit
    // reads the clock afresh (arm_wake).
    timer_event_begin();
    // A wait cut short by a signal (the way a stop arrives) is no failure and is not logged.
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
        if (reload_requested != 0) {
            reload_requested = 0;
            if (reload_hook != nullptr) reload_hook();
        }
        if (pfd_defrag != 0) pfd_defragment();
        // What is ready now is served before the due timers: a socket that a callback of the
        // last dispatch made ready comes before them. Only a dispatch can have made one ready
        // since the wait (anything else that came since then might as well have come a moment
        // later, after the timers), so this look without waiting is made only after one, and
        // not on a wake-up for the timers alone.
        if (served && timer_any_due()) {
            const int ready = wait_and_collect(0);
            if (ready >= 0) failed_waits = 0;
            if (ready > 0) {
                dispatch_sock_events(ready);
            } else if (ready < 0 && errno != EINTR) {
                wait_failed(&wait_mask);
            }
        }
        timer_run_due();
        if (pfd_defrag != 0) pfd_defragment();
        // A callback of this iteration may have ended the loop; with no timer pending the wait
        // would otherwise never end.
        const int64_t wait_usec = app_quit_status != 0 ? 0 : arm_wake();
        timer_event_end();
        const int ready = wait_and_collect(wait_usec, &wait_mask);
        timer_event_begin();
        served = ready > 0;
        if (ready >= 0) failed_waits = 0;
        if (ready > 0) {
            dispatch_sock_events(ready);
        } else if (ready < 0 && errno != EINTR) {
            wait_failed(&wait_mask);
        }
    }
    timer_event_end();
    // Timers already due, and those falling due meanwhile, still get their turn.
    constexpr int closing_timer_checks = 1000;
    for (int i = 0; i < closing_timer_checks; ++i)
        (void)timer_check_timeout();
    (void)sigprocmask(SIG_SETMASK, &outer_mask, nullptr);
    return static_cast<int>(app_quit_status & quit_code_mask);
}

namespace {

// The signal's handler while its hook is set, its default action once the hook is cleared.
void hook_signal(int signo, bool hooked, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = hooked ? handler : SIG_DFL;
    action.sa_flags = SA_RESTART;
    (void)sigaction(signo, &action, nullptr);
}

} // namespace

void app_set_status_hook(app_status_hook hook) {
    status_hook = hook;
    hook_signal(SIGUSR1, hook != nullptr, status_handler);
}

void app_set_poll_engine(bool forced) {
    app_registry_clear();
    poll_engine_forced = forced;
    engine = nullptr;
    engine_open = false;
}

void app_set_wait_hook(app_wait_hook hook) {
    wait_hook = hook;
}

void app_set_reload_hook(app_status_hook hook) {
    reload_hook = hook;
    hook_signal(SIGHUP, hook != nullptr, reload_handler);
}

void app_quit(int code) {
    app_quit_status = (static_cast<uint32_t>(code) & quit_code_mask) | quit_flag;
}

int _app_schedule() {
    if (pfd_defrag != 0) pfd_defragment();
    const int ready = wait_and_collect(0);
    timer_event_begin();
    if (ready > 0) dispatch_sock_events(ready);
    const int left = timer_check_timeout();
    timer_event_end();
    return left;
}

void sigio_handler(int signo) {
    const int saved_errno = errno;
    // First, since the platform may have reset the disposition on delivery. This action blocks
    // SIGPIPE while it runs, so even if the delivering one did not, a SIGPIPE raised by the
    // write below nests at most one level.
    install_sigpipe_handler();
    if (LOG_SIGNAL_SAFE("SIGPIPE!") == EPIPE) {
        // The log itself is the broken pipe, and that write raised SIGPIPE again. Blocked now,
        // it waits; delivered on return, it would write and raise once more, for ever. Setting
        // the disposition to ignore discards the pending signal; the handler then goes back in
        // place.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGPIPE, &ignore, nullptr);
        install_sigpipe_handler();
    }
    errno = saved_errno;
}

void app_atexit() {
    LOG("exiting ...");
    (void)flush_log_msg();
    constexpr int highest_closed_fd = 255;
    for (int fd = 0; fd <= highest_closed_fd; ++fd) {
        (void)::fsync(fd);
        (void)::close(fd);
    }
}

void app_registry_clear() {
    if (engine != nullptr) engine->clear();
    std::free(ready_slots);
    ready_slots = nullptr;
    ready_capacity = 0;
    ready_count = 0;
    std::free(pfd);
    std::free(pfd_handler);
    pfd = nullptr;
    pfd_handler = nullptr;
    pfd_count = 0;
    pfd_size = 0;
    pfd_defrag = 0;
}

// ---- Start-up ----

namespace {

// The log's buffer goes out when its descriptor has room again, as a callback of the loop.
char log_watch_tag;

void on_log_writable(void*, int, int) {
    log_flush();
}

int app_log_watch(int fd, bool wanted) {
    if (wanted) return register_sock(fd, POLLOUT, &log_watch_tag, on_log_writable) < 0 ? -1 : 0;
    (void)unregister_sock(fd, &log_watch_tag, on_log_writable);
    return 0;
}

} // namespace

int app_init(int argc, char** argv, const app_option* table, const char* progname) {
    if (table != nullptr) {
        if (app_parse_args(argc, argv, table) < 0) std::exit(-1);
        (void)app_load_config(table, progname);
        (void)app_load_env(table);
    }
    install_sigpipe_handler();
    install_stop_handlers();
    log_set_watch(app_log_watch);
    (void)std::atexit(app_atexit);
    return 0;
}
