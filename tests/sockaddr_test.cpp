// Address parsing, printing and the byte-wise address helpers.
#include <array>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "log_capture.h"
#include "sockaddr.h"

namespace {

// Pins down the contract of the socket-address helpers by running them on raw byte buffers and
// comparing results, bytes and log output. Texts go in through sock_aton, and the bytes it writes
// are compared with an address built by inet_pton and htons; the other tests then use such buffers
// as input for the helpers that print, compare, copy and classify. Buffers prefilled with a known
// byte show where a helper stopped writing and that a refused call wrote nothing. Families other
// than AF_INET are made by overwriting the family field alone.
constexpr unsigned char fill_byte = 0xa5;
using AddrBuf = std::array<unsigned char, sockaddr_store_bytes>;

// Also serves as the expected value: comparing a buffer with a fresh filled() proves that a
// refused call changed none of its bytes.
AddrBuf filled() {
    AddrBuf b;
    b.fill(fill_byte);
    return b;
}

// The address as the platform builds it, for byte comparison.
sockaddr_in reference_addr(const char* dotted, uint16_t port) {
    // The zeroing matters because callers compare the whole structure with memcmp: the padding
    // after the address must be zero here, and so must the bytes sock_aton writes there.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &a.sin_addr), 1) << dotted;
    return a;
}

void set_family(unsigned char* p, uint16_t family) {
    // Copied bytewise because p may have any alignment. The family is in host order at offset 0,
    // and the port and address bytes behind it stay as they were.
    std::memcpy(p, &family, sizeof family);
}

// An AF_INET address written at p (any alignment) through sock_aton.
void make_inet(unsigned char* p, const char* text) {
    // sock_aton takes the room at p through len, and 16 is the least it accepts. A failed ASSERT
    // here ends only this helper, so the calling test goes on with the old buffer.
    int len = 16;
    ASSERT_EQ(sock_aton(text, p, &len), 0) << text;
}

// The address is written in the strict dotted form that inet_pton takes, while text may be looser;
// the port is in host order.
struct AcceptedCase {
    const char* text;
    const char* address;
    uint16_t port;
};

TEST(SockAton, AcceptedTextsGiveTheAddress) {
    // Numbers are decimal even with leading zeros, so "010" gives 10 and not octal 8. Text after
    // the fourth number is ignored unless it starts with a colon, which must bring a port.
    const AcceptedCase cases[] = {
        {"192.0.2.10", "192.0.2.10", 0},
        {"192.0.2.10:5000", "192.0.2.10", 5000},
        {"010.1.1.1", "10.1.1.1", 0},
        {"1.2.3.4.5", "1.2.3.4", 0},
        {"1.2.3.4 x", "1.2.3.4", 0},
        {"1.2.3.4:80x", "1.2.3.4", 80},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"255.255.255.255:65535", "255.255.255.255", 65535},
        // Each number is read as strtol reads it: leading white space and a sign are taken.
        {" 1. 2.\t3.+4", "1.2.3.4", 0},
        {"1.2.3.-0", "1.2.3.0", 0},
        {"1.2.3.4:007", "1.2.3.4", 7},
    };
    for (const auto& c : cases) {
        AddrBuf buf = filled();
        int len = static_cast<int>(buf.size());
        ASSERT_EQ(sock_aton(c.text, buf.data(), &len), 0) << c.text;
        // On success len still holds the buffer's size; it is not cut down to the 16 bytes used.
        EXPECT_EQ(len, static_cast<int>(buf.size())) << c.text;
        sockaddr_in want = reference_addr(c.address, c.port);
        EXPECT_EQ(std::memcmp(buf.data(), &want, sizeof want), 0) << c.text;
        // Only the 16 bytes of the IPv4 address are written.
        EXPECT_EQ(buf[16], fill_byte) << c.text;
        EXPECT_EQ(buf[sockaddr_store_bytes - 1], fill_byte) << c.text;
    }
}

TEST(SockAton, RefusedTextsLeaveTheBufferUntouched) {
    // The long number below is 2^64 + 1: cut to its low bits it would be 1, a valid octet and a
    // valid port, so only a range check on the conversion refuses it.
    const char* cases[] = {
        "1.2.3",
        "1.2.3.256",
        "1,2,3,4",
        "0x1.2.3.4",
        "server:80",
        "1.2.3.4:",
        "1.2.3.4:65536",
        "",
        "1.2.3.",
        "1..2.3.4",
        "256.1.1.1",
        "1.2.3.-1",
        "-1.2.3.4",
        // The port must begin with a digit, although strtol would skip these.
        "1.2.3.4: 80",
        "1.2.3.4:+80",
        "1.2.3.4:-1",
        // Outside the conversion's range, even where the low bits would fit.
        "18446744073709551617.1.1.1",
        "1.2.3.4:18446744073709551617",
    };
    for (const char* text : cases) {
        AddrBuf buf = filled();
        int len = static_cast<int>(buf.size());
        EXPECT_EQ(sock_aton(text, buf.data(), &len), -1) << '"' << text << '"';
        EXPECT_EQ(buf, filled()) << '"' << text << '"';
    }
}

TEST(SockAton, BufferBelowSixteenBytesIsRefused) {
    AddrBuf buf = filled();
    int len = 15;
    EXPECT_EQ(sock_aton("192.0.2.10:5000", buf.data(), &len), -1);
    EXPECT_EQ(buf, filled());
    EXPECT_EQ(len, 15);

    len = 16;
    EXPECT_EQ(sock_aton("192.0.2.10:5000", buf.data(), &len), 0);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(getsockport(buf.data()), 5000);
}

TEST(SockNtopHost, PortIsShownOnlyWhenSet) {
    AddrBuf buf{};
    make_inet(buf.data(), "192.0.2.1");
    const char* text = sock_ntop_host(buf.data());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.0.2.1");

    make_inet(buf.data(), "192.0.2.1:5000");
    text = sock_ntop_host(buf.data());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "192.0.2.1:5000");

    // The longest text an IPv4 address with port can give: 15 characters, a colon and 5 digits, 21
    // in all before the terminator.
    make_inet(buf.data(), "255.255.255.255:65535");
    EXPECT_STREQ(sock_ntop_host(buf.data()), "255.255.255.255:65535");

    // The address and port bytes are still those of a printable address, so the null result comes
    // from the family alone.
    set_family(buf.data(), AF_UNIX);
    EXPECT_EQ(sock_ntop_host(buf.data()), nullptr);
}

TEST(SockLen, UnixAddressesAreLongerThanAllOthers) {
    AddrBuf buf{};
    set_family(buf.data(), AF_UNIX);
    EXPECT_EQ(socklen(buf.data()), 112);
    set_family(buf.data(), AF_INET);
    EXPECT_EQ(socklen(buf.data()), 16);
    set_family(buf.data(), AF_INET6);
    EXPECT_EQ(socklen(buf.data()), 16);
}

TEST(SockPort, StoredInNetworkOrderForInetOnly) {
    AddrBuf buf{};
    make_inet(buf.data(), "192.0.2.1");
    // Only the low 16 bits are stored, but the argument comes back as given.
    EXPECT_EQ(setsockport(buf.data(), 0x1c350), 0x1c350);
    // 0x1c350 is 115536; its low 16 bits are 0xc350, or 50000, stored high byte first at offsets 2
    // and 3.
    EXPECT_EQ(buf[2], 0xc3);
    EXPECT_EQ(buf[3], 0x50);
    EXPECT_EQ(getsockport(buf.data()), 0xc350);
    EXPECT_EQ(setsockport(buf.data(), 65535), 65535);
    EXPECT_EQ(getsockport(buf.data()), 65535);

    // The port bytes hold 0xa5 each, so reading them in spite of the family would give 42405
    // instead of -1.
    AddrBuf unix_addr = filled();
    set_family(unix_addr.data(), AF_UNIX);
    AddrBuf before = unix_addr;
    EXPECT_EQ(getsockport(unix_addr.data()), -1);
    EXPECT_EQ(setsockport(unix_addr.data(), 80), -1);
    EXPECT_EQ(unix_addr, before);
}

TEST(SockCmp, ComparesTheFamilysLength) {
    AddrBuf a{};
    AddrBuf b{};
    make_inet(a.data(), "192.0.2.1:80");
    make_inet(b.data(), "192.0.2.1:80");
    // Bytes past the IPv4 address play no part.
    b[20] = 1;
    EXPECT_EQ(sockcmp(a.data(), b.data()), 0);
    make_inet(b.data(), "192.0.2.1:81");
    EXPECT_NE(sockcmp(a.data(), b.data()), 0);

    AddrBuf u{};
    set_family(u.data(), AF_UNIX);
    EXPECT_EQ(sockcmp(a.data(), u.data()), -1);

    AddrBuf v{};
    set_family(v.data(), AF_UNIX);
    // Unix addresses are compared over 112 bytes: index 111 is the last that counts, and index 112
    // the first that does not.
    v[111] = 'x';
    EXPECT_NE(sockcmp(u.data(), v.data()), 0);
    v[111] = 0;
    v[112] = 'x';
    EXPECT_EQ(sockcmp(u.data(), v.data()), 0);
}

TEST(SockCpy, CopiesOnlyValidInetAddresses) {
    AddrBuf src{};
    make_inet(src.data(), "198.51.100.7:4000");
    AddrBuf dst = filled();
    EXPECT_EQ(sockcpy(dst.data(), src.data()), 16);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 16), 0);
    EXPECT_EQ(dst[16], fill_byte);

    AddrBuf unix_src{};
    set_family(unix_src.data(), AF_UNIX);
    dst = filled();
    EXPECT_EQ(sockcpy(dst.data(), unix_src.data()), -1);
    EXPECT_EQ(dst, filled());
}

TEST(SockNcpy, ChecksBothLengths) {
    fixture::LogCapture log;
    AddrBuf src{};
    make_inet(src.data(), "198.51.100.7:4000");

    // A destination below 16 bytes is refused without a log line, whereas a short source length is
    // refused with the one from is_valid_addr.
    AddrBuf dst = filled();
    EXPECT_EQ(sockncpy(dst.data(), 15, src.data(), 16), -1);
    EXPECT_EQ(dst, filled());
    EXPECT_EQ(log.take(), "");

    EXPECT_EQ(sockncpy(dst.data(), 16, src.data(), 8), -1);
    EXPECT_EQ(dst, filled());
    EXPECT_NE(log.take().find("FAILED: is_valid_addr()"), std::string::npos);

    EXPECT_EQ(sockncpy(dst.data(), 16, src.data(), 16), 16);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 16), 0);
    // A source length of 0 means that no length is stated and passes the check. The result is the
    // 16 bytes copied, not the room of 128.
    EXPECT_EQ(sockncpy(dst.data(), 128, src.data(), 0), 16);
    EXPECT_EQ(log.take(), "");
}

TEST(IsValidAddr, ShortLengthIsReportedAsFailure) {
    fixture::LogCapture log;
    AddrBuf a{};
    make_inet(a.data(), "192.0.2.1");

    EXPECT_EQ(is_valid_addr(a.data(), 0), 1);
    EXPECT_EQ(is_valid_addr(a.data(), 16), 1);
    EXPECT_EQ(is_valid_addr(a.data(), 128), 1);
    // Neither 0 nor a size: not valid, but not a short buffer either.
    EXPECT_EQ(is_valid_addr(a.data(), -1), 0);
    EXPECT_EQ(log.take(), "");

    EXPECT_EQ(is_valid_addr(a.data(), 8), 0);
    std::string line = log.take();
    // rfind with position 0 can match only at the start of the line, so this is a prefix test.
    EXPECT_EQ(line.rfind("  FAILED: is_valid_addr(): sockaddr.cpp: ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(is_valid_addr(a.data(), 15), 0);
    EXPECT_NE(log.take(), "");

    // With the wrong family the answer is 0 at any length tried here, and nothing is logged, not
    // even for a full 112 bytes.
    set_family(a.data(), AF_UNIX);
    EXPECT_EQ(is_valid_addr(a.data(), 0), 0);
    EXPECT_EQ(is_valid_addr(a.data(), 112), 0);
    EXPECT_EQ(log.take(), "");
}

TEST(IsMulticastAddr, ClassDRangeOnly) {
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"224.0.0.0", 1},       {"239.255.255.255", 1}, {"230.1.2.3:5000", 1},
        {"223.255.255.255", 0}, {"240.0.0.0", 0},       {"10.224.0.1", 0},
    };
    for (const auto& c : cases) {
        AddrBuf a{};
        make_inet(a.data(), c.text);
        EXPECT_EQ(is_multicast_addr(a.data()), c.want) << c.text;
    }
    // A family without an IPv4 address gives -1, distinct from the 0 of an ordinary address.
    AddrBuf u{};
    set_family(u.data(), AF_UNIX);
    EXPECT_EQ(is_multicast_addr(u.data()), -1);
}

// Addresses inside frames and records sit at any offset; no helper may demand alignment (the
// target traps or misreads on unaligned 16-bit access).
TEST(SockAddrHelpers, WorkAtOddOffsets) {
    // The aligned base makes a's address odd for certain. The second address starts beyond a's
    // full store, and the 8 spare bytes keep its own store inside the array.
    alignas(8) std::array<unsigned char, 2 * sockaddr_store_bytes + 8> raw{};
    unsigned char* a = raw.data() + 1;
    unsigned char* b = raw.data() + sockaddr_store_bytes + 3;

    int len = 16;
    ASSERT_EQ(sock_aton("233.252.0.9:56011", a, &len), 0);
    sockaddr_in want = reference_addr("233.252.0.9", 56011);
    EXPECT_EQ(std::memcmp(a, &want, sizeof want), 0);
    EXPECT_EQ(socklen(a), 16);
    EXPECT_EQ(getsockport(a), 56011);
    EXPECT_EQ(is_valid_addr(a, 16), 1);
    EXPECT_EQ(is_multicast_addr(a), 1);
    EXPECT_STREQ(sock_ntop_host(a), "233.252.0.9:56011");

    EXPECT_EQ(sockcpy(b, a), 16);
    EXPECT_EQ(sockcmp(a, b), 0);
    // Changing the port in b alone must make the two differ; copying b back then has to bring the
    // new port into a.
    EXPECT_EQ(setsockport(b, 50001), 50001);
    EXPECT_EQ(getsockport(b), 50001);
    EXPECT_NE(sockcmp(a, b), 0);
    EXPECT_EQ(sockncpy(a, 16, b, 16), 16);
    EXPECT_STREQ(sock_ntop_host(a), "233.252.0.9:50001");
}

} // namespace
