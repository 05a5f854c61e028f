// The real daemon attacked by another local user (uid 65534) and by an administrator's mistakes:
// option files that would hang a reload, a log that nobody reads, and more of the paths around
// the loop. Each scenario runs the binary in a sandbox of its own; whatever happens, SIGTERM
// must still end the daemon.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "sandbox.h"

using namespace e2e;

namespace {

constexpr const char* key = "subvert-key";
constexpr int start_wait_ms = 5000;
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

// SIGTERM, and whether the daemon ended within sigterm_wait_ms.
bool obeys_sigterm(Rig& rig) {
    if (::kill(rig.daemon.pid(), SIGTERM) != 0) return false;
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
// option file and a stray operand on the command line: the parser's warnings went to the
// blocking stream through stdio, and the daemon hung in that write for good, SIGTERM held back.
TEST(SubvertReload, stalled_log_and_a_bad_option_line_neither_hang_nor_hold_off_sigterm) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(write_text(user_options, "no-such-setting=1\n"));
        ASSERT_TRUE(start_one_channel(rig, {"30"})) << rig.dump();
        const int filler = fill_stderr(rig);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(::kill(rig.daemon.pid(), SIGHUP), 0);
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
            ASSERT_EQ(::kill(rig.daemon.pid(), SIGHUP), 0);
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
        ASSERT_EQ(::kill(rig.daemon.pid(), SIGHUP), 0);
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
