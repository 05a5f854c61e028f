// A stand-in for the gateway's configuration store: answers the store's plain-text datagram
// protocol on a Unix-domain socket from a background thread, with knobs that let a test make
// it misbehave. Every member may be called from the test's thread while the store runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kiv_tools {

constexpr const char* store_default_path = "/tmp/.syscfg-server";
// The reply to a name the store does not hold and to a request it does not understand.
constexpr const char* store_error_reply = "!ERR";

class Store {
  public:
    // Nothing is bound until start(). path is a file-system name; an existing file is replaced.
    explicit Store(std::string path = store_default_path);
    // Stops the thread, closes the sockets and removes the socket file.
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Binds the socket and starts serving: true, or false (with nothing running) on failure.
    bool start();
    // Stops serving and closes the socket; the socket file stays, as after a crashed store.
    // Safe to call twice; start() may be called again afterwards.
    void stop();

    // The settings. Changes take effect for the next request served.
    void set(const std::string& name, const std::string& value);
    void remove(const std::string& name);
    void replace_all(const std::map<std::string, std::string>& settings);
    std::optional<std::string> get(const std::string& name) const;
    std::map<std::string, std::string> settings() const;

    // Knobs. hang: requests are read and counted but never answered.
    void set_hang(bool hang);
    // While non-empty, every request is answered with exactly these datagrams, in order, and
    // changes nothing (garbage, double answers, a hand-made listing).
    void set_raw_replies(std::vector<std::string> datagrams);
    // While set, each answer is preceded by this datagram sent from another socket (bound to
    // foreign_path()), as a local impostor would.
    void set_foreign_reply(std::optional<std::string> datagram);
    // Each answer leaves this long after its request arrived (0: at once). Requests are still
    // read at once, so later answers queue behind earlier ones.
    void set_reply_delay_ms(int delay_ms);

    // Requests received so far, and their texts in arrival order.
    int requests() const;
    std::vector<std::string> request_log() const;
    // Answer datagrams the store tried to send from its own socket (delivered or not).
    int replies_sent() const;
    // Waits until requests() / replies_sent() reach count, at most timeout_ms: true if reached.
    bool wait_requests(int count, int timeout_ms) const;
    bool wait_replies(int count, int timeout_ms) const;
    // Called on the store's thread with each request's text before it is answered.
    void on_request(std::function<void(const std::string& request)> observer);

    const std::string& path() const { return path_; }
    std::string foreign_path() const { return path_ + ".foreign"; }

  private:
    struct Pending {
        int64_t due_ms;
        std::vector<char> address; // the sender's address as received
        std::vector<std::string> datagrams;
        std::optional<std::string> foreign;
    };

    void serve();
    void handle(const std::string& request, const std::vector<char>& address);
    std::vector<std::string> answer(const std::string& request);
    void deliver(const Pending& reply);
    bool wait_for(const int& counter, int count, int timeout_ms) const;

    std::string path_;
    int fd_ = -1;
    int foreign_fd_ = -1;
    int wake_read_ = -1;
    int wake_write_ = -1;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::string> settings_;
    bool hang_ = false;
    std::vector<std::string> raw_replies_;
    std::optional<std::string> foreign_reply_;
    int delay_ms_ = 0;
    int requests_ = 0;
    int replies_sent_ = 0;
    std::vector<std::string> request_log_;
    std::function<void(const std::string&)> observer_;
    std::vector<Pending> pending_; // touched by the store's thread only
};

} // namespace kiv_tools
