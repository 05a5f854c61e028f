/*
 * Gives the scenario tests a hand-stepped clock, one-pass control of the daemon's loop, and socket
 * peers that play the server and the modem-control process. Time lives in one file-level timeval:
 * the clock methods move it, and the timer module reads it through a callback, so timers expire
 * only as far as a test advances it. A typical test steps the clock, lets a loop pass run, then
 * reads the peers for what was sent. Waits for real replies run on the steady clock instead. At
 * the end, release_channel closes a channel's descriptors, while reset_framework clears the
 * registrations and timers left over.
 */
#include "daemon_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "log.h"
#include "resolver.h"
#include "syscfg.h"
#include "timer.h"
#include "uart.h"

namespace fixture {
namespace {

// Shared by all ManualClock objects, which hold no state of their own; this is why the static
// methods work without an instance at hand.
timeval manual_now{1700000000, 0};
bool manual_clock_installed = false;
// Channels live as long as the process, as in the daemon; released ones stay reachable here.
// The list itself is never destroyed, so it still holds them when the leak check runs at exit.
std::vector<cli*>* released_channels = new std::vector<cli*>;

void manual_clock(timeval* tv) {
    *tv = manual_now;
}

// A signal restarts the wait with the full wait_ms. A positive result can also mean an error
// condition on the descriptor, so callers still check what their receive call returns.
bool wait_readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

sockaddr_un unix_addr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The last byte stays zero from the initialisation, so a path too long for sun_path is cut but
    // still terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
}

} // namespace

ManualClock::ManualClock() {
    manual_now = {1700000000, 0};
    timer_set_clock(manual_clock);
    manual_clock_installed = true;
}
ManualClock::~ManualClock() {
    timer_set_clock(nullptr);
    manual_clock_installed = false;
}

// In 64 bits: a test's step of an hour or more passes 2^31 microseconds.
void ManualClock::advance_us(int64_t us) {
    // Carries whole seconds out of the sum: at tv_usec 999500, a step of 1000 gives 1000500, so
    // tv_sec grows by 1 and tv_usec becomes 500.
    const int64_t total = static_cast<int64_t>(manual_now.tv_usec) + us;
    manual_now.tv_sec += static_cast<time_t>(total / 1000000);
    manual_now.tv_usec = static_cast<suseconds_t>(total % 1000000);
}

void ManualClock::set_now(const timeval& t) {
    manual_now = t;
}

void ManualClock::run_ms(long ms) {
    run_ms_coarse(ms, 1);
}

void settle_store() {
    // The stand-in answers at once; a store that does not answer is waited for no longer than
    // the client itself waits, after which the reply timer (on the clock stepped by hand) ends
    // the request.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(syscfg_reply_wait_ms + settle_margin_ms);
    while (syscfg_ask_busy() && std::chrono::steady_clock::now() < until) {
        // poll ignores a negative descriptor, so this is simply a real sleep of 1 ms between
        // passes.
        pollfd none{-1, 0, 0};
        (void)::poll(&none, 1, 1);
        _app_schedule();
    }
}

bool settle_resolver(int wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (resolver_busy() && std::chrono::steady_clock::now() < until) {
        pollfd none{-1, 0, 0};
        (void)::poll(&none, 1, 1);
        _app_schedule();
    }
    // Asked again rather than inferred from the deadline: the last pass may have brought the
    // answer in just as time ran out.
    return !resolver_busy();
}

// The last step is shortened so that the total is exact: 250 ms in steps of 100 advances 100, 100
// and 50. step_ms must be positive or the loop makes no progress.
void ManualClock::run_ms_coarse(long ms, long step_ms) {
    for (long done = 0; done < ms; done += step_ms) {
        advance_us(1000 * (step_ms < ms - done ? step_ms : ms - done));
        _app_schedule();
        // Settled before the next step, so that a store request started in this pass can be
        // answered before the manual clock moves on.
        settle_store();
    }
}

timeval ManualClock::now() {
    return manual_now;
}

void pump() {
    _app_schedule();
    settle_store();
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t get_le32(const uint8_t* p) {
    // Widened before shifting: a plain byte promotes to signed int, and a top byte of 0x80 or more
    // would reach the sign bit. Bytes 78 56 34 12 read as 0x12345678.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

Bytes server_frame(uint16_t type, uint32_t id, uint32_t seq, const Bytes& body) {
    Bytes f(32, 0);
    put_le32(&f[0], 0x43215678);
    put_le32(&f[4], id);
    put_le16(&f[8], type);
    put_le16(&f[10], 2);
    put_le32(&f[12], seq);
    // Sized first and copied by index: GCC 12 at -O2 mistakes an insert behind the 32 header
    // bytes for a write out of bounds (-Warray-bounds).
    f.resize(32 + body.size());
    for (std::size_t i = 0; i < body.size(); ++i)
        f[32 + i] = body[i];
    return f;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    // Two digits and the terminator; bytes 0a ff come out as "0aff", leading zeros kept.
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// A failed bind is reported but does not stop the test: fd_ becomes -1 and receive then returns
// false at once.
ServerPeer::ServerPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("ServerPeer bind");
        ::close(fd_);
        fd_ = -1;
    }
}
ServerPeer::~ServerPeer() {
    if (fd_ >= 0) ::close(fd_);
}

bool ServerPeer::receive(Frame& frame, int wait_ms) {
    if (fd_ < 0 || !wait_readable(fd_, wait_ms)) return false;
    uint8_t buf[2048];
    socklen_t len = sizeof frame.from;
    // Does not block even if the datagram reported by poll is gone by now. One longer than the
    // buffer is cut to 2048 bytes.
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&frame.from), &len);
    if (n < 0) return false;
    frame.raw.assign(buf, buf + n);
    // Updated for datagrams of any length, so a short one also changes where send goes.
    last_from = frame.from;
    // Below 32 bytes there is no full header to decode: raw holds what came, body is emptied, and
    // the other decoded fields keep their previous values.
    if (n >= 32) {
        frame.magic = get_le32(buf);
        frame.id = get_le32(buf + 4);
        frame.type = get_le16(buf + 8);
        frame.version = get_le16(buf + 10);
        frame.seq = get_le32(buf + 12);
        std::memcpy(frame.auth, buf + 16, 16);
        frame.body.assign(buf + 32, buf + n);
    } else {
        frame.body.clear();
    }
    return true;
}

std::vector<Frame> ServerPeer::drain() {
    std::vector<Frame> out;
    Frame f;
    while (receive(f, 0))
        out.push_back(f);
    return out;
}

void ServerPeer::send(const Bytes& datagram) {
    // Needs an earlier successful receive, or last_from set by the test, since it starts out
    // zeroed.
    send_to(datagram, last_from);
}

void ServerPeer::send_to(const Bytes& datagram, const sockaddr_in& to) {
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

ModemPeer::ModemPeer(int channel) : channel_(channel) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A socket file left at this path would make bind fail with EADDRINUSE, so it is removed
    // first.
    std::string path = "/tmp/.kiv" + std::to_string(channel);
    ::unlink(path.c_str());
    sockaddr_un a = unix_addr(path);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("ModemPeer bind");
        ::close(fd_);
        fd_ = -1;
    }
}
ModemPeer::~ModemPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(("/tmp/.kiv" + std::to_string(channel_)).c_str());
}

bool ModemPeer::receive(std::string& line, int wait_ms) {
    if (fd_ < 0 || !wait_readable(fd_, wait_ms)) return false;
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return false;
    // An empty datagram counts as received: line becomes empty and the result is true.
    line.assign(buf, static_cast<size_t>(n));
    return true;
}

std::vector<std::string> ModemPeer::drain() {
    std::vector<std::string> out;
    std::string l;
    while (receive(l, 0))
        out.push_back(l);
    return out;
}

bool ModemPeer::send(const std::string& datagram) {
    sockaddr_un a = unix_addr("/tmp/.kiv_cli" + std::to_string(channel_));
    // True only if the whole datagram was accepted; it fails while no socket is bound at the
    // client's path.
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                    sizeof a) == static_cast<ssize_t>(datagram.size());
}

const timer_node* pending_entry(const timer* t) {
    for (const timer_node* n = timer_list; n != nullptr; n = n->next) {
        if (n->timer == t) return n;
    }
    return nullptr;
}

long ms_until(const timer_node* entry) {
    const timeval now = ManualClock::now();
    // The microsecond difference may be negative and then borrows from the seconds: from 9.900000
    // to 10.200000 is 1000 - 700 = 300 ms. An expiry already past gives a negative result, and
    // entry must not be null.
    return (entry->expire.tv_sec - now.tv_sec) * 1000L +
           (entry->expire.tv_usec - now.tv_usec) / 1000L;
}

void reset_framework() {
    uart_pump_clear();
    timer_clear_all();
    app_registry_clear();
    cli_forget_servers();
}

void release_channel(cli* c) {
    if (c == nullptr) return;
    // Pending repeats hold the only pointers to their entries; let them go out while the
    // socket is still open, then drop what the lists still hold.
    if (manual_clock_installed) {
        // Moves the manual clock on by 25 ms in total, which a test reading the time afterwards
        // will see.
        for (int i = 0; i < 25; ++i) {
            ManualClock::advance_us(1000);
            _app_schedule();
        }
    }
    clean_all_msg(c);
    released_channels->push_back(c);
    // Unregistered before closing, as the kernel may give a closed descriptor's number to the next
    // one opened.
    unregister_object(c);
    if (c->sock >= 0) ::close(c->sock);
    // The record outlives its descriptors; -1 keeps a later release from closing a number that has
    // since been reused.
    c->sock = -1;
    if (c->link != nullptr) {
        unregister_object(c->link);
        if (c->link->sock >= 0) ::close(c->link->sock);
        c->link->sock = -1;
    }
    if (c->uart != nullptr) {
        unregister_object(c->uart);
        if (c->uart->fd >= 0) ::close(c->uart->fd);
        c->uart->fd = -1;
    }
    pfd_defragment();
}

} // namespace fixture
