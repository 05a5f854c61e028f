#include "log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int debug_level = 0;
int log_fd = 2;
log_severity log_max_severity = log_severity::debug;
bool log_severity_prefix = false;
void* logged_call_stack[log_call_stack_depth];
int logged_call_depth = 0;

namespace {

constexpr std::size_t message_buffer_bytes = 255;
constexpr std::size_t line_buffer_bytes = 299;
constexpr std::size_t short_line_buffer_bytes = 255;

// snprintf-style result clamped to what the buffer actually holds.
std::size_t stored_length(int formatted, std::size_t buffer_size) {
    if (formatted <= 0) return 0;
    auto n = static_cast<std::size_t>(formatted);
    return n < buffer_size ? n : buffer_size - 1;
}

// ---- The output path: never waits on the descriptor ----

// A write of at most this many bytes to a pipe is atomic, so one that poll found room for
// cannot block half-way.
constexpr std::size_t log_chunk_bytes = PIPE_BUF;
constexpr const char* proc_fd_format = "/proc/self/fd/%d";
constexpr std::size_t proc_fd_path_bytes = 32;
constexpr const char* log_dropped_format = "%llu log lines dropped";

// Lines that could not go out at once, oldest first, from pending_start for pending_length.
std::array<char, log_pending_bytes> pending;
std::size_t pending_start = 0;
std::size_t pending_length = 0;
// Lines refused since the last notice, and those a signal handler could not write (a handler
// must not touch the buffer, so it only counts).
uint64_t dropped_lines = 0;
volatile sig_atomic_t dropped_in_handler = 0;
// The last write failed with an error other than a full descriptor (a pipe whose reader is gone,
// an I/O error). Watching such a descriptor for room would wake the loop at once for ever, so
// the notice of lost lines is tried again only with the next line.
bool descriptor_broken = false;

// How the present log descriptor is written without waiting. Standard error is usually shared
// with the parent (a pipe to a supervisor or a terminal), and O_NONBLOCK set on it would change
// that open file for every process holding it. So a socket is sent to with MSG_DONTWAIT, a pipe
// or a terminal is reopened through /proc as an open file of our own that may be non-blocking,
// and only where that is impossible does a poll of 0 ms ask for room before each write.
enum class log_way { plain, socket, own_open, poll_first };
struct log_target {
    int fd = -1;   // log_fd that this was worked out for
    dev_t dev = 0; // and the file behind it, since a test may put another file there
    ino_t ino = 0;
    log_way way = log_way::plain;
    int own = -1; // the non-blocking descriptor of log_way::own_open
};
log_target target;
log_watch_hook watch_hook = nullptr;
int watched_fd = -1;
bool in_watch = false;

void forget_target() {
    if (target.own >= 0) ::close(target.own);
    target = log_target{};
}

const log_target& current_target() {
    struct stat st {};
    if (::fstat(log_fd, &st) != 0) {
        forget_target();
        target.fd = log_fd;
        return target;
    }
    if (target.fd == log_fd && target.dev == st.st_dev && target.ino == st.st_ino) return target;
    forget_target();
    target.fd = log_fd;
    target.dev = st.st_dev;
    target.ino = st.st_ino;
    if (S_ISSOCK(st.st_mode)) {
        target.way = log_way::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        std::array<char, proc_fd_path_bytes> path{};
        std::snprintf(path.data(), path.size(), proc_fd_format, log_fd);
        target.own = ::open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_APPEND);
        target.way = target.own >= 0 ? log_way::own_open : log_way::poll_first;
    }
    return target;
}

// One attempt that does not wait: bytes written, or -1 (errno EAGAIN when there was no room).
ssize_t write_now(const char* text, std::size_t length) {
    const log_target& t = current_target();
    switch (t.way) {
    case log_way::socket:
        return ::send(log_fd, text, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case log_way::own_open:
        return ::write(t.own, text, length);
    case log_way::poll_first: {
        pollfd p{log_fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, 0);
        // A pipe whose reader is gone is not full but broken: the write tells how.
        if (ready == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
        if (ready != 1 || (p.revents & POLLOUT) == 0) {
            errno = EAGAIN;
            return -1;
        }
        return ::write(log_fd, text, length < log_chunk_bytes ? length : log_chunk_bytes);
    }
    case log_way::plain:
        break;
    }
    return ::write(log_fd, text, length);
}

// The descriptor the loop watches for room: the one written to.
int writable_fd() {
    const log_target& t = current_target();
    return t.way == log_way::own_open ? t.own : log_fd;
}

void set_watch(bool wanted) {
    if (watch_hook == nullptr || in_watch) return;
    const int fd = wanted ? writable_fd() : -1;
    if (fd == watched_fd) return;
    // The hook registers with the loop, which may log; those lines only join the buffer.
    in_watch = true;
    if (watched_fd >= 0) watch_hook(watched_fd, false);
    watched_fd = -1;
    if (fd >= 0 && watch_hook(fd, true) == 0) watched_fd = fd;
    in_watch = false;
}

bool append_pending(const char* text, std::size_t length) {
    if (length > pending.size() - pending_length) return false;
    if (pending_start + pending_length + length > pending.size()) {
        std::memmove(pending.data(), pending.data() + pending_start, pending_length);
        pending_start = 0;
    }
    std::memcpy(pending.data() + pending_start + pending_length, text, length);
    pending_length += length;
    return true;
}

void take_handler_drops() {
    const sig_atomic_t n = dropped_in_handler;
    if (n == 0) return;
    dropped_in_handler = 0;
    dropped_lines += static_cast<uint64_t>(n);
}

// The line "N log lines dropped" in the usual form, into the buffer when it has room (the count
// is then cleared); the count goes on otherwise.
void queue_drop_notice(const char* function, int line);
// The same line into out; its length.
std::size_t compose_drop_notice(char* out, std::size_t size, const char* function, int line);

// Writes what the buffer holds until the descriptor has no more room.
void flush_pending() {
    while (pending_length > 0) {
        const ssize_t n = write_now(pending.data() + pending_start, pending_length);
        if (n <= 0) {
            // A descriptor that fails otherwise would hold the buffer for ever; what it holds is
            // lost, and its lines are counted, so that the notice tells of the gap (a notice
            // among them counts as one line: the figure is then a lower bound).
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                descriptor_broken = true;
                const char* held = pending.data() + pending_start;
                dropped_lines +=
                    static_cast<uint64_t>(std::count(held, held + pending_length, '\n'));
                pending_start = 0;
                pending_length = 0;
            }
            break;
        }
        pending_start += static_cast<std::size_t>(n);
        pending_length -= static_cast<std::size_t>(n);
    }
    if (pending_length == 0) pending_start = 0;
}

// The notice of lines lost goes where they would have stood, as soon as the buffer has room
// for it, and then out as far as the descriptor takes it.
void catch_up() {
    take_handler_drops();
    if (pending_length > 0) flush_pending();
    if (dropped_lines == 0) return;
    if (pending_length > 0) {
        queue_drop_notice(__func__, __LINE__);
        flush_pending();
        return;
    }
    // Nothing held: the notice is tried straight away, so that a descriptor that still fails
    // keeps the count rather than losing it with the notice.
    std::array<char, line_buffer_bytes> notice;
    const std::size_t length =
        compose_drop_notice(notice.data(), notice.size(), __func__, __LINE__);
    const ssize_t n = write_now(notice.data(), length);
    descriptor_broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (descriptor_broken) return;
    const std::size_t written = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (append_pending(notice.data() + written, length - written)) dropped_lines = 0;
}

bool broken_write(ssize_t n) {
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

bool wants_watch() {
    return pending_length > 0 || (dropped_lines > 0 && !descriptor_broken);
}

// Callers log and then go on to look at errno, so it leaves here as it came.
void write_line(const char* text, std::size_t length) {
    if (length == 0) return;
    const int saved = errno;
    catch_up();
    if (pending_length == 0 && dropped_lines == 0) {
        ssize_t n = write_now(text, length);
        // A write that fails in passing (not a full descriptor) gets one more try.
        if (broken_write(n)) n = write_now(text, length);
        descriptor_broken = broken_write(n);
        if (n > 0) {
            text += n;
            length -= static_cast<std::size_t>(n);
        } else if (descriptor_broken) {
            // Still failing: the line is lost, and counted so that the notice shows the gap.
            length = 0;
            ++dropped_lines;
        }
    }
    if (length > 0 && (dropped_lines > 0 || !append_pending(text, length))) ++dropped_lines;
    set_watch(wants_watch());
    errno = saved;
}

// Text appended to caller storage and cut where snprintf would cut it: the last byte of the
// storage is kept for the closing NUL. Plain loops only, so that a signal handler may use it.
struct line_text {
    char* data;
    std::size_t size;
    std::size_t length = 0;

    void append(const char* text) {
        // As printf shows a null string.
        if (text == nullptr) text = "(null)";
        while (*text != '\0' && length + 1 < size)
            data[length++] = *text++;
    }
    void append(int number) {
        constexpr int decimal_base = 10;
        std::array<char, std::numeric_limits<int>::digits10 + 2> digits{};
        std::size_t n = 0;
        unsigned value = number < 0 ? 0U - static_cast<unsigned>(number) : number;
        do {
            digits[n++] = static_cast<char>('0' + value % decimal_base);
            value /= decimal_base;
        } while (value != 0);
        if (number < 0 && length + 1 < size) data[length++] = '-';
        while (n > 0 && length + 1 < size)
            data[length++] = digits[--n];
    }
    void terminate() {
        if (size > 0) data[length] = '\0';
    }
};

// Every line the log writes with a prefix has this one form: "  <tag><function>(): <file>:
// <line>\n", with ": <text>" before the newline when there is a text. The line is cut to fit
// out as snprintf would cut it; its length.
std::size_t compose_line(char* out, std::size_t size, log_severity severity, const char* tag,
                         const char* function, const char* file, int line, const char* text) {
    line_text composed{out, size};
    if (log_severity_prefix) {
        composed.append("<");
        composed.append(static_cast<int>(severity));
        composed.append(">");
    }
    composed.append("  ");
    composed.append(tag);
    composed.append(function);
    composed.append("(): ");
    composed.append(file);
    composed.append(": ");
    composed.append(line);
    if (text != nullptr) {
        composed.append(": ");
        composed.append(text);
    }
    composed.append("\n");
    composed.terminate();
    return composed.length;
}

std::size_t compose_drop_notice(char* out, std::size_t size, const char* function, int line) {
    std::array<char, message_buffer_bytes> msg;
    const int m = std::snprintf(msg.data(), msg.size(), log_dropped_format,
                                static_cast<unsigned long long>(dropped_lines));
    if (m < 0) msg[0] = '\0';
    return compose_line(out, size, log_severity::warning, "", function, "log.cpp", line,
                        msg.data());
}

void queue_drop_notice(const char* function, int line) {
    std::array<char, line_buffer_bytes> buf;
    const std::size_t n = compose_drop_notice(buf.data(), buf.size(), function, line);
    if (append_pending(buf.data(), n)) dropped_lines = 0;
}

// The caller's message formatted into msg (cut at its size less one); errno is still the
// caller's here, so "%m" shows the caller's error. The length stored.
std::size_t format_message(std::array<char, message_buffer_bytes>& msg, const char* format,
                           va_list ap) {
    const int m = std::vsnprintf(msg.data(), msg.size(), format, ap);
    if (m < 0) msg[0] = '\0';
    return stored_length(m, msg.size());
}

// Whether a line of this severity passes the setting (KIV_LOG).
bool severity_wanted(log_severity severity) {
    return static_cast<int>(severity) <= static_cast<int>(log_max_severity);
}

// A line that names no severity of its own: one that starts as a warning is one.
log_severity plain_severity(const char* message) {
    return std::strncmp(message, "warning", 7) == 0 ? log_severity::warning : log_severity::info;
}

// subject, when given, comes before the error's text: "<subject>: <error>".
void fixed_line(const char* tag, log_severity severity, int level, const char* function,
                const char* file, int line, bool with_error, const char* subject = nullptr) {
    if (level < debug_level || !severity_wanted(severity)) return;
    int saved = errno;
    std::array<char, short_line_buffer_bytes> text{};
    const char* error = with_error ? std::strerror(saved) : nullptr;
    if (error != nullptr && subject != nullptr) {
        line_text joined{text.data(), text.size()};
        joined.append(subject);
        joined.append(": ");
        joined.append(error);
        joined.terminate();
        error = text.data();
    }
    std::array<char, short_line_buffer_bytes> buf;
    const std::size_t n =
        compose_line(buf.data(), buf.size(), severity, tag, function, file, line, error);
    write_line(buf.data(), n);
    errno = saved;
}

} // namespace

namespace {

// dlog's steps, with the severity known (has_severity) or taken from the message.
void dlog_with(bool has_severity, log_severity severity, int level, const char* function,
               const char* file, int line, const char* format, va_list ap) {
    if (level < debug_level) return;
    if (has_severity && !severity_wanted(severity)) return;
    int saved = errno;
    std::array<char, message_buffer_bytes> msg;
    (void)format_message(msg, format, ap);
    if (!has_severity) {
        severity = plain_severity(msg.data());
        if (!severity_wanted(severity)) {
            errno = saved;
            return;
        }
    }
    std::array<char, line_buffer_bytes> buf;
    write_line(buf.data(), compose_line(buf.data(), buf.size(), severity, "", function, file, line,
                                        msg.data()));
    errno = saved;
}

} // namespace

void dlog(int level, const char* function, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    dlog_with(false, log_severity::info, level, function, file, line, format, ap);
    va_end(ap);
}

void dlog_at(log_severity severity, const char* function, const char* file, int line,
             const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    dlog_with(true, severity, 0, function, file, line, format, ap);
    va_end(ap);
}

const char* log_severity_name(log_severity severity) {
    switch (severity) {
    case log_severity::err:
        return "err";
    case log_severity::warning:
        return "warning";
    case log_severity::info:
        return "info";
    case log_severity::debug:
        break;
    }
    return "debug";
}

int log_parse_level(const char* text, log_severity* out) {
    if (text != nullptr && std::strcmp(text, "debug") == 0) {
        *out = log_severity::debug;
        return 0;
    }
    if (text == nullptr || *text == '\0' || std::strcmp(text, "info") == 0) {
        *out = log_severity::info;
        return 0;
    }
    return -1;
}

int log_signal_safe(int level, const char* function, const char* file, int line,
                    const char* message) {
    if (level < debug_level) return 0;
    const int saved = errno;
    // The message is cut where dlog's formatting cuts it.
    std::array<char, message_buffer_bytes> msg;
    line_text cut{msg.data(), msg.size()};
    cut.append(message);
    cut.terminate();
    std::array<char, line_buffer_bytes> buf;
    const std::size_t n = compose_line(buf.data(), buf.size(), plain_severity(msg.data()), "",
                                       function, file, line, msg.data());
    // A handler must not touch the buffer, and must not wait either: the line goes out only
    // behind an empty buffer and into a descriptor with room; otherwise it is counted as lost.
    int result = EAGAIN;
    if (pending_length == 0) {
        // A descriptor in error fails the write at once, and its error is what the caller hears.
        pollfd p{log_fd, POLLOUT, 0};
        const bool ready = log_fd < 0 || (::poll(&p, 1, 0) == 1 &&
                                          (p.revents & (POLLOUT | POLLERR | POLLNVAL)) != 0);
        if (ready) result = ::write(log_fd, buf.data(), n) < 0 ? errno : 0;
    }
    if (result == EAGAIN) dropped_in_handler = dropped_in_handler + 1;
    errno = saved;
    return result;
}

void logsyserr(int level, const char* function, const char* file, int line) {
    fixed_line("SYSERROR: ", log_severity::err, level, function, file, line, true);
}

void logsyserr_about(int level, const char* function, const char* file, int line,
                     const char* subject) {
    fixed_line("SYSERROR: ", log_severity::err, level, function, file, line, true, subject);
}

void logfail(int level, const char* function, const char* file, int line) {
    fixed_line("FAILED: ", log_severity::err, level, function, file, line, false);
}

void checkpoint(int level, const char* function, const char* file, int line) {
    fixed_line("CHECKPOINT: ", log_severity::debug, level, function, file, line, false);
}

void dprint(int level, const char* format, ...) {
    if (level < debug_level) return;
    int saved = errno;
    std::array<char, message_buffer_bytes> msg;
    va_list ap;
    va_start(ap, format);
    const std::size_t n = format_message(msg, format, ap);
    va_end(ap);
    write_line(msg.data(), n);
    errno = saved;
}

int flush_log_msg() {
    log_flush();
    return ::fsync(log_fd);
}

void log_flush() {
    const int saved = errno;
    catch_up();
    set_watch(wants_watch());
    errno = saved;
}

void log_set_watch(log_watch_hook hook) {
    if (watch_hook != nullptr && watched_fd >= 0) {
        in_watch = true;
        watch_hook(watched_fd, false);
        in_watch = false;
    }
    watched_fd = -1;
    watch_hook = hook;
    set_watch(wants_watch());
}

std::size_t log_pending() {
    return pending_length;
}

uint64_t log_dropped() {
    return dropped_lines + static_cast<uint64_t>(dropped_in_handler);
}

void log_reset_output() {
    log_set_watch(nullptr);
    forget_target();
    pending_start = 0;
    pending_length = 0;
    dropped_lines = 0;
    dropped_in_handler = 0;
}

int set_debug_level(int level) {
    if (level > 0) debug_level = level;
    return debug_level;
}

int set_log_file(const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    log_fd = fd;
    return 0;
}

int log_function_enter(void* address) {
    if (logged_call_depth < log_call_stack_depth) {
        logged_call_stack[logged_call_depth++] = address;
    }
    // A full record keeps its entries; the depth reported is still never 0.
    return logged_call_depth;
}

void log_function_exit(void* address) {
    if (logged_call_depth > 0 && logged_call_stack[logged_call_depth - 1] == address) {
        --logged_call_depth;
    }
}

void __debug_dump_logged_call_stack() {
    static constexpr char header[] = "Logged Call Stack\n";
    ssize_t ignored = ::write(2, header, sizeof header - 1);
    (void)ignored;
    int number = 0;
    while (logged_call_depth > 0) {
        void* address = logged_call_stack[--logged_call_depth];
        Dl_info info{};
        const char* name = "???";
        if (::dladdr(address, &info) != 0 && info.dli_sname != nullptr) name = info.dli_sname;
        std::array<char, short_line_buffer_bytes> buf;
        int n = std::snprintf(buf.data(), buf.size(), "\t%d: %s[%p]\n", number++, name, address);
        ignored = ::write(2, buf.data(), stored_length(n, buf.size()));
        (void)ignored;
    }
}

void log_printable(const char* text, char* out, std::size_t size) {
    if (size == 0) return;
    std::size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out[i] = std::isprint(c) != 0 ? static_cast<char>(c) : '?';
    }
    std::memset(out + i, 0, size - i);
}
