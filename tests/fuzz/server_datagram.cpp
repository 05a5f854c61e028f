// Fuzz target: datagrams from the SIM-bank server, handed to both channels (serial and
// datagram mode), then a few milliseconds of the stepped clock so that repeats, duplicate
// entries and the pump run between inputs.
#include <cstddef>
#include <cstdint>

#include "channel_rig.h"
#include "cli.h"

namespace {

// Just past the repeat interval, so a frame sent in answer is repeated before the next input.
constexpr int ms_per_input = 25;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::channel_rig& r = fuzz::rig();
    handle_net_msg(r.serial, data, static_cast<int>(size));
    handle_net_msg(r.datagram, data, static_cast<int>(size));
    fuzz::rig_run(ms_per_input);
    return 0;
}
