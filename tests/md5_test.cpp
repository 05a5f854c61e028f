// The message digest against the RFC 1321 suite and against the system's own md5sum.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "md5.h"

namespace {

constexpr int child_limit_ms = 5000;

std::string hex(const uint8_t* digest) {
    std::string text;
    std::array<char, 3> two;
    for (std::size_t i = 0; i < md5_digest_bytes; ++i) {
        std::snprintf(two.data(), two.size(), "%02x", digest[i]);
        text += two.data();
    }
    return text;
}

std::string one_shot(const void* data, std::size_t length) {
    std::array<uint8_t, md5_digest_bytes> digest{};
    MD5(data, length, digest.data());
    return hex(digest.data());
}

// The digest as md5sum prints it for data on its standard input, or "" when it cannot be run.
// Pipes rather than files keep the test off the file system.
std::string md5sum_of(const std::vector<uint8_t>& data) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0) return "";
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return "";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]);
        ::close(in[1]);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("md5sum", "md5sum", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // At most 200 bytes: the pipe takes them all before md5sum reads.
    bool written =
        pid > 0 && ::write(in[1], data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ::close(in[1]);
    std::string text;
    std::array<char, 128> buf;
    while (written) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, child_limit_ms) != 1) break;
        ssize_t n = ::read(out[0], buf.data(), buf.size());
        if (n <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return text.substr(0, text.find(' '));
}

TEST(Md5, RfcTestSuite) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(one_shot(c.text, std::strlen(c.text)), c.digest) << '"' << c.text << '"';
    }
}

TEST(Md5, MatchesMd5sumOnRandomInputs) {
    if (md5sum_of({}).empty()) GTEST_SKIP() << "md5sum cannot be run here";
    std::mt19937 rng(20240611);
    for (std::size_t length = 0; length <= 200; ++length) {
        std::vector<uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        ASSERT_EQ(one_shot(data.data(), data.size()), md5sum_of(data)) << "length " << length;
    }
}

// Pieces of odd sizes straddle block boundaries in every way; empty pieces change nothing.
TEST(Md5, PiecewiseUpdateEqualsOneShot) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1500);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    const std::vector<std::vector<std::size_t>> patterns = {
        {1}, {3, 0, 5}, {63}, {65}, {7, 57, 1, 127}, {64, 0, 128}, {200},
    };
    for (std::size_t total :
         {std::size_t{55}, std::size_t{56}, std::size_t{64}, std::size_t{119}, std::size_t{1500}}) {
        std::string want = one_shot(data.data(), total);
        for (const auto& pattern : patterns) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            std::size_t done = 0;
            for (std::size_t i = 0; done < total; ++i) {
                std::size_t piece = std::min(pattern[i % pattern.size()], total - done);
                MD5Update(&ctx, data.data() + done, piece);
                done += piece;
            }
            std::array<uint8_t, md5_digest_bytes> digest{};
            MD5Final(digest.data(), &ctx);
            EXPECT_EQ(hex(digest.data()), want)
                << "total " << total << ", first piece " << pattern[0];
        }
    }
}

// Input taken byte by byte: an odd start address gives the same digest as an aligned one.
TEST(Md5, InputAlignmentDoesNotMatter) {
    alignas(8) std::array<uint8_t, 160> raw{};
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> aligned(raw.begin() + 1, raw.begin() + 1 + 150);
    EXPECT_EQ(one_shot(raw.data() + 1, 150), one_shot(aligned.data(), aligned.size()));
}

// The context can hold key material, so nothing of it may remain after the digest.
TEST(Md5, FinalWipesTheContext) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "secret key", 10);
    std::array<uint8_t, md5_digest_bytes> digest{};
    MD5Final(digest.data(), &ctx);
    MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

} // namespace
