// The frame on the wire: field readers and writers, the authenticator, building a frame.
#include "frame.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "md5.h"

namespace {

constexpr int auth_text_bytes = 64;
static_assert(frame_auth_bytes == static_cast<int>(md5_digest_bytes),
              "the authenticator is one digest");
constexpr int max_body_bytes = frame_buffer_bytes - frame_header_bytes;

} // namespace

void put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint8_t byte_at(const frame_view& f, int at) {
    return at >= 0 && at < f.len ? f.bytes[at] : 0;
}

uint16_t le16_at(const frame_view& f, int at) {
    return static_cast<uint16_t>(byte_at(f, at) | byte_at(f, at + 1) << 8);
}

uint32_t le32_at(const frame_view& f, int at) {
    return uint32_t(le16_at(f, at)) | uint32_t(le16_at(f, at + 2)) << 16;
}

void frame_auth(const cli* c, uint32_t seq, uint8_t* digest) {
    // The digest covers the formed text only; the buffer is not cleared for every frame.
    std::array<char, auth_text_bytes> text;
    int formed =
        std::snprintf(text.data(), text.size(), "%s%d%x", c->key != nullptr ? c->key : "",
                      static_cast<int>(static_cast<int32_t>(seq)), static_cast<unsigned>(c->id));
    if (formed < 0) formed = 0;
    if (formed > auth_text_bytes - 1) formed = auth_text_bytes - 1;
    MD5(text.data(), static_cast<std::size_t>(formed), digest);
}

int build_frame(const cli* c, uint8_t* buf, uint16_t type, uint32_t seq, const uint8_t* body,
                int body_len) {
    std::memset(buf, 0, frame_buffer_bytes);
    put_le32(buf + frame_magic_offset, frame_magic);
    put_le32(buf + frame_id_offset, static_cast<uint32_t>(c->id));
    put_le16(buf + frame_type_offset, type);
    put_le16(buf + frame_version_offset, frame_version);
    put_le32(buf + frame_seq_offset, seq);
    frame_auth(c, seq, buf + frame_auth_offset);

    if (body_len < 0) body_len = 0;
    if (body_len > max_body_bytes) body_len = max_body_bytes;
    if (body_len > 0)
        std::memcpy(buf + frame_body_offset, body, static_cast<std::size_t>(body_len));
    return frame_header_bytes + body_len;
}
