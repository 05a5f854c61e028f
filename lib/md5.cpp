/*
 * Computes MD5 digests over input that may arrive in pieces of any size. MD5Init sets the starting
 * state, MD5Update gathers the bytes into 64-byte blocks and runs md5_transform on each full one,
 * and MD5Final pads the message through MD5Update itself before writing the state out. They must
 * run in that order, with any number of updates in between. All progress lives in the caller's
 * context, whose bit count also tells how many bytes wait in its buffer.
 */
#include "md5.h"

#include <array>
#include <cstring>

namespace {

constexpr std::size_t block_bytes = 64;
constexpr std::size_t length_field_offset = 56;

// Per-step additive constants: the integer part of 2^32 * |sin(i + 1)|.
constexpr std::array<uint32_t, 64> step_constants = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr std::array<std::array<unsigned, 4>, 4> rotations = {{
    {7, 12, 17, 22},
    {5, 9, 14, 20},
    {4, 11, 16, 23},
    {6, 10, 15, 21},
}};

// n must stay within 1 to 31, since a shift by 32 is undefined; the rotations table holds 4 to 23.
constexpr uint32_t rotate_left(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Words are assembled from bytes, least significant first, so the result does not depend on
// the host's byte order or on the alignment of the caller's data.
uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Folds one 64-byte block into state. The block is read bytewise, so MD5Update can pass the
// caller's data directly, at any alignment.
void md5_transform(uint32_t state[4], const uint8_t block[block_bytes]) {
    std::array<uint32_t, 16> x;
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = load_le32(block + 4 * i);

    uint32_t a = state[0];
    uint32_t b = state[1];
    uint32_t c = state[2];
    uint32_t d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        unsigned round = i / 16;
        uint32_t f;
        unsigned word;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            word = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words once in its own order: here i = 16, 17, 18 gives
            // words 1, 6, 11.
            word = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * i) % 16;
            break;
        }
        // Unsigned wraparound supplies the addition modulo 2^32. The sum must be taken before the
        // shuffle below overwrites a.
        uint32_t sum = a + f + step_constants[i] + x[word];
        a = d;
        d = c;
        c = b;
        b = b + rotate_left(sum, rotations[round][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5Init(MD5_CTX* context) {
    context->count[0] = 0;
    context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const void* data, std::size_t length) {
    // Nothing to add; also keeps a null data pointer away from memcpy.
    if (length == 0) return;
    const auto* input = static_cast<const uint8_t*>(data);
    // Bytes already buffered: the bit count in bytes, modulo 64. The low word is enough, because
    // 2^32 bits is a whole number of blocks.
    std::size_t used = (context->count[0] >> 3) & (block_bytes - 1);

    // Joining both words lets a carry out of the low one reach the high one; the total wraps at
    // 2^64 bits.
    uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32) | context->count[0];
    bits += static_cast<uint64_t>(length) << 3;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used != 0) {
        std::size_t room = block_bytes - used;
        if (length < room) {
            std::memcpy(context->buffer + used, input, length);
            return;
        }
        std::memcpy(context->buffer + used, input, room);
        md5_transform(context->state, context->buffer);
        input += room;
        length -= room;
    }
    for (; length >= block_bytes; input += block_bytes, length -= block_bytes) {
        md5_transform(context->state, input);
    }
    // The buffer is empty by now, either from the start or because its block was just transformed,
    // so the tail goes to its beginning.
    if (length != 0) std::memcpy(context->buffer, input, length);
}

void MD5Final(uint8_t digest[md5_digest_bytes], MD5_CTX* context) {
    // The bit count is taken before padding, which itself adds to it.
    std::array<uint8_t, 8> length_field;
    store_le32(length_field.data(), context->count[0]);
    store_le32(length_field.data() + 4, context->count[1]);

    std::size_t used = (context->count[0] >> 3) & (block_bytes - 1);
    // Padding is 1 to 64 bytes and ends at offset 56 of a block, so the 8 length bytes complete
    // it. With used = 3, pad is 53; with used = 60 the length no longer fits, and pad is 60,
    // running into a further block.
    std::size_t pad = used < length_field_offset ? length_field_offset - used
                                                 : block_bytes + length_field_offset - used;
    std::array<uint8_t, block_bytes> padding{};
    padding[0] = 0x80;
    MD5Update(context, padding.data(), pad);
    MD5Update(context, length_field.data(), length_field.size());

    for (std::size_t i = 0; i < 4; ++i)
        store_le32(digest + 4 * i, context->state[i]);
    // The zeroed state is not a valid start, so the context needs MD5Init before it is used again.
    std::memset(context, 0, sizeof *context);
}

void MD5(const void* data, std::size_t length, uint8_t digest[md5_digest_bytes]) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(digest, &context);
}
