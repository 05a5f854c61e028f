// Fuzz target: datagrams toward a channel's UDP socket, read by the socket's own callback, so
// that the receive, the source check and the strict mode's checks run before the frame's
// handling. The first byte picks the channel, the sender, the mode and what happens to the
// channel first; the second how long the clock runs afterwards; the rest is the datagram,
// of which the channel reads at most its 1024-byte buffer.
//
// Checked: a datagram that the channel must not believe (another address; in the strict mode
// also another port) leaves nothing behind at the server and the modem-control stand-ins, and
// the duplicate list never passes its bound.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <poll.h>

#include "callback.h"
#include "channel_rig.h"
#include "cli.h"
#include "datalist.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t control_bytes = 2;
constexpr int max_ms_after = 63;

struct control {
    int channels; // 0 serial, 1 datagram, 2 unresolved, 3 serial and datagram
    fuzz::source from;
    bool strict;
    bool toggle_down; // the modem-control process reports the module down (or up again)
    bool change_port; // the channel moves to its next local port first
    bool fill_queue;  // the queue toward the module is full first
    int ms_after;
};

control decode(const uint8_t* data) {
    control k{};
    k.channels = data[0] & 3;
    const int from = (data[0] >> 2) & 3;
    k.from = from == 1   ? fuzz::source::other_address
             : from == 2 ? fuzz::source::other_port
                         : fuzz::source::server;
    k.strict = (data[0] & 0x10) != 0;
    k.toggle_down = (data[0] & 0x20) != 0;
    k.change_port = (data[0] & 0x40) != 0;
    k.fill_queue = (data[0] & 0x80) != 0;
    k.ms_after = data[1] & max_ms_after;
    return k;
}

void prepare(cli* c, const control& k) {
    if (k.toggle_down) {
        const char* word = c->down != 0 ? "MUP\n" : "MDOWN\n";
        if (fuzz::rig_send_modem(c->channel, word, std::strlen(word))) {
            pollfd p{c->link->sock, POLLIN, 0};
            if (::poll(&p, 1, 0) == 1) ata_info_callback(c->link, POLLIN, c->link->sock);
        }
    }
    if (k.change_port) cli_change_local_port(c);
    if (k.fill_queue) {
        static const uint8_t filler[cli_buffer_bytes] = {};
        queue_msg(c, filler, static_cast<int>(sizeof filler));
    }
}

void deliver(cli* c, const control& k, const uint8_t* datagram, std::size_t size) {
    prepare(c, k);
    (void)fuzz::rig_drain();
    if (!fuzz::rig_send_server(c, k.from, datagram, size)) return;
    pollfd p{c->sock, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) fuzz::fail("sent datagram not waiting at the channel");
    cli_callback(c, POLLIN, c->sock);
    const bool believed =
        k.from == fuzz::source::server || (k.from == fuzz::source::other_port && !k.strict);
    if (!believed && fuzz::rig_drain() != 0)
        fuzz::fail("a datagram the channel must not believe was acted on");
    if (msg_count(c) > duplicate_list_max_entries) fuzz::fail("duplicate list past its bound");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < control_bytes) return 0;
    fuzz::channel_rig& r = fuzz::rig();
    const control k = decode(data);
    cli_set_strict(k.strict);
    const uint8_t* datagram = data + control_bytes;
    const std::size_t length = size - control_bytes;
    switch (k.channels) {
    case 0:
        deliver(r.serial, k, datagram, length);
        break;
    case 1:
        deliver(r.datagram, k, datagram, length);
        break;
    case 2:
        deliver(r.unresolved, k, datagram, length);
        break;
    default:
        deliver(r.serial, k, datagram, length);
        deliver(r.datagram, k, datagram, length);
        break;
    }
    fuzz::rig_run(k.ms_after);
    return 0;
}
