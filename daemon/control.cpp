#include "control.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "mmon.h"
#include "reload.h"
#include "rundir.h"
#include "status.h"
#include "timer.h"

namespace {

constexpr mode_t rundir_mode = 0700;
constexpr mode_t owner_only_umask = 0177;
constexpr int listen_backlog = 8;
constexpr const char* json_flag = "--json";
// After a failed accept (no descriptor left, say) the listener is left unwatched this long: the
// connection stays queued and the socket readable, and watched, it would spin the loop.
constexpr uint32_t accept_pause_ms = 1000;
// At most one line per this long about failed accepts and clients that left early.
constexpr int64_t control_line_interval_usec = 60 * 1000000LL;

// One connected client: its request as it comes, then its answer as it leaves.
struct control_client {
    int fd;                                          // -1: the slot is free
    timer* deadline;                                 // control_client_deadline_ms from accept
    std::array<char, control_request_bytes> request; // received so far
    std::size_t request_len;
    char* answer; // owned, null until the request is complete
    std::size_t answer_len;
    std::size_t answer_sent;
    bool reload_asked; // its reload started, the answer waits for the summary
    bool reload_done;
};

int listen_fd = -1;
timer* accept_pause = nullptr;
bool listener_watched = false;
// What went wrong since the last line about it, and when that line was written.
uint64_t failed_accepts = 0;
int last_accept_error = 0;
uint64_t failed_io = 0;
int last_io_error = 0;
uint64_t early_leaves = 0;
bool line_written = false;
timeval last_line{};
std::array<control_client, control_max_clients> clients{};
// Static storage starts the slots with fd 0, which reads as a busy slot holding standard input.
// Until control_open has set them to -1 and raised this flag, the table must not be searched or
// dropped.
bool clients_ready = false;
// The bound path, kept so that control_close removes the same file even if the run directory's
// path were to read differently by then.
std::array<char, sizeof(sockaddr_un{}.sun_path)> socket_path{};

void client_callback(void* obj, int events, int fd);
void listen_callback(void*, int events, int fd);

// What went wrong with a client or the listener, for report_troubles.
enum class trouble { failed_accept, early_leave, failed_send_or_receive };

// Counts the trouble, and writes the counts since the last line in one line, at most once per
// control_line_interval_usec.
void report_troubles(trouble what, int error) {
    switch (what) {
    case trouble::failed_accept:
        ++failed_accepts;
        last_accept_error = error;
        break;
    case trouble::early_leave:
        ++early_leaves;
        break;
    case trouble::failed_send_or_receive:
        ++failed_io;
        last_io_error = error;
        break;
    }
    timeval now{};
    timer_now(&now);
    if (line_written && -timer_usec_until(&last_line) < control_line_interval_usec) return;
    line_written = true;
    last_line = now;
    if (failed_accepts != 0) {
        LOG("control socket: accept4 failed %llu times (last: %s); connections wait %u ms each "
            "time",
            static_cast<unsigned long long>(failed_accepts), std::strerror(last_accept_error),
            static_cast<unsigned>(accept_pause_ms));
    }
    if (failed_io != 0)
        LOG("control socket: %llu clients dropped unanswered after a failed send or receive "
            "(last: %s)",
            static_cast<unsigned long long>(failed_io), std::strerror(last_io_error));
    if (early_leaves != 0)
        LOG("control socket: %llu clients left before their answer",
            static_cast<unsigned long long>(early_leaves));
    failed_accepts = 0;
    failed_io = 0;
    early_leaves = 0;
}

// A client whose send or receive failed: one that went away, or a failure of the daemon's.
void count_client_failure(int error) {
    const bool left = error == ECONNRESET || error == EPIPE || error == ENOTCONN;
    report_troubles(left ? trouble::early_leave : trouble::failed_send_or_receive, error);
}

void watch_listener(bool wanted) {
    if (listen_fd < 0 || wanted == listener_watched) return;
    if (wanted) {
        listener_watched = register_sock(listen_fd, POLLIN, nullptr, listen_callback) >= 0;
        if (!listener_watched) LOG("control socket: cannot watch it again: connections wait");
    } else {
        (void)unregister_sock(listen_fd, nullptr, listen_callback);
        listener_watched = false;
    }
}

void accept_pause_over(void*) {
    watch_listener(true);
}

void drop_client(control_client* cl) {
    if (cl->fd < 0) return;
    (void)unregister_sock(cl->fd, cl, client_callback);
    ::close(cl->fd);
    cl->fd = -1;
    if (cl->deadline != nullptr) stop_timer(cl->deadline);
    std::free(cl->answer);
    cl->answer = nullptr;
    cl->answer_len = cl->answer_sent = cl->request_len = 0;
    if (cl->reload_asked && !cl->reload_done) reload_forget(cl);
    cl->reload_asked = cl->reload_done = false;
}

// Writes what the socket takes now; drops the client once all is out or the write failed.
void send_answer(control_client* cl) {
    while (cl->answer_sent < cl->answer_len) {
        const ssize_t n = ::send(cl->fd, cl->answer + cl->answer_sent,
                                 cl->answer_len - cl->answer_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            count_client_failure(n < 0 ? errno : EPIPE);
            break;
        }
        cl->answer_sent += static_cast<std::size_t>(n);
    }
    drop_client(cl);
}

void answer_request(control_client* cl);

// The reload asked for by the client is done: its summary is the answer.
void reload_answered(void* obj) {
    auto* cl = static_cast<control_client*>(obj);
    if (cl->fd < 0) return;
    cl->reload_done = true;
    answer_request(cl);
}

void answer_request(control_client* cl) {
    cl->request[cl->request_len < cl->request.size() ? cl->request_len : cl->request.size() - 1] =
        '\0';
    if (char* end = std::strchr(cl->request.data(), '\n'); end != nullptr) *end = '\0';
    // A reload reads the store without waiting: the answer goes once its summary is there.
    if (std::strcmp(cl->request.data(), "reload") == 0 && !cl->reload_done) {
        if (cl->reload_asked) return;
        cl->reload_asked = true;
        (void)unregister_sock(cl->fd, cl, client_callback);
        if (reload_start(reload_answered, cl) != 0) {
            LOG("control socket: too many reloads wait; the client is turned away");
            drop_client(cl);
        }
        return;
    }
    cl->answer = control_answer(cl->request.data(), &cl->answer_len);
    if (cl->answer == nullptr) {
        LOG_SYSERR();
        drop_client(cl);
        return;
    }
    // The answer goes when the socket is writable; nothing more is read.
    if (register_sock(cl->fd, POLLOUT, cl, client_callback) < 0) {
        LOG_FAIL();
        drop_client(cl);
        return;
    }
    send_answer(cl);
}

void client_callback(void* obj, int events, int fd) {
    auto* cl = static_cast<control_client*>(obj);
    if (cl->fd != fd) return;
    if (cl->answer != nullptr) {
        if ((events & (POLLOUT | POLLERR)) != 0) send_answer(cl);
        return;
    }
    if ((events & (POLLIN | POLLERR)) == 0) return;
    const std::size_t room = cl->request.size() - 1 - cl->request_len;
    const ssize_t n = ::recv(fd, cl->request.data() + cl->request_len, room, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        // The client closed its side: a request without its line feed still counts.
        if (n == 0 && cl->request_len > 0) {
            answer_request(cl);
            return;
        }
        if (n == 0)
            report_troubles(trouble::early_leave, 0);
        else
            count_client_failure(errno);
        drop_client(cl);
        return;
    }
    cl->request_len += static_cast<std::size_t>(n);
    if (std::memchr(cl->request.data(), '\n', cl->request_len) != nullptr ||
        cl->request_len + 1 >= cl->request.size())
        answer_request(cl);
}

// Ends the connection in whichever phase it is, with a half-read request or a half-sent answer.
void deadline_passed(void* obj) {
    auto* cl = static_cast<control_client*>(obj);
    stop_timer(cl->deadline);
    drop_client(cl);
}

void listen_callback(void*, int events, int fd) {
    if ((events & POLLIN) == 0) return;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return;
        // A client that left before it was taken is no failure of the daemon's.
        if (error == ECONNABORTED || error == EPROTO) {
            report_troubles(trouble::early_leave, error);
            return;
        }
        // EMFILE, ENFILE, ENOBUFS, ENOMEM: the connection stays queued, and the listener is let
        // be for a while rather than found readable on every pass.
        report_troubles(trouble::failed_accept, error);
        if (accept_pause == nullptr)
            accept_pause =
                _create_timer(accept_pause_ms, nullptr, accept_pause_over, "control_accept_pause");
        if (accept_pause != nullptr && start_timer(accept_pause, 1) == 0) watch_listener(false);
        return;
    }
    control_client* slot = nullptr;
    for (control_client& cl : clients) {
        if (cl.fd < 0) {
            slot = &cl;
            break;
        }
    }
    // With every slot busy, say with clients that do not read, a new one is turned away rather
    // than made to wait; the busy ones go at their deadlines.
    if (slot == nullptr) {
        ::close(conn);
        return;
    }
    if (slot->deadline == nullptr) {
        slot->deadline =
            _create_timer(control_client_deadline_ms, slot, deadline_passed, "control_deadline");
        if (slot->deadline == nullptr) {
            LOG_SYSERR();
            ::close(conn);
            return;
        }
    }
    slot->fd = conn;
    slot->request_len = 0;
    if (register_sock(conn, POLLIN, slot, client_callback) < 0) {
        LOG_FAIL();
        ::close(conn);
        slot->fd = -1;
        return;
    }
    (void)start_timer(slot->deadline, -1);
}

// The run directory, made when it is missing. Its other checks belong to the start-up.
bool ensure_rundir(const char* dir) {
    // Anything already at that path counts as present; if it is not a directory, the bind in
    // control_open fails and reports it.
    if (::mkdir(dir, rundir_mode) == 0 || errno == EEXIST) return true;
    LOG("cannot create %s: %m", dir);
    return false;
}

// A channel as the operator names it: its number, or its id as the log writes it ("701" or
// "cli701"). The number, or -1 when the word is neither.
long channel_word(const char* word) {
    if (std::strncmp(word, "cli", 3) == 0) word += 3;
    if (*word < '0' || *word > '9') return -1;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(word, &end, 10);
    if (*end != '\0' || errno != 0 || n < 1 || n > INT32_MAX) return -1;
    return n;
}

// The channel of this number or, since the two never meet for a KIV_ID above 0, of this id.
const cli* find_named(int n) {
    const cli* c = cli_find_channel(n);
    return c != nullptr ? c : cli_find_id(n);
}

// Request words: "status", then optionally a channel (number or id) and "json".
struct request_words {
    bool valid = false;
    bool json = false;
    bool table = false;  // the 80-column view
    bool legend = false; // and its legend
    int channel = 0;     // 0: all channels
};

request_words parse_request(const char* request) {
    request_words r;
    std::array<char, control_request_bytes> copy;
    std::snprintf(copy.data(), copy.size(), "%s", request);
    char* save = nullptr;
    const char* word = ::strtok_r(copy.data(), " \t\r", &save);
    if (word == nullptr || std::strcmp(word, "status") != 0) return r;
    r.valid = true;
    while ((word = ::strtok_r(nullptr, " \t\r", &save)) != nullptr) {
        if (std::strcmp(word, "json") == 0) {
            r.json = true;
            continue;
        }
        if (std::strcmp(word, "table") == 0) {
            r.table = true;
            continue;
        }
        if (std::strcmp(word, "legend") == 0) {
            r.legend = true;
            continue;
        }
        const long n = channel_word(word);
        if (n < 1 || r.channel != 0) {
            r.valid = false;
            return r;
        }
        r.channel = static_cast<int>(n);
    }
    return r;
}

// The answer as it is put together, in one buffer sized for the longest it can be.
struct answer_text {
    char* text;
    std::size_t len;
    std::size_t cap;
    bool json;
    bool table;
    bool first = true;
    // Read once per answer, so that the lines of one answer are reckoned against the same moment.
    timeval now;
};

// Appends n bytes of bytes; the caller sized the buffer for everything it appends.
void add_text(answer_text* out, const char* bytes, std::size_t n) {
    // A last guard that keeps len within cap: with cap 100 and len 98, a 5-byte piece is cut to 2,
    // and the terminator still lands inside the allocation.
    if (n > out->cap - out->len) n = out->cap - out->len;
    std::memcpy(out->text + out->len, bytes, n);
    out->len += n;
    out->text[out->len] = '\0';
}

void add_text(answer_text* out, const char* text) {
    add_text(out, text, std::strlen(text));
}

void add_channel(const cli* c, void* arg) {
    auto* out = static_cast<answer_text*>(arg);
    std::array<char, status_line_bytes> line;
    const cli_status st = cli_status_checked(c, out->now);
    const std::size_t n =
        out->table ? status_row(st, line.data(), line.size())
                   : status_format(st, out->json ? status_form::json : status_form::all_fields,
                                   line.data(), line.size());
    if (out->json && !out->first) add_text(out, ",");
    out->first = false;
    add_text(out, line.data(), n);
    // The JSON object is one line, ended after the channel array.
    if (!out->json) add_text(out, "\n");
}

// The first of two passes over the channels: it gives the count that sizes the buffer which
// add_channel then fills.
void count_channel(const cli* /*c*/, void* arg) {
    ++*static_cast<std::size_t*>(arg);
}

void count_up(const cli* c, void* arg) {
    if (cli_state(c) == channel_state::up) ++*static_cast<std::size_t*>(arg);
}

const char* daemon_version = "unknown";
timeval opened_at{};

// The daemon-wide line above the channels: in the long form key=value like theirs, in the
// table a sentence, in JSON the object's own fields before the channel array.
void add_header(answer_text* out) {
    std::size_t total = 0;
    std::size_t up = 0;
    cli_for_each(count_channel, &total);
    cli_for_each(count_up, &up);
    timeval age{};
    tvsub(&out->now, &opened_at, &age);
    const auto uptime = static_cast<long long>(age.tv_sec);
    const unsigned timeout_s = mmon_option_interval_ms() / 1000U;
    const char* level = log_severity_name(log_max_severity);
    const char* store = mmon_store_state();
    std::array<char, control_header_bytes> text;
    if (out->json) {
        std::snprintf(text.data(), text.size(),
                      "{\"version\":\"%s\",\"uptime\":%lld,\"log\":\"%s\",\"timeout\":%u,"
                      "\"store\":\"%s\",\"channels_up\":%zu,\"channels_total\":%zu,"
                      "\"channels\":[",
                      daemon_version, uptime, level, timeout_s, store, up, total);
    } else if (out->table) {
        std::array<char, 8> shown;
        status_age(uptime, shown.data(), shown.size());
        std::snprintf(text.data(), text.size(),
                      "kiv_module %s, up %s, log %s, timeout %us, store %s: %zu of %zu up\n%s\n",
                      daemon_version, shown.data(), level, timeout_s, store, up, total,
                      status_table_head);
    } else {
        std::snprintf(text.data(), text.size(),
                      "daemon version=%s uptime=%lld log=%s timeout=%u store=%s channels=%zu "
                      "up=%zu\n",
                      daemon_version, uptime, level, timeout_s, store, total, up);
    }
    add_text(out, text.data());
}

// The query's side ----------------------------------------------------------------------------

// Connects fd to "dir/name": true, or false with the reason in *error.
[[nodiscard]] bool connect_path(int fd, const char* dir, const char* name, int* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t dir_len = std::strlen(dir);
    const std::size_t name_len = std::strlen(name);
    // Leaves room for the terminating zero that the cleared addr supplies. With Linux's 108-byte
    // sun_path and the 7 letters of "control", a directory of 99 characters fits (99 + 1 + 7 =
    // 107) and one of 100 does not.
    if (dir_len + 1 + name_len >= sizeof addr.sun_path) {
        *error = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, dir, dir_len);
    addr.sun_path[dir_len] = '/';
    std::memcpy(addr.sun_path + dir_len + 1, name, name_len);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    *error = errno;
    return false;
}

// Whether the daemon that fd is connected to may be believed: the socket's owner (who listened
// on it) must be root or this user, and the directory it lies in must be a directory of that
// owner's that nobody else may write to, or another user could have put a socket of its own in
// the daemon's place. Null when it may, else why not, into `why`.
const char* untrusted_peer(int fd, const char* dir, char* why, std::size_t size) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        std::snprintf(why, size, "its owner cannot be told: %s", std::strerror(errno));
        return why;
    }
    if (peer.uid != 0 && peer.uid != ::getuid()) {
        std::snprintf(why, size, "its owner is uid %u, neither root nor this user",
                      static_cast<unsigned>(peer.uid));
        return why;
    }
    struct stat st {};
    if (::lstat(dir, &st) != 0) {
        std::snprintf(why, size, "%s: %s", dir, std::strerror(errno));
        return why;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != peer.uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(why, size, "%s is not a directory that only uid %u may write to", dir,
                      static_cast<unsigned>(peer.uid));
        return why;
    }
    return nullptr;
}

// Uses the monotonic clock so that setting the system time cannot stretch or cut short a wait.
int64_t monotonic_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void control_set_version(const char* version) {
    daemon_version = version;
}

int control_open() {
    if (listen_fd >= 0) return 0;
    timer_now(&opened_at);
    if (!clients_ready) {
        for (control_client& cl : clients)
            cl.fd = -1;
        clients_ready = true;
    }
    const char* dir = rundir_path();
    if (!ensure_rundir(dir)) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int formed =
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir, control_socket_name);
    if (formed < 0 || static_cast<std::size_t>(formed) >= sizeof addr.sun_path) {
        LOG("control socket not made: %s/%s is too long a path", dir, control_socket_name);
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_SYSERR();
        return -1;
    }
    // Only one daemon runs (its lock says so), so a socket found here is an earlier one's.
    struct stat st;
    if (::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) (void)::unlink(addr.sun_path);
    const mode_t saved_umask = ::umask(owner_only_umask);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int bind_errno = errno;
    ::umask(saved_umask);
    // The umask gave the socket its mode as bind made it: a chmod by path afterwards could
    // follow whatever stood at that path by then.
    if (bound != 0 || ::listen(fd, listen_backlog) != 0) {
        errno = bound != 0 ? bind_errno : errno;
        LOG("control socket %s not made: %m", addr.sun_path);
        ::close(fd);
        return -1;
    }
    if (register_sock(fd, POLLIN, nullptr, listen_callback) < 0) {
        LOG_FAIL();
        ::close(fd);
        (void)::unlink(addr.sun_path);
        return -1;
    }
    listen_fd = fd;
    listener_watched = true;
    std::memcpy(socket_path.data(), addr.sun_path, socket_path.size());
    LOG("control socket %s", addr.sun_path);
    return 0;
}

void control_close() {
    for (control_client& cl : clients) {
        if (!clients_ready) break;
        drop_client(&cl);
        if (cl.deadline != nullptr) {
            destroy_timer(cl.deadline);
            cl.deadline = nullptr;
        }
    }
    if (accept_pause != nullptr) {
        destroy_timer(accept_pause);
        accept_pause = nullptr;
    }
    if (listen_fd < 0) return;
    (void)unregister_sock(listen_fd, nullptr, listen_callback);
    listener_watched = false;
    ::close(listen_fd);
    listen_fd = -1;
    (void)::unlink(socket_path.data());
}

char* control_answer(const char* request, std::size_t* length) {
    const request_words r = parse_request(request);
    answer_text out{};
    out.json = r.json;
    out.table = r.table && !r.json;
    timer_now(&out.now);
    // The reload itself was started by the caller and is done (reload_start).
    const bool reload = std::strcmp(request, "reload") == 0;
    // The longest answer: the words around the lines, the reload's summary, and one status line
    // with its separator and line feed per channel.
    const std::size_t frame_bytes = 96 + control_header_bytes + std::strlen(status_table_legend);
    std::size_t channels = 0;
    if (r.valid && r.channel == 0) cli_for_each(count_channel, &channels);
    if (r.valid && r.channel != 0) channels = 1;
    out.cap =
        frame_bytes +
        (reload ? std::strlen(reload_last_summary()) + std::strlen(reload_last_errors()) : 0) +
        channels * (status_line_bytes + 2);
    out.text = static_cast<char*>(std::malloc(out.cap + 1));
    if (out.text == nullptr) return nullptr;
    out.text[0] = '\0';
    if (reload) {
        // "BAD": the reload ran, but lines of the option files were passed over.
        const char* errors = reload_last_errors();
        add_text(&out, *errors != '\0' ? "BAD\n" : "OK\n");
        add_text(&out, reload_last_summary());
        add_text(&out, "\n");
        add_text(&out, errors);
    } else if (!r.valid) {
        add_text(&out, "ERR unknown request; try: status [CHANNEL] [json|table [legend]], or "
                       "reload\n");
    } else {
        const cli* one = r.channel != 0 ? find_named(r.channel) : nullptr;
        if (r.channel != 0 && one == nullptr) {
            std::array<char, 96> text;
            std::snprintf(text.data(), text.size(),
                          "ERR no channel %d: neither a channel number nor an id\n", r.channel);
            add_text(&out, text.data());
        } else {
            add_text(&out, "OK\n");
            // A channel asked for alone gives its line alone, as scripts read it.
            if (one == nullptr || out.json || out.table) add_header(&out);
            if (one != nullptr)
                add_channel(one, &out);
            else
                cli_for_each(add_channel, &out);
            if (out.json) add_text(&out, "]}\n");
            if (out.table && r.legend) add_text(&out, status_table_legend);
        }
    }
    *length = out.len;
    return out.text;
}

namespace {

// Sends request (request_len bytes, line feed included), reads the answer and prints it: the
// exit status.
int exchange(const char* request, std::size_t request_len) {
    const char* dir = rundir_path();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::fprintf(stderr, "kiv_module: socket: %s\n", std::strerror(errno));
        return control_exit_not_running;
    }
    int error = 0;
    if (!connect_path(fd, dir, control_socket_name, &error)) {
        ::close(fd);
        // A socket that this user may not reach (the run directory is the daemon user's alone)
        // says nothing about whether the daemon runs.
        if (error == EACCES || error == EPERM) {
            std::fprintf(stderr, "kiv_module: cannot ask the daemon (%s/%s: %s)\n", dir,
                         control_socket_name, std::strerror(error));
            return control_exit_no_answer;
        }
        std::fprintf(stderr, "kiv_module: no daemon is running (%s/%s: %s)\n", dir,
                     control_socket_name, std::strerror(error));
        return control_exit_not_running;
    }
    std::array<char, 160> why;
    if (untrusted_peer(fd, dir, why.data(), why.size()) != nullptr) {
        ::close(fd);
        std::fprintf(stderr, "kiv_module: %s/%s is not believed: %s\n", dir, control_socket_name,
                     why.data());
        return control_exit_no_answer;
    }
    const int64_t deadline = monotonic_ms() + control_client_deadline_ms;
    // The answer so far, NUL-ended; it grows in steps of the receive buffer.
    char* answer = nullptr;
    std::size_t answer_len = 0;
    bool complete = false;
    bool no_memory = false;
    std::size_t written = 0;
    std::array<char, 4096> buf;
    while (!complete) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        pollfd p{fd, static_cast<short>(written < request_len ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (written < request_len) {
            const ssize_t n =
                ::send(fd, request + written, request_len - written, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) break;
            written += static_cast<std::size_t>(n);
            continue;
        }
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        auto* grown =
            static_cast<char*>(std::realloc(answer, answer_len + static_cast<std::size_t>(n) + 1));
        if (grown == nullptr) {
            no_memory = true;
            break;
        }
        answer = grown;
        std::memcpy(answer + answer_len, buf.data(), static_cast<std::size_t>(n));
        answer_len += static_cast<std::size_t>(n);
        answer[answer_len] = '\0';
    }
    ::close(fd);
    if (no_memory) {
        std::free(answer);
        std::fprintf(stderr, "kiv_module: no memory for the daemon's answer\n");
        return control_exit_no_answer;
    }
    if (complete && answer_len == 0) {
        // Every slot was taken (clients that do not read, say) and the daemon turned this one
        // away rather than let it wait.
        std::fprintf(stderr,
                     "kiv_module: the daemon closed the connection unanswered (busy) (%s/%s)\n",
                     dir, control_socket_name);
        std::free(answer);
        return control_exit_no_answer;
    }
    if (!complete) {
        std::fprintf(stderr, "kiv_module: the daemon did not answer within %u s (%s/%s)\n",
                     static_cast<unsigned>(control_client_deadline_ms / 1000), dir,
                     control_socket_name);
        std::free(answer);
        return control_exit_no_answer;
    }
    if (std::strncmp(answer, "OK\n", 3) == 0 && answer_len >= 3) {
        std::fputs(answer + 3, stdout);
        std::free(answer);
        return 0;
    }
    if (std::strncmp(answer, "BAD\n", 4) == 0 && answer_len >= 4) {
        // The summary as for a clean reload, then each error, naming its file and line.
        char* errors = std::strchr(answer + 4, '\n');
        if (errors != nullptr) *errors++ = '\0';
        std::printf("%s\n", answer + 4);
        std::fflush(stdout);
        for (char* line = errors; line != nullptr && *line != '\0';) {
            char* next = std::strchr(line, '\n');
            if (next != nullptr) *next++ = '\0';
            std::fprintf(stderr, "kiv_module: %s\n", line);
            line = next;
        }
        std::free(answer);
        return control_exit_reload_errors;
    }
    const std::size_t skip = answer_len >= 4 && std::strncmp(answer, "ERR ", 4) == 0 ? 4 : 0;
    std::fprintf(stderr, "kiv_module: %s%s", answer + skip,
                 answer[answer_len - 1] != '\n' ? "\n" : "");
    std::free(answer);
    return control_exit_no_channel;
}

} // namespace

int control_query(int argc, char** argv) {
    // "status", then at most " table legend" or " " and ten digits per argument.
    constexpr std::size_t word_bytes = 14;
    const std::size_t size = sizeof "status" + word_bytes * static_cast<std::size_t>(argc);
    char* request = static_cast<char*>(std::malloc(size));
    if (request == nullptr) {
        std::fprintf(stderr, "kiv_module: %s\n", std::strerror(errno));
        return control_exit_no_answer;
    }
    std::size_t len = static_cast<std::size_t>(std::snprintf(request, size, "status"));
    bool channel_given = false;
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, json_flag) == 0) {
            len += static_cast<std::size_t>(std::snprintf(request + len, size - len, " json"));
            continue;
        }
        if (std::strcmp(arg, "--table") == 0) {
            len += static_cast<std::size_t>(std::snprintf(request + len, size - len, " table"));
            continue;
        }
        if (std::strcmp(arg, "-v") == 0) {
            len +=
                static_cast<std::size_t>(std::snprintf(request + len, size - len, " table legend"));
            continue;
        }
        const long n = channel_word(arg);
        if (channel_given || n < 1) {
            std::fprintf(stderr, "kiv_module: --status takes [CHANNEL|ID] [--json], not \"%s\"\n",
                         arg);
            std::free(request);
            return control_exit_no_channel;
        }
        channel_given = true;
        len += static_cast<std::size_t>(std::snprintf(request + len, size - len, " %ld", n));
    }
    const int status = control_exchange(request);
    std::free(request);
    return status;
}

int control_reload() {
    return control_exchange("reload");
}

int control_exchange(const char* request_line) {
    // The request with its line feed.
    const std::size_t request_len = std::strlen(request_line) + 1;
    // One byte more for snprintf's terminator, which is not sent: "reload" gives a request_len of
    // 7 and an allocation of 8.
    char* request = static_cast<char*>(std::malloc(request_len + 1));
    if (request == nullptr) {
        std::fprintf(stderr, "kiv_module: %s\n", std::strerror(errno));
        return control_exit_no_answer;
    }
    std::snprintf(request, request_len + 1, "%s\n", request_line);
    const int status = exchange(request, request_len);
    std::free(request);
    return status;
}
