/*
 * Runs a daemon as a child process and plays the peers around it from one thread, recording what
 * arrives so that a test can wait for it. The waits go through pump_until, which polls the server,
 * the link, the pty masters and the daemon's pipe, drains them into seen_, lines_, tty_in_ and the
 * daemon's log, then asks the caller's condition again. Nothing is received between such calls,
 * apart from the few methods that read a pty or the pipe themselves. A scenario sets up the peers
 * first, starts the daemon last, and the destructor stops the daemon before the ptys close.
 */
#include "e2e_rig.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

#ifndef KIV_MODULE_PATH
#error "KIV_MODULE_PATH must name the daemon binary"
#endif

namespace e2e {
namespace {

// Longest single sleep of the pump, so a condition that depends on time alone, as in wait_quiet,
// is still looked at about every 50 ms.
constexpr int poll_slice_ms = 50;
constexpr int stop_grace_ms = 2000;
constexpr int pipe_read_bytes = 4096;

// Settings the daemon would otherwise pick up from whatever environment runs the suite.
constexpr const char* inherited_settings[] = {
    "TELPORT",    "KIV_SVR",          "KIV_ID",           "KIV_KEY",          "RMSIM",
    "KIV_STRICT", "LINE1_GSM_STATUS", "LINE2_GSM_STATUS", "LINE3_GSM_STATUS", "LINE4_GSM_STATUS",
};

// The daemon that the scenarios run: the one built beside them, or KIV_TEST_MODULE when set, so
// that the same scenarios and judges can be run against another build (an older version, to
// see what a change mended).
const char* module_path() {
    const char* other = std::getenv("KIV_TEST_MODULE");
    return other != nullptr && other[0] != '\0' ? other : KIV_MODULE_PATH;
}

// The test framework's failure record lives in the child's memory and is lost with it, so it is
// reduced to an exit code of 0 or 1 that run_scenario turns into a failure of the calling test.
int child_entry(void* arg) {
    const auto& body = *static_cast<const std::function<void()>*>(arg);
    body();
    const int failed = ::testing::Test::HasFailure() ? 1 : 0;
    // The child leaves with _exit, which flushes nothing: the failure lines must be out first.
    std::fflush(nullptr);
    return failed;
}

} // namespace

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void run_scenario(const std::function<void()>& body) {
    int rc = sandbox::run_isolated(child_entry, const_cast<std::function<void()>*>(&body));
    // The skip macro returns from this function only; a caller with statements after run_scenario
    // still runs them.
    if (rc == 77) GTEST_SKIP() << "cannot enter a private sandbox here";
    EXPECT_EQ(rc, 0) << "the scenario failed inside its sandbox (messages above)";
}

// ---- Daemon ----

Daemon::~Daemon() {
    (void)stop();
}

bool Daemon::start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return false;
    }
    // This changes the environment of the calling process itself, and has to happen before the
    // spawn.
    for (const char* name : inherited_settings)
        ::unsetenv(name);
    std::vector<std::string> full_env = {"HOME=/tmp"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    // Output and error share one pipe, which keeps their lines in the order written. The parent's
    // copy of the write end is closed right after, or the read end would never report end of file.
    pid_ = sandbox::spawn(sandbox::command(module_path(), args), full_env, fds[1], fds[1]);
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "cannot start " << module_path();
        return false;
    }
    // Non-blocking mode is what lets the loop in read_available end once the pipe is empty.
    fd_ = fds[0];
    (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return true;
}

void Daemon::read_available() {
    if (fd_ < 0 || paused_) return;
    char buf[pipe_read_bytes];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            log_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero means that every write end is closed. A negative result, such as an empty pipe,
        // leaves the descriptor open for the next call.
        if (n == 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return;
    }
}

bool Daemon::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        // Once reaped, the id may be reused by the system, so it is forgotten here and no later
        // signal or wait can hit a stranger.
        pid_ = -1;
        return false;
    }
    return true;
}

// Keeps emptying the pipe while it waits, since a daemon blocked on a full pipe could not exit.
// The result is the raw wait status, to be taken apart with WIFEXITED and its relatives.
int Daemon::wait_exit(int wait_ms) {
    const int64_t deadline = now_ms() + wait_ms;
    while (running()) {
        if (now_ms() >= deadline) return -1;
        pollfd p{fd_, POLLIN, 0};
        // The pipe can end before the process does; a plain sleep then keeps this loop from
        // spinning.
        if (fd_ >= 0) {
            (void)::poll(&p, 1, 10);
        } else {
            ::usleep(10000);
        }
        read_available();
    }
    // The pipe may still hold the last lines; its write end closed with the process.
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&p, 1, 100) > 0)
        read_available();
    return status_;
}

// May be called again after the process has ended: it then sends no signal and returns the stored
// status, or -1 if nothing was ever started.
int Daemon::stop() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        // The check of pid_ matters because kill with -1 would signal every process it may reach.
        if (wait_exit(stop_grace_ms) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = status;
            pid_ = -1;
        }
    }
    // Picks up what the daemon wrote while shutting down, before the descriptor goes away.
    read_available();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return status_;
}

// ---- Rig ----

uint16_t Seen::port() const {
    return ntohs(frame.peer.sin_port);
}

std::vector<std::string> env_settings(const std::string& key,
                                      const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"KIV_SVR=127.0.0.1", "KIV_ID=7", "KIV_KEY=" + key};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

FramePred incoming(uint16_t type, uint32_t id) {
    return
        [type, id](const simsrv::Frame& f) { return f.magic_ok && f.type == type && f.id == id; };
}

Rig::Rig(std::string key) : server(std::move(key)) {
    // The hook captures this, so the Rig must stay at one address. The index is the size before
    // the push, hence the frame's own position in seen_.
    server.set_trace([this](const simsrv::Frame& f) {
        if (!f.outgoing) seen_.push_back(Seen{f, now_ms(), seen_.size()});
    });
}

Rig::~Rig() {
    (void)daemon.stop();
    for (auto& [index, fd] : masters_)
        ::close(fd);
    for (auto& [index, fd] : slaves_)
        ::close(fd);
}

bool Rig::start_server(uint16_t port) {
    std::string why;
    if (!server.start("127.0.0.1", port, &why)) {
        ADD_FAILURE() << "server: " << why;
        return false;
    }
    return true;
}

bool Rig::open_link(const std::vector<int>& channels) {
    std::string why;
    if (!link.open(channels, &why)) {
        ADD_FAILURE() << "modem-control link: " << why;
        return false;
    }
    return true;
}

bool Rig::open_tty(int index) {
    int master = sandbox::open_tty(index);
    if (master < 0) {
        ADD_FAILURE() << "cannot make /dev/ttyS" << index;
        return false;
    }
    const std::string path = "/dev/ttyS" + std::to_string(index);
    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return false;
    }
    // Recorded only when both ends are open, so a failed call leaves no half-made pty for the pump
    // to poll.
    masters_[index] = master;
    slaves_[index] = slave;
    tty_in_[index].clear();
    return true;
}

void Rig::close_tty(int index) {
    if (auto m = masters_.find(index); m != masters_.end()) {
        ::close(m->second);
        masters_.erase(m);
    }
    if (auto s = slaves_.find(index); s != slaves_.end()) {
        ::close(s->second);
        slaves_.erase(s);
    }
    tty_in_[index].clear();
}

int Rig::tty(int index) const {
    auto m = masters_.find(index);
    return m != masters_.end() ? m->second : -1;
}

bool Rig::start_store(const std::map<std::string, std::string>& settings) {
    store = std::make_unique<kiv_tools::Store>();
    store->replace_all(settings);
    if (!store->start()) {
        ADD_FAILURE() << "configuration store stand-in did not start";
        return false;
    }
    return true;
}

bool Rig::start_daemon(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return daemon.start(args, env);
}

// Reads each master until a read yields nothing, which requires the masters to be non-blocking;
// otherwise the pump would hang here.
void Rig::read_ttys() {
    for (auto& [index, fd] : masters_) {
        uint8_t buf[512];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            tty_in_[index].insert(tty_in_[index].end(), buf, buf + n);
        }
    }
}

// The condition is tested before any waiting, so something already recorded returns at once. With
// wait_ms 120 and no traffic, the polls last about 50, 50 and 20 ms, followed by one last test.
bool Rig::pump_until(int wait_ms, const std::function<bool()>& done) {
    const int64_t deadline = now_ms() + wait_ms;
    for (;;) {
        if (done()) return true;
        const int64_t left = deadline - now_ms();
        if (left <= 0) return done();
        // Rebuilt every round, because ptys may be closed and the daemon's pipe may end or be
        // paused between rounds.
        std::vector<pollfd> fds;
        if (server.fd() >= 0) fds.push_back({server.fd(), POLLIN, 0});
        for (int ch : link.channels())
            fds.push_back({link.fd(ch), POLLIN, 0});
        for (auto& [index, fd] : masters_)
            fds.push_back({fd, POLLIN, 0});
        if (daemon.reading()) fds.push_back({daemon.fd(), POLLIN, 0});
        (void)::poll(fds.data(), fds.size(),
                     static_cast<int>(left < poll_slice_ms ? left : poll_slice_ms));
        simsrv::Frame f;
        // The body is empty because the trace hook set in the constructor does the recording.
        while (server.receive(f, 0)) {
        }
        int channel = 0;
        std::string text;
        while (link.receive(channel, text, 0))
            lines_.push_back(Line{channel, text, now_ms()});
        read_ttys();
        daemon.read_available();
    }
}

std::vector<Seen> Rig::frames(const FramePred& pred, std::size_t from) const {
    std::vector<Seen> out;
    for (std::size_t i = from; i < seen_.size(); ++i) {
        if (pred(seen_[i].frame)) out.push_back(seen_[i]);
    }
    return out;
}

// Rescans from the given index each round, so a frame that came before the call counts too. Pass a
// frame_count() taken before an action to accept only what follows it.
std::optional<Seen> Rig::wait_frame(const FramePred& pred, int wait_ms, std::size_t from) {
    std::size_t at = 0;
    bool ok = pump_until(wait_ms, [&] {
        for (std::size_t i = from; i < seen_.size(); ++i) {
            if (pred(seen_[i].frame)) {
                at = i;
                return true;
            }
        }
        return false;
    });
    if (!ok) return std::nullopt;
    return seen_[at];
}

std::optional<Line> Rig::wait_line(int channel, const std::string& text, int wait_ms,
                                   std::size_t from) {
    std::size_t at = 0;
    bool ok = pump_until(wait_ms, [&] {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (lines_[i].channel == channel && lines_[i].text == text) {
                at = i;
                return true;
            }
        }
        return false;
    });
    if (!ok) return std::nullopt;
    return lines_[at];
}

std::vector<std::string> Rig::lines_of(int channel, std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < lines_.size(); ++i) {
        if (lines_[i].channel == channel) out.push_back(lines_[i].text);
    }
    return out;
}

// Searches the whole log since the start, so an earlier occurrence satisfies it immediately.
bool Rig::wait_log(const std::string& needle, int wait_ms) {
    return pump_until(wait_ms, [&] { return daemon.log().find(needle) != std::string::npos; });
}

// Daemon log output does not count as traffic. With quiet_ms 300 and a byte arriving after 200 ms,
// the result is true at about 500 ms; wait_ms has to leave room for that.
bool Rig::wait_quiet(int quiet_ms, int wait_ms) {
    auto arrived = [this] {
        std::size_t n = seen_.size() + lines_.size();
        for (const auto& [index, bytes] : tty_in_)
            n += bytes.size();
        return n;
    };
    std::size_t last = arrived();
    int64_t since = now_ms();
    return pump_until(wait_ms, [&] {
        // Compared with != because clearing a pty's bytes lowers the total, which also restarts
        // the quiet period.
        if (const std::size_t n = arrived(); n != last) {
            last = n;
            since = now_ms();
        }
        return now_ms() - since >= quiet_ms;
    });
}

int Rig::log_count(const std::string& needle) const {
    int n = 0;
    const std::string& log = daemon.log();
    // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa". Only log text
    // already read is counted.
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
        ++n;
    return n;
}

const Bytes& Rig::tty_bytes(int index) {
    read_ttys();
    return tty_in_[index];
}

bool Rig::wait_tty(int index, const Bytes& wanted, int wait_ms) {
    return pump_until(wait_ms, [&] { return contains(tty_in_[index], wanted); });
}

// A partial write is reported as failure, as is an index without an open pty.
bool Rig::write_tty(int index, const Bytes& bytes) {
    int fd = tty(index);
    if (fd < 0) return false;
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

std::string Rig::dump() const {
    std::ostringstream out;
    out << "---- daemon log\n" << daemon.log() << "---- frames at the server\n";
    // Times are cut to their last five digits, so 1234567 prints as 34567. Frames and lines use
    // the same clock and can be compared, but the figure wraps every 100 seconds.
    for (const Seen& s : seen_)
        out << s.at_ms % 100000 << " " << simsrv::trace_line(s.frame) << "\n";
    out << "---- lines at the modem-control stand-in\n";
    for (const Line& l : lines_)
        out << l.at_ms % 100000 << " ch" << l.channel << " " << l.text << "\n";
    return out.str();
}

Bytes hex(const std::string& text) {
    Bytes out;
    EXPECT_TRUE(simsrv::from_hex(text, out)) << text;
    return out;
}

bool contains(const Bytes& hay, const Bytes& needle) {
    if (needle.empty()) return true;
    if (hay.size() < needle.size()) return false;
    // Adding on the left avoids unsigned underflow and keeps the comparison inside hay: with 5
    // bytes and a needle of 2, the starts tried are 0 to 3.
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<std::ptrdiff_t>(i)))
            return true;
    }
    return false;
}

int hold_port(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Binding every local address makes the port taken whichever one the daemon binds. The caller
    // owns the descriptor, and closing it frees the port.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace e2e
