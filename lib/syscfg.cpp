#include "syscfg.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.h"
#include "net_utils.h"

namespace {

constexpr const char* syscfg_server_path = "/tmp/.syscfg-server";
constexpr const char* syscfg_client_name_format = ".syscfg-client-%d";
constexpr const char* syscfg_other_client_name_format = ".syscfg-client-%d-%08x";
// Names with a random suffix tried when the usual one is taken; each is a fresh guess, so a
// squatter cannot have taken them all beforehand.
constexpr int syscfg_other_name_tries = 4;
constexpr int syscfg_message_bytes = 512;
constexpr std::size_t syscfg_client_name_bytes = 30;
constexpr int syscfg_name_request_bytes = syscfg_name_max_chars + 2; // "?" + name + NUL
constexpr std::size_t syscfg_format_name_bytes = 256;
constexpr std::size_t syscfg_drain_bytes = 16;
constexpr int syscfg_eagain_retries = 5;
constexpr const char* syscfg_ok_text = "!OK";
constexpr std::size_t syscfg_ok_length = 3;

int client_fd = -1;
std::array<char, syscfg_message_bytes> message;

// The back-off window: after a reply timed out, requests before backoff_until_ms fail at once.
bool backoff_active = false;
int64_t backoff_until_ms = 0;

// Set when a reply did not come (a failed or timed-out receive): the store may still send it,
// to whatever socket then holds the name the request came from. The next client socket takes
// another name, so that such a late reply cannot be read as the answer to a later request
// (say, the server's address as the gateway's id).
bool fresh_name_next = false;

// Set while "/tmp/.syscfg-server" is there but not a socket that may be believed; the two
// changes of this state are logged, not every request it affects.
bool store_distrusted = false;

int64_t steady_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

syscfg_clock backoff_clock = steady_now_ms;

void close_client() {
    if (client_fd >= 0) ::close(client_fd);
    client_fd = -1;
}

sockaddr_un server_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, syscfg_server_path, sizeof addr.sun_path - 1);
    return addr;
}

// Whether the store's path may be asked: a socket (not a symlink) of root's or of our own
// user. Anyone may create a socket in /tmp while the store is not running, and would then hand
// out the daemon's settings. An absent path passes, so that asking fails as it always has. A
// path that cannot be looked at (a failed lstat) is neither: it is not asked this time, and not
// taken for someone else's either.
enum class store_path { believed, distrusted, unknown };

store_path check_store_path() {
    struct stat st {};
    if (::lstat(syscfg_server_path, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? store_path::believed : store_path::unknown;
    if (S_ISSOCK(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid())) {
        if (store_distrusted) {
            store_distrusted = false;
            LOG("%s is the store's again: settings come from the store", syscfg_server_path);
        }
        return store_path::believed;
    }
    if (!store_distrusted) {
        store_distrusted = true;
        LOG("%s is not a socket of root or of this user: not asked, settings come from the "
            "environment",
            syscfg_server_path);
    }
    return store_path::distrusted;
}

bool store_path_believed() {
    switch (check_store_path()) {
    case store_path::believed:
        return true;
    case store_path::unknown:
        // Told apart from a refused store by the errno of a local failure.
        errno = EAGAIN;
        return false;
    case store_path::distrusted:
        errno = EACCES;
        return false;
    }
    return false;
}

bool backing_off() {
    if (!backoff_active) return false;
    if (backoff_clock() < backoff_until_ms) return true;
    backoff_active = false;
    return false;
}

// A request inside the back-off window is not sent at all: a hung store would only queue it,
// and a write reported as failed must not take effect later.
enum class request_result { sent, send_failed, backing_off };

request_result send_request(const char* text, int length) {
    if (backing_off()) {
        close_client();
        return request_result::backing_off;
    }
    return syscfg_send(text, length) > 0 ? request_result::sent : request_result::send_failed;
}

// Whatever is already waiting answers an earlier request (one that timed out, or a store that
// answered twice); it must not be read as the reply to the request about to go out.
void drain_client() {
    std::array<char, syscfg_drain_bytes> scratch;
    while (::recv(client_fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
    }
}

// The socket is connected to the store, so the kernel refuses datagrams from any other
// sender: the abstract client name is open to every local process, and none but the store
// may answer.
int open_client() {
    const int pid = static_cast<int>(::getpid());
    std::array<char, syscfg_client_name_bytes> name{};
    std::snprintf(name.data() + 1, name.size() - 1, syscfg_client_name_format, pid);
    const bool fresh = fresh_name_next;
    int fd = -1;
    if (fresh) {
        errno = EADDRINUSE;
    } else {
        fd = unix_bind(name.data());
    }
    // Another local process may hold the usual name, guessed from our pid. The store answers
    // whatever name a request came from, so any other name serves as well.
    for (int attempt = 0; fd < 0 && errno == EADDRINUSE && attempt < syscfg_other_name_tries;
         ++attempt) {
        uint32_t suffix = 0;
        if (::getrandom(&suffix, sizeof suffix, GRND_NONBLOCK) != sizeof suffix)
            suffix = static_cast<uint32_t>(steady_now_ms()) ^ static_cast<uint32_t>(attempt);
        std::array<char, syscfg_client_name_bytes> other{};
        std::snprintf(other.data() + 1, other.size() - 1, syscfg_other_client_name_format, pid,
                      suffix);
        if (!fresh) LOG("client name %s is taken: binding %s", name.data() + 1, other.data() + 1);
        fd = unix_bind(other.data());
    }
    if (fd < 0) return -1;
    fresh_name_next = false;
    sockaddr_un server = server_address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // The path is checked once more: a socket put there since the check before the connect is
    // the one the connect reached.
    if (!store_path_believed()) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Waits up to syscfg_reply_wait_ms of real time for a datagram: the bytes received, -1 on a
// receive error, -2 when the wait ran out.
int receive_bounded(char* buffer, int length) {
    const int64_t deadline = steady_now_ms() + syscfg_reply_wait_ms;
    for (;;) {
        const int64_t left = deadline - steady_now_ms();
        if (left <= 0) return -2;
        pollfd p{client_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // poll's own timeout is authoritative; looping on the clock here could re-arm forever.
        if (ready == 0) return -2;
        ssize_t n =
            ::recv(client_fd, buffer, static_cast<std::size_t>(length), MSG_WAITALL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
}

// One send on the client socket, opening it first when there is none: bytes sent or -1.
int send_once(const char* text, int length) {
    if (client_fd < 0) {
        client_fd = open_client();
        if (client_fd < 0) return -1;
    }
    drain_client();
    // Never blocking here: a store that stopped reading fills its queue, and a blocking send
    // would then hold the loop for good. MSG_WAITALL means nothing on a datagram send.
    ssize_t n = -1;
    for (int attempt = 0; attempt <= syscfg_eagain_retries; ++attempt) {
        n = ::send(client_fd, text, static_cast<std::size_t>(length), MSG_WAITALL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (n > 0) return static_cast<int>(n);
    const int saved = errno;
    close_client();
    errno = saved;
    return -1;
}

// Sends the command text already printed into the message buffer (length n) and reads the
// store's verdict.
int command(int n) {
    switch (send_request(message.data(), n)) {
    case request_result::backing_off:
        return -1;
    case request_result::send_failed:
        std::fputs("write failed!\n", stderr);
        return -1;
    case request_result::sent:
        break;
    }
    syscfg_recv(message.data(), syscfg_message_bytes);
    return std::strncmp(message.data(), syscfg_ok_text, syscfg_ok_length) == 0 ? 0 : -1;
}

} // namespace

int unix_bind(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (fd < 0) {
        const int saved = errno;
        std::fprintf(stderr, "unix_bind(): %s\n", std::strerror(errno));
        errno = saved;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path[0] == '\0') {
        // The abstract name fills the field without a terminator; the zeros behind it belong to
        // the name, since the address length is always the whole structure.
        const std::size_t room = sizeof addr.sun_path - 1;
        std::memcpy(addr.sun_path + 1, path + 1, ::strnlen(path + 1, room));
    } else {
        ::unlink(path);
        std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int syscfg_send(const char* text, int length) {
    if (!store_path_believed()) {
        close_client();
        return -1;
    }
    // A kept socket stays connected to the store it first reached; after a restart of the store
    // that peer is gone, so one failure on a kept socket earns one more try on a fresh one.
    const int tries = client_fd >= 0 ? 2 : 1;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int n = send_once(text, length);
        if (n > 0) return n;
    }
    return -1;
}

int syscfg_recv(char* buffer, int length) {
    if (client_fd < 0) return -1;
    std::memset(buffer, 0, static_cast<std::size_t>(length));
    if (backing_off()) {
        close_client();
        return 0;
    }
    int n = receive_bounded(buffer, length);
    if (n >= 0) return n;
    fresh_name_next = true;
    if (n == -2) {
        backoff_active = true;
        backoff_until_ms = backoff_clock() + syscfg_backoff_ms;
    }
    close_client();
    return 0;
}

const char* getsyscfg(const char* name) {
    message.fill('\0');
    int n = std::snprintf(message.data(), syscfg_name_request_bytes, "?%s", name);
    int length = n < syscfg_name_request_bytes ? n : syscfg_name_request_bytes - 1;
    switch (send_request(message.data(), length)) {
    case request_result::backing_off:
        return nullptr;
    case request_result::send_failed:
        return std::getenv(name);
    case request_result::sent:
        break;
    }
    int got = syscfg_recv(message.data(), syscfg_message_bytes - 1);
    if (got < 0 || message[0] != '>') return nullptr;
    message[static_cast<std::size_t>(got)] = '\0';
    return message.data() + 1;
}

syscfg_reading syscfg_read(const char* name) {
    message.fill('\0');
    int n = std::snprintf(message.data(), syscfg_name_request_bytes, "?%s", name);
    int length = n < syscfg_name_request_bytes ? n : syscfg_name_request_bytes - 1;
    // Start-up asks again at once when an answer is missing; the back-off that spares the loop
    // a hung store would turn every such try into a failure without a request.
    backoff_active = false;
    errno = 0;
    if (syscfg_send(message.data(), length) <= 0) {
        // The store is not there, or nobody listens on its socket, or it may not be believed:
        // the environment then rules, as it does for getsyscfg. Any other failure is local and
        // passing, and says nothing about the setting.
        if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR || errno == EACCES)
            return {syscfg_found::unreachable, std::getenv(name)};
        return {syscfg_found::no_answer, nullptr};
    }
    const int got = syscfg_recv(message.data(), syscfg_message_bytes - 1);
    // A failed or timed-out receive closes the client socket; an empty datagram does not.
    if (got <= 0 && client_fd < 0) return {syscfg_found::no_answer, nullptr};
    if (message[0] != '>') return {syscfg_found::not_set, nullptr};
    message[static_cast<std::size_t>(got)] = '\0';
    return {syscfg_found::value, message.data() + 1};
}

const char* get_syscfg(const char* format, ...) {
    std::array<char, syscfg_format_name_bytes> name{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(name.data(), name.size() - 1, format, args);
    va_end(args);
    return getsyscfg(name.data());
}

int setsyscfg(const char* name, const char* value) {
    message.fill('\0');
    int n = std::snprintf(message.data(), message.size(), "%s=%s", name, value);
    int length = n < syscfg_message_bytes ? n : syscfg_message_bytes - 1;
    switch (send_request(message.data(), length)) {
    case request_result::backing_off:
        return -1;
    case request_result::send_failed:
        return ::setenv(name, value, 1);
    case request_result::sent:
        break;
    }
    syscfg_recv(message.data(), syscfg_message_bytes);
    return std::strncmp(message.data(), syscfg_ok_text, syscfg_ok_length) == 0 ? 0 : -1;
}

int syscfg_enum(int (*callback)(void* user, const char* name, const char* value), void* user) {
    static constexpr char list_request[] = "%list";
    if (send_request(list_request, sizeof list_request - 1) != request_result::sent) return -1;
    bool stopped = false;
    int result = 0;
    for (;;) {
        int got = syscfg_recv(message.data(), syscfg_message_bytes - 1);
        if (got < 0) return -1;
        message[static_cast<std::size_t>(got)] = '\0';
        if (std::strcmp(message.data(), syscfg_ok_text) == 0) return result;
        if (message[0] != '>' || stopped) continue;
        char* name = message.data() + 1;
        char* equals = std::strchr(name, '=');
        if (equals == nullptr) {
            // The listing has failed, but its remaining datagrams are still on their way; read
            // them up to the end marker so that none of them answers a later request.
            result = -1;
            stopped = true;
            continue;
        }
        *equals = '\0';
        char* value = equals + 1;
        if (*value == '"') {
            ++value;
            char* close_quote = std::strchr(value, '"');
            if (close_quote != nullptr) *close_quote = '\0';
        }
        if (callback(user, name, value) != 0) stopped = true;
    }
}

// Each command is printed from a format with a doubled percent sign, so it goes out with one.
int syscfg_apply() {
    return command(std::snprintf(message.data(), message.size(), "%%apply"));
}
int syscfg_save() {
    return command(std::snprintf(message.data(), message.size(), "%%save"));
}
int syscfg_reset() {
    return command(std::snprintf(message.data(), message.size(), "%%reset"));
}
int syscfg_reload() {
    return command(std::snprintf(message.data(), message.size(), "%%reload"));
}

void syscfg_close() {
    close_client();
    backoff_active = false;
    backoff_until_ms = 0;
    store_distrusted = false;
}

syscfg_clock syscfg_set_clock(syscfg_clock clock) {
    syscfg_clock previous = backoff_clock;
    backoff_clock = clock != nullptr ? clock : steady_now_ms;
    return previous;
}
