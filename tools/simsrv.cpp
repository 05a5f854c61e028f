#include "simsrv.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "md5.h"

#include "console.h"

namespace simsrv {

namespace {

constexpr std::size_t auth_text_buffer_bytes = 64;
constexpr std::size_t receive_buffer_bytes = 2048;
constexpr std::size_t seq_offset = 12;
constexpr std::size_t second_param_offset = 16;
constexpr std::size_t auth_offset = 16;

void put_u16(Bytes& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(Bytes& b, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes past the end read as zero, as the daemon's cleared receive buffer makes them.
uint32_t get_u32(const Bytes& b, std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i < b.size()) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

uint16_t get_u16(const Bytes& b, std::size_t at) {
    uint16_t v = 0;
    for (std::size_t i = 0; i < 2; ++i)
        if (at + i < b.size()) v = static_cast<uint16_t>(v | b[at + i] << (8 * i));
    return v;
}

Bytes header(uint32_t id, uint16_t type, uint32_t seq) {
    Bytes b(header_bytes, 0);
    put_u32(b, 0, frame_magic);
    put_u32(b, 4, id);
    put_u16(b, 8, type);
    put_u16(b, 10, frame_version);
    put_u32(b, seq_offset, seq);
    return b;
}

bool carries_params(uint16_t type) {
    return type == TYPE_SET_IMEI || type == TYPE_CALL_LIMIT;
}

std::string addr_text(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parse_int32(const std::string& text, int32_t& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

struct TypeName {
    uint16_t type;
    const char* name;
};

constexpr TypeName type_names[] = {
    {0, "sim-data"},        {1, "keepalive"},      {3, "startup"},        {10, "sim-change"},
    {11, "sim-power-off"},  {20, "state-idle"},    {21, "state-busy"},    {30, "state-logout"},
    {31, "state-login"},    {40, "module-reboot"}, {41, "module-expiry"}, {42, "imei-reset"},
    {43, "set-imei"},       {44, "call-limit"},    {50, "sim-reset"},     {60, "machine-reboot"},
    {61, "module-hreboot"}, {70, "call-time"},     {90, "nobnd"},         {100, "network-check"},
};

} // namespace

Bytes Frame::body() const {
    if (bytes.size() <= header_bytes) return {};
    return Bytes(bytes.begin() + header_bytes, bytes.end());
}

std::string auth_text(const std::string& key, uint32_t seq, uint32_t id) {
    std::array<char, auth_text_buffer_bytes> buf{};
    std::snprintf(buf.data(), buf.size(), "%s%" PRId32 "%" PRIx32, key.c_str(),
                  static_cast<int32_t>(seq), id);
    return buf.data();
}

Digest auth_digest(const std::string& key, uint32_t seq, uint32_t id) {
    std::string text = auth_text(key, seq, id);
    Digest d{};
    MD5(text.data(), text.size(), d.data());
    return d;
}

Bytes build_frame(const std::string& key, uint32_t id, uint16_t type, uint32_t seq,
                  const Bytes& body) {
    Bytes b = header(id, type, seq);
    Digest d = auth_digest(key, seq, id);
    std::copy(d.begin(), d.end(), b.begin() + auth_offset);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes build_command(const std::string& key, uint32_t id, uint16_t type, const std::string& imei,
                    int32_t first, int32_t second, const Bytes& body) {
    if (type == TYPE_SET_IMEI) {
        Bytes b = header(id, type, 0);
        std::size_t n = std::min(imei.size(), imei_max_chars);
        std::copy(imei.begin(), imei.begin() + static_cast<std::ptrdiff_t>(n),
                  b.begin() + seq_offset);
        return b;
    }
    if (type == TYPE_CALL_LIMIT) {
        Bytes b = header(id, type, static_cast<uint32_t>(first));
        put_u32(b, second_param_offset, static_cast<uint32_t>(second));
        return b;
    }
    return build_frame(key, id, type, id, body);
}

Frame decode(const std::string& key, const uint8_t* data, std::size_t len, bool outgoing) {
    Frame f;
    f.outgoing = outgoing;
    f.bytes.assign(data, data + len);
    f.magic_ok = len >= 4 && get_u32(f.bytes, 0) == frame_magic;
    f.id = get_u32(f.bytes, 4);
    f.type = get_u16(f.bytes, 8);
    f.version = get_u16(f.bytes, 10);
    f.seq = get_u32(f.bytes, seq_offset);
    if (len < header_bytes || (outgoing && carries_params(f.type))) {
        f.auth = Auth::none;
    } else {
        Digest d = auth_digest(key, f.seq, f.id);
        f.auth =
            std::equal(d.begin(), d.end(), f.bytes.begin() + auth_offset) ? Auth::good : Auth::bad;
    }
    return f;
}

std::string type_name(uint16_t type) {
    for (const TypeName& t : type_names)
        if (t.type == type) return t.name;
    return "type" + std::to_string(type);
}

int type_from_text(const std::string& text) {
    for (const TypeName& t : type_names)
        if (text == t.name) return t.type;
    if (text.empty() || text.size() > 5) return -1;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
    int v = std::atoi(text.c_str());
    return v <= 0xffff ? v : -1;
}

std::string to_hex(const Bytes& bytes) {
    if (bytes.empty()) return "-";
    std::string s;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

bool from_hex(const std::string& text, Bytes& out) {
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

std::string trace_line(const Frame& f) {
    std::ostringstream s;
    s << console::time_of_day() << (f.outgoing ? " -> " : " <- ");
    // The channel answers a network check with the check from its type field on: no magic,
    // and no fault of the channel's.
    if (!f.magic_ok && !f.outgoing && f.bytes.size() >= 8 && f.bytes[0] == TYPE_NETWORK_CHECK &&
        f.bytes[1] == 0) {
        const uint32_t seq = static_cast<uint32_t>(f.bytes[4]) | f.bytes[5] << 8 |
                             f.bytes[6] << 16 | static_cast<uint32_t>(f.bytes[7]) << 24;
        s << "network-check answer seq=" << seq << " len=" << f.bytes.size()
          << " data=" << to_hex(f.bytes) << " from " << addr_text(f.peer);
        return s.str();
    }
    if (!f.magic_ok) {
        s << "bad magic len=" << f.bytes.size() << " data=" << to_hex(f.bytes) << " "
          << (f.outgoing ? "to " : "from ") << addr_text(f.peer);
        return s.str();
    }
    // Types 43 and 44 carry parameters where seq would be; they are shown decoded below.
    std::string seq = carries_params(f.type) ? "-" : std::to_string(f.seq);
    char head[96];
    std::snprintf(head, sizeof head, "id=%" PRIu32 " %-14s seq=%-10s len=%-4zu", f.id,
                  type_name(f.type).c_str(), seq.c_str(), f.bytes.size());
    s << head << " auth="
      << (f.auth == Auth::good  ? "good"
          : f.auth == Auth::bad ? "BAD "
                                : "none");
    if (f.type == TYPE_SET_IMEI) {
        std::string imei;
        for (std::size_t i = 0; i < imei_max_chars && seq_offset + i < f.bytes.size(); ++i) {
            char c = static_cast<char>(f.bytes[seq_offset + i]);
            if (c == '\0') break;
            imei += c;
        }
        s << " imei=\"" << imei << "\"";
    } else if (f.type == TYPE_CALL_LIMIT) {
        s << " limits=" << static_cast<int32_t>(get_u32(f.bytes, seq_offset)) << ","
          << static_cast<int32_t>(get_u32(f.bytes, second_param_offset));
    }
    s << " body=" << to_hex(f.body()) << " " << (f.outgoing ? "to " : "from ") << addr_text(f.peer);
    return s.str();
}

Server::Server(std::string key) : key_(std::move(key)) {}

Server::~Server() {
    if (fd_ >= 0) ::close(fd_);
}

bool Server::start(const std::string& address, uint16_t port, std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what + ": " + std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    };
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        errno = EINVAL;
        return fail("address " + address);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail("socket");
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail("bind " + address + ":" + std::to_string(port));
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    return true;
}

bool Server::receive(Frame& frame, int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN)) return false;
    std::array<uint8_t, receive_buffer_bytes> buf{};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return false;
    frame = decode(key_, buf.data(), static_cast<std::size_t>(n), false);
    frame.peer = from;
    if (frame.magic_ok) peers_[frame.id] = from;
    if (trace_) trace_(frame);
    if (frame.magic_ok && frame.auth == Auth::good) answer(frame);
    return true;
}

void Server::answer(const Frame& in) {
    if (in.type == TYPE_KEEPALIVE) {
        if (answer_keepalive_) send_to(in.peer, build_frame(key_, in.id, TYPE_KEEPALIVE, in.id));
        return;
    }
    if (in.type != TYPE_SIM_DATA) return;
    auto last = last_answer_.find(in.id);
    if (last != last_answer_.end() && last->second.request_seq == in.seq) {
        send_to(in.peer, last->second.frame);
        return;
    }
    const Bytes* response = sim_response(in.body());
    if (!response) return;
    uint32_t& next = next_seq_.emplace(in.id, 1).first->second;
    Bytes out = build_frame(key_, in.id, TYPE_SIM_DATA, next++, *response);
    last_answer_[in.id] = LastAnswer{in.seq, out};
    send_to(in.peer, out);
}

const Bytes* Server::sim_response(const Bytes& request) {
    ScriptEntry* first_match = nullptr;
    for (ScriptEntry& e : script_) {
        if (!e.match_any && e.request != request) continue;
        if (!e.used) {
            e.used = true;
            return &e.response;
        }
        if (!first_match) first_match = &e;
    }
    if (first_match) return &first_match->response;
    return has_fixed_ ? &fixed_ : nullptr;
}

void Server::add_sim_script(const Bytes& request, const Bytes& response, bool match_any) {
    script_.push_back(ScriptEntry{request, response, match_any, false});
}

bool Server::load_sim_script(const std::string& path, std::string* why) {
    std::ifstream in(path);
    if (!in) {
        if (why) *why = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string::size_type hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string request, response, extra;
        if (!(words >> request)) continue;
        Bytes req, resp;
        bool any = request == "*";
        if (!(words >> response) || (words >> extra) || (!any && !from_hex(request, req)) ||
            !from_hex(response, resp)) {
            if (why)
                *why = path + ":" + std::to_string(number) + ": want <request-hex> <response-hex>";
            return false;
        }
        add_sim_script(req, resp, any);
    }
    return true;
}

void Server::set_sim_fixed(const Bytes& response) {
    fixed_ = response;
    has_fixed_ = true;
}

void Server::clear_sim_answers() {
    script_.clear();
    fixed_.clear();
    has_fixed_ = false;
    last_answer_.clear();
}

bool Server::peer(uint32_t id, sockaddr_in* out) const {
    auto it = peers_.find(id);
    if (it == peers_.end()) return false;
    if (out) *out = it->second;
    return true;
}

bool Server::send_to(const sockaddr_in& to, const Bytes& datagram) {
    if (fd_ < 0) return false;
    // Traced before it leaves, so that the trace shows it ahead of whatever it causes.
    if (trace_) {
        Frame f = decode(key_, datagram.data(), datagram.size(), true);
        f.peer = to;
        trace_(f);
    }
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(datagram.size());
}

bool Server::send_to_id(uint32_t id, const Bytes& datagram) {
    sockaddr_in to{};
    if (!peer(id, &to)) return false;
    return send_to(to, datagram);
}

bool Server::send_command(uint32_t id, uint16_t type, const Bytes& body) {
    return send_to_id(id, build_command(key_, id, type, {}, 0, 0, body));
}

bool Server::send_set_imei(uint32_t id, const std::string& imei) {
    return send_to_id(id, build_command(key_, id, TYPE_SET_IMEI, imei));
}

bool Server::send_call_limit(uint32_t id, int32_t first, int32_t second) {
    return send_to_id(id, build_command(key_, id, TYPE_CALL_LIMIT, {}, first, second));
}

bool Server::send_command_text(uint32_t id, const std::vector<std::string>& args,
                               std::string* why) {
    auto fail = [&](const std::string& what) {
        if (why) *why = what;
        return false;
    };
    if (args.empty()) return fail("missing type");
    int type = type_from_text(args[0]);
    if (type < 0) return fail("unknown type " + args[0]);
    Bytes datagram;
    if (type == TYPE_SET_IMEI) {
        if (args.size() != 2 || args[1].size() > imei_max_chars)
            return fail("set-imei wants one IMEI of at most 15 characters");
        datagram = build_command(key_, id, TYPE_SET_IMEI, args[1]);
    } else if (type == TYPE_CALL_LIMIT) {
        int32_t a = 0, b = 0;
        if (args.size() != 3 || !parse_int32(args[1], a) || !parse_int32(args[2], b))
            return fail("call-limit wants two 32-bit numbers");
        datagram = build_command(key_, id, TYPE_CALL_LIMIT, {}, a, b);
    } else {
        Bytes body;
        if (args.size() > 2) return fail("at most one hex body");
        if (args.size() == 2 && !from_hex(args[1], body)) return fail("bad hex body " + args[1]);
        datagram = build_command(key_, id, static_cast<uint16_t>(type), {}, 0, 0, body);
    }
    if (!peer(id, nullptr)) return fail("no address known for id " + std::to_string(id));
    if (!send_to_id(id, datagram)) return fail(std::string("send: ") + std::strerror(errno));
    return true;
}

bool Server::send_sim(uint32_t id, const Bytes& bytes, uint32_t* seq_used) {
    uint32_t& next = next_seq_.emplace(id, 1).first->second;
    uint32_t seq = next++;
    if (seq_used) *seq_used = seq;
    return send_sim_seq(id, seq, bytes);
}

bool Server::send_sim_seq(uint32_t id, uint32_t seq, const Bytes& bytes) {
    return send_to_id(id, build_frame(key_, id, TYPE_SIM_DATA, seq, bytes));
}

bool Server::send_raw(uint32_t id, const Bytes& datagram) {
    return send_to_id(id, datagram);
}

} // namespace simsrv
