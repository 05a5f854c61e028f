#include "uart.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "cli.h"
#include "log.h"
#include "queue.h"
#include "timer.h"

namespace {

constexpr const char* port_path_format = "/dev/ttyS%d";
constexpr std::size_t port_path_bytes = 32;
constexpr speed_t line_speed = B57600;
// The room of the channel's module-input buffer, as the lengths it is compared with.
constexpr int module_input_bytes = int{cli_buffer_bytes};

using port_path = std::array<char, port_path_bytes>;

port_path path_of(const uart* u) {
    port_path path{};
    std::snprintf(path.data(), path.size(), port_path_format, u->port);
    return path;
}

// The channel's id, as the lines about a channel name it ("cli<id>").
int id_of(const uart* u) {
    return u->cli != nullptr ? u->cli->id : u->id;
}

int open_port(const port_path& path) {
    return ::open(path.data(), O_RDWR | O_NOCTTY);
}

// Whether the driver has hung the descriptor up: a terminal that answers EIO to a request for
// its settings passes no byte either, while a fresh open of the device works.
bool hung_up(int fd) {
    termios t{};
    return ::tcgetattr(fd, &t) != 0 && errno == EIO;
}

// Auto-configuration is a request to the serial driver; ports that do not know it refuse, and
// that is fine. A driver that does know it may restart the port and leave the asking descriptor
// hung up; the port is then opened once more, and never asked again. False, with errno, when
// that open fails.
bool request_auto_config(uart* u, const port_path& path) {
    if (u->config_hangs) return true;
    (void)::ioctl(u->fd, TIOCSERCONFIG, nullptr);
    if (!hung_up(u->fd)) return true;
    u->config_hangs = true;
    ::close(u->fd);
    u->fd = open_port(path);
    if (u->fd < 0) return false;
    LOG("cli%d serial port %s: hung up by its driver's auto-configuration; opened again without "
        "it",
        id_of(u), path.data());
    return true;
}

// States of the byte filter on the way to the port. The sequence FF 10 x y always leaves as
// FF 10 11 EE: the SIM interface expects those two bytes after that header, whatever the
// server sent.
constexpr int filter_idle = 0;
constexpr int filter_seen_ff = 1;
constexpr int filter_seen_ff_10 = 2;
constexpr int filter_replaced_third = 3;

constexpr uint8_t filter_lead = 0xFF;
constexpr uint8_t filter_second = 0x10;
constexpr uint8_t filter_third_out = 0x11;
constexpr uint8_t filter_fourth_out = 0xEE;

// Advances the filter over one outgoing byte and returns the byte to write.
uint8_t filter_byte(int* state, uint8_t byte) {
    switch (*state) {
    case filter_seen_ff:
        *state = byte == filter_second ? filter_seen_ff_10 : filter_idle;
        return byte;
    case filter_seen_ff_10:
        *state = filter_replaced_third;
        return filter_third_out;
    case filter_replaced_third:
        *state = filter_idle;
        return filter_fourth_out;
    case filter_idle:
    default:
        *state = byte == filter_lead ? filter_seen_ff : filter_idle;
        return byte;
    }
}

// The part of opening shared by the first open and every reopen: false when the port could not
// be set up or watched. It is then closed again after a line, and the caller tries it later: a
// port left in the wrong line mode would pass no byte, and one the loop does not watch would
// read nothing, both without a word.
bool attach_port(uart* u) {
    port_path path = path_of(u);
    const char* failed = nullptr;
    // A device that is no terminal (a test's file, a fifo) has no line to set, and is used as
    // it is.
    if (!request_auto_config(u, path)) {
        failed = "cannot open it again";
    } else if (set_uart_bps(u, line_speed) != 0 && errno != ENOTTY) {
        failed = "cannot set its line";
    } else if (register_sock(u->fd, POLLIN, u, uart_callback) < 0) {
        failed = "cannot watch it";
    }
    if (failed == nullptr) {
        u->attach_failed = false;
        return true;
    }
    const int saved = errno;
    // Once per run of failures: the reopen timer tries every second.
    if (!u->attach_failed) {
        LOG("cli%d serial port %s: %s: %s; closed, tried again every %u s", id_of(u), path.data(),
            failed, std::strerror(saved), uart_reopen_interval_ms / 1000U);
    }
    u->attach_failed = true;
    if (u->fd >= 0) ::close(u->fd);
    u->fd = -1;
    return false;
}

void uart_reopen(uart* u);

// ---- The pump ----

// Bytes toward the module leave at most one per millisecond per channel. Only channels with
// bytes waiting are served, all from one shared tick, so an idle channel costs nothing and N
// busy ones cost one wake-up a millisecond.
constexpr int64_t pump_spacing_usec = 1000;
constexpr uint32_t pump_tick_interval_ms = 1;

constexpr uint32_t ms_per_s = 1000;

void pump_on_tick(void*);

// The tick is a deadline beside the timer list: it is set again at every tick, and a store costs
// less than a search of the list for its place.
timer_deadline pump_tick{pump_on_tick, nullptr, pump_tick_interval_ms};

// The channels with bytes waiting, in the order they came, each with its queue, so that a tick
// walks one dense array rather than a chain of records. Grows, never shrinks: its room is the
// most channels ever busy at once.
struct busy_channel {
    uart* u;
    Queue* queue;
    // Whether its last byte may have left less than a spacing before the next tick: one written
    // by a kick between two ticks. A byte written by a tick is a spacing before the next, which
    // is armed one spacing after that tick's reading.
    bool check_spacing;
};
busy_channel* busy = nullptr;
int busy_count = 0;
int busy_room = 0;

bool port_up(const uart* u) {
    return u->fd >= 0 && u->cli != nullptr;
}

// In 64 bits: a port quiet for 36 minutes has a gap of more than 2^31 microseconds. Worked out
// here rather than through tvsub, as the pump asks it of every busy channel on every tick.
int64_t usec_between(const struct timeval& later, const struct timeval& earlier) {
    return static_cast<int64_t>(later.tv_sec - earlier.tv_sec) * timer_usec_per_sec +
           (static_cast<int64_t>(later.tv_usec) - static_cast<int64_t>(earlier.tv_usec));
}

bool spaced(const uart* u, const struct timeval& now) {
    return !u->wrote_once || usec_between(now, u->last_out) >= pump_spacing_usec;
}

struct timeval one_spacing_after(struct timeval t) {
    t.tv_usec += static_cast<suseconds_t>(pump_spacing_usec);
    if (t.tv_usec >= timer_usec_per_sec) {
        t.tv_usec -= timer_usec_per_sec;
        ++t.tv_sec;
    }
    return t;
}

void uart_lost(uart* u, const char* reason);

// The byte leaves the queue only once it is written. A write that would block keeps it for the
// next tick; any other failure takes the port down for a reopen, which keeps the queued bytes,
// so that no byte of an answer is lost without a line. The port is up and the queue holds a byte
// (the caller asked). The bytes left in the queue, or 0 when the port went down.
inline int pump_byte(uart* u, Queue* queue, const struct timeval& now) {
    uint8_t byte = queue->data[queue->out];
    int filter_state = u->filter_state;
    // Nearly every byte meets an idle filter and is no header's first: it leaves as it is.
    if (filter_state != filter_idle || byte == filter_lead) byte = filter_byte(&filter_state, byte);
    // The filter must not move on over a byte that did not leave.
    if (::write(u->fd, &byte, 1) == 1) {
        u->filter_state = filter_state;
        queue->out = queue_advance(queue->out, queue->size);
        u->last_out = now;
        u->wrote_once = true;
        return --queue->count;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return queue->count;
    uart_lost(u, std::strerror(errno));
    return 0;
}

// Puts a channel with bytes left behind the others; arms the tick when it is not running, for
// the moment the channel's spacing allows.
void join_busy(uart* u) {
    if (u->pumping) return;
    if (busy_count == busy_room) {
        const int room = busy_room > 0 ? 2 * busy_room : 8;
        auto* grown = static_cast<busy_channel*>(
            std::realloc(busy, static_cast<std::size_t>(room) * sizeof(busy_channel)));
        if (grown == nullptr) {
            // The bytes stay queued; the next kick tries again.
            LOG_FAIL();
            return;
        }
        busy = grown;
        busy_room = room;
    }
    u->pumping = true;
    busy[busy_count++] = busy_channel{u, &u->cli->queue, u->wrote_once};
    if (!pump_tick.armed) {
        const struct timeval due = one_spacing_after(u->last_out);
        if (timer_deadline_set(&pump_tick, &due) != 0) LOG_FAIL();
    }
}

// One byte for every waiting channel whose spacing allows, then the next tick one spacing after
// this one; every channel served now is then due again, and one served out of turn since the
// last tick waits for the tick after.
void pump_on_tick(void*) {
    struct timeval now {};
    timer_now(&now);
    // Held in locals: the compiler cannot tell that a write leaves the array alone.
    busy_channel* const list = busy;
    const int count = busy_count;
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        busy_channel* b = &list[i];
        uart* u = b->u;
        Queue* queue = b->queue;
        // A port closed for reopening keeps its bytes; the kick on its return resumes it.
        int left = u->fd >= 0 ? queue->count : 0;
        if (left > 0 && b->check_spacing) {
            if (spaced(u, now)) {
                b->check_spacing = false;
            } else {
                left = -1; // kept, no byte this tick
            }
        }
        if (left > 0) left = pump_byte(u, queue, now);
        if (left != 0) {
            if (kept != i) list[kept] = *b;
            ++kept;
        } else {
            u->pumping = false;
        }
    }
    busy_count = kept;
    if (kept == 0) return;
    const struct timeval due = one_spacing_after(now);
    if (timer_deadline_set(&pump_tick, &due) != 0) LOG_FAIL();
}

// Whether less than ms milliseconds of the timer clock have passed since `then`.
bool within_ms(const timeval& then, uint32_t ms) {
    timeval now{};
    timer_now(&now);
    return timer_age_below(&then, &now, ms);
}

void arm_reopen_timer(uart* u, uint32_t interval_ms) {
    if (u->reopen_timer == nullptr) {
        u->reopen_timer = _create_timer(
            interval_ms, u, [](void* o) { uart_reopen(static_cast<uart*>(o)); }, "uart_reopen");
        if (u->reopen_timer == nullptr) {
            LOG_FAIL();
            return;
        }
    }
    timer_set_interval(u->reopen_timer, interval_ms);
    if (start_timer(u->reopen_timer, -1) != 0) LOG_FAIL();
}

// A port that keeps reporting end-of-file, hang-up or errors would stay ready in every poll and
// turn the loop into a spin. It is closed instead and tried again later; meanwhile the pump
// leaves the queued bytes where they are. A port that opens and fails at once would then be
// closed and opened every second for ever, so each quick failure after a reopen doubles the
// delay, and is logged only when the delay grows: a port that never holds costs a handful of
// lines in all.
void uart_lost(uart* u, const char* reason) {
    port_path path = path_of(u);
    const bool again = u->retry_ms != 0 && within_ms(u->reopened_at, uart_stable_ms);
    uint32_t next = uart_reopen_interval_ms;
    if (again) next = u->retry_ms >= uart_retry_max_ms / 2 ? uart_retry_max_ms : 2 * u->retry_ms;
    if (!again) {
        LOG_AT(log_severity::warning, "cli%d serial port %s lost (%s), reopening", id_of(u),
               path.data(), reason);
    } else if (next != u->retry_ms) {
        LOG_AT(
            log_severity::warning,
            "cli%d serial port %s lost again within a second of reopening (%s), next try in %u s",
            id_of(u), path.data(), reason, next / ms_per_s);
    }
    if (!again) timer_now(&u->lost_at);
    u->retry_ms = next;
    unregister_sock(u->fd, u, uart_callback);
    ::close(u->fd);
    u->fd = -1;
    arm_reopen_timer(u, next);
}

// Run by the reopen timer. While the port is closed, one try to open it; failures stay quiet
// so a missing device does not fill the log. Once it is open, the same timer tells after
// uart_stable_ms that the port has held: the delay starts over, and a reopen that was not
// logged (one made while backing off) is logged now, so that the last line about the port
// says how it is. A port that opens for the first time takes the channel's SIM data from the
// modem-control link, which its line says.
void uart_reopen(uart* u) {
    port_path path = path_of(u);
    const bool reopening = u->fd < 0;
    bool log_back = false;
    if (reopening) {
        int fd = open_port(path);
        if (fd < 0) return;
        u->fd = fd;
        timer_now(&u->reopened_at);
        if (!attach_port(u)) return;
        u->reopen_logged = u->retry_ms <= uart_reopen_interval_ms;
        log_back = u->reopen_logged && u->opened;
        if (!u->opened) {
            u->opened = true;
            LOG("cli%d serial port %s opened: SIM data goes to it from now on", id_of(u),
                path.data());
        }
    } else {
        stop_timer(u->reopen_timer);
        u->retry_ms = 0;
        log_back = !u->reopen_logged;
        u->reopen_logged = true;
    }
    if (log_back) LOG("cli%d serial port %s back", id_of(u), path.data());
    if (!reopening) return;
    arm_reopen_timer(u, uart_stable_ms);
    if (u->cli != nullptr) uart_pump_kick(u->cli);
}

} // namespace

uart* uart_create(int port, int id) {
    auto* u = new (std::nothrow) uart();
    if (u == nullptr) {
        LOG_SYSERR();
        return nullptr;
    }
    u->port = port;
    u->id = id;
    port_path path = path_of(u);
    LOG("open %s", path.data());
    // The serial field's age runs from here until the port is first lost or reopened.
    timer_now(&u->lost_at);
    u->fd = open_port(path);
    // A device node may be made after the daemon started (a driver loaded later): the port is
    // tried as a lost one is, and the channel has the modem-control link until then rather than
    // for its whole life.
    if (u->fd < 0) {
        LOG_AT(log_severity::warning,
               "cli%d serial port %s: cannot open it: %s; SIM data goes over the modem-control "
               "link until it opens, tried again every %u s",
               id, path.data(), std::strerror(errno), uart_reopen_interval_ms / ms_per_s);
        arm_reopen_timer(u, uart_reopen_interval_ms);
        return u;
    }
    u->opened = true;
    // A port that opens but cannot be set up stays the channel's, closed, and is tried again as
    // a lost one is.
    if (!attach_port(u)) arm_reopen_timer(u, uart_reopen_interval_ms);
    return u;
}

bool uart_carries_sim(const uart* u) {
    return u != nullptr && u->opened;
}

const char* uart_link_state(const uart* u, const timeval& now, int64_t* for_s) {
    // Open, the age runs from the last reopen; closed, from the loss that began the run.
    const bool open = u->fd >= 0;
    const bool reopened = u->reopened_at.tv_sec != 0 || u->reopened_at.tv_usec != 0;
    const timeval& since = open && reopened ? u->reopened_at : u->lost_at;
    timeval age{};
    tvsub(&now, &since, &age);
    *for_s = age.tv_sec > 0 ? static_cast<int64_t>(age.tv_sec) : 0;
    if (open) return "open";
    struct stat st {};
    // Followed through a link: a device that went away leaves its link dangling.
    if (::stat(path_of(u).data(), &st) != 0 && errno == ENOENT) return "missing";
    return u->retry_ms > uart_reopen_interval_ms ? "retrying" : "lost";
}

void uart_close(uart* u) {
    unregister_object(u);
    if (u->reopen_timer != nullptr) (void)stop_timer(u->reopen_timer);
    ::close(u->fd);
    u->fd = -1;
}

int set_uart_bps(uart* u, speed_t speed) {
    termios t{};
    // What the port reports is kept only where nothing below sets it (the control characters
    // and the line discipline); a port that reports nothing leaves those zero.
    (void)::tcgetattr(u->fd, &t);
    t.c_cflag = speed | CS8 | CREAD | CLOCAL;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // c_cflag already carries the speed bits; the library calls keep its separate speed fields
    // in step with them, and can refuse only a speed that is not one, which the caller's is.
    (void)::cfsetispeed(&t, speed);
    (void)::cfsetospeed(&t, speed);
    // A port that refuses the flush still carries bytes; one that refuses the settings may be
    // in a line mode that holds them back, which the caller must know.
    if (::tcsetattr(u->fd, TCSANOW, &t) != 0) return -1;
    (void)::tcflush(u->fd, TCIFLUSH);
    return 0;
}

void uart_callback(void* obj, int events, int fd) {
    auto* u = static_cast<uart*>(obj);
    if (events & POLLIN) {
        // Only the bytes read are handed on, so the buffer is not cleared first.
        std::array<uint8_t, uart_read_bytes> buf;
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            handle_uart_callback(u, buf.data(), static_cast<int>(n));
        } else if (n < 0 && errno == EAGAIN) {
            LOG_SYSERR();
            return;
        } else if (n < 0 && errno == EINTR) {
            return;
        } else {
            uart_lost(u, n == 0 ? "end of file" : std::strerror(errno));
            return;
        }
    }
    if (events & POLLERR) {
        if (events & POLLIN) {
            // Data came with the error; the next turn tells whether the port is really gone.
            LOG_SYSERR();
        } else {
            uart_lost(u, "hang-up or error");
        }
    }
}

void handle_uart_callback(uart* u, const uint8_t* data, int len) {
    cli* c = u->cli;
    // Bytes that arrive before the channel is linked have no buffer to go to.
    if (c == nullptr) return;
    // The chunk is compared as a NUL-terminated text: "RST" alone, or "RST" then a NUL.
    bool rst = len >= 3 && data[0] == 'R' && data[1] == 'S' && data[2] == 'T' &&
               (len == 3 || data[3] == 0);
    if (rst) {
        LOG("cli%d id=%d RST received!", c->id, c->channel);
        simReset(c);
        return;
    }
    for (int i = 0; i < len; ++i)
        handle_module_msg(c, data[i], 1);
}

void handle_module_msg(cli* c, uint8_t byte, int len) {
    // A byte that does not fit is dropped there, with its line in the log.
    (void)mQueueInput(c, &byte, len);
    if (c->net_write_timer != nullptr) start_timer(c->net_write_timer, -1);
}

int mQueueInput(cli* c, const uint8_t* bytes, int len) {
    if (c->in_len >= uart_flush_threshold_bytes) net_write(c);
    if (c->in_len + len > module_input_bytes) {
        LOG_AT(log_severity::warning, "ooh my god!");
        return -1;
    }
    std::memcpy(c->in_buf.data() + c->in_len, bytes, static_cast<std::size_t>(len));
    c->in_len += len;
    return len;
}

void net_write(cli* c) {
    if (c->net_write_timer != nullptr) stop_timer(c->net_write_timer);
    if (c->in_len == 0) return;
    // A newer frame supersedes the repeat of the previous one.
    clean_rsmsg(c);
    int n = c->in_len;
    send_uart_msg(c, c->in_buf.data(), n);
    std::memcpy(c->last_buf.data(), c->in_buf.data(), static_cast<std::size_t>(n));
    c->last_len = n;
    // Read no further than in_len, and written over before it grows: not cleared.
    c->in_len = 0;
}

void uart_write(cli* c) {
    if (c->uart_write_timer != nullptr) (void)stop_timer(c->uart_write_timer);
    uart_pump_kick(c);
}

void uart_pump_kick(cli* c) {
    uart* u = c->uart;
    // While the port is closed for a reopen the bytes stay queued for the module.
    if (u == nullptr || u->cli != c || !port_up(u) || u->pumping || QueueSize(&c->queue) == 0)
        return;
    struct timeval now {};
    timer_now(&now);
    if (spaced(u, now)) pump_byte(u, &c->queue, now);
    if (port_up(u) && QueueSize(&c->queue) > 0) join_busy(u);
}

void uart_pump_clear() {
    for (int i = 0; i < busy_count; ++i)
        busy[i].u->pumping = false;
    busy_count = 0;
    timer_deadline_clear(&pump_tick);
}

int send_net_msg(uart* u, const uint8_t* bytes, int len) {
    if (u == nullptr) return 0;
    if (u->fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The pump hands over one byte at a time, and that byte takes the short way.
    if (len == 1) {
        const uint8_t one = u->cli != nullptr ? filter_byte(&u->filter_state, bytes[0]) : bytes[0];
        return static_cast<int>(::write(u->fd, &one, 1));
    }
    // The filter runs over longer runs all the same. Only the bytes filtered into the buffer are
    // written, so it is not cleared first.
    std::array<uint8_t, uart_read_bytes> out;
    int n = len < uart_read_bytes ? len : uart_read_bytes;
    for (int i = 0; i < n; ++i)
        out[i] = u->cli != nullptr ? filter_byte(&u->filter_state, bytes[i]) : bytes[i];
    return static_cast<int>(::write(u->fd, out.data(), static_cast<std::size_t>(n)));
}

void uart_write_unfiltered(uart* u, const uint8_t* bytes, int len) {
    if (u == nullptr || u->fd < 0 || len <= 0) return;
    if (::write(u->fd, bytes, static_cast<std::size_t>(len)) != len) LOG_SYSERR();
}
