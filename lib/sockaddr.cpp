#include "sockaddr.h"

#include "log.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// Layout of an IPv4 address, as the platform's sockaddr_in lays it out.
constexpr std::size_t family_offset = offsetof(sockaddr_in, sin_family);
constexpr std::size_t port_offset = offsetof(sockaddr_in, sin_port);
constexpr std::size_t ipv4_offset = offsetof(sockaddr_in, sin_addr);
constexpr int ipv4_addr_bytes = sizeof(sockaddr_in);
static_assert(family_offset == 0 && port_offset == 2 && ipv4_offset == 4 && ipv4_addr_bytes == 16,
              "addresses are stored and compared in the 16-byte IPv4 layout");
// The target platform's Unix-domain address size, kept fixed so that addresses stored or
// compared on any host cover the same bytes.
constexpr int unix_addr_bytes = 112;
constexpr long octet_max = 255;
constexpr long port_max = 65535;
constexpr std::size_t ntop_buffer_bytes = 128;

// The family is in host order; memcpy keeps the read free of any alignment demand.
unsigned addr_family(const void* addr) {
    uint16_t family;
    std::memcpy(&family, static_cast<const unsigned char*>(addr) + family_offset, sizeof family);
    return family;
}

void set_addr_family(unsigned char* addr, unsigned family) {
    auto value = static_cast<uint16_t>(family);
    std::memcpy(addr + family_offset, &value, sizeof value);
}

// The port is in network order: most significant byte first.
unsigned addr_port(const void* addr) {
    const auto* p = static_cast<const unsigned char*>(addr) + port_offset;
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

void set_addr_port(unsigned char* addr, unsigned port) {
    addr[port_offset] = static_cast<unsigned char>((port >> 8) & 0xff);
    addr[port_offset + 1] = static_cast<unsigned char>(port & 0xff);
}

// One decimal number as strtol reads it (leading white space and a sign included): false when
// no digit was read or the value is outside long; *end is left just after the number.
bool read_decimal(const char* text, long* value, const char** end) {
    char* stop = nullptr;
    int saved = errno;
    errno = 0;
    long v = std::strtol(text, &stop, 10);
    bool ok = stop != text && errno != ERANGE;
    errno = saved;
    *value = v;
    *end = stop;
    return ok;
}

} // namespace

int sock_aton(const char* text, void* addr, const int* len) {
    std::array<unsigned char, 4> octets{};
    const char* p = text;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        long value;
        const char* end;
        if (!read_decimal(p, &value, &end)) return -1;
        if (i + 1 < octets.size() && *end != '.') return -1;
        if (value < 0 || value > octet_max) return -1;
        octets[i] = static_cast<unsigned char>(value);
        p = end;
        // The separator after the fourth number is looked at below, so only step past the first
        // three.
        if (i + 1 < octets.size()) ++p;
    }

    long port = 0;
    if (*p == ':') {
        ++p;
        // strtol would also take white space or a sign here; the port must begin with a digit.
        if (*p < '0' || *p > '9') return -1;
        const char* end;
        if (!read_decimal(p, &port, &end)) return -1;
        if (port < 0 || port > port_max) return -1;
    }

    if (*len < ipv4_addr_bytes) return -1;
    auto* out = static_cast<unsigned char*>(addr);
    std::memset(out, 0, ipv4_addr_bytes);
    set_addr_family(out, AF_INET);
    set_addr_port(out, static_cast<unsigned>(port));
    std::memcpy(out + ipv4_offset, octets.data(), octets.size());
    return 0;
}

int socklen(const void* addr) {
    return addr_family(addr) == AF_UNIX ? unix_addr_bytes : ipv4_addr_bytes;
}

int getsockport(const void* addr) {
    if (addr_family(addr) != AF_INET) return -1;
    return static_cast<int>(addr_port(addr));
}

int setsockport(void* addr, int port) {
    if (addr_family(addr) != AF_INET) return -1;
    set_addr_port(static_cast<unsigned char*>(addr), static_cast<unsigned>(port) & 0xffffU);
    return port;
}

int sockcmp(const void* a, const void* b) {
    if (addr_family(a) != addr_family(b)) return -1;
    return std::memcmp(a, b, static_cast<std::size_t>(socklen(a)));
}

int sockcpy(void* dst, const void* src) {
    if (!is_valid_addr(src, 0)) return -1;
    int n = socklen(src);
    std::memcpy(dst, src, static_cast<std::size_t>(n));
    return n;
}

int sockncpy(void* dst, int dstlen, const void* src, int srclen) {
    if (!is_valid_addr(src, srclen)) return -1;
    int n = socklen(src);
    if (dstlen < n) return -1;
    std::memcpy(dst, src, static_cast<std::size_t>(n));
    return n;
}

const char* sock_ntop_host(const void* addr) {
    static std::array<char, ntop_buffer_bytes> text;
    if (addr_family(addr) != AF_INET) return nullptr;
    const auto* ip = static_cast<const unsigned char*>(addr) + ipv4_offset;
    unsigned port = addr_port(addr);
    int n;
    if (port != 0) {
        n = std::snprintf(text.data(), text.size(), "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3],
                          port);
    } else {
        n = std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    }
    if (n < 0) return nullptr;
    return text.data();
}

int is_valid_addr(const void* addr, int len) {
    // A short buffer is a caller's mistake whatever it holds, so it is reported before the
    // family is looked at.
    if (len > 0 && len < ipv4_addr_bytes) {
        LOG_FAIL();
        return 0;
    }
    if (addr_family(addr) != AF_INET) return 0;
    return len == 0 || len >= ipv4_addr_bytes ? 1 : 0;
}

int is_multicast_addr(const void* addr) {
    if (!is_valid_addr(addr, 0)) return -1;
    unsigned first = static_cast<const unsigned char*>(addr)[ipv4_offset];
    return first >= 224 && first <= 239 ? 1 : 0;
}
