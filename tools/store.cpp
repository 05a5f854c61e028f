/*
 * Answers a small text protocol of lookups, assignments and % commands on a Unix-domain datagram
 * socket, from one background thread. That thread loops in serve(): it polls, passes a request to
 * handle(), which queues the reply with a due time, and deliver() sends whatever has fallen due.
 * The caller's thread changes settings and knobs under mutex_, and changed_ wakes those waiting on
 * the two counters. The descriptors and pending_ have no lock: start() sets the descriptors before
 * the thread exists, and stop() closes and clears them only after joining it.
 */
#include "store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiv_tools {
namespace {

constexpr std::size_t store_datagram_bytes = 4096;
constexpr std::size_t store_request_log_entries = 1000;
constexpr const char* store_ok_reply = "!OK";

// Steady clock, so a change of the system time neither delays nor hastens a queued answer.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int bind_file_socket(const std::string& path) {
    sockaddr_un addr{};
    // Leaves room for the terminating zero. With the 108-byte sun_path of Linux the longest path
    // is 107 characters, and since start() also binds path_ plus the 8 characters of ".foreign",
    // path_ itself may have at most 99. The unlink below is needed because bind refuses a name
    // that already exists.
    if (path.size() >= sizeof addr.sun_path) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Resetting to -1 makes a second call do nothing, which lets stop() run twice and start() clean up
// after a partial failure.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

} // namespace

Store::Store(std::string path) : path_(std::move(path)) {}

Store::~Store() {
    stop();
    ::unlink(path_.c_str());
    ::unlink(foreign_path().c_str());
}

bool Store::start() {
    // A second start while running keeps the existing sockets and thread.
    if (thread_.joinable()) return true;
    fd_ = bind_file_socket(path_);
    foreign_fd_ = bind_file_socket(foreign_path());
    std::array<int, 2> wake{-1, -1};
    bool piped = ::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) == 0;
    if (fd_ < 0 || foreign_fd_ < 0 || !piped) {
        close_fd(fd_);
        close_fd(foreign_fd_);
        if (piped) {
            ::close(wake[0]);
            ::close(wake[1]);
        }
        return false;
    }
    // Published before the thread is created, because serve() reads the descriptors without a
    // lock.
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Must not run on the store's own thread, so not from an observer: it would join itself. mutex_ is
// not held here, since serve() may need it to finish its round before it sees the wake-up.
void Store::stop() {
    if (thread_.joinable()) {
        char byte = 0;
        while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    close_fd(fd_);
    close_fd(foreign_fd_);
    close_fd(wake_read_);
    close_fd(wake_write_);
    // Answers still waiting for their delay are dropped, so a later start() does not send them.
    pending_.clear();
}

void Store::set(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_[name] = value;
}

void Store::remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_.erase(name);
}

void Store::replace_all(const std::map<std::string, std::string>& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
}

std::optional<std::string> Store::get(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = settings_.find(name);
    if (it == settings_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> Store::settings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void Store::set_hang(bool hang) {
    std::lock_guard<std::mutex> lock(mutex_);
    hang_ = hang;
}

void Store::set_raw_replies(std::vector<std::string> datagrams) {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_replies_ = std::move(datagrams);
}

void Store::set_foreign_reply(std::optional<std::string> datagram) {
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_reply_ = std::move(datagram);
}

void Store::set_reply_delay_ms(int delay_ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A negative delay counts as 0. Answers already queued keep the due time they were given.
    delay_ms_ = std::max(delay_ms, 0);
}

int Store::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> Store::request_log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_log_;
}

int Store::replies_sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_sent_;
}

bool Store::wait_requests(int count, int timeout_ms) const {
    return wait_for(requests_, count, timeout_ms);
}

bool Store::wait_replies(int count, int timeout_ms) const {
    return wait_for(replies_sent_, count, timeout_ms);
}

// The counter is taken by reference so that the predicate reads its current value under mutex_
// after each wake-up. A count already reached returns true at once.
bool Store::wait_for(const int& counter, int count, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return counter >= count; });
}

void Store::on_request(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void Store::serve() {
    std::vector<char> buffer(store_datagram_bytes);
    for (;;) {
        // -1 lets poll sleep until a request or the wake-up pipe, as nothing is queued.
        int timeout = -1;
        if (!pending_.empty()) {
            // All entries are scanned because the delay can change between requests: one queued at
            // 100 with delay 500 is due at 600, one queued at 200 with delay 0 is due at 200.
            int64_t due = pending_.front().due_ms;
            for (const Pending& p : pending_)
                due = std::min(due, p.due_ms);
            // Clamped at 0, since a negative timeout would make poll wait forever for an answer
            // that is overdue.
            timeout = static_cast<int>(std::max<int64_t>(due - now_ms(), 0));
        }
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_read_, POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) return;
        // Checked before the request socket, so stop() wins over requests still waiting to be
        // read. The byte is left in the pipe, which stop() closes.
        if (ready > 0 && fds[1].revents != 0) return;
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            sockaddr_un from{};
            socklen_t from_length = sizeof from;
            ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
            // An empty datagram (n == 0) is a request too; it is counted and gets the error reply.
            if (n >= 0) {
                const char* raw = reinterpret_cast<const char*>(&from);
                handle(std::string(buffer.data(), static_cast<std::size_t>(n)),
                       std::vector<char>(raw, raw + from_length));
            }
        }
        // Due answers leave in the order their requests came.
        const int64_t now = now_ms();
        // Stable, so both the due answers and those left in pending_ keep their arrival order.
        auto due = std::stable_partition(pending_.begin(), pending_.end(),
                                         [now](const Pending& p) { return p.due_ms <= now; });
        std::vector<Pending> ready_now(pending_.begin(), due);
        pending_.erase(pending_.begin(), due);
        for (const Pending& p : ready_now)
            deliver(p);
    }
}

void Store::handle(const std::string& request, const std::vector<char>& address) {
    Pending reply;
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++requests_;
        request_log_.push_back(request);
        // Only the log is capped, not the count: after 1001 requests requests_ is 1001 and the log
        // holds the 2nd to the 1001st.
        if (request_log_.size() > store_request_log_entries) {
            request_log_.erase(request_log_.begin());
        }
        // Copied out so it can be called without mutex_, which is not recursive; the observer may
        // therefore call set() or a knob, and the change already applies to this request.
        observer = observer_;
    }
    // Waiters wake before the answer is worked out, so wait_requests() returning does not mean an
    // assignment has taken effect; wait_replies() does wait for the answer to be sent.
    changed_.notify_all();
    if (observer) observer(request);

    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves before answer() runs, so a hanging store does not carry out assignments either.
    if (hang_) return;
    reply.due_ms = now_ms() + delay_ms_;
    reply.address = address;
    reply.datagrams = raw_replies_.empty() ? answer(request) : raw_replies_;
    reply.foreign = foreign_reply_;
    pending_.push_back(std::move(reply));
}

// Called with mutex_ held.
std::vector<std::string> Store::answer(const std::string& request) {
    // Tested before the assignment form, so "?a=b" looks up the name "a=b" and sets nothing.
    if (!request.empty() && request[0] == '?') {
        auto it = settings_.find(request.substr(1));
        if (it == settings_.end()) return {store_error_reply};
        return {">" + it->second};
    }
    // One datagram per setting in name order, then the end mark: a=1 and b=2 give ">a=1", ">b=2",
    // "!OK", which adds 3 to replies_sent_. With no settings only "!OK" is sent.
    if (request == "%list") {
        std::vector<std::string> out;
        for (const auto& [name, value] : settings_)
            out.push_back(">" + name + "=" + value);
        out.push_back(store_ok_reply);
        return out;
    }
    if (request == "%apply" || request == "%save" || request == "%reset" || request == "%reload") {
        return {store_ok_reply};
    }
    std::size_t equals = request.find('=');
    // Splits at the first '=': "a=b=c" stores "b=c" under "a", and "a=" stores an empty value.
    // "=x" has no name and falls through to the error, as does an unknown request starting with
    // '%'.
    if (equals != std::string::npos && equals > 0 && request[0] != '%') {
        settings_[request.substr(0, equals)] = request.substr(equals + 1);
        return {store_ok_reply};
    }
    return {store_error_reply};
}

// Never blocking: a client that stopped reading must not stall the store or its stop().
void Store::deliver(const Pending& reply) {
    auto to = reinterpret_cast<const sockaddr*>(reply.address.data());
    auto to_length = static_cast<socklen_t>(reply.address.size());
    // Goes first and from the other socket, so the client sees a different sender address; it is
    // not counted in replies_sent_.
    if (reply.foreign) {
        // Refusal by the receiver is part of what a test may want to see happen; ignored.
        ssize_t ignored = ::sendto(foreign_fd_, reply.foreign->data(), reply.foreign->size(),
                                   MSG_DONTWAIT, to, to_length);
        (void)ignored;
    }
    for (const std::string& datagram : reply.datagrams) {
        ssize_t ignored =
            ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT, to, to_length);
        (void)ignored;
        {
            // Locked per datagram and only after the send, so a waiter for the n-th reply wakes
            // once that send has been attempted, even in the middle of a listing.
            std::lock_guard<std::mutex> lock(mutex_);
            ++replies_sent_;
        }
        changed_.notify_all();
    }
}

} // namespace kiv_tools
