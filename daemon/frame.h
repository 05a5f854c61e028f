// The frame on the wire between a channel and the server: fields, readers, authenticator, build.
#pragma once

#include <cstdint>

struct cli;

// The first field of every frame, and the version that every frame built here carries.
constexpr uint32_t frame_magic = 0x43215678;
constexpr uint16_t frame_version = 2;
// A frame is this header, then its body.
constexpr int frame_header_bytes = 32;
// Where the header's fields lie, in bytes from the frame's start; multi-byte fields are
// little-endian.
constexpr int frame_magic_offset = 0;    // frame_magic, 4 bytes
constexpr int frame_id_offset = 4;       // the channel's id, 4 bytes
constexpr int frame_type_offset = 8;     // one of the frame types below, 2 bytes
constexpr int frame_version_offset = 10; // frame_version, 2 bytes
constexpr int frame_seq_offset = 12;     // 4 bytes
constexpr int frame_auth_offset = 16;    // the authenticator, up to the body
constexpr int frame_body_offset = frame_header_bytes;
// The authenticator fills the header from its offset on: one digest.
constexpr int frame_auth_bytes = frame_header_bytes - frame_auth_offset;
// The set-IMEI and call-limit commands carry their parameters where the other frames carry the
// seq and the authenticator: the IMEI's digits, or the two numbers of the limit (4 bytes each).
constexpr int frame_imei_offset = frame_seq_offset;
constexpr int frame_limit_first_offset = frame_seq_offset;
constexpr int frame_limit_second_offset = frame_auth_offset;
// The answer to a network check is the check itself from its type field on.
constexpr int frame_check_answer_offset = frame_type_offset;
// The digits of an IMEI, as a set-IMEI command must carry them.
constexpr int imei_digits = 15;
// The buffer that build_frame fills: the header and at most the rest as body.
constexpr int frame_buffer_bytes = 576;
// A datagram from the server is read up to this size; the rest of a longer one is lost.
constexpr int net_receive_buffer_bytes = 1024;

// Frame types, the field at frame_type_offset. The module-state codes (FRAME_MSTATE_*) are
// reported as the type of a frame without body.
enum : uint16_t {
    FRAME_SIM_DATA = 0,
    FRAME_KEEPALIVE = 1,
    FRAME_STARTUP = 3,
    FRAME_SIM_CHANGE = 10,
    FRAME_SIM_POWER_OFF = 11,
    FRAME_MSTATE_IDLE = 20,
    FRAME_MSTATE_BUSY = 21,
    FRAME_MSTATE_LOGOUT = 30,
    FRAME_MSTATE_LOGIN = 31,
    FRAME_MODULE_REBOOT = 40,
    FRAME_MODULE_EXPIRY = 41,
    FRAME_IMEI_RESET = 42,
    FRAME_SET_IMEI = 43,
    FRAME_CALL_LIMIT = 44,
    FRAME_SIM_RESET = 50,
    FRAME_MACHINE_REBOOT = 60,
    FRAME_MODULE_HARD_REBOOT = 61,
    FRAME_CALL_TIME = 70,
    FRAME_NOBND = 90,
    FRAME_NETWORK_CHECK = 100,
};

// Writes v at p in little-endian order, byte by byte, whatever p's alignment.
void put_le16(uint8_t* p, uint16_t v);
void put_le32(uint8_t* p, uint32_t v);

// A datagram as received, borrowed from its buffer. Its fields are read at fixed offsets whatever
// its length, so they are read through the readers below, which give 0 for every byte past its
// end: a short frame reads as it would from a cleared buffer, and nothing past the datagram is
// touched.
struct frame_view {
    const uint8_t* bytes;
    int len;
};

// The byte at `at`, or 0 outside the datagram (a negative `at` included).
uint8_t byte_at(const frame_view& f, int at);
// The little-endian field at `at`; its bytes past the datagram's end read as 0.
uint16_t le16_at(const frame_view& f, int at);
uint32_t le32_at(const frame_view& f, int at);

// Writes the authenticator (frame_auth_bytes) of a frame of this channel with this seq into
// digest: the digest of the key, the seq in signed decimal and the id in hexadecimal, the text
// cut to what its buffer holds. The same channel and seq always give the same bytes.
void frame_auth(const cli* c, uint32_t seq, uint8_t* digest);

// Builds a frame (header with authenticator, then body) into buf (frame_buffer_bytes, cleared
// first): its length. A body longer than the buffer's room is cut to it; a negative length counts
// as none.
int build_frame(const cli* c, uint8_t* buf, uint16_t type, uint32_t seq, const uint8_t* body,
                int body_len);
