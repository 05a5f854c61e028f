#include "channel_rig.h"

#include <array>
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
constexpr int kiv_id = 3;
constexpr const char* key = "fuzz-key";
constexpr int serial_channel = 1;
constexpr int datagram_channel = 2;
constexpr int tty_offset = 4;

struct peers {
    fixture::ManualClock clock;
    fixture::ServerPeer server;
    fixture::ModemPeer modem1{serial_channel};
    fixture::ModemPeer modem2{datagram_channel};
    int tty = -1;
};

peers* live = nullptr;

void drain_tty() {
    std::array<char, 4096> buf;
    while (::read(live->tty, buf.data(), buf.size()) > 0) {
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
    live->tty = sandbox::open_tty(serial_channel + tty_offset);
    if (live->tty < 0) fail("no pty for the serial channel");
    uart* port = uart_create(serial_channel + tty_offset);
    if (port == nullptr) fail("uart_create on the pty");
    made.serial = cli_create(port, serial_channel, server_text, kiv_id, key);
    made.datagram = cli_create(nullptr, datagram_channel, server_text, kiv_id, key);
    if (made.serial == nullptr || made.datagram == nullptr || made.serial->link == nullptr ||
        made.datagram->link == nullptr)
        fail("channels cannot be created");
    rig_run(1);
    return made;
}

void rig_run(int ms) {
    live->clock.run_ms(ms);
    (void)live->server.drain();
    (void)live->modem1.drain();
    (void)live->modem2.drain();
    drain_tty();
}

bool rig_send_modem(int channel, const void* data, unsigned long size) {
    fixture::ModemPeer& peer = channel == serial_channel ? live->modem1 : live->modem2;
    return peer.send(std::string(static_cast<const char*>(data), size));
}

} // namespace fuzz
