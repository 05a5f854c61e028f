// A stand-in for the SIM-bank server: one UDP socket, stepped by its caller (no thread), so a
// test can run it beside a single-threaded daemon in the same process. It checks each frame's
// magic and authenticator, answers keep-alives, answers SIM data from a script, sends commands
// and SIM data on request, and reports every frame in either direction to a trace hook.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace simsrv {

constexpr uint16_t default_port = 56011;
constexpr uint32_t frame_magic = 0x43215678;
constexpr uint16_t frame_version = 2;
constexpr std::size_t header_bytes = 32;
constexpr std::size_t auth_bytes = 16;
constexpr std::size_t imei_max_chars = 15;

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, auth_bytes>;

enum : uint16_t {
    TYPE_SIM_DATA = 0,
    TYPE_KEEPALIVE = 1,
    TYPE_SET_IMEI = 43,
    TYPE_CALL_LIMIT = 44,
    TYPE_NETWORK_CHECK = 100,
};

// Whether a frame's authenticator matched the key; `none` for frames that carry parameters in
// the authenticator's place (types 43 and 44 sent by the server) or are too short to hold one.
enum class Auth { good, bad, none };

// One datagram as seen by the server, decoded. Fields beyond the datagram's length read as 0.
struct Frame {
    bool outgoing = false; // true: server to channel
    bool magic_ok = false;
    Auth auth = Auth::none;
    uint32_t id = 0;
    uint16_t type = 0;
    uint16_t version = 0;
    uint32_t seq = 0;
    Bytes bytes;        // the whole datagram
    sockaddr_in peer{}; // sender (incoming) or destination (outgoing)
    // The bytes from offset 32 on (empty for a shorter datagram).
    Bytes body() const;
};

// The authenticator text: key, seq as signed decimal, id as lowercase hex; cut at 63 characters.
std::string auth_text(const std::string& key, uint32_t seq, uint32_t id);
// MD5 of auth_text.
Digest auth_digest(const std::string& key, uint32_t seq, uint32_t id);
// A complete frame: header with version 2 and a valid authenticator, then the body.
Bytes build_frame(const std::string& key, uint32_t id, uint16_t type, uint32_t seq,
                  const Bytes& body = {});
// A server command of the given type toward channel id. Type 43 carries `imei` (at most 15
// characters) at offsets 12..26, type 44 the two numbers at offsets 12 and 16; those two have no
// authenticator. Any other type gets seq = id, a valid authenticator and `body`.
Bytes build_command(const std::string& key, uint32_t id, uint16_t type,
                    const std::string& imei = {}, int32_t first = 0, int32_t second = 0,
                    const Bytes& body = {});
// Decodes a datagram and checks it against key.
Frame decode(const std::string& key, const uint8_t* data, std::size_t len, bool outgoing);
// Short readable name of a frame type ("keepalive", "set-imei", ...), "type<n>" when unknown.
std::string type_name(uint16_t type);
// The type for a name or a decimal number; -1 when neither.
int type_from_text(const std::string& text);
// Lowercase hex of bytes, "-" for none.
std::string to_hex(const Bytes& bytes);
// Bytes of a hex text (blanks allowed between pairs); false on an odd count or a non-hex digit.
[[nodiscard]] bool from_hex(const std::string& text, Bytes& out);
// One trace line: time, direction, channel id, type, seq, length, authenticator, body, peer.
std::string trace_line(const Frame& frame);

class Server {
  public:
    explicit Server(std::string key);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the UDP socket to address:port (port 0 picks a free one). false with `why` on failure.
    [[nodiscard]] bool start(const std::string& address = "127.0.0.1", uint16_t port = default_port,
                             std::string* why = nullptr);
    // The socket, for the caller's own poll; -1 before start.
    int fd() const { return fd_; }
    // The bound port.
    uint16_t port() const { return port_; }

    // Waits up to timeout_ms (0: no wait) for one datagram, decodes it into `frame`, remembers
    // the sender as the channel's address (magic good), sends the keep-alive or SIM answer due
    // (authenticator good) and traces everything. false when nothing arrived.
    bool receive(Frame& frame, int timeout_ms);

    // SIM answers. A SIM-data frame whose body equals a script request (or "*" given as an empty
    // request with match_any) gets that response; the first unused matching entry wins, then the
    // first matching one. Without a match the fixed answer is sent, if set. A repeat of the
    // frame last answered (same id and seq) gets that same answer again, server seq included.
    void add_sim_script(const Bytes& request, const Bytes& response, bool match_any = false);
    // Reads "<request-hex> <response-hex>" lines ("*" as request matches anything, '#' starts a
    // comment). false with `why` on an unreadable file or a bad line.
    [[nodiscard]] bool load_sim_script(const std::string& path, std::string* why);
    void set_sim_fixed(const Bytes& response);
    void clear_sim_answers();
    // Keep-alive answers are on by default.
    void set_keepalive_answer(bool on) { answer_keepalive_ = on; }

    // Sets or overrides the address of channel id (frames from the channel set it too).
    void set_peer(uint32_t id, const sockaddr_in& addr) { peers_[id] = addr; }
    // The last address of channel id; false while unknown.
    bool peer(uint32_t id, sockaddr_in* out) const;

    // Sends a command frame (see build_command) to channel id; false when its address is unknown
    // or the send fails.
    bool send_command(uint32_t id, uint16_t type, const Bytes& body = {});
    bool send_set_imei(uint32_t id, const std::string& imei);
    bool send_call_limit(uint32_t id, int32_t first, int32_t second);
    // Parses and sends "<type> [args]" as the program's `cmd` does: 43 takes the IMEI text, 44
    // two numbers, any other type an optional hex body. false with `why` on error.
    bool send_command_text(uint32_t id, const std::vector<std::string>& args, std::string* why);
    // Sends SIM data with the server's next seq for that channel (written to *seq_used).
    bool send_sim(uint32_t id, const Bytes& bytes, uint32_t* seq_used = nullptr);
    // Sends SIM data with a chosen seq, e.g. to repeat one.
    bool send_sim_seq(uint32_t id, uint32_t seq, const Bytes& bytes);
    // Sends any datagram to channel id as it is.
    bool send_raw(uint32_t id, const Bytes& datagram);

    // Called for every frame received or sent.
    void set_trace(std::function<void(const Frame&)> hook) { trace_ = std::move(hook); }

  private:
    struct ScriptEntry {
        Bytes request;
        Bytes response;
        bool match_any;
        bool used;
    };
    struct LastAnswer {
        uint32_t request_seq;
        Bytes frame;
    };
    bool send_to(const sockaddr_in& to, const Bytes& datagram);
    bool send_to_id(uint32_t id, const Bytes& datagram);
    void answer(const Frame& in);
    const Bytes* sim_response(const Bytes& request);

    std::string key_;
    int fd_ = -1;
    uint16_t port_ = 0;
    bool answer_keepalive_ = true;
    bool has_fixed_ = false;
    Bytes fixed_;
    std::vector<ScriptEntry> script_;
    std::map<uint32_t, sockaddr_in> peers_;
    std::map<uint32_t, uint32_t> next_seq_;
    std::map<uint32_t, LastAnswer> last_answer_;
    std::function<void(const Frame&)> trace_;
};

} // namespace simsrv
