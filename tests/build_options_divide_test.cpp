// The daemon's own 32-bit division helpers on ARM (daemon/arith.cpp), linked into this test as
// into the daemon: every quotient and remainder checked by multiplication, which does not go
// through them, over edge operands and a spread of operands of every bit length.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <vector>

#if defined(__arm__) && !defined(__ARM_ARCH_EXT_IDIV__)
extern "C" {
uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d);
uint32_t __aeabi_uidiv(uint32_t n, uint32_t d);
uint64_t __aeabi_idivmod(int32_t n, int32_t d);
int32_t __aeabi_idiv(int32_t n, int32_t d);
}

namespace {

std::vector<uint32_t> operands() {
    std::vector<uint32_t> v = {0,           1,           2,           3,           7,
                               9,           10,          1000,        1000000,     0x7fffffffU,
                               0x80000000U, 0x80000001U, 0xfffffffeU, 0xffffffffU, 0x55555555U};
    // Each bit length, with its top bit alone and with a scatter of lower bits.
    uint32_t x = 0x12345678U;
    for (int bits = 1; bits <= 32; ++bits) {
        const uint32_t top = 1U << (bits - 1);
        x = x * 1664525U + 1013904223U;
        v.push_back(top);
        v.push_back(top | (x & (top - 1)));
        v.push_back(top | (top - 1));
    }
    return v;
}

TEST(DivideHelpers, UnsignedQuotientAndRemainderAgreeWithMultiplication) {
    const std::vector<uint32_t> ops = operands();
    for (uint32_t n : ops) {
        for (uint32_t d : ops) {
            if (d == 0) continue;
            const uint64_t pair = __aeabi_uidivmod(n, d);
            const auto q = static_cast<uint32_t>(pair);
            const auto r = static_cast<uint32_t>(pair >> 32);
            ASSERT_LT(r, d) << n << " / " << d;
            ASSERT_EQ(static_cast<uint64_t>(q) * d + r, n) << n << " / " << d;
            ASSERT_EQ(__aeabi_uidiv(n, d), q) << n << " / " << d;
        }
    }
}

TEST(DivideHelpers, SignedQuotientTruncatesAndRemainderTakesTheDividendsSign) {
    std::vector<int32_t> ops;
    for (uint32_t u : operands()) {
        ops.push_back(static_cast<int32_t>(u));
        ops.push_back(static_cast<int32_t>(0U - u));
    }
    for (int32_t n : ops) {
        for (int32_t d : ops) {
            if (d == 0) continue;
            const uint64_t pair = __aeabi_idivmod(n, d);
            const auto q = static_cast<int32_t>(static_cast<uint32_t>(pair));
            const auto r = static_cast<int32_t>(static_cast<uint32_t>(pair >> 32));
            ASSERT_EQ(__aeabi_idiv(n, d), q) << n << " / " << d;
            if (n == INT32_MIN && d == -1) {
                // The one quotient that does not fit: it wraps, as the compiler's helper does.
                ASSERT_EQ(q, INT32_MIN);
                ASSERT_EQ(r, 0);
                continue;
            }
            const int64_t wide_r = static_cast<int64_t>(n) - static_cast<int64_t>(q) * d;
            ASSERT_EQ(wide_r, r) << n << " / " << d;
            const int64_t abs_r = r < 0 ? -static_cast<int64_t>(r) : r;
            const int64_t abs_d = d < 0 ? -static_cast<int64_t>(d) : d;
            ASSERT_LT(abs_r, abs_d) << n << " / " << d;
            ASSERT_TRUE(r == 0 || (r < 0) == (n < 0)) << n << " / " << d;
        }
    }
}

// As with the compiler's helpers: SIGFPE, which ends the process.
TEST(DivideHelpers, DivisionByZeroRaisesSigfpe) {
    EXPECT_EXIT((void)__aeabi_uidivmod(1, 0), ::testing::KilledBySignal(SIGFPE), "");
    EXPECT_EXIT((void)__aeabi_idivmod(-1, 0), ::testing::KilledBySignal(SIGFPE), "");
}

// The operators of the language reach the same helpers here (this program links them as the
// daemon does), and give the well-known answers.
TEST(DivideHelpers, OperatorsGiveTheKnownAnswers) {
    volatile int32_t a = -7;
    volatile int32_t b = 2;
    volatile uint32_t c = 4000000000U;
    volatile uint32_t e = 7;
    EXPECT_EQ(a / b, -3);
    EXPECT_EQ(a % b, -1);
    EXPECT_EQ(c / e, 571428571U);
    EXPECT_EQ(c % e, 3U);
}

} // namespace
#else
TEST(DivideHelpers, NotUsedOnThisTarget) {
    GTEST_SKIP() << "the compiler's own division is used on this target";
}
#endif
