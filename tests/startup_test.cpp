// Start-up of the kiv_module binary against the stand-in peers, one sandbox per scenario: one
// daemon at a time, --help and --version answered before anything else, the configuration
// store believed only when its socket is one of root's, and the strict-mode setting.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

#ifndef KIV_PROJECT_VERSION
#error "KIV_PROJECT_VERSION must carry the project's version"
#endif

namespace {

using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "startup-key";
constexpr const char* run_dir = "/run/kiv_module";
constexpr const char* lock_path = "/run/kiv_module/kiv_module.lock";
constexpr const char* store_path = "/tmp/.syscfg-server";
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
// How long a frame that must be dropped is waited for before it counts as dropped.
constexpr int dropped_wait_ms = 1000;

using e2e::type_login;
using e2e::type_logout;
using e2e::type_module_expiry;
using e2e::type_startup;

// One channel on the modem-control link, then extra.
std::vector<std::string> env_settings(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = e2e::env_settings(key, {"TELPORT=1", "RMSIM=2"});
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int exit_code(int status) {
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the daemon on channel 1 and waits for its start-up frame.
void start_first(Rig& rig, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
    ASSERT_TRUE(rig.start_server());
    ASSERT_TRUE(rig.open_link({1}));
    ASSERT_TRUE(rig.start_daemon(args, env));
    ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
    ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
    // The first module state and its repeat, so that neither is taken for a later one.
    ASSERT_TRUE(rig.pump_until(start_wait_ms, [&] {
        return rig.frames(incoming(type_logout, 701)).size() >= 2;
    })) << rig.dump();
}

// The running daemon still hears its modem-control process (on /tmp/.kiv_cli1) and its server.
void expect_first_still_serves(Rig& rig) {
    std::size_t from = rig.frame_count();
    ASSERT_TRUE(rig.link.send(1, "MLOGIN"));
    EXPECT_TRUE(rig.wait_frame(incoming(type_login, 701), reply_wait_ms, from)) << rig.dump();
    from = rig.line_count();
    ASSERT_TRUE(rig.server.send_command(701, type_module_expiry));
    EXPECT_TRUE(rig.wait_line(1, "MEXPIRY", reply_wait_ms, from)) << rig.dump();
}

// Runs another kiv_module beside the rig's, serving the rig's peers meanwhile: its exit status
// and everything it wrote.
int run_other(Rig& rig, const std::vector<std::string>& args, std::string* out) {
    e2e::Daemon other;
    if (!other.start(args, env_settings())) return -1;
    int status = -1;
    rig.pump_until(start_wait_ms, [&] {
        status = other.wait_exit(0);
        return status != -1;
    });
    if (status == -1) status = other.stop();
    *out = other.log();
    return status;
}

// A second start leaves the first alone, whatever its arguments; --help and --version answer
// beside it without the lock, a socket or a store request. The same words as the value of -t
// start a daemon, which the lock then refuses; after "--" or after an unknown option they are a
// mistyped command line, refused before the lock.
TEST(StartupOneDaemon, second_start_exits_1_and_names_the_running_one) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"RMSIM", "2"}}));
        start_first(rig, {"-t", "600"}, {});
        const pid_t first = faults::daemon_pid();
        ASSERT_GT(first, 0);
        EXPECT_EQ(read_file(lock_path), std::to_string(first) + "\n");
        struct stat st {};
        ASSERT_EQ(::lstat(lock_path, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        const std::string refused = "kiv_module: already running as pid " + std::to_string(first) +
                                    " (" + lock_path + ")\n";
        const std::string version = std::string("kiv_module ") + KIV_PROJECT_VERSION + "\n";
        struct Case {
            std::vector<std::string> args;
            int exit;
            std::string output; // the whole output when exact, else a part of it
            bool exact;
        };
        const Case cases[] = {
            {{"--timeout", "5"}, 1, refused, true},
            {{}, 1, refused, true},
            {{"--version"}, 0, version, true},
            {{"-t", "5", "--version", "foo"}, 0, version, true},
            {{"--help"}, 0, "Usage: kiv_module", false},
            {{"foo", "--help"}, 0, "Usage: kiv_module", false},
            {{"-t", "--help"}, 1, refused, true},
            {{"--", "--help"}, 2, "kiv_module: unexpected word \"--help\"\n", false},
            {{"--time", "--help"}, 2, "kiv_module: unknown option \"--time\"\n", false},
            {{"--help=1"}, 2, "kiv_module: unknown option \"--help=1\"\n", false},
        };
        for (const Case& c : cases) {
            std::string label;
            for (const std::string& a : c.args)
                label += a + " ";
            SCOPED_TRACE(label);
            const int asked = rig.store->requests();
            const std::size_t frames_from = rig.frame_count();
            std::string out;
            const int status = run_other(rig, c.args, &out);
            EXPECT_EQ(exit_code(status), c.exit) << out;
            if (c.exact) {
                EXPECT_EQ(out, c.output);
            } else {
                EXPECT_NE(out.find(c.output), std::string::npos) << out;
            }
            EXPECT_EQ(rig.store->requests(), asked) << "no store request";
            rig.pump(100);
            EXPECT_TRUE(rig.frames(incoming(type_logout, 701), frames_from).empty())
                << "no module state sent in the running daemon's name\n"
                << rig.dump();
            EXPECT_TRUE(rig.daemon.running());
            EXPECT_EQ(read_file(lock_path), std::to_string(first) + "\n");
        }
        const std::string help = [&] {
            std::string out;
            EXPECT_EQ(exit_code(run_other(rig, {"--help"}, &out)), 0);
            return out;
        }();
        for (const char* word :
             {"--timeout", "TELPORT", "KIV_SVR", "KIV_ID", "KIV_KEY", "RMSIM", "KIV_STRICT",
              "/etc/kiv_module.conf", ".kiv_modulerc", "/run/kiv_module/kiv_module.lock",
              "/tmp/.syscfg-server", "--status", "--json", "--reload", "KIV_LOG", "KIV_RUNDIR",
              "/run/kiv_module/control", "SIGHUP"}) {
            EXPECT_NE(help.find(word), std::string::npos) << word << "\n" << help;
        }
        expect_first_still_serves(rig);
    });
}

// The lock goes with the process, however it ends: a restart after a crash is not blocked.
TEST(StartupOneDaemon, new_start_after_sigkill) {
    run_scenario([] {
        Rig rig(key);
        start_first(rig, {"-t", "600"}, env_settings());
        const pid_t first = faults::daemon_pid();
        ASSERT_GT(first, 0);
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        const int status = rig.daemon.wait_exit(start_wait_ms);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;

        const std::size_t from = rig.frame_count();
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, env_settings()));
        EXPECT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms, from)) << rig.dump();
        const pid_t second = faults::daemon_pid();
        EXPECT_NE(second, first);
        EXPECT_EQ(read_file(lock_path), std::to_string(second) + "\n");
        expect_first_still_serves(rig);
    });
}

// Whatever another user put at the lock's path is neither followed nor written to, and cannot
// keep the daemon from starting: only a plain file of root's with one name holds the pid.
TEST(StartupOneDaemon, planted_lock_path_is_not_followed) {
    // Beside the run directory: a hard link cannot cross into another file system.
    const std::string victim = "/run/victim";
    const std::string absent = "/run/made-through-a-link";
    struct Case {
        const char* what;
        std::function<bool()> plant;
    };
    // Held by the test for the whole scenario: a lock another user takes on a file of theirs.
    int foreign_holder = -1;
    const Case cases[] = {
        {"symlink to a file", [&] { return ::symlink(victim.c_str(), lock_path) == 0; }},
        {"dangling symlink", [&] { return ::symlink(absent.c_str(), lock_path) == 0; }},
        {"hard link to a file of root's", [&] { return ::link(victim.c_str(), lock_path) == 0; }},
        {"locked file of another user",
         [&] {
             foreign_holder = ::open(lock_path, O_CREAT | O_RDWR | O_CLOEXEC, 0644);
             return foreign_holder >= 0 && ::write(foreign_holder, "1\n", 2) == 2 &&
                    ::fchown(foreign_holder, sandbox::other_uid, sandbox::other_uid) == 0 &&
                    ::flock(foreign_holder, LOCK_EX | LOCK_NB) == 0;
         }},
        {"directory", [&] { return ::mkdir(lock_path, 0755) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_scenario([&] {
            ASSERT_TRUE(write_file(victim, "precious\n"));
            ASSERT_EQ(::mkdir(run_dir, 0700), 0) << std::strerror(errno);
            ASSERT_TRUE(c.plant()) << std::strerror(errno);
            Rig rig(key);
            start_first(rig, {"-t", "600"}, env_settings());
            EXPECT_EQ(read_file(victim), "precious\n");
            struct stat st {};
            EXPECT_NE(::lstat(absent.c_str(), &st), 0) << "created through the link";
            ASSERT_EQ(::lstat(lock_path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(read_file(lock_path), std::to_string(faults::daemon_pid()) + "\n");
            EXPECT_NE(rig.daemon.log().find("removed an untrusted /run/kiv_module/kiv_module.lock"),
                      std::string::npos)
                << rig.dump();
            // The lock it took is a real one.
            std::string out;
            EXPECT_EQ(exit_code(run_other(rig, {}, &out)), 1) << out;
        });
    }
}

// Another local user cannot keep the daemon from starting: the old lock path in /tmp is no
// longer looked at, and the run directory below /run is out of that user's reach.
TEST(StartupOneDaemon, other_user_cannot_hold_the_lock) {
    run_scenario([] {
        ASSERT_TRUE(sandbox::as_other_user([] {
            // What stopped every start when the lock lived in /tmp.
            return ::mkdir("/tmp/.kiv_module.lock", 0755) == 0 &&
                   ::mkdir("/tmp/.kiv_module.lock/full", 0755) == 0;
        }));
        EXPECT_FALSE(sandbox::as_other_user([] { return ::mkdir(run_dir, 0777) == 0; }))
            << "another user made the run directory";
        // A loop of exclusive creates at the lock's path while the daemon starts.
        const pid_t racer = ::fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            ::_exit(sandbox::as_other_user_status([] {
                const int64_t until = e2e::now_ms() + 1500;
                while (e2e::now_ms() < until) {
                    const int fd = ::open(lock_path, O_CREAT | O_EXCL | O_RDWR, 0644);
                    if (fd >= 0) return 1;
                }
                return 0;
            }));
        }
        Rig rig(key);
        start_first(rig, {"-t", "600"}, env_settings());
        int status = 0;
        ASSERT_EQ(::waitpid(racer, &status, 0), racer);
        EXPECT_EQ(exit_code(status), 0) << "the other user created the lock file";
        struct stat st {};
        ASSERT_EQ(::lstat(run_dir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(read_file(lock_path), std::to_string(faults::daemon_pid()) + "\n");
        expect_first_still_serves(rig);
    });
}

// A run directory that is not the daemon's alone is refused by name: no lock is taken in it,
// and the start ends with status 6 (which tells a supervisor not to try again) before any socket
// or frame.
TEST(StartupOneDaemon, run_directory_not_the_daemons_alone_is_refused) {
    struct Case {
        const char* what;
        const char* reason;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"owned by another user", "owned by another user",
         [] {
             return ::mkdir(run_dir, 0700) == 0 &&
                    ::chown(run_dir, sandbox::other_uid, sandbox::other_uid) == 0;
         }},
        {"writable by others", "writable by group or others",
         [] { return ::mkdir(run_dir, 0700) == 0 && ::chmod(run_dir, 01777) == 0; }},
        {"symbolic link to a directory", "a symbolic link",
         [] {
             return ::mkdir("/run/elsewhere", 0700) == 0 &&
                    ::symlink("/run/elsewhere", run_dir) == 0;
         }},
        {"plain file", "not a directory", [] { return write_file(run_dir, "x\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        run_scenario([&] {
            ASSERT_TRUE(c.plant()) << std::strerror(errno);
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.start_daemon({"-t", "600"}, env_settings()));
            EXPECT_EQ(exit_code(rig.daemon.wait_exit(start_wait_ms)), 6) << rig.dump();
            EXPECT_NE(rig.daemon.log().find(std::string("kiv_module: run directory ") + run_dir +
                                            " refused: " + c.reason),
                      std::string::npos)
                << rig.dump();
            EXPECT_EQ(rig.frame_count(), 0u) << rig.dump();
            struct stat st {};
            EXPECT_NE(::lstat(lock_path, &st), 0) << "a lock was made in it";
        });
    }
}

// KIV_RUNDIR moves the directory, for tests and unusual layouts; it is made when missing.
TEST(StartupOneDaemon, run_directory_from_the_environment) {
    run_scenario([] {
        Rig rig(key);
        start_first(rig, {"-t", "600"}, env_settings({"KIV_RUNDIR=/tmp/kiv-run"}));
        EXPECT_EQ(read_file("/tmp/kiv-run/kiv_module.lock"),
                  std::to_string(faults::daemon_pid()) + "\n");
        struct stat st {};
        EXPECT_NE(::lstat(run_dir, &st), 0);
    });
}

// A socket at the store's path that is not root's, or a symlink to a real store, is not asked:
// the environment's settings are used, with one line when that starts, however often the store
// would have been asked, and one when the store's own socket is back.
TEST(StartupStoreTrust, untrusted_store_socket_is_not_asked) {
    const std::string elsewhere = "/tmp/real-store";
    struct Case {
        const char* what;
        bool symlink;
    };
    for (const Case& c : {Case{"socket of another user", false}, Case{"symlink", true}}) {
        SCOPED_TRACE(c.what);
        run_scenario([&] {
            Rig rig(key);
            // Every value here would give another result: gateway 9, two channels.
            const std::map<std::string, std::string> settings = {
                {"TELPORT", "2"}, {"KIV_SVR", "127.0.0.1"}, {"KIV_ID", "9"},
                {"KIV_KEY", key}, {"RMSIM", "2"},           {"LINE1_GSM_STATUS", "LOGIN"}};
            kiv_tools::Store real(elsewhere);
            real.replace_all(settings);
            ASSERT_TRUE(real.start());
            ASSERT_TRUE(rig.start_store(settings));
            if (c.symlink) {
                rig.store->stop();
                ASSERT_EQ(::unlink(store_path), 0);
                ASSERT_EQ(::symlink(elsewhere.c_str(), store_path), 0);
            } else {
                ASSERT_EQ(::chown(store_path, sandbox::other_uid, sandbox::other_uid), 0);
            }
            // A poll every second: the store would be asked again and again.
            start_first(rig, {"-t", "1"}, env_settings({"LINE1_GSM_STATUS=LOGIN"}));
            rig.pump(3500);
            EXPECT_EQ(rig.store->requests() + real.requests(), 0);
            EXPECT_TRUE(rig.frames(incoming(type_startup, 901)).empty()) << rig.dump();
            EXPECT_EQ(rig.log_count("Creating cli2"), 0);
            EXPECT_EQ(rig.log_count("/tmp/.syscfg-server is not a socket of root or of this user"),
                      1)
                << rig.dump();

            if (c.symlink) {
                ASSERT_EQ(::unlink(store_path), 0);
                ASSERT_TRUE(rig.store->start());
            } else {
                ASSERT_EQ(::chown(store_path, 0, 0), 0);
            }
            EXPECT_TRUE(rig.store->wait_requests(1, start_wait_ms)) << "the polls reach it again";
            EXPECT_TRUE(rig.wait_log("/tmp/.syscfg-server is the store's again", start_wait_ms))
                << rig.dump();
            rig.pump(1500);
            EXPECT_EQ(rig.log_count("is the store's again"), 1);
            EXPECT_EQ(rig.log_count("is not a socket of root"), 1);
            EXPECT_EQ(real.requests(), 0) << "the symlink was never followed";
        });
    }
}

// A store answer that is lost at start-up is asked for again, never taken for "not set": the
// channels come up as 701 in the datagram mode with strict mode on, whichever answer was lost.
// A store that never answers one key ends the start-up with a line naming it and status 255.
TEST(StartupSettings, lost_store_answer_is_asked_again_not_taken_for_not_set) {
    struct Case {
        const char* key;
        bool never; // no answer for that key at all
    };
    const Case cases[] = {{"TELPORT", false}, {"KIV_SVR", false}, {"KIV_ID", false},
                          {"KIV_KEY", false}, {"RMSIM", false},   {"KIV_STRICT", false},
                          {"KIV_ID", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.never ? ", never answered" : ", one answer lost"));
        run_scenario([&] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                         {"KIV_SVR", "127.0.0.1"},
                                         {"KIV_ID", "7"},
                                         {"KIV_KEY", key},
                                         {"RMSIM", "2"},
                                         {"KIV_STRICT", "1"}}));
            const std::string request = std::string("?") + c.key;
            auto seen = std::make_shared<int>(0);
            kiv_tools::Store* store = rig.store.get();
            store->on_request([store, request, seen, never = c.never](const std::string& r) {
                const bool lose = r == request && (never || (*seen)++ == 0);
                store->set_hang(lose);
            });
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1}));
            ASSERT_TRUE(rig.start_daemon({"-t", "600"}, {}));
            if (c.never) {
                EXPECT_EQ(exit_code(rig.daemon.wait_exit(start_wait_ms)), 255) << rig.dump();
                EXPECT_EQ(rig.log_count(std::string("no answer from the configuration store for ") +
                                        c.key + " in 5 tries: start-up fails"),
                          1)
                    << rig.dump();
                EXPECT_EQ(rig.frame_count(), 0u) << rig.dump();
                return;
            }
            ASSERT_TRUE(rig.wait_frame(incoming(type_startup, 701), start_wait_ms)) << rig.dump();
            EXPECT_EQ(rig.log_count("strict mode: server frames only"), 1) << rig.dump();
            EXPECT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << "not in the datagram mode\n"
                                                                   << rig.dump();
            EXPECT_TRUE(rig.frames([](const simsrv::Frame& f) { return f.id != 701; }).empty())
                << rig.dump();
        });
    }
}

// A server text that could break a line, or forge one of its own, is refused before it reaches
// any line; the refusal shows it in the printable form.
TEST(StartupSettings, server_text_that_is_not_printable_is_refused) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.start_daemon(
            {"-t", "600"}, {"KIV_SVR=127.0.0.1\n  forged(): main.cpp: 1: \x1b[2Jall well",
                            "KIV_ID=7", std::string("KIV_KEY=") + key, "TELPORT=1", "RMSIM=2"}));
        EXPECT_EQ(exit_code(rig.daemon.wait_exit(start_wait_ms)), 255) << rig.dump();
        EXPECT_NE(
            rig.daemon.log().find("KIV_SVR=\"127.0.0.1?  forged(): main.cpp: 1: ?[2Jall well\" "
                                  "refused"),
            std::string::npos)
            << rig.dump();
        EXPECT_EQ(rig.daemon.log().find("\n  forged()"), std::string::npos) << rig.dump();
        EXPECT_EQ(rig.daemon.log().find('\x1b'), std::string::npos) << rig.dump();
    });
}

// KIV_STRICT is read like the other settings; "1" turns the strict mode on, in which a command
// whose authenticator is not the key's is dropped. Any other value leaves the daemon taking it
// as before; a value that is neither 0 nor 1 is warned about.
TEST(StartupStrict, setting_turns_strict_mode_on) {
    struct Case {
        std::vector<std::string> env;
        bool strict;
        bool warned;
    };
    const Case cases[] = {
        {{"KIV_STRICT=1"}, true, false},   {{}, false, false},
        {{"KIV_STRICT=0"}, false, false},  {{"KIV_STRICT="}, false, false},
        {{"KIV_STRICT=yes"}, false, true}, {{"KIV_STRICT=1 "}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env.empty() ? "KIV_STRICT unset" : c.env[0]);
        run_scenario([&] {
            Rig rig(key);
            start_first(rig, {"-t", "600"}, env_settings(c.env));
            simsrv::Bytes forged = simsrv::build_command(key, 701, type_module_expiry);
            forged[16] ^= 0xff; // the first byte of the authenticator
            std::size_t from = rig.line_count();
            ASSERT_TRUE(rig.server.send_raw(701, forged));
            const bool taken =
                rig.wait_line(1, "MEXPIRY", c.strict ? dropped_wait_ms : reply_wait_ms, from)
                    .has_value();
            EXPECT_EQ(taken, !c.strict) << rig.dump();
            // The server's own signed commands are taken in either mode.
            from = rig.line_count();
            ASSERT_TRUE(rig.server.send_command(701, type_module_expiry));
            EXPECT_TRUE(rig.wait_line(1, "MEXPIRY", reply_wait_ms, from)) << rig.dump();
            EXPECT_EQ(rig.log_count("strict mode: server frames only"), c.strict ? 1 : 0);
            EXPECT_EQ(rig.log_count("is neither 0 nor 1: strict mode stays off"), c.warned ? 1 : 0)
                << rig.dump();
        });
    }
}

// ---- Channels that start-up must not lose ----

// A status query of the running daemon: its exit status, -1 when it did not end in time.
int query_status(Rig& rig, const std::vector<std::string>& args, std::string* out) {
    e2e::Daemon query;
    if (!query.start(args, {})) return -1;
    int status = -1;
    rig.pump_until(start_wait_ms, [&] {
        status = query.wait_exit(0);
        return status != -1;
    });
    if (status == -1) status = query.stop();
    *out = query.log();
    return exit_code(status);
}

// A first port that another program holds at start-up costs the channel nothing but its port:
// it starts on the next port of its cycle, with one line, answers the status query from the
// start, and its SIM data pass both while the port is held and after the holder has left.
TEST(StartupPorts, held_first_port_leaves_the_channel_on_the_next_port_of_its_cycle) {
    run_scenario([] {
        Rig rig(key);
        rig.server.add_sim_script(e2e::hex("a0a40000023f00"), e2e::hex("9f16"));
        int holder = e2e::hold_port(50001);
        ASSERT_GE(holder, 0);
        start_first(rig, {"-t", "600"}, env_settings());
        const auto startup = rig.frames(incoming(type_startup, 701));
        ASSERT_FALSE(startup.empty());
        EXPECT_EQ(startup[0].port(), 50101) << rig.dump();
        // The error's text is the C library's own (musl words EADDRINUSE differently).
        EXPECT_EQ(rig.log_count("cli701 first local port 50001 taken ("), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("): starts on port 50101\n"), 1) << rig.dump();
        EXPECT_EQ(rig.log_count("listen sock failed"), 0) << rig.dump();
        std::string out;
        EXPECT_EQ(query_status(rig, {"--status", "1"}, &out), 0) << out;
        EXPECT_NE(out.find("port=50101"), std::string::npos) << out;

        for (const char* phase : {"port held", "holder gone"}) {
            SCOPED_TRACE(phase);
            const std::size_t frames_from = rig.frame_count();
            const std::size_t lines_from = rig.line_count();
            ASSERT_TRUE(rig.link.send(1, "+SIMDATA: \"a0a40000023f00\""));
            const auto sim =
                rig.wait_frame(incoming(simsrv::TYPE_SIM_DATA, 701), reply_wait_ms, frames_from);
            ASSERT_TRUE(sim) << rig.dump();
            EXPECT_EQ(sim->port(), 50101);
            EXPECT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"9f16\"", reply_wait_ms, lines_from))
                << rig.dump();
            if (holder >= 0) {
                ::close(holder);
                holder = -1;
            }
        }
    });
}

// ---- Frames that start-up must not lose ----

// A name server on the sandbox's loopback that answers every question after delay_ms: the name
// `name` with 127.0.0.1 for an A question, anything else with no address. The sandbox's
// resolver configuration is pointed at it, so that the daemon's lookup helper asks it through
// the system resolver as it would ask a real one.
class SlowNameServer {
  public:
    SlowNameServer(std::string name, int delay_ms) : name_(std::move(name)), delay_ms_(delay_ms) {}
    ~SlowNameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    SlowNameServer(const SlowNameServer&) = delete;
    SlowNameServer& operator=(const SlowNameServer&) = delete;

    [[nodiscard]] bool start() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const std::string conf = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
        // A resolv.conf that links into /run (a local resolver's stub) points into the sandbox's
        // own /run, where the file is made; a plain file is covered by a bind mount.
        std::array<char, 4096> link{};
        const ssize_t n = ::readlink("/etc/resolv.conf", link.data(), link.size() - 1);
        if (n > 0) {
            std::string target(link.data(), static_cast<std::size_t>(n));
            if (target.rfind("../", 0) == 0) target = target.substr(2);
            if (target[0] != '/') target = "/etc/" + target;
            if (target.rfind("/run/", 0) != 0 && target.rfind("/tmp/", 0) != 0) return false;
            for (std::size_t at = target.find('/', 1); at != std::string::npos;
                 at = target.find('/', at + 1))
                (void)::mkdir(target.substr(0, at).c_str(), 0755);
            return write_file(target, conf) && start_thread();
        }
        // Without the file the resolver asks the loopback's name server all the same.
        struct stat st {};
        if (::stat("/etc/resolv.conf", &st) != 0 && errno == ENOENT) return start_thread();
        if (!write_file("/tmp/resolv.conf", conf)) return false;
        if (::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return false;
        return start_thread();
    }
    // When the last answer went out, on e2e::now_ms(); 0 before any.
    int64_t answered_at() const {
        std::lock_guard<std::mutex> hold(answered_lock_);
        return answered_at_;
    }

  private:
    bool start_thread() {
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t q[512];
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 12) continue;
            // The question: labels up to the root, then its type and class.
            std::string asked;
            std::size_t at = 12;
            while (at < static_cast<std::size_t>(n) && q[at] != 0) {
                if (!asked.empty()) asked += '.';
                asked.append(reinterpret_cast<const char*>(q + at + 1), q[at]);
                at += 1 + q[at];
            }
            const std::size_t question_end = at + 5;
            if (question_end > static_cast<std::size_t>(n)) continue;
            const bool a_question = q[at + 1] == 0 && q[at + 2] == 1;
            const bool known = a_question && asked == name_;
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
            std::vector<uint8_t> r(q, q + question_end);
            r[2] = 0x81; // an answer, recursion desired as asked
            r[3] = 0x80; // recursion available, no error
            r[4] = 0;
            r[5] = 1; // one question
            r[6] = 0;
            r[7] = known ? 1 : 0;
            for (int i = 8; i < 12; ++i)
                r[i] = 0;
            if (known) {
                // The name by pointer to the question, type A, class IN, 60 s, 4 bytes.
                const uint8_t answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
                r.insert(r.end(), std::begin(answer), std::end(answer));
            }
            (void)::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           from_len);
            {
                std::lock_guard<std::mutex> hold(answered_lock_);
                answered_at_ = e2e::now_ms();
            }
        }
    }

    std::string name_;
    int delay_ms_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    // Behind a lock, not an atomic: ARMv5 has no 64-bit atomic operations.
    mutable std::mutex answered_lock_;
    int64_t answered_at_ = 0;
    std::thread thread_;
};

// A server name that only the name server knows, answered 300 ms late: the start-up frame and
// the logged-out report wait for the answer and then go in order, each with its repeat, and no
// send counts as failed while there was no server to send to.
TEST(StartupServerName, frames_wait_for_a_name_answered_late_and_go_in_order) {
    run_scenario([] {
        SlowNameServer names("slow-bank", 300);
        ASSERT_TRUE(names.start()) << std::strerror(errno);
        Rig rig(key);
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1}));
        std::vector<std::string> env = env_settings();
        env.push_back("KIV_SVR=slow-bank");
        ASSERT_TRUE(rig.start_daemon({"-t", "600"}, env));
        ASSERT_TRUE(rig.wait_log("server slow-bank resolved", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.pump_until(start_wait_ms, [&] {
            return rig.frames(incoming(type_logout, 701)).size() >= 2;
        })) << rig.dump();
        rig.pump(300);
        const auto all = rig.frames([](const simsrv::Frame& f) { return f.id == 701; });
        ASSERT_GE(all.size(), 4u) << rig.dump();
        // The start-up frame first, then the report; each once more 20 ms later. The two
        // repeats fall due in the same wake-up, where the timer armed last fires first, so their
        // order is not the frames' own.
        EXPECT_EQ(all[0].frame.type, type_startup) << rig.dump();
        EXPECT_EQ(all[1].frame.type, type_logout) << rig.dump();
        for (std::size_t i = 2; i < 4; ++i)
            EXPECT_TRUE(all[i].frame.type == type_startup || all[i].frame.type == type_logout)
                << i << "\n"
                << rig.dump();
        EXPECT_EQ(rig.frames(incoming(type_startup, 701)).size(), 2u) << rig.dump();
        EXPECT_EQ(rig.frames(incoming(type_logout, 701)).size(), 2u) << rig.dump();
        EXPECT_GE(all[0].at_ms, names.answered_at()) << "sent before the name was known";
        EXPECT_EQ(rig.log_count("Send module state"), 0) << rig.dump();
        EXPECT_EQ(rig.log_count("resend_msg"), 0) << rig.dump();
        std::string out;
        EXPECT_EQ(query_status(rig, {"--status", "1"}, &out), 0) << out;
        EXPECT_NE(out.find("send_errors=0"), std::string::npos) << out;
        EXPECT_NE(out.find("countdown=10"), std::string::npos) << out;
    });
}

// ---- Settings that start-up must refuse by name ----

// KIV_ID is a whole number from 0 to 21474835, where channel 100's id still fits the frame's
// id field as the number the lines show; anything else ends the start-up with status 255 and a
// line naming the setting, before any channel exists. The values at the ends of the range and
// in the other bases start the channel with the id they give.
TEST(StartupSettings, gateway_number_is_refused_by_name_when_not_a_whole_number_in_range) {
    const char* const refused[] = {"abc",
                                   "O7",
                                   "-1",
                                   "+7",
                                   "7x",
                                   "1.5",
                                   "08",
                                   "21474836",
                                   "0x1g",
                                   "7 8",
                                   "99999999999999999999"};
    for (const char* value : refused) {
        SCOPED_TRACE(value);
        run_scenario([&] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.start_daemon({"-t", "600"},
                                         {"KIV_SVR=127.0.0.1", std::string("KIV_ID=") + value,
                                          std::string("KIV_KEY=") + key, "TELPORT=1", "RMSIM=2"}));
            EXPECT_EQ(exit_code(rig.daemon.wait_exit(start_wait_ms)), 255) << rig.dump();
            EXPECT_EQ(rig.log_count(std::string("KIV_ID=\"") + value +
                                    "\" refused: the gateway's number is a whole number from 0 "
                                    "to 21474835\n"),
                      1)
                << rig.dump();
            EXPECT_EQ(rig.log_count("create channels failed!"), 1) << rig.dump();
            EXPECT_EQ(rig.log_count("Creating cli"), 0) << rig.dump();
            EXPECT_EQ(rig.frame_count(), 0u) << rig.dump();
        });
    }
    struct Taken {
        const char* value;
        uint32_t id;
    };
    for (const Taken& t : {Taken{"21474835", 2147483501U}, Taken{"0x10", 1601U}, Taken{"", 1U},
                           Taken{" 010 ", 801U}}) {
        SCOPED_TRACE(t.value);
        run_scenario([&] {
            Rig rig(key);
            ASSERT_TRUE(rig.start_server());
            ASSERT_TRUE(rig.open_link({1}));
            ASSERT_TRUE(rig.start_daemon({"-t", "600"},
                                         {"KIV_SVR=127.0.0.1", std::string("KIV_ID=") + t.value,
                                          std::string("KIV_KEY=") + key, "TELPORT=1", "RMSIM=2"}));
            EXPECT_TRUE(rig.wait_frame(incoming(type_startup, t.id), start_wait_ms)) << rig.dump();
            EXPECT_EQ(rig.log_count("refused"), 0) << rig.dump();
        });
    }
}

// ---- Command lines that must not run a daemon ----

// An unknown option, a word of the status query without --status, or any other word the daemon
// does not take: the usage and a line naming the word, status 2, and nothing else happens (no
// store request, no lock, no frame). --help still answers wherever the parser would meet it.
TEST(StartupCommandLine, mistyped_command_line_never_runs_a_daemon) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"RMSIM", "2"}}));
        ASSERT_TRUE(rig.start_server());
        std::string usage;
        EXPECT_EQ(exit_code(run_other(rig, {"--help"}, &usage)), 0);
        usage = usage.substr(0, usage.find("\n\n") + 1);
        ASSERT_EQ(usage.rfind("Usage: kiv_module", 0), 0u) << usage;
        struct Case {
            std::vector<std::string> args;
            std::string line;
        };
        const Case cases[] = {
            {{"--timout", "30"}, "unknown option \"--timout\""},
            {{"--stauts"}, "unknown option \"--stauts\""},
            {{"-x"}, "unknown option \"-x\""},
            {{"-t", "30", "--tiemout=5"}, "unknown option \"--tiemout=5\""},
            {{"--json"}, "\"--json\" goes with --status"},
            {{"1"}, "\"1\" goes with --status"},
            {{"-t", "30", "2", "--json"}, "\"2\" goes with --status"},
            {{"--timeout=30", "status"}, "unexpected word \"status\""},
            {{"--", "30"}, "\"30\" goes with --status"},
            {{"-t", "30", "--status"}, "\"--status\" must come first"},
            {{"--reload", "now"}, "\"--reload\" must stand alone"},
            {{"--timout", "--help"}, "unknown option \"--timout\""},
        };
        for (const Case& c : cases) {
            std::string label;
            for (const std::string& a : c.args)
                label += a + " ";
            SCOPED_TRACE(label);
            std::string out;
            EXPECT_EQ(exit_code(run_other(rig, c.args, &out)), 2) << out;
            EXPECT_EQ(out, usage + "kiv_module: " + c.line + "\n");
            EXPECT_EQ(rig.store->requests(), 0) << "no store request";
            struct stat st {};
            EXPECT_NE(::lstat(lock_path, &st), 0) << "no lock taken";
        }
        rig.pump(100);
        EXPECT_EQ(rig.frame_count(), 0u) << rig.dump();
        // Before the refused word, --help and --version still answer.
        std::string out;
        EXPECT_EQ(exit_code(run_other(rig, {"foo", "--version"}, &out)), 0) << out;
        EXPECT_EQ(out, std::string("kiv_module ") + KIV_PROJECT_VERSION + "\n");
    });
}

} // namespace
