#include "log_capture.h"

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
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

} // namespace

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
    if (::ftruncate(fd_, 0) == 0) ::lseek(fd_, 0, SEEK_SET);
}

StderrCapture::StderrCapture() : fd_(make_memfd("stderr")), saved_fd_(::dup(2)) {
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
