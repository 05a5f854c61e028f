// The SIM-bank server stand-in: later scenario tests trust its verdicts on authenticators and
// its answers, so both are checked here against frames laid out by hand.
#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "md5.h"
#include "simsrv.h"

namespace {

using simsrv::Bytes;

// A keep-alive of channel 703 with key "k", written out byte by byte; the digest is MD5 of the
// text "k7032bf".
const Bytes keepalive_703 = {
    0x78, 0x56, 0x21, 0x43, 0xbf, 0x02, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0xbf, 0x02, 0x00, 0x00,
    0xf1, 0xd9, 0x09, 0x47, 0xfd, 0x04, 0x58, 0x13, 0xbb, 0xb7, 0x69, 0x29, 0x02, 0x2c, 0xfa, 0x94,
};

// The channel's side: a UDP socket on the loopback.
class Channel {
  public:
    Channel() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Channel() { ::close(fd_); }
    void send(uint16_t port, const Bytes& b) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(b.size()));
    }
    // One datagram within timeout_ms; empty when none came.
    Bytes receive(int timeout_ms = 1000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        Bytes b(2048);
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }

  private:
    int fd_ = -1;
};

class SimServer : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(server.start("127.0.0.1", 0, &why)) << why;
        server.set_trace([this](const simsrv::Frame& f) { trace.push_back(f); });
    }
    // The channel sends b; the server takes it in.
    simsrv::Frame deliver(const Bytes& b) {
        channel.send(server.port(), b);
        simsrv::Frame f;
        EXPECT_TRUE(server.receive(f, 1000));
        return f;
    }
    simsrv::Server server{"k"};
    Channel channel;
    std::vector<simsrv::Frame> trace;
};

uint32_t u32_at(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// The authenticator a channel with key "k" would write, formed here without the stand-in.
Bytes expected_auth(uint32_t seq, uint32_t id) {
    char text[64];
    std::snprintf(text, sizeof text, "k%" PRId32 "%" PRIx32, static_cast<int32_t>(seq), id);
    uint8_t d[md5_digest_bytes];
    MD5(text, std::strlen(text), d);
    return Bytes(d, d + md5_digest_bytes);
}

TEST(SimServerText, AuthenticatorText) {
    struct Case {
        uint32_t seq, id;
        const char* text;
    } cases[] = {
        {703, 703, "k7032bf"},
        {0x80000000u, 703, "k-21474836482bf"},
        {0xffffffffu, 0x10, "k-110"},
        {0, 0xdeadbeef, "k0deadbeef"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(simsrv::auth_text("k", c.seq, c.id), c.text);
    EXPECT_EQ(simsrv::auth_text(std::string(70, 'x'), 1, 1).size(), 63u);
}

TEST_F(SimServer, ChecksAuthenticatorOfHandBuiltFrame) {
    simsrv::Frame f = deliver(keepalive_703);
    EXPECT_TRUE(f.magic_ok);
    EXPECT_EQ(f.auth, simsrv::Auth::good);
    EXPECT_EQ(f.id, 703u);
    EXPECT_EQ(f.type, simsrv::TYPE_KEEPALIVE);
    EXPECT_EQ(f.seq, 703u);
    EXPECT_EQ(simsrv::build_frame("k", 703, 1, 703), keepalive_703);

    Bytes forged = keepalive_703;
    forged[31] ^= 1;
    (void)channel.receive(); // the first frame's answer
    EXPECT_EQ(deliver(forged).auth, simsrv::Auth::bad);
    EXPECT_TRUE(channel.receive(100).empty()) << "a frame with a bad authenticator is answered";

    Bytes no_magic = keepalive_703;
    no_magic[0] = 0x79;
    EXPECT_FALSE(deliver(no_magic).magic_ok);
    EXPECT_TRUE(channel.receive(100).empty());
}

TEST_F(SimServer, AnswersKeepAliveWithSameFrame) {
    deliver(keepalive_703);
    EXPECT_EQ(channel.receive(), keepalive_703);
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_FALSE(trace[0].outgoing);
    EXPECT_TRUE(trace[1].outgoing);
    EXPECT_EQ(trace[1].type, simsrv::TYPE_KEEPALIVE);
}

TEST_F(SimServer, AnswersSimDataFromScript) {
    server.add_sim_script({0xa0, 0xa4}, {0x9f, 0x16});
    Bytes request = simsrv::build_frame("k", 701, 0, 5, {0xa0, 0xa4});
    deliver(request);
    Bytes answer = channel.receive();
    ASSERT_EQ(answer.size(), 34u);
    EXPECT_EQ(u32_at(answer, 0), 0x43215678u);
    EXPECT_EQ(u32_at(answer, 4), 701u);
    EXPECT_EQ(answer[8] | answer[9] << 8, 0);
    uint32_t server_seq = u32_at(answer, 12);
    EXPECT_EQ(Bytes(answer.begin() + 16, answer.begin() + 32), expected_auth(server_seq, 701));
    EXPECT_EQ(Bytes(answer.begin() + 32, answer.end()), (Bytes{0x9f, 0x16}));

    // The channel's 20 ms repeat of the same frame gets the very same answer, seq included.
    deliver(request);
    EXPECT_EQ(channel.receive(), answer);

    // A new request that the script does not hold goes unanswered.
    deliver(simsrv::build_frame("k", 701, 0, 6, {0x00, 0xb0}));
    EXPECT_TRUE(channel.receive(100).empty());
}

TEST_F(SimServer, CommandFrameBytes) {
    deliver(keepalive_703); // teaches the server the channel's address
    (void)channel.receive();

    ASSERT_TRUE(server.send_set_imei(703, "356938035643809"));
    Bytes imei = channel.receive();
    ASSERT_EQ(imei.size(), 32u);
    EXPECT_EQ(imei[8], 43);
    EXPECT_EQ(std::string(imei.begin() + 12, imei.begin() + 27), "356938035643809");
    EXPECT_EQ(imei[27], 0);

    std::string why;
    ASSERT_TRUE(server.send_command_text(703, {"44", "60", "-1"}, &why)) << why;
    Bytes limit = channel.receive();
    ASSERT_EQ(limit.size(), 32u);
    EXPECT_EQ(limit[8], 44);
    EXPECT_EQ(Bytes(limit.begin() + 12, limit.begin() + 20),
              (Bytes{0x3c, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}));

    ASSERT_TRUE(server.send_command_text(703, {"module-reboot"}, &why)) << why;
    Bytes reboot = channel.receive();
    ASSERT_EQ(reboot.size(), 32u);
    EXPECT_EQ(Bytes(reboot.begin(), reboot.begin() + 16),
              (Bytes{0x78, 0x56, 0x21, 0x43, 0xbf, 0x02, 0, 0, 40, 0, 2, 0, 0xbf, 0x02, 0, 0}));
    EXPECT_EQ(Bytes(reboot.begin() + 16, reboot.end()), expected_auth(703, 703));

    EXPECT_FALSE(server.send_command_text(703, {"43", "1234567890123456"}, &why));
    EXPECT_FALSE(server.send_command_text(799, {"40"}, &why)) << "no address known for 799";
}

} // namespace
