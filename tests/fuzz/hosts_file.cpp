// Fuzz target: /etc/hosts as the server-name lookup reads it. The file is the sandbox's own,
// rewritten with the input before each lookup of a fixed name and of a name from the input.
// The same name, with the third token of the line as its port, is then given to a channel as
// its server text, so that the split into host and port and the channel's address are checked;
// a name that did not resolve is added to the file and must be taken up by the next retry.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <cstdlib>

#include "cli.h"
#include "daemon_fixture.h"
#include "fuzz_support.h"
#include "sandbox.h"

namespace {

constexpr const char* fixed_name = "kiv-server";
constexpr std::size_t hosts_addr_bytes = 46;
constexpr std::size_t max_name_chars = 95;

constexpr int server_channel = 1;
constexpr uint16_t default_port = 56011;
constexpr int retry_ms = 30000;
constexpr int coarse_step_ms = 1000;
// Long enough for a start-up frame's repeat to go out and free itself.
constexpr int settle_ms = 30;

fixture::ManualClock* clock_ = nullptr;
cli* channel = nullptr;

// The n-th (from 0) blank-separated token of the input's first line, at most max_name_chars.
std::string token_from(const std::string& text, int n) {
    std::string line = text.substr(0, text.find('\n'));
    line = line.substr(0, line.find('\0'));
    std::size_t i = 0;
    auto blank = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(line[k])); };
    std::string token;
    for (int k = 0; k <= n; ++k) {
        while (i < line.size() && blank(i))
            ++i;
        std::size_t start = i;
        while (i < line.size() && !blank(i))
            ++i;
        token = line.substr(start, std::min(i - start, max_name_chars));
    }
    return token;
}

// The address text that the channel must take, as the hosts file holds it, when it is one
// that has a single spelling; empty otherwise.
std::string canonical_ipv4(const std::string& text) {
    in_addr a{};
    std::array<char, INET_ADDRSTRLEN> back{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1 ||
        ::inet_ntop(AF_INET, &a, back.data(), back.size()) == nullptr || text != back.data())
        return {};
    return text;
}

bool takes_address(const cli* c, const std::string& addr, uint16_t port) {
    in_addr a{};
    return c->server_addrlen != 0 && ::inet_pton(AF_INET, addr.c_str(), &a) == 1 &&
           c->server_addr.sin_addr.s_addr == a.s_addr && c->server_addr.sin_port == htons(port);
}

// The server text "name[:port]" given to the channel; the port it must end up with.
void server_text_path(const std::string& text) {
    const std::string name = token_from(text, 1);
    const std::string port_text = token_from(text, 2);
    if (name.empty()) return;
    std::string server = name;
    if (!port_text.empty()) server += ":" + port_text;
    const std::size_t colon = server.find(':');
    const std::string host = server.substr(0, colon);
    uint16_t port = default_port;
    if (colon != std::string::npos)
        port =
            static_cast<uint16_t>(std::strtoul(server.c_str() + colon + 1, nullptr, 0) & 0xffffU);

    cli_forget_servers();
    channel->server_addrlen = 0;
    channel->server_addr = sockaddr_in{};
    fixed_server(channel, server.c_str());
    clock_->run_ms(settle_ms);

    std::array<char, hosts_addr_bytes + 8> listed{};
    if (!host.empty() && local_hosts(host.c_str(), listed.data()) == 0) {
        const std::string addr = canonical_ipv4(listed.data());
        if (!addr.empty() && !takes_address(channel, addr, port))
            fuzz::fail("channel's server differs from the hosts file", server);
        return;
    }
    if (channel->server_addrlen != 0 || host.empty() || host.size() >= max_name_chars) return;
    // A name the resolver knows has resolved, even where its address was no IPv4 one.
    std::array<char, hosts_addr_bytes> resolved{};
    if (getipbyname(host.c_str(), resolved.data(), static_cast<int>(resolved.size())) != nullptr)
        return;
    // Not resolved: once the name is in the file, the next retry brings the channel up.
    if (!sandbox::set_hosts("127.0.0.1 " + host + "\n"))
        fuzz::fail("cannot write the sandbox's /etc/hosts");
    if (local_hosts(host.c_str(), listed.data()) != 0) return; // a name no hosts line can hold
    clock_->run_ms_coarse(retry_ms, coarse_step_ms);
    clock_->run_ms(settle_ms);
    if (!takes_address(channel, "127.0.0.1", port))
        fuzz::fail("a name that resolved late was not taken up", server);
}

// The second blank-separated token of the input's first line: the name a hosts line gives.
std::string name_from(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    std::size_t i = 0;
    auto blank = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(line[k])); };
    while (i < line.size() && blank(i))
        ++i;
    while (i < line.size() && !blank(i))
        ++i;
    while (i < line.size() && blank(i))
        ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(i) && line[i] != '\0')
        ++i;
    return line.substr(start, std::min(i - start, max_name_chars));
}

// A found address sits in the 46-byte buffer, terminated, is one token, and comes from the file.
void check_found(const std::string& text, const std::array<char, hosts_addr_bytes + 8>& out,
                 const char* name) {
    const void* end = std::memchr(out.data(), '\0', hosts_addr_bytes);
    if (end == nullptr) fuzz::fail("address not terminated within 46 bytes", name);
    std::string addr(out.data());
    if (addr.empty()) fuzz::fail("empty address found", name);
    for (char ch : addr) {
        if (std::isspace(static_cast<unsigned char>(ch))) fuzz::fail("address holds a blank", addr);
    }
    if (text.find(addr) == std::string::npos) fuzz::fail("address not in the file", addr);
    for (std::size_t i = hosts_addr_bytes; i < out.size(); ++i) {
        if (out[i] != 'G') fuzz::fail("wrote past the 46-byte address buffer", name);
    }
}

void look_up(const std::string& text, const char* name) {
    std::array<char, hosts_addr_bytes + 8> out;
    out.fill('G');
    if (local_hosts(name, out.data()) == 0) {
        check_found(text, out, name);
        // Found in the file, so the lookup answers from it without asking the resolver.
        std::array<char, hosts_addr_bytes> resolved{};
        if (getipbyname(name, resolved.data(), static_cast<int>(resolved.size())) == nullptr ||
            std::strcmp(resolved.data(), out.data()) != 0)
            fuzz::fail("getipbyname disagrees with local_hosts", name);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_sandbox();
    fuzz::quiet_log();
    clock_ = new fixture::ManualClock();
    channel = cli_create(nullptr, server_channel, "127.0.0.1", 3, "fuzz-key");
    if (channel == nullptr) fuzz::fail("channel cannot be created");
    clock_->run_ms(settle_ms);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!sandbox::set_hosts(text)) fuzz::fail("cannot write the sandbox's /etc/hosts");
    look_up(text, fixed_name);
    std::string name = name_from(text);
    if (!name.empty()) look_up(text, name.c_str());
    server_text_path(text);
    return 0;
}
