// A stand-in for the gateway's modem-control process: binds "/tmp/.kiv%d" for each channel it is
// given, reads the daemon's lines there and sends lines to the daemon at "/tmp/.kiv_cli%d".
// Stepped by its caller (no thread), so a test can run it beside a single-threaded daemon.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace modemctl {

// Path the stand-in binds for channel (the daemon sends there).
std::string own_path(int channel);
// Path the daemon binds for channel (the stand-in sends there).
std::string daemon_path(int channel);

class Link {
  public:
    Link() = default;
    // Closes the sockets and removes the files bound by open().
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Binds one socket per channel, removing stale files first. false with `why` (nothing left
    // bound) on failure.
    [[nodiscard]] bool open(const std::vector<int>& channels, std::string* why = nullptr);
    // The socket of channel, or -1 when not opened.
    int fd(int channel) const;
    // The channels opened, in ascending order.
    std::vector<int> channels() const;

    // Next line from the daemon, without its line feed: lines already read come first, else it
    // waits up to timeout_ms (0: no wait) for a datagram on any channel. A datagram holding
    // several lines yields them one by one. false when none arrived.
    bool receive(int& channel, std::string& line, int timeout_ms);
    // Sends line plus "\n" as one datagram to the daemon's socket of channel; false when that
    // socket is absent or the send fails (EAGAIN is retried up to five more times).
    bool send(int channel, const std::string& line);

  private:
    void close_all();

    std::map<int, int> fds_; // channel -> descriptor
    std::deque<std::pair<int, std::string>> lines_;
};

} // namespace modemctl
