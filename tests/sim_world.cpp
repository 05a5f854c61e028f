#include "sim_world.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app.h"
#include "log.h"
#include "sandbox.h"
#include "sim_faults.h"
#include "syscfg.h"
#include "timer.h"
#include "uart.h"

namespace sim {
namespace {

// Kept outside World because the timer clock is a plain function without an object argument;
// sim_clock and World both work on this value.
int64_t sim_now_us = 0;
World* active_world = nullptr;

// Splits the microsecond count: 2500000 becomes 2 s and 500000 us. as_us is the inverse.
void sim_clock(struct timeval* now) {
    now->tv_sec = static_cast<time_t>(sim_now_us / us_per_s);
    now->tv_usec = static_cast<suseconds_t>(sim_now_us % us_per_s);
}

int64_t as_us(const struct timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * us_per_s + t.tv_usec;
}

// How long, in real time, a peer's action may take to show at the daemon's descriptor: the
// kernel hands pty bytes over from a worker, and a loaded machine may be slow to run it.
constexpr int settle_wait_ms = 5000;
// A loop that keeps finding work at one instant without time passing is a loop that spins.
constexpr int same_instant_hook_limit = 100000;
constexpr const char* store_path = "/tmp/.syscfg-server";
constexpr std::size_t log_read_bytes = 65536;
constexpr int log_pipe_bytes = 1 << 20;

// Restarts with the full wait after a signal, so the real wait can exceed wait_ms. A hang-up or
// error on the descriptor also counts as ready, since poll reports those whatever events asks for.
bool wait_ready(int fd, short events, int wait_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

// ---- Store ----

Store::~Store() {
    stop();
}

// Overwrites an existing entry in place or appends a new one. The lock is the one serve() holds
// while it searches, so a value can change while the store is running. Names and values are cut to
// 47 characters plus the terminator.
void Store::set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : entries_) {
        if (name == e.name) {
            std::snprintf(e.value, sizeof e.value, "%s", value.c_str());
            return;
        }
    }
    Entry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    std::snprintf(e.value, sizeof e.value, "%s", value.c_str());
    entries_.push_back(e);
}

bool Store::start() {
    if (fd_ >= 0) return true;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", store_path);
    ::unlink(store_path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    ++lives_;
    if (inline_) return true;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        ::close(fd);
        fd_ = -1;
        return false;
    }
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
    thread_ = std::thread([this] { serve(); });
    return true;
}

void Store::stop_thread() {
    if (wake_write_ < 0) return;
    const char byte = 'x';
    (void)!::write(wake_write_, &byte, 1);
    thread_.join();
    ::close(wake_read_);
    ::close(wake_write_);
    wake_read_ = wake_write_ = -1;
}

void Store::stop() {
    stop_thread();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Store::serve_inline() {
    stop_thread();
    inline_ = true;
}

bool Store::take(Reply* out) {
    if (fd_ < 0) return false;
    char request[256];
    out->to_len = sizeof out->to;
    ssize_t n = ::recvfrom(fd_, request, sizeof request - 1, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&out->to), &out->to_len);
    if (n < 0) return false;
    request[n] = '\0';
    ++requests_;
    std::snprintf(out->text, sizeof out->text, "!ERR");
    if (request[0] == '?') {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Entry& e : entries_) {
            if (std::strcmp(request + 1, e.name) == 0) {
                std::snprintf(out->text, sizeof out->text, ">%s", e.value);
                break;
            }
        }
    }
    return true;
}

bool Store::send(const Reply& r) const {
    if (fd_ < 0) return false;
    return ::sendto(fd_, r.text, std::strlen(r.text), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&r.to), r.to_len) >= 0;
}

void Store::serve() {
    Reply r{};
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents != 0) return;
        while (take(&r))
            (void)send(r);
    }
}

// ---- World ----

World::World(int64_t start_us, Observer* observer, std::string key)
    : observer_(observer), key_(std::move(key)) {
    sim_now_us = start_us;
    // The store client's reply wait, back-off and trust in the store's path run on it too.
    (void)timer_set_clock(sim_clock);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "log pipe: " << std::strerror(errno);
    } else {
        log_read_ = fds[0];
        log_write_ = fds[1];
        (void)::fcntl(log_write_, F_SETPIPE_SZ, log_pipe_bytes);
        saved_log_fd_ = log_fd;
        log_fd = log_write_;
    }
    stranger_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);
    if (stranger_fd_ < 0 || ::bind(stranger_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        ADD_FAILURE() << "stranger socket: " << std::strerror(errno);
    opens_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (opens_fd_ < 0) ADD_FAILURE() << "inotify: " << std::strerror(errno);
    active_world = this;
}

World::~World() {
    app_set_wait_hook(nullptr);
    active_world = nullptr;
    if (saved_log_fd_ >= 0) log_fd = saved_log_fd_;
    (void)timer_set_clock(nullptr);
    for (auto& [index, t] : ttys_) {
        if (t.master >= 0) ::close(t.master);
        if (t.slave >= 0) ::close(t.slave);
    }
    if (log_read_ >= 0) ::close(log_read_);
    if (log_write_ >= 0) ::close(log_write_);
    if (stranger_fd_ >= 0) ::close(stranger_fd_);
    if (opens_fd_ >= 0) ::close(opens_fd_);
}

int64_t World::now() {
    return sim_now_us;
}

void World::at(int64_t t_us, std::function<void()> fn) {
    // A time in the past is raised to now: with the clock at 800, an event asked for at 500 is
    // queued for 800, behind those already queued for 800, because order_ breaks the tie.
    events_.push(Event{t_us < sim_now_us ? sim_now_us : t_us, order_++, std::move(fn)});
}

void World::run_until(int64_t end_us) {
    end_us_ = end_us;
    app_set_wait_hook(hook);
    simfault::set_clock(now);
    (void)simfault::set_enabled(true);
    (void)app_run();
    (void)simfault::set_enabled(false);
    app_set_wait_hook(nullptr);
    // The loop's quit word stays set; the next run starts from a clean one.
    app_quit_status = 0;
    read_log();
    for (auto& [index, t] : ttys_)
        read_tty(index, t, true);
}

// Only queues the wait; finish_settle does it at the end of the step. A negative descriptor adds
// no wait, but acted_ is still set, so a call made from an observer during collect() keeps time
// from moving in that step.
void World::settle(int fd, short events, int bytes) {
    if (fd >= 0) to_settle_.push_back(Settle{fd, events, bytes});
    acted_ = true;
}

void World::finish_settle() {
    for (const Settle& s : to_settle_) {
        if (!wait_ready(s.fd, s.events, settle_wait_ms)) {
            ADD_FAILURE() << "descriptor " << s.fd << " did not become ready within "
                          << settle_wait_ms << " ms of real time";
            continue;
        }
        // The rest of a pty's bytes follow from the kernel's worker, soon.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_wait_ms);
        int waiting = 0;
        // Readiness alone means at least one byte. With bytes at 10 and 4 delivered so far, this
        // polls FIONREAD until 10 are waiting or the deadline passes.
        while (s.bytes > 0 && ::ioctl(s.fd, FIONREAD, &waiting) == 0 && waiting < s.bytes) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << waiting << " of " << s.bytes << " bytes reached descriptor "
                              << s.fd;
                break;
            }
            ::usleep(20);
        }
    }
    to_settle_.clear();
}

// The daemon's calls may fail (sim_faults) while its loop runs, never the world's own.
void World::hook() {
    if (active_world == nullptr) return;
    const bool faults = simfault::set_enabled(false);
    active_world->step();
    (void)simfault::set_enabled(faults);
}

// Called each time the loop is about to wait. Returning without app_quit sends the loop round
// again to look at its descriptors and timers at the current simulated time.
void World::step() {
    if (++same_instant_hooks_ > same_instant_hook_limit) {
        ADD_FAILURE() << "the loop spins at " << sim_now_us << " us without time passing";
        stopped_ = true;
    }
    // Cleared before collect(), so the flag tells only of peers that act in answer to what this
    // step reads.
    acted_ = false;
    if (collect()) {
        // Something answered at this instant: the daemon reads it before time moves on.
        finish_settle();
        return;
    }
    if (stopped_ || ::testing::Test::HasFatalFailure()) {
        app_quit(0);
        return;
    }
    // The earlier of next timer and next event wins. At 1000000, with a timer due at 1500000 and
    // an event at 1200000, the clock goes to 1200000 and the event runs; a later step goes on to
    // 1500000. With neither, next stays at INT64_MAX and the run ends at end_us_.
    int64_t next = INT64_MAX;
    struct timeval wake {};
    if (timer_next_wake(&wake) == 0) next = as_us(wake);
    if (!events_.empty() && events_.top().t < next) next = events_.top().t;
    // An overdue timer must not turn the clock back; time stays put and the loop gets a pass to
    // run it.
    if (next < sim_now_us) next = sim_now_us;
    // The end is exclusive: an event at exactly end_us_ stays queued for a following run_until,
    // which starts with the clock at that instant.
    if (next >= end_us_) {
        if (end_us_ > sim_now_us) {
            observer_->time_passes(sim_now_us, end_us_);
            sim_now_us = end_us_;
        }
        app_quit(0);
        return;
    }
    if (next > sim_now_us) {
        observer_->time_passes(sim_now_us, next);
        sim_now_us = next;
        same_instant_hooks_ = 0;
        ++advances_;
    }
    while (!events_.empty() && events_.top().t <= sim_now_us) {
        // Copied and popped before the call, because fn may schedule more events and reorder the
        // queue. One it adds for the current instant still runs in this loop.
        std::function<void()> fn = events_.top().fn;
        events_.pop();
        fn();
    }
    finish_settle();
}

void World::read_log() {
    if (log_read_ < 0) return;
    char buf[log_read_bytes];
    for (;;) {
        ssize_t n = ::read(log_read_, buf, sizeof buf);
        if (n <= 0) break;
        log_bytes_ += static_cast<uint64_t>(n);
        log_partial_.append(buf, static_cast<std::size_t>(n));
    }
    // Reports whole lines and keeps the rest: "ab\ncd" gives "ab" now, and "cd" waits in
    // log_partial_ for its line feed.
    std::size_t start = 0;
    for (std::size_t nl = log_partial_.find('\n'); nl != std::string::npos;
         nl = log_partial_.find('\n', start)) {
        observer_->log_line(log_partial_.substr(start, nl - start));
        start = nl + 1;
    }
    log_partial_.erase(0, start);
}

void World::read_tty(int index, Tty& t, bool wait_all) {
    if (t.master < 0) return;
    Bytes got;
    uint8_t buf[512];
    for (;;) {
        ssize_t n = ::read(t.master, buf, sizeof buf);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        // Without wait_all, an empty read ends the call. With it, reading goes on until the count
        // in in_flight has arrived or one wait times out.
        if (!wait_all || got.size() >= t.in_flight) break;
        if (!wait_ready(t.master, POLLIN, settle_wait_ms)) {
            ADD_FAILURE() << "bytes written to /dev/ttyS" << index << " did not arrive";
            break;
        }
    }
    // The min keeps the unsigned count from wrapping below zero if more bytes arrived than were
    // counted.
    t.in_flight -= std::min(t.in_flight, got.size());
    if (!got.empty()) observer_->tty_bytes(index, got);
}

bool World::collect() {
    // The pump records when it wrote; the byte itself follows through a kernel worker.
    for (auto& [index, t] : ttys_) {
        if (t.u == nullptr || !t.u->wrote_once || t.master < 0) continue;
        const int64_t out = as_us(t.u->last_out);
        if (out == t.seen_last_out) continue;
        t.seen_last_out = out;
        ++t.in_flight;
        observer_->tty_written(index);
    }
    // One look at every peer's descriptor, and reads only where something came.
    ready_.clear();
    ready_.push_back({log_read_, POLLIN, 0});
    ready_.push_back({stranger_fd_, POLLIN, 0});
    ready_.push_back({server != nullptr ? server->fd() : -1, POLLIN, 0});
    ready_.push_back({store.inline_mode() ? store.fd() : -1, POLLIN, 0});
    ready_.push_back({opens_fd_, POLLIN, 0});
    // Only the daemon's pump writes to the ports here, so a port is looked at only while bytes
    // are on their way: a look at a pty costs a flush of the kernel's tty worker.
    for (auto& [index, t] : ttys_)
        ready_.push_back({t.in_flight > 0 ? t.master : -1, POLLIN, 0});
    if (link != nullptr) {
        for (int channel : link->channels())
            ready_.push_back({link->fd(channel), POLLIN, 0});
    }
    if (::poll(ready_.data(), ready_.size(), 0) <= 0) return acted_;
    // The log first: a line and the frame sent with it are reported in that order.
    if (ready_[0].revents != 0) read_log();
    if (ready_[3].revents != 0) serve_store();
    if (ready_[4].revents != 0) read_opens();
    std::size_t k = 5;
    for (auto& [index, t] : ttys_) {
        if (ready_[k++].revents != 0) read_tty(index, t, false);
    }
    if (ready_[2].revents != 0) {
        simsrv::Frame f;
        while (server != nullptr && server->receive(f, 0)) {
        }
    }
    bool link_ready = false;
    for (; k < ready_.size(); ++k)
        link_ready = link_ready || ready_[k].revents != 0;
    if (link_ready) {
        int channel = 0;
        std::string line;
        while (link != nullptr && link->receive(channel, line, 0))
            observer_->link_line(channel, line);
    }
    if (ready_[1].revents != 0) {
        uint8_t buf[2048];
        for (;;) {
            ssize_t n = ::recv(stranger_fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            observer_->stranger_datagram(Bytes(buf, buf + n));
        }
    }
    return acted_;
}

// Each request is answered after the delay that store_delay picks (at once without it), or
// never when it picks a negative one. A reply reaches the daemon's socket within the send, so
// the loop reads it at the instant it was sent.
// An open of a port's device is queued within the open call, so the loop's open shows here at
// the instant it happened.
void World::read_opens() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(opens_fd_, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof *e + e->len);
            if ((e->mask & IN_OPEN) == 0) continue;
            for (auto& [index, t] : ttys_) {
                if (t.watch == e->wd && t.master >= 0) observer_->tty_opened(index);
            }
        }
    }
}

void World::serve_store() {
    Store::Reply r{};
    while (store.take(&r)) {
        ++store_requests_;
        const int64_t delay = store_delay ? store_delay() : 0;
        if (delay < 0) continue;
        if (delay == 0) {
            if (store.send(r)) acted_ = true;
            continue;
        }
        const uint64_t life = store.lives();
        at(sim_now_us + delay, [this, r, life] {
            // A store that went away meanwhile took its answers with it.
            if (store.lives() == life && store.send(r)) acted_ = true;
        });
    }
}

bool World::start_server() {
    if (server != nullptr) return true;
    auto s = std::make_unique<simsrv::Server>(key_);
    std::string why;
    if (!s->start("127.0.0.1", simsrv::default_port, &why)) {
        ADD_FAILURE() << "server: " << why;
        return false;
    }
    // No SIM answer of its own: the scenario answers, at a time of its choosing.
    s->clear_sim_answers();
    s->set_trace([this](const simsrv::Frame& f) {
        // A sent frame counts as a peer's action, so collect() returns true and the daemon gets to
        // read it before the clock moves.
        if (f.outgoing) acted_ = true;
        observer_->server_frame(f);
    });
    server = std::move(s);
    return true;
}

void World::stop_server() {
    server.reset();
}

bool World::open_link(const std::vector<int>& channels) {
    if (link != nullptr) return true;
    auto l = std::make_unique<modemctl::Link>();
    std::string why;
    if (!l->open(channels, &why)) {
        ADD_FAILURE() << "modem-control link: " << why;
        return false;
    }
    link = std::move(l);
    return true;
}

void World::close_link() {
    link.reset();
}

bool World::open_tty(int index) {
    Tty& t = ttys_[index];
    if (t.master >= 0) return true;
    int master = sandbox::open_tty(index);
    if (master < 0) {
        ADD_FAILURE() << "cannot make /dev/ttyS" << index;
        return false;
    }
    const std::string path = "/dev/ttyS" + std::to_string(index);
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return false;
    }
    t.master = master;
    t.slave = slave;
    // Opens from now on are somebody else's.
    if (opens_fd_ >= 0) {
        t.watch = ::inotify_add_watch(opens_fd_, path.c_str(), IN_OPEN);
        if (t.watch < 0) ADD_FAILURE() << "inotify on " << path << ": " << std::strerror(errno);
    }
    return true;
}

void World::close_tty(int index) {
    Tty& t = ttys_[index];
    if (t.master < 0) return;
    // What the daemon wrote up to now is the module's already.
    read_tty(index, t, true);
    read_opens();
    if (t.watch >= 0) (void)::inotify_rm_watch(opens_fd_, t.watch);
    t.watch = -1;
    ::close(t.master);
    ::close(t.slave);
    t.master = t.slave = -1;
    // The path goes too, as with a device unplugged, until the port comes back.
    ::unlink(("/dev/ttyS" + std::to_string(index)).c_str());
    if (t.u != nullptr && t.u->fd >= 0) settle(t.u->fd, POLLIN);
}

bool World::tty_up(int index) const {
    auto it = ttys_.find(index);
    return it != ttys_.end() && it->second.master >= 0;
}

bool World::write_tty(int index, const Bytes& bytes) {
    Tty& t = ttys_[index];
    // Bytes are refused unless the daemon has the port open too, since settle needs its descriptor
    // to watch for their arrival.
    if (t.master < 0 || t.u == nullptr || t.u->fd < 0) return false;
    if (::write(t.master, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ADD_FAILURE() << "write to the pty of /dev/ttyS" << index << ": " << std::strerror(errno);
        return false;
    }
    settle(t.u->fd, POLLIN, static_cast<int>(bytes.size()));
    return true;
}

void World::watch_uart(int index, const uart* u) {
    // May come before open_tty: the entry is created with master at -1 and keeps the record
    // through later opens and closes.
    ttys_[index].u = u;
}

} // namespace sim
