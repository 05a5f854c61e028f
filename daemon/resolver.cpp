#include "resolver.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "timer.h"

namespace {

// The answer's form on the pipe: "A" and the address text, or "E", the failure's code in decimal
// (see resolver_error_text), a blank and the failure's lines.
constexpr char answer_ok = 'A';
constexpr char answer_failed = 'E';
constexpr std::size_t answer_bytes = 512;
constexpr std::size_t address_bytes = INET6_ADDRSTRLEN;
// How often an ended helper that has not been reaped yet is looked at again.
constexpr uint32_t reap_interval_ms = 100;
// Helpers killed or ended and not yet reaped; at most one is out, so a few slots are plenty.
constexpr std::size_t reap_slots = 8;
// The last descriptor closed in a helper where neither close_range nor a descriptor limit says.
constexpr int highest_inherited_fd = 1023;

pid_t helper_pid = -1;
int helper_fd = -1;
// The pipe's write end, kept open here while the helper is out: a pipe whose writers are all
// gone reports a hang-up, which the registry counts as an error of the descriptor. The answer
// ends with a NUL instead, and a helper that ends without one is killed by the retry.
int helper_write_fd = -1;
resolver_done helper_done = nullptr;
void* helper_user = nullptr;
timeval helper_started{};
std::array<char, answer_bytes> answer{};
std::size_t answer_length = 0;

std::array<pid_t, reap_slots> to_reap{};
std::size_t reap_count = 0;
timer* reap_timer = nullptr;
char watch_tag;

// Every descriptor above standard error but keep: a channel's socket held here would keep its
// port bound after the daemon has left it. close_range needs Linux 5.9; before it, every number
// up to the descriptor limit is closed one by one.
void close_inherited(int keep) {
#ifdef SYS_close_range
    const auto below = static_cast<unsigned>(keep - 1);
    const auto above = static_cast<unsigned>(keep + 1);
    const bool low_done = keep <= 3 || ::syscall(SYS_close_range, 3U, below, 0U) == 0;
    if (low_done && ::syscall(SYS_close_range, above, ~0U, 0U) == 0) return;
#endif
    rlimit limit{};
    long highest = highest_inherited_fd;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        highest = static_cast<long>(limit.rlim_cur) - 1;
    for (long fd = 3; fd <= highest; ++fd) {
        if (fd != keep) (void)::close(static_cast<int>(fd));
    }
}

// The helper's whole life: it asks the resolver, writes one answer and ends. It runs nothing of
// the daemon's (no exit handlers, no log lines) and keeps none of its descriptors but the pipe.
[[noreturn]] void run_helper(const char* name, int out) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int signo : {SIGPIPE, SIGTERM, SIGINT, SIGUSR1, SIGALRM})
        (void)sigaction(signo, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    close_inherited(out);
    std::array<char, answer_bytes> text{};
    int n = 0;
    errno = 0;
    hostent* host = ::gethostbyname(name);
    // The resolver tells its error in h_errno; errno says something only when h_errno says to
    // look there (NETDB_INTERNAL), and is often 0 otherwise.
    int error = 0;
    if (host == nullptr) error = h_errno > 0 ? -h_errno : errno != 0 ? errno : EIO;
    std::array<char, address_bytes> address{};
    if (host == nullptr) {
        n = std::snprintf(text.data(), text.size(), "%c%d gethostbyname error for host %s:%s\n",
                          answer_failed, error, name, ::hstrerror(h_errno));
    } else if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6) {
        n = std::snprintf(text.data(), text.size(), "%c%d unknown address type:%s\n", answer_failed,
                          EAFNOSUPPORT, name);
    } else if (host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr ||
               ::inet_ntop(host->h_addrtype, host->h_addr_list[0], address.data(),
                           static_cast<socklen_t>(address.size())) == nullptr) {
        n = std::snprintf(text.data(), text.size(), "%c%d ", answer_failed, -NO_DATA);
    } else {
        n = std::snprintf(text.data(), text.size(), "%c%s", answer_ok, address.data());
    }
    if (n > 0) {
        const std::size_t length = static_cast<std::size_t>(n) < text.size() - 1
                                       ? static_cast<std::size_t>(n)
                                       : text.size() - 2;
        // The terminator goes with the text: text[length] is the NUL the formatting left.
        ssize_t ignored = ::write(out, text.data(), length + 1);
        (void)ignored;
    }
    ::_exit(0);
}

void reap_ended();

void arm_reaper() {
    if (reap_count == 0) return;
    if (reap_timer == nullptr) {
        reap_timer = _create_timer(
            reap_interval_ms, nullptr, [](void*) { reap_ended(); }, "resolver_reap");
        if (reap_timer == nullptr) {
            LOG_SYSERR();
            return;
        }
    }
    if (!timer_pending(reap_timer) && start_timer(reap_timer, 1) < 0) LOG_FAIL();
}

// Collects every helper that has ended; those still running are looked at again shortly.
void reap_ended() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < reap_count; ++i) {
        const pid_t r = ::waitpid(to_reap[i], nullptr, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) to_reap[kept++] = to_reap[i];
    }
    reap_count = kept;
    arm_reaper();
}

void hand_to_reaper(pid_t pid) {
    if (pid <= 0) return;
    if (reap_count < to_reap.size()) {
        to_reap[reap_count++] = pid;
    } else {
        // Every slot is taken only when helpers do not end even after SIGKILL; the oldest is
        // given up rather than the loop made to wait.
        LOG("helper %d not reaped", static_cast<int>(to_reap[0]));
        std::memmove(to_reap.data(), to_reap.data() + 1, (to_reap.size() - 1) * sizeof(pid_t));
        to_reap[reap_count - 1] = pid;
    }
    reap_ended();
}

void on_helper_readable(void*, int, int fd);

void close_pipe() {
    if (helper_write_fd >= 0) ::close(helper_write_fd);
    helper_write_fd = -1;
    if (helper_fd < 0) return;
    (void)unregister_sock(helper_fd, &watch_tag, on_helper_readable);
    ::close(helper_fd);
    helper_fd = -1;
}

// The helper's answer is complete when it closes the pipe by ending.
void finish() {
    const resolver_done done = helper_done;
    void* user = helper_user;
    close_pipe();
    hand_to_reaper(helper_pid);
    helper_pid = -1;
    helper_done = nullptr;
    answer[answer_length] = '\0';
    const char* address = nullptr;
    int error = 0;
    const char* lines = "";
    if (answer_length > 0 && answer[0] == answer_ok) {
        address = answer.data() + 1;
    } else if (answer_length > 0 && answer[0] == answer_failed) {
        char* rest = nullptr;
        error = static_cast<int>(std::strtol(answer.data() + 1, &rest, 10));
        lines = *rest == ' ' ? rest + 1 : rest;
    } else {
        // The helper ended without a word: it could not be run to its end.
        error = EIO;
    }
    if (done != nullptr) done(user, address, error, lines);
}

void on_helper_readable(void*, int, int fd) {
    for (;;) {
        const std::size_t room = answer.size() - 1 - answer_length;
        if (room == 0) {
            finish();
            return;
        }
        const ssize_t n = ::read(fd, answer.data() + answer_length, room);
        if (n > 0) {
            const std::size_t before = answer_length;
            answer_length += static_cast<std::size_t>(n);
            if (std::memchr(answer.data() + before, '\0', static_cast<std::size_t>(n)) != nullptr) {
                answer_length = std::strlen(answer.data());
                finish();
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        finish();
        return;
    }
}

} // namespace

const char* resolver_error_text(int error) {
    return error < 0 ? ::hstrerror(-error) : std::strerror(error);
}

namespace {

// At exit the helper out is ended, and every helper reaped: one stopped mid-lookup would live
// on, holding the daemon's standard error open. SIGKILL ends even a stopped process, so the
// waits are short.
void end_helpers_at_exit() {
    if (helper_pid > 0) {
        (void)::kill(helper_pid, SIGKILL);
        hand_to_reaper(helper_pid);
        helper_pid = -1;
    }
    for (std::size_t i = 0; i < reap_count; ++i) {
        (void)::kill(to_reap[i], SIGKILL);
        (void)::waitpid(to_reap[i], nullptr, 0);
    }
    reap_count = 0;
}

bool exit_handler_set = false;

} // namespace

int resolver_start(const char* name, resolver_done done, void* user) {
    if (helper_pid > 0) return -1;
    if (!exit_handler_set) exit_handler_set = std::atexit(end_helpers_at_exit) == 0;
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG_SYSERR();
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        LOG_SYSERR();
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // The helper's write may wait: it is not the loop.
        const int flags = ::fcntl(fds[1], F_GETFL);
        if (flags >= 0) (void)::fcntl(fds[1], F_SETFL, flags & ~O_NONBLOCK);
        run_helper(name, fds[1]);
    }
    helper_write_fd = fds[1];
    helper_pid = pid;
    helper_fd = fds[0];
    helper_done = done;
    helper_user = user;
    answer_length = 0;
    timer_now(&helper_started);
    if (register_sock(helper_fd, POLLIN, &watch_tag, on_helper_readable) < 0) {
        LOG_FAIL();
        resolver_cancel();
        return -1;
    }
    return 0;
}

bool resolver_busy() {
    return helper_pid > 0;
}

int64_t resolver_age_ms() {
    if (helper_pid <= 0) return -1;
    timeval now{};
    timer_now(&now);
    timeval age{};
    tvsub(&now, &helper_started, &age);
    return static_cast<int64_t>(age.tv_sec) * 1000 + age.tv_usec / timer_usec_per_msec;
}

void resolver_cancel() {
    if (helper_pid <= 0) return;
    (void)::kill(helper_pid, SIGKILL);
    close_pipe();
    hand_to_reaper(helper_pid);
    helper_pid = -1;
    helper_done = nullptr;
}

int resolver_unreaped() {
    return static_cast<int>(reap_count) + (helper_pid > 0 ? 1 : 0);
}

void resolver_reset() {
    resolver_cancel();
    if (reap_timer != nullptr) {
        destroy_timer(reap_timer);
        reap_timer = nullptr;
    }
    // A test ends its helpers for good: SIGKILL has been sent, so this wait is short.
    for (std::size_t i = 0; i < reap_count; ++i)
        (void)::waitpid(to_reap[i], nullptr, 0);
    reap_count = 0;
}
