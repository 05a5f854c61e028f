// The real daemon attacked by another local user (uid 65534) and by an administrator's mistakes:
// option files that would hang a reload, a log that nobody reads, and more of the paths around
// the loop. Each scenario runs the binary in a sandbox of its own; whatever happens, SIGTERM
// must still end the daemon.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/mount.h>
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

using namespace e2e;

namespace {

constexpr const char* key = "subvert-key";
constexpr int sigterm_wait_ms = 2000;
constexpr int reload_wait_ms = 2000;
// The daemon's own option file: HOME is /tmp for the rig's daemon.
constexpr const char* user_options = "/tmp/.kiv_modulerc";

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Starts the daemon with one channel, its settings in the environment, and waits for its first
// word to the modem-control stand-in.
bool start_one_channel(Rig& rig, const std::vector<std::string>& args = {}) {
    if (!rig.start_server() || !rig.open_link({1})) return false;
    if (!rig.start_daemon(args, env_settings(key, {"TELPORT=1", "RMSIM=2"}))) return false;
    return static_cast<bool>(rig.wait_line(1, "MSTATE", start_wait_ms));
}

// Sends signo to the daemon while it runs: false once it has ended (and been reaped, so that
// its pid is no longer known), never a signal to another process.
bool signal_daemon(Rig& rig, int signo) {
    return rig.daemon.running() && rig.daemon.pid() > 0 && ::kill(rig.daemon.pid(), signo) == 0;
}

// SIGTERM, and whether the daemon ended within sigterm_wait_ms.
bool obeys_sigterm(Rig& rig) {
    if (!signal_daemon(rig, SIGTERM)) return false;
    const int64_t asked = now_ms();
    while (rig.daemon.running() && now_ms() - asked < sigterm_wait_ms)
        rig.pump(10);
    return !rig.daemon.running();
}

// One SIM exchange from the server to the modem-control link: the loop still serves.
bool relays(Rig& rig, unsigned n) {
    const auto low = static_cast<uint8_t>(n & 0xff);
    char text[64];
    std::snprintf(text, sizeof text, "AT+SIMDATA=\"90%02x\"", low);
    const std::size_t from = rig.line_count();
    if (!rig.server.send_sim(701, {0x90, low})) return false;
    return static_cast<bool>(rig.wait_line(1, text, reload_wait_ms, from));
}

// Fills the pipe of the daemon's standard error behind its last line; the writer of the test's
// own stays open (returned), so the pipe stays full while the rig does not read it.
int fill_stderr(Rig& rig) {
    rig.pump(200);
    rig.daemon.pause_reading(true);
    const std::string path = "/proc/" + std::to_string(rig.daemon.pid()) + "/fd/2";
    const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return -1;
    const std::string block(4096, '.');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, ".", 1) > 0) {
    }
    return filler;
}

} // namespace

// A reload while standard error's reader has stopped, with a line the parser refuses in the
// option file: the parser's warnings went to the blocking stream through stdio, and the daemon
// hung in that write for good, SIGTERM held back. (A stray operand on the command line did the
// same; it now keeps the daemon from starting at all.)
TEST(SubvertReload, stalled_log_and_a_bad_option_line_neither_hang_nor_hold_off_sigterm) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(write_text(user_options, "no-such-setting=1\n"));
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        const int filler = fill_stderr(rig);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(signal_daemon(rig, SIGHUP));
            rig.pump(100);
        }
        EXPECT_TRUE(relays(rig, 1)) << "the loop serves after the reloads";
        EXPECT_TRUE(obeys_sigterm(rig)) << "SIGTERM not obeyed within " << sigterm_wait_ms << " ms";
        ::close(filler);
        rig.daemon.pause_reading(false);
    });
}

// The option file is something that is not a regular file, planted by another user where the
// daemon looks (its HOME, here /tmp): a FIFO held the open for good, a link to /dev/zero kept
// the parser reading at full speed. Both are refused with one line, and the reload goes on.
TEST(SubvertReload, fifo_or_device_as_option_file_is_refused_without_waiting) {
    struct Case {
        const char* what;
        bool fifo;
    } cases[] = {{"FIFO", true}, {"link to /dev/zero", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        run_scenario([&] {
            Rig rig(key);
            ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
            ASSERT_TRUE(sandbox::as_other_user([&] {
                return k.fifo ? ::mkfifo(user_options, 0666) == 0
                              : ::symlink("/dev/zero", user_options) == 0;
            }));
            ASSERT_TRUE(signal_daemon(rig, SIGHUP));
            EXPECT_TRUE(rig.wait_log("reload: nothing changed", reload_wait_ms)) << rig.dump();
            EXPECT_TRUE(rig.wait_log("/tmp/.kiv_modulerc: not a regular file", 100)) << rig.dump();
            EXPECT_TRUE(relays(rig, 2)) << rig.dump();
            EXPECT_TRUE(obeys_sigterm(rig)) << rig.dump();
        });
    }
}

// A comment longer than the parser's buffer, whose tail reads "timeout=3": read in pieces, the
// tail became a setting of its own. The whole line is refused, with its file and number.
TEST(SubvertReload, comment_longer_than_the_line_buffer_sets_nothing) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        ASSERT_TRUE(write_text(user_options, "#" + std::string(1021, 'x') + "timeout=3\n"));
        ASSERT_TRUE(signal_daemon(rig, SIGHUP));
        EXPECT_TRUE(rig.wait_log("reload: nothing changed", reload_wait_ms)) << rig.dump();
        EXPECT_EQ(rig.log_count("/tmp/.kiv_modulerc: line 1 is longer than 1022 characters"), 1)
            << rig.dump();
        EXPECT_TRUE(obeys_sigterm(rig)) << rig.dump();
    });
}

namespace {

// The environment that loads the fault library into the daemon with the given settings.
std::vector<std::string> with_faults(std::vector<std::string> env,
                                     const std::vector<std::string>& faults) {
#ifdef KIV_CROSS_EMULATED
    std::string list = "QEMU_SET_ENV=LD_PRELOAD=" + std::string(KIV_FAULTINJECT_PATH);
    for (const std::string& f : faults)
        list += "," + f;
    env.push_back(list);
#else
    env.push_back(std::string("LD_PRELOAD=") + KIV_FAULTINJECT_PATH);
    env.insert(env.end(), faults.begin(), faults.end());
#endif
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    return env;
}

} // namespace

// The timed wait refused with EPERM on every call, as a system-call filter that predates the
// call answers: the loop fell back only on ENOSYS, and logged the failure on every pass at full
// speed with SIGTERM held back for good. It turns to its timer descriptor with one line.
TEST(SubvertWait, timed_wait_refused_with_eperm_falls_back_with_one_line) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon(
            {}, with_faults(env_settings(key, {"TELPORT=1", "RMSIM=2"}),
                            {"KIV_FAULT_FUNC=epoll_pwait2", "KIV_FAULT_NTH=1", "KIV_FAULT_ALL=1",
                             "KIV_FAULT_ERRNO=" + std::to_string(EPERM)})));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_log("faultinject: epoll_pwait2 call 1", start_wait_ms)) << rig.dump();
        for (unsigned i = 0; i < 5; ++i)
            EXPECT_TRUE(relays(rig, i)) << rig.dump();
        rig.pump(500);
        EXPECT_EQ(rig.log_count("epoll_pwait2 failed: Operation not permitted"), 1)
            << rig.daemon.log().substr(0, 2000);
        EXPECT_EQ(rig.log_count("SYSERROR"), 0) << rig.daemon.log().substr(0, 2000);
        EXPECT_TRUE(obeys_sigterm(rig)) << "SIGTERM not obeyed within " << sigterm_wait_ms << " ms";
    });
}

// Every wait refused, the timed one and the one by milliseconds that the loop falls back on: the
// loop logged the failure on every pass at full speed, for ever. It stops with a line and status
// 1.
TEST(SubvertWait, a_wait_that_keeps_failing_stops_the_daemon_with_status_1) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon(
            {}, with_faults(env_settings(key, {"TELPORT=1", "RMSIM=2"}),
                            {"KIV_FAULT_FUNC=epoll_pwait2+epoll_wait", "KIV_FAULT_NTH=1",
                             "KIV_FAULT_ALL=1", "KIV_FAULT_ERRNO=" + std::to_string(EINVAL)})));
        const int status = rig.daemon.wait_exit(start_wait_ms);
        ASSERT_TRUE(WIFEXITED(status)) << status << rig.dump();
        EXPECT_EQ(WEXITSTATUS(status), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("epoll_pwait2 failed: Invalid argument"), 1) << rig.dump();
        EXPECT_EQ(
            rig.log_count("times in a row (Invalid argument); the loop cannot wait, stopping"), 1)
            << rig.dump();
        EXPECT_LT(rig.log_count("failed"), 6) << rig.dump();
    });
}

namespace {

// What one run of `kiv_module --status` gave.
struct Query {
    int status = -1; // exit status, -1 when it did not end in time
    std::string out;
    std::string err;
};

void drain_into(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// The binary whose query is run: the daemon's, or KIV_TEST_MODULE's as for the rig's daemon.
const char* query_binary() {
    const char* other = std::getenv("KIV_TEST_MODULE");
    return other != nullptr && other[0] != '\0' ? other : KIV_MODULE_PATH;
}

// Runs `kiv_module --status` with the extra environment while the rig serves its peers.
Query run_query(Rig& rig, const std::vector<std::string>& env, int wait_ms = 8000) {
    Query q;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0)
        return q;
    std::vector<std::string> full_env = {"HOME=/tmp"};
    full_env.insert(full_env.end(), env.begin(), env.end());
    const int pid =
        sandbox::spawn(sandbox::command(query_binary(), {"--status"}), full_env, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    int wstatus = 0;
    bool ended = false;
    if (pid > 0) {
        (void)rig.pump_until(wait_ms, [&] {
            drain_into(out[0], q.out);
            drain_into(err[0], q.err);
            ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
            return ended;
        });
        if (!ended) {
            if (pid > 0) ::kill(pid, SIGKILL);
            (void)::waitpid(pid, &wstatus, 0);
        }
    }
    drain_into(out[0], q.out);
    drain_into(err[0], q.err);
    ::close(out[0]);
    ::close(err[0]);
    if (ended && WIFEXITED(wstatus)) q.status = WEXITSTATUS(wstatus);
    return q;
}

// The CPU time the process has used so far, in clock ticks.
long cpu_ticks(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return -1;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    // Fields 3 to 13, then utime and stime.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

int open_fds(int pid) {
    int n = 0;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

int connect_control() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

} // namespace

// The daemon's descriptor limit lowered to the count it holds, then control clients connect:
// accept4 failed with EMFILE, the connection stayed queued and the listener readable, and the
// loop spun at full speed with a line every pass. The listener is let be for a while instead,
// with one line; once descriptors are free again, the waiting clients are served.
TEST(SubvertControl, no_descriptor_left_for_a_client_neither_spins_nor_floods) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        const int pid = rig.daemon.pid();
        const int held = open_fds(pid);
        ASSERT_GT(held, 3);
        rlimit tight{static_cast<rlim_t>(held), static_cast<rlim_t>(held)};
        rlimit saved{};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
        tight.rlim_max = saved.rlim_max;
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
        std::vector<int> waiting;
        for (int i = 0; i < 4; ++i) {
            const int fd = connect_control();
            ASSERT_GE(fd, 0) << std::strerror(errno);
            ASSERT_EQ(::send(fd, "status\n", 7, MSG_NOSIGNAL), 7);
            waiting.push_back(fd);
        }
        const long before = cpu_ticks(pid);
        rig.pump(1500);
        const long used = cpu_ticks(pid) - before;
        // 1.5 s of a core is 150 ticks; a daemon that waits uses next to none.
        EXPECT_LT(used, 40) << "ticks of CPU in 1.5 s";
        EXPECT_EQ(rig.log_count("accept4 failed"), 1) << rig.daemon.log().substr(0, 3000);
        EXPECT_EQ(rig.log_count("SYSERROR"), 0) << rig.daemon.log().substr(0, 3000);

        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0);
        for (const int fd : waiting) {
            std::string answer;
            (void)rig.pump_until(4000, [&] {
                char buf[512];
                const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
                return n == 0;
            });
            EXPECT_EQ(answer.substr(0, 3), "OK\n") << "a waiting client is served: " << answer;
            ::close(fd);
        }
        EXPECT_TRUE(obeys_sigterm(rig));
    });
}

// Clients that connect and leave at once, in a loop: each drew a line at err. They are counted,
// with at most one line for the lot.
TEST(SubvertControl, clients_that_leave_early_are_counted_not_logged_each) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        for (int i = 0; i < 300; ++i) {
            const int fd = connect_control();
            ASSERT_GE(fd, 0);
            ::close(fd);
            if (i % 50 == 0) rig.pump(5);
        }
        rig.pump(300);
        EXPECT_EQ(rig.log_count("clients left before their answer"), 1)
            << rig.daemon.log().substr(0, 3000);
        EXPECT_EQ(rig.log_count("error"), 0) << rig.daemon.log().substr(0, 3000);
        const Query q = run_query(rig, {});
        EXPECT_EQ(q.status, 0) << q.err;
    });
}

// The run directory lies in a directory that another user may write to. That user moves the
// daemon's run directory away, makes its own in its place and listens there: root's query
// printed that user's answer with status 0. The query believes only a socket of root's (or its
// own user's) in a directory that nobody else may write to.
TEST(SubvertControl, query_does_not_believe_another_users_socket) {
    run_scenario([] {
        ASSERT_EQ(::mkdir("/tmp/shared", 0777), 0);
        ASSERT_EQ(::chmod("/tmp/shared", 0777), 0);
        const std::string rundir_env = "KIV_RUNDIR=/tmp/shared/run";
        Rig rig(key);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, env_settings(key, {"TELPORT=1", "RMSIM=2", rundir_env})));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_log("control socket /tmp/shared/run/control", start_wait_ms))
            << rig.dump();
        const Query genuine = run_query(rig, {rundir_env});
        EXPECT_EQ(genuine.status, 0) << genuine.err;

        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t forger = ::fork();
        ASSERT_GE(forger, 0);
        if (forger == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(sandbox::other_uid) != 0 ||
                ::setuid(sandbox::other_uid) != 0)
                ::_exit(1);
            // Open to everyone, so that whoever asks reaches the socket in it.
            if (::rename("/tmp/shared/run", "/tmp/shared/moved") != 0 ||
                ::mkdir("/tmp/shared/run", 0755) != 0 || ::chmod("/tmp/shared/run", 0755) != 0)
                ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/shared/run/control");
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::chmod(addr.sun_path, 0777) != 0 || ::listen(fd, 4) != 0)
                ::_exit(3);
            if (::write(ready[1], "r", 1) != 1) ::_exit(4);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 8000) == 1) {
                const int conn = ::accept(fd, nullptr, nullptr);
                // The request is read first: closed with it unread, the socket would reset.
                char request[64];
                pollfd in{conn, POLLIN, 0};
                if (::poll(&in, 1, 2000) == 1) (void)::recv(conn, request, sizeof request, 0);
                const char forged[] = "OK\nforged answer\n";
                (void)::send(conn, forged, sizeof forged - 1, MSG_NOSIGNAL);
                ::close(conn);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the other user's socket is in place";
        ::close(ready[0]);
        const Query forged = run_query(rig, {rundir_env});
        EXPECT_EQ(forged.status, 4) << forged.out << forged.err;
        EXPECT_EQ(forged.out.find("forged"), std::string::npos) << forged.out;
        EXPECT_NE(forged.err.find("is not believed"), std::string::npos) << forged.err;
        if (forger > 0) ::kill(forger, SIGKILL);
        (void)::waitpid(forger, nullptr, 0);
    });
}

namespace {

// Children of pid (from /proc/<n>/stat).
std::vector<int> children_of(int pid) {
    std::vector<int> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            found.push_back(std::atoi(e->d_name));
    }
    ::closedir(proc);
    return found;
}

// A name server on 127.0.0.1:53 of the sandbox, which the resolver is pointed at: false when it
// cannot be set up. The descriptor is returned in *fd.
bool own_name_server(int* fd) {
    *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    if (!write_text("/tmp/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n"))
        return false;
    // Only this scenario's mount namespace sees it.
    if (::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return sandbox::set_hosts("127.0.0.1 localhost\n");
}

// Answers every query waiting with "no such name".
void answer_no_such_name(int fd) {
    uint8_t query[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n;
    while ((n = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &len)) >=
           12) {
        query[2] |= 0x80; // a response
        query[3] = 0x83;  // recursion available, NXDOMAIN
        (void)::sendto(fd, query, static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&from), len);
        len = sizeof from;
    }
}

} // namespace

// The server's name does not exist: the failure's second line gave errno's text, "Success". It
// gives the resolver's own.
TEST(SubvertLookup, a_name_that_does_not_exist_is_told_in_the_resolvers_words) {
    run_scenario([] {
        int dns = -1;
        ASSERT_TRUE(own_name_server(&dns)) << std::strerror(errno);
        Rig rig(key);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, {"TELPORT=1", "RMSIM=2", "KIV_SVR=bank.invalid",
                                          "KIV_ID=7", std::string("KIV_KEY=") + key}));
        const bool told = rig.pump_until(5000, [&] {
            answer_no_such_name(dns);
            return rig.log_count("dns name error:") > 0;
        });
        EXPECT_TRUE(told) << rig.dump();
        rig.pump(100);
        EXPECT_EQ(rig.log_count("dns name error:Success"), 0) << rig.daemon.log();
        EXPECT_EQ(rig.log_count("dns name error:Unknown host"), 1) << rig.daemon.log();
        ::close(dns);
    });
}

// A lookup helper stopped in the middle of its lookup, then SIGTERM to the daemon: the daemon
// ended and the helper lived on, holding standard error open. It is ended and reaped.
TEST(SubvertLookup, a_stopped_helper_ends_with_the_daemon) {
    run_scenario([] {
        int dns = -1;
        ASSERT_TRUE(own_name_server(&dns)) << std::strerror(errno);
        Rig rig(key);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}));
        ASSERT_TRUE(rig.start_daemon({}, {"TELPORT=1", "RMSIM=2", "KIV_SVR=bank.invalid",
                                          "KIV_ID=7", std::string("KIV_KEY=") + key}));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        std::vector<int> helpers;
        ASSERT_TRUE(rig.pump_until(2000, [&] {
            helpers = children_of(rig.daemon.pid());
            return helpers.size() == 1;
        })) << "one helper out";
        const int helper = helpers[0];
        ASSERT_GT(helper, 1);
        ASSERT_EQ(::kill(helper, SIGSTOP), 0);
        EXPECT_TRUE(obeys_sigterm(rig)) << rig.dump();
        // Reparented to this process (the sandbox's reaper) it would show as a stopped child;
        // reaped by the daemon it is gone.
        const bool gone = rig.pump_until(2000, [&] {
            (void)::waitpid(-1, nullptr, WNOHANG);
            return ::kill(helper, 0) != 0 && errno == ESRCH;
        });
        EXPECT_TRUE(gone) << "helper " << helper << " lives on";
        if (!gone) (void)::kill(helper, SIGKILL);
        ::close(dns);
    });
}

// A lookup helper that hangs (stopped here) holds the one lookup there is: no name could be asked
// again, and a channel waiting for its server would wait for good. The retry 30 s after the try
// kills it and asks again with a new one.
TEST(SubvertLookup, a_hung_helper_is_killed_at_the_retry_and_the_name_asked_again) {
    run_scenario([] {
        int dns = -1;
        ASSERT_TRUE(own_name_server(&dns)) << std::strerror(errno);
        Rig rig(key);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}));
        std::vector<std::string> env = {"TELPORT=1", "RMSIM=2", "KIV_SVR=bank.invalid", "KIV_ID=7",
                                        std::string("KIV_KEY=") + key};
        // The retry period of the daemon's time in 1.5 s.
        constexpr int factor = 20;
        for (const std::string& e : faults::fastclock_env(factor))
            env.push_back(e);
        ASSERT_TRUE(rig.start_daemon({}, env));
        std::vector<int> helpers;
        ASSERT_TRUE(rig.pump_until(start_wait_ms, [&] {
            helpers = children_of(rig.daemon.pid());
            return helpers.size() == 1;
        })) << "one helper out";
        const int hung = helpers[0];
        ASSERT_GT(hung, 1);
        ASSERT_EQ(::kill(hung, SIGSTOP), 0);
        // Three retry periods at the most, on the loaded machine's real time.
        const int bound_ms = 3 * server_retry_ms / factor + 2000;
        const bool replaced = rig.pump_until(bound_ms, [&] {
            answer_no_such_name(dns);
            (void)::waitpid(-1, nullptr, WNOHANG);
            return ::kill(hung, 0) != 0 && errno == ESRCH &&
                   rig.log_count("dns name error:Unknown host") > 0;
        });
        EXPECT_TRUE(replaced) << "helper " << hung << " still out after " << bound_ms << " ms\n"
                              << rig.dump();
        if (::kill(hung, 0) == 0) (void)::kill(hung, SIGKILL);
        EXPECT_TRUE(obeys_sigterm(rig)) << rig.dump();
        ::close(dns);
    });
}

// A SIGHUP while the daemon still reads its settings at start-up (here its first read, KIV_LOG,
// from a store that answers after 150 ms): the signal's default action ended the daemon. It is
// held, and the loop's first pass reloads.
TEST(SubvertReload, sighup_during_start_up_is_held_for_the_loop) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"RMSIM", "2"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"KIV_LOG", "debug"}}));
        rig.store->set_reply_delay_ms(150);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}) && rig.start_daemon({}, {}));
        ASSERT_TRUE(rig.store->wait_requests(1, start_wait_ms));
        ASSERT_TRUE(signal_daemon(rig, SIGHUP));
        EXPECT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        EXPECT_TRUE(rig.wait_log("reload: nothing changed", start_wait_ms)) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());
        EXPECT_TRUE(obeys_sigterm(rig)) << rig.dump();
    });
}
