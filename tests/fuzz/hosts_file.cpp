// Fuzz target: /etc/hosts as the server-name lookup reads it. The file is the sandbox's own,
// rewritten with the input before each lookup of a fixed name and of a name from the input.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli.h"
#include "fuzz_support.h"
#include "sandbox.h"

namespace {

constexpr const char* fixed_name = "kiv-server";
constexpr std::size_t hosts_addr_bytes = 46;
constexpr std::size_t max_name_chars = 95;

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
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    if (!sandbox::set_hosts(text)) fuzz::fail("cannot write the sandbox's /etc/hosts");
    look_up(text, fixed_name);
    std::string name = name_from(text);
    if (!name.empty()) look_up(text, name.c_str());
    return 0;
}
