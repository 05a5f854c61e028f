#include "log.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <dlfcn.h>
#include <fcntl.h>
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

void write_line(const char* text, std::size_t length) {
    if (length == 0) return;
    // The result is deliberately not looked at: a line that cannot be written is lost.
    ssize_t ignored = ::write(log_fd, text, length);
    (void)ignored;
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
    if (text == nullptr || *text == '\0' || std::strcmp(text, "debug") == 0) {
        *out = log_severity::debug;
        return 0;
    }
    if (std::strcmp(text, "info") == 0) {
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
    const int result = ::write(log_fd, buf.data(), n) < 0 ? errno : 0;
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
    return ::fsync(log_fd);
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
