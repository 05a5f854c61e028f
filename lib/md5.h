// The MD5 message digest (RFC 1321), independent of the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t md5_digest_bytes = 16;

// A digest under way, in caller storage.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2]; // bits processed, low word first
    uint8_t buffer[64];
};

// Starts a digest in context.
void MD5Init(MD5_CTX* context);
// Adds length bytes of data to the digest in context.
void MD5Update(MD5_CTX* context, const void* data, std::size_t length);
// Writes the 16-byte digest and wipes the context.
void MD5Final(uint8_t digest[md5_digest_bytes], MD5_CTX* context);
// One-shot digest of length bytes.
void MD5(const void* data, std::size_t length, uint8_t digest[md5_digest_bytes]);
