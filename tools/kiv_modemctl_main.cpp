// kiv_modemctl: the modem-control stand-in as a program. Prints every line the daemon sends and
// sends lines typed on standard input or timed by a script; it keeps running after standard
// input ends and stops on SIGINT or SIGTERM.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "console.h"
#include "modemctl.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_signal(int) {
    stop_requested = 1;
}

struct Timed {
    long at_ms; // after start
    int channel;
    std::string line;
};

void usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: kiv_modemctl [-s SCRIPT] CHANNEL...\n"
                 "  binds /tmp/.kiv<n> for each channel and prints the daemon's lines\n"
                 "  -s SCRIPT  lines \"@<ms> <channel> <line>\": send <line> <ms> after start\n"
                 "standard input: \"<channel> <line>\" sends <line> to /tmp/.kiv_cli<channel>\n");
}

bool parse_number(const std::string& text, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && out >= 0;
}

// "<channel> <line>": the line is everything after the first run of blanks.
bool split_channel(const std::string& text, int& channel, std::string& line) {
    std::string::size_type blank = text.find_first_of(" \t");
    long ch = 0;
    if (blank == std::string::npos || !parse_number(text.substr(0, blank), ch) || ch > 1000)
        return false;
    channel = static_cast<int>(ch);
    line = text.substr(text.find_first_not_of(" \t", blank) == std::string::npos
                           ? text.size()
                           : text.find_first_not_of(" \t", blank));
    return true;
}

bool load_script(const std::string& path, std::vector<Timed>& out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kiv_modemctl: cannot read %s\n", path.c_str());
        return false;
    }
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        if (text.empty() || text[0] == '#') continue;
        std::string::size_type blank = text.find_first_of(" \t");
        long at = 0;
        Timed t{};
        if (text[0] != '@' || blank == std::string::npos ||
            !parse_number(text.substr(1, blank - 1), at) ||
            !split_channel(text.substr(text.find_first_not_of(" \t", blank)), t.channel, t.line)) {
            std::fprintf(stderr, "kiv_modemctl: %s:%d: want @<ms> <channel> <line>\n", path.c_str(),
                         number);
            return false;
        }
        t.at_ms = at;
        out.push_back(t);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Timed& a, const Timed& b) { return a.at_ms < b.at_ms; });
    return true;
}

void send_line(modemctl::Link& link, int channel, const std::string& line) {
    if (link.fd(channel) < 0) {
        std::fprintf(stderr, "kiv_modemctl: channel %d not opened\n", channel);
        return;
    }
    bool sent = link.send(channel, line);
    int err = errno;
    if (sent) {
        std::printf("%s ch%d -> %s\n", console::time_of_day().c_str(), channel, line.c_str());
    } else {
        std::printf("%s ch%d -> %s  (send failed: %s)\n", console::time_of_day().c_str(), channel,
                    line.c_str(), std::strerror(err));
    }
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        }
    }
    std::string script;
    for (int opt; (opt = ::getopt(argc, argv, "s:h")) != -1;) {
        if (opt == 's') {
            script = optarg;
        } else if (opt == 'h') {
            usage(stdout);
            return 0;
        } else {
            usage();
            return 2;
        }
    }
    std::vector<int> channels;
    for (int i = optind; i < argc; ++i) {
        long ch = 0;
        if (!parse_number(argv[i], ch) || ch < 1 || ch > 1000) {
            usage();
            return 2;
        }
        channels.push_back(static_cast<int>(ch));
    }
    if (channels.empty()) {
        usage();
        return 2;
    }
    std::vector<Timed> timed;
    if (!script.empty() && !load_script(script, timed)) return 1;

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    modemctl::Link link;
    std::string why;
    if (!link.open(channels, &why)) {
        std::fprintf(stderr, "kiv_modemctl: %s\n", why.c_str());
        return 1;
    }
    std::printf("kiv_modemctl: listening for channels");
    for (int ch : channels)
        std::printf(" %d", ch);
    std::printf("\n");

    using clock = std::chrono::steady_clock;
    const clock::time_point started = clock::now();
    std::size_t next_timed = 0;
    console::LineInput input;
    while (!stop_requested) {
        long elapsed = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - started).count());
        while (next_timed < timed.size() && timed[next_timed].at_ms <= elapsed) {
            send_line(link, timed[next_timed].channel, timed[next_timed].line);
            ++next_timed;
        }
        int wait_ms = 1000;
        if (next_timed < timed.size())
            wait_ms = static_cast<int>(std::min<long>(wait_ms, timed[next_timed].at_ms - elapsed));

        std::vector<pollfd> p;
        for (int ch : link.channels())
            p.push_back(pollfd{link.fd(ch), POLLIN, 0});
        if (input.open()) p.push_back(pollfd{STDIN_FILENO, POLLIN, 0});
        if (::poll(p.data(), p.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            std::perror("kiv_modemctl: poll");
            return 1;
        }
        int channel = 0;
        std::string line;
        while (link.receive(channel, line, 0))
            std::printf("%s ch%d <- %s\n", console::time_of_day().c_str(), channel, line.c_str());
        if (input.open() && (p.back().revents & (POLLIN | POLLHUP | POLLERR))) {
            input.read(STDIN_FILENO, [&link](const std::string& text) {
                int to = 0;
                std::string words;
                if (text.empty()) return true;
                if (split_channel(text, to, words))
                    send_line(link, to, words);
                else
                    std::fprintf(stderr, "kiv_modemctl: want <channel> <line>\n");
                return true;
            });
        }
    }
    return 0;
}
