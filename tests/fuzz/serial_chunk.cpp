// Fuzz target: one chunk read from the serial port of a serial-mode channel, then enough of the
// stepped clock for the flush timer to send it on.
#include <cstddef>
#include <cstdint>

#include "channel_rig.h"
#include "cli.h"
#include "uart.h"

namespace {

// Past the 10 ms flush delay, so every chunk leaves as a frame before the next one arrives.
constexpr int ms_per_input = 25;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::rig();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::channel_rig& r = fuzz::rig();
    handle_uart_callback(r.serial->uart, data, static_cast<int>(size));
    fuzz::rig_run(ms_per_input);
    return 0;
}
