// The modem-control link of a channel, run against a stand-in modem-control process and a
// stand-in server on real sockets: line splitting, the word table, SIM-data decoding, sending,
// the socket file's mode, and what another local user may leave in the peer's place.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <poll.h>
#include <csignal>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "mmon.h"
#include "sandbox.h"
#include "timer.h"
#include "uart.h"

// Sends on one descriptor can be made to meet a full peer queue for a given number of calls;
// every other send goes to the C library untouched. The daemon's code is linked into this
// program, so its sends come here first.
namespace send_faults {
int fd = -1;
int eagain_left = 0;
int calls = 0;
} // namespace send_faults

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to,
                          socklen_t to_len) {
    using real_sendto = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const auto real = reinterpret_cast<real_sendto>(::dlsym(RTLD_NEXT, "sendto"));
    if (fd == send_faults::fd) {
        ++send_faults::calls;
        if (send_faults::eagain_left > 0) {
            --send_faults::eagain_left;
            errno = EAGAIN;
            return -1;
        }
    }
    return real(fd, buf, len, flags, to, to_len);
}

using fixture::Bytes;
using fixture::Frame;

namespace {

constexpr int gateway_id = 7; // channel 1 gets id 701
constexpr int channel_id = 701;

// Held through a pointer that is never freed, so the records stay reachable after the statics
// are destroyed, as they do in the daemon until the process ends.
std::vector<cli*>& channels() {
    static auto* all = new std::vector<cli*>;
    return *all;
}

cli* make_channel(int channel, uart* u = nullptr) {
    cli* c = cli_create(u, channel, "127.0.0.1", gateway_id, "secret");
    if (c != nullptr) channels().push_back(c);
    return c;
}

using fixture::ms_until;

const timer_node* pending(const timer* t) {
    return fixture::pending_entry(t);
}

class ModemLink : public ::testing::Test {
  protected:
    void SetUp() override { start(nullptr); }
    void TearDown() override {
        // Repeats still pending own their entries; letting them go out frees them.
        clock_.run_ms(30);
        fixture::release_channel(c_);
        fixture::reset_framework();
    }

    void start(uart* u) {
        c_ = make_channel(1, u);
        ASSERT_NE(c_, nullptr);
        ASSERT_NE(c_->link, nullptr);
        // The creation's frames, their repeats and "MSTATE" are not what these tests look at.
        clock_.run_ms(50);
        server_.drain();
        modem_->drain();
        log_.clear();
    }

    // One datagram from the modem-control side, served by one loop pass without moving the
    // clock, so that no repeat of a frame sent meanwhile is due yet.
    void deliver(const std::string& datagram) {
        ASSERT_TRUE(modem_->send(datagram));
        fixture::pump();
    }

    // The frames sent to the server since the last call; waits for the first of them.
    std::vector<Frame> frames(int wait_ms = 200) {
        std::vector<Frame> out;
        Frame f;
        if (server_.receive(f, wait_ms)) out.push_back(f);
        for (const Frame& g : server_.drain())
            out.push_back(g);
        return out;
    }

    std::vector<uint16_t> frame_types(int wait_ms = 200) {
        std::vector<uint16_t> types;
        for (const Frame& f : frames(wait_ms))
            types.push_back(f.type);
        return types;
    }

    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    fixture::ServerPeer server_;
    std::optional<fixture::ModemPeer> modem_{std::in_place, 1};
    cli* c_ = nullptr;
};

TEST_F(ModemLink, lines_of_one_datagram_are_handled_in_order) {
    deliver("MBUSY\nMIDLE\n");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{21, 20}));
    EXPECT_EQ(c_->mstate, 20);
    const timer_node* n = pending(c_->mstate_timer);
    ASSERT_NE(n, nullptr) << "the periodic state report was not started";
    EXPECT_EQ(ms_until(n), 10000);
}

TEST_F(ModemLink, only_input_events_are_read) {
    ASSERT_TRUE(modem_->send("MBUSY\n"));
    ata_info_callback(c_->link, POLLERR | POLLOUT, c_->link->sock);
    EXPECT_EQ(frame_types(20), std::vector<uint16_t>{});
    fixture::pump();
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{21}));
}

TEST_F(ModemLink, last_line_without_line_feed_is_handled) {
    deliver("MLOGIN");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{31}));
}

// Words compare over their own length only, exactly for the M-words and without case for the
// two "+SIM" words, after the line is trimmed.
TEST_F(ModemLink, word_table) {
    struct Case {
        const char* datagram;
        std::vector<uint16_t> types;
        int mstate;
    } cases[] = {
        {"  mbusy  \n", {}, 20},     {"MBUS\n", {}, 20},
        {"XMBUSY\n", {}, 20},        {"\n\n\n", {}, 20},
        {"MCUD\n", {}, 20}, // no serial link: nothing at all
        {"MCUE\n", {}, 20},          {"MBUSY now\n", {21}, 21},
        {"\t MIDLE \r\n", {20}, 20}, {"  +simreset\r\n", {50}, 20},
        {"+SIMRESETx\n", {50}, 20},  {"MLOGOUT\n", {30}, 20},
        {"MLOGINx\n", {31}, 20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.datagram);
        c_->mstate = 20;
        deliver(k.datagram);
        EXPECT_EQ(frame_types(k.types.empty() ? 20 : 200), k.types);
        EXPECT_EQ(c_->mstate, k.mstate);
        if (k.types.empty()) {
            EXPECT_EQ(log_.text(), "") << "ignored words log nothing";
        }
        log_.clear();
    }
}

TEST_F(ModemLink, down_and_up) {
    deliver("MDOWN\n");
    EXPECT_EQ(c_->down, 1);
    // One line on the way down and one on the way up; a repeated word is no change.
    deliver("MDOWN\n");
    EXPECT_EQ(log_.count("cli701 module down (MDOWN): no keep-alives or module states until MUP"),
              1)
        << log_.text();
    // While down, state words change mstate but no report goes out.
    deliver("MBUSY\n");
    EXPECT_EQ(frame_types(20), std::vector<uint16_t>{});
    EXPECT_EQ(c_->mstate, 21);
    deliver("MUPxyz\n");
    EXPECT_EQ(c_->down, 0);
    deliver("MUP\n");
    EXPECT_EQ(log_.count("cli701 module up (MUP)"), 1) << log_.text();
    deliver("MIDLE\n");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{20}));
}

TEST_F(ModemLink, sim_data_lines) {
    struct Case {
        const char* line;
        bool sent;
        Bytes body;
    } cases[] = {
        {"+SIMDATA:\"a0b\"", true, {0xA0, 0x0B}},
        {"+SIMDATA: \"\"", true, {}},
        {"  +SIMDATA:   \"A0FF01\"  ", true, {0xA0, 0xFF, 0x01}},
        {"+SIMDATA: \"zz1g\"", true, {0x00, 0x01}}, // no hex start: 0; bad second digit: first
        {"+SIMDATA: \"a0\" trailing", true, {0xA0}},
        {"+simdata: \"a0\"", false, {}},    // the pattern is case-sensitive
        {"+SIMDATA: \"a0 b1\"", false, {}}, // white space inside the text
        {"+SIMDATA: \"a0b", false, {}},     // no closing quote
        {"+SIMDATA a0b", false, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        const uint32_t seq = c_->seq;
        deliver(std::string(k.line) + "\n");
        std::vector<Frame> got = frames(k.sent ? 200 : 20);
        if (k.sent) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].type, 0);
            EXPECT_EQ(got[0].seq, seq);
            EXPECT_EQ(fixture::hex(got[0].body), fixture::hex(k.body));
            EXPECT_FALSE(log_.contains("error SIMDATA"));
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(log_.count("cli" + std::to_string(channel_id) + " error SIMDATA"), 1)
                << log_.text();
        }
        // Let the repeat of a sent frame go before the next case.
        clock_.run_ms(30);
        server_.drain();
        log_.clear();
    }
}

TEST_F(ModemLink, longest_sim_data_line) {
    // 499 hex digits fill a 510-character line; the odd last digit alone makes the 250th byte.
    const std::string line = "+SIMDATA:\"" + std::string(499, 'f') + "\"";
    ASSERT_EQ(line.size(), 510u);
    deliver(line + "\n");
    std::vector<Frame> got = frames();
    ASSERT_EQ(got.size(), 1u);
    Bytes expected(249, 0xFF);
    expected.push_back(0x0F);
    EXPECT_EQ(fixture::hex(got[0].body), fixture::hex(expected));
}

TEST_F(ModemLink, call_time_reports) {
    struct Case {
        const char* line;
        uint32_t value;
    } cases[] = {
        {"GEXP0x1E", 30}, {"GEXP", 0}, {"GEXP 45", 45}, {"GEXP 017", 15}, {"GEXPx", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        deliver(std::string(k.line) + "\n");
        std::vector<Frame> got = frames();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, 70);
        ASSERT_EQ(got[0].body.size(), 4u);
        EXPECT_EQ(fixture::get_le32(got[0].body.data()), k.value);
        clock_.run_ms(30);
        server_.drain();
    }
}

TEST_F(ModemLink, reregistration_timer_words) {
    timer* t2 = c_->mmon->state_timer2;
    ASSERT_EQ(pending(t2), nullptr);

    deliver("MLOGOUT\n");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{30})) << "MLOGOUT taken for MLOGIN";
    EXPECT_EQ(t2->interval, 1200000u);
    ASSERT_NE(pending(t2), nullptr);
    EXPECT_EQ(ms_until(pending(t2)), 1200000);

    clock_.run_ms(100);
    deliver("REGSTART\n");
    EXPECT_EQ(t2->interval, 480000u);
    ASSERT_NE(pending(t2), nullptr);
    EXPECT_EQ(ms_until(pending(t2)), 480000) << "REGSTART did not restart the count";

    deliver("MLOGIN\n");
    EXPECT_EQ(pending(t2), nullptr);
    EXPECT_EQ(t2->interval, 480000u) << "the interval stays until it is set again";
}

TEST_F(ModemLink, channel_without_monitor_keeps_its_words) {
    mmon* m = c_->mmon;
    c_->mmon = nullptr;
    deliver("REGSTART\nMLOGOUT\nMLOGIN\n");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{30, 31}));
    EXPECT_EQ(pending(m->state_timer2), nullptr);
    c_->mmon = m;
}

// Lines hold at most 510 characters; the 511th drops what was collected and the bytes after
// it start a new line.
TEST_F(ModemLink, line_length_limit) {
    struct Case {
        std::string datagram;
        std::vector<uint16_t> types;
        int failures;
    } cases[] = {
        {"MIDLE" + std::string(505, 'x') + "\n", {20}, 0},
        {"MIDLE" + std::string(506, 'x') + "\n", {}, 1},
        {std::string(511, 'x') + "MBUSY\n", {21}, 1},
        {"MIDLE" + std::string(1017, 'x'), {}, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.datagram.size());
        deliver(k.datagram);
        EXPECT_EQ(frame_types(k.types.empty() ? 20 : 200), k.types);
        EXPECT_EQ(log_.count("FAILED: ata_info_callback()"), k.failures) << log_.text();
        clock_.run_ms(30);
        server_.drain();
        log_.clear();
    }
}

TEST_F(ModemLink, datagram_is_cut_at_1024_bytes) {
    // 1019 bytes of short lines, then a word that ends at byte 1024 or one byte beyond.
    std::string filler;
    while (filler.size() < 1019) {
        const std::size_t room = 1019 - filler.size();
        filler += std::string(room > 100 ? 99 : room - 1, 'x') + "\n";
    }
    ASSERT_EQ(filler.size(), 1019u);
    deliver("MLOGIN\n" + filler.substr(7) + "MBUSY");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{31, 21}));
    clock_.run_ms(30);
    server_.drain();

    deliver("MLOGIN\n" + filler.substr(6) + "MBUSY\nMIDLE\n");
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{31})) << "bytes beyond 1024 were read";
}

TEST_F(ModemLink, write_appends_line_feed_and_cuts_at_1000_bytes) {
    EXPECT_EQ(unix_write(c_, "MSRB", 4), 5);
    std::string got;
    ASSERT_TRUE(modem_->receive(got, 200));
    EXPECT_EQ(got, "MSRB\n");

    std::string big(1500, 'a');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(unix_write(c_, big.data(), static_cast<int>(big.size())), 1001);
    ASSERT_TRUE(modem_->receive(got, 200));
    EXPECT_EQ(got, big.substr(0, 1000) + "\n");
    EXPECT_FALSE(modem_->receive(got, 20)) << "the rest went out as a second datagram";
}

TEST_F(ModemLink, write_without_listener_fails_and_logs) {
    modem_.reset();
    // Every keep-alive asks the process for the module's state: an absent process is told once,
    // in its state line, not once per word dropped.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(unix_write(c_, "MSTATE", 6), -1);
        clock_.run_ms(flood_log_interval_ms);
    }
    EXPECT_EQ(log_.count("cli701 "), 1) << log_.text();
    // The channel goes on with its other traffic.
    report_module_state(c_, 21);
    EXPECT_EQ(frame_types(), (std::vector<uint16_t>{21}));
    // The absence is told once, in words, and the status query's field shows it until a send
    // reaches the peer again.
    EXPECT_EQ(log_.count("cli701 modem-control process absent (/tmp/.kiv1: " +
                         std::string(std::strerror(ENOENT)) +
                         "): its words are dropped until it is back"),
              1)
        << log_.text();
    EXPECT_STREQ(modem_link_state(c_->link), "absent");
    modem_.emplace(1);
    EXPECT_EQ(unix_write(c_, "MSTATE", 6), 7);
    EXPECT_EQ(log_.count("cli701 modem-control process back (/tmp/.kiv1)"), 1) << log_.text();
    EXPECT_STREQ(modem_link_state(c_->link), "ok");
}

// A peer queue that is full for a moment loses no word: the send is tried again at once, a
// bounded number of times, and a queue that stays full fails the send like any other error.
TEST_F(ModemLink, full_peer_queue_is_retried_a_few_times) {
    struct Case {
        int eagain;
        int result;
        bool delivered;
    } cases[] = {{1, 7, true}, {5, 7, true}, {6, -1, false}, {50, -1, false}};
    const std::string logged = std::string("cli701 word to the modem-control process /tmp/.kiv1 "
                                           "lost: ") +
                               std::strerror(EAGAIN);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.eagain);
        // Failed writes are logged at most once a second; each case starts a second of its own.
        clock_.run_ms(flood_log_interval_ms);
        log_.clear();
        send_faults::fd = c_->link->sock;
        send_faults::eagain_left = k.eagain;
        send_faults::calls = 0;
        const int result = unix_write(c_, "MSTATE", 6);
        const int calls = send_faults::calls;
        send_faults::fd = -1;
        EXPECT_EQ(result, k.result);
        EXPECT_EQ(calls, k.delivered ? k.eagain + 1 : 6);
        std::string got;
        EXPECT_EQ(modem_->receive(got, k.delivered ? 200 : 20), k.delivered);
        if (k.delivered) {
            EXPECT_EQ(got, "MSTATE\n");
        }
        EXPECT_EQ(log_.count(logged), k.delivered ? 0 : 1) << log_.text();
    }
}

volatile sig_atomic_t send_interrupted = 0;

// A modem-control process that stops reading must not stop the daemon: with its queue full,
// sends fail at once instead of waiting for room. A send that waits is ended by the alarm,
// which the test then reports; the bound is far above what the sends take.
TEST_F(ModemLink, send_to_a_peer_that_stopped_reading_does_not_wait) {
    struct sigaction on_alarm {};
    on_alarm.sa_handler = [](int) { send_interrupted = 1; };
    sigemptyset(&on_alarm.sa_mask);
    on_alarm.sa_flags = 0; // no restart: the waiting send returns
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGALRM, &on_alarm, &saved), 0);
    send_interrupted = 0;
    itimerval bound{};
    bound.it_value.tv_sec = 5;
    ASSERT_EQ(::setitimer(ITIMER_REAL, &bound, nullptr), 0);

    int sent = 0;
    int result = 0;
    while (sent < 100000 && (result = unix_write(c_, "MSTATE", 6)) > 0)
        ++sent;

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved, nullptr);
    EXPECT_EQ(send_interrupted, 0) << "a send waited for the peer's queue";
    EXPECT_EQ(result, -1);
    EXPECT_GT(sent, 0);
    EXPECT_TRUE(log_.contains(std::strerror(EAGAIN))) << log_.text();
    EXPECT_EQ(static_cast<int>(modem_->drain().size()), sent);
}

// ---- The peer's socket file ----

constexpr const char* peer_path = "/tmp/.kiv1";
constexpr const char* victim_path = "/tmp/victim";

sockaddr_un unix_address(const char* path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return a;
}

// A datagram socket bound to path by this process, or -1.
int bound_socket(const char* path) {
    ::unlink(path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un a = unix_address(path);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> received(int fd) {
    std::vector<std::string> out;
    char buf[2048];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0)
        out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
}

// What can stand at the peer's path in place of the modem-control process's socket.
enum class Squat { link_of_other_user, link_of_ours, socket_of_other_user, plain_file };

class ModemLinkPeer : public ModemLink {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        ModemLink::SetUp();
        victim_ = bound_socket(victim_path);
        ASSERT_GE(victim_, 0);
    }
    void TearDown() override {
        if (victim_ >= 0) ::close(victim_);
        if (squatter_ >= 0) ::close(squatter_);
        ::unlink(victim_path);
        if (c_ != nullptr) ModemLink::TearDown();
    }

    // Takes the stand-in away and puts the squat at its path. The socket of another user is
    // made here and bound by that user, so that this process can read what reaches it.
    void squat(Squat kind) {
        modem_.reset();
        ::unlink(peer_path);
        switch (kind) {
        case Squat::link_of_other_user:
            ASSERT_TRUE(
                sandbox::as_other_user([] { return ::symlink(victim_path, peer_path) == 0; }));
            break;
        case Squat::link_of_ours:
            ASSERT_EQ(::symlink(victim_path, peer_path), 0);
            break;
        case Squat::socket_of_other_user: {
            squatter_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(squatter_, 0);
            const int fd = squatter_;
            ASSERT_TRUE(sandbox::as_other_user([fd] {
                const sockaddr_un a = unix_address(peer_path);
                return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
            }));
            break;
        }
        case Squat::plain_file: {
            const int f = ::open(peer_path, O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(f, 0);
            ::close(f);
            break;
        }
        }
        struct stat st {};
        ASSERT_EQ(::lstat(peer_path, &st), 0);
    }

    // Everything that reached the victim or the other user's socket.
    std::vector<std::string> stolen() {
        std::vector<std::string> out = received(victim_);
        if (squatter_ >= 0) {
            for (std::string& l : received(squatter_))
                out.push_back(l);
        }
        return out;
    }

    // A server frame to the channel, served by one loop pass.
    void from_server(uint16_t type, uint32_t seq, const Bytes& body = {}) {
        server_.send(fixture::server_frame(type, channel_id, seq, body));
        pollfd p{c_->sock, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 1000), 1);
        fixture::pump();
    }

    // The lines of every kind the daemon sends: a word of its own, a SIM answer and a command.
    void send_every_kind(uint32_t seq) {
        (void)unix_write(c_, "MSTATE", 6);
        from_server(FRAME_SIM_DATA, seq, {0x90, 0x00});
        from_server(FRAME_MODULE_REBOOT, 0);
    }

    int victim_ = -1;
    int squatter_ = -1;
};

// Whatever another user leaves at the path, and a symbolic link even of the daemon's own user,
// gets nothing: the sends fail, and the refusal is logged once, not per line. A stand-in socket
// of the daemon's own user in its place is believed again at once, and logged once.
TEST_F(ModemLinkPeer, untrusted_files_get_nothing_and_are_logged_once) {
    struct Case {
        Squat kind;
        const char* reason;
    } cases[] = {
        {Squat::link_of_other_user, "a symbolic link"},
        {Squat::link_of_ours, "a symbolic link"},
        {Squat::socket_of_other_user, "owned by another user"},
        {Squat::plain_file, "not a socket"},
    };
    uint32_t seq = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        squat(k.kind);
        // Past the verdict on the stand-in's socket, taken at its last line.
        clock_.run_ms(peer_trust_cache_ms);
        log_.clear();
        EXPECT_EQ(unix_write(c_, "MSTATE", 6), -1);
        // A command's line is written at most once a second, and a second with a line held back
        // is followed by another before the next is written at once.
        for (int i = 0; i < 2; ++i) {
            clock_.run_ms(2 * flood_log_interval_ms);
            send_every_kind(++seq);
        }
        EXPECT_EQ(stolen(), std::vector<std::string>{});
        EXPECT_EQ(log_.count(std::string("peer /tmp/.kiv1 not trusted (") + k.reason + ")"), 1)
            << log_.text();
        EXPECT_EQ(log_.count("not trusted"), 1) << log_.text();
        EXPECT_FALSE(log_.contains("sock ")) << "a refused peer is not a failed send\n"
                                             << log_.text();
        // The server's frames were taken as ever; only their lines went nowhere.
        EXPECT_EQ(log_.count("cli701 module reboot"), 2) << log_.text();

        ::unlink(peer_path);
        if (squatter_ >= 0) ::close(squatter_);
        squatter_ = -1;
        modem_.emplace(1);
        log_.clear();
        send_every_kind(++seq);
        EXPECT_EQ(modem_->drain(),
                  (std::vector<std::string>{"MSTATE\n", "AT+SIMDATA=\"9000\"\n", "MSRB\n"}));
        EXPECT_EQ(log_.count("peer /tmp/.kiv1 trusted again"), 1) << log_.text();
        send_every_kind(++seq);
        EXPECT_EQ(modem_->drain().size(), 3u);
        EXPECT_EQ(log_.count("trusted"), 1) << log_.text();
        clock_.run_ms(30);
        server_.drain();
    }
}

// A verdict of trust is kept for a second, and not beyond; a send that fails ends it at once.
// A peer that goes absent between two refusals is no change of the refusal: one line for both.
TEST_F(ModemLinkPeer, trust_is_kept_a_second_and_ends_with_a_failed_send) {
    ASSERT_EQ(unix_write(c_, "MSTATE", 6), 7);
    squat(Squat::socket_of_other_user);
    clock_.run_ms(peer_trust_cache_ms);
    EXPECT_EQ(unix_write(c_, "MSRB", 4), -1);
    EXPECT_EQ(stolen(), std::vector<std::string>{});
    EXPECT_EQ(log_.count("peer /tmp/.kiv1 not trusted (owned by another user)"), 1) << log_.text();

    ::unlink(peer_path);
    modem_.emplace(1);
    ASSERT_EQ(unix_write(c_, "MSRB", 4), 5);
    // The stand-in goes: the next send fails as it always did, and the attacker who then takes
    // the path gets nothing, though no time has passed.
    modem_.reset();
    log_.clear();
    EXPECT_EQ(unix_write(c_, "MSRB", 4), -1);
    EXPECT_EQ(log_.count("cli701 modem-control process absent (/tmp/.kiv1: " +
                         std::string(std::strerror(ENOENT))),
              1)
        << log_.text();
    squat(Squat::link_of_other_user);
    EXPECT_EQ(unix_write(c_, "MSRB", 4), -1);
    EXPECT_EQ(stolen(), std::vector<std::string>{});
    EXPECT_EQ(log_.count("peer /tmp/.kiv1 not trusted (a symbolic link)"), 1) << log_.text();

    ::unlink(peer_path);
    EXPECT_EQ(unix_write(c_, "MSRB", 4), -1);
    squat(Squat::plain_file);
    EXPECT_EQ(unix_write(c_, "MSRB", 4), -1);
    EXPECT_EQ(log_.count("not trusted"), 1) << log_.text();
    // The absence is one state, told once however many sends it drops.
    EXPECT_EQ(log_.count("modem-control process absent"), 1) << log_.text();
    ::unlink(peer_path);
}

TEST(ModemLinkRecord, write_without_link_fails_quietly) {
    fixture::LogCapture log;
    cli c{};
    c.channel = 3;
    EXPECT_EQ(unix_write(&c, "MSTATE", 6), -1);
    EXPECT_EQ(unix_write(nullptr, "MSTATE", 6), -1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(ModemLink, socket_file_is_owner_only) {
    struct stat st {};
    ASSERT_EQ(::stat("/tmp/.kiv_cli1", &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

// A serial link that keeps write boundaries, so two 4-byte writes can be told from one of 8.
class ModemLinkSerial : public ModemLink {
  protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
        port_side_ = sv[1];
        auto* u = new uart();
        u->fd = sv[0];
        u->port = 5;
        start(u);
    }
    void TearDown() override {
        ModemLink::TearDown();
        ::close(port_side_);
    }
    std::vector<std::string> port_writes() {
        std::vector<std::string> out;
        char buf[64];
        ssize_t n;
        while ((n = ::recv(port_side_, buf, sizeof buf, 0)) > 0)
            out.emplace_back(buf, n);
        return out;
    }
    int port_side_ = -1;
};

TEST_F(ModemLinkSerial, notices_go_to_the_port_unfiltered) {
    deliver("MCUD\n");
    EXPECT_EQ(port_writes(), (std::vector<std::string>{"MCUD", "MCUD"}));
    deliver("MCUEx\n");
    EXPECT_EQ(port_writes(), (std::vector<std::string>{"MCUE"}));
    EXPECT_EQ(c_->uart->filter_state, 0);
    EXPECT_EQ(frame_types(20), std::vector<uint16_t>{});
}

TEST(ModemLinkSocket, bind_replaces_old_file_and_restores_umask) {
    fixture::LogCapture log;
    const char* path = "/tmp/.kiv_test_sock";
    int f = ::open(path, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    const mode_t old = ::umask(022);
    const int s = unix_datagram_sock_create(-1, path);
    EXPECT_EQ(::umask(old), 022u);
    ASSERT_GE(s, 0) << log.text();
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(s);
    ::unlink(path);
}

TEST(ModemLinkSocket, bind_failure_closes_only_its_own_socket) {
    fixture::LogCapture log;
    const char* path = "/tmp/no-such-dir/sock";
    const int next_fd = ::dup(0);
    ::close(next_fd);
    EXPECT_EQ(unix_datagram_sock_create(-1, path), -1);
    EXPECT_EQ(log.count("SYSERROR: unix_datagram_sock_create()"), 1) << log.text();
    const int again = ::dup(0);
    EXPECT_EQ(again, next_fd) << "the socket opened for the bind was left open";
    ::close(again);

    const int given = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(given, 0);
    EXPECT_EQ(unix_datagram_sock_create(given, path), -1);
    EXPECT_NE(::fcntl(given, F_GETFD), -1) << "a caller's socket was closed";
    ::close(given);
}

TEST(ModemLinkSocket, create_failure_leaves_channel_without_link) {
    fixture::LogCapture log;
    const int registered = pfd_count;
    // A non-empty directory at the path can be neither removed by unlink nor bound over.
    ASSERT_EQ(::mkdir("/tmp/.kiv_cli9", 0755), 0);
    ASSERT_EQ(::mkdir("/tmp/.kiv_cli9/x", 0755), 0);
    cli c{};
    c.channel = 9;
    EXPECT_EQ(callback_create(&c), nullptr);
    EXPECT_EQ(c.link, nullptr);
    EXPECT_TRUE(log.contains("SYSERROR: unix_datagram_sock_create()")) << log.text();
    EXPECT_TRUE(log.contains("FAILED: ata_callback_init()")) << log.text();
    EXPECT_EQ(pfd_count, registered);
    ::rmdir("/tmp/.kiv_cli9/x");
    ::rmdir("/tmp/.kiv_cli9");
    fixture::reset_framework();
}

TEST(ModemLinkRecord, link_record_points_both_ways) {
    fixture::LogCapture log;
    cli c{};
    c.channel = 12;
    modem_link* link = callback_create(&c);
    ASSERT_NE(link, nullptr) << log.text();
    EXPECT_EQ(c.link, link);
    EXPECT_EQ(link->cli, &c);
    EXPECT_GE(find_registered_sock(link->sock, link, ata_info_callback), 0);
    const auto* peer = reinterpret_cast<const sockaddr_un*>(&link->peer);
    EXPECT_EQ(peer->sun_family, AF_UNIX);
    EXPECT_STREQ(peer->sun_path, "/tmp/.kiv12");
    EXPECT_EQ(link->peer_len, sizeof(sockaddr_un));
    unregister_object(link);
    ::close(link->sock);
    fixture::reset_framework();
    delete link;
}

TEST(ModemLinkChop, trims_both_ends) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  MBUSY \r\n", "MBUSY"},
        {"MBUSY", "MBUSY"},
        {" \t\r\n ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\x0b"
         "x\f",
         "x"},
    };
    for (const Case& k : cases) {
        std::string buf = k.in;
        EXPECT_STREQ(chop(buf.data()), k.out) << '"' << k.in << '"';
    }
}

} // namespace
