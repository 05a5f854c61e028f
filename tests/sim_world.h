// A simulated world for the daemon's own modules and loop: the timer clock is simulated and
// moves only when the loop would wait, straight to the next due timer or peer event, so any
// span of simulated time costs only the work it holds, and every timing is exact to the
// microsecond. The stand-in peers (SIM-bank server, modem-control process, configuration store,
// serial ports as pseudo-terminals, a stranger on the network) run on the same clock, on real
// sockets of the test's sandbox. The store client's clock is the simulated one too. Everything
// is driven from one thread except the store at start-up, which must answer while the daemon's
// start-up reads wait (in real time) for their replies; once the loop runs, the world answers
// the store's requests itself, at simulated instants of its choosing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "modemctl.h"
#include "simsrv.h"

struct uart;

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr int64_t us_per_ms = 1000;
constexpr int64_t us_per_s = 1000000;
constexpr int64_t us_per_day = 86400 * us_per_s;

// What the world reports to the scenario, each at the simulated instant it happened (now()).
class Observer {
  public:
    virtual ~Observer() = default;
    // One line the daemon logged, without its line feed.
    virtual void log_line(const std::string& line) = 0;
    // A frame the server received (outgoing false) or sent (true, the server's own answers
    // included).
    virtual void server_frame(const simsrv::Frame& frame) = 0;
    // A line the daemon sent to the modem-control stand-in.
    virtual void link_line(int channel, const std::string& line) = 0;
    // The daemon wrote a byte to the serial port of tty index, at now(). Its value arrives
    // later, through a kernel worker, and is reported by tty_bytes; the world never waits for
    // it, except before the port hangs up and at the end of the run.
    virtual void tty_written(int index) = 0;
    // Somebody other than the world opened the serial port of tty index (the daemon, when it
    // comes back to a port that hung up): seen from the device's side, not the daemon's.
    virtual void tty_opened(int index) = 0;
    // Bytes that arrived at the module's side of the serial port of tty index.
    virtual void tty_bytes(int index, const Bytes& bytes) = 0;
    // A datagram that reached the stranger: the daemon sent something where it must not.
    virtual void stranger_datagram(const Bytes& bytes) = 0;
    // The clock is about to move from `from` to `to` (nothing happens strictly between them).
    virtual void time_passes(int64_t from, int64_t to) = 0;
};

// The gateway's configuration store, answering "?NAME" requests on /tmp/.syscfg-server: from a
// thread of its own while the daemon's start-up reads block, and from the world's steps once
// the loop runs (serve_inline). It allocates nothing per request, so that it does not blur the
// heap figures of the daemon it serves.
class Store {
  public:
    static constexpr std::size_t text_bytes = 48;
    // One answer on its way back: to whom and what.
    struct Reply {
        sockaddr_un to;
        socklen_t to_len;
        char text[2 * text_bytes];
    };
    Store() = default;
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    void set(const std::string& name, const std::string& value);
    // Binds the socket and serves (from a thread until serve_inline): false on failure.
    [[nodiscard]] bool start();
    // Stops serving and closes the socket; its file stays, as after a crashed store, so that
    // the daemon's requests are refused.
    void stop();
    // Ends the thread; from now on the world takes requests (take) and sends the replies.
    void serve_inline();
    bool running() const { return fd_ >= 0; }
    bool inline_mode() const { return inline_; }
    int fd() const { return fd_; }
    int requests() const { return requests_.load(); }
    // How many times the store was started: a reply sent across a restart is lost.
    uint64_t lives() const { return lives_; }
    // The next request waiting, answered into *out: false when none waits.
    bool take(Reply* out);
    // Sends a reply: false when the store is down or the daemon's socket is gone.
    bool send(const Reply& r) const;

  private:
    struct Entry {
        char name[text_bytes];
        char value[text_bytes];
    };
    void serve();
    void stop_thread();
    std::mutex mutex_;
    std::vector<Entry> entries_; // sized before start, values changed in place
    int fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    bool inline_ = false;
    uint64_t lives_ = 0;
    std::thread thread_;
    std::atomic<int> requests_{0};
};

class World {
  public:
    // Installs the simulated clock at start_us (monotonic microseconds), the loop's wait hook
    // and a log pipe in place of the daemon's log descriptor.
    World(int64_t start_us, Observer* observer, std::string key);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    static int64_t now();

    // Runs fn at simulated time t_us (not before now); events of one instant run in the order
    // they were scheduled.
    void at(int64_t t_us, std::function<void()> fn);
    // Runs the daemon's loop (app_run) until end_us, or until stop() is called.
    void run_until(int64_t end_us);
    // Ends the run at the next wait.
    void stop() { stopped_ = true; }

    // The daemon's descriptor `fd` is about to become ready for `events` through what a peer
    // just did; the world waits (in real time, briefly) until it is, before the loop looks.
    // With `bytes`, until that many bytes wait there to be read (a pty hands them over in parts).
    void settle(int fd, short events = 0x001 /* POLLIN */, int bytes = 0);

    // ---- Peers ----
    std::unique_ptr<simsrv::Server> server;
    [[nodiscard]] bool start_server();
    void stop_server();
    bool server_up() const { return server != nullptr; }

    std::unique_ptr<modemctl::Link> link;
    [[nodiscard]] bool open_link(const std::vector<int>& channels);
    void close_link();
    bool link_up() const { return link != nullptr; }

    Store store;
    // How long the store takes to answer the request it just took, in microseconds, or -1 for
    // never; unset, it answers at once.
    std::function<int64_t()> store_delay;
    uint64_t store_requests() const { return store_requests_; }

    // Serial ports: a pty linked as /dev/ttyS<index>; the test keeps a slave open too, so that
    // the port does not read as hung up before the daemon opens it.
    [[nodiscard]] bool open_tty(int index);
    // Hangs the port up: the pty goes away, and the daemon's side reads end-of-file.
    void close_tty(int index);
    bool tty_up(int index) const;
    // Writes the module's bytes; false when the port is not there.
    bool write_tty(int index, const Bytes& bytes);
    // The daemon's record of the port, so that the world can tell when it wrote a byte.
    void watch_uart(int index, const uart* u);

    // A UDP socket at 127.0.0.2 from which frames reach the daemon from a stranger's address.
    int stranger_fd() const { return stranger_fd_; }

    // Loop passes that found nothing to do and let time pass.
    uint64_t advances() const { return advances_; }
    uint64_t log_bytes() const { return log_bytes_; }

  private:
    struct Event {
        int64_t t;
        uint64_t order;
        std::function<void()> fn;
        bool operator>(const Event& o) const { return t != o.t ? t > o.t : order > o.order; }
    };
    struct Tty {
        int master = -1;
        int slave = -1;
        const uart* u = nullptr;
        int64_t seen_last_out = -1;
        std::size_t in_flight = 0; // written by the daemon, not yet read here
        int watch = -1;            // the device's opens, through inotify
    };
    static void hook();
    void step();
    // Reads what the peers received; true when a peer answered something at this instant.
    bool collect();
    void read_log();
    void read_tty(int index, Tty& t, bool wait_all);
    void finish_settle();
    void serve_store();
    void read_opens();

    Observer* observer_;
    std::string key_;
    int log_read_ = -1;
    int log_write_ = -1;
    int saved_log_fd_ = -1;
    std::string log_partial_;
    uint64_t log_bytes_ = 0;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    uint64_t order_ = 0;
    int64_t end_us_ = 0;
    bool stopped_ = false;
    bool acted_ = false;
    int same_instant_hooks_ = 0;
    uint64_t advances_ = 0;
    struct Settle {
        int fd;
        short events;
        int bytes;
    };
    std::vector<Settle> to_settle_;
    std::vector<struct pollfd> ready_;
    std::map<int, Tty> ttys_;
    int stranger_fd_ = -1;
    int opens_fd_ = -1;
    uint64_t store_requests_ = 0;
};

} // namespace sim
