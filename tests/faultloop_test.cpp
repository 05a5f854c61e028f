// The fault-injection loop: the real kiv_module runs one short scenario (start-up with two
// channels, the server's name looked up through a name server of the test's own, an option
// file, a SIM exchange each way on each, a server command to each, SIGUSR1, a status query over
// the control socket, SIGHUP, SIGTERM) again
// and again with the Nth call of one library function failing (tests/support/faultinject.c), for
// every function of the table and every N up to the number of calls that the scenario makes, in
// the datagram mode and in the serial mode. Each run is judged by its outcome: the SIM bytes,
// command words and status lines that should have passed, a log line naming the failure
// wherever something did not pass, the exit status. A run may carry on correctly, lose something
// with a line that says so, or end early with such a line and a failure status; it may never
// crash, hang, end in silence or give a wrong result (a channel under another id).
//
// FaultLoop.quick runs a subset (the first and the last call of each function) in every build;
// FaultLoop.every_call runs the whole loop when KIV_FAULTLOOP_FULL is set. Both print the table.
#include <algorithm>
#include <array>
#include <functional>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

#ifndef KIV_FAULTINJECT_PATH
#error "KIV_FAULTINJECT_PATH must name the fault-injection library"
#endif
#ifndef KIV_FAULTLOOP_DIR
#error "KIV_FAULTLOOP_DIR must name a directory for the runs' results"
#endif

namespace {

using e2e::hex;
using e2e::Rig;

// The library's rows, in its order, with the errno text that a line about the failure carries.
struct Function {
    const char* name;
    const char* error_text; // null: no errno (the resolver)
    bool allocation;
};

const Function functions[] = {
    {"malloc", "Cannot allocate memory", true},
    {"calloc", "Cannot allocate memory", true},
    {"realloc", "Cannot allocate memory", true},
    {"socket", "Too many open files", false},
    {"bind", "Address already in use", false},
    {"connect", "Resource temporarily unavailable", false},
    {"sendto", "No buffer space available", false},
    {"send", "No buffer space available", false},
    {"recvfrom", "Cannot allocate memory", false},
    {"recv", "Cannot allocate memory", false},
    {"read", "Input/output error", false},
    {"write", "Input/output error", false},
    {"open", "Too many open files", false},
    {"fopen", "Too many open files", false},
    {"lstat", "Cannot allocate memory", false},
    {"fstat", "Input/output error", false},
    {"ftruncate", "Input/output error", false},
    {"pwrite", "Input/output error", false},
    {"flock", "No locks available", false},
    {"tcgetattr", "Input/output error", false},
    {"tcsetattr", "Input/output error", false},
    {"epoll_create1", "Too many open files", false},
    {"epoll_ctl", "Cannot allocate memory", false},
    {"epoll_wait", "Interrupted system call", false},
    {"epoll_pwait2", "Function not implemented", false},
    {"timerfd_create", "Too many open files", false},
    {"timerfd_settime", "Cannot allocate memory", false},
    {"poll", "Cannot allocate memory", false},
    {"gethostbyname", nullptr, false},
    {"accept4", "Too many open files", false},
    {"fork", "Resource temporarily unavailable", false},
    {"pipe2", "Too many open files", false},
    {"recvmmsg", "Cannot allocate memory", false},
};
constexpr int function_count = sizeof functions / sizeof functions[0];

enum class Mode { datagram, serial };

const char* mode_name(Mode m) {
    return m == Mode::datagram ? "datagram" : "serial";
}

// What became of one run, from best to worst; the first three are allowed.
enum class Outcome {
    pass,        // everything passed and the daemon ended cleanly on SIGTERM
    logged_loss, // something did not pass, and a line named the failure
    named_exit,  // the daemon ended early with a failure status and a line naming the failure
    silent_loss, // something did not pass, and no line told of it
    silent_exit, // ended early without such a line, or with a success status
    wrong,       // a frame under an id that is not the channel's
    hang,        // SIGTERM did not end it
    crash,       // ended by a signal of its own
    setup,       // the rig itself could not be set up
};
constexpr int outcome_count = 9;
const char* outcome_names[outcome_count] = {"pass",        "logged-loss", "named-exit",
                                            "SILENT-LOSS", "SILENT-EXIT", "WRONG",
                                            "HANG",        "CRASH",       "setup"};

bool allowed(Outcome o) {
    return o == Outcome::pass || o == Outcome::logged_loss || o == Outcome::named_exit;
}

constexpr const char* key = "loop-key";
constexpr int channels = 2;
constexpr int start_wait_ms = 3000;
constexpr int step_wait_ms = 2000;
constexpr int tty_base = 4;
constexpr const char* request_hex = "a0a40000023f00";
constexpr const char* answer_hex = "9000";
constexpr const char* answer_line = "AT+SIMDATA=\"9000\"";
constexpr uint16_t command_expiry = 41;

struct Run {
    Mode mode;
    int function; // -1: nobody fails; calls are counted
    long nth;
    std::string result_path;
    std::string counts_path;
};

bool names_failure(const std::string& log, const Function* f) {
    const std::size_t marker = log.find("faultinject:");
    if (marker == std::string::npos) return false;
    // The marker's own line is skipped: it is the library's, not the daemon's.
    const std::size_t after = log.find('\n', marker);
    if (after == std::string::npos) return false;
    std::string rest = log.substr(after);
    std::transform(rest.begin(), rest.end(), rest.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (f != nullptr && f->error_text != nullptr) {
        std::string text = f->error_text;
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        if (rest.find(text) != std::string::npos) return true;
    }
    for (const char* word : {"fail", "cannot", "lost", "refused", "no answer", "not resolved",
                             "error", "dropped", "gave up"}) {
        if (rest.find(word) != std::string::npos) return true;
    }
    return false;
}

// The server's name as the daemon is given it: in no hosts file, so that the lookup helper asks
// the name server, which answers with the loopback address.
constexpr const char* server_name = "bank.test";

// Answers every query for an address with 127.0.0.1, on a thread of its own for the life of the
// run's process. False when the name server cannot be set up.
bool serve_names() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return false;
    std::ofstream("/tmp/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n";
    if (::mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    if (!sandbox::set_hosts("127.0.0.1 localhost\n")) return false;
    std::thread([fd] {
        std::array<uint8_t, 512> q{};
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, q.data(), q.size() - 16, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            // The question ends 4 bytes (type, class) after the name's closing zero.
            std::size_t end = 12;
            while (end < static_cast<std::size_t>(n) && q[end] != 0)
                end += q[end] + 1u;
            end += 5;
            if (end > static_cast<std::size_t>(n)) continue;
            const bool wants_address = q[end - 4] == 0 && q[end - 3] == 1;
            q[2] = 0x81; // a response, recursion desired
            q[3] = 0x80; // recursion available, no error
            q[6] = 0;
            q[7] = wants_address ? 1 : 0; // one answer, or none for another type
            q[8] = q[9] = q[10] = q[11] = 0;
            std::size_t out = end;
            if (wants_address) {
                const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
                std::memcpy(q.data() + out, answer, sizeof answer);
                out += sizeof answer;
            }
            (void)::sendto(fd, q.data(), out, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }).detach();
    return true;
}

// One status query over the control socket while the rig serves its peers: whether it was
// answered "OK".
bool control_query_answered(Rig& rig) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/run/kiv_module/control");
    std::string answer;
    bool closed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, "status\n", 7, MSG_NOSIGNAL) == 7) {
        (void)rig.pump_until(step_wait_ms, [&] {
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
            closed = n == 0 || (n < 0 && errno != EAGAIN);
            return closed;
        });
    }
    ::close(fd);
    return answer.compare(0, 3, "OK\n") == 0;
}

// The scenario, inside the run's sandbox: the outcome and what did not pass.
Outcome play(const Run& run, Rig& rig, std::string* missing, int* exit_status) {
    if (!serve_names()) return Outcome::setup;
    // Read at start-up and on the reload, beside the command line's value, which wins.
    std::ofstream("/tmp/.kiv_modulerc") << "# the daemon's option file\ntimeout=1\n";
    rig.server.set_sim_fixed(hex(answer_hex));
    std::vector<int> links;
    for (int ch = 1; ch <= channels; ++ch)
        links.push_back(ch);
    if (!rig.start_server() || !rig.open_link(links)) return Outcome::setup;
    if (run.mode == Mode::serial) {
        for (int ch = 1; ch <= channels; ++ch) {
            if (!rig.open_tty(tty_base + ch)) return Outcome::setup;
        }
    }
    std::map<std::string, std::string> settings = {{"TELPORT", std::to_string(channels)},
                                                   {"KIV_SVR", server_name},
                                                   {"KIV_ID", "7"},
                                                   {"KIV_KEY", key},
                                                   {"KIV_STRICT", "1"}};
    if (run.mode == Mode::datagram) settings["RMSIM"] = "2";
    for (int ch = 1; ch <= channels; ++ch)
        settings["LINE" + std::to_string(ch) + "_GSM_STATUS"] = "LOGIN";
    if (!rig.start_store(settings)) return Outcome::setup;

    std::vector<std::string> env;
#ifdef KIV_CROSS_EMULATED
    std::string fault = "QEMU_SET_ENV=LD_PRELOAD=" + std::string(KIV_FAULTINJECT_PATH);
    // The emulator takes one list of guest variables, separated by commas.
    if (run.function >= 0) {
        fault += ",KIV_FAULT_FUNC=" + std::string(functions[run.function].name) +
                 ",KIV_FAULT_NTH=" + std::to_string(run.nth);
    } else {
        fault += ",KIV_FAULT_COUNTS=" + run.counts_path;
    }
    env.push_back(fault);
#else
    env.push_back(std::string("LD_PRELOAD=") + KIV_FAULTINJECT_PATH);
    if (run.function >= 0) {
        env.push_back("KIV_FAULT_FUNC=" + std::string(functions[run.function].name));
        env.push_back("KIV_FAULT_NTH=" + std::to_string(run.nth));
    } else {
        env.push_back("KIV_FAULT_COUNTS=" + run.counts_path);
    }
#endif
    // The sanitizers' own reports end the run as a crash would; a leak after a refused
    // allocation is not what this loop looks for.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    if (!rig.start_daemon({"-t", "1"}, env)) return Outcome::setup;
    const Function* f = run.function >= 0 ? &functions[run.function] : nullptr;

    std::vector<std::string> lost;
    auto ended = [&]() { return !rig.daemon.running(); };
    auto verdict_on_end = [&](int status) {
        *exit_status = status;
        if (WIFSIGNALED(status)) return Outcome::crash;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && names_failure(rig.daemon.log(), f))
            return Outcome::named_exit;
        return Outcome::silent_exit;
    };

    // A channel that never started is not waited for again: its steps count as lost.
    std::array<bool, channels + 1> up{};
    for (int ch = 1; ch <= channels; ++ch) {
        up[ch] = static_cast<bool>(rig.wait_frame(e2e::incoming(3, 700 + ch), start_wait_ms));
        if (!up[ch]) lost.push_back("start-up " + std::to_string(700 + ch));
        if (ended()) break;
    }
    for (int ch = 1; ch <= channels && !ended(); ++ch) {
        if (!up[ch]) continue;
        const std::size_t frames_from = rig.frame_count();
        const std::size_t lines_from = rig.line_count();
        bool answered = false;
        if (run.mode == Mode::datagram) {
            answered = rig.link.send(ch, std::string("+SIMDATA: \"") + request_hex + "\"") &&
                       rig.wait_line(ch, answer_line, step_wait_ms, lines_from);
        } else {
            rig.clear_tty(tty_base + ch);
            answered = rig.write_tty(tty_base + ch, hex(request_hex)) &&
                       rig.wait_tty(tty_base + ch, hex(answer_hex), step_wait_ms);
        }
        const auto sim = rig.frames(
            [ch](const simsrv::Frame& fr) {
                return fr.magic_ok && fr.type == 0 && fr.id == static_cast<uint32_t>(700 + ch) &&
                       e2e::contains(fr.body(), e2e::hex(request_hex));
            },
            frames_from);
        if (sim.empty()) lost.push_back("SIM bytes of " + std::to_string(700 + ch));
        if (!answered) lost.push_back("SIM answer to " + std::to_string(700 + ch));
    }
    for (int ch = 1; ch <= channels && !ended(); ++ch) {
        if (!up[ch]) continue;
        const std::size_t from = rig.line_count();
        if (!rig.server.send_command(static_cast<uint32_t>(700 + ch), command_expiry) ||
            !rig.wait_line(ch, "MEXPIRY", step_wait_ms, from))
            lost.push_back("command word on " + std::to_string(ch));
    }
    if (!ended()) {
        const pid_t pid = faults::daemon_pid();
        if (pid > 0) (void)::kill(pid, SIGUSR1);
        for (int ch = 1; ch <= channels; ++ch) {
            if (up[ch] &&
                !rig.wait_log("cli" + std::to_string(700 + ch) + " status:", step_wait_ms))
                lost.push_back("status line of " + std::to_string(700 + ch));
        }
    }
    if (!ended() && !control_query_answered(rig)) lost.push_back("status query");
    if (!ended()) {
        const pid_t pid = faults::daemon_pid();
        if (pid > 0) (void)::kill(pid, SIGHUP);
        if (!rig.wait_log("reload: ", step_wait_ms)) lost.push_back("reload line");
    }
    rig.pump(50);
    for (const e2e::Seen& s : rig.frames([](const simsrv::Frame& fr) { return fr.magic_ok; })) {
        if (s.frame.id != 701 && s.frame.id != 702) {
            *missing = "frame under id " + std::to_string(s.frame.id);
            (void)rig.daemon.stop();
            return Outcome::wrong;
        }
    }
    for (const std::string& l : lost)
        *missing += (missing->empty() ? "" : ", ") + l;
    if (ended()) return verdict_on_end(rig.daemon.wait_exit(0));
    const int status = rig.daemon.stop();
    *exit_status = status;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::hang;
    if (WIFSIGNALED(status)) return Outcome::crash;
    if (!lost.empty()) {
        return names_failure(rig.daemon.log(), f) ? Outcome::logged_loss : Outcome::silent_loss;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *missing = "exit status " + std::to_string(WEXITSTATUS(status)) + " after SIGTERM";
        return Outcome::silent_exit;
    }
    return Outcome::pass;
}

int run_entry(void* arg) {
    const Run& run = *static_cast<const Run*>(arg);
    std::string missing;
    int status = -1;
    Rig rig(key);
    const Outcome o = play(run, rig, &missing, &status);
    (void)rig.daemon.stop();
    std::ofstream out(run.result_path);
    out << static_cast<int>(o) << ' ' << status << ' ' << missing << '\n';
    // The daemon's own lines, beside the verdict, for a run that did not pass.
    if (o != Outcome::pass) std::ofstream(run.result_path + ".log") << rig.daemon.log();
    return 0;
}

struct Result {
    Run run;
    Outcome outcome = Outcome::setup;
    std::string detail;
};

// Runs every run, `workers` at a time, each in a sandbox of its own.
std::vector<Result> run_all(const std::vector<Run>& runs, int workers) {
    std::vector<Result> results(runs.size());
    std::map<pid_t, std::size_t> active;
    std::size_t next = 0;
    while (next < runs.size() || !active.empty()) {
        while (next < runs.size() && static_cast<int>(active.size()) < workers) {
            ::unlink(runs[next].result_path.c_str());
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                Run copy = runs[next];
                const int rc = sandbox::run_isolated(run_entry, &copy);
                ::_exit(rc);
            }
            if (pid < 0) break;
            active[pid] = next++;
        }
        int status = 0;
        const pid_t done = ::wait(&status);
        if (done < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = active.find(done);
        if (it == active.end()) continue;
        Result& r = results[it->second];
        r.run = runs[it->second];
        active.erase(it);
        std::ifstream in(r.run.result_path);
        int code = static_cast<int>(Outcome::setup);
        int exit_status = 0;
        if (in >> code >> exit_status) {
            r.outcome = static_cast<Outcome>(code);
            std::getline(in, r.detail);
            if (WIFSIGNALED(exit_status) && r.outcome == Outcome::crash)
                r.detail += " signal " + std::to_string(WTERMSIG(exit_status));
            else if (WIFEXITED(exit_status) && r.outcome != Outcome::pass)
                r.detail += " status " + std::to_string(WEXITSTATUS(exit_status));
        } else {
            r.detail = "no result (scenario ended with " + std::to_string(status) + ")";
        }
    }
    return results;
}

std::string dir_path(const std::string& name) {
    return std::string(KIV_FAULTLOOP_DIR) + "/" + name;
}

// The calls of each function that the clean scenario makes in this mode.
std::vector<long> count_calls(Mode mode) {
    const std::string counts = dir_path(std::string("counts-") + mode_name(mode));
    ::unlink(counts.c_str());
    Run run{mode, -1, 0, dir_path(std::string("count-") + mode_name(mode) + ".txt"), counts};
    const std::vector<Result> r = run_all({run}, 1);
    std::vector<long> out(function_count, 0);
    EXPECT_EQ(r[0].outcome, Outcome::pass) << "the scenario fails without a fault: " << r[0].detail;
    std::ifstream in(counts, std::ios::binary);
    for (int i = 0; i < function_count; ++i) {
        int64_t n = 0;
        if (in.read(reinterpret_cast<char*>(&n), sizeof n)) out[static_cast<std::size_t>(i)] = n;
    }
    return out;
}

bool sanitized() {
#ifdef KIV_SANITIZED
    return true;
#else
    return false;
#endif
}

int workers() {
    const char* env = std::getenv("KIV_FAULTLOOP_JOBS");
    const int n = env != nullptr ? std::atoi(env) : 2;
    return n > 0 ? n : 2;
}

// Runs the loop in both modes, the Nth calls that pick(count) lists for each function; prints
// the table (function by outcome) and fails the test on every run whose outcome is not allowed.
void loop(const std::function<std::vector<long>(long)>& pick) {
    if (sandbox::run_isolated([](void*) { return 0; }, nullptr) == 77)
        GTEST_SKIP() << "cannot enter a private sandbox here";
    ::mkdir(KIV_FAULTLOOP_DIR, 0755);
    for (Mode mode : {Mode::datagram, Mode::serial}) {
        const std::vector<long> counts = count_calls(mode);
        std::vector<Run> runs;
        for (int fn = 0; fn < function_count; ++fn) {
            // The sanitizers bring an allocator of their own, which the library cannot reach.
            if (functions[fn].allocation && sanitized()) continue;
            for (long nth : pick(counts[static_cast<std::size_t>(fn)])) {
                const std::string tag = std::string(mode_name(mode)) + "-" + functions[fn].name +
                                        "-" + std::to_string(nth);
                runs.push_back(Run{mode, fn, nth, dir_path(tag + ".txt"), ""});
            }
        }
        std::vector<Result> results = run_all(runs, workers());
        // A run whose sandbox could not be set up (a mount refused on a loaded machine) says
        // nothing about the daemon: it is run once more.
        for (Result& r : results) {
            if (r.outcome == Outcome::setup) r = run_all({r.run}, 1)[0];
        }
        std::map<int, std::array<int, outcome_count>> table;
        for (const Result& r : results) {
            table[r.run.function][static_cast<std::size_t>(r.outcome)]++;
            EXPECT_TRUE(allowed(r.outcome))
                << mode_name(mode) << ": " << functions[r.run.function].name << " call "
                << r.run.nth << ": " << outcome_names[static_cast<int>(r.outcome)] << " ("
                << r.detail << ")";
        }
        std::ostringstream text;
        text << "fault loop, " << mode_name(mode) << " mode, " << results.size() << " runs\n";
        text << "  function         calls";
        for (const char* name : outcome_names)
            text << ' ' << name;
        text << '\n';
        for (int fn = 0; fn < function_count; ++fn) {
            if (table.count(fn) == 0) continue;
            char head[64];
            std::snprintf(head, sizeof head, "  %-16s %5ld", functions[fn].name,
                          counts[static_cast<std::size_t>(fn)]);
            text << head;
            for (int o = 0; o < outcome_count; ++o) {
                char cell[32];
                std::snprintf(cell, sizeof cell, " %*d",
                              static_cast<int>(std::strlen(outcome_names[o])),
                              table[fn][static_cast<std::size_t>(o)]);
                text << cell;
            }
            text << '\n';
        }
        std::fputs(text.str().c_str(), stdout);
        std::ofstream(dir_path(std::string("table-") + mode_name(mode) + ".txt")) << text.str();
    }
}

TEST(FaultLoop, quick) {
    loop([](long count) {
        std::vector<long> n;
        if (count >= 1) n.push_back(1);
        if (count >= 2) n.push_back(count);
        return n;
    });
}

TEST(FaultLoop, every_call) {
    if (std::getenv("KIV_FAULTLOOP_FULL") == nullptr)
        GTEST_SKIP() << "the whole loop runs where KIV_FAULTLOOP_FULL is set";
    loop([](long count) {
        std::vector<long> n;
        for (long i = 1; i <= count; ++i)
            n.push_back(i);
        return n;
    });
}

} // namespace
