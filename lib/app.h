// The application framework: the socket registry and the poll loop, the SIGPIPE, stop and exit
// handlers, and start-up with the option store (command line, configuration files,
// environment).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <poll.h>

// ---- Event loop and socket registry ----

// Socket callback: (object of the slot, event word of POLLIN/POLLOUT/POLLERR bits, descriptor).
using sock_callback = void (*)(void* obj, int events, int fd);

// What a slot calls back when its descriptor is ready.
struct pfd_handler_entry {
    void* obj;
    sock_callback callback;
};

extern struct pollfd* pfd;             // one per slot: descriptor, requested and returned events
extern pfd_handler_entry* pfd_handler; // parallel to pfd
extern int pfd_count;                  // slots in use, removed ones included until compaction
extern int pfd_size;                   // capacity of both arrays
extern int pfd_defrag;                 // removals since the last compaction
extern uint32_t app_quit_status;       // the loop runs while this is 0

// Registers (fd, obj, callback) for `events`, or updates the events of an existing identical
// registration. 0 or more on success, -1 when the registry cannot grow, fd is negative, or the
// epoll set refuses fd (logged; a new registration is then not kept, so that nothing waits on
// a slot that no wait would serve).
// Callable from callbacks; a slot added during dispatch is first served after the next wait.
// Readiness comes from an epoll set: a descriptor found closed when the set is updated is
// reported once to its slots (a line naming the descriptor, and POLLERR), not on every pass; a
// hang-up alone reaches the callback as POLLERR without a line; one closed later without being
// unregistered leaves the set silently, so callers unregister first. With ppoll (see app_run) a
// descriptor found closed by a wait is reported once in the same way, whenever it was closed,
// and then left out of the waits until its slot changes or it is registered again.
int register_sock(int fd, short events, void* obj, sock_callback callback);
// Marks the matching slot removed (does not close fd): its slot number, or -1 when none matches.
int unregister_sock(int fd, void* obj, sock_callback callback);
// Marks every slot of obj removed.
void unregister_object(void* obj);
// First slot matching the triple, or -1.
int find_registered_sock(int fd, void* obj, sock_callback callback);
// Compacts removed slots out, keeping order. Called by the loop between passes only.
void pfd_defragment();
// Serves the n slots that carry returned events, in slot order.
void dispatch_sock_events(int n);
// Runs the loop until app_quit(), or until SIGTERM or SIGINT arrives once app_init() has
// installed their handler (the loop then logs the signal and ends as after app_quit(0)); returns
// the low 16 bits of the quit code. While it runs, the two signals are blocked except inside its
// waiting poll, so one that comes during a callback ends the very next wait.
// Where the kernel has no epoll_create1 (ENOSYS), the loop waits with ppoll instead, after a line
// naming the failure; when it cannot set up its wait otherwise (epoll_create1 fails for another
// reason), it logs a line naming the call and returns 1 at once.
int app_run();
// Ends the loop after the current iteration; a code of 0 ends it too.
void app_quit(int code);
// What the loop runs, between two waits and never in the handler, once SIGUSR1 has arrived (a
// few signals close together may run it once). Installs the SIGUSR1 handler, which only sets a
// flag; null puts the default action back. Call before app_run. While the loop runs, SIGUSR1 is
// held back like the stop signals, so one that comes during a callback is served at the next wait.
using app_status_hook = void (*)();
void app_set_status_hook(app_status_hook hook);
// The same for SIGHUP: the hook runs in the loop between two waits, and the signal no longer
// ends the process. Null puts the default action back.
void app_set_reload_hook(app_status_hook hook);
// One pass without waiting: compaction, a wait of 0, dispatch, timers. Milliseconds to the next
// timer, or -1 when none is pending.
int _app_schedule();
// SIGPIPE handler: re-installs itself and writes one fixed line; async-signal-safe.
void sigio_handler(int signo);
// Exit handler: logs "exiting ...", flushes the log, fsyncs and closes descriptors 0 to 255.
void app_atexit();
// Number of waits the loop has made (app_run and _app_schedule); shows a loop that spins.
extern unsigned long app_poll_count;
// Empties the registry without touching descriptors. For tests that need a clean registry.
void app_registry_clear();
// Test seam for simulated time. With a hook set, the loop never blocks and arms no timer
// descriptor: where it would wait, it looks at its descriptors without waiting, and only when
// none is ready calls the hook, which may move the timer clock (to timer_next_wake, say) and
// make descriptors ready; the loop then looks once more without waiting and carries on. The
// hook ends the run with app_quit(). Null, the default, is the ordinary waiting loop.
using app_wait_hook = void (*)();
void app_set_wait_hook(app_wait_hook hook);
// Test seam for the loop's engines: empties the registry (as app_registry_clear) and makes the
// loop wait with ppoll (true) as on a kernel without epoll_create1, or as usual (false).
void app_set_poll_engine(bool forced);

// ---- Start-up and options ----

// Option types: a flag, a text, a number, configuration files to read in place of the usual
// ones, and MULTI, which makes a counter of a flag and a comma-separated list of the others.
constexpr int32_t APP_OPT_NONE = 0;
constexpr int32_t APP_OPT_STRING = 1;
constexpr int32_t APP_OPT_INT = 2;
constexpr int32_t APP_OPT_CONFFILE = 127;
constexpr int32_t APP_OPT_MULTI = 0x80;

// One option of a program's table; the table ends with an entry whose name is null, and whose
// type says how operands are taken.
struct app_option {
    const char* name; // long name: --name, key in configuration files, key of the value
    char letter;      // short letter, 0 for none
    const char* env;  // environment variable that can supply the value, or null
    int32_t type;     // APP_OPT_*
    const char* aux;  // not read by the framework
};

// A stored value. Lives until the process ends.
struct app_optval {
    char* name; // owned; null for the record of operands
    int32_t type;
    uint32_t reserved; // 0, set by nothing
    void* text;        // char* value text, or char** null-ended list for MULTI with a value
    void* value;       // int*, int array (count first) or char** list; null for plain texts
    app_optval* next;
};

// Parses the command line, reads the configuration files and the environment (when table is
// not null), installs sigio_handler for SIGPIPE and, for SIGTERM and SIGINT, a handler that
// only asks the loop to stop, and registers app_atexit. Returns 0; exits with status 255 on a
// command-line error.
int app_init(int argc, char** argv, const app_option* table, const char* progname);
// 0 when every argument was taken, -1 after a failure, or the index of an unknown option.
int app_parse_args(int argc, char** argv, const app_option* table);
// Reads the configuration files ($HOME/.<progname>rc, /etc/<progname>.conf, or those named by
// the table's APP_OPT_CONFFILE option). 0. Only a regular file of at most app_config_file_bytes
// is read; anything else (a FIFO, a device) is refused with a line, without waiting on it.
// Every message goes through the log.
int app_load_config(const app_option* table, const char* progname);
// Reads one open configuration file. 0. A line longer than 1022 characters is refused whole,
// with a line naming it; the file is read no further than app_config_file_bytes.
int app_read_config(const app_option* table, FILE* file);
// Opens an option file for reading without ever waiting: only a regular file of at most
// app_config_file_bytes, opened without blocking. The stream, or null: a missing file with *why
// null, else with *why saying why it is not read (also logged).
[[nodiscard]] FILE* app_open_config_file(const char* path, const char** why);
// An option file larger than this is not read: the files hold a few settings, and a reload must
// not stall the loop on a file that someone filled.
constexpr std::size_t app_config_file_bytes = 65536;
// The longest option-file line taken, newline not counted; a longer one is refused whole.
constexpr std::size_t app_config_line_chars = 1022;
// Takes values from the environment for options still without a text. 0.
int app_load_env(const app_option* table);
// Stores one value for one entry: 0, or -1 on a bad value or when memory runs out. The kind of
// value a name keeps follows the type of the entry that first stored it, so every table that
// stores a name gives it the same type.
int opt_store(const app_option* entry, const char* text);
// Entry by long name (length 0: whole text; above 0: exactly that many characters and an
// entry name of that length); a null name with length 0 yields the terminating entry.
const app_option* opt_find_long(const app_option* table, const char* name, int length);
// Entry by short letter, or null.
const app_option* opt_find_short(const app_option* table, char letter);
// The stored record for name (null matches the operand record), or null.
app_optval* optval_find(const char* name);
// The text of an option (flags 1: an int index follows; flags 2: an int* follows that receives
// the record's reserved word). For a list read without index the list itself, as char**.
// The text belongs to the store. Null when nothing is stored.
const char* app_getopt(const char* name, int flags, ...);
// The typed value (int*, int array or char** list), or null.
void* app_getoptv(const char* name);
// 1 when the option's text is "true" (any case) or a non-zero number; logs "%s is set" or
// "%s not set".
int app_opt_isset(const char* name);
// Frees the whole option store. For tests that parse several command lines.
void app_options_clear();
