// Fuzz target: address texts for sock_aton. A text it accepts must print back, through
// sock_ntop_host, as a text that parses to the same address bytes; a text it refuses, and any
// text with a buffer below 16 bytes, must leave the buffer untouched.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sockaddr.h"

namespace {

using address = std::array<unsigned char, sockaddr_store_bytes>;
constexpr unsigned char guard_byte = 0xA5;
constexpr int ipv4_bytes = 16;

std::string hex_of(const address& a, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[a[i] >> 4];
        out += digits[a[i] & 15];
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The text ends at the first NUL, as a C string would; an exact-size heap copy lets the
    // address sanitizer catch a read past its end.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    auto* exact = new char[text.size() + 1];
    std::memcpy(exact, text.c_str(), text.size() + 1);

    address first;
    first.fill(guard_byte);
    const int full = sockaddr_store_bytes;
    const int rc = sock_aton(exact, first.data(), &full);

    address small;
    small.fill(guard_byte);
    const int short_len = ipv4_bytes - 1;
    if (sock_aton(exact, small.data(), &short_len) != -1)
        fuzz::fail("accepted a 15-byte buffer", text);
    for (unsigned char b : small) {
        if (b != guard_byte) fuzz::fail("refused parse wrote into the buffer", text);
    }
    delete[] exact;

    if (rc != 0) {
        if (rc != -1) fuzz::fail("sock_aton result", std::to_string(rc));
        for (unsigned char b : first) {
            if (b != guard_byte) fuzz::fail("refused parse wrote into the buffer", text);
        }
        return 0;
    }
    for (int i = ipv4_bytes; i < sockaddr_store_bytes; ++i) {
        if (first[i] != guard_byte) fuzz::fail("wrote past the IPv4 address", text);
    }
    const char* printed = sock_ntop_host(first.data());
    if (printed == nullptr) fuzz::fail("accepted address does not print", text);
    std::string again_text = printed;
    address again;
    again.fill(guard_byte);
    if (sock_aton(again_text.c_str(), again.data(), &full) != 0)
        fuzz::fail("printed address does not parse", text + " -> " + again_text);
    if (std::memcmp(first.data(), again.data(), ipv4_bytes) != 0)
        fuzz::fail("round trip changed the address", text + " -> " + again_text + ": " +
                                                         hex_of(first, ipv4_bytes) + " vs " +
                                                         hex_of(again, ipv4_bytes));
    return 0;
}
