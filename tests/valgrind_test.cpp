// One short end-to-end run of kiv_module under valgrind's memcheck: SIM exchanges on a serial
// and on a datagram channel, state words and server commands, then the orderly stop on SIGTERM
// through the exit handler and valgrind's final leak and descriptor checks. The fast clock
// (factor 20) lets the 10 s and 30 s periods of the channels run a few times within the run.
//
// What fails the test, read from valgrind's report:
// - any error counted in "ERROR SUMMARY" (invalid reads and writes, uses of uninitialised
//   values, bad frees, bad system-call parameters, and definitely or indirectly lost blocks,
//   which --errors-for-leak-kinds makes errors), and valgrind's exit code 99 for them;
// - "definitely lost" or "indirectly lost" with more than 0 bytes ("still reachable" is what a
//   daemon that frees nothing at exit leaves, and is not a leak);
// - any descriptor open at exit: the exit handler closes 0 to 255, so "FILE DESCRIPTORS: N
//   open" must show 0 (valgrind's own descriptors sit above that range and are not listed).
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_rig.h"
#include "faults_util.h"

namespace {

using e2e::hex;
using e2e::incoming;

constexpr const char* key = "vg-key";
constexpr const char* report_path = "/tmp/valgrind-kiv.log";
// Valgrind runs the daemon tens of times slower; waits are generous.
constexpr int wait_ms = 20000;

// The byte count of a "<kind>: N bytes in M blocks" line, 0 when the line is absent.
long lost_bytes(const std::string& report, const std::string& kind) {
    std::smatch m;
    const std::regex line(kind + ": ([0-9,]+) bytes");
    if (!std::regex_search(report, m, line)) return 0;
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
}

TEST(Valgrind, short_run_has_no_memory_error_leak_or_open_descriptor) {
    e2e::run_scenario([] {
        e2e::Rig rig(key);
        rig.server.set_sim_fixed(hex("9000"));
        ASSERT_TRUE(rig.start_server());
        ASSERT_TRUE(rig.open_link({1, 2}));
        ASSERT_TRUE(rig.open_tty(5)); // channel 2 has no port and uses the link
        std::vector<std::string> env = {"TELPORT=2",
                                        "KIV_SVR=127.0.0.1",
                                        "KIV_ID=7",
                                        std::string("KIV_KEY=") + key,
                                        "LINE1_GSM_STATUS=LOGOUT",
                                        "LINE2_GSM_STATUS=LOGIN"};
        for (const std::string& e : faults::fastclock_env(20))
            env.push_back(e);
        ASSERT_TRUE(rig.start_daemon({"-t", "30"}, env));
        ASSERT_TRUE(rig.wait_frame(incoming(3, 701), wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_frame(incoming(3, 702), wait_ms)) << rig.dump();

        for (int i = 0; i < 3; ++i) {
            rig.clear_tty(5);
            ASSERT_TRUE(rig.write_tty(5, hex("a0a4000002")));
            EXPECT_TRUE(rig.wait_tty(5, hex("9000"), wait_ms)) << rig.dump();
            const std::size_t from = rig.line_count();
            ASSERT_TRUE(rig.link.send(2, "+SIMDATA: \"a0c0000016\""));
            EXPECT_TRUE(rig.wait_line(2, "AT+SIMDATA=\"9000\"", wait_ms, from)) << rig.dump();
        }
        ASSERT_TRUE(rig.write_tty(5, {'R', 'S', 'T'}));
        for (const char* word : {"MBUSY", "MIDLE", "MLOGOUT", "REGSTART", "MLOGIN", "+SIMRESET",
                                 "MDOWN", "MUP", "GEXP\x1e", "+SIMDATA: \"zz\""})
            ASSERT_TRUE(rig.link.send(2, word));
        EXPECT_TRUE(rig.wait_frame(incoming(21, 702), wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.server.send_command(701, 40));
        EXPECT_TRUE(rig.wait_line(1, "MSRB", wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.server.send_command(702, 41));
        ASSERT_TRUE(rig.server.send_set_imei(702, "356938035643809"));
        ASSERT_TRUE(rig.server.send_call_limit(701, 60, 120));
        EXPECT_TRUE(rig.wait_line(2, "MEXPIRY", wait_ms)) << rig.dump();

        // The orderly stop: SIGTERM ends the loop, and the exit handler closes every descriptor.
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        const int status = [&] {
            const int64_t end = e2e::now_ms() + 60000;
            int s = -1;
            while (s == -1 && e2e::now_ms() < end)
                s = rig.daemon.wait_exit(1000);
            return s;
        }();
        ASSERT_NE(status, -1) << "the daemon did not end on SIGTERM\n" << rig.dump();
        EXPECT_NE(rig.daemon.log().find("exiting ..."), std::string::npos) << rig.dump();

        std::ifstream in(report_path);
        const std::string report((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        ASSERT_FALSE(report.empty()) << "no valgrind report at " << report_path;
        std::printf("---- valgrind report\n%s----\n", report.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << "valgrind ended by a signal";
        EXPECT_NE(WEXITSTATUS(status), 99) << "valgrind counted errors";
        EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos);
        EXPECT_EQ(lost_bytes(report, "definitely lost"), 0);
        EXPECT_EQ(lost_bytes(report, "indirectly lost"), 0);
        for (const char* bad :
             {"Invalid read", "Invalid write", "uninitialised", "Invalid free", "Syscall param"})
            EXPECT_EQ(report.find(bad), std::string::npos) << bad;
        std::smatch open;
        ASSERT_TRUE(std::regex_search(report, open, std::regex("FILE DESCRIPTORS: ([0-9]+) open")))
            << "no descriptor report";
        EXPECT_EQ(open[1], "0") << "descriptors left open at exit";
    });
}

} // namespace
