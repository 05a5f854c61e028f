// Fuzz target: datagrams from the modem-control process, sent to each channel's
// "/tmp/.kiv_cli<n>" socket and read by the link's own callback, which splits them into lines.
#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "callback.h"
#include "channel_rig.h"
#include "cli.h"
#include "fuzz_support.h"

namespace {

constexpr int ms_per_input = 25;

void deliver(cli* c, const uint8_t* data, std::size_t size) {
    if (!fuzz::rig_send_modem(c->channel, data, size)) return;
    // The callback's receive blocks, as a socket callback may once poll said it is ready; a
    // datagram that did not arrive must not hang the run.
    pollfd p{c->link->sock, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) fuzz::fail("sent datagram not waiting on the link");
    ata_info_callback(c->link, POLLIN, c->link->sock);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::channel_rig& r = fuzz::rig();
    deliver(r.serial, data, size);
    deliver(r.datagram, data, size);
    fuzz::rig_run(ms_per_input);
    return 0;
}
