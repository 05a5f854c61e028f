// The 32-bit division helpers that GCC calls on ARM cores without a divide instruction, for the
// daemon alone. GCC's own are unrolled for speed and weigh 1.3 KB; these walk the quotient's
// bits (as many steps as it has), which costs nothing that matters here: the daemon divides a
// few times per wake-up, by small numbers. They are weak, so that a library linked in statically
// that brings its own keeps them, and compiled without link-time optimisation, which would drop
// them: nothing in the program's own code names them before code generation.
//
// As GCC's do, a division by zero raises SIGFPE (which ends the daemon) and, should the signal
// be ignored, gives the largest quotient of the dividend's sign.
#if defined(__arm__) && !defined(__ARM_ARCH_EXT_IDIV__)
#include <climits>
#include <csignal>
#include <cstdint>

namespace {

// Quotient in the low word, remainder in the high one: the AAPCS returns the pair in r0 and r1,
// as the run-time ABI wants of the divmod forms.
uint64_t pair(uint32_t quotient, uint32_t remainder) {
    return static_cast<uint64_t>(remainder) << 32 | quotient;
}

uint64_t divide(uint32_t n, uint32_t d) {
    uint32_t q = 0;
    if (n >= d) {
        int shift = __builtin_clz(d) - __builtin_clz(n);
        d <<= shift;
        for (;;) {
            q <<= 1;
            if (n >= d) {
                n -= d;
                q |= 1;
            }
            if (shift-- == 0) break;
            d >>= 1;
        }
    }
    return pair(q, n);
}

uint32_t magnitude(int32_t v) {
    return v < 0 ? 0U - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

uint64_t divide_signed(int32_t n, int32_t d) {
    const uint64_t u = divide(magnitude(n), magnitude(d));
    uint32_t q = static_cast<uint32_t>(u);
    uint32_t r = static_cast<uint32_t>(u >> 32);
    if ((n < 0) != (d < 0)) q = 0U - q;
    if (n < 0) r = 0U - r;
    return pair(q, r);
}

[[gnu::noinline]] void divided_by_zero() {
    (void)std::raise(SIGFPE);
}

} // namespace

extern "C" {

[[gnu::weak, gnu::used]] uint64_t __aeabi_uidivmod(uint32_t n, uint32_t d) {
    if (d == 0) {
        divided_by_zero();
        return pair(n != 0 ? UINT32_MAX : 0, 0);
    }
    return divide(n, d);
}

[[gnu::weak, gnu::used]] uint32_t __aeabi_uidiv(uint32_t n, uint32_t d) {
    return static_cast<uint32_t>(__aeabi_uidivmod(n, d));
}

[[gnu::weak, gnu::used]] uint64_t __aeabi_idivmod(int32_t n, int32_t d) {
    if (d == 0) {
        divided_by_zero();
        return pair(n > 0 ? INT32_MAX : n < 0 ? static_cast<uint32_t>(INT32_MIN) : 0, 0);
    }
    return divide_signed(n, d);
}

[[gnu::weak, gnu::used]] int32_t __aeabi_idiv(int32_t n, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(__aeabi_idivmod(n, d)));
}

} // extern "C"
#endif
