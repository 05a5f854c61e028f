// A capture file of the datagrams a stand-in exchanges, readable by the usual packet analysers.
// Each datagram is written as a raw IPv4 packet (link type 101) with synthetic IPv4 and UDP
// headers carrying the real addresses and ports, so that port-based dissectors pick it up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace pcap {

constexpr uint32_t file_magic = 0xa1b2c3d4; // microsecond time stamps, writer's byte order
constexpr uint32_t linktype_raw_ipv4 = 101;
constexpr std::size_t ipv4_header_bytes = 20;
constexpr std::size_t udp_header_bytes = 8;

// The IPv4 packet of one UDP datagram from `from` to `to` (addresses and ports as in the
// sockaddr, network order). The IPv4 checksum is filled in; the UDP checksum is 0 (none).
std::vector<uint8_t> ipv4_udp_packet(const sockaddr_in& from, const sockaddr_in& to,
                                     const uint8_t* data, std::size_t len);

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (or truncates) the file and writes the file header. false with `why` on failure.
    [[nodiscard]] bool open(const std::string& path, std::string* why);
    bool is_open() const { return file_ != nullptr; }
    // Appends one datagram stamped with the current time, and flushes it, so that the file is
    // complete up to the last datagram however the program ends. false when the write fails.
    bool write_udp(const sockaddr_in& from, const sockaddr_in& to, const uint8_t* data,
                   std::size_t len);
    void close();

  private:
    std::FILE* file_ = nullptr;
};

} // namespace pcap
