// The log: byte-exact lines, one write each, cut at the buffer limits, errno left alone.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "log.h"
#include "log_capture.h"

namespace {

// log_fd pointed at one end of a SOCK_SEQPACKET pair: every write(2) arrives as one packet, so
// the test sees how many writes a call made as well as what they held.
class LogTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
        saved_fd_ = log_fd;
        log_fd = fds_[0];
        debug_level = 0;
    }
    void TearDown() override {
        log_fd = saved_fd_;
        debug_level = 0;
        logged_call_depth = 0;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Every write made so far, one string per write.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        char buf[1024];
        for (;;) {
            ssize_t n = ::recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int fds_[2] = {-1, -1};
    int saved_fd_ = 2;
};

TEST_F(LogTest, line_formats_are_byte_exact) {
    errno = ENOENT;
    dlog(0, "main", "main.cpp", 42, "create channels failed!");
    logsyserr(0, "socket_init", "net_utils.cpp", 7);
    logfail(0, "is_valid_addr", "sockaddr.cpp", 9);
    checkpoint(0, "app_run", "app.cpp", 11);
    dprint(0, "raw %d", 5);
    dlog(0, "f", "x.cpp", 1, "ends in its own newline\n");
    EXPECT_EQ(writes(), (std::vector<std::string>{
                            "  main(): main.cpp: 42: create channels failed!\n",
                            std::string("  SYSERROR: socket_init(): net_utils.cpp: 7: ") +
                                std::strerror(ENOENT) + "\n",
                            "  FAILED: is_valid_addr(): sockaddr.cpp: 9\n",
                            "  CHECKPOINT: app_run(): app.cpp: 11\n",
                            "raw 5",
                            "  f(): x.cpp: 1: ends in its own newline\n\n",
                        }));
}

TEST_F(LogTest, call_form_fills_in_function_base_name_and_line) {
    const int line = __LINE__ + 1;
    LOG("value %d", 3);
    std::string expected =
        std::string("  ") + __func__ + "(): log_test.cpp: " + std::to_string(line) + ": value 3\n";
    EXPECT_EQ(writes(), std::vector<std::string>{expected});
}

TEST_F(LogTest, percent_m_shows_the_callers_error_and_errno_survives_every_call) {
    errno = EBADF;
    LOG("listen sock failed!: %m");
    EXPECT_EQ(errno, EBADF);
    LOG_SYSERR();
    EXPECT_EQ(errno, EBADF);
    LOG_FAIL();
    EXPECT_EQ(errno, EBADF);
    LOG_CHECKPOINT();
    dprint(0, "x");
    EXPECT_EQ(errno, EBADF);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 5u);
    EXPECT_NE(w[0].find(std::string("listen sock failed!: ") + std::strerror(EBADF) + "\n"),
              std::string::npos);
    EXPECT_NE(w[1].find(std::strerror(EBADF)), std::string::npos);
}

TEST_F(LogTest, system_error_about_a_subject_names_it_before_the_error) {
    errno = ENETUNREACH;
    logsyserr_about(0, "keepAlive", "cli.cpp", 12, "cli701");
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_EQ(writes(),
              std::vector<std::string>{std::string("  SYSERROR: keepAlive(): cli.cpp: 12: "
                                                   "cli701: ") +
                                       std::strerror(ENETUNREACH) + "\n"});
}

TEST_F(LogTest, threshold_drops_lower_levels_and_only_rises) {
    EXPECT_EQ(set_debug_level(1), 1);
    dlog(0, "f", "x.cpp", 1, "dropped");
    logsyserr(0, "f", "x.cpp", 1);
    logfail(0, "f", "x.cpp", 1);
    checkpoint(0, "f", "x.cpp", 1);
    dprint(0, "dropped");
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(set_debug_level(0), 1);
    EXPECT_EQ(set_debug_level(-5), 1);
    dlog(1, "f", "x.cpp", 1, "kept");
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(LogTest, long_texts_are_cut_at_the_buffer_limits) {
    const std::string long_text(300, 'a');
    dlog(0, "f", "x.cpp", 1, "%s", long_text.c_str());
    dprint(0, "%s", long_text.c_str());
    // A function name long enough to push the whole line past 298 characters.
    const std::string long_function(80, 'g');
    dlog(0, long_function.c_str(), "x.cpp", 1, "%s", long_text.c_str());
    logfail(0, long_function.c_str(), long_text.c_str(), 1);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], "  f(): x.cpp: 1: " + std::string(254, 'a') + "\n");
    EXPECT_EQ(w[1], std::string(254, 'a'));
    EXPECT_EQ(w[2].size(), 298u);
    EXPECT_NE(w[2].back(), '\n');
    EXPECT_EQ(w[3].size(), 254u);
}

TEST_F(LogTest, a_format_that_yields_nothing_writes_nothing) {
    dprint(0, "%s", "");
    EXPECT_TRUE(writes().empty());
}

TEST_F(LogTest, call_record_keeps_the_innermost_entry) {
    int a = 0, b = 0;
    EXPECT_EQ(log_function_enter(&a), 1);
    log_function_exit(&b); // not the innermost: no change
    EXPECT_EQ(logged_call_depth, 1);
    log_function_exit(&a);
    EXPECT_EQ(logged_call_depth, 0);
    log_function_exit(&a); // empty: no change
    EXPECT_EQ(logged_call_depth, 0);
    // A full record stays full and within its bounds.
    for (int i = 0; i < log_call_stack_depth + 10; ++i)
        EXPECT_GE(log_function_enter(&a), 1);
    EXPECT_EQ(logged_call_depth, log_call_stack_depth);
}

TEST_F(LogTest, call_stack_dump_goes_to_stderr_and_empties_the_record) {
    int saved = ::dup(2);
    ASSERT_EQ(::dup2(fds_[0], 2), 2);
    int a = 0;
    log_function_enter(&a);
    log_function_enter(&a);
    __debug_dump_logged_call_stack();
    ::dup2(saved, 2);
    ::close(saved);
    std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "Logged Call Stack\n");
    EXPECT_EQ(w[1].rfind("\t0: ", 0), 0u);
    EXPECT_EQ(w[2].rfind("\t1: ", 0), 0u);
    EXPECT_EQ(logged_call_depth, 0);
}

TEST_F(LogTest, set_log_file_switches_only_on_success) {
    EXPECT_EQ(set_log_file("/nonexistent-dir/log"), -1);
    EXPECT_EQ(log_fd, fds_[0]);
    char path[] = "/tmp/kiv-log-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "old contents", 12), 12);
    ::close(fd);
    ASSERT_EQ(set_log_file(path), 0);
    dlog(0, "f", "x.cpp", 1, "to the file");
    int opened = log_fd;
    log_fd = fds_[0];
    ::close(opened);
    struct stat st {};
    ASSERT_EQ(::stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    char buf[64] = {};
    fd = ::open(path, O_RDONLY);
    ASSERT_GT(::read(fd, buf, sizeof buf - 1), 0);
    ::close(fd);
    ::unlink(path);
    EXPECT_STREQ(buf, "  f(): x.cpp: 1: to the file\n");
}

// What a signal handler writes must read as any other line: the same fields, and, where the
// text is long enough to be cut, the same cut.
TEST(LogSignalSafe, writes_the_line_dlog_writes_for_the_same_text) {
    const std::string long_text(300, 'a');
    const struct {
        std::string function;
        std::string file;
        int line;
        std::string message;
        std::string shown; // the message as the line holds it
    } rows[] = {
        {"sigio_handler", "app.cpp", 42, "SIGPIPE!", "SIGPIPE!"},
        {"f", "x.cpp", 0, "", ""},
        {"f", "x.cpp", INT_MAX, "100% of %s, not a format", "100% of %s, not a format"},
        {"f", "x.cpp", 7, long_text, std::string(254, 'a')},
    };
    debug_level = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        fixture::LogCapture log;
        dlog(0, r.function.c_str(), r.file.c_str(), r.line, "%s", r.message.c_str());
        const std::string normal = log.take();
        EXPECT_EQ(log_signal_safe(0, r.function.c_str(), r.file.c_str(), r.line, r.message.c_str()),
                  0);
        const std::string safe = log.take();
        std::vector<fixture::log_fields> normal_fields;
        std::vector<fixture::log_fields> safe_fields;
        ASSERT_TRUE(fixture::split_log_lines(normal, &normal_fields)) << normal;
        ASSERT_TRUE(fixture::split_log_lines(safe, &safe_fields)) << safe;
        ASSERT_EQ(safe_fields.size(), 1u);
        ASSERT_EQ(normal_fields.size(), 1u);
        EXPECT_EQ(safe_fields[0].function, r.function);
        EXPECT_EQ(safe_fields[0].file, r.file);
        EXPECT_EQ(safe_fields[0].line, r.line);
        EXPECT_EQ(safe_fields[0].message, r.shown);
        EXPECT_EQ(safe_fields[0].function, normal_fields[0].function);
        EXPECT_EQ(safe_fields[0].file, normal_fields[0].file);
        EXPECT_EQ(safe_fields[0].line, normal_fields[0].line);
        EXPECT_EQ(safe_fields[0].message, normal_fields[0].message);
    }
}

// Lines that the field reader does not take apart (a sign in the number, no newline left after
// the cut, a null name) still come out byte for byte as dlog writes them.
TEST(LogSignalSafe, matches_dlog_byte_for_byte_at_the_edges) {
    const std::string long_text(300, 'a');
    const std::string long_function(80, 'g');
    const struct {
        const char* function;
        const char* file;
        int line;
        const char* message;
    } rows[] = {
        {"f", "x.cpp", -7, "negative"},
        {"f", "x.cpp", INT_MIN, "lowest"},
        {long_function.c_str(), "x.cpp", 1, long_text.c_str()},
        {long_function.c_str(), long_text.c_str(), 1, "the file name alone fills the line"},
        {nullptr, "x.cpp", 1, "no function name"},
    };
    debug_level = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        fixture::LogCapture log;
        // A null name shows as printf shows it, "(null)", in both.
        dlog(0, r.function, r.file, r.line, "%s", r.message);
        const std::string normal = log.take();
        EXPECT_EQ(log_signal_safe(0, r.function, r.file, r.line, r.message), 0);
        EXPECT_EQ(log.take(), normal);
        EXPECT_FALSE(normal.empty());
    }
}

TEST(LogSignalSafe, keeps_the_threshold_and_errno_and_reports_a_failed_write) {
    fixture::LogCapture log;
    debug_level = 1;
    EXPECT_EQ(log_signal_safe(0, "f", "x.cpp", 1, "dropped"), 0);
    EXPECT_EQ(log_signal_safe(1, "f", "x.cpp", 2, "kept"), 0);
    debug_level = 0;
    EXPECT_EQ(log.take(), "  f(): x.cpp: 2: kept\n");
    const int saved = log_fd;
    log_fd = -1;
    errno = ENOENT;
    EXPECT_EQ(log_signal_safe(0, "f", "x.cpp", 3, "lost"), EBADF);
    EXPECT_EQ(errno, ENOENT);
    log_fd = saved;
}

// Outside text in a log line is cut to fit and cannot start a line of its own.
TEST(LogPrintable, cuts_and_masks_what_could_forge_a_line) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {{"LOGIN", "LOGIN"},   {"a\nb\rc", "a?b?c"},    {"\x1b[2J", "?[2J"},
                 {"\xff\x80x", "??x"}, {"abcdefgh", "abcdefg"}, {"", ""},
                 {nullptr, ""}};
    for (const auto& c : cases) {
        char out[8];
        std::memset(out, 'Z', sizeof out);
        log_printable(c.text, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << (c.text != nullptr ? c.text : "(null)");
    }
}

// The severity prefix and the level: each kind of line carries the syslog number that fits it,
// as "<N>" before the line, and at the info level only the debug lines go.
class LogSeverityTest : public LogTest {
  protected:
    void TearDown() override {
        log_severity_prefix = false;
        log_max_severity = log_severity::debug;
        LogTest::TearDown();
    }
};

TEST_F(LogSeverityTest, prefix_names_the_severity_of_each_kind_of_line) {
    log_severity_prefix = true;
    errno = ENOENT;
    logsyserr(0, "f", "x.cpp", 1);
    logfail(0, "f", "x.cpp", 2);
    dlog(0, "f", "x.cpp", 3, "warning: timeout \"x\" refused");
    dlog(0, "f", "x.cpp", 4, "server ip: %s", "10.0.0.1:56011");
    dlog_at(log_severity::debug, "f", "x.cpp", 5, "cli%d keepalive", 701);
    dlog_at(log_severity::warning, "f", "x.cpp", 6, "cli%d moves", 701);
    const std::vector<std::string> w = writes();
    const std::vector<std::string> want = {
        std::string("<3>  SYSERROR: f(): x.cpp: 1: ") + std::strerror(ENOENT) + "\n",
        "<3>  FAILED: f(): x.cpp: 2\n",
        "<4>  f(): x.cpp: 3: warning: timeout \"x\" refused\n",
        "<6>  f(): x.cpp: 4: server ip: 10.0.0.1:56011\n",
        "<7>  f(): x.cpp: 5: cli701 keepalive\n",
        "<4>  f(): x.cpp: 6: cli701 moves\n",
    };
    EXPECT_EQ(w, want);
}

TEST_F(LogSeverityTest, info_level_drops_only_the_debug_lines_and_keeps_errno) {
    log_severity level = log_severity::debug;
    ASSERT_EQ(log_parse_level("info", &level), 0);
    EXPECT_EQ(level, log_severity::info);
    EXPECT_EQ(log_parse_level("verbose", &level), -1);
    EXPECT_EQ(level, log_severity::info) << "a refused text changes nothing";
    ASSERT_EQ(log_parse_level("", &level), 0);
    EXPECT_EQ(level, log_severity::info) << "empty is the default";
    ASSERT_EQ(log_parse_level("debug", &level), 0);
    EXPECT_EQ(level, log_severity::debug);

    log_max_severity = log_severity::info;
    errno = EAGAIN;
    dlog_at(log_severity::debug, "f", "x.cpp", 1, "cli701 keepalive cli->down=0");
    EXPECT_EQ(errno, EAGAIN);
    dlog_at(log_severity::info, "f", "x.cpp", 2, "cli701 server heard");
    dlog(0, "f", "x.cpp", 3, "plain");
    LOG_CHECKPOINT();
    const std::vector<std::string> w = writes();
    ASSERT_EQ(w.size(), 2U);
    EXPECT_EQ(w[0], "  f(): x.cpp: 2: cli701 server heard\n") << "no prefix unless asked";
    EXPECT_EQ(w[1], "  f(): x.cpp: 3: plain\n");
}

} // namespace

// A log whose reader has gone (EPIPE on every write) is not watched for room, which would wake
// the loop for ever; its lost lines are counted and told in one line once a reader is there
// again, and errno is the caller's throughout.
TEST_F(LogTest, lines_lost_on_a_broken_descriptor_are_counted_and_told_when_it_heals) {
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    int watched = 0;
    static int* watch_calls = nullptr;
    watch_calls = &watched;
    log_set_watch([](int, bool wanted) {
        if (wanted) ++*watch_calls;
        return 0;
    });
    ::shutdown(fds_[1], SHUT_RD);
    ::close(fds_[1]);
    fds_[1] = -1;
    errno = ENOENT;
    for (int line = 1; line <= 3; ++line)
        dlog(0, "f", "x.cpp", line, "lost");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(watched, 0) << "a broken descriptor was watched for room";
    EXPECT_EQ(log_pending(), 0u);

    int healed[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, healed), 0);
    ASSERT_EQ(::dup2(healed[0], fds_[0]), fds_[0]);
    ::close(healed[0]);
    fds_[1] = healed[1];
    dlog(0, "f", "x.cpp", 4, "kept");
    const std::vector<std::string> out = writes();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NE(out[0].find(": 3 log lines dropped\n"), std::string::npos) << out[0];
    EXPECT_EQ(out[1], "  f(): x.cpp: 4: kept\n");
    log_set_watch(nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// ---- A log whose reader stopped ----

namespace {

// log_fd on a pipe that nobody reads and that is full to the last byte, as behind a stopped
// logger. The test reads it only when it says so.
class LogStuck : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
        saved_fd_ = log_fd;
        log_reset_output();
        log_fd = fds_[1];
        debug_level = 0;
        // A writer of the test's own fills the pipe; the log's end stays as it was opened.
        const std::string path = "/proc/self/fd/" + std::to_string(fds_[1]);
        const int filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        const std::string block(4096, '.');
        ssize_t n = 0;
        while ((n = ::write(filler, block.data(), block.size())) > 0)
            filled_ += static_cast<std::size_t>(n);
        while (::write(filler, ".", 1) == 1)
            ++filled_;
        ::close(filler);
    }
    void TearDown() override {
        log_reset_output();
        log_fd = saved_fd_;
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Reads the pipe as a reader that came back would, letting the log write between reads,
    // until the log has nothing left to write.
    std::string read_back() {
        std::string out;
        char buf[4096];
        for (int round = 0; round < 100000; ++round) {
            ssize_t n = 0;
            while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
                out.append(buf, static_cast<std::size_t>(n));
            if (log_pending() == 0 && log_dropped() == 0) break;
            log_flush();
        }
        return out;
    }
    int fds_[2] = {-1, -1};
    int saved_fd_ = 2;
    std::size_t filled_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    return out;
}

} // namespace

// A waiting write would hold this test until its time limit. Lines wait, in order, up to the
// buffer's size; the rest are counted, and the count is told in one line where they would have
// stood once the reader is back; a line after that goes out at once.
TEST_F(LogStuck, lines_wait_up_to_the_buffer_the_rest_are_counted_and_told) {
    constexpr int total = 4000; // 27 bytes each: well past the buffer
    for (int i = 0; i < total; ++i)
        dlog(0, "f", "x.cpp", 1, "line %04d", i);
    EXPECT_LE(log_pending(), log_pending_bytes);
    EXPECT_GT(log_pending(), log_pending_bytes - 64) << "the buffer is used to its end";
    const uint64_t dropped = log_dropped();
    ASSERT_GT(dropped, 0u);
    ASSERT_LT(dropped, static_cast<uint64_t>(total));

    std::string out = read_back();
    ASSERT_GE(out.size(), filled_);
    EXPECT_EQ(out.find_first_not_of('.'), filled_) << "what was in the pipe comes first";
    const std::vector<std::string> lines = lines_of(out.substr(filled_));
    const std::size_t kept = static_cast<std::size_t>(total) - static_cast<std::size_t>(dropped);
    ASSERT_EQ(lines.size(), kept + 1);
    for (std::size_t i = 0; i < kept; ++i) {
        char want[32];
        std::snprintf(want, sizeof want, "line %04zu", i);
        ASSERT_NE(lines[i].find(want), std::string::npos) << i << ": " << lines[i];
    }
    EXPECT_NE(lines[kept].find(std::to_string(dropped) + " log lines dropped"), std::string::npos)
        << lines[kept];
    EXPECT_EQ(log_dropped(), 0u);

    dlog(0, "f", "x.cpp", 1, "after");
    EXPECT_EQ(log_pending(), 0u);
    char buf[256];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("after"), std::string::npos);
}
