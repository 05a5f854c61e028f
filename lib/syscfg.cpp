#include "syscfg.h"

#include <array>
#include <cerrno>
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
#include <time.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "net_utils.h"
#include "timer.h"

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
// Datagrams taken by one receive in the loop's turn on the client socket.
constexpr std::size_t syscfg_read_batch = 2;
constexpr int syscfg_eagain_retries = 5;
constexpr const char* syscfg_ok_text = "!OK";
constexpr std::size_t syscfg_ok_length = 3;

int client_fd = -1;
std::array<char, syscfg_message_bytes> message;

// Set when the loop watches the client socket and its last turn on it read until nothing was
// left, with no request sent since: nothing then waits that the loop would not have reported,
// and a request may go out without a drain. Anything that could leave a datagram behind (a
// send, a request that waits for its reply, another socket) clears it.
bool client_read_dry = false;

// The back-off window: after a reply timed out, requests before backoff_until_ms fail at once.
bool backoff_active = false;
int64_t backoff_until_ms = 0;

// Set while "/tmp/.syscfg-server" is there but not a socket that may be believed; the two
// changes of this state are logged, not every request it affects.
bool store_distrusted = false;

// When the store's path was last found to be a socket that may be believed, while the client
// socket stays open (loop_now_ms); -1 when no such look holds. Only root or the socket's owner
// can replace a file of theirs in a sticky directory, and the kept socket stays connected to
// the one it reached: the verdict holds for store_trust_cache_ms, so that the requests of one
// round (every channel's monitor poll) take one look between them.
int64_t store_trusted_at_ms = -1;
constexpr int64_t store_trust_cache_ms = 1000;

int64_t steady_now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The back-off, the reply deadline and the trust in the store's path are reckoned on the loop's
// clock, the one its timers run on: the reply timer and the deadline it guards then agree, a
// wake-up's work reads the clock once, and a test that steps the timers steps these too.
int64_t loop_now_ms() {
    timeval now{};
    timer_now(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / timer_usec_per_msec;
}

// Set by a send that found the store's queue full, cleared before each send.
bool last_send_full = false;

void unwatch_client();

void close_client() {
    client_read_dry = false;
    store_trusted_at_ms = -1;
    unwatch_client();
    if (client_fd >= 0) ::close(client_fd);
    client_fd = -1;
}

// Set when the socket was closed with a reply still owed to it. The store answers the name a
// request came from, so a socket bound under the same name again would take that late reply for
// the answer to its own first request: the next socket takes another name.
bool reply_owed_to_old_name = false;

void close_client_owed() {
    if (client_fd >= 0) reply_owed_to_old_name = true;
    close_client();
}

void start_backoff() {
    backoff_active = true;
    backoff_until_ms = loop_now_ms() + syscfg_backoff_ms;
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
        store_trusted_at_ms = loop_now_ms();
        if (store_distrusted) {
            store_distrusted = false;
            LOG("%s is the store's again: settings come from the store", syscfg_server_path);
        }
        return store_path::believed;
    }
    if (!store_distrusted) {
        store_distrusted = true;
        LOG_AT(log_severity::warning,
               "%s is not a socket of root or of this user: not asked, settings come from the "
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

// Whether a look at the store's path taken a moment ago still stands for the kept socket.
bool store_trust_fresh() {
    if (client_fd < 0 || store_trusted_at_ms < 0) return false;
    const int64_t age = loop_now_ms() - store_trusted_at_ms;
    return age >= 0 && age < store_trust_cache_ms;
}

bool backing_off() {
    if (!backoff_active) return false;
    if (loop_now_ms() < backoff_until_ms) return true;
    backoff_active = false;
    return false;
}

// A request inside the back-off window is not sent at all: a hung store would only queue it,
// and a write reported as failed must not take effect later.
// A store whose queue is full counts as one that does not answer: no value, and the back-off.
enum class request_result { sent, send_failed, backing_off };

void settle_requests();

request_result send_request(const char* text, int length) {
    // A request that waits here for its reply would take the reply of one sent without waiting.
    settle_requests();
    if (backing_off()) {
        close_client();
        return request_result::backing_off;
    }
    if (syscfg_send(text, length) > 0) return request_result::sent;
    if (!last_send_full) return request_result::send_failed;
    start_backoff();
    return request_result::backing_off;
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
    int fd = -1;
    if (reply_owed_to_old_name) {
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
        if (!reply_owed_to_old_name)
            LOG("client name %s is taken: binding %s", name.data() + 1, other.data() + 1);
        fd = unix_bind(other.data());
    }
    if (fd < 0) return -1;
    reply_owed_to_old_name = false;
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
    if (!client_read_dry) drain_client();
    client_read_dry = false;
    // Never blocking here: a store that stopped reading fills its queue, and a blocking send
    // would then hold the loop for good. MSG_WAITALL means nothing on a datagram send.
    ssize_t n = -1;
    for (int attempt = 0; attempt <= syscfg_eagain_retries; ++attempt) {
        n = ::send(client_fd, text, static_cast<std::size_t>(length), MSG_WAITALL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    }
    if (n > 0) return static_cast<int>(n);
    // A store whose queue stays full is there but not answering; it is not the absent store
    // whose settings come from the environment.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        last_send_full = true;
        return -1;
    }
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
    last_send_full = false;
    if (!store_trust_fresh() && !store_path_believed()) {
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
    if (n == -2) start_backoff();
    close_client_owed();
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

// ---- Requests that do not wait ----

namespace {

// A request not yet sent: its text and what its answer is handed to.
struct ask_record {
    std::array<char, syscfg_name_request_bytes> text; // "?" and the name, NUL-ended
    int length;
    syscfg_answer answer;                 // null for a request of syscfg_ask_reading
    syscfg_reading_answer reading_answer; // null for a request of syscfg_ask
    void* user;
};

// Requests wait here in order; one at a time is out at the store. The store's replies carry
// nothing that names their request, so only one outstanding request can be matched for sure,
// and a store that reads slowly never sees its queue fill from this client.
std::array<ask_record, syscfg_ask_capacity> ask_queue;
std::size_t ask_head = 0;
std::size_t ask_count = 0;

// The request out at the store: waiting for its reply, or expired (already answered "no value")
// and still owed its reply, which is then the late one.
enum class flight_state { none, waiting, expired };
flight_state flight = flight_state::none;
ask_record flying{};
int64_t flight_deadline_ms = 0; // on the loop's clock
timer* reply_timer = nullptr;
int watched_client_fd = -1;
syscfg_counts counts{};
// Set while answers are handed out, so that an answer's own request does not nest a second
// round of sending inside the first.
bool pumping = false;

void on_client_readable(void*, int events, int fd);
void on_reply_timeout(void*);

void unwatch() {
    client_read_dry = false;
    if (watched_client_fd < 0) return;
    (void)unregister_sock(watched_client_fd, &ask_queue, on_client_readable);
    watched_client_fd = -1;
}

// The timer only wakes the loop; woken before the deadline (the clock stepped back, or a reading
// older than the deadline's), it waits again for what is left.
void arm_reply_timer() {
    if (reply_timer == nullptr) {
        reply_timer =
            _create_timer(syscfg_reply_wait_ms, nullptr, on_reply_timeout, "syscfg_reply_timeout");
        if (reply_timer == nullptr) {
            LOG_SYSERR();
            return;
        }
    }
    const int64_t left = flight_deadline_ms - loop_now_ms();
    timer_set_interval(reply_timer, static_cast<uint32_t>(left > 0 ? left : 1));
    if (start_timer(reply_timer, 1) < 0) LOG_FAIL();
}

void pop_front(ask_record& out) {
    out = ask_queue[ask_head];
    ask_head = (ask_head + 1) % ask_queue.size();
    --ask_count;
}

// What became of a request: its reading, as syscfg_reading_answer is told it; syscfg_ask's
// answer gets the value alone.
void hand_out(const ask_record& r, syscfg_found found, const char* value) {
    if (r.reading_answer != nullptr) {
        r.reading_answer(r.user, syscfg_reading{found, value});
        return;
    }
    r.answer(r.user, value);
}

void hand_out(const ask_record& r, const char* value) {
    hand_out(r, value != nullptr ? syscfg_found::value : syscfg_found::no_answer, value);
}

// Sends what waits, one request at a time; answers at once what cannot go out.
void pump() {
    if (pumping) return;
    pumping = true;
    while (ask_count > 0 && flight != flight_state::waiting) {
        ask_record r{};
        if (backing_off()) {
            pop_front(r);
            ++counts.unanswered;
            hand_out(r, nullptr);
            continue;
        }
        if (flight == flight_state::expired) {
            // The late reply never came within the back-off; whatever may still come in is
            // read and dropped before the next request goes out.
            flight = flight_state::none;
            if (client_fd >= 0) drain_client();
        }
        pop_front(r);
        if (syscfg_send(r.text.data(), r.length) > 0) {
            if (client_fd != watched_client_fd) {
                unwatch();
                if (register_sock(client_fd, POLLIN, &ask_queue, on_client_readable) >= 0)
                    watched_client_fd = client_fd;
                else
                    LOG_FAIL();
            }
            flying = r;
            flight = flight_state::waiting;
            flight_deadline_ms = loop_now_ms() + syscfg_reply_wait_ms;
            arm_reply_timer();
            break;
        }
        if (last_send_full) {
            start_backoff();
            ++counts.unanswered;
            hand_out(r, nullptr);
            continue;
        }
        // The store is not there: the environment answers, as for a request that waits.
        hand_out(r, syscfg_found::unreachable, std::getenv(r.text.data() + 1));
    }
    pumping = false;
}

// The reply of the request out at the store, or the late reply of one that expired.
void take_reply(char* reply, int length) {
    if (flight == flight_state::none) {
        ++counts.stray;
        return;
    }
    if (reply_timer != nullptr) (void)stop_timer(reply_timer);
    const bool late = flight == flight_state::expired;
    flight = flight_state::none;
    if (late) {
        ++counts.late;
        start_backoff();
        return;
    }
    ++counts.answered;
    reply[length] = '\0';
    if (reply[0] == '>')
        hand_out(flying, syscfg_found::value, reply + 1);
    else
        hand_out(flying, syscfg_found::not_set, nullptr);
}

void on_client_readable(void*, int events, int fd) {
    // Several datagrams a call: a call that returns fewer than it could take found the socket
    // dry, which spares the further call that would only say so. Only the bytes received are
    // read, so the buffers are not cleared.
    std::array<std::array<char, syscfg_message_bytes>, syscfg_read_batch> replies;
    std::array<iovec, syscfg_read_batch> parts;
    std::array<mmsghdr, syscfg_read_batch> batch{};
    for (std::size_t i = 0; i < syscfg_read_batch; ++i) {
        parts[i].iov_base = replies[i].data();
        parts[i].iov_len = replies[i].size() - 1;
        batch[i].msg_hdr.msg_iov = &parts[i];
        batch[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        if (fd != client_fd) return; // closed by an answer's own work
        const int got = ::recvmmsg(fd, batch.data(), syscfg_read_batch, MSG_DONTWAIT, nullptr);
        if (got > 0) {
            for (int i = 0; i < got; ++i) {
                if (fd != client_fd) return;
                take_reply(replies[static_cast<std::size_t>(i)].data(),
                           static_cast<int>(batch[static_cast<std::size_t>(i)].msg_len));
            }
            if (static_cast<std::size_t>(got) == syscfg_read_batch) continue;
            if (fd != client_fd) return;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            events |= POLLERR;
        }
        if ((events & POLLERR) == 0) {
            // Read dry; whatever comes later wakes the loop and is read here first. With a
            // request out (one that an answer sent from here), its reply is still to come.
            client_read_dry = fd == watched_client_fd && flight != flight_state::waiting;
            break;
        }
        // A failed receive closes the socket, as for a request that waits; its request has no
        // value.
        close_client_owed();
        if (flight == flight_state::waiting) {
            flight = flight_state::none;
            if (reply_timer != nullptr) (void)stop_timer(reply_timer);
            ++counts.unanswered;
            hand_out(flying, nullptr);
        } else {
            flight = flight_state::none;
        }
        break;
    }
    pump();
}

void on_reply_timeout(void*) {
    if (flight != flight_state::waiting) return;
    if (loop_now_ms() < flight_deadline_ms) {
        arm_reply_timer();
        return;
    }
    flight = flight_state::expired;
    start_backoff();
    ++counts.unanswered;
    hand_out(flying, nullptr);
    pump();
}

// A request that waits for its reply takes the socket for itself: what is out or queued here is
// answered "no value" first.
void settle_requests() {
    if (flight == flight_state::none && ask_count == 0) return;
    if (reply_timer != nullptr) (void)stop_timer(reply_timer);
    const bool was_waiting = flight == flight_state::waiting;
    flight = flight_state::none;
    if (client_fd >= 0) drain_client();
    if (was_waiting) {
        ++counts.unanswered;
        hand_out(flying, nullptr);
    }
    while (ask_count > 0) {
        ask_record r{};
        pop_front(r);
        ++counts.unanswered;
        hand_out(r, nullptr);
    }
}

void unwatch_client() {
    unwatch();
}

} // namespace

namespace {

int ask(const char* name, syscfg_answer answer, syscfg_reading_answer reading_answer, void* user) {
    if (ask_count == ask_queue.size()) {
        ++counts.unanswered;
        if (reading_answer != nullptr)
            reading_answer(user, syscfg_reading{syscfg_found::no_answer, nullptr});
        else
            answer(user, nullptr);
        return -1;
    }
    ask_record& r = ask_queue[(ask_head + ask_count) % ask_queue.size()];
    r.text.fill('\0');
    const int n = std::snprintf(r.text.data(), r.text.size(), "?%s", name);
    r.length = n < syscfg_name_request_bytes ? n : syscfg_name_request_bytes - 1;
    r.answer = answer;
    r.reading_answer = reading_answer;
    r.user = user;
    ++ask_count;
    pump();
    return 0;
}

} // namespace

int syscfg_ask(const char* name, syscfg_answer answer, void* user) {
    return ask(name, answer, nullptr, user);
}

int syscfg_ask_reading(const char* name, syscfg_reading_answer answer, void* user) {
    return ask(name, nullptr, answer, user);
}

syscfg_counts syscfg_ask_counts() {
    return counts;
}

bool syscfg_ask_busy() {
    return flight == flight_state::waiting || ask_count > 0;
}

void syscfg_close() {
    if (reply_timer != nullptr) {
        destroy_timer(reply_timer);
        reply_timer = nullptr;
    }
    flight = flight_state::none;
    ask_head = 0;
    ask_count = 0;
    counts = syscfg_counts{};
    close_client();
    reply_owed_to_old_name = false;
    backoff_active = false;
    backoff_until_ms = 0;
    store_distrusted = false;
}
