// Scenario tests of the channel client against stand-in peers on real sockets: the SIM-bank
// server on UDP, the modem-control process on Unix datagrams. Time is stepped by hand.
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "log.h"
#include "mmon.h"
#include "net_utils.h"
#include "queue.h"
#include "sandbox.h"
#include "status.h"
#include "timer.h"
#include "uart.h"

namespace {

using fixture::Bytes;
using fixture::Frame;
using fixture::ModemPeer;
using fixture::ServerPeer;

constexpr int wait_ms = 200;

// The digest of text as the system's md5sum prints it, so the authenticator is checked against
// an implementation other than the daemon's own.
std::array<uint8_t, 16> md5sum_of(const std::string& text) {
    std::array<uint8_t, 16> digest{};
    std::string command = "printf '%s' '" + text + "' | md5sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return digest;
    char hex[33] = {};
    if (std::fscanf(pipe, "%32s", hex) != 1) hex[0] = '\0';
    ::pclose(pipe);
    for (int i = 0; i < 16 && hex[2 * i] != '\0'; ++i) {
        unsigned v = 0;
        std::sscanf(hex + 2 * i, "%2x", &v);
        digest[i] = static_cast<uint8_t>(v);
    }
    return digest;
}

std::vector<uint16_t> types_of(const std::vector<Frame>& frames) {
    std::vector<uint16_t> out;
    for (const Frame& f : frames)
        out.push_back(f.type);
    return out;
}

int count_type(const std::vector<Frame>& frames, uint16_t type) {
    int n = 0;
    for (const Frame& f : frames)
        n += f.type == type ? 1 : 0;
    return n;
}

// A UDP socket on port of every address, bound without SO_REUSEADDR as any local program could
// bind it: the descriptor, or -1.
int hold_port(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Channels live for the whole process, as in the daemon, where nothing destroys them; keeping
// them here keeps them reachable after their descriptors are released.
// Never destroyed, so that they still hold the records when the leak check runs at exit.
std::vector<cli*>& all_channels = *new std::vector<cli*>;
std::vector<void*>& detached_parts = *new std::vector<void*>;

class CliTest : public ::testing::Test {
  protected:
    void TearDown() override { release_all(); }

    cli* make(int channel, const char* server, int kiv_id = 7, const char* key = "key",
              uart* u = nullptr) {
        cli* c = cli_create(u, channel, server, kiv_id, key);
        if (c != nullptr) {
            made_.push_back(c);
            all_channels.push_back(c);
        }
        return c;
    }

    void release_all() {
        // Pending repeats end by themselves within 20 ms, or within a few rounds when their
        // failures move the port; let them, so none is cut off with its entry still allocated.
        clock_.run_ms(100);
        for (cli* c : made_)
            fixture::release_channel(c);
        made_.clear();
        fixture::reset_framework();
    }

    // Lets the start-up frames and their repeats go by, so that the peers hold nothing and the
    // server knows the channel's address.
    void settle(ServerPeer& server, ModemPeer& modem) {
        clock_.run_ms(25);
        server.drain();
        modem.drain();
        // As if the server had been heard: the line that its first frame writes is not what
        // these tests look at.
        for (cli* made : made_)
            made->heard_since_move = 1;
    }

    // The server's next frame, failing the test when none arrives.
    Frame next_frame(ServerPeer& server) {
        Frame f;
        EXPECT_TRUE(server.receive(f, wait_ms)) << "no frame at the server";
        return f;
    }

    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    std::vector<cli*> made_;
};

// The stand-ins of the server at 127.0.0.1 and of channel 1's modem-control process.
class CliPeers : public CliTest {
  protected:
    ServerPeer server;
    ModemPeer modem{1};
    cli* c = nullptr;
};

// Channel 1 of gateway 7 (id 701) on that server; its start-up frames are on their way.
class CliChannel : public CliPeers {
  protected:
    void SetUp() override {
        CliPeers::SetUp();
        c = make(1, "127.0.0.1");
        ASSERT_NE(c, nullptr);
    }
};

// As CliChannel, with the start-up frames and their repeats gone by.
class CliSettled : public CliChannel {
  protected:
    void SetUp() override {
        CliChannel::SetUp();
        if (!HasFatalFailure()) settle(server, modem);
    }
};

// As CliSettled, with a serial link on a pty linked as /dev/ttyS5, whose master side the test
// holds.
class CliSerial : public CliPeers {
  protected:
    void SetUp() override {
        CliPeers::SetUp();
        master = sandbox::open_tty(5);
        ASSERT_GE(master, 0);
        u = uart_create(5, cli_id(1, 7));
        ASSERT_NE(u, nullptr);
        c = make(1, "127.0.0.1", 7, "key", u);
        ASSERT_NE(c, nullptr);
        settle(server, modem);
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
        CliPeers::TearDown();
    }

    int master = -1;
    uart* u = nullptr;
};

TEST_F(CliChannel, start_up_sends_type3_then_state30_each_repeated_after_20ms) {
    EXPECT_EQ(c->id, 701);
    EXPECT_EQ(c->local_port, 50001);
    EXPECT_EQ(c->mstate, 20);
    EXPECT_TRUE(log_.contains("Creating cli1"));
    EXPECT_TRUE(log_.contains("id=701"));
    EXPECT_TRUE(log_.contains("server ip: 127.0.0.1:56011"));

    Frame startup = next_frame(server);
    Frame state = next_frame(server);
    EXPECT_EQ(startup.type, 3);
    EXPECT_EQ(startup.raw.size(), 32u);
    EXPECT_EQ(startup.id, 701u);
    EXPECT_EQ(startup.seq, 701u);
    EXPECT_EQ(startup.version, 2);
    EXPECT_EQ(ntohs(startup.from.sin_port), 50001);
    EXPECT_EQ(state.type, 30);
    EXPECT_EQ(state.raw.size(), 32u);

    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "MSTATE\n");

    // Nothing before the repeats are due.
    clock_.run_ms(19);
    EXPECT_TRUE(server.drain().empty());
    clock_.run_ms(1);
    std::vector<Frame> repeats = server.drain();
    ASSERT_EQ(repeats.size(), 2u);
    // Both repeats fall due in the same millisecond; each is its frame byte for byte.
    for (const Frame& r : repeats) {
        EXPECT_TRUE(r.raw == startup.raw || r.raw == state.raw) << "type " << r.type;
    }
    EXPECT_NE(repeats[0].type, repeats[1].type);
    clock_.run_ms(100);
    EXPECT_TRUE(server.drain().empty());
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
}

TEST_F(CliTest, keepalive_header_for_id_703_byte_for_byte) {
    ServerPeer server;
    ModemPeer modem(3);
    cli* c = make(3, "127.0.0.1", 7, "key");
    ASSERT_NE(c, nullptr);
    server.drain();
    modem.drain();

    clock_.run_ms(29999);
    // Only the repeats of the start-up frames so far.
    EXPECT_EQ(count_type(server.drain(), 1), 0);
    clock_.run_ms(1);
    Frame ka = next_frame(server);
    const uint8_t expected_head[16] = {0x78, 0x56, 0x21, 0x43, 0xBF, 0x02, 0x00, 0x00,
                                       0x01, 0x00, 0x02, 0x00, 0xBF, 0x02, 0x00, 0x00};
    ASSERT_EQ(ka.raw.size(), 32u);
    EXPECT_EQ(0, std::memcmp(ka.raw.data(), expected_head, 16));
    std::array<uint8_t, 16> digest = md5sum_of("key7032bf");
    EXPECT_EQ(0, std::memcmp(ka.raw.data() + 16, digest.data(), 16));
    EXPECT_TRUE(log_.contains("cli703 keepalive cli->down=0"));
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "MSTATE\n");

    clock_.run_ms(20);
    Frame again = next_frame(server);
    EXPECT_EQ(again.raw, ka.raw);
    clock_.run_ms(30000 - 20 - 1);
    EXPECT_TRUE(server.drain().empty());
    clock_.run_ms(1);
    EXPECT_EQ(next_frame(server).type, 1);
    EXPECT_FALSE(log_.contains("key7032bf"));
}

TEST_F(CliTest, authenticator_of_sim_data_uses_signed_seq) {
    ServerPeer server;
    ModemPeer modem(1);
    cli* c = make(1, "127.0.0.1", 0, "k");
    ASSERT_NE(c, nullptr);
    server.drain();
    c->seq = 2147483648u;
    const uint8_t bytes[] = {0xAA};
    send_uart_msg(c, bytes, 1);
    Frame f = next_frame(server);
    EXPECT_EQ(f.seq, 2147483648u);
    std::array<uint8_t, 16> digest = md5sum_of("k-21474836481");
    EXPECT_EQ(0, std::memcmp(f.auth, digest.data(), 16));
}

TEST_F(CliSettled, sim_data_both_ways_in_datagram_mode) {
    server.drain();
    modem.drain();
    EXPECT_EQ(c->uart, nullptr);

    // Server to module: the bytes as an AT+SIMDATA= line; the last-sent copy is dropped.
    c->last_len = 3;
    c->last_buf[0] = 0x55;
    server.send(fixture::server_frame(0, 701, 5, {0x3B, 0x9F}));
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"3b9f\"\n");
    EXPECT_EQ(c->last_len, 0);

    // A frame of header alone gives the empty quotes.
    server.send(fixture::server_frame(0, 701, 6));
    fixture::pump();
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"\"\n");

    // Module to server: consecutive sequence numbers, digests over different texts.
    const uint8_t a[] = {0x01, 0x02};
    const uint8_t b[] = {0x03};
    uint32_t first_seq = c->seq;
    send_uart_msg(c, a, 2);
    send_uart_msg(c, b, 1);
    Frame fa = next_frame(server);
    Frame fb = next_frame(server);
    EXPECT_EQ(fa.type, 0);
    EXPECT_EQ(fa.seq, first_seq);
    EXPECT_EQ(fb.seq, first_seq + 1);
    EXPECT_EQ(fa.body, (Bytes{0x01, 0x02}));
    EXPECT_EQ(fb.body, (Bytes{0x03}));
    EXPECT_EQ(fa.raw.size(), 34u);
    EXPECT_NE(0, std::memcmp(fa.auth, fb.auth, 16));
    EXPECT_EQ(datalist_size(c->rsmsg_list), 2);

    // Without a serial link nothing cancels these repeats but a SIM reset: both come.
    clock_.run_ms(20);
    std::vector<Frame> repeats = server.drain();
    ASSERT_EQ(repeats.size(), 2u);
    EXPECT_EQ(repeats[0].seq + repeats[1].seq, 2 * first_seq + 1);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);

    send_uart_msg(c, a, 2);
    EXPECT_EQ(next_frame(server).type, 0);
    simReset(c);
    Frame reset = next_frame(server);
    EXPECT_EQ(reset.type, 50);
    EXPECT_EQ(reset.seq, 701u);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
    clock_.run_ms(100);
    EXPECT_TRUE(server.drain().empty()) << "a SIM reset has no repeat and cancels the pending one";
}

// An idle channel holds no list memory: the duplicate ring comes with the first SIM-data frame
// from the server, the resend list's block with the first entry.
TEST_F(CliSettled, lists_take_their_memory_with_their_first_entry) {
    server.drain();
    modem.drain();
    EXPECT_EQ(c->msg_list, nullptr);
    EXPECT_EQ(c->rsmsg_list->pool, nullptr);

    server.send(fixture::server_frame(0, 701, 42, {0x90, 0x00}));
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"9000\"\n");
    ASSERT_NE(c->msg_list, nullptr);
    EXPECT_EQ(msg_count(c), 1);
    EXPECT_EQ(c->rsmsg_list->pool, nullptr) << "nothing was sent to the server yet";

    const uint8_t bytes[] = {0x01};
    send_uart_msg(c, bytes, 1);
    EXPECT_EQ(next_frame(server).body, (Bytes{0x01}));
    EXPECT_NE(c->rsmsg_list->pool, nullptr);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 1);
}

TEST_F(CliSettled, duplicate_sim_data_is_dropped_for_2000ms) {
    server.drain();
    modem.drain();
    const Bytes frame = fixture::server_frame(0, 701, 42, {0x90, 0x00});

    server.send(frame);
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"9000\"\n");

    clock_.run_ms(20);
    server.send(frame);
    fixture::pump();
    EXPECT_FALSE(modem.receive(line, 0)) << "the copy 20 ms later must be dropped";
    EXPECT_EQ(msg_count(c), 1);

    // Another seq inside the window goes through.
    server.send(fixture::server_frame(0, 701, 43, {0x61}));
    fixture::pump();
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "AT+SIMDATA=\"61\"\n");

    clock_.run_ms(2080);
    EXPECT_EQ(msg_count(c), 0);
    server.send(frame);
    fixture::pump();
    ASSERT_TRUE(modem.receive(line, wait_ms)) << "2100 ms after the first copy it is new again";
    EXPECT_EQ(line, "AT+SIMDATA=\"9000\"\n");
}

// Moves the clock to target as the loop's waits would: its timers run at the wake-ups that
// the loop arms for them (timer_next_wake), which lets a timer fire a little late to share a
// wake-up with the next, and a datagram that arrives meanwhile is served before them.
void run_wakes_until(const timeval& target) {
    timeval wake{};
    while (timer_next_wake(&wake) == 0 && tvcmp(&wake, &target) < 0) {
        const timeval now = fixture::ManualClock::now();
        timeval step{};
        tvsub(&wake, &now, &step);
        fixture::ManualClock::advance_us(step.tv_sec * 1000000L + step.tv_usec);
        fixture::pump();
    }
    const timeval now = fixture::ManualClock::now();
    timeval step{};
    tvsub(&target, &now, &step);
    const long left_us = step.tv_sec * 1000000L + step.tv_usec;
    if (left_us > 0) fixture::ManualClock::advance_us(left_us);
}

timeval ms_after(timeval t, long ms) {
    const long usec = t.tv_usec + ms * 1000L;
    t.tv_sec += usec / 1000000;
    t.tv_usec = usec % 1000000;
    return t;
}

TEST_F(CliSettled, duplicate_window_ends_exactly_2000ms_after_the_first_copy) {
    // The window is [first arrival, first arrival + 2000 ms): at 2000 ms the seq is as
    // forgotten as the entry's timer, due at that moment, makes it, whichever the loop serves
    // first; and another seq just after the first, whose entry shares the wake-up, must not
    // stretch it. The list's own rule is held to the same bound: a copy handed to push_msg
    // without msg_create, which forgets the entries whose window ended, finds the first entry
    // still listed and must tell from their arrivals alone whether it is a duplicate.
    struct row {
        long copy_ms;
        bool neighbour; // another seq 11 ms after the first
        bool forwarded;
        bool to_the_list = false; // the copy straight to push_msg, stamped with its arrival
    };
    const row rows[] = {
        {1999, false, false},       {2000, false, true},       {2001, false, true},
        {1999, true, false},        {2000, true, true},        {2001, true, true},
        {1999, false, false, true}, {2000, false, true, true}, {2001, false, true, true},
    };
    uint32_t seq = 1000;
    std::string line;
    for (const row& r : rows) {
        SCOPED_TRACE("copy at " + std::to_string(r.copy_ms) + " ms" +
                     (r.neighbour ? ", with a neighbour" : "") +
                     (r.to_the_list ? ", to the list" : ""));
        const uint32_t first_seq = ++seq;
        const Bytes frame = fixture::server_frame(0, 701, first_seq, {0x90, 0x00});
        server.send(frame);
        fixture::pump();
        const timeval first = fixture::ManualClock::now();
        ASSERT_TRUE(modem.receive(line, wait_ms));
        if (r.neighbour) {
            run_wakes_until(ms_after(first, 11));
            server.send(fixture::server_frame(0, 701, ++seq, {0x61}));
            fixture::pump();
            ASSERT_TRUE(modem.receive(line, wait_ms));
        }
        run_wakes_until(ms_after(first, r.copy_ms));
        if (r.to_the_list) {
            const timeval at = fixture::ManualClock::now();
            msg copy{first_seq, static_cast<int64_t>(at.tv_sec) * 1000000 + at.tv_usec};
            EXPECT_EQ(push_msg(c, &copy), r.forwarded ? 0 : -1);
        } else {
            server.send(frame);
            fixture::pump();
            if (r.forwarded) {
                EXPECT_TRUE(modem.receive(line, wait_ms)) << "the copy must be forwarded";
            } else {
                EXPECT_FALSE(modem.receive(line, 0)) << "the copy must be dropped";
            }
        }
        // Every entry of this row gone before the next.
        run_wakes_until(ms_after(fixture::ManualClock::now(), 2100));
        modem.drain();
        EXPECT_EQ(msg_count(c), 0);
    }
}

TEST_F(CliSerial, sim_data_with_serial_link_goes_to_the_queue) {
    EXPECT_EQ(u->cli, c);
    EXPECT_NE(c->uart_write_timer, nullptr);
    EXPECT_NE(c->net_write_timer, nullptr);
    modem.drain();

    server.send(fixture::server_frame(0, 701, 1));
    fixture::pump();
    EXPECT_EQ(QueueSize(&c->queue), 0);
    server.send(fixture::server_frame(0, 701, 2, {0x3B, 0x9F, 0x11}));
    fixture::pump();
    // After a quiet spell the first byte leaves at once; the rest wait for the pump's ticks.
    EXPECT_EQ(QueueSize(&c->queue), 2);
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, wait_ms), 1);
    uint8_t first = 0;
    EXPECT_EQ(::read(master, &first, 1), 1);
    EXPECT_EQ(first, 0x3B);
    std::string line;
    EXPECT_FALSE(modem.receive(line, 0)) << "no AT+SIMDATA line with a serial link";
}

// Which received frames keep the channel on its port: the 122 s silence timer restarts on SIM
// data (duplicates included) and keep-alive answers only.
TEST_F(CliTest, only_sim_data_and_keepalive_answers_hold_the_port) {
    struct Case {
        uint16_t type;
        bool duplicate;
        bool holds;
    };
    const Case cases[] = {
        {1, false, true}, {0, false, true}, {0, true, true}, {3, false, false}, {99, false, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE("type " + std::to_string(k.type) + (k.duplicate ? " duplicate" : ""));
        {
            ServerPeer server;
            ModemPeer modem(1);
            cli* c = make(1, "127.0.0.1");
            ASSERT_NE(c, nullptr);
            clock_.run_ms_coarse(100000, 10);
            server.drain();
            const Bytes frame = fixture::server_frame(k.type, 701, 9);
            server.send(frame);
            fixture::pump();
            if (k.duplicate) {
                // The copy 1.5 s later is dropped, yet it restarts the timer from its own arrival.
                clock_.run_ms_coarse(1500, 10);
                server.send(frame);
                fixture::pump();
                EXPECT_EQ(msg_count(c), 1);
            }
            clock_.run_ms_coarse(121500, 10);
            EXPECT_EQ(c->local_port, k.holds ? 50001 : 50101);
            EXPECT_EQ(log_.contains("change local port"), !k.holds);
            if (k.holds) {
                clock_.run_ms_coarse(600, 10);
                EXPECT_EQ(c->local_port, 50101);
            }
            log_.clear();
        }
        release_all();
    }
}

TEST_F(CliTest, silent_server_moves_the_port_every_122s_and_keepalive_follows) {
    ServerPeer server;
    ModemPeer modem(2);
    cli* c = make(2, "127.0.0.1");
    ASSERT_NE(c, nullptr);
    clock_.run_ms_coarse(121990, 10);
    server.drain();
    EXPECT_EQ(c->local_port, 50002);
    clock_.run_ms(10);
    EXPECT_EQ(c->local_port, 50102);
    EXPECT_TRUE(log_.contains("cli702 change local port:50102"));
    Frame ka = next_frame(server);
    EXPECT_EQ(ka.type, 1);
    EXPECT_EQ(ntohs(ka.from.sin_port), 50102);
    EXPECT_EQ(c->fail_countdown, 10);

    // The server now sees the new port and its frames reach the new socket.
    modem.drain();
    server.send(fixture::server_frame(40, 702, 0));
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "MSRB\n");

    clock_.run_ms_coarse(122000, 10);
    EXPECT_EQ(c->local_port, 50202);
}

TEST_F(CliChannel, port_cycle_wraps_after_59901_for_channel_1) {
    for (int i = 1; i <= 99; ++i) {
        cli_change_local_port(c);
        ASSERT_EQ(c->local_port, 50001 + 100 * i);
    }
    EXPECT_TRUE(log_.contains("cli701 change local port:59901\n"));
    cli_change_local_port(c);
    EXPECT_EQ(c->local_port, 50001);
    EXPECT_EQ(log_.count("change local port:50001\n"), 1);
    server.drain();
    keepAlive(c);
    EXPECT_EQ(ntohs(next_frame(server).from.sin_port), 50001);
}

// A port held by another socket (bound without SO_REUSEADDR, as any local program may) is
// skipped for the next one of the channel's cycle, with a log line for each port skipped.
TEST_F(CliTest, taken_ports_are_skipped_along_the_cycle) {
    struct Case {
        int changes_before; // port changes made before the ports are taken
        std::vector<int> taken;
        int lands_on;
    };
    const Case cases[] = {
        {0, {50101}, 50201},
        {0, {50101, 50201}, 50301},
        // From the cycle's last port the next one is the first again, and past it the second.
        {99, {50001}, 50101},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("lands on " + std::to_string(k.lands_on));
        {
            ServerPeer server;
            ModemPeer modem(1);
            cli* c = make(1, "127.0.0.1");
            ASSERT_NE(c, nullptr);
            for (int i = 0; i < k.changes_before; ++i)
                cli_change_local_port(c);
            std::vector<int> held;
            for (int port : k.taken) {
                held.push_back(hold_port(port));
                ASSERT_GE(held.back(), 0) << port;
            }
            server.drain();
            log_.clear();
            cli_change_local_port(c);
            EXPECT_EQ(c->local_port, k.lands_on);
            for (int port : k.taken) {
                EXPECT_EQ(log_.count("cli701 local port " + std::to_string(port) +
                                     " skipped: Address already in use\n"),
                          1)
                    << log_.text();
            }
            EXPECT_EQ(log_.count(" skipped: "), static_cast<int>(k.taken.size()));
            EXPECT_EQ(log_.count("change local port:"), 1) << log_.text();
            EXPECT_TRUE(log_.contains("cli701 change local port:" + std::to_string(k.lands_on)));
            Frame ka = next_frame(server);
            EXPECT_EQ(ka.type, 1);
            EXPECT_EQ(ntohs(ka.from.sin_port), k.lands_on) << "the keep-alive tells the new port";
            EXPECT_EQ(c->fail_countdown, 10);
            for (int fd : held)
                ::close(fd);
            log_.clear();
        }
        release_all();
    }
}

TEST_F(CliChannel, port_change_ends_the_process_only_when_the_whole_cycle_is_taken) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Every other port of channel 1's cycle is held, and a second descriptor of the channel's
    // own socket keeps 50001 bound after the change closes it.
    std::vector<int> held;
    for (int port = 50101; port <= 59901; port += 100) {
        held.push_back(hold_port(port));
        ASSERT_GE(held.back(), 0) << port;
    }
    held.push_back(::dup(c->sock));
    EXPECT_EXIT(
        {
            log_fd = 2;
            cli_change_local_port(c);
        },
        ::testing::ExitedWithCode(1),
        "local port 59901 skipped: Address already in use(.|\n)*"
        "cli701 listen sock failed!: Address already in use");
    // With one port of the cycle free again the channel lands there instead.
    ::close(held[50]);
    cli_change_local_port(c);
    EXPECT_EQ(c->local_port, 55101);
    EXPECT_EQ(log_.count(" skipped: "), 50);
    for (int fd : held)
        ::close(fd);
}

// Every failed send counts down from where the channel's history left the countdown, and the one
// that reaches zero moves the port, whose countdown is then 10. Before its first success a
// channel's countdown starts at 0 and wraps, so it takes 256 failed sends; one send that gets
// through, a repeat as much as a first send, sets it to 10 however far it had run down.
TEST_F(CliTest, failure_countdown_moves_the_port_when_it_runs_out) {
    const auto fail_report = [](cli* c) { report_module_state(c, 21); };
    const auto fail_sim = [](cli* c) { send_uart_msg(c, nullptr, 0); };
    struct Case {
        const char* history;
        const char* server; // the channel's server text; port 0 refuses every send
        bool settled;
        // Brings the countdown to where the row starts and leaves every send failing.
        std::function<void(cli*, ServerPeer&)> before;
        int left; // the countdown then: this many failed sends move the port
        std::function<void(cli*)> fail;
        uint32_t seq_per_send; // a failed send still uses up its number
        const char* fail_line; // logged once; the rest of the second is counted
    };
    const Case cases[] = {
        {"no success yet: the start-up frame and first state report failed, 0 -> 255 -> 254",
         "127.0.0.1:0", false, [](cli*, ServerPeer&) {}, 254, fail_report, 0,
         "cli701 Send module state: "},
        {"one success, then its repeat failed", "127.0.0.1:0", false,
         [&](cli* c, ServerPeer& server) {
             // The start-up frame, the first state report and their repeats failed: 0 -> 252.
             clock_.run_ms(25);
             EXPECT_EQ(c->fail_countdown, 252);
             c->server_addr.sin_port = htons(56011);
             report_module_state(c, 20);
             EXPECT_EQ(c->fail_countdown, 10);
             EXPECT_EQ(next_frame(server).type, 20);
             c->server_addr.sin_port = 0;
             clock_.run_ms(25);
         },
         9, fail_report, 0, "cli701 Send module state: "},
        {"a successful start-up", "127.0.0.1", false,
         [](cli* c, ServerPeer&) { c->server_addr.sin_port = 0; }, 10, fail_sim, 1,
         "cli701 Send uart msg: "},
        {"three failures, then their repeats got through", "127.0.0.1", true,
         [&](cli* c, ServerPeer& server) {
             const uint16_t server_port = c->server_addr.sin_port;
             c->server_addr.sin_port = 0;
             for (int i = 0; i < 3; ++i)
                 report_module_state(c, 21);
             EXPECT_EQ(c->fail_countdown, 7);
             c->server_addr.sin_port = server_port;
             // Nothing but the three repeats goes out in these 25 ms.
             clock_.run_ms(25);
             EXPECT_EQ(count_type(server.drain(), 21), 3);
             c->server_addr.sin_port = 0;
         },
         10, fail_sim, 1, "cli701 Send uart msg: "},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.history);
        {
            ServerPeer server;
            ModemPeer modem(1);
            cli* c = make(1, k.server);
            ASSERT_NE(c, nullptr);
            ASSERT_NE(c->server_addrlen, 0);
            if (k.settled) settle(server, modem);
            k.before(c, server);
            ASSERT_EQ(c->fail_countdown, k.left);

            const uint32_t seq_before = c->seq;
            for (int i = 1; i < k.left; ++i)
                k.fail(c);
            EXPECT_EQ(c->local_port, 50001) << k.left - 1 << " failures must not move the port";
            EXPECT_EQ(c->fail_countdown, 1);
            k.fail(c);
            EXPECT_EQ(c->local_port, 50101) << "failure " << k.left << " moves it";
            EXPECT_EQ(c->seq, seq_before + static_cast<uint32_t>(k.left) * k.seq_per_send);
            EXPECT_EQ(log_.count(k.fail_line), 1) << log_.text();
            // The port change's own keep-alive failed too before the countdown became 10.
            EXPECT_EQ(c->fail_countdown, 10);
            EXPECT_TRUE(log_.contains("cli701 change local port:50101"));
            EXPECT_EQ(log_.count("SYSERROR: keepAlive()"), 1);
            // The system-error form names the channel before the error's text.
            EXPECT_TRUE(std::regex_search(
                log_.text(), std::regex("SYSERROR: keepAlive\\(\\): cli.cpp: [0-9]+: cli701: ")))
                << log_.text();

            for (int i = 1; i < 10; ++i)
                k.fail(c);
            EXPECT_EQ(c->local_port, 50101);
            k.fail(c);
            EXPECT_EQ(c->local_port, 50201);
            // Both moves name their cause, and the status fields count them.
            EXPECT_EQ(log_.count("cli701 moves to port 50101: sends to the server kept failing\n"),
                      1)
                << log_.text();
            EXPECT_EQ(log_.count("cli701 moves to port 50201: sends to the server kept failing\n"),
                      1);
            timeval now{};
            timer_now(&now);
            const cli_status st = cli_status_of(c, now);
            EXPECT_STREQ(st.last_change, "failures");
            EXPECT_EQ(st.port_changes, 2u);
            EXPECT_STREQ(st.state, "silent");
            EXPECT_EQ(st.heard_s, -1);
            EXPECT_EQ(st.send_errors, c->send_errors);
            EXPECT_GE(st.send_errors, static_cast<uint64_t>(k.left + 10 + 2));
            log_.clear();
        }
        release_all();
    }
}

// A port left because of failed sends has been silent for no time at all: the silence count
// starts again there, rather than going on from the port before.
// A module that stays down keeps every keep-alive back, so the server has nothing to answer:
// the move that follows tells that, with its own cause in the status, and not the server's
// silence; once the module is up again a silent server is named as before.
TEST_F(CliSettled, port_change_while_the_module_is_down_names_the_withheld_keepalives) {
    ASSERT_TRUE(modem.send("MDOWN\n"));
    fixture::pump();
    ASSERT_EQ(c->down, 1);
    clock_.run_ms_coarse(121900, 10);
    EXPECT_EQ(count_type(server.drain(), 1), 0) << "no keep-alive while the module is down";
    EXPECT_EQ(c->local_port, 50001);
    clock_.run_ms(200);
    ASSERT_EQ(c->local_port, 50101);
    EXPECT_EQ(log_.count("cli701 moves to port 50101: no keep-alive was sent while the module "
                         "was down (MDOWN)\n"),
              1)
        << log_.text();
    EXPECT_FALSE(log_.contains("silent too long")) << log_.text();
    timeval now{};
    timer_now(&now);
    EXPECT_STREQ(cli_status_of(c, now).last_change, "module_down");
    EXPECT_EQ(c->last_change, PORT_CHANGE_MODULE_DOWN);

    ASSERT_TRUE(modem.send("MUP\n"));
    fixture::pump();
    clock_.run_ms_coarse(122100, 10);
    ASSERT_EQ(c->local_port, 50201);
    EXPECT_GE(count_type(server.drain(), 1), 4) << "the keep-alives went out again";
    EXPECT_EQ(log_.count("cli701 moves to port 50201: the server was silent too long\n"), 1)
        << log_.text();
    timer_now(&now);
    EXPECT_STREQ(cli_status_of(c, now).last_change, "silence");
}

// The heard field is the whole seconds since the server's last frame: exact on the stepped clock
// at each side of a second, in the record, the key=value form and the table's column.
TEST_F(CliSettled, heard_is_the_whole_seconds_since_the_servers_last_frame) {
    server.send(fixture::server_frame(0, 701, 50, {0x90, 0x00}));
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms)) << "the frame was taken";
    struct Row {
        long after_ms; // since the frame
        int64_t heard_s;
        const char* column;
    };
    const Row rows[] = {
        {0, 0, "0s"},    {999, 0, "0s"},  {1000, 1, "1s"},    {1001, 1, "1s"},    {1999, 1, "1s"},
        {2000, 2, "2s"}, {9999, 9, "9s"}, {10000, 10, "10s"}, {29999, 29, "29s"},
    };
    long elapsed = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.after_ms);
        clock_.run_ms_coarse(r.after_ms - elapsed, 10);
        elapsed = r.after_ms;
        timeval now{};
        timer_now(&now);
        const cli_status st = cli_status_of(c, now);
        EXPECT_EQ(st.heard_s, r.heard_s);
        std::array<char, status_line_bytes> text{};
        (void)status_format(st, status_form::state_fields, text.data(), text.size());
        EXPECT_NE(std::string(text.data()).find(" heard=" + std::to_string(r.heard_s) + " "),
                  std::string::npos)
            << text.data();
        std::array<char, status_line_bytes> row{};
        (void)status_row(st, row.data(), row.size());
        EXPECT_NE(std::string(row.data()).find(std::string(" ") + r.column + " "),
                  std::string::npos)
            << row.data();
    }
}

TEST_F(CliChannel, port_moved_by_failures_gets_a_full_silence_period) {
    clock_.run_ms_coarse(60000, 10);
    const uint16_t server_port = c->server_addr.sin_port;
    c->server_addr.sin_port = 0;
    for (int i = 0; i < 10; ++i)
        send_uart_msg(c, nullptr, 0);
    ASSERT_EQ(c->local_port, 50101);
    c->server_addr.sin_port = server_port;

    // 122 s after creation the old port's count would have run out.
    clock_.run_ms_coarse(121990, 10);
    EXPECT_EQ(c->local_port, 50101);
    clock_.run_ms(20);
    EXPECT_EQ(c->local_port, 50201);
    server.drain();
}

// The module's state goes to the server every 10 s with the code the modem-control process
// gave last, for as long as the channel runs.
TEST_F(CliSettled, periodic_state_report_carries_the_last_code) {
    struct Case {
        const char* word;
        uint16_t code;
    } cases[] = {{"MBUSY\n", 21}, {"MIDLE\n", 20}, {"MBUSY\n", 21}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.word);
        ASSERT_TRUE(modem.send(k.word));
        fixture::pump();
        // The word's own report and its repeat.
        clock_.run_ms(25);
        EXPECT_EQ(count_type(server.drain(), k.code), 2);
        for (int period = 1; period <= 3; ++period) {
            SCOPED_TRACE(period);
            clock_.run_ms_coarse(9970, 10);
            std::vector<Frame> before = server.drain();
            EXPECT_EQ(count_type(before, 20) + count_type(before, 21), 0);
            clock_.run_ms(10);
            std::vector<Frame> at = server.drain();
            EXPECT_EQ(count_type(at, k.code), 1);
            EXPECT_EQ(count_type(at, k.code == 20 ? 21 : 20), 0);
            clock_.run_ms(20);
            server.drain();
        }
        modem.drain();
    }
}
TEST_F(CliSettled, foreign_sender_bad_magic_and_unknown_types_do_nothing) {
    server.drain();
    modem.drain();
    log_.clear();

    // A valid-looking command from another host on the loopback.
    int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(50001);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    Bytes reboot = fixture::server_frame(40, 701, 0);
    ASSERT_EQ(::sendto(other, reboot.data(), reboot.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(reboot.size()));
    fixture::pump();
    ::close(other);

    Bytes no_magic = reboot;
    no_magic[0] = 0x79;
    server.send(no_magic);
    fixture::pump();
    server.send(Bytes{0x78, 0x56});
    fixture::pump();
    for (uint16_t type : {2, 3, 20, 50, 70, 99, 101, 0xFFFF}) {
        server.send(fixture::server_frame(type, 701, 0));
        fixture::pump();
    }
    std::string line;
    EXPECT_FALSE(modem.receive(line, 0)) << line;
    EXPECT_TRUE(server.drain().empty());
    EXPECT_EQ(log_.text(), "");

    // The same command from the server is obeyed, so the silence above is not for lack of input.
    server.send(reboot);
    fixture::pump();
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "MSRB\n");
}

TEST_F(CliTest, every_server_command_row) {
    struct Row {
        uint16_t type;
        Bytes params; // bytes from offset 12 on
        std::string logged;
        std::vector<std::string> words;
        std::vector<uint16_t> frames; // frames sent toward the server at once
        bool restarts_monitor;
    };
    Bytes imei15 = {'3', '5', '6', '9', '3', '8', '0', '3', '5', '6', '4', '3', '2', '1', '0', '9'};
    Bytes imei_short = {'1', '2', '3', 0, '9'};
    Bytes limits(8);
    fixture::put_le32(&limits[0], 60);
    fixture::put_le32(&limits[4], static_cast<uint32_t>(-1));
    const Row rows[] = {
        {10, {}, "cli701 sim change\n", {"MSTATE\n"}, {1, 30}, true},
        {11, {}, "cli701 SIM power off\n", {"SIMPWROFF\n", "MSTATE\n"}, {1, 30}, true},
        {40, {}, "cli701 module reboot\n", {"MSRB\n"}, {}, true},
        {41, {}, "cli701 module expiry\n", {"MEXPIRY\n"}, {}, false},
        {42, {}, "cli701 IMEI reset \n", {"MIMEIRS\n"}, {}, false},
        {43, imei15, "", {"MRSIMEI356938035643210\n"}, {}, false},
        {43, imei_short, "cli701 set IMEI refused, not 15 digits: \"123\"\n", {}, {}, false},
        {44, limits, "", {"MLIMITT60,-1\n"}, {}, false},
        {60, {}, "cli701 machine reboot\n", {"MACHINERB\n"}, {}, true},
        {61, {}, "cli701 module hard reboot\n", {"MHRB\n"}, {}, true},
        {90, {}, "", {"MNOBND\n"}, {}, true},
        {1, {}, "", {}, {}, false},
        {3, {}, "", {}, {}, false},
    };
    // The monitor's poll finds the module logged out and says "MSRB"; a restarted poll timer
    // holds that word back by a full period.
    ::setenv("LINE1_GSM_STATUS", "LOGOUT", 1);
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        {
            ServerPeer server;
            ModemPeer modem(1);
            cli* c = make(1, "127.0.0.1");
            ASSERT_NE(c, nullptr);
            ASSERT_NE(c->mmon, nullptr);
            clock_.run_ms_coarse(9000, 10);
            server.drain();
            modem.drain();
            log_.clear();

            Bytes frame = fixture::server_frame(row.type, 701, 0);
            frame.resize(12);
            frame.insert(frame.end(), row.params.begin(), row.params.end());
            if (frame.size() < 32) frame.resize(32);
            server.send(frame);
            fixture::pump();

            if (row.logged.empty()) {
                // No line of its own; the first frame heard may bring the channel's up line.
                EXPECT_EQ(log_.count("cli701 "), log_.count("cli701 server heard")) << log_.text();
            } else {
                EXPECT_TRUE(log_.contains(row.logged)) << log_.text();
            }
            std::vector<std::string> words;
            std::string line;
            while (modem.receive(line, 20))
                words.push_back(line);
            EXPECT_EQ(words, row.words);
            EXPECT_EQ(types_of(server.drain()), row.frames);

            clock_.run_ms_coarse(1500, 10);
            std::vector<std::string> later = modem.drain();
            bool polled = std::find(later.begin(), later.end(), "MSRB\n") != later.end();
            EXPECT_EQ(polled, !row.restarts_monitor);
        }
        release_all();
    }
    ::unsetenv("LINE1_GSM_STATUS");
}

TEST_F(CliSettled, down_suppresses_keepalive_and_state_frames_of_commands) {
    server.drain();
    modem.drain();
    c->down = 1;
    server.send(fixture::server_frame(11, 701, 0));
    fixture::pump();
    std::vector<std::string> words;
    std::string line;
    while (modem.receive(line, 20))
        words.push_back(line);
    EXPECT_EQ(words, (std::vector<std::string>{"SIMPWROFF\n", "MSTATE\n"}));
    EXPECT_TRUE(log_.contains("cli701 SIM power off"));
    EXPECT_TRUE(log_.contains("cli701 keepalive cli->down=1"));
    EXPECT_TRUE(server.drain().empty());
    // SIM data still goes out while down.
    send_uart_msg(c, nullptr, 0);
    EXPECT_EQ(next_frame(server).type, 0);
    // The keep-alive timer still runs.
    clock_.run_ms_coarse(30000, 10);
    EXPECT_EQ(log_.count("cli701 keepalive cli->down=1"), 2);
    EXPECT_EQ(count_type(server.drain(), 1), 0);
}

TEST_F(CliSettled, short_call_limit_reads_zero_beyond_the_datagram) {
    modem.drain();
    Bytes frame = fixture::server_frame(44, 701, 60);
    frame.resize(16);
    server.send(frame);
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    EXPECT_EQ(line, "MLIMITT60,0\n");
}

TEST_F(CliSettled, network_check_answer_is_frame_from_type_on_with_datagram_length) {
    server.drain();
    Bytes check = fixture::server_frame(100, 701, 0x01020304, {0xA1, 0xA2, 0xA3});
    server.send(check);
    fixture::pump();
    Frame answer = next_frame(server);
    Bytes expected(check.begin() + 8, check.end());
    expected.resize(check.size(), 0);
    EXPECT_EQ(answer.raw, expected);
    clock_.run_ms(50);
    EXPECT_TRUE(server.drain().empty()) << "the answer has no repeat";

    // A full-size datagram: the answer stops at the receive buffer's end.
    Bytes big = fixture::server_frame(100, 701, 0, Bytes(1024 - 32, 0x5A));
    server.send(big);
    fixture::pump();
    answer = next_frame(server);
    EXPECT_EQ(answer.raw, Bytes(big.begin() + 8, big.end()));
}

TEST_F(CliSettled, call_time_report_body) {
    server.drain();
    report_module_called_time(c, " 0x10");
    Frame f = next_frame(server);
    EXPECT_EQ(f.type, 70);
    EXPECT_EQ(f.raw.size(), 36u);
    EXPECT_EQ(f.body, (Bytes{0x10, 0, 0, 0}));
    clock_.run_ms(20);
    EXPECT_EQ(next_frame(server).raw, f.raw);
}

TEST_F(CliChannel, state_report_code_zero_is_listed_like_sim_data) {
    report_module_state(c, 31);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
    report_module_state(c, 256);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 1);
    clean_rsmsg(c);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
}

TEST_F(CliSettled, sim_reset_empties_the_channel) {
    server.send(fixture::server_frame(0, 701, 1, {0x01}));
    fixture::pump();
    send_uart_msg(c, nullptr, 0);
    const uint8_t q[] = {1, 2, 3};
    queue_msg(c, q, 3);
    c->in_len = 4;
    c->in_buf[3] = 9;
    c->last_len = 2;
    c->last_buf[1] = 7;
    uint32_t seq = c->seq;
    ASSERT_EQ(msg_count(c), 1);
    ASSERT_EQ(datalist_size(c->rsmsg_list), 1);
    simReset(c);
    EXPECT_EQ(msg_count(c), 0);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
    EXPECT_EQ(QueueSize(&c->queue), 0);
    EXPECT_EQ(c->in_len, 0);
    EXPECT_EQ(c->in_buf[3], 0);
    EXPECT_EQ(c->last_len, 0);
    EXPECT_EQ(c->last_buf[1], 0);
    EXPECT_EQ(c->seq, seq);
}

TEST_F(CliChannel, channel_without_link_or_monitor_keeps_running) {
    fixture::release_channel(c);
    // As if callback_create and mmon_create had failed.
    detached_parts.push_back(c->link);
    detached_parts.push_back(c->mmon);
    c->link = nullptr;
    c->mmon = nullptr;
    c->sock = socket_init(c->local_port);
    ASSERT_GE(c->sock, 0);
    ASSERT_GE(register_sock(c->sock, POLLIN, c, cli_callback), 0);
    server.drain();
    modem.drain();
    for (uint16_t type : {10, 11, 40, 60, 61, 90}) {
        server.send(fixture::server_frame(type, 701, 0));
        fixture::pump();
    }
    server.send(fixture::server_frame(0, 701, 3, {0x01}));
    fixture::pump();
    send_uart_msg(c, nullptr, 0);
    keepAlive(c);
    clock_.run_ms_coarse(31000, 10);
    EXPECT_TRUE(modem.drain().empty());
    EXPECT_GE(count_type(server.drain(), 1), 4) << "keep-alives still go out";
    EXPECT_FALSE(log_.contains("sock -1"));
}

// The channel starts on the next port of its cycle, as a port change would take it, and its
// start-up frame comes from there.
TEST_F(CliTest, channel_starts_on_the_next_port_when_its_first_is_taken) {
    ServerPeer server;
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(50001);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    cli* c = make(1, "127.0.0.1");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->local_port, 50101);
    EXPECT_EQ(c->port_changes, 0u);
    EXPECT_TRUE(log_.contains(
        "cli701 first local port 50001 taken (Address already in use): starts on port 50101\n"))
        << log_.text();
    EXPECT_FALSE(log_.contains("listen sock failed"));
    Frame f;
    ASSERT_TRUE(server.receive(f, 1000));
    EXPECT_EQ(f.type, 3);
    EXPECT_EQ(ntohs(f.from.sin_port), 50101);
    ::close(blocker);
}

// ---- Server address ----

TEST_F(CliTest, hosts_file_is_read_before_the_resolver) {
    // Lines longer than the 128-byte buffer: only their start is read, and the rest is no line
    // of its own, even where it looks like one. A line of exactly 127 characters and its line
    // feed is the boundary: the next line is still read as such.
    std::string long_line = "10.0.0.1 " + std::string(118, ' ') + "10.0.0.2 cut\n";
    std::string long_comment = "# " + std::string(140, 'x') + " 10.0.0.9 srv\n";
    std::string exact_line = "# " + std::string(125, 'y') + "\n";
    ASSERT_TRUE(sandbox::set_hosts("# a comment line\n"
                                   "10.9.8.7   gw.example gwalias\n"
                                   "127.0.0.01 padded\n"
                                   "10.1.1.1 gw.example\n"
                                   "::1 six\n"
                                   "10.2.2.2 Case\n" +
                                   long_line + long_comment + exact_line + "10.0.0.3 after\n"));
    std::array<char, 46> out{};
    ASSERT_NE(getipbyname("gw.example", out.data(), 46), nullptr);
    EXPECT_STREQ(out.data(), "10.9.8.7");
    // As written in the file: the resolver would have given 127.0.0.1.
    ASSERT_NE(getipbyname("padded", out.data(), 46), nullptr);
    EXPECT_STREQ(out.data(), "127.0.0.01");
    EXPECT_EQ(local_hosts("cut", out.data()), -1);
    EXPECT_EQ(local_hosts("srv", out.data()), -1) << "an address from inside a comment";
    ASSERT_EQ(local_hosts("after", out.data()), 0);
    EXPECT_STREQ(out.data(), "10.0.0.3");
    EXPECT_EQ(local_hosts("gwalias", out.data()), -1) << "aliases are not looked at";
    EXPECT_EQ(local_hosts("case", out.data()), -1);
    EXPECT_EQ(local_hosts("gw", out.data()), -1);
}

TEST_F(CliTest, server_text_ports) {
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 sim.bank\n::1 six\n"));
    struct Case {
        const char* text;
        int peer_port; // 0: no frame expected
        const char* logged;
    };
    const Case cases[] = {
        {"sim.bank", 56011, "server ip: 127.0.0.1:56011\n"},
        {"sim.bank:0x1f90", 8080, "server ip: 127.0.0.1:8080\n"},
        {"127.0.0.1:70000", 4464, "server ip: 127.0.0.1:70000\n"},
        {"127.0.0.1:017500", 8000, "server ip: 127.0.0.1:8000\n"},
        {"six", 0, "server ip: ::1:56011\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        {
            ServerPeer server(k.peer_port != 0 ? k.peer_port : 56011);
            ModemPeer modem(1);
            cli* c = make(1, k.text);
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(log_.contains(k.logged)) << log_.text();
            Frame f;
            if (k.peer_port != 0) {
                ASSERT_TRUE(server.receive(f, wait_ms));
                EXPECT_EQ(f.type, 3);
                EXPECT_EQ(ntohs(c->server_addr.sin_port), k.peer_port);
            } else {
                EXPECT_EQ(c->server_addrlen, 0);
                EXPECT_FALSE(server.receive(f, 0));
            }
            log_.clear();
        }
        release_all();
    }
}

TEST_F(CliTest, unresolvable_server_leaves_the_channel_without_address) {
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
    fixture::StderrCapture err;
    ModemPeer modem(1);
    cli* c = make(1, "no-such-host.invalid:9000");
    ASSERT_NE(c, nullptr);
    // The lookup runs in a helper process; its failure is told through the log.
    ASSERT_TRUE(fixture::settle_resolver());
    std::string text = log_.text();
    EXPECT_NE(text.find("gethostbyname error for host no-such-host.invalid:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("dns name error:"), std::string::npos) << text;
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(c->server_addrlen, 0);
    EXPECT_FALSE(log_.contains("server ip:"));
    timeval now{};
    timer_now(&now);
    std::array<char, status_line_bytes> line{};
    (void)status_format(cli_status_of(c, now), status_form::state_fields, line.data(), line.size());
    EXPECT_NE(std::string(line.data()).find(" server=none state=no-server heard=never "),
              std::string::npos)
        << line.data();
    // Timers run all the same: the channel moves on after 122 s.
    clock_.run_ms_coarse(122000, 10);
    EXPECT_EQ(c->local_port, 50101);
    EXPECT_TRUE(log_.contains("cli701 moves to port 50101: the server was silent too long\n"));
}

// ---- Server text checked before it reaches the modem-control process ----

TEST_F(CliSettled, set_imei_takes_exactly_15_digits) {
    struct Case {
        std::string imei; // bytes at offsets 12 to 26 (zero-padded)
        const char* word; // null: nothing sent
        const char* logged;
    };
    const Case cases[] = {
        {"356938035643210", "MRSIMEI356938035643210\n", nullptr},
        {"35693803564321\n", nullptr, "not 15 digits: \"35693803564321\\x0a\"\n"},
        {"3569380\nMSRB", nullptr, "not 15 digits: \"3569380\\x0aMSRB\"\n"},
        {"35693803564321", nullptr, "not 15 digits: \"35693803564321\"\n"},
        {"35693803564321x", nullptr, "not 15 digits: \"35693803564321x\"\n"},
        {"3569380356432 1", nullptr, "not 15 digits: \"3569380356432 1\"\n"},
        {std::string("1234\x80\"\\\x1b", 8), nullptr,
         "not 15 digits: \"1234\\x80\\x22\\x5c\\x1b\"\n"},
        {"", nullptr, "not 15 digits: \"\"\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(fixture::hex(Bytes(k.imei.begin(), k.imei.end())));
        log_.clear();
        Bytes frame = fixture::server_frame(43, 701, 0);
        for (std::size_t i = 0; i < k.imei.size(); ++i)
            frame[12 + i] = static_cast<uint8_t>(k.imei[i]);
        server.send(frame);
        fixture::pump();
        std::vector<std::string> words = modem.drain();
        if (k.word != nullptr) {
            EXPECT_EQ(words, std::vector<std::string>{k.word});
            EXPECT_EQ(log_.text(), "");
        } else {
            EXPECT_TRUE(words.empty()) << words.front();
            EXPECT_EQ(log_.count("\n"), 1) << "one log line, whatever the bytes: " << log_.text();
            EXPECT_TRUE(log_.contains(std::string("cli701 set IMEI refused, ") + k.logged))
                << log_.text();
        }
    }
}

// The line is AT+SIMDATA=" (12), two digits a byte, the closing quote, and the link's line feed;
// the link carries 1000 bytes before that line feed, so 493 bytes fit and 494 do not.
TEST_F(CliSettled, sim_line_goes_out_whole_or_not_at_all) {
    struct Case {
        std::size_t bytes;
        bool sent;
    };
    const Case cases[] = {{493, true}, {494, false}, {992, false}, {1, true}};
    uint32_t seq = 100;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.bytes);
        // A second apart, so that no drop falls within the limit of the one before.
        clock_.run_ms(1001);
        server.drain();
        modem.drain();
        log_.clear();
        Bytes body(k.bytes, 0xA5);
        c->last_len = 1;
        server.send(fixture::server_frame(0, 701, seq++, body));
        fixture::pump();
        std::vector<std::string> lines = modem.drain();
        if (k.sent) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "AT+SIMDATA=\"" + fixture::hex(body) + "\"\n");
            EXPECT_EQ(log_.text(), "");
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front().size() << " bytes went out";
            EXPECT_TRUE(log_.contains("cli701 SIM data of " + std::to_string(k.bytes) +
                                      " bytes dropped: its line would not fit the link\n"))
                << log_.text();
        }
        EXPECT_EQ(c->last_len, 0) << "the server's answer came, whatever became of its line";
    }
}

TEST_F(CliSerial, bytes_dropped_at_the_full_queue_are_logged_at_most_once_a_second_with_a_count) {
    log_.clear();
    // The pump runs on the clock, which stands still here: after the first byte, which leaves
    // at once, nothing leaves the queue.
    server.send(fixture::server_frame(0, 701, 1, Bytes(500, 0x11)));
    fixture::pump();
    EXPECT_EQ(QueueSize(&c->queue), 499);
    EXPECT_EQ(log_.text(), "") << "no line while everything fits";
    server.send(fixture::server_frame(0, 701, 2, Bytes(40, 0x22)));
    fixture::pump();
    EXPECT_EQ(QueueSize(&c->queue), 512);
    EXPECT_EQ(log_.count("\n"), 1) << log_.text();
    EXPECT_TRUE(log_.contains("cli701 queue toward the module full: 27 of 40 bytes dropped\n"));
    log_.clear();
    // Within the same second the next drops are only counted, into one line at its end.
    server.send(fixture::server_frame(0, 701, 3, Bytes(300, 0x33)));
    server.send(fixture::server_frame(0, 701, 4, Bytes(5, 0x44)));
    fixture::pump();
    fixture::pump();
    EXPECT_EQ(log_.text(), "");
    clock_.run_ms(999);
    EXPECT_EQ(log_.text(), "");
    clock_.run_ms(1);
    EXPECT_EQ(log_.count("\n"), 1) << log_.text();
    EXPECT_TRUE(log_.contains("cli701 queue toward the module full: 2 more frames in the last "
                              "second, 305 bytes dropped\n"))
        << log_.text();
    log_.clear();
    // A quiet second ends the limit: the next drop is written at once.
    clock_.run_ms(1000);
    EXPECT_EQ(log_.text(), "");
    const int room = 512 - QueueSize(&c->queue);
    server.send(fixture::server_frame(0, 701, 5, Bytes(static_cast<std::size_t>(room) + 7, 0x55)));
    fixture::pump();
    EXPECT_TRUE(log_.contains("cli701 queue toward the module full: 7 of " +
                              std::to_string(room + 7) + " bytes dropped\n"))
        << log_.text();
}

// ---- A SIM reset always resets ----

// The reset notice is the tenth failed send in a row: it moves the port, and the reset's
// clean-up must still run, or the duplicate entry of the SIM session before the reset drops
// the first answer of the new one, whose seq the server may well use again.
TEST_F(CliSettled, sim_reset_cleans_up_when_its_notice_moves_the_port) {
    server.send(fixture::server_frame(0, 701, 7, {0x90, 0x00}));
    fixture::pump();
    std::string line;
    ASSERT_TRUE(modem.receive(line, wait_ms));
    ASSERT_EQ(line, "AT+SIMDATA=\"9000\"\n");
    const uint8_t module_bytes[] = {0xA0, 0xC0};
    send_uart_msg(c, module_bytes, 2);
    c->in_len = 3;
    ASSERT_EQ(msg_count(c), 1);
    ASSERT_EQ(datalist_size(c->rsmsg_list), 1);
    ASSERT_EQ(c->fail_countdown, 10);

    c->server_addr.sin_port = 0; // every send fails from here on
    for (int i = 0; i < 9; ++i)
        report_module_state(c, 20);
    ASSERT_EQ(c->local_port, 50001);
    simReset(c);
    EXPECT_EQ(c->local_port, 50101) << "the notice was the tenth failure";
    EXPECT_TRUE(log_.contains("Send simrst: "));
    EXPECT_EQ(msg_count(c), 0);
    EXPECT_EQ(datalist_size(c->rsmsg_list), 0);
    EXPECT_EQ(c->in_len, 0);

    c->server_addr.sin_port = htons(56011);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(50101);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    modem.drain();
    server.send_to(fixture::server_frame(0, 701, 7, {0x61, 0x62}), to);
    fixture::pump();
    ASSERT_TRUE(modem.receive(line, wait_ms)) << "the new session's first answer was dropped";
    EXPECT_EQ(line, "AT+SIMDATA=\"6162\"\n");
}

// ---- Call time ----

TEST_F(CliSettled, call_time_word_takes_only_digits) {
    struct Case {
        const char* after_word; // the rest of the GEXP line
        uint32_t reported;
    };
    const Case cases[] = {
        {" 30", 30}, {"   0x1E", 30}, {"017", 15}, {"-5", 0},  {" -5", 0},
        {" +5", 0},  {"", 0},         {" abc", 0}, {" 7x", 7},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string("GEXP") + k.after_word);
        ASSERT_TRUE(modem.send(std::string("GEXP") + k.after_word + "\n"));
        fixture::pump();
        Frame f = next_frame(server);
        EXPECT_EQ(f.type, 70);
        ASSERT_EQ(f.body.size(), 4u);
        EXPECT_EQ(fixture::get_le32(f.body.data()), k.reported);
        clock_.run_ms(25);
        server.drain();
    }
}

// ---- A server name that resolves late ----

TEST_F(CliTest, server_name_that_resolves_late_brings_every_channel_up) {
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
    fixture::StderrCapture err;
    ServerPeer server(9000);
    ModemPeer modem1(1);
    ModemPeer modem2(2);
    ModemPeer modem3(3);
    const char* text = "late.bank:9000";
    cli* c1 = make(1, text);
    cli* c2 = make(2, text);
    ASSERT_TRUE(fixture::settle_resolver());
    clock_.run_ms_coarse(10000, 10);
    // A channel made later waits for the same answer: the name is not looked up for it.
    cli* c3 = make(3, text);
    ASSERT_TRUE(c1 != nullptr && c2 != nullptr && c3 != nullptr);
    EXPECT_EQ(log_.count("server late.bank:9000 not resolved; asked again every 30 s\n"), 1)
        << log_.text();
    // The resolver's lines come through the log, each a line of its own, once.
    const std::string first = log_.text();
    const std::size_t at = first.find("gethostbyname error for host late.bank:");
    ASSERT_NE(at, std::string::npos) << first;
    EXPECT_TRUE(at == 0 || first[at - 1] == '\n') << first;
    EXPECT_NE(first.find('\n', at), std::string::npos) << "the resolver's message ends its line";
    EXPECT_EQ(log_.count("gethostbyname error"), 1) << "one lookup: " << first;
    EXPECT_EQ(log_.count("dns name error:"), 1) << first;
    EXPECT_EQ(err.text(), "");

    // The second lookup, 30 s after the first, fails as quietly as the first was loud.
    clock_.run_ms_coarse(20000, 10);
    ASSERT_TRUE(fixture::settle_resolver());
    EXPECT_EQ(log_.count("gethostbyname error"), 1);
    EXPECT_EQ(log_.count("dns name error:"), 1);
    EXPECT_EQ(count_type(server.drain(), 3), 0);

    // What the module tells meanwhile is kept for the server, not sent to nobody.
    ASSERT_TRUE(modem1.send("MLOGIN\n"));
    fixture::pump();
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 late.bank\n"));
    clock_.run_ms_coarse(29990, 10);
    EXPECT_EQ(count_type(server.drain(), 3), 0) << "the third lookup comes 60 s after the first";
    EXPECT_FALSE(log_.contains("server ip:"));
    clock_.run_ms(10);
    std::vector<Frame> frames = server.drain();
    std::set<uint32_t> started;
    for (const Frame& f : frames) {
        if (f.type == 3) started.insert(f.id);
    }
    EXPECT_EQ(started, (std::set<uint32_t>{701, 702, 703}));
    // Each channel's announcement in order: start-up, logged out, then what the module told.
    for (uint32_t id : {701U, 702U, 703U}) {
        std::vector<uint16_t> types;
        for (const Frame& f : frames) {
            if (f.id == id) types.push_back(f.type);
        }
        const std::vector<uint16_t> wanted =
            id == 701 ? std::vector<uint16_t>{3, 30, 31} : std::vector<uint16_t>{3, 30};
        EXPECT_EQ(types, wanted) << id;
    }
    for (cli* c : {c1, c2, c3}) {
        EXPECT_EQ(c->send_errors, 0U) << "nothing failed before there was a server";
        EXPECT_EQ(c->fail_countdown, fail_countdown_after_success);
    }
    EXPECT_EQ(log_.count("server late.bank:9000 resolved\n"), 1);
    EXPECT_EQ(log_.count("server ip: 127.0.0.1:9000\n"), 3);
    EXPECT_EQ(log_.count("gethostbyname error"), 1);
    for (cli* c : {c1, c2, c3})
        EXPECT_EQ(ntohs(c->server_addr.sin_port), 9000);

    // The keep-alives follow 30 s after the start-up frames, and no lookup is asked for again.
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
    clock_.run_ms_coarse(30100, 10);
    EXPECT_EQ(count_type(server.drain(), 1), 6);
    EXPECT_EQ(log_.count(" resolved\n"), 1);
    EXPECT_EQ(log_.count("gethostbyname error"), 1);
    EXPECT_EQ(err.text(), "");
}

TEST_F(CliTest, resolved_name_is_looked_up_once_for_all_channels) {
    ServerPeer server;
    ModemPeer modem1(1);
    ModemPeer modem2(2);
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 once.bank\n"));
    cli* c1 = make(1, "once.bank");
    // Were the name looked up again, the second channel would find no server.
    ASSERT_TRUE(sandbox::set_hosts("127.0.0.1 localhost\n"));
    cli* c2 = make(2, "once.bank");
    ASSERT_TRUE(c1 != nullptr && c2 != nullptr);
    EXPECT_EQ(ntohs(c2->server_addr.sin_port), 56011);
    EXPECT_EQ(log_.count("server ip: 127.0.0.1:56011\n"), 2);
    std::vector<Frame> frames = server.drain();
    EXPECT_EQ(count_type(frames, 3), 2);
}

// ---- Strict mode ----

// Signs a server frame as the channel would sign it, with an independent digest.
Bytes signed_frame(uint16_t type, uint32_t id, uint32_t seq, const std::string& key,
                   const Bytes& body = {}) {
    Bytes f = fixture::server_frame(type, id, seq, body);
    char hex_id[16];
    std::snprintf(hex_id, sizeof hex_id, "%x", id);
    std::array<uint8_t, 16> digest =
        md5sum_of(key + std::to_string(static_cast<int32_t>(seq)) + hex_id);
    std::copy(digest.begin(), digest.end(), f.begin() + 16);
    return f;
}

class StrictGuard {
  public:
    explicit StrictGuard(bool on) { cli_set_strict(on); }
    ~StrictGuard() { cli_set_strict(false); }
    StrictGuard(const StrictGuard&) = delete;
    StrictGuard& operator=(const StrictGuard&) = delete;
};

TEST_F(CliTest, strict_mode_takes_only_signed_frames_from_the_server_port) {
    Bytes imei(16, 0);
    const std::string digits = "356938035643210";
    std::copy(digits.begin(), digits.end(), imei.begin());
    Bytes limit = fixture::server_frame(44, 701, 60);
    fixture::put_le32(&limit[16], static_cast<uint32_t>(-1));
    Bytes imei_frame = fixture::server_frame(43, 701, 0);
    imei_frame.resize(12);
    imei_frame.insert(imei_frame.end(), imei.begin(), imei.end());
    imei_frame.resize(32);
    Bytes short_frame = fixture::server_frame(60, 701, 701);
    short_frame.resize(12);
    Bytes wrong_seq = signed_frame(0, 701, 8, "key", {0x61});
    fixture::put_le32(&wrong_seq[12], 9);
    // The authenticator is the channel's own; only the id field names another channel.
    Bytes other_id = signed_frame(60, 701, 701, "key");
    fixture::put_le32(&other_id[4], 999);
    Bytes imei_other_id = imei_frame;
    fixture::put_le32(&imei_other_id[4], 999);

    struct Case {
        const char* what;
        Bytes frame;
        bool other_port;
        std::vector<std::string> strict_words; // null: dropped
        std::vector<std::string> default_words;
        const char* why = nullptr; // the refusal's reason, where it is not the port's or the key's
    };
    const std::vector<Case> cases = {
        {"signed machine reboot",
         signed_frame(60, 701, 701, "key"),
         false,
         {"MACHINERB\n"},
         {"MACHINERB\n"}},
        {"unsigned machine reboot",
         fixture::server_frame(60, 701, 701),
         false,
         {},
         {"MACHINERB\n"}},
        {"machine reboot signed with another key",
         signed_frame(60, 701, 701, "other"),
         false,
         {},
         {"MACHINERB\n"}},
        {"signed reboot from another port",
         signed_frame(40, 701, 701, "key"),
         true,
         {},
         {"MSRB\n"}},
        {"signed SIM data",
         signed_frame(0, 701, 5, "key", {0x3B}),
         false,
         {"AT+SIMDATA=\"3b\"\n"},
         {"AT+SIMDATA=\"3b\"\n"}},
        {"SIM data signed for another seq", wrong_seq, false, {}, {"AT+SIMDATA=\"61\"\n"}},
        {"set IMEI, parameters in the authenticator's place",
         imei_frame,
         false,
         {"MRSIMEI356938035643210\n"},
         {"MRSIMEI356938035643210\n"}},
        {"call limit, parameters in the authenticator's place",
         limit,
         false,
         {"MLIMITT60,-1\n"},
         {"MLIMITT60,-1\n"}},
        {"call limit from another port", limit, true, {}, {"MLIMITT60,-1\n"}},
        {"short frame", short_frame, false, {}, {"MACHINERB\n"}},
        {"signed machine reboot under id 999",
         other_id,
         false,
         {},
         {"MACHINERB\n"},
         "(not this channel's id, from 127.0.0.1:56011)"},
        {"set IMEI under id 999",
         imei_other_id,
         false,
         {},
         {"MRSIMEI356938035643210\n"},
         "(not this channel's id, from 127.0.0.1:56011)"},
    };
    for (bool strict : {true, false}) {
        StrictGuard guard(strict);
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (strict ? " (strict)" : " (default)"));
            {
                ServerPeer server;
                ModemPeer modem(1);
                cli* c = make(1, "127.0.0.1");
                ASSERT_NE(c, nullptr);
                settle(server, modem);
                log_.clear();
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(50001);
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (k.other_port) {
                    ServerPeer other(56099);
                    other.send_to(k.frame, to);
                } else {
                    server.send_to(k.frame, to);
                }
                fixture::pump();
                std::vector<std::string> words;
                std::string line;
                while (modem.receive(line, 20))
                    words.push_back(line);
                const std::vector<std::string>& wanted = strict ? k.strict_words : k.default_words;
                EXPECT_EQ(words, wanted);
                const bool dropped = strict && k.strict_words.empty();
                EXPECT_EQ(c->strict_dropped, dropped ? 1u : 0u);
                EXPECT_EQ(log_.contains("strict mode: server frame dropped"), dropped)
                    << log_.text();
                if (dropped) {
                    const char* why = k.why != nullptr ? k.why
                                      : k.other_port
                                          ? "(not from the server's port, from 127.0.0.1:56099)"
                                          : "(bad authenticator, from 127.0.0.1:56011)";
                    EXPECT_TRUE(log_.contains(std::string("cli701 strict mode: server frame "
                                                          "dropped ") +
                                              why + ", 1 in all\n"))
                        << log_.text();
                }
            }
            release_all();
        }
    }
}

TEST_F(CliSettled, strict_mode_refusals_are_logged_at_most_once_a_minute) {
    StrictGuard guard(true);
    log_.clear();
    const Bytes forged = fixture::server_frame(60, 701, 701);
    for (int i = 0; i < 5; ++i) {
        server.send(forged);
        fixture::pump();
        clock_.run_ms_coarse(10000, 100);
    }
    EXPECT_EQ(log_.count("strict mode"), 1) << log_.text();
    EXPECT_TRUE(log_.contains("server frame dropped (bad authenticator, from 127.0.0.1:56011), "
                              "1 in all\n"));
    clock_.run_ms_coarse(10000, 100);
    EXPECT_EQ(log_.count("strict mode"), 2) << log_.text();
    EXPECT_TRUE(log_.contains("cli701 strict mode: 4 more server frames dropped in the last "
                              "minute, 5 in all\n"))
        << log_.text();
    // A minute without refusals ends the count; the next refusal is logged at once again.
    clock_.run_ms_coarse(60000, 100);
    EXPECT_EQ(log_.count("strict mode"), 2) << log_.text();
    server.send(forged);
    fixture::pump();
    EXPECT_EQ(log_.count("strict mode"), 3);
    EXPECT_TRUE(log_.contains("dropped (bad authenticator, from 127.0.0.1:56011), 6 in all\n"));
    EXPECT_EQ(c->strict_dropped, 6u);
    std::vector<std::string> words = modem.drain();
    EXPECT_EQ(std::count(words.begin(), words.end(), "MACHINERB\n"), 0);
}

} // namespace
