#include "channel_rig.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli.h"
#include "daemon_fixture.h"
#include "fuzz_support.h"
#include "sandbox.h"
#include "uart.h"

namespace fuzz {
namespace {

constexpr const char* server_text = "127.0.0.1:56011";
// A name of the reserved domain that never resolves: the channel keeps waiting, and the
// retry runs every 30 s of the stepped clock.
constexpr const char* unresolved_text = "kiv-nowhere.invalid:56011";
// Must equal the port written in server_text, or the server peer would listen where no channel
// sends.
constexpr uint16_t server_port = 56011;
constexpr uint16_t other_port = 56012;
constexpr const char* other_address = "127.0.0.2";
constexpr int kiv_id = 3;
constexpr const char* key = "fuzz-key";
constexpr int serial_channel = 1;
constexpr int datagram_channel = 2;
constexpr int unresolved_channel = 3;
// Serial channel 1 thus uses port 1 + 4 = 5, which is /dev/ttyS5.
constexpr int tty_offset = 4;

struct peers {
    fixture::ManualClock clock;
    fixture::ServerPeer server{server_port};
    fixture::ModemPeer modem1{serial_channel};
    fixture::ModemPeer modem2{datagram_channel};
    fixture::ModemPeer modem3{unresolved_channel};
    int other_port_fd = -1;
    int other_address_fd = -1;
    int tty = -1;
};

// Null until rig() has run; it also marks the set-up as begun.
peers* live = nullptr;

// Returns a non-blocking socket that the caller owns, or -1 with nothing left open.
int bound_udp(const char* address, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void drain_tty() {
    if (live->tty < 0) return;
    std::array<char, 4096> buf;
    while (::read(live->tty, buf.data(), buf.size()) > 0) {
    }
}

void drain_fd(int fd) {
    std::array<char, 2048> buf;
    while (::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
}

} // namespace

channel_rig& rig() {
    static channel_rig made;
    if (live != nullptr) return made;
    enter_sandbox();
    quiet_log();
    // Lives for the whole process, as the channels do.
    live = new peers();
    if (live->server.fd() < 0) fail("server stand-in cannot bind");
    live->other_port_fd = bound_udp("127.0.0.1", other_port);
    live->other_address_fd = bound_udp(other_address, server_port);
    if (live->other_port_fd < 0 || live->other_address_fd < 0) fail("other senders cannot bind");
    live->tty = sandbox::open_tty(serial_channel + tty_offset);
    if (live->tty < 0) fail("no pty for the serial channel");
    uart* port = uart_create(serial_channel + tty_offset, cli_id(serial_channel, kiv_id));
    if (port == nullptr) fail("uart_create on the pty");
    made.serial = cli_create(port, serial_channel, server_text, kiv_id, key);
    made.datagram = cli_create(nullptr, datagram_channel, server_text, kiv_id, key);
    made.unresolved = cli_create(nullptr, unresolved_channel, unresolved_text, kiv_id, key);
    for (cli* c : {made.serial, made.datagram, made.unresolved}) {
        if (c == nullptr || c->link == nullptr) fail("channels cannot be created");
    }
    if (made.unresolved->server_addrlen != 0) fail("a name of .invalid resolved");
    rig_run(1);
    return made;
}

// The result counts only what the server and modem peers held; the two false senders and the tty
// are emptied without being counted.
int rig_drain() {
    int waiting = static_cast<int>(live->server.drain().size());
    waiting += static_cast<int>(live->modem1.drain().size());
    waiting += static_cast<int>(live->modem2.drain().size());
    waiting += static_cast<int>(live->modem3.drain().size());
    drain_fd(live->other_port_fd);
    drain_fd(live->other_address_fd);
    drain_tty();
    return waiting;
}

// Replies produced during the run are discarded by the closing drain, so a later rig_modem_words()
// does not see them.
void rig_run(int ms) {
    live->clock.run_ms(ms);
    (void)rig_drain();
}

void rig_run_coarse(int ms, int step_ms) {
    live->clock.run_ms_coarse(ms, step_ms);
    (void)rig_drain();
}

// Any channel number other than 1 or 2 selects the third peer. The explicit size keeps zero bytes
// in the data.
bool rig_send_modem(int channel, const void* data, unsigned long size) {
    fixture::ModemPeer& peer = channel == serial_channel     ? live->modem1
                               : channel == datagram_channel ? live->modem2
                                                             : live->modem3;
    return peer.send(std::string(static_cast<const char*>(data), size));
}

std::vector<std::string> rig_modem_words(int channel) {
    fixture::ModemPeer& peer = channel == serial_channel     ? live->modem1
                               : channel == datagram_channel ? live->modem2
                                                             : live->modem3;
    return peer.drain();
}

// The sending socket decides which source address the channel sees; the destination is its local
// port on loopback. A partial or failed send gives false.
bool rig_send_server(const cli* c, source from, const void* data, std::size_t size) {
    int fd = from == source::server       ? live->server.fd()
             : from == source::other_port ? live->other_port_fd
                                          : live->other_address_fd;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(c->local_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(size);
}

// This is -1 while hung up, and a new descriptor may follow, so fetch it again after
// rig_hang_up().
int rig_tty() {
    return live->tty;
}

// Repeating either state changes nothing. The -1 set on closing also makes drain_tty() skip the
// port.
void rig_hang_up(bool down) {
    if (down) {
        if (live->tty >= 0) ::close(live->tty);
        live->tty = -1;
        return;
    }
    if (live->tty >= 0) return;
    live->tty = sandbox::open_tty(serial_channel + tty_offset);
    if (live->tty < 0) fail("no new pty for the serial channel");
}

// Only the name in /dev goes away; the pty itself stays open.
void rig_port_missing(bool missing) {
    const std::string link = "/dev/ttyS" + std::to_string(serial_channel + tty_offset);
    if (missing) {
        (void)::unlink(link.c_str());
        return;
    }
    // While hung up there is no pty to link to.
    if (live->tty < 0) return;
    // The old name is removed first because symlink() fails on an existing one, so restoring twice
    // works.
    const char* slave = ::ptsname(live->tty);
    (void)::unlink(link.c_str());
    if (slave == nullptr || ::symlink(slave, link.c_str()) != 0) fail("cannot link the pty again");
}

} // namespace fuzz
