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

TEST(KivModule, missing_server_or_key_fails_start_with_255) {
    const Settings cases[] = {
        {{"KIV_SVR", "127.0.0.1"}},
        {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", ""}},
        {{"KIV_KEY", "secret"}},
        {{"KIV_SVR", ""}, {"KIV_KEY", "secret"}},
    };
    for (const Settings& settings : cases) {
        Daemon d({}, settings);
        int status = d.wait_exit();
        EXPECT_EQ(exit_code(status), 255) << d.output();
        EXPECT_NE(d.output().find("create channels failed!"), std::string::npos) << d.output();
        EXPECT_EQ(d.output().find("Creating cli"), std::string::npos);
        EXPECT_EQ(d.output().find("secret"), std::string::npos);
    }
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

TEST(KivModule, operand_draws_a_warning_and_the_daemon_runs) {
    Daemon d({"foo"}, {{"KIV_SVR", "127.0.0.1"}, {"KIV_KEY", "k"}, {"TELPORT", "0"}});
    EXPECT_TRUE(d.wait_for("Warning: no argument needed!\n")) << d.output();
    EXPECT_EQ(d.wait_exit(300), -1) << "the loop runs on without channels";
    EXPECT_EQ(d.output().find("create channels failed!"), std::string::npos);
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
