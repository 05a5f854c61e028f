// End-to-end checks of the daemon binary: it runs inside this test's sandbox, with its settings
// in the environment (no configuration store is running, so the environment stands in).
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_fixture.h"

namespace {

using Settings = std::map<std::string, std::string>;

#ifndef KIV_MODULE_EMULATOR
#define KIV_MODULE_EMULATOR ""
#endif

// The emulator command (words joined by '|') that a cross-built daemon needs, or nothing.
std::vector<std::string> emulator_words() {
    std::vector<std::string> words;
    std::string all = KIV_MODULE_EMULATOR;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('|', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) words.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// A started daemon with its standard error (and output) on a pipe. Killed by its id, if still
// running, when the object goes.
class Daemon {
  public:
    Daemon(const std::vector<std::string>& args, const Settings& settings) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::clearenv();
            ::setenv("HOME", "/tmp", 1);
            for (const auto& [name, value] : settings)
                ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> words = emulator_words();
            words.push_back(KIV_MODULE_PATH);
            words.insert(words.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (std::string& w : words)
                argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_fd_ = fds[0];
    }
    ~Daemon() {
        stop();
        if (out_fd_ >= 0) ::close(out_fd_);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Reads output until needle shows up, the pipe ends, or wait_ms pass: whether it showed.
    bool wait_for(const std::string& needle, int wait_ms = 5000) {
        for (int waited = 0; output_.find(needle) == std::string::npos; waited += 10) {
            if (waited >= wait_ms || !read_some(10))
                return output_.find(needle) != std::string::npos;
        }
        return true;
    }
    // Reads until the process ends (bounded) and returns its wait status, or -1.
    int wait_exit(int wait_ms = 5000) {
        for (int waited = 0; waited < wait_ms; waited += 10) {
            int status;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                while (read_some(0)) {
                }
                return status;
            }
            // After the end of the pipe only the exit is left to wait for.
            if (!read_some(10)) ::poll(nullptr, 0, 10);
        }
        return -1;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        while (read_some(0)) {
        }
    }
    const std::string& output() const { return output_; }

  private:
    // False at the end of the pipe.
    bool read_some(int wait_ms) {
        if (out_fd_ < 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) return wait_ms > 0;
        char buf[4096];
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
};

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// Each setting that is missing is named, before the line that ends the start.
TEST(KivModule, missing_server_or_key_fails_start_with_255) {
    struct Case {
        Settings settings;
        std::vector<std::string> named;
    };
    const Case cases[] = {
        {{{"KIV_SVR", "127.0.0.1"}}, {"missing setting KIV_KEY"}},
        {{{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", ""}}, {"empty setting KIV_KEY"}},
        {{{"KIV_KEY", "secret"}}, {"missing setting KIV_SVR"}},
        {{{"KIV_SVR", ""}, {"KIV_KEY", "secret"}}, {"empty setting KIV_SVR"}},
        {{}, {"missing setting KIV_SVR", "missing setting KIV_KEY"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.named[0]);
        Daemon d({}, k.settings);
        int status = d.wait_exit();
        const std::string& out = d.output();
        EXPECT_EQ(exit_code(status), 255) << out;
        const std::size_t failed = out.find("create channels failed!");
        EXPECT_NE(failed, std::string::npos) << out;
        for (const std::string& line : k.named) {
            EXPECT_LT(out.find(line), failed) << out;
        }
        EXPECT_EQ(count_of(out, " setting KIV_"), static_cast<int>(k.named.size())) << out;
        EXPECT_EQ(out.find("Creating cli"), std::string::npos);
        EXPECT_EQ(out.find("secret"), std::string::npos);
    }
}

// The settings checked at start-up, as one table: a channel count that is no number, negative
// or above 100 is refused with its value and status 255 (beyond 100 channels would share
// ports); a long key and a timeout that is no positive number are warned about, and the daemon
// runs on with the default poll. A value never forges a log line of its own.
TEST(KivModule, settings_checked_at_start_up) {
    const std::string key63(63, 'K');
    const std::string key62(62, 'K');
    struct Case {
        const char* what;
        Settings settings; // on top of a server, a key and the datagram mode
        std::vector<std::string> args;
        std::string rc;                 // text of $HOME/.kiv_modulerc, if any
        bool runs;                      // false: exits with 255
        std::string ready;              // a running daemon has logged this
        std::vector<std::string> lines; // each appears exactly once
        std::vector<std::string> absent;
    };
    const std::string refused = "refused: the channel count is a number from 0 to 100";
    const Case cases[] = {
        {"letters", {{"TELPORT", "abc"}}, {}, "", false, "", {"TELPORT=\"abc\" " + refused}, {}},
        {"trailing letter", {{"TELPORT", "4x"}}, {}, "", false, "", {"TELPORT=\"4x\" "}, {}},
        {"negative", {{"TELPORT", "-1"}}, {}, "", false, "", {"TELPORT=\"-1\" "}, {}},
        {"above 100", {{"TELPORT", "101"}}, {}, "", false, "", {"TELPORT=\"101\" "}, {}},
        {"above 100 in hex", {{"TELPORT", "0x65"}}, {}, "", false, "", {"TELPORT=\"0x65\" "}, {}},
        {"bad octal", {{"TELPORT", "08"}}, {}, "", false, "", {"TELPORT=\"08\" "}, {}},
        {"too big for a number",
         {{"TELPORT", "99999999999999999999999"}},
         {},
         "",
         false,
         "",
         {"TELPORT=\"99999999999999999999999\" "},
         {}},
        {"a newline", {{"TELPORT", "1\nforged"}}, {}, "", false, "", {"TELPORT=\"1?forged\" "}, {}},
        {"refused count and missing key",
         {{"TELPORT", "x"}, {"KIV_KEY", ""}},
         {},
         "",
         false,
         "",
         {"TELPORT=\"x\" ", "empty setting KIV_KEY"},
         {}},
        {"empty: no channel", {{"TELPORT", ""}}, {}, "", true, "server=", {}, {"Creating cli"}},
        {"hex", {{"TELPORT", "0x2"}}, {}, "", true, "id=2\n", {"Creating cli2"}, {"Creating cli3"}},
        {"octal",
         {{"TELPORT", "03"}},
         {},
         "",
         true,
         "id=3\n",
         {"Creating cli3"},
         {"Creating cli4"}},
        {"100 channels", {{"TELPORT", "100"}}, {}, "", true, "id=100\n", {"Creating cli100\n"}, {}},
        {"key of 63 characters",
         {{"TELPORT", "1"}, {"KIV_KEY", key63}},
         {},
         "",
         true,
         "id=1\n",
         {"warning: KIV_KEY has 63 characters; from 63 on, seq and id are left out of the "
          "authenticator"},
         {key63}},
        {"key of 62 characters",
         {{"TELPORT", "1"}, {"KIV_KEY", key62}},
         {},
         "",
         true,
         "id=1\n",
         {},
         {"warning: KIV_KEY", key62}},
        {"timeout no number, three channels",
         {{"TELPORT", "3"}},
         {"--timeout", "abc"},
         "",
         true,
         "id=3\n",
         {"warning: timeout \"abc\" is not a positive number of seconds up to 4294967; using 10"},
         {}},
        {"timeout 0", {{"TELPORT", "1"}}, {"-t", "0"}, "", true, "id=1\n", {"timeout \"0\""}, {}},
        {"timeout= 0 in the user's file",
         {{"TELPORT", "1"}},
         {},
         "timeout=0\n",
         true,
         "id=1\n",
         {"timeout \"0\""},
         {}},
        {"timeout -5",
         {{"TELPORT", "1"}},
         {"-t", "-5"},
         "",
         true,
         "id=1\n",
         {"timeout \"-5\""},
         {}},
        {"good timeout",
         {{"TELPORT", "1"}},
         {"-t", "20"},
         "",
         true,
         "id=1\n",
         {"timeout=20000\n"},
         {"warning: timeout"}},
    };
    const std::string rc_path = "/tmp/.kiv_modulerc";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Settings settings = {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", "k"}, {"RMSIM", "2"}};
        for (const auto& [name, value] : k.settings)
            settings[name] = value;
        ::unlink(rc_path.c_str());
        if (!k.rc.empty()) {
            FILE* rc = std::fopen(rc_path.c_str(), "w");
            ASSERT_NE(rc, nullptr);
            std::fputs(k.rc.c_str(), rc);
            std::fclose(rc);
        }
        Daemon d(k.args, settings);
        if (k.runs) {
            ASSERT_TRUE(d.wait_for(k.ready)) << d.output();
            EXPECT_EQ(d.wait_exit(300), -1) << d.output();
            d.stop();
        } else {
            EXPECT_EQ(exit_code(d.wait_exit()), 255) << d.output();
            EXPECT_NE(d.output().find("create channels failed!"), std::string::npos) << d.output();
            EXPECT_EQ(d.output().find("Creating cli"), std::string::npos) << d.output();
        }
        const std::string& out = d.output();
        for (const std::string& line : k.lines)
            EXPECT_EQ(count_of(out, line), 1) << line << "\n" << out;
        for (const std::string& text : k.absent)
            EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
        if (k.runs && k.args.empty() && k.rc.empty()) {
            EXPECT_EQ(out.find("warning: timeout"), std::string::npos) << out;
        }
        if (k.runs && !k.lines.empty() && k.lines[0].find("timeout \"") != std::string::npos) {
            // Every channel falls back to the default poll; the warning came once for them all.
            const int channels = count_of(out, "Creating cli");
            EXPECT_EQ(count_of(out, "timeout=10000\n"), channels) << out;
        }
        EXPECT_EQ(out.find("forged\n"), std::string::npos) << out;
    }
    ::unlink(rc_path.c_str());
}

TEST(KivModule, bad_command_line_exits_255_with_message) {
    const Settings settings = {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", "k"}, {"TELPORT", "0"}};
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-t30"}, "option \"-t\" require an argument\n"},
        {{"--timeout"}, "option \"--timeout\" require an argument\n"},
        {{"-t", "5", "--timeout"}, "option \"--timeout\" require an argument\n"},
    };
    for (const Case& k : cases) {
        Daemon d(k.args, settings);
        int status = d.wait_exit();
        EXPECT_EQ(exit_code(status), 255) << k.args[0];
        EXPECT_EQ(d.output(), k.message);
    }
}

TEST(KivModule, operand_is_refused_with_the_usage_and_status_2) {
    Daemon d({"foo"}, {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", "k"}, {"TELPORT", "0"}});
    EXPECT_EQ(exit_code(d.wait_exit()), 2) << d.output();
    EXPECT_EQ(d.output().rfind("Usage: kiv_module", 0), 0u) << d.output();
    EXPECT_NE(d.output().find("kiv_module: unexpected word \"foo\"\n"), std::string::npos)
        << d.output();
    EXPECT_EQ(d.output().find("Creating cli"), std::string::npos);
}

// The frames the stand-in server received within wait_ms, by type.
std::vector<fixture::Frame> collect(fixture::ServerPeer& server, int wait_ms) {
    std::vector<fixture::Frame> frames;
    fixture::Frame f;
    while (server.receive(f, wait_ms))
        frames.push_back(f);
    return frames;
}

TEST(KivModule, settings_make_the_channels) {
    fixture::ServerPeer server;
    {
        Daemon d({"-t", "30"}, {{"KIV_SVR", "127.0.0.1"},
                                {"KIV_KEY", "secretkey"},
                                {"KIV_ID", "7"},
                                {"TELPORT", "0x2"},
                                {"RMSIM", "2"}});
        ASSERT_TRUE(d.wait_for("id=702")) << d.output();
        std::vector<fixture::Frame> frames = collect(server, 500);
        std::set<std::pair<uint32_t, int>> startups;
        for (const fixture::Frame& f : frames) {
            if (f.type == 3) startups.insert({f.id, ntohs(f.from.sin_port)});
        }
        EXPECT_EQ(startups, (std::set<std::pair<uint32_t, int>>{{701, 50001}, {702, 50002}}));
        d.stop();
        const std::string& out = d.output();
        EXPECT_NE(out.find("Creating cli1"), std::string::npos);
        EXPECT_NE(out.find("Creating cli2"), std::string::npos);
        EXPECT_EQ(out.find("Creating cli3"), std::string::npos);
        EXPECT_NE(out.find("127.0.0.1"), std::string::npos);
        EXPECT_NE(out.find("timeout=30000"), std::string::npos);
        EXPECT_EQ(out.find("/dev/ttyS"), std::string::npos) << "RMSIM=2 opens no serial port";
        EXPECT_EQ(out.find("secretkey"), std::string::npos) << "the key is never logged";
    }
    collect(server, 0);
    {
        // Defaults: four channels, ids equal to the channel numbers, serial ports 5 to 8 tried.
        Daemon d({}, {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", "k"}});
        ASSERT_TRUE(d.wait_for("id=4\n")) << d.output();
        std::vector<fixture::Frame> frames = collect(server, 500);
        std::set<std::pair<uint32_t, int>> startups;
        for (const fixture::Frame& f : frames) {
            if (f.type == 3) startups.insert({f.id, ntohs(f.from.sin_port)});
        }
        EXPECT_EQ(startups, (std::set<std::pair<uint32_t, int>>{
                                {1, 50001}, {2, 50002}, {3, 50003}, {4, 50004}}));
        d.stop();
        for (int port = 5; port <= 8; ++port) {
            EXPECT_NE(d.output().find("/dev/ttyS" + std::to_string(port)), std::string::npos);
        }
        EXPECT_NE(d.output().find("timeout=10000"), std::string::npos);
    }
}

} // namespace
