// Helpers shared by the fuzz targets: quieting the daemon's log, entering the private sandbox,
// and failing loudly when an invariant a target checks does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Sends the daemon's log lines to /dev/null: at tens of thousands of inputs a second they
// would only slow the fuzzer down and bury its own report.
void quiet_log();

// Enters the private sandbox (own /tmp, /dev, loopback, /etc/hosts) or ends the process with
// status 77, which the test runner reads as "skipped".
void enter_sandbox();

// Prints what broke and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void fail(const char* what, const std::string& detail = {});

// Splits the input into pieces: at NUL bytes when it holds any, otherwise at line feeds. At
// most max_pieces pieces; the rest of the input is dropped.
std::vector<std::string> split_input(const uint8_t* data, std::size_t size, std::size_t max_pieces);

} // namespace fuzz
