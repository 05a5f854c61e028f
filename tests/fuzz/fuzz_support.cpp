/*
 * Start-up, failure and input-splitting helpers for the fuzz targets. quiet_log has to run before
 * fd 2 is redirected, because fail reports through the descriptor it saves in report_fd.
 * split_input shares no state with them and returns copies of the input's pieces.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "log.h"
#include "sandbox.h"

namespace fuzz {
namespace {

// A copy of standard error taken before the fuzzer may point fd 2 at /dev/null
// (-close_fd_mask), so that a broken invariant is still reported.
int report_fd = 2;

} // namespace

void quiet_log() {
    if (report_fd == 2) {
        // The floor of 3 keeps the copy off the standard descriptors, so a repeated call finds
        // report_fd changed and does not duplicate again.
        int copy = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        if (copy >= 0) report_fd = copy;
    }
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) log_fd = fd;
}

void enter_sandbox() {
    std::string why;
    if (!sandbox::enter(&why)) {
        std::fprintf(stderr, "skipped: cannot enter a private sandbox (%s)\n", why.c_str());
        std::exit(77);
    }
}

void fail(const char* what, const std::string& detail) {
    ::dprintf(report_fd, "invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
              detail.c_str());
    std::abort();
}

std::vector<std::string> split_input(const uint8_t* data, std::size_t size,
                                     std::size_t max_pieces) {
    if (size == 0) return {std::string()};
    const char* text = reinterpret_cast<const char*>(data);
    const char separator = std::memchr(text, '\0', size) != nullptr ? '\0' : '\n';
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (pieces.size() < max_pieces) {
        const void* hit = std::memchr(text + start, separator, size - start);
        if (hit == nullptr) {
            pieces.emplace_back(text + start, size - start);
            break;
        }
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(hit) - text);
        pieces.emplace_back(text + start, end - start);
        // After a trailing separator start equals size, so the next search covers zero bytes and
        // adds an empty piece: "a\nb\n" gives "a", "b" and "", if max_pieces allows.
        start = end + 1;
    }
    return pieces;
}

} // namespace fuzz
