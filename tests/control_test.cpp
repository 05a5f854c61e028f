// The operator's console on the real binary: the status query over the control socket
// (`kiv_module --status`), its exit statuses, the SIGUSR1 lines with the cause of a port change,
// and SIGHUP, which reloads the option files and KIV_LOG instead of ending the daemon. Each
// scenario runs in a sandbox of its own, with a private /run for the control socket.
#include <cctype>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "e2e_rig.h"
#include "faults_util.h"
#include "sandbox.h"

namespace {

using e2e::Bytes;
using e2e::env_settings;
using e2e::hex;
using e2e::incoming;
using e2e::Rig;
using e2e::run_scenario;

constexpr const char* key = "console-key";
using e2e::control_path;
using e2e::reply_wait_ms;
using e2e::start_wait_ms;
using e2e::type_startup;

// What one run of `kiv_module --status ...` gave.
struct Query {
    int status = -1; // exit status, -1 when it did not end in time or was killed
    std::string out;
    std::string err;
    int64_t took_ms = 0;
};

// A descriptor closed on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

void drain_into(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
    }
}

// Runs the query (or another verb) while the rig keeps serving its peers (the daemon's log pipe
// included), for at most wait_ms.
Query run_query(Rig& rig, const std::vector<std::string>& args, int wait_ms = 10000,
                const std::string& verb = "--status") {
    Query q;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
        ADD_FAILURE() << "pipe";
        return q;
    }
    std::vector<std::string> full = {verb};
    full.insert(full.end(), args.begin(), args.end());
    const int64_t started = e2e::now_ms();
    const int pid =
        sandbox::spawn(sandbox::command(KIV_MODULE_PATH, full), {"HOME=/tmp"}, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Fd out_fd(out[0]);
    Fd err_fd(err[0]);
    if (pid < 0) {
        ADD_FAILURE() << "cannot start the query";
        return q;
    }
    int wstatus = 0;
    bool ended = false;
    (void)rig.pump_until(wait_ms, [&] {
        drain_into(out_fd.fd, q.out);
        drain_into(err_fd.fd, q.err);
        ended = ::waitpid(pid, &wstatus, WNOHANG) == pid;
        return ended;
    });
    q.took_ms = e2e::now_ms() - started;
    if (!ended) {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the query did not end within " << wait_ms << " ms";
        return q;
    }
    drain_into(out_fd.fd, q.out);
    drain_into(err_fd.fd, q.err);
    if (WIFEXITED(wstatus)) q.status = WEXITSTATUS(wstatus);
    return q;
}

// The key=value fields of one line.
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> fields;
    static const std::regex field("([a-z_]+)=([^ \n]*)");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), field);
         it != std::sregex_iterator(); ++it)
        fields[(*it)[1]] = (*it)[2];
    return fields;
}

// ---- A small JSON reader: an array of flat objects with string and number values ----

struct JsonValue {
    bool is_number = false;
    bool is_null = false;
    std::string text; // the string, or the number's digits
};
using JsonObject = std::map<std::string, JsonValue>;

class JsonReader {
  public:
    explicit JsonReader(const std::string& text) : s_(text) {}
    // The array, or false when the text is not one of flat objects.
    bool array(std::vector<JsonObject>& out) {
        if (!take('[')) return false;
        if (take(']')) return end();
        do {
            JsonObject o;
            if (!object(o)) return false;
            out.push_back(o);
        } while (take(','));
        return take(']') && end();
    }

  private:
    void blanks() {
        while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_])) != 0)
            ++at_;
    }
    bool take(char ch) {
        blanks();
        if (at_ < s_.size() && s_[at_] == ch) {
            ++at_;
            return true;
        }
        return false;
    }
    bool end() {
        blanks();
        return at_ == s_.size();
    }
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (at_ < s_.size() && s_[at_] != '"') {
            if (s_[at_] == '\\') ++at_;
            if (at_ >= s_.size()) return false;
            out += s_[at_++];
        }
        return take('"');
    }
    bool value(JsonValue& v) {
        blanks();
        if (at_ < s_.size() && s_[at_] == '"') return string(v.text);
        if (s_.compare(at_, 4, "null") == 0) {
            at_ += 4;
            v.is_null = true;
            return true;
        }
        const std::size_t from = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_])) != 0)
            ++at_;
        if (at_ == from) return false;
        v.is_number = true;
        v.text = s_.substr(from, at_ - from);
        return true;
    }
    bool object(JsonObject& o) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            std::string name;
            JsonValue v;
            if (!string(name) || !take(':') || !value(v)) return false;
            o[name] = v;
        } while (take(','));
        return take('}');
    }
    const std::string& s_;
    std::size_t at_ = 0;
};

// The query's lines: the daemon-wide one first (key "daemon"), then one per channel.
struct Answer {
    std::map<std::string, std::string> daemon;
    std::vector<std::map<std::string, std::string>> channels;
};

// A field's value, or "(missing)": a test that finds a field missing fails, and goes on.
std::string field_or(const std::map<std::string, std::string>& fields, const std::string& name) {
    const auto it = fields.find(name);
    return it != fields.end() ? it->second : "(missing)";
}

Answer answer_of(const std::string& out) {
    Answer a;
    std::size_t from = 0;
    while (from < out.size()) {
        const std::size_t end = out.find('\n', from);
        const std::string line = out.substr(from, end == std::string::npos ? end : end - from);
        from = end == std::string::npos ? out.size() : end + 1;
        if (line.rfind("daemon ", 0) == 0)
            a.daemon = fields_of(line);
        else if (!line.empty())
            a.channels.push_back(fields_of(line));
    }
    return a;
}

// The channel array of the query's JSON object, read as flat objects.
bool json_channels(const std::string& out, std::vector<JsonObject>& channels) {
    const std::size_t open = out.find("\"channels\":[");
    if (open == std::string::npos || out.size() < 3 || out.compare(out.size() - 3, 3, "]}\n") != 0)
        return false;
    const std::size_t from = open + std::strlen("\"channels\":");
    return JsonReader(out.substr(from, out.size() - 2 - from)).array(channels);
}

// Channel 1 on the datagram link, its module logged in, the monitor polling every second.
[[nodiscard]] bool start_one_channel(Rig& rig, const std::vector<std::string>& extra_env = {},
                                     int channels = 1) {
    std::vector<std::string> extra = {"TELPORT=" + std::to_string(channels), "RMSIM=2",
                                      "LINE1_GSM_STATUS=LOGIN"};
    extra.insert(extra.end(), extra_env.begin(), extra_env.end());
    std::vector<int> links;
    for (int i = 1; i <= channels; ++i)
        links.push_back(i);
    if (!rig.start_server() || !rig.open_link(links) ||
        !rig.start_daemon({"-t", "1"}, env_settings(key, extra)))
        return false;
    return rig.wait_frame(incoming(type_startup, 701), start_wait_ms).has_value() &&
           rig.wait_line(1, "MSTATE", start_wait_ms).has_value() &&
           rig.wait_log(std::string("control socket ") + control_path, start_wait_ms);
}

// Every field, after an exchange whose counts are known: the start-up frames, one SIM answer
// from the server and its duplicate, one SIM request from the module. The counters must agree
// with what the server saw; the JSON form must carry the same values, numbers as numbers.
TEST(StatusQuery, fields_match_the_channel_after_a_scripted_exchange) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        ASSERT_TRUE(rig.server.send_sim_seq(701, 77, hex("9f16")));
        ASSERT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"9f16\"", reply_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.server.send_sim_seq(701, 77, hex("9f16"))); // a duplicate
        ASSERT_TRUE(rig.link.send(1, "+SIMDATA: \"a0a40000\""));
        ASSERT_TRUE(rig.pump_until(reply_wait_ms, [&] {
            return rig.frames(incoming(simsrv::TYPE_SIM_DATA, 701)).size() >= 2;
        })) << rig.dump();
        // The monitor's first poll (a second after start) gives the module field.
        rig.pump(1500);
        ASSERT_TRUE(rig.wait_quiet(300, 3000));

        const Query q = run_query(rig, {});
        ASSERT_EQ(q.status, 0) << q.err << rig.dump();
        EXPECT_EQ(q.err, "");
        const Answer a = answer_of(q.out);
        ASSERT_EQ(a.channels.size(), 1U) << q.out;
        std::map<std::string, std::string> f = a.channels[0];
        const std::size_t seen =
            rig.frames([](const simsrv::Frame& fr) { return fr.id == 701; }).size();
        const std::map<std::string, std::string> want = {
            {"channel", "1"},
            {"id", "701"},
            {"port", "50001"},
            {"server", "127.0.0.1:56011"},
            {"state", "up"},
            {"port_changes", "0"},
            {"last_change", "none"},
            {"sent", std::to_string(seen)},
            {"received", "2"},
            // The start-up frame, the first module state and the SIM data are each repeated once.
            {"repeats", "3"},
            {"duplicates", "1"},
            {"send_errors", "0"},
            {"strict_drops", "0"},
            {"queued", "0"},
            {"modem_link", "ok"},
            {"module", "LOGIN"},
            {"mstate", "idle"},
        };
        for (const auto& [name, value] : want)
            EXPECT_EQ(f[name], value) << name << " in " << q.out;
        ASSERT_FALSE(f["heard"].empty()) << q.out;
        EXPECT_LE(std::stoi(f["heard"]), 3) << "the server was heard moments ago";

        const Query j = run_query(rig, {"--json"});
        ASSERT_EQ(j.status, 0) << j.err;
        std::vector<JsonObject> objects;
        ASSERT_TRUE(json_channels(j.out, objects)) << j.out;
        ASSERT_EQ(objects.size(), 1U);
        for (const auto& [name, value] : want) {
            ASSERT_EQ(objects[0].count(name), 1U) << name;
            EXPECT_EQ(objects[0][name].text, value) << name;
        }
        EXPECT_TRUE(objects[0]["sent"].is_number);
        EXPECT_TRUE(objects[0]["channel"].is_number);
        EXPECT_FALSE(objects[0]["server"].is_number);
        EXPECT_TRUE(objects[0]["heard"].is_number);

        // The channel asked by number gives the same line.
        const Query one = run_query(rig, {"1"});
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(fields_of(one.out)["id"], "701");
    });
}

// Exit 3 with no daemon, 2 for a channel that does not exist, 4 for a daemon that does not
// answer (stopped), 0 again once it runs on.
TEST(StatusQuery, exit_statuses_tell_no_daemon_no_channel_and_no_answer) {
    run_scenario([] {
        Rig rig(key);
        const Query none = run_query(rig, {});
        EXPECT_EQ(none.status, 3) << none.err;
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;

        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        struct stat st {};
        ASSERT_EQ(::lstat(control_path, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600U);
        ASSERT_EQ(::lstat("/run/kiv_module", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700U);
        // Another user cannot reach the socket, and so cannot tell whether the daemon runs.
        const int denied = sandbox::as_other_user_status([] {
            const std::vector<std::string> args = sandbox::command(KIV_MODULE_PATH, {"--status"});
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            const int quiet = ::open("/dev/null", O_WRONLY);
            (void)::dup2(quiet, 1);
            (void)::dup2(quiet, 2);
            ::execvp(argv[0], argv.data());
            return 99;
        });
        EXPECT_EQ(denied, 4);

        const Query missing = run_query(rig, {"5"});
        EXPECT_EQ(missing.status, 2) << missing.err;
        EXPECT_NE(missing.err.find("no channel 5"), std::string::npos) << missing.err;
        EXPECT_EQ(missing.out, "");

        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        const Query stopped = run_query(rig, {});
        (void)::kill(pid, SIGCONT);
        EXPECT_EQ(stopped.status, 4) << stopped.err;
        EXPECT_GE(stopped.took_ms, 1500) << "the query gives the daemon 2 s";
        EXPECT_LE(stopped.took_ms, 8000);
        EXPECT_EQ(std::count(stopped.err.begin(), stopped.err.end(), '\n'), 1) << stopped.err;

        const Query again = run_query(rig, {});
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_TRUE(rig.daemon.running());
    });
}

// Clients that connect and never send hold every slot, yet the loop goes on (the server's SIM
// data still reaches the module) and a query is refused rather than queued; at their deadline
// the daemon drops them and answers again.
TEST(StatusQuery, clients_that_stall_are_dropped_without_stalling_the_loop) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        std::vector<std::unique_ptr<Fd>> stalled;
        for (int i = 0; i < 8; ++i) {
            auto fd = std::make_unique<Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", control_path);
            ASSERT_EQ(::connect(fd->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            stalled.push_back(std::move(fd));
        }
        rig.pump(200);
        ASSERT_TRUE(rig.server.send_sim(701, hex("6f00")));
        EXPECT_TRUE(rig.wait_line(1, "AT+SIMDATA=\"6f00\"", reply_wait_ms)) << rig.dump();
        const Query refused = run_query(rig, {});
        EXPECT_EQ(refused.status, 4) << "every slot is taken";
        EXPECT_LT(refused.took_ms, 1500) << "refused at once, not made to wait";

        // Past the deadline each stalled client reads the end of its connection.
        rig.pump(2500);
        for (const auto& fd : stalled) {
            pollfd p{fd->fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 1000), 1);
            char ch = 0;
            EXPECT_EQ(::recv(fd->fd, &ch, 1, MSG_DONTWAIT), 0) << "dropped by the daemon";
        }
        const Query served = run_query(rig, {});
        EXPECT_EQ(served.status, 0) << served.err;
    });
}

// ---- Every way a channel goes down, in the query and in one log line ----

// Timers ten times as fast: the first keep-alive after 3 s, its answer due 0.5 s later.
constexpr int down_factor = 10;

struct DownCase {
    const char* name;
    bool serial;                               // channel 1 on /dev/ttyS5, else the datagram link
    bool link;                                 // the modem-control stand-in is there at start
    bool answer;                               // the server answers keep-alives from the start
    std::function<void(Rig&)> make_down;       // what happens once the channel is created
    const char* line;                          // the one line that tells it
    bool asked_at_once;                        // the query comes before the line, and finds it
    std::map<std::string, std::string> fields; // in the channel's line
    std::map<std::string, std::string> daemon; // in the daemon-wide line
};

TEST(DownStates, each_shows_in_a_field_and_one_line) {
    const DownCase cases[] = {
        {"right after start",
         false,
         true,
         true,
         [](Rig&) {},
         nullptr,
         false,
         {{"state", "starting"}, {"heard", "never"}, {"missed", "0"}, {"serial", "none"}},
         {}},
        {"server stopped",
         false,
         true,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
             rig.server.set_keepalive_answer(false);
         },
         "cli701 late: 1 keep-alive answer missed",
         false,
         {{"state", "late"}},
         {}},
        {"server never answers",
         false,
         true,
         false,
         [](Rig&) {},
         "cli701 silent: no answer to its first keep-alive",
         false,
         {{"state", "silent"}, {"missed", "1"}},
         {}},
        {"serial port unplugged",
         true,
         true,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
             rig.close_tty(5);
         },
         "cli701 serial port /dev/ttyS5 lost",
         false,
         {{"serial", "missing"}, {"state", "up"}},
         {}},
        {"modem-control process absent",
         false,
         false,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
         },
         "cli701 modem-control process absent",
         false,
         {{"modem_link", "absent"}},
         {}},
        {"modem-control process gone",
         false,
         true,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
             // The process dies and leaves its socket file behind; the query looks at once.
             (void)rig.link.open({});
             const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "/tmp/.kiv1");
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             ::close(fd);
         },
         "cli701 modem-control process absent",
         true,
         {{"modem_link", "absent"}},
         {}},
        {"configuration store gone",
         false,
         true,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
             rig.store->stop();
         },
         "configuration store not there",
         false,
         {{"module", "none"}},
         {{"store", "absent"}}},
        {"configuration store hangs",
         false,
         true,
         true,
         [](Rig& rig) {
             ASSERT_TRUE(rig.wait_log("cli701 server heard: up", start_wait_ms)) << rig.dump();
             rig.store->set_hang(true);
         },
         "configuration store does not answer",
         false,
         {},
         {{"store", "silent"}}},
    };
    for (const DownCase& k : cases) {
        SCOPED_TRACE(k.name);
        run_scenario([&k] {
            Rig rig(key);
            rig.server.set_keepalive_answer(k.answer);
            ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                         {"RMSIM", k.serial ? "0" : "2"},
                                         {"KIV_SVR", "127.0.0.1"},
                                         {"KIV_ID", "7"},
                                         {"KIV_KEY", key},
                                         {"LINE1_GSM_STATUS", "LOGIN"}}));
            if (k.serial) {
                ASSERT_TRUE(rig.open_tty(5));
            }
            ASSERT_TRUE(rig.start_server());
            if (k.link) {
                ASSERT_TRUE(rig.open_link({1}));
            }
            ASSERT_TRUE(rig.start_daemon({"-t", "1"}, faults::fastclock_env(down_factor)));
            ASSERT_TRUE(rig.wait_log(std::string("control socket ") + control_path, start_wait_ms))
                << rig.dump();
            k.make_down(rig);
            if (k.line != nullptr && !k.asked_at_once) {
                ASSERT_TRUE(rig.wait_log(k.line, start_wait_ms)) << rig.dump();
            }
            const Query q = run_query(rig, {});
            ASSERT_EQ(q.status, 0) << q.err;
            const Answer a = answer_of(q.out);
            ASSERT_EQ(a.channels.size(), 1U) << q.out;
            for (const auto& [name, value] : k.fields)
                EXPECT_EQ(field_or(a.channels[0], name), value) << name << " in " << q.out;
            for (const auto& [name, value] : k.daemon)
                EXPECT_EQ(field_or(a.daemon, name), value) << name << " in " << q.out;
            if (k.line == nullptr) return;
            EXPECT_EQ(rig.log_count(k.line), 1) << rig.dump();
            // Several keep-alives later the state is still told by its one line, and nothing
            // else about the channel was written meanwhile.
            const int before = rig.log_count("cli701 ");
            rig.pump(4000);
            EXPECT_EQ(rig.log_count(k.line), 1) << rig.dump();
            EXPECT_EQ(rig.log_count("cli701 "), before) << rig.dump();
        });
    }
}

// The daemon-wide line and the JSON object: version, uptime, level, timeout, store, channels up
// of total; numbers as numbers and heard null while the server was never heard.
TEST(StatusQuery, header_and_json_object_carry_the_daemon_fields) {
    run_scenario([] {
        Rig rig(key);
        rig.server.set_keepalive_answer(false);
        ASSERT_TRUE(start_one_channel(rig, {}, 2)) << rig.dump();
        // The monitors' first poll, a second after start, finds the store missing.
        ASSERT_TRUE(rig.wait_log("configuration store not there", start_wait_ms)) << rig.dump();
        const Query q = run_query(rig, {});
        ASSERT_EQ(q.status, 0) << q.err;
        const Answer a = answer_of(q.out);
        ASSERT_EQ(a.channels.size(), 2U) << q.out;
        const std::map<std::string, std::string> want = {
            {"log", "info"}, {"timeout", "1"}, {"channels", "2"}, {"up", "0"}};
        for (const auto& [name, value] : want)
            EXPECT_EQ(field_or(a.daemon, name), value) << name << q.out;
        EXPECT_NE(field_or(a.daemon, "version"), "(missing)") << q.out;
        EXPECT_LE(std::atoi(field_or(a.daemon, "uptime").c_str()), 10);
        EXPECT_EQ(field_or(a.daemon, "store"), "absent") << q.out;

        const Query j = run_query(rig, {"--json"});
        ASSERT_EQ(j.status, 0) << j.err;
        // {"version":..., ..., "channels":[{...},{...}]}: the channel array read as before, the
        // daemon's fields before it.
        const std::size_t open = j.out.find("\"channels\":[");
        ASSERT_EQ(j.out.rfind('{', 0), 0U) << j.out;
        ASSERT_NE(open, std::string::npos) << j.out;
        ASSERT_EQ(j.out.substr(j.out.size() - 3), "]}\n") << j.out;
        const std::string head = j.out.substr(0, open - 1) + "}";
        std::vector<JsonObject> top;
        ASSERT_TRUE(JsonReader("[" + head + "]").array(top)) << head;
        EXPECT_EQ(top[0]["version"].is_number, false);
        EXPECT_TRUE(top[0]["uptime"].is_number);
        EXPECT_TRUE(top[0]["timeout"].is_number);
        EXPECT_EQ(top[0]["channels_total"].text, "2");
        EXPECT_EQ(top[0]["channels_up"].text, "0");
        EXPECT_EQ(top[0]["log"].text, "info");
        std::vector<JsonObject> channels;
        ASSERT_TRUE(json_channels(j.out, channels)) << j.out;
        ASSERT_EQ(channels.size(), 2U);
        EXPECT_TRUE(channels[0]["heard"].is_null) << "never heard: null";
        EXPECT_TRUE(channels[0]["missed"].is_number);
        EXPECT_EQ(channels[1]["id"].text, "702");
    });
}

// The table fits 80 columns, legend included; a channel is asked for by its id as the log names
// it, or by its number.
TEST(StatusQuery, table_fits_80_columns_and_channels_go_by_their_id) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig, {}, 4)) << rig.dump();
        const Query t = run_query(rig, {"--table", "-v"});
        ASSERT_EQ(t.status, 0) << t.err;
        std::vector<std::string> lines;
        std::size_t from = 0;
        for (std::size_t end; (end = t.out.find('\n', from)) != std::string::npos; from = end + 1)
            lines.push_back(t.out.substr(from, end - from));
        ASSERT_GE(lines.size(), 6U) << t.out;
        for (const std::string& line : lines)
            EXPECT_LT(line.size(), 80U) << line;
        EXPECT_NE(lines[0].find(": 0 of 4 up"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[1].rfind(" CH     ID STATE", 0), 0U) << lines[1];
        EXPECT_TRUE(std::regex_search(lines[2], std::regex("^  1    701 starting +0 +- +none +ok")))
            << lines[2];
        EXPECT_EQ(lines[5].rfind("  4    704 ", 0), 0U) << lines[5];
        EXPECT_NE(t.out.find("STATE  starting"), std::string::npos) << "-v adds the legend";

        for (const char* name : {"701", "cli701", "1"}) {
            const Query one = run_query(rig, {name});
            EXPECT_EQ(one.status, 0) << name << one.err;
            EXPECT_EQ(std::count(one.out.begin(), one.out.end(), '\n'), 1) << one.out;
            EXPECT_EQ(fields_of(one.out)["id"], "701") << name;
        }
        const Query none = run_query(rig, {"705"});
        EXPECT_EQ(none.status, 2);
        EXPECT_NE(none.err.find("no channel 705"), std::string::npos) << none.err;
    });
}

// ---- The cause of a port change, in its log line and in the SIGUSR1 lines ----

constexpr int fast_factor = 100;

std::string status_field(const std::string& log, const std::string& name) {
    std::smatch m;
    std::string last;
    const std::regex line("cli701 status: [^\n]*\\b" + name + "=([^ \n]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
         ++it)
        last = (*it)[1];
    return last;
}

// A silent server moves the channel; a port that another program holds is skipped and shows as
// `taken`; once the server is heard the channel is up, and its next silence shows as `silence`.
TEST(StatusLines, a_port_change_carries_its_cause) {
    run_scenario([] {
        Rig rig(key);
        rig.server.set_keepalive_answer(false);
        const Fd held(e2e::hold_port(50101));
        ASSERT_GE(held.fd, 0);
        std::vector<std::string> env = env_settings(key, {"TELPORT=1", "RMSIM=2"});
        for (const std::string& e : faults::fastclock_env(fast_factor))
            env.push_back(e);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}) &&
                    rig.start_daemon({"-t", "600"}, env));
        ASSERT_TRUE(rig.wait_log("cli701 moves to port 50201: the server was silent too long",
                                 start_wait_ms * 2))
            << rig.dump();
        EXPECT_EQ(rig.log_count("cli701 local port 50101 skipped"), 1) << rig.dump();
        rig.server.set_keepalive_answer(true);
        ASSERT_TRUE(rig.wait_log("cli701 server heard: up on port 50201", start_wait_ms))
            << rig.dump();
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        ASSERT_TRUE(rig.wait_log("cli701 counters:", reply_wait_ms)) << rig.dump();
        EXPECT_EQ(status_field(rig.daemon.log(), "port"), "50201");
        EXPECT_EQ(status_field(rig.daemon.log(), "last_change"), "taken");
        EXPECT_EQ(status_field(rig.daemon.log(), "port_changes"), "1");
        EXPECT_EQ(status_field(rig.daemon.log(), "state"), "up");

        rig.server.set_keepalive_answer(false);
        ASSERT_TRUE(rig.wait_log("cli701 moves to port 50301: the server was silent too long",
                                 start_wait_ms * 2))
            << rig.dump();
        ASSERT_EQ(::kill(pid, SIGUSR1), 0);
        ASSERT_TRUE(
            rig.pump_until(reply_wait_ms, [&] { return rig.log_count("cli701 counters:") == 2; }));
        EXPECT_EQ(status_field(rig.daemon.log(), "port"), "50301");
        EXPECT_EQ(status_field(rig.daemon.log(), "last_change"), "silence");
        EXPECT_EQ(status_field(rig.daemon.log(), "port_changes"), "2");
        EXPECT_EQ(status_field(rig.daemon.log(), "state"), "silent");

        // The server back: one line, with how long it was silent.
        rig.server.set_keepalive_answer(true);
        ASSERT_TRUE(rig.wait_log("cli701 server heard again after ", start_wait_ms)) << rig.dump();
        EXPECT_TRUE(std::regex_search(
            rig.daemon.log(),
            std::regex("cli701 server heard again after [0-9]+ s: up on port 50301\n")))
            << rig.dump();
        EXPECT_EQ(rig.log_count("server heard"), 2) << rig.dump();
    });
}

// ---- SIGHUP ----

// SIGHUP re-reads the option file and KIV_LOG, says what changed, and the daemon runs on: the
// keep-alive line that a SIM-change command causes is gone at the info level.
TEST(Reload, sighup_rereads_the_option_file_and_the_log_level) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(rig.start_store({{"TELPORT", "1"},
                                     {"RMSIM", "2"},
                                     {"KIV_SVR", "127.0.0.1"},
                                     {"KIV_ID", "7"},
                                     {"KIV_KEY", key},
                                     {"KIV_LOG", "debug"}}));
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}) && rig.start_daemon({}, {}));
        ASSERT_TRUE(rig.wait_line(1, "MSTATE", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_log("timeout=10000", start_wait_ms)) << rig.dump();
        ASSERT_TRUE(rig.wait_log("control socket", start_wait_ms)) << rig.dump();
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);

        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ASSERT_TRUE(
            rig.wait_log("reload: nothing changed (timeout 10 s, KIV_LOG debug)", reply_wait_ms))
            << rig.dump();
        ASSERT_TRUE(rig.server.send_command(701, 10));
        ASSERT_TRUE(rig.wait_log("cli701 sim change", reply_wait_ms));
        ASSERT_TRUE(rig.wait_log("cli701 keepalive", reply_wait_ms)) << rig.dump();

        {
            std::ofstream rc("/tmp/.kiv_modulerc");
            rc << "timeout=30\n";
        }
        rig.store->set("KIV_LOG", "info");
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ASSERT_TRUE(
            rig.wait_log("reload: timeout 10 s -> 30 s, KIV_LOG debug -> info", reply_wait_ms))
            << rig.dump();
        const int keepalives = rig.log_count("cli701 keepalive");
        // A second command line within the channel's log limit would only be counted.
        rig.pump(1100);
        ASSERT_TRUE(rig.server.send_command(701, 10));
        ASSERT_TRUE(
            rig.pump_until(reply_wait_ms, [&] { return rig.log_count("cli701 sim change") == 2; }));
        // The keep-alive itself still goes out.
        rig.pump(300);
        EXPECT_EQ(rig.log_count("cli701 keepalive"), keepalives) << rig.dump();
        EXPECT_TRUE(rig.daemon.running());

        // A value that is neither level is refused and the level stays.
        rig.store->set("KIV_LOG", "verbose");
        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ASSERT_TRUE(
            rig.wait_log("warning: KIV_LOG=\"verbose\" is neither debug nor info", reply_wait_ms))
            << rig.dump();
        EXPECT_TRUE(rig.daemon.running());

        // The unit's reload asks through the control socket and prints what the reload did.
        rig.store->set("KIV_LOG", "debug");
        const Query reload = run_query(rig, {}, 10000, "--reload");
        EXPECT_EQ(reload.status, 0) << reload.err;
        EXPECT_EQ(reload.out, "reload: KIV_LOG info -> debug\n");
        EXPECT_TRUE(rig.wait_log("reload: KIV_LOG info -> debug", reply_wait_ms));
    });
}

// An option file with a name no option has and a timeout that is no number: the reload names
// each line, with its file, to the caller, and exits 1; once mended, 0 again.
TEST(Reload, errors_in_the_option_files_reach_the_caller) {
    run_scenario([] {
        Rig rig(key);
        ASSERT_TRUE(start_one_channel(rig)) << rig.dump();
        {
            std::ofstream rc("/tmp/.kiv_modulerc");
            rc << "# the operator's file\nfoo=1\n\ntimeout=abc\n";
        }
        const Query bad = run_query(rig, {}, 10000, "--reload");
        EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
        EXPECT_EQ(bad.out, "reload: nothing changed (timeout 1 s, KIV_LOG info); 2 errors in the "
                           "option files\n");
        EXPECT_EQ(bad.err,
                  "kiv_module: /tmp/.kiv_modulerc:2: unknown option \"foo\"\n"
                  "kiv_module: /tmp/.kiv_modulerc:4: timeout \"abc\" is not a whole number of "
                  "seconds above 0\n");
        EXPECT_TRUE(rig.wait_log("reload: /tmp/.kiv_modulerc:2: unknown option", reply_wait_ms))
            << rig.dump();
        {
            std::ofstream rc("/tmp/.kiv_modulerc");
            rc << "timeout=5\n";
        }
        const Query good = run_query(rig, {}, 10000, "--reload");
        EXPECT_EQ(good.status, 0) << good.err;
        // The command line's -t 1 comes before the file.
        EXPECT_EQ(good.out, "reload: nothing changed (timeout 1 s, KIV_LOG info)\n");
        EXPECT_EQ(good.err, "");
    });
}

// ---- The service manager's notification socket ----

// The messages on a socket bound where NOTIFY_SOCKET points: READY=1 once the channels exist,
// STATUS= as channels come up, RELOADING=1 and READY=1 around a reload, the watchdog's pings at
// half of WATCHDOG_USEC, and STOPPING=1 at the end.
TEST(Notify, the_service_manager_hears_ready_status_reload_watchdog_and_stop) {
    run_scenario([] {
        Rig rig(key);
        const char* path = "/run/notify.sock";
        Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
        ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        struct Message {
            int64_t at_ms;
            std::string text;
        };
        std::vector<Message> got;
        const auto read_all = [&] {
            char buf[512];
            for (ssize_t n; (n = ::recv(sock.fd, buf, sizeof buf, 0)) > 0;)
                got.push_back({e2e::now_ms(), std::string(buf, static_cast<std::size_t>(n))});
        };
        const auto count = [&](const std::string& text) {
            return std::count_if(got.begin(), got.end(),
                                 [&](const Message& m) { return m.text == text; });
        };
        ASSERT_TRUE(rig.start_server() && rig.open_link({1, 2}));
        ASSERT_TRUE(rig.start_daemon(
            {"-t", "1"},
            env_settings(key, {"TELPORT=2", "RMSIM=2", std::string("NOTIFY_SOCKET=") + path,
                               "WATCHDOG_USEC=400000"})));
        ASSERT_TRUE(rig.pump_until(start_wait_ms, [&] {
            read_all();
            return count("READY=1\nSTATUS=2 channels, 0 up") == 1;
        })) << rig.dump();
        EXPECT_EQ(rig.log_count("control socket "), 1) << "ready once the channels exist";

        // The first keep-alives are answered 30 s after start: the status follows.
        const pid_t pid = faults::daemon_pid();
        ASSERT_GT(pid, 0);
        const int64_t from = e2e::now_ms();
        const auto pings = [&] {
            return std::count_if(got.begin(), got.end(), [&](const Message& m) {
                return m.text == "WATCHDOG=1" && m.at_ms >= from;
            });
        };
        rig.pump_until(2000, [&] {
            read_all();
            return false;
        });
        // A ping every 200 ms: about ten in two seconds, with room for a loaded machine.
        EXPECT_GE(pings(), 5);
        EXPECT_LE(pings(), 14);

        ASSERT_EQ(::kill(pid, SIGHUP), 0);
        ASSERT_TRUE(rig.pump_until(reply_wait_ms, [&] {
            read_all();
            return count("READY=1\nSTATUS=2 channels, 0 up") == 2;
        }));
        const auto reloading = std::find_if(got.begin(), got.end(), [](const Message& m) {
            return m.text.rfind("RELOADING=1\nMONOTONIC_USEC=", 0) == 0;
        });
        ASSERT_NE(reloading, got.end());
        EXPECT_EQ(std::count_if(reloading, got.end(),
                                [](const Message& m) { return m.text.rfind("READY=1", 0) == 0; }),
                  1)
            << "READY=1 follows the reload";

        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(rig.pump_until(reply_wait_ms, [&] {
            read_all();
            return count("STOPPING=1") == 1;
        }));
    });
}

// The status follows the channels: the server heard, "1 up".
TEST(Notify, status_follows_the_channels) {
    run_scenario([] {
        Rig rig(key);
        const char* path = "/run/notify.sock";
        Fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
        ASSERT_EQ(::bind(sock.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::vector<std::string> got;
        std::vector<std::string> env =
            env_settings(key, {"TELPORT=1", "RMSIM=2", std::string("NOTIFY_SOCKET=") + path});
        for (const std::string& e : faults::fastclock_env(down_factor))
            env.push_back(e);
        ASSERT_TRUE(rig.start_server() && rig.open_link({1}) && rig.start_daemon({}, env));
        EXPECT_TRUE(rig.pump_until(start_wait_ms, [&] {
            char buf[512];
            for (ssize_t n; (n = ::recv(sock.fd, buf, sizeof buf, 0)) > 0;)
                got.emplace_back(buf, static_cast<std::size_t>(n));
            return std::count(got.begin(), got.end(), "STATUS=1 channel, 1 up") == 1;
        })) << rig.dump();
        EXPECT_EQ(got.front(), "READY=1\nSTATUS=1 channel, 0 up");
    });
}

// ---- Severities on the journal ----

// The daemon's standard error as systemd hands it over: JOURNAL_STREAM names the stream, and
// only then (or with KIV_LOG_PREFIX=1) does every line start with its severity.
std::string output_with_journal_stream(bool matching, const std::vector<std::string>& env = {
                                                          std::string("KIV_KEY=") + key}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    struct stat st {};
    (void)::fstat(fds[1], &st);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(matching ? st.st_ino : st.st_ino + 1);
    std::vector<std::string> all = {"HOME=/tmp", "TELPORT=1", "RMSIM=2", "KIV_SVR=127.0.0.1",
                                    "JOURNAL_STREAM=" + stream};
    all.insert(all.end(), env.begin(), env.end());
    const int pid = sandbox::spawn(sandbox::command(KIV_MODULE_PATH, {}), all, fds[1], fds[1]);
    ::close(fds[1]);
    Fd out(fds[0]);
    std::string text;
    const int64_t until = e2e::now_ms() + start_wait_ms;
    while (e2e::now_ms() < until && text.find("control socket") == std::string::npos) {
        pollfd p{out.fd, POLLIN, 0};
        if (::poll(&p, 1, 100) == 1) {
            char buf[4096];
            const ssize_t n = ::read(out.fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        (void)::waitpid(pid, nullptr, 0);
    }
    return text;
}

TEST(Severity, lines_carry_their_severity_on_the_journal_only) {
    run_scenario([] {
        const std::string journal = output_with_journal_stream(true);
        EXPECT_NE(journal.find("<6>  cli_create(): cli.cpp: "), std::string::npos) << journal;
        EXPECT_NE(journal.find("<6>  control_open(): control.cpp: "), std::string::npos) << journal;
        const std::string other = output_with_journal_stream(false);
        EXPECT_NE(other.find("  cli_create(): cli.cpp: "), std::string::npos) << other;
        EXPECT_EQ(other.find("<6>"), std::string::npos) << "another stream gets no prefix\n"
                                                        << other;
        // A setting taken with a warning, and a start that fails for want of the key.
        const std::string failed = output_with_journal_stream(true, {"KIV_STRICT=2"});
        for (const char* want :
             {"<4>  strict_setting(): settings.cpp: ", "<3>  required_setting(): settings.cpp: ",
              "<3>  main(): main.cpp: "}) {
            EXPECT_NE(failed.find(want), std::string::npos) << want << "\n" << failed;
        }
        EXPECT_NE(failed.find("missing setting KIV_KEY\n"), std::string::npos) << failed;
    });
}

} // namespace
