// The plain and the 64-bit file entry points are defined side by side below, each by its own
// name: with the 64-bit file offsets of the 32-bit ARM builds the plain names would be
// redirected to the 64-bit ones and collide with them.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include "sim_faults.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace simfault {
namespace {

struct RowInfo {
    const char* name;
    int error;
};

constexpr RowInfo rows[row_count] = {
    {"sendto", ENOBUFS},  {"send", ENOBUFS}, {"recvfrom", ENOMEM}, {"recv", ENOMEM},
    {"recvmmsg", ENOMEM}, {"read", EIO},     {"write", EIO},       {"open", EMFILE},
};

bool armed[row_count] = {};
bool enabled = false;
pthread_t owner{};
int64_t (*clock_us)() = nullptr;
std::array<Entry, ledger_capacity> ledger{};
uint64_t failed = 0;

// 1 when this call is the one that fails, with errno set and the failure in the ledger.
bool fails(Row row) {
    if (!enabled || !armed[row] || !pthread_equal(pthread_self(), owner)) return false;
    armed[row] = false;
    ledger[failed % ledger_capacity] = Entry{row, rows[row].error, clock_us ? clock_us() : 0};
    ++failed;
    errno = rows[row].error;
    return true;
}

} // namespace

const char* row_name(Row row) {
    return rows[row].name;
}

int row_error(Row row) {
    return rows[row].error;
}

Row row_of(const char* name) {
    for (int r = 0; r < row_count; ++r) {
        if (std::strcmp(rows[r].name, name) == 0) return static_cast<Row>(r);
    }
    return row_count;
}

void arm(Row row) {
    armed[row] = true;
}

bool set_enabled(bool on) {
    const bool was = enabled;
    if (on && !was) owner = pthread_self();
    enabled = on;
    return was;
}

void set_clock(int64_t (*now_us)()) {
    clock_us = now_us;
}

uint64_t failures() {
    return failed;
}

const Entry& entry(uint64_t n) {
    return ledger[n % ledger_capacity];
}

} // namespace simfault

// The wrapped calls go on as raw system calls: the library's own entry points are the ones
// these definitions replace.
using simfault::fails;

extern "C" {

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
               socklen_t to_len) {
    if (fails(simfault::row_sendto)) return -1;
    return syscall(SYS_sendto, fd, buf, len, flags, to, to_len);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    if (fails(simfault::row_send)) return -1;
    return syscall(SYS_sendto, fd, buf, len, flags, nullptr, 0);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* from_len) {
    if (fails(simfault::row_recvfrom)) return -1;
    return syscall(SYS_recvfrom, fd, buf, len, flags, from, from_len);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    if (fails(simfault::row_recv)) return -1;
    return syscall(SYS_recvfrom, fd, buf, len, flags, nullptr, nullptr);
}

int recvmmsg(int fd, mmsghdr* batch, unsigned int count, int flags, timespec* wait) {
    if (fails(simfault::row_recvmmsg)) return -1;
    // Only ever called without a wait here, which spares the two layouts of its time.
    if (wait != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_recvmmsg, fd, batch, count, flags, nullptr));
}

ssize_t read(int fd, void* buf, size_t len) {
    if (fails(simfault::row_read)) return -1;
    return syscall(SYS_read, fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
    if (fails(simfault::row_write)) return -1;
    return syscall(SYS_write, fd, buf, len);
}

namespace {
int open_with(const char* path, int flags, va_list args) {
    if (fails(simfault::row_open)) return -1;
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
} // namespace

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with(path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with(path, flags | O_LARGEFILE, args);
    va_end(args);
    return fd;
}

} // extern "C"
