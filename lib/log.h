// Diagnostic log: one line per call, tagged with the caller's function, source file and line,
// written to log_fd without ever waiting on it. A line the descriptor cannot take at once waits
// in a buffer of log_pending_bytes and goes out when the descriptor has room again (the loop
// watches it through log_set_watch); lines beyond the buffer are dropped, counted, and followed
// by one line "N log lines dropped" when writing resumes. No call changes errno.
#pragma once

#include <cstddef>
#include <cstdint>

// Lines with a level below this threshold are dropped. Starts at 0.
extern int debug_level;
// Descriptor that every line goes to. Starts at 2 (standard error).
extern int log_fd;

// The syslog severity of a line (its number is syslog's). SYSERROR and FAILED lines are err,
// CHECKPOINT lines debug; a dlog line is warning when its message starts with "warning", else
// info; dlog_at names its own.
enum class log_severity : int { err = 3, warning = 4, info = 6, debug = 7 };
// Lines less severe than this are dropped. Starts at debug: every line is written.
extern log_severity log_max_severity;
// When set, every line starts with "<N>", N its severity's number, the form that journald and
// `logger --prio-prefix` read as the line's priority and remove. Starts unset.
extern bool log_severity_prefix;
// "err", "warning", "info" or "debug".
[[nodiscard]] const char* log_severity_name(log_severity severity);
// A KIV_LOG text: "info" (also null or empty) or "debug" into out: 0; any other text -1 and out
// unchanged. The daemon runs for years: its steady state writes nothing per period unless asked.
[[nodiscard]] int log_parse_level(const char* text, log_severity* out);

constexpr int log_call_stack_depth = 256;
// Socket callbacks currently running, innermost last (kept by the event loop).
extern void* logged_call_stack[log_call_stack_depth];
extern int logged_call_depth; // entries in use

// "  %s(): %s: %d: %s\n"; the message is cut at 254 characters, the line at 298 (then without
// its newline). "%m" stands for strerror(errno) as it was at the call. Its formatting is stdio's,
// which a signal handler must not use: log_signal_safe() is the form for handlers.
void dlog(int level, const char* function, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// As dlog at level 0, with the line's severity given: dropped when it is less severe than
// log_max_severity.
void dlog_at(log_severity severity, const char* function, const char* file, int line,
             const char* format, ...) __attribute__((format(printf, 5, 6)));
// The very line dlog(level, function, file, line, "%s", message) writes, cut in the same places,
// and the same threshold. Callable from a signal handler: it takes no lock, allocates nothing,
// formats with plain loops into its own stack storage and writes once with write(2), leaving
// errno as it was. It never waits: behind lines still buffered, or into a descriptor without
// room, the line is dropped and counted (EAGAIN). The message is taken as it is, not as a
// format. 0 when the line was written
// or dropped by the threshold, else the errno of the failed write.
[[nodiscard]] int log_signal_safe(int level, const char* function, const char* file, int line,
                                  const char* message);
// "  SYSERROR: %s(): %s: %d: %s\n" with strerror(errno).
void logsyserr(int level, const char* function, const char* file, int line);
// The same with what failed named before the error: "  SYSERROR: %s(): %s: %d: %s: %s\n" with
// subject and strerror(errno), for a line that must say which channel it is about.
void logsyserr_about(int level, const char* function, const char* file, int line,
                     const char* subject);
// "  FAILED: %s(): %s: %d\n".
void logfail(int level, const char* function, const char* file, int line);
// "  CHECKPOINT: %s(): %s: %d\n".
void checkpoint(int level, const char* function, const char* file, int line);
// The formatted text alone, at most 254 bytes, no prefix and no newline added.
void dprint(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes out what the buffer holds as far as the descriptor takes it, then fsync(log_fd); its
// result. Never waits on the descriptor.
int flush_log_msg();
// What waits for the descriptor at most; beyond it lines are dropped and counted.
constexpr std::size_t log_pending_bytes = 65536;
// How the log asks the event loop to call log_flush once fd has room (wanted) or to stop doing
// so: 0 when it will. Without a hook, the buffer goes out only with the next line or flush.
using log_watch_hook = int (*)(int fd, bool wanted);
void log_set_watch(log_watch_hook hook);
// Writes out what waits, as far as the descriptor takes it, then the notice of dropped lines.
// Callable from a callback.
void log_flush();
// Bytes waiting, and lines dropped since the last notice. For tests and status lines.
[[nodiscard]] std::size_t log_pending();
[[nodiscard]] uint64_t log_dropped();
// Forgets the buffer, the count, the hook and the way the descriptor is written. For tests that
// change log_fd.
void log_reset_output();
// Sets the threshold only when level > 0; returns the threshold in force afterwards.
int set_debug_level(int level);
// Opens path (created, truncated, mode 0600) and makes it log_fd: 0; -1 and no change on
// failure. The earlier descriptor is left open.
int set_log_file(const char* path);
// Pushes a running callback; returns the new depth (1 or more). A full record is left as it is.
int log_function_enter(void* address);
// Pops the innermost entry only when it equals address.
void log_function_exit(void* address);
// Copies outside text into out (size bytes, always terminated when size > 0) as it may stand in
// one log line: cut to fit, every byte that is not printable shown as '?', so that the text
// cannot forge lines of its own. Null text gives "".
void log_printable(const char* text, char* out, std::size_t size);
// Writes "Logged Call Stack\n" and one "\t%d: %s[%p]\n" per entry to standard error, emptying
// the record innermost first.
void __debug_dump_logged_call_stack();

// The source file's base name, worked out at compile time where the compiler folds it.
constexpr const char* log_basename(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

// The call forms used throughout the code: they add the caller's function, file and line.
#define LOG(...) dlog(0, __func__, log_basename(__FILE__), __LINE__, __VA_ARGS__)
// A line of the given severity: LOG_AT(log_severity::debug, "...", ...).
#define LOG_AT(severity, ...)                                                                      \
    dlog_at(severity, __func__, log_basename(__FILE__), __LINE__, __VA_ARGS__)
#define LOG_SYSERR() logsyserr(0, __func__, log_basename(__FILE__), __LINE__)
#define LOG_FAIL() logfail(0, __func__, log_basename(__FILE__), __LINE__)
#define LOG_CHECKPOINT() checkpoint(0, __func__, log_basename(__FILE__), __LINE__)
// The form for signal handlers; its result is log_signal_safe's.
#define LOG_SIGNAL_SAFE(message)                                                                   \
    log_signal_safe(0, __func__, log_basename(__FILE__), __LINE__, message)
