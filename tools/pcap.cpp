#include "pcap.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace pcap {

namespace {

constexpr uint16_t pcap_version_major = 2;
constexpr uint16_t pcap_version_minor = 4;
constexpr uint32_t snap_bytes = 65535;
constexpr uint8_t ipv4_version_ihl = 0x45; // version 4, five 32-bit words of header
constexpr uint8_t ipv4_ttl = 64;
constexpr uint8_t ipproto_udp = 17;
constexpr uint16_t ipv4_dont_fragment = 0x4000;

void put16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// Copies bytes already in network order.
void put_raw(std::vector<uint8_t>& out, std::size_t at, const void* src, std::size_t n) {
    std::memcpy(out.data() + at, src, n);
}

uint16_t ipv4_checksum(const uint8_t* header, std::size_t n) {
    uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Record and file headers are in the writer's own byte order, which the magic tells readers.
template <typename T> bool put_native(std::FILE* f, T v) {
    return std::fwrite(&v, sizeof v, 1, f) == 1;
}

} // namespace

std::vector<uint8_t> ipv4_udp_packet(const sockaddr_in& from, const sockaddr_in& to,
                                     const uint8_t* data, std::size_t len) {
    std::size_t total = ipv4_header_bytes + udp_header_bytes + len;
    std::vector<uint8_t> p(total, 0);
    p[0] = ipv4_version_ihl;
    put16(p, 2, static_cast<uint16_t>(total));
    put16(p, 6, ipv4_dont_fragment);
    p[8] = ipv4_ttl;
    p[9] = ipproto_udp;
    put_raw(p, 12, &from.sin_addr.s_addr, 4);
    put_raw(p, 16, &to.sin_addr.s_addr, 4);
    put16(p, 10, ipv4_checksum(p.data(), ipv4_header_bytes));
    std::size_t udp = ipv4_header_bytes;
    put_raw(p, udp, &from.sin_port, 2);
    put_raw(p, udp + 2, &to.sin_port, 2);
    put16(p, udp + 4, static_cast<uint16_t>(udp_header_bytes + len));
    if (len > 0) std::memcpy(p.data() + udp + udp_header_bytes, data, len);
    return p;
}

Writer::~Writer() {
    close();
}

bool Writer::open(const std::string& path, std::string* why) {
    close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        if (why) *why = path + ": " + std::strerror(errno);
        return false;
    }
    bool ok = put_native<uint32_t>(file_, file_magic) &&
              put_native<uint16_t>(file_, pcap_version_major) &&
              put_native<uint16_t>(file_, pcap_version_minor) && put_native<int32_t>(file_, 0) &&
              put_native<uint32_t>(file_, 0) && put_native<uint32_t>(file_, snap_bytes) &&
              put_native<uint32_t>(file_, linktype_raw_ipv4) && std::fflush(file_) == 0;
    if (!ok) {
        if (why) *why = path + ": " + std::strerror(errno);
        close();
    }
    return ok;
}

bool Writer::write_udp(const sockaddr_in& from, const sockaddr_in& to, const uint8_t* data,
                       std::size_t len) {
    if (file_ == nullptr) return false;
    std::vector<uint8_t> packet = ipv4_udp_packet(from, to, data, len);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto n = static_cast<uint32_t>(packet.size());
    return put_native<uint32_t>(file_, static_cast<uint32_t>(now.tv_sec)) &&
           put_native<uint32_t>(file_, static_cast<uint32_t>(now.tv_nsec / 1000)) &&
           put_native<uint32_t>(file_, n) && put_native<uint32_t>(file_, n) &&
           std::fwrite(packet.data(), 1, packet.size(), file_) == packet.size() &&
           std::fflush(file_) == 0;
}

void Writer::close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

} // namespace pcap
