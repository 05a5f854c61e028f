/*
 * Redirects log output and standard error into anonymous memory files, and parses captured log
 * text back into fields that can be compared. LogCapture swaps the global log_fd while
 * StderrCapture replaces descriptor 2; each keeps the earlier target and puts it back on
 * destruction, so nested captures of one kind must end in the reverse of their starting order.
 * Both read back through read_all, and is_log relies on split_log_lines for its parsing.
 */
#include "log_capture.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "log.h"

namespace fixture {
namespace {

int make_memfd(const char* name) {
    return ::memfd_create(name, MFD_CLOEXEC);
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
        // Reading by explicit offset leaves the descriptor's own position alone, so the next
        // captured write still lands after the text already there.
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

// One line starting at text[at]; *at moves past it.
bool split_one(const std::string& text, std::size_t* at, log_fields* out) {
    static const std::string lead = "  ";
    static const std::string after_function = "(): ";
    static const std::string separator = ": ";
    std::size_t p = *at;
    if (text.compare(p, lead.size(), lead) != 0) return false;
    p += lead.size();
    const std::size_t function_end = text.find(after_function, p);
    const std::size_t end = text.find('\n', p);
    // Both searches run through the whole text, so a marker found past this line's newline belongs
    // to a later line and is refused.
    if (function_end == std::string::npos || end == std::string::npos || function_end > end)
        return false;
    out->function = text.substr(p, function_end - p);
    p = function_end + after_function.size();
    const std::size_t file_end = text.find(separator, p);
    if (file_end == std::string::npos || file_end > end) return false;
    out->file = text.substr(p, file_end - p);
    p = file_end + separator.size();
    const std::size_t digits = p;
    int number = 0;
    // For "  f(): a.c: 12: hi\n" the number grows from 1 to 12, and the message is "hi".
    while (p < end && std::isdigit(static_cast<unsigned char>(text[p])) != 0)
        number = number * 10 + (text[p++] - '0');
    if (p == digits || text.compare(p, separator.size(), separator) != 0) return false;
    out->line = number;
    p += separator.size();
    out->message = text.substr(p, end - p);
    *at = end + 1;
    return true;
}

} // namespace

bool split_log_lines(const std::string& text, std::vector<log_fields>* out) {
    out->clear();
    for (std::size_t at = 0; at < text.size();) {
        log_fields fields;
        if (!split_one(text, &at, &fields)) return false;
        out->push_back(fields);
    }
    return true;
}

bool is_log(const std::string& text, const std::vector<log_fields>& lines) {
    std::vector<log_fields> got;
    if (!split_log_lines(text, &got) || got.size() != lines.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].function != lines[i].function || got[i].file != lines[i].file ||
            got[i].message != lines[i].message)
            return false;
    }
    return true;
}

LogCapture::LogCapture() : fd_(make_memfd("log")), saved_fd_(log_fd) {
    log_fd = fd_;
}
LogCapture::~LogCapture() {
    log_fd = saved_fd_;
    ::close(fd_);
}
std::string LogCapture::text() const {
    return read_all(fd_);
}
int LogCapture::count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
        ++n;
    return n;
}
std::string LogCapture::take() {
    std::string t = text();
    clear();
    return t;
}
void LogCapture::clear() {
    // Truncating does not move the write position; without the seek the next write would leave a
    // gap of zero bytes before it.
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
}

StderrCapture::StderrCapture() : fd_(make_memfd("stderr")), saved_fd_(::dup(2)) {
    // Flushed before the switch, so text buffered earlier goes to the old target and not into the
    // capture.
    std::fflush(stderr);
    ::dup2(fd_, 2);
}
StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    ::close(fd_);
}
std::string StderrCapture::text() const {
    std::fflush(stderr);
    return read_all(fd_);
}

} // namespace fixture
