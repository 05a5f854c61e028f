// The capture file that kiv_simsrv -w writes: a packet analyser must find the real addresses and
// ports in the synthetic headers, a valid IPv4 checksum, and every record whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pcap.h"

namespace {

// Builds packets and a capture file with pcap, then decodes the raw bytes at fixed offsets and
// compares them with what went in. Fields of the synthetic IPv4 and UDP headers are read in
// network order through be16, those of the capture file in host order through native. One test
// checks the packet builder alone; the other reads the writer's file back while the writer still
// has it open.
sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Big-endian read without a bounds check, so at + 1 must lie inside b. Bytes 0xC3 0x51 give 50001.
uint16_t be16(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Copied rather than cast because a field may be unaligned: the second record below starts at byte
// 24 + 16 + 28 + 3 = 71.
template <typename T> T native(const std::vector<uint8_t>& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// The one's-complement sum over a valid IPv4 header, its checksum included, is 0xffff.
uint16_t folded_sum(const std::vector<uint8_t>& b, std::size_t n) {
    uint32_t sum = 0;
    // Takes two bytes a turn, so n must be even and no larger than b.
    for (std::size_t i = 0; i < n; i += 2)
        sum += be16(b, i);
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

TEST(PcapPacket, HeadersCarryAddressesPortsLengthsAndAValidChecksum) {
    struct Case {
        const char* from;
        uint16_t from_port;
        const char* to;
        uint16_t to_port;
        std::vector<uint8_t> payload;
    };
    // The 545-byte payload makes a total length of 573 (0x023d), which needs both bytes of the
    // length field; the last case has no payload at all.
    const Case cases[] = {
        {"127.0.0.1", 50001, "127.0.0.1", 56011, {0x78, 0x56, 0x21, 0x43}},
        {"10.1.2.3", 56011, "192.168.200.17", 59901, std::vector<uint8_t>(545, 0xab)},
        {"255.255.255.254", 65535, "1.0.0.0", 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        std::vector<uint8_t> p =
            pcap::ipv4_udp_packet(address(c.from, c.from_port), address(c.to, c.to_port),
                                  c.payload.data(), c.payload.size());
        const std::size_t udp = pcap::ipv4_header_bytes;
        // Fatal on a mismatch, because the reads below index into p unchecked.
        ASSERT_EQ(p.size(), udp + pcap::udp_header_bytes + c.payload.size());
        // Version 4 in the high half, and a header of 5 words of 4 bytes, 20 in all, in the low
        // half.
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(be16(p, 2), p.size());
        EXPECT_EQ(p[9], 17); // UDP
        EXPECT_EQ(folded_sum(p, pcap::ipv4_header_bytes), 0xffff);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(::inet_ntop(AF_INET, p.data() + 12, text, sizeof text), c.from);
        EXPECT_STREQ(::inet_ntop(AF_INET, p.data() + 16, text, sizeof text), c.to);
        EXPECT_EQ(be16(p, udp), c.from_port);
        EXPECT_EQ(be16(p, udp + 2), c.to_port);
        EXPECT_EQ(be16(p, udp + 4), pcap::udp_header_bytes + c.payload.size());
        EXPECT_TRUE(std::equal(c.payload.begin(), c.payload.end(),
                               p.begin() + udp + pcap::udp_header_bytes));
    }
}

TEST(PcapWriter, FileHoldsTheHeaderAndEveryRecordWholeBeforeItIsClosed) {
    const std::string path = "/tmp/capture.pcap";
    pcap::Writer w;
    std::string why;
    ASSERT_TRUE(w.open(path, &why)) << why;
    const std::vector<uint8_t> first = {1, 2, 3};
    const std::vector<uint8_t> second(40, 7);
    sockaddr_in a = address("127.0.0.1", 50001), b = address("127.0.0.1", 56011);
    ASSERT_TRUE(w.write_udp(a, b, first.data(), first.size()));
    ASSERT_TRUE(w.write_udp(b, a, second.data(), second.size()));

    // Read while the writer is still open: each record must already be on disk.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr std::size_t file_header = 24, record_header = 16, headers = 28;
    // 24 + 2 * (16 + 28) + 3 + 40 = 155 bytes; a record still held in a buffer would make the file
    // shorter.
    ASSERT_EQ(f.size(), file_header + 2 * (record_header + headers) + first.size() + second.size());
    EXPECT_EQ(native<uint32_t>(f, 0), pcap::file_magic);
    EXPECT_EQ(native<uint32_t>(f, 20), pcap::linktype_raw_ipv4);
    std::size_t at = file_header;
    for (std::size_t len : {first.size(), second.size()}) {
        // Lengths count the synthetic headers too: 28 + 3 = 31 for the first record, 28 + 40 = 68
        // for the second.
        EXPECT_EQ(native<uint32_t>(f, at + 8), headers + len);  // captured
        EXPECT_EQ(native<uint32_t>(f, at + 12), headers + len); // on the wire
        EXPECT_NE(native<uint32_t>(f, at), 0u);                 // a time stamp
        at += record_header + headers + len;
    }
    // Byte 61 is the low half of the first record's source port, 0x51; swapped addresses would put
    // 0xCB from 56011 there.
    EXPECT_EQ(f[file_header + record_header + pcap::ipv4_header_bytes + 1], 50001 & 0xff);

    EXPECT_FALSE(pcap::Writer().open("/nonexistent-dir/x.pcap", &why));
    EXPECT_NE(why.find("/nonexistent-dir/x.pcap"), std::string::npos);
}

} // namespace
