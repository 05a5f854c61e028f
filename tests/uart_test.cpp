// The serial link against a pseudo-terminal linked as /dev/ttyS5 and a stand-in server on the
// loopback: port set-up, cutting the module's bytes into frames, the pump and its byte filter,
// the "RST" rule, the modem-control words on the port, a port that hangs up and comes back, and
// one that keeps failing.
#include <algorithm>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "queue.h"
#include "sandbox.h"
#include "timer.h"
#include "uart.h"

// A serial driver that answers the auto-configuration request by restarting the port: the
// descriptor that asked is left hung up, as one whose terminal went away (every request and
// write fails with EIO), while a fresh open of the device works.
namespace config_hangs {
bool armed = false;
int requests = 0;
} // namespace config_hangs

namespace {

// A descriptor hung up for good: the slave of a pty whose master has gone.
int hung_up_descriptor() {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ::close(master);
    return slave;
}

} // namespace

#if defined(__arm__) && defined(__USE_TIME_BITS64)
constexpr const char* real_ioctl_name = "__ioctl_time64";
#else
constexpr const char* real_ioctl_name = "ioctl";
#endif

// With <sys/ioctl.h>'s 64-bit time names this defines the entry point the daemon's code calls.
extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    using fn = int (*)(int, unsigned long, void*);
    static const auto real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, real_ioctl_name));
    std::va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TIOCSERCONFIG) {
        ++config_hangs::requests;
        if (config_hangs::armed) {
            const int dead = hung_up_descriptor();
            if (dead < 0 || ::dup2(dead, fd) < 0) std::abort();
            ::close(dead);
            return 0;
        }
    }
    return real(fd, request, arg);
}

namespace {

using fixture::Bytes;
using fixture::Frame;

constexpr int tty_index = 5;
constexpr int wait_ms = 1000;

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// Everything the master side can read now, after waiting up to `ms` for the first byte and
// until `want` bytes have come (the pty hands bytes over asynchronously).
Bytes read_master(int master, std::size_t want, int ms = wait_ms) {
    Bytes out;
    while (out.size() < want && wait_readable(master, ms)) {
        uint8_t buf[1024];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool write_all(int fd, const Bytes& bytes) {
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::vector<Frame> of_type(const std::vector<Frame>& frames, uint16_t type) {
    std::vector<Frame> out;
    for (const Frame& f : frames)
        if (f.type == type) out.push_back(f);
    return out;
}

// A pty as /dev/ttyS5, a server on the loopback, and channel 1 in the serial mode with the start-up
// traffic already drained.
class UartChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture::reset_framework();
        master_ = sandbox::open_tty(tty_index);
        ASSERT_GE(master_, 0);
        uart* u = uart_create(tty_index, 1);
        ASSERT_NE(u, nullptr);
        c_ = cli_create(u, 1, "127.0.0.1", 0, "key");
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(c_->uart, u);
        clock_.run_ms(50);
        server_.drain();
        ASSERT_NE(server_.last_from.sin_port, 0) << "channel sent nothing to the server";
        log_.clear();
    }
    void TearDown() override {
        fixture::release_channel(c_);
        if (master_ >= 0) ::close(master_);
        fixture::reset_framework();
    }

    // Module bytes on the wire, served by one loop pass as soon as the port has them.
    void module_sends(const Bytes& bytes) {
        ASSERT_TRUE(write_all(master_, bytes));
        ASSERT_TRUE(wait_readable(c_->uart->fd, wait_ms));
        fixture::pump();
    }

    // A type-0 frame from the server, taken in by one loop pass.
    void server_sends_sim(uint32_t seq, const Bytes& body) {
        server_.send(fixture::server_frame(FRAME_SIM_DATA, c_->id, seq, body));
        ASSERT_TRUE(wait_readable(c_->sock, wait_ms));
        fixture::pump();
    }

    // The module's side of the port goes away; one loop pass serves the hang-up.
    void hang_up_port() {
        const int fd = c_->uart->fd;
        ::close(master_);
        master_ = -1;
        ASSERT_TRUE(wait_readable(fd, wait_ms));
        fixture::pump();
    }

    // Runs the pump tick by tick, reading the port after each: one entry per tick.
    std::vector<Bytes> ticks(int n) {
        std::vector<Bytes> out;
        for (int i = 0; i < n; ++i) {
            clock_.run_ms(1);
            out.push_back(read_master(master_, 1, 100));
        }
        return out;
    }

    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    fixture::ServerPeer server_;
    int master_ = -1;
    cli* c_ = nullptr;
};

// A device node made after the daemon started (a driver loaded later): the channel has the
// modem-control link for its SIM data until the port opens, and the port from then on.
TEST(UartLatePort, port_made_after_start_up_takes_over_from_the_link) {
    fixture::reset_framework();
    fixture::ManualClock clock;
    fixture::LogCapture log;
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    ::unlink("/dev/ttyS5");
    uart* u = uart_create(tty_index, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->fd, -1);
    EXPECT_TRUE(log.contains("cli1 serial port /dev/ttyS5: cannot open it: No such file or "
                             "directory; SIM data goes over the modem-control link until it "
                             "opens, tried again every 1 s"))
        << log.text();
    cli* c = cli_create(u, 1, "127.0.0.1", 0, "key");
    ASSERT_NE(c, nullptr);
    clock.run_ms(50);
    server.drain();
    (void)modem.drain();

    auto server_sends = [&](uint32_t seq, const Bytes& body) {
        server.send(fixture::server_frame(FRAME_SIM_DATA, c->id, seq, body));
        ASSERT_TRUE(wait_readable(c->sock, wait_ms));
        fixture::pump();
    };
    server_sends(1, {0xA0, 0xA4});
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"a0a4\"\n");

    // Tried every second, quietly, until the node is there.
    clock.run_ms(2500);
    EXPECT_EQ(u->fd, -1);
    const int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    clock.run_ms(1000);
    ASSERT_GE(u->fd, 0);
    EXPECT_GE(find_registered_sock(u->fd, u, uart_callback), 0);
    EXPECT_EQ(log.count("cli1 serial port /dev/ttyS5 opened: SIM data goes to it from now on"), 1)
        << log.text();
    EXPECT_EQ(log.count("back"), 0) << log.text();

    server_sends(2, {0x9F, 0x16});
    clock.run_ms(10);
    EXPECT_EQ(fixture::hex(read_master(master, 2)), "9f16");
    EXPECT_FALSE(modem.receive(line, 50)) << line;
    ASSERT_TRUE(write_all(master, {0x3F, 0x00}));
    ASSERT_TRUE(wait_readable(u->fd, wait_ms));
    fixture::pump();
    clock.run_ms(30);
    bool framed = false;
    for (const Frame& f : of_type(server.drain(), FRAME_SIM_DATA))
        framed = framed || fixture::hex(f.body) == "3f00";
    EXPECT_TRUE(framed);

    fixture::release_channel(c);
    ::close(master);
    fixture::reset_framework();
}

// A driver that refuses the request (a pty) leaves the port as it is; one whose restart hangs
// the asking descriptor up gets the port opened once more, without the request, and the
// request is not made again when the port comes back after a loss. Either way bytes pass both
// ways, and the port's line names the channel and the device.
TEST(UartAutoConfig, port_hung_up_by_the_request_is_opened_again_without_it) {
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs);
        fixture::reset_framework();
        fixture::ManualClock clock;
        fixture::LogCapture log;
        fixture::ServerPeer server;
        int master = sandbox::open_tty(tty_index);
        ASSERT_GE(master, 0);
        config_hangs::armed = hangs;
        config_hangs::requests = 0;
        uart* u = uart_create(tty_index, cli_id(1, 2));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(config_hangs::requests, 1);
        ASSERT_GE(u->fd, 0) << log.text();
        termios t{};
        EXPECT_EQ(::tcgetattr(u->fd, &t), 0) << std::strerror(errno);
        EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
        const char* reopened = "cli201 serial port /dev/ttyS5: hung up by its driver's "
                               "auto-configuration; opened again without it";
        EXPECT_EQ(log.count(reopened), hangs ? 1 : 0) << log.text();
        EXPECT_EQ(log.count("cannot"), 0) << log.text();

        cli* c = cli_create(u, 1, "127.0.0.1", 2, "key");
        ASSERT_NE(c, nullptr);
        clock.run_ms(50);
        server.drain();
        server.send(fixture::server_frame(FRAME_SIM_DATA, c->id, 1, {0xA0, 0xC0}));
        ASSERT_TRUE(wait_readable(c->sock, wait_ms));
        fixture::pump();
        clock.run_ms(10);
        EXPECT_EQ(fixture::hex(read_master(master, 2)), "a0c0");
        ASSERT_TRUE(write_all(master, {0x9F, 0x0F}));
        ASSERT_TRUE(wait_readable(u->fd, wait_ms));
        fixture::pump();
        clock.run_ms(30);
        bool framed = false;
        for (const Frame& f : of_type(server.drain(), FRAME_SIM_DATA))
            framed = framed || fixture::hex(f.body) == "9f0f";
        EXPECT_TRUE(framed);

        // Lost and back: a driver known to hang is not asked again.
        const int fd = u->fd;
        ::close(master);
        master = sandbox::open_tty(tty_index);
        ASSERT_GE(master, 0);
        ASSERT_TRUE(wait_readable(fd, wait_ms));
        fixture::pump();
        clock.run_ms(1000);
        ASSERT_GE(u->fd, 0);
        EXPECT_EQ(::tcgetattr(u->fd, &t), 0) << std::strerror(errno);
        EXPECT_EQ(config_hangs::requests, hangs ? 1 : 2);
        EXPECT_EQ(log.count("cli201 serial port /dev/ttyS5 back"), 1) << log.text();

        config_hangs::armed = false;
        fixture::release_channel(c);
        ::close(master);
        fixture::reset_framework();
    }
}

TEST(UartCreate, port_is_raw_57600_8n1_and_registered) {
    fixture::reset_framework();
    fixture::LogCapture log;
    int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    uart* u = uart_create(tty_index, 1);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->port, tty_index);
    EXPECT_EQ(u->cli, nullptr);
    EXPECT_TRUE(log.contains("open /dev/ttyS5"));
    EXPECT_GE(find_registered_sock(u->fd, u, uart_callback), 0);

    termios t{};
    ASSERT_EQ(::tcgetattr(u->fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(::cfgetispeed(&t), static_cast<speed_t>(B57600));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CREAD, 0u);
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);

    unregister_object(u);
    ::close(u->fd);
    delete u;
    ::close(master);
    fixture::reset_framework();
}

// A link left without a channel: out of the loop, its descriptor closed, no reopen waiting.
TEST(UartCreate, closed_link_leaves_the_loop_for_good) {
    fixture::reset_framework();
    fixture::ManualClock clock;
    fixture::LogCapture log;
    int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    uart* u = uart_create(tty_index, 1);
    ASSERT_NE(u, nullptr);
    const int fd = u->fd;
    uart_close(u);
    EXPECT_EQ(u->fd, -1);
    EXPECT_LT(find_registered_sock(fd, u, uart_callback), 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the port was left open";
    clock.run_ms(5000);
    EXPECT_EQ(u->fd, -1);
    EXPECT_EQ(u->reopen_timer, nullptr);
    delete u;
    ::close(master);
    fixture::reset_framework();
}

// A hand-made link whose port is a pipe: what the link writes can be read back at once.
class PipePort {
  public:
    PipePort() {
        if (::pipe(p_) == 0) u.fd = p_[1];
    }
    ~PipePort() {
        for (int fd : p_)
            if (fd >= 0) ::close(fd);
    }
    PipePort(const PipePort&) = delete;
    PipePort& operator=(const PipePort&) = delete;
    bool open() const { return p_[1] >= 0; }
    // Everything written so far.
    Bytes written() {
        Bytes got(64);
        ssize_t n = ::read(p_[0], got.data(), got.size());
        got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return got;
    }
    // A descriptor that refuses every write.
    int read_end() const { return p_[0]; }
    uart u{};

  private:
    int p_[2] = {-1, -1};
};

// The filter table on a hand-made record, one byte per call as the pump writes them.
TEST(UartFilter, rewrites_the_two_bytes_after_ff_10) {
    struct Case {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{0xFF, 0x10, 0x96, 0x79}, {0xFF, 0x10, 0x11, 0xEE}},
        {{0xFF, 0xFF, 0x10, 0x96, 0x79}, {0xFF, 0xFF, 0x10, 0x96, 0x79}},
        {{0xFF, 0x10, 0xFF, 0x10, 0x00}, {0xFF, 0x10, 0x11, 0xEE, 0x00}},
        {{0xFF, 0x10, 0x11, 0xEE, 0xFF, 0x10, 0xFF, 0xFF},
         {0xFF, 0x10, 0x11, 0xEE, 0xFF, 0x10, 0x11, 0xEE}},
        {{0x10, 0x96, 0x79, 0xFF, 0x11, 0x96}, {0x10, 0x96, 0x79, 0xFF, 0x11, 0x96}},
    };
    for (const Case& k : cases) {
        PipePort port;
        ASSERT_TRUE(port.open());
        cli c{};
        port.u.cli = &c;
        for (uint8_t b : k.in)
            EXPECT_EQ(send_net_msg(&port.u, &b, 1), 1);
        EXPECT_EQ(fixture::hex(port.written()), fixture::hex(k.out)) << "in " << fixture::hex(k.in);
    }
    uint8_t b = 0xFF;
    EXPECT_EQ(send_net_msg(nullptr, &b, 1), 0);
}

// A link that no channel owns yet has no SIM stream: its bytes leave as they are and the filter
// starts from nothing once a channel takes the link.
TEST(UartFilter, unlinked_port_writes_bytes_as_they_are) {
    PipePort port;
    ASSERT_TRUE(port.open());
    for (uint8_t b : {0xFF, 0x10, 0x96, 0x79})
        EXPECT_EQ(send_net_msg(&port.u, &b, 1), 1);
    EXPECT_EQ(port.u.filter_state, 0);
    cli c{};
    port.u.cli = &c;
    for (uint8_t b : {0x96, 0x79})
        EXPECT_EQ(send_net_msg(&port.u, &b, 1), 1);
    EXPECT_EQ(fixture::hex(port.written()), "ff1096799679");
}

// Bytes past the filter: as they are, with the filter's count left where it was; nothing
// without a port, and one logged error for a write the port refuses.
TEST(UartFilter, unfiltered_write_leaves_the_filter_alone) {
    fixture::LogCapture log;
    PipePort port;
    ASSERT_TRUE(port.open());
    cli c{};
    port.u.cli = &c;
    port.u.filter_state = 2;
    const Bytes word = {0xFF, 0x10, 0x96, 0x79};
    uart_write_unfiltered(&port.u, word.data(), static_cast<int>(word.size()));
    EXPECT_EQ(fixture::hex(port.written()), "ff109679");
    EXPECT_EQ(port.u.filter_state, 2);
    EXPECT_EQ(log.text(), "");

    uart_write_unfiltered(nullptr, word.data(), 4);
    uart fd_closed = port.u; // as while the port waits for a reopen
    fd_closed.fd = -1;
    uart_write_unfiltered(&fd_closed, word.data(), 4);
    EXPECT_EQ(log.text(), "");

    uart refusing = port.u;
    refusing.fd = port.read_end();
    uart_write_unfiltered(&refusing, word.data(), 4);
    EXPECT_EQ(log.count("SYSERROR: uart_write_unfiltered()"), 1) << log.text();
}

TEST(UartFraming, bytes_beyond_512_are_refused) {
    fixture::LogCapture log;
    cli c{};
    c.in_len = 200;
    Bytes many(400, 0x55);
    EXPECT_EQ(mQueueInput(&c, many.data(), 400), -1);
    EXPECT_EQ(c.in_len, 200);
    EXPECT_TRUE(log.contains("ooh my god!"));
    EXPECT_EQ(mQueueInput(&c, many.data(), 56), 56);
    EXPECT_EQ(c.in_len, 256);
}

// "RST" counts as a SIM reset only when a read holds exactly it (or it and a NUL); anything
// else is module data and leaves as a frame 10 ms later.
TEST_F(UartChannel, rst_rule) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        bool reset;
    } cases[] = {
        {"RST and more", {text("RSTX")}, false},
        {"RST alone", {text("RST")}, true},
        {"RST split", {text("RS"), text("T")}, false},
        {"RST and NUL", {Bytes{'R', 'S', 'T', 0}}, true},
        {"RS only", {text("RS")}, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Something in every buffer, so that a reset has something to empty.
        module_sends(text("AB"));
        for (int i = 0; i < 4; ++i)
            QueueInput(&c_->queue, 0x42);
        log_.clear();
        for (const Bytes& r : k.reads)
            module_sends(r);
        std::vector<Frame> now = server_.drain();
        if (k.reset) {
            ASSERT_EQ(of_type(now, FRAME_SIM_RESET).size(), 1u);
            EXPECT_EQ(of_type(now, FRAME_SIM_RESET)[0].id, 1u);
            EXPECT_EQ(log_.count("cli1 id=1 RST received!"), 1);
            EXPECT_EQ(c_->in_len, 0);
            EXPECT_EQ(QueueSize(&c_->queue), 0);
            EXPECT_EQ(c_->last_len, 0);
        } else {
            EXPECT_TRUE(of_type(now, FRAME_SIM_RESET).empty());
            EXPECT_FALSE(log_.contains("RST received"));
        }
        clock_.run_ms(10);
        std::vector<Frame> sim = of_type(server_.drain(), FRAME_SIM_DATA);
        if (k.reset) {
            EXPECT_TRUE(sim.empty());
        } else {
            Bytes want = text("AB");
            for (const Bytes& r : k.reads)
                want.insert(want.end(), r.begin(), r.end());
            ASSERT_EQ(sim.size(), 1u);
            EXPECT_EQ(fixture::hex(sim[0].body), fixture::hex(want));
        }
        // Let the repeat go and the queue empty before the next case.
        clock_.run_ms(30);
        server_.drain();
        read_master(master_, 1, 10);
    }
}

// 300 bytes of one read: 256 leave at once, 44 after the quiet gap, and the second flush
// cancels the first frame's repeat.
TEST_F(UartChannel, large_read_is_cut_at_256_and_second_flush_cancels_first_repeat) {
    Bytes chunk(300);
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<uint8_t>(i);
    handle_uart_callback(c_->uart, chunk.data(), static_cast<int>(chunk.size()));

    std::vector<Frame> first = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].body, Bytes(chunk.begin(), chunk.begin() + 256));
    EXPECT_EQ(c_->in_len, 44);
    EXPECT_EQ(c_->last_len, 256);

    clock_.run_ms(9);
    EXPECT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty());
    clock_.run_ms(1);
    std::vector<Frame> second = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].body, Bytes(chunk.begin() + 256, chunk.end()));
    EXPECT_EQ(second[0].seq, first[0].seq + 1);
    EXPECT_EQ(c_->in_len, 0);
    EXPECT_EQ(c_->last_len, 44);
    EXPECT_EQ(Bytes(c_->last_buf.begin(), c_->last_buf.begin() + 44), second[0].body);

    // Only the second frame is repeated, 20 ms after its own send.
    clock_.run_ms(19);
    EXPECT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty());
    clock_.run_ms(1);
    std::vector<Frame> repeats = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(repeats[0].raw, second[0].raw);
    clock_.run_ms(100);
    EXPECT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty());
}

// Bytes 5 ms apart keep the frame back until a 10 ms pause, or until 256 have gathered.
TEST_F(UartChannel, steady_bytes_postpone_the_frame) {
    for (int i = 0; i < 20; ++i) {
        module_sends(Bytes{static_cast<uint8_t>(i)});
        clock_.run_ms(5);
        ASSERT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty()) << "after byte " << i;
    }
    clock_.run_ms(4);
    EXPECT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty());
    clock_.run_ms(1);
    std::vector<Frame> f = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].body.size(), 20u);

    clock_.run_ms(30);
    server_.drain();
    std::vector<Frame> sent;
    for (int i = 0; i < 300; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        handle_uart_callback(c_->uart, &b, 1);
        clock_.run_ms(5);
        for (const Frame& fr : of_type(server_.drain(), FRAME_SIM_DATA))
            if (sent.empty() || fr.seq != sent.back().seq) sent.push_back(fr);
        if (i == 255) {
            EXPECT_TRUE(sent.empty()) << "frame left before the 257th byte";
        }
        if (i == 256) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].body.size(), 256u);
        }
    }
    clock_.run_ms(10);
    for (const Frame& fr : of_type(server_.drain(), FRAME_SIM_DATA))
        if (fr.seq != sent.back().seq) sent.push_back(fr);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body.size(), 44u);
}

// The server's bytes reach the port in order through the filter: after a quiet spell the first
// at once, the rest one per tick.
TEST_F(UartChannel, server_bytes_reach_the_port_one_per_tick_through_the_filter) {
    server_sends_sim(1, {0xFF, 0x10, 0x96, 0x79});
    EXPECT_EQ(QueueSize(&c_->queue), 3);
    EXPECT_EQ(fixture::hex(read_master(master_, 1)), "ff");
    std::vector<Bytes> got = ticks(4);
    std::vector<Bytes> want = {{0x10}, {0x11}, {0xEE}, {}};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(fixture::hex(got[i]), fixture::hex(want[i])) << "tick " << i;

    server_sends_sim(2, {0xFF, 0xFF, 0x10, 0x96, 0x79});
    EXPECT_EQ(fixture::hex(read_master(master_, 1)), "ff");
    got = ticks(5);
    want = {{0xFF}, {0x10}, {0x96}, {0x79}, {}};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(fixture::hex(got[i]), fixture::hex(want[i])) << "tick " << i;

    // 100 bytes take 99 ticks after the first.
    Bytes hundred(100);
    for (std::size_t i = 0; i < hundred.size(); ++i)
        hundred[i] = static_cast<uint8_t>(i + 1);
    server_sends_sim(3, hundred);
    clock_.run_ms(50);
    EXPECT_EQ(QueueSize(&c_->queue), 49);
    clock_.run_ms(49);
    EXPECT_EQ(QueueSize(&c_->queue), 0);
    EXPECT_EQ(read_master(master_, 100), hundred);
}

// The modem-control words go to the port as they are, outside the filter and its state.
TEST_F(UartChannel, modem_words_bypass_the_filter) {
    fixture::ModemPeer modem(1);
    server_sends_sim(1, {0xFF, 0x10, 0x96, 0x79});
    EXPECT_EQ(fixture::hex(read_master(master_, 1)), "ff");
    EXPECT_EQ(fixture::hex(ticks(1)[0]), "10"); // the next two bytes will be replaced
    EXPECT_EQ(c_->uart->filter_state, 2);

    ASSERT_TRUE(modem.send("MCUE\n"));
    ASSERT_TRUE(wait_readable(c_->link->sock, wait_ms));
    fixture::pump();
    EXPECT_EQ(read_master(master_, 4), text("MCUE"));
    ASSERT_TRUE(modem.send("MCUD\n"));
    ASSERT_TRUE(wait_readable(c_->link->sock, wait_ms));
    fixture::pump();
    EXPECT_EQ(read_master(master_, 8), text("MCUDMCUD"));

    EXPECT_EQ(c_->uart->filter_state, 2);
    std::vector<Bytes> got = ticks(2);
    EXPECT_EQ(fixture::hex(got[0]) + fixture::hex(got[1]), "11ee");
}

TEST(UartNoPort, modem_words_on_a_channel_without_port_go_nowhere) {
    fixture::reset_framework();
    fixture::ManualClock clock;
    fixture::LogCapture log;
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    cli* c = cli_create(nullptr, 1, "127.0.0.1", 0, "key");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uart_write_timer, nullptr);
    EXPECT_EQ(c->net_write_timer, nullptr);
    for (const char* word : {"MCUE\n", "MCUD\n"}) {
        ASSERT_TRUE(modem.send(word));
        ASSERT_TRUE(wait_readable(c->link->sock, wait_ms));
        fixture::pump();
    }
    clock.run_ms(10);
    // Nothing opened the port, so nothing can have reached it.
    EXPECT_TRUE(read_master(master, 1, 50).empty());
    fixture::release_channel(c);
    ::close(master);
    fixture::reset_framework();
}

// One SIM exchange: module bytes, a frame 10 ms after the last, the server's answer, bytes back.
TEST_F(UartChannel, sim_exchange_round_trip) {
    Bytes command = {0xA0, 0xA4, 0x00, 0x00, 0x02};
    module_sends(command);
    clock_.run_ms(9);
    EXPECT_TRUE(of_type(server_.drain(), FRAME_SIM_DATA).empty());
    clock_.run_ms(1);
    std::vector<Frame> f = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].magic, frame_magic);
    EXPECT_EQ(f[0].id, 1u);
    EXPECT_EQ(f[0].body, command);
    EXPECT_EQ(c_->last_len, 5);

    Bytes answer = {0x9F, 0x16};
    server_sends_sim(77, answer);
    EXPECT_EQ(c_->last_len, 0); // the answer clears the last-sent copy
    EXPECT_EQ(read_master(master_, 1), Bytes{0x9F});
    std::vector<Bytes> got = ticks(2);
    EXPECT_EQ(got[0], Bytes{0x16});
    EXPECT_TRUE(got[1].empty());
}

// The port hangs up: it is closed once, the queue waits, and a new pty behind /dev/ttyS5 is
// picked up within a second of its appearance.
TEST_F(UartChannel, lost_port_is_reopened_and_queued_bytes_follow) {
    int fd_before = c_->uart->fd;
    hang_up_port();
    EXPECT_EQ(c_->uart->fd, -1);
    EXPECT_LT(find_registered_sock(fd_before, c_->uart, uart_callback), 0);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 lost"), 1);

    // Server data while the port is down waits in the queue.
    server_sends_sim(1, {0x01, 0x02, 0x03});
    clock_.run_ms(20);
    EXPECT_EQ(QueueSize(&c_->queue), 3);
    // Retries against a device that is not there stay quiet.
    clock_.run_ms(2000);
    EXPECT_EQ(c_->uart->fd, -1);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 lost"), 1);
    EXPECT_FALSE(log_.contains("serial port /dev/ttyS5 back"));

    master_ = sandbox::open_tty(tty_index);
    ASSERT_GE(master_, 0);
    clock_.run_ms(1000);
    ASSERT_GE(c_->uart->fd, 0);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 back"), 1);
    EXPECT_GE(find_registered_sock(c_->uart->fd, c_->uart, uart_callback), 0);

    clock_.run_ms(5);
    EXPECT_EQ(read_master(master_, 3), (Bytes{0x01, 0x02, 0x03}));
    module_sends({0x11, 0x22});
    clock_.run_ms(10);
    std::vector<Frame> f = of_type(server_.drain(), FRAME_SIM_DATA);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].body, (Bytes{0x11, 0x22}));
    clock_.run_ms(2000);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 lost"), 1);
}

// The filter's count belongs to the link, not to one opening of the device nor to one SIM
// session: an ff 10 written before the port was lost, or before a SIM reset, still rewrites the
// two bytes that follow.
class UartFilterKept;
struct FilterBreak {
    const char* name;
    Bytes before; // the server's bytes before the break; its ff 10 reach the port
    void (UartFilterKept::*apply)();
    uint32_t next_seq; // of the server's frame after the break
};
void PrintTo(const FilterBreak& k, std::ostream* os) {
    *os << k.name;
}

class UartFilterKept : public UartChannel, public ::testing::WithParamInterface<FilterBreak> {
  public:
    void port_lost_and_back() {
        hang_up_port();
        ASSERT_EQ(c_->uart->fd, -1);
        master_ = sandbox::open_tty(tty_index);
        ASSERT_GE(master_, 0);
        clock_.run_ms(1000);
        ASSERT_GE(c_->uart->fd, 0);
    }
    // The reset also forgets the old session's frames, so the next may take seq 1 again.
    void sim_reset() {
        ASSERT_TRUE(modem_.send("+SIMRESET\n"));
        ASSERT_TRUE(wait_readable(c_->link->sock, wait_ms));
        fixture::pump();
        EXPECT_EQ(QueueSize(&c_->queue), 0) << "the reset leaves the old session's bytes queued";
        EXPECT_EQ(c_->uart->filter_state, 2);
        clock_.run_ms(25);
        server_.drain();
    }

  protected:
    fixture::ModemPeer modem_{1};
};

TEST_P(UartFilterKept, ff_10_before_the_break_rewrites_the_two_bytes_after_it) {
    const FilterBreak& k = GetParam();
    server_sends_sim(1, k.before);
    EXPECT_EQ(fixture::hex(read_master(master_, 1)), "ff");
    EXPECT_EQ(fixture::hex(ticks(1)[0]), "10");
    ASSERT_EQ(c_->uart->filter_state, 2);
    (this->*k.apply)();
    if (HasFatalFailure()) return;

    server_sends_sim(k.next_seq, {0x96, 0x79, 0x33});
    Bytes got = read_master(master_, 1);
    for (const Bytes& b : ticks(3))
        got.insert(got.end(), b.begin(), b.end());
    EXPECT_EQ(fixture::hex(got), "11ee33");
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, UartFilterKept,
    ::testing::Values(
        FilterBreak{"port_reopened", {0xFF, 0x10}, &UartFilterKept::port_lost_and_back, 2},
        FilterBreak{"sim_reset", {0xFF, 0x10, 0x96, 0x79}, &UartFilterKept::sim_reset, 1}),
    [](const ::testing::TestParamInfo<FilterBreak>& row) { return row.param.name; });

// An error word without readable data closes the port too; with data, the data is served first
// and the port stays, since the next read tells whether it is really gone.
TEST_F(UartChannel, error_word_closes_the_port_only_without_data) {
    int fd = c_->uart->fd;
    ASSERT_TRUE(write_all(master_, {0x31}));
    ASSERT_TRUE(wait_readable(fd, wait_ms));
    uart_callback(c_->uart, POLLIN | POLLERR, fd);
    EXPECT_EQ(c_->in_len, 1);
    EXPECT_EQ(c_->uart->fd, fd);
    EXPECT_TRUE(log_.contains("SYSERROR"));
    EXPECT_FALSE(log_.contains("serial port /dev/ttyS5 lost"));

    uart_callback(c_->uart, POLLERR, fd);
    EXPECT_EQ(c_->uart->fd, -1);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 lost"), 1);
    EXPECT_LT(find_registered_sock(fd, c_->uart, uart_callback), 0);
    // The same device is still there, so the next retry takes it back.
    clock_.run_ms(1000);
    EXPECT_GE(c_->uart->fd, 0);
    EXPECT_EQ(log_.count("serial port /dev/ttyS5 back"), 1);
}

// A hung-up port must not keep poll returning at once: over 200 ms of real time the loop makes
// about one pass per millisecond of the pump, not tens of thousands.
TEST(UartHangup, hung_up_port_does_not_make_the_loop_spin) {
    fixture::reset_framework();
    fixture::LogCapture log;
    fixture::ServerPeer server;
    int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    cli* c = cli_create(uart_create(tty_index, 1), 1, "127.0.0.1", 0, "key");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->uart, nullptr);
    ::close(master);

    using clk = std::chrono::steady_clock;
    auto end = clk::now() + std::chrono::milliseconds(200);
    int passes = 0;
    while (clk::now() < end) {
        // The waiting half of app_run: sleep in poll until a descriptor or the next timer.
        int next = _app_schedule();
        ++passes;
        int timeout = next < 0 ? 50 : next == 0 ? 1 : next;
        ::poll(pfd, static_cast<nfds_t>(pfd_count), timeout);
    }
    EXPECT_LT(passes, 1000) << passes << " loop passes in 200 ms";
    EXPECT_EQ(log.count("serial port /dev/ttyS5 lost"), 1);
    EXPECT_EQ(c->uart->fd, -1);
    fixture::release_channel(c);
    fixture::reset_framework();
}

// ---- A port that keeps failing ----

// A bare serial link (no channel) on the stepped clock, with helpers that step it a
// millisecond at a time until the port closes or opens.
class UartBackoff : public ::testing::Test {
  protected:
    void SetUp() override { fixture::reset_framework(); }
    void TearDown() override {
        if (u_ != nullptr) {
            if (u_->fd >= 0) {
                unregister_object(u_);
                ::close(u_->fd);
            }
            // The record and its reopen timer are the test's to free: the daemon never frees
            // a link, but a test that leaves them would show up as a leak.
            if (u_->reopen_timer != nullptr) destroy_timer(u_->reopen_timer);
            delete u_;
            u_ = nullptr;
        }
        if (master_ >= 0) ::close(master_);
        fixture::reset_framework();
        ::unlink("/dev/ttyS5");
    }

    // Milliseconds until the port is closed (or -1 after max_ms).
    long ms_until_closed(long max_ms) {
        for (long t = 1; t <= max_ms; ++t) {
            clock_.run_ms(1);
            if (u_->fd < 0) return t;
        }
        return -1;
    }
    long ms_until_open(long max_ms) {
        for (long t = 1; t <= max_ms; ++t) {
            clock_.run_ms(1);
            if (u_->fd >= 0) return t;
        }
        return -1;
    }

    // A fresh pty behind /dev/ttyS5 in place of whatever was there.
    void new_pty() {
        if (master_ >= 0) ::close(master_);
        master_ = sandbox::open_tty(tty_index);
        ASSERT_GE(master_, 0);
    }
    // Hangs the open port up (its pty goes away) and puts a new pty behind the name, so that
    // the next try succeeds; the hang-up is served within the current millisecond.
    void hang_up_now() {
        ASSERT_GE(u_->fd, 0);
        const int fd = u_->fd;
        new_pty();
        ASSERT_TRUE(wait_readable(fd, wait_ms));
        fixture::pump();
        ASSERT_EQ(u_->fd, -1);
    }

    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    uart* u_ = nullptr;
    int master_ = -1;
};

// An empty regular file behind /dev/ttyS5 opens at once and reads end-of-file at once: every
// reopen fails again within the same millisecond. The delays double up to a minute, and each
// step is logged once; the second minute-long step adds no line.
TEST_F(UartBackoff, port_that_fails_at_once_backs_off_up_to_a_minute) {
    ::unlink("/dev/ttyS5");
    const int f = ::open("/dev/ttyS5", O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
    u_ = uart_create(tty_index, 7);
    ASSERT_NE(u_, nullptr);

    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(ms_until_closed(10), 1) << "reopen " << i;
        delays.push_back(ms_until_open(61000));
    }
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));

    const std::string lost = "cli7 serial port /dev/ttyS5 lost";
    EXPECT_EQ(log_.count(lost + " (end of file), reopening"), 1) << log_.text();
    EXPECT_EQ(log_.count("cli7 serial port /dev/ttyS5 back"), 1) << log_.text();
    for (int s : {2, 4, 8, 16, 32, 60}) {
        EXPECT_EQ(log_.count(lost +
                             " again within a second of reopening (end of file), next try in " +
                             std::to_string(s) + " s\n"),
                  1)
            << s << " s\n"
            << log_.text();
    }
    EXPECT_EQ(log_.count(lost), 7) << "one line per step\n" << log_.text();

    // A device that holds comes in while the link waits its minute. Its reopen was made while
    // backing off and is logged once it has held for a second; the delay starts over.
    ASSERT_EQ(ms_until_closed(10), 1);
    new_pty();
    EXPECT_EQ(ms_until_open(61000), 60000);
    clock_.run_ms(999);
    EXPECT_EQ(log_.count("cli7 serial port /dev/ttyS5 back"), 1);
    clock_.run_ms(1);
    EXPECT_EQ(log_.count("cli7 serial port /dev/ttyS5 back"), 2) << log_.text();
    EXPECT_EQ(u_->retry_ms, 0u);
    hang_up_now();
    EXPECT_EQ(log_.count("), reopening"), 2) << log_.text();
    EXPECT_EQ(ms_until_open(2000), 1000);
    EXPECT_EQ(log_.count("cli7 serial port /dev/ttyS5 back"), 3);
}

// A reopened port that fails again before a second has passed doubles the delay; one that
// fails at the second or later starts over at a second and logs as a new loss.
TEST_F(UartBackoff, a_second_up_resets_the_delay) {
    struct Case {
        long up_ms; // from the reopen to the hang-up
        long next_delay_ms;
        bool logged_as_new_loss;
    } cases[] = {
        {0, 2000, false},
        {999, 2000, false},
        {1000, 1000, true},
        {5000, 1000, true},
    };
    new_pty();
    u_ = uart_create(tty_index, 7);
    ASSERT_NE(u_, nullptr);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.up_ms);
        // Every case starts from a port that has held: one loss, back after a second.
        clock_.run_ms(1000);
        hang_up_now();
        ASSERT_EQ(ms_until_open(2000), 1000);
        log_.clear();
        // The hang-up is served in the first half of the loop's pass, before the timers of
        // that millisecond: up_ms - 1 steps, then the pass that serves it at up_ms.
        if (k.up_ms > 0) clock_.run_ms(k.up_ms - 1);
        const int fd = u_->fd;
        new_pty();
        ASSERT_TRUE(wait_readable(fd, wait_ms));
        clock_.run_ms(k.up_ms > 0 ? 1 : 0);
        if (k.up_ms == 0) fixture::pump();
        ASSERT_EQ(u_->fd, -1);
        EXPECT_EQ(ms_until_open(3000), k.next_delay_ms);
        EXPECT_EQ(log_.count("), reopening"), k.logged_as_new_loss ? 1 : 0) << log_.text();
        EXPECT_EQ(log_.count("next try in 2 s"), k.logged_as_new_loss ? 0 : 1) << log_.text();
    }
}

} // namespace

namespace {

// The module's SIM data as the server gets it: the bodies of the SIM-data frames, joined, each
// frame once although its repeat follows it.
Bytes sim_bytes_at(fixture::ServerPeer& server) {
    Bytes out;
    std::vector<uint32_t> seen;
    for (const Frame& f : of_type(server.drain(), FRAME_SIM_DATA)) {
        if (std::find(seen.begin(), seen.end(), f.seq) != seen.end()) continue;
        seen.push_back(f.seq);
        out.insert(out.end(), f.body.begin(), f.body.end());
    }
    return out;
}

// Every byte value the module sends reaches the server as it was: the line settings neither
// take control characters as signals, flow control or line editing, nor rewrite line ends.
TEST_F(UartChannel, every_byte_value_from_the_module_reaches_the_server) {
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<uint8_t>(i);
    Bytes got;
    for (std::size_t from = 0; from < all.size(); from += 64) {
        SCOPED_TRACE(from);
        const Bytes part(all.begin() + static_cast<long>(from),
                         all.begin() + static_cast<long>(from + 64));
        module_sends(part);
        // Bytes the pty hands over late are read by the passes of the wait.
        clock_.run_ms(30);
        Bytes frame = sim_bytes_at(server_);
        EXPECT_EQ(fixture::hex(frame), fixture::hex(part));
        got.insert(got.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(got, all);
}

// Bytes that waited at the port before the daemon opened it belong to no exchange of its
// own; handed on, they would reach the server as SIM data.
TEST(UartStale, input_waiting_before_the_port_opens_is_discarded) {
    fixture::reset_framework();
    fixture::ManualClock clock;
    fixture::LogCapture log;
    fixture::ServerPeer server;
    const int master = sandbox::open_tty(tty_index);
    ASSERT_GE(master, 0);
    // A slave side held open keeps the line and its input while nothing else has it open.
    const int held = ::open("/dev/ttyS5", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_TRUE(write_all(master, text("stale\n")));
    ASSERT_TRUE(wait_readable(held, wait_ms)) << "the pty did not take the stale line";

    uart* u = uart_create(tty_index, 7);
    ASSERT_NE(u, nullptr);
    ::close(held);
    cli* c = cli_create(u, 1, "127.0.0.1", 0, "key");
    ASSERT_NE(c, nullptr);
    clock.run_ms(50);
    EXPECT_EQ(fixture::hex(sim_bytes_at(server)), "");

    ASSERT_TRUE(write_all(master, text("fresh")));
    ASSERT_TRUE(wait_readable(u->fd, wait_ms));
    fixture::pump();
    clock.run_ms(30);
    EXPECT_EQ(fixture::hex(sim_bytes_at(server)), fixture::hex(text("fresh")));

    fixture::release_channel(c);
    ::close(master);
    fixture::reset_framework();
}

} // namespace
