// kiv_simsrv: the SIM-bank server stand-in as a program. Traces every frame on standard output
// and takes commands on standard input; it keeps serving after standard input ends, so it can
// be fed from a pipe, and stops on SIGINT or SIGTERM.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "pcap.h"
#include "simsrv.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

void usage(std::FILE* to) {
    std::fprintf(
        to, "usage: kiv_simsrv -k KEY [-l ADDRESS] [-p PORT] [-s SCRIPT | -f HEX | -n] [-K]"
            " [-w FILE]\n"
            "  -k KEY      shared key of the authenticators\n"
            "  -l ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
            "  -p PORT     UDP port (default 56011)\n"
            "  -s SCRIPT   SIM answers: lines \"<request-hex> <response-hex>\", '*' any request\n"
            "  -f HEX      answer every SIM-data frame with these bytes\n"
            "  -n          no SIM answers (the default without -s or -f)\n"
            "  -K          do not answer keep-alives\n"
            "  -w FILE     also write every frame received and sent to FILE, a packet capture\n"
            "standard input:\n"
            "  cmd <id> <type> [args]   type by number or name; 43 <imei>, 44 <n1> <n2>,\n"
            "                           others [hex body]\n"
            "  sim <id> <hex>           SIM data toward the channel\n"
            "  quit\n");
}

bool parse_id(const std::string& text, uint32_t& id) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xffffffffUL) return false;
    id = static_cast<uint32_t>(v);
    return true;
}

// One line of standard input; false when it asks to quit.
bool run_line(simsrv::Server& server, const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty() || words[0][0] == '#') return true;
    if (words[0] == "quit") return false;
    uint32_t id = 0;
    std::string why;
    if (words[0] == "cmd" && words.size() >= 3 && parse_id(words[1], id)) {
        if (!server.send_command_text(id, {words.begin() + 2, words.end()}, &why))
            std::fprintf(stderr, "kiv_simsrv: %s\n", why.c_str());
    } else if (words[0] == "sim" && words.size() >= 2 && parse_id(words[1], id)) {
        std::string hex;
        for (std::size_t i = 2; i < words.size(); ++i)
            hex += words[i];
        simsrv::Bytes bytes;
        if (!simsrv::from_hex(hex, bytes))
            std::fprintf(stderr, "kiv_simsrv: bad hex %s\n", hex.c_str());
        else if (!server.send_sim(id, bytes))
            std::fprintf(stderr, "kiv_simsrv: no address known for id %u\n", id);
    } else {
        std::fprintf(stderr, "kiv_simsrv: cannot read \"%s\"\n", line.c_str());
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    std::string key, address = "127.0.0.1", script, fixed, capture;
    uint16_t port = simsrv::default_port;
    bool keepalive_answer = true;
    bool key_given = false;
    for (int opt; (opt = ::getopt(argc, argv, "k:l:p:s:f:nKw:h")) != -1;) {
        switch (opt) {
        case 'k':
            key = optarg;
            key_given = true;
            break;
        case 'l':
            address = optarg;
            break;
        case 'p': {
            uint32_t v = 0;
            if (!parse_id(optarg, v) || v > 0xffff) {
                usage(stderr);
                return 2;
            }
            port = static_cast<uint16_t>(v);
            break;
        }
        case 's':
            script = optarg;
            break;
        case 'f':
            fixed = optarg;
            break;
        case 'n':
            script.clear();
            fixed.clear();
            break;
        case 'K':
            keepalive_answer = false;
            break;
        case 'w':
            capture = optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (!key_given || optind != argc) {
        usage(stderr);
        return 2;
    }

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    simsrv::Server server(key);
    std::string why;
    if (!script.empty() && !server.load_sim_script(script, &why)) {
        std::fprintf(stderr, "kiv_simsrv: %s\n", why.c_str());
        return 1;
    }
    if (!fixed.empty()) {
        simsrv::Bytes bytes;
        if (!simsrv::from_hex(fixed, bytes)) {
            std::fprintf(stderr, "kiv_simsrv: bad hex %s\n", fixed.c_str());
            return 2;
        }
        server.set_sim_fixed(bytes);
    }
    server.set_keepalive_answer(keepalive_answer);
    pcap::Writer writer;
    if (!capture.empty() && !writer.open(capture, &why)) {
        std::fprintf(stderr, "kiv_simsrv: %s\n", why.c_str());
        return 1;
    }
    sockaddr_in self{};
    server.set_trace([&writer, &self](const simsrv::Frame& f) {
        std::puts(simsrv::trace_line(f).c_str());
        if (!writer.is_open()) return;
        const sockaddr_in& from = f.outgoing ? self : f.peer;
        const sockaddr_in& to = f.outgoing ? f.peer : self;
        if (!writer.write_udp(from, to, f.bytes.data(), f.bytes.size())) {
            std::fprintf(stderr, "kiv_simsrv: capture write failed, capture ends\n");
            writer.close();
        }
    });
    if (!server.start(address, port, &why)) {
        std::fprintf(stderr, "kiv_simsrv: %s\n", why.c_str());
        return 1;
    }
    // The capture shows the server at its bound address and port.
    socklen_t self_len = sizeof self;
    if (::getsockname(server.fd(), reinterpret_cast<sockaddr*>(&self), &self_len) != 0)
        std::perror("kiv_simsrv: getsockname");
    std::printf("kiv_simsrv: listening on %s:%u\n", address.c_str(), server.port());

    console::LineInput input;
    simsrv::Frame frame;
    while (!stop_requested) {
        pollfd p[2] = {{server.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int n = ::poll(p, input.open() ? 2 : 1, 1000);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("kiv_simsrv: poll");
            return 1;
        }
        while (server.receive(frame, 0)) {
        }
        if (input.open() && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!input.read(STDIN_FILENO,
                            [&server](const std::string& line) { return run_line(server, line); }))
                return 0;
        }
    }
    return 0;
}
