/* Fails one call of one library function on purpose, for a process that the tests start, loaded
 * with LD_PRELOAD: the fault-injection loop runs the daemon's scenario again and again with the
 * Nth call of each function failing, for every N, as SQLite's tests do with its allocator and
 * its file layer.
 *
 * KIV_FAULT_FUNC=name and KIV_FAULT_NTH=N (from 1) make the Nth call of that function fail with
 * the errno of its row below, once; every other call goes through. The failure is told on
 * standard error as "faultinject: <name> call <N> fails (<errno text>)", so that the test reading
 * the process's output knows from where on a line about it may be expected.
 *
 * KIV_FAULT_ERRNO=number gives the failure that errno instead of its row's, and KIV_FAULT_ALL=1
 * fails every call from the Nth on (told once), as a system-call filter that refuses a call does;
 * with KIV_FAULT_FUNC=name+other, every call of the second function fails as well (a comma would
 * part the emulator's list of variables).
 *
 * KIV_FAULT_COUNTS=path makes the library count the calls of every function of the table into
 * that file (one 64-bit count per row, in the table's order), live through a shared mapping: the
 * counts are there however the process ends.
 *
 * The allocator's functions go to glibc's own entry points, not through dlsym, which allocates
 * itself. A call made while the library sets itself up goes through uncounted. */
#define _GNU_SOURCE
/* The plain and the 64-bit entry points are defined side by side below, each by its own name:
 * with the 64-bit file offsets and time of the 32-bit ARM builds, the plain names would be
 * redirected to the 64-bit ones and collide with them. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

/* The rows; the test program keeps the same names in the same order. */
enum fault_row {
    F_MALLOC,
    F_CALLOC,
    F_REALLOC,
    F_SOCKET,
    F_BIND,
    F_CONNECT,
    F_SENDTO,
    F_SEND,
    F_RECVFROM,
    F_RECV,
    F_READ,
    F_WRITE,
    F_OPEN,
    F_FOPEN,
    F_LSTAT,
    F_FSTAT,
    F_FTRUNCATE,
    F_PWRITE,
    F_FLOCK,
    F_TCGETATTR,
    F_TCSETATTR,
    F_EPOLL_CREATE1,
    F_EPOLL_CTL,
    F_EPOLL_WAIT,
    F_EPOLL_PWAIT2,
    F_TIMERFD_CREATE,
    F_TIMERFD_SETTIME,
    F_POLL,
    F_GETHOSTBYNAME,
    F_ACCEPT4,
    F_FORK,
    F_PIPE2,
    F_RECVMMSG,
    F_ROWS
};

struct fault_target {
    const char* name;
    int error;
};

static const struct fault_target targets[F_ROWS] = {
    [F_MALLOC] = {"malloc", ENOMEM},
    [F_CALLOC] = {"calloc", ENOMEM},
    [F_REALLOC] = {"realloc", ENOMEM},
    [F_SOCKET] = {"socket", EMFILE},
    [F_BIND] = {"bind", EADDRINUSE},
    [F_CONNECT] = {"connect", EAGAIN},
    [F_SENDTO] = {"sendto", ENOBUFS},
    [F_SEND] = {"send", ENOBUFS},
    [F_RECVFROM] = {"recvfrom", ENOMEM},
    [F_RECV] = {"recv", ENOMEM},
    [F_READ] = {"read", EIO},
    [F_WRITE] = {"write", EIO},
    [F_OPEN] = {"open", EMFILE},
    [F_FOPEN] = {"fopen", EMFILE},
    [F_LSTAT] = {"lstat", ENOMEM},
    [F_FSTAT] = {"fstat", EIO},
    [F_FTRUNCATE] = {"ftruncate", EIO},
    [F_PWRITE] = {"pwrite", EIO},
    [F_FLOCK] = {"flock", ENOLCK},
    [F_TCGETATTR] = {"tcgetattr", EIO},
    [F_TCSETATTR] = {"tcsetattr", EIO},
    [F_EPOLL_CREATE1] = {"epoll_create1", EMFILE},
    [F_EPOLL_CTL] = {"epoll_ctl", ENOMEM},
    [F_EPOLL_WAIT] = {"epoll_wait", EINTR},
    /* As from a kernel or an emulator without the call: the loop turns to its timer descriptor. */
    [F_EPOLL_PWAIT2] = {"epoll_pwait2", ENOSYS},
    [F_TIMERFD_CREATE] = {"timerfd_create", EMFILE},
    [F_TIMERFD_SETTIME] = {"timerfd_settime", ENOMEM},
    [F_POLL] = {"poll", ENOMEM},
    [F_GETHOSTBYNAME] = {"gethostbyname", 0},
    [F_ACCEPT4] = {"accept4", EMFILE},
    [F_FORK] = {"fork", EAGAIN},
    [F_PIPE2] = {"pipe2", EMFILE},
    [F_RECVMMSG] = {"recvmmsg", ENOMEM},
};

enum { state_unset, state_busy, state_ready };
static int state = state_unset;
static int failing_row = -1;
static int second_row = -1;
static int64_t failing_nth;
static int failing_errno;
static int failing_all;
static int64_t private_counts[F_ROWS];
static int64_t* counts = private_counts;

static void fault_setup(void) {
    state = state_busy;
    const char* func = getenv("KIV_FAULT_FUNC");
    const char* nth = getenv("KIV_FAULT_NTH");
    if (func != NULL && nth != NULL) {
        /* "name+other": with KIV_FAULT_ALL, a second function fails as the first does. */
        const char* plus = strchr(func, '+');
        const size_t first_len = plus != NULL ? (size_t)(plus - func) : strlen(func);
        for (int i = 0; i < F_ROWS; ++i) {
            if (strncmp(targets[i].name, func, first_len) == 0 &&
                targets[i].name[first_len] == '\0')
                failing_row = i;
            if (plus != NULL && strcmp(targets[i].name, plus + 1) == 0) second_row = i;
        }
        failing_nth = strtoll(nth, NULL, 10);
        const char* error = getenv("KIV_FAULT_ERRNO");
        if (error != NULL) failing_errno = (int)strtol(error, NULL, 10);
        const char* all = getenv("KIV_FAULT_ALL");
        failing_all = all != NULL && strcmp(all, "1") == 0;
    }
    const char* path = getenv("KIV_FAULT_COUNTS");
    if (path != NULL) {
        /* Raw system calls: the wrapped ones would count themselves. */
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && syscall(SYS_ftruncate, fd, (long)sizeof private_counts) == 0) {
            void* map =
                mmap(NULL, sizeof private_counts, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) counts = (int64_t*)map;
        }
        if (fd >= 0) syscall(SYS_close, fd);
    }
    state = state_ready;
}

/* Counts the call; 1 when it is the one that fails, with errno set and the failure told. */
static int fault_now(int row) {
    if (state == state_unset) fault_setup();
    if (state != state_ready) return 0;
    const int64_t n = ++counts[row];
    if (row == second_row && failing_all && second_row >= 0) {
        errno = failing_errno != 0 ? failing_errno : targets[row].error;
        return 1;
    }
    if (row != failing_row || n < failing_nth || (n > failing_nth && !failing_all)) return 0;
    const struct fault_target* t = &targets[row];
    const int error = failing_errno != 0 ? failing_errno : t->error;
    if (n == failing_nth) {
        char line[160];
        const int len = snprintf(line, sizeof line, "faultinject: %s call %lld %s (%s)\n", t->name,
                                 (long long)n, failing_all ? "and every later one fail" : "fails",
                                 error != 0 ? strerror(error) : "no answer");
        if (len > 0) (void)syscall(SYS_write, 2, line, (size_t)len);
    }
    errno = error;
    return 1;
}

static void* next_symbol(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

/* The next definition of the function being wrapped, looked up once. */
#define REAL(fn)                                                                                   \
    static __typeof__(&fn) real = NULL;                                                            \
    if (real == NULL) real = (__typeof__(&fn))next_symbol(#fn)

/* ---- Allocation ---- */

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);

void* malloc(size_t size) {
    if (fault_now(F_MALLOC)) return NULL;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    if (fault_now(F_CALLOC)) return NULL;
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) {
    if (fault_now(F_REALLOC)) return NULL;
    return __libc_realloc(p, size);
}

/* ---- Sockets ---- */

int socket(int domain, int type, int protocol) {
    REAL(socket);
    if (fault_now(F_SOCKET)) return -1;
    return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    REAL(bind);
    if (fault_now(F_BIND)) return -1;
    return real(fd, addr, len);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
    REAL(connect);
    if (fault_now(F_CONNECT)) return -1;
    return real(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const struct sockaddr* to,
               socklen_t to_len) {
    REAL(sendto);
    if (fault_now(F_SENDTO)) return -1;
    return real(fd, buf, len, flags, to, to_len);
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
    REAL(send);
    if (fault_now(F_SEND)) return -1;
    return real(fd, buf, len, flags);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, struct sockaddr* from,
                 socklen_t* from_len) {
    REAL(recvfrom);
    if (fault_now(F_RECVFROM)) return -1;
    return real(fd, buf, len, flags, from, from_len);
}

ssize_t recv(int fd, void* buf, size_t len, int flags) {
    REAL(recv);
    if (fault_now(F_RECV)) return -1;
    return real(fd, buf, len, flags);
}

int recvmmsg(int fd, struct mmsghdr* batch, unsigned int count, int flags, struct timespec* wait) {
    REAL(recvmmsg);
    if (fault_now(F_RECVMMSG)) return -1;
    return real(fd, batch, count, flags, wait);
}

#if defined(__arm__)
/* The name that a 32-bit program built with a 64-bit time_t calls. */
int __recvmmsg64(int fd, struct mmsghdr* batch, unsigned int count, int flags, void* wait) {
    REAL(__recvmmsg64);
    if (fault_now(F_RECVMMSG)) return -1;
    return real(fd, batch, count, flags, wait);
}
#endif

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
    REAL(accept4);
    if (fault_now(F_ACCEPT4)) return -1;
    return real(fd, addr, len, flags);
}

/* ---- Processes ---- */

pid_t fork(void) {
    REAL(fork);
    if (fault_now(F_FORK)) return -1;
    return real();
}

int pipe2(int fds[2], int flags) {
    REAL(pipe2);
    if (fault_now(F_PIPE2)) return -1;
    return real(fds, flags);
}

/* ---- Files and terminals ---- */

ssize_t read(int fd, void* buf, size_t len) {
    REAL(read);
    if (fault_now(F_READ)) return -1;
    return real(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
    REAL(write);
    if (fault_now(F_WRITE)) return -1;
    return real(fd, buf, len);
}

static int open_with(const char* name, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
        mode = (mode_t)va_arg(args, int);
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))next_symbol(name);
    if (fault_now(F_OPEN)) return -1;
    return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with("open", path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = open_with("open64", path, flags, args);
    va_end(args);
    return fd;
}

FILE* fopen(const char* path, const char* mode) {
    REAL(fopen);
    if (fault_now(F_FOPEN)) return NULL;
    return real(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    REAL(fopen64);
    if (fault_now(F_FOPEN)) return NULL;
    return real(path, mode);
}

int lstat(const char* path, struct stat* st) {
    REAL(lstat);
    if (fault_now(F_LSTAT)) return -1;
    return real(path, st);
}

int lstat64(const char* path, struct stat64* st) {
    REAL(lstat64);
    if (fault_now(F_LSTAT)) return -1;
    return real(path, st);
}

#if defined(__arm__)
/* A 32-bit program built with a 64-bit time_t calls these instead of lstat64 and fstat64. */
int __lstat64_time64(const char* path, void* st) {
    REAL(__lstat64_time64);
    if (fault_now(F_LSTAT)) return -1;
    return real(path, st);
}

int __fstat64_time64(int fd, void* st) {
    REAL(__fstat64_time64);
    if (fault_now(F_FSTAT)) return -1;
    return real(fd, st);
}

int __epoll_pwait2_time64(int epfd, struct epoll_event* events, int max, const void* timeout,
                          const sigset_t* mask) {
    REAL(__epoll_pwait2_time64);
    if (fault_now(F_EPOLL_PWAIT2)) return -1;
    return real(epfd, events, max, timeout, mask);
}

int __timerfd_settime64(int fd, int flags, const void* value, void* old) {
    REAL(__timerfd_settime64);
    if (fault_now(F_TIMERFD_SETTIME)) return -1;
    return real(fd, flags, value, old);
}
#endif

int fstat(int fd, struct stat* st) {
    REAL(fstat);
    if (fault_now(F_FSTAT)) return -1;
    return real(fd, st);
}

int fstat64(int fd, struct stat64* st) {
    REAL(fstat64);
    if (fault_now(F_FSTAT)) return -1;
    return real(fd, st);
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate);
    if (fault_now(F_FTRUNCATE)) return -1;
    return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
    REAL(ftruncate64);
    if (fault_now(F_FTRUNCATE)) return -1;
    return real(fd, length);
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t at) {
    REAL(pwrite);
    if (fault_now(F_PWRITE)) return -1;
    return real(fd, buf, len, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t len, off64_t at) {
    REAL(pwrite64);
    if (fault_now(F_PWRITE)) return -1;
    return real(fd, buf, len, at);
}

int flock(int fd, int operation) {
    REAL(flock);
    if (fault_now(F_FLOCK)) return -1;
    return real(fd, operation);
}

int tcgetattr(int fd, struct termios* t) {
    REAL(tcgetattr);
    if (fault_now(F_TCGETATTR)) return -1;
    return real(fd, t);
}

int tcsetattr(int fd, int when, const struct termios* t) {
    REAL(tcsetattr);
    if (fault_now(F_TCSETATTR)) return -1;
    return real(fd, when, t);
}

/* ---- The loop's descriptors ---- */

int epoll_create1(int flags) {
    REAL(epoll_create1);
    if (fault_now(F_EPOLL_CREATE1)) return -1;
    return real(flags);
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
    REAL(epoll_ctl);
    if (fault_now(F_EPOLL_CTL)) return -1;
    return real(epfd, op, fd, event);
}

int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
    REAL(epoll_wait);
    if (fault_now(F_EPOLL_WAIT)) return -1;
    return real(epfd, events, max, timeout);
}

int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask) {
    REAL(epoll_pwait);
    if (fault_now(F_EPOLL_WAIT)) return -1;
    return real(epfd, events, max, timeout, mask);
}

int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 const sigset_t* mask) {
    REAL(epoll_pwait2);
    if (fault_now(F_EPOLL_PWAIT2)) return -1;
    return real(epfd, events, max, timeout, mask);
}

/* The daemon makes the timed wait by its number, through syscall(); the other numbers go
 * through as they are. */
long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(args, long);
    va_end(args);
    REAL(syscall);
#ifdef SYS_epoll_pwait2
    if (number == SYS_epoll_pwait2 && fault_now(F_EPOLL_PWAIT2)) return -1;
#else
    if (number == 441 && fault_now(F_EPOLL_PWAIT2)) return -1;
#endif
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int timerfd_create(int clock, int flags) {
    REAL(timerfd_create);
    if (fault_now(F_TIMERFD_CREATE)) return -1;
    return real(clock, flags);
}

int timerfd_settime(int fd, int flags, const struct itimerspec* value, struct itimerspec* old) {
    REAL(timerfd_settime);
    if (fault_now(F_TIMERFD_SETTIME)) return -1;
    return real(fd, flags, value, old);
}

int poll(struct pollfd* fds, nfds_t count, int timeout) {
    REAL(poll);
    if (fault_now(F_POLL)) return -1;
    return real(fds, count, timeout);
}

/* ---- The resolver ---- */

struct hostent* gethostbyname(const char* name) {
    REAL(gethostbyname);
    if (fault_now(F_GETHOSTBYNAME)) {
        h_errno = TRY_AGAIN;
        return NULL;
    }
    return real(name);
}
