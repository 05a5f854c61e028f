// A long life of the daemon in simulated time: channels on serial ports and on the
// modem-control link run for weeks against the stand-in peers, with random events (failing
// calls among them) drawn from a seed, and every timing that the channels promise is checked
// on the way, to the microsecond. A seed replays exactly: a failure prints the line that
// repeats it (KIV_SIM_SEED, KIV_SIM_DAYS, KIV_SIM_FAULTS).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "sandbox.h"
#include "callback.h"
#include "cli.h"
#include "settings.h"
#include "sim_faults.h"
#include "sim_world.h"
#include "simsrv.h"
#include "timer.h"
#include "uart.h"

namespace {

using sim::Bytes;
using sim::us_per_day;
using sim::us_per_ms;
using sim::us_per_s;
using sim::World;

constexpr const char* key = "sim-life-key";
constexpr int gateway_id = 7;
constexpr int default_channels = 4;
// Channels 1 and 2 find their ports (/dev/ttyS5, /dev/ttyS6); 3 and 4 find none and use the
// modem-control link.
constexpr int default_serial_channels = 2;
constexpr int tty_index_offset = 4;

// The monotonic clock starts just short of 2^31 ms of uptime and the run crosses it, and 2^32
// ms too when it lasts 30 days: where a millisecond count of 32 bits would wrap.
constexpr int64_t start_uptime_us = (INT64_C(1) << 31) * us_per_ms - 3 * us_per_day;
// The span unless KIV_SIM_DAYS says otherwise, in every build: under the emulator too, where
// `long` is 32 bits and a narrow sum shows only after a long quiet spell.
constexpr double default_days = 30;
constexpr uint64_t default_seed = 20270103;
// A fresh seed's life and the replay's, each kept short: the fixed seed carries the length; the
// fresh seed carries the width, with 32 channels (half of them on serial ports).
constexpr double default_random_days = 1;
constexpr uint64_t default_random_channels = 32;
constexpr double default_replay_days = 1;
// Every row of failing calls (sim_faults): "all", "none", or names such as "sendto,read".
constexpr const char* default_faults = "all";
// Each row fails a call this often on average; none in the last hour, so that the run ends at
// rest, judged without excuses.
constexpr int64_t fault_mean_gap_us = 8 * 3600 * 1000000LL;
constexpr int64_t fault_quiet_us = 3600 * 1000000LL;
// A promise broken within this time of a failed call that the daemon logged is put down to it;
// past it every promise holds again: the bound within which the daemon is back at rest.
constexpr int64_t fault_recovery_us = 130 * 1000000LL;
constexpr uint64_t fnv_offset = 14695981039346656037ULL;
constexpr uint64_t fnv_prime = 1099511628211ULL;

// The promises checked, in microseconds: the documented numbers written out, not the daemon's
// constants, so that a constant changed by mistake breaks a promise here.
constexpr int64_t keepalive_us = 30 * us_per_s;
constexpr int64_t keepalive_slack_us = keepalive_us / 128;
constexpr int64_t silence_us = 122 * us_per_s;
constexpr int64_t silence_slack_us = 250 * us_per_ms;
constexpr int64_t repeat_us = 20 * us_per_ms;
constexpr int64_t repeat_slack_us = repeat_us / 128;
constexpr int64_t pump_spacing_us = 1000;
// A byte may leave as soon as its frame is in and the last byte left 1 ms ago; it leaves on the
// pump's tick, which every busy channel shares: at the latest one tick (1 ms, 50 us of timer
// slack) after that, when its channel joined the tick out of turn.
constexpr int64_t pump_slack_us = 1000 + 50;
constexpr int64_t flush_us = 10 * us_per_ms;
constexpr int64_t flush_slack_us = 78;
// Or at once, when a frame's worth of the module's bytes waits.
constexpr std::size_t module_frame_bytes = 256;
// Today about 195 kB a day per channel, nine tenths of it keep-alive lines (a state-change line
// and its severity add the rest); the bound leaves room for the mix of events a seed brings.
constexpr double max_log_bytes_per_channel_day = 225000;
// A server frame seen again within this time of its first arrival is dropped, and passed after.
constexpr int64_t duplicate_window_us = 2000 * us_per_ms;
// A serial port that hung up is tried again every second until it is back.
constexpr int64_t reopen_us = us_per_s;
constexpr int64_t reopen_slack_us = reopen_us / 128;
// The module monitor's status poll, without a timeout option.
constexpr int64_t poll_us = 10 * us_per_s;
constexpr int64_t poll_slack_us = poll_us / 128;
// How long the store client waits for an answer.
constexpr int64_t store_reply_wait_us = 250 * us_per_ms;
// The heap at rest moves by a few hundred bytes over a month (the world's own bookkeeping of
// events in flight). A leak of one 32-byte block per port change (about 40 a day) passes this
// within a week, one per server restart and channel (about 12 a day) within three weeks.
constexpr int64_t heap_growth_allowed = 8 * 1024;
// A failed write to the modem-control process is logged at once or counted into a line at
// the end of its second.
constexpr int64_t link_failure_log_us = us_per_s + 250 * us_per_ms;

// What is seen at the server's side toward the module, one entry per server frame.
struct Toward {
    uint32_t seq;
    Bytes bytes;
    int64_t sent_at;
    bool absent_logged; // datagram channel: sent while the daemon had logged the link absent
};

struct PumpByte {
    uint8_t value;
    int64_t available_at;
};

struct Chan {
    int n = 0;
    int id = 0;
    bool serial = false;
    int tty_index = 0;
    cli* c = nullptr;

    // Toward the module.
    uint32_t server_seq = 1;
    std::deque<Toward> toward;     // datagram channels: due at the link at their instant
    std::deque<Toward> lost;       // datagram channels: sent while the link was away
    std::deque<PumpByte> pump;     // serial channels: bytes not yet written to the port
    std::deque<uint8_t> in_flight; // written, on their way through the pty
    int64_t last_byte_at = -1;     // when the daemon wrote the last byte to the port
    int64_t port_back_at = -1;     // when the daemon last reopened the port
    bool port_was_open = true;
    int filter_state = 0;           // the byte filter's, as the daemon keeps it
    int64_t hung_up_at = -1;        // the world hung the port up, and the daemon has not reopened
    int64_t tty_back_at = -1;       // the port's device came back
    int64_t reopen_backoff_at = -1; // the daemon said it waits longer for a port that failed again
    uint64_t reopens = 0;
    bool first_open_seen = false;   // the daemon's own open at its start
    bool hang_up_mid_frame = false; // the next frame toward the module is cut off
    uint64_t bytes_to_module = 0;
    uint64_t frames_to_module = 0;
    uint64_t explained_losses = 0;

    // Toward the server.
    std::deque<std::pair<Bytes, int64_t>> from_module; // sent, not yet seen at the server
    std::set<int64_t> module_loss_ok;                  // times of messages that may be lost
    int64_t last_sim_seq = -1;
    int64_t last_sim_seen_at = -1;
    Bytes last_sim_body;
    // Frames of the last two repeat periods (seq, body, first seen): each is sent once more a
    // repeat period later, so a frame that followed within that time comes before the repeat.
    struct SimFrame {
        uint32_t seq;
        Bytes body;
        int64_t at;
    };
    std::deque<SimFrame> recent_sim;
    int64_t last_resend_line = -1;
    uint64_t frames_from_module = 0;

    // Keep-alive and port.
    int64_t last_keepalive_line = -1;
    std::deque<std::pair<int64_t, bool>> recent_keepalives; // line time, frame sent (not down)
    std::set<int64_t> early_keepalive_ok; // instants of a port change or a SIM command
    int port = 0;
    int previous_port = 0;
    int64_t port_since = 0;
    int64_t port_changed_at = -1;
    int64_t last_answer_at = 0; // last keep-alive answer or SIM data sent to the current port
    uint64_t keepalives = 0;
    uint64_t port_changes = 0;

    // Every frame that is sent twice, as first seen at the server, until its repeat is due.
    struct FirstCopy {
        Bytes bytes;
        uint16_t type;
        int64_t at;
        bool repeated;
    };
    std::deque<FirstCopy> first_copies;
    std::deque<int64_t> sim_firsts; // first copies of SIM data, for cancelled repeats
    std::deque<std::pair<Bytes, int64_t>> lost_sim; // a first copy the network lost
    bool sim_lost_for_good = false;                 // and its repeat was cancelled
    std::deque<int64_t> send_failures;              // lines about a failed send toward the server
    std::deque<int64_t> keepalive_frames_due;       // a keep-alive line of a channel not down
    std::deque<std::pair<uint16_t, int64_t>> state_frames_due; // module-state frames expected
    bool down = false;                                         // "MDOWN" sent, no "MUP" yet
    // The module monitor: the store's status of the channel, and what restarted its poll.
    bool unregistered = false;
    int64_t unregistered_since = -1;
    int64_t last_msrb_at = -1;
    int64_t msrb_overdue_since = -2; // reported once per restart
    bool last_msrb_slow = false;     // its answer may have come late from a stalled store
    int64_t last_sim_first_at = -1;
    int64_t last_poll_command_at = -1;
    uint64_t msrb = 0;
    uint64_t mhrb = 0;
    uint64_t repeats = 0;

    std::deque<std::pair<std::string, int64_t>> words; // command words expected at the link
    std::deque<int64_t> link_failures;                 // failure lines toward the link
    bool link_absent_logged = false; // the daemon said the link is absent, and not yet back
};

// One day's holdings, sampled each simulated minute while every peer is up.
struct Sample {
    int64_t heap_min = INT64_MAX, heap_max = 0;
    int timers_min = INT32_MAX, timers_max = 0;
    int fds_min = INT32_MAX, fds_max = 0;
};

int count_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1; // the directory's own descriptor
}

int count_timers() {
    int n = 0;
    for (const timer_node* t = timer_list; t != nullptr; t = t->next)
        ++n;
    return n;
}

std::string hex_of(const Bytes& b) {
    std::string s;
    char x[3];
    for (uint8_t v : b) {
        std::snprintf(x, sizeof x, "%02x", v);
        s += x;
    }
    return s;
}

std::string at_text(int64_t us) {
    char b[48];
    std::snprintf(b, sizeof b, "%" PRId64 ".%06" PRId64 " s", us / us_per_s, us % us_per_s);
    return b;
}

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    return std::strtoull(v, nullptr, 0);
}

class Life : public sim::Observer {
  public:
    Life(uint64_t seed, double days, std::string faults, int channels)
        : seed_(seed), days_(days), faults_(std::move(faults)), channel_count_(channels),
          serial_channels_(channels == default_channels ? default_serial_channels : channels / 2),
          world_(start_uptime_us, this, key) {}

    void run();
    uint64_t digest() const { return digest_; }

    // ---- Observer ----
    void log_line(const std::string& line) override;
    void server_frame(const simsrv::Frame& f) override;
    void link_line(int channel, const std::string& line) override;
    void tty_written(int index) override;
    void tty_opened(int index) override;
    void tty_bytes(int index, const Bytes& bytes) override;
    void stranger_datagram(const Bytes& bytes) override;
    void time_passes(int64_t from, int64_t to) override;

  private:
    static int64_t now() { return World::now(); }
    void fail(const Chan* ch, const std::string& what);
    Chan* by_id(uint32_t id);
    Chan* by_tty(int index);
    std::mt19937_64& stream(const std::string& kind, int channel = 0);
    int64_t after(std::mt19937_64& rng, int64_t mean_us);
    int64_t uniform(std::mt19937_64& rng, int64_t lo, int64_t hi);
    Bytes sim_bytes(std::mt19937_64& rng, int lo, int hi);

    void start_daemon();
    void schedule_channel(Chan& ch);
    void schedule_world();
    void exchange(Chan& ch);
    void server_sim(Chan& ch, const Bytes& bytes, int64_t copy_of = -1, bool dropped = false);
    void server_command(Chan& ch);
    void state_word(Chan& ch);
    bool at_rest() const;
    void sample();
    void send_up(Chan& ch);
    void hang_up(Chan& ch);
    void session(Chan& ch, int left);
    void repeat(std::mt19937_64& rng, int64_t mean_us, std::function<void()> fn);
    std::vector<int> all_channels() const;
    bool sent_to_channel(const Chan& ch, const simsrv::Frame& f) const;
    void check_keepalive_deadlines(int64_t to);
    void check_frames(Chan& ch, int64_t to);
    void check_monitor(Chan& ch, int64_t to);
    int64_t monitor_restart(const Chan& ch) const;
    bool send_failed(Chan& ch, int64_t from, int64_t to) const;
    void note_port(Chan& ch);
    void check_pump(Chan& ch, int64_t to);
    void check_toward(Chan& ch, int64_t to);
    void report();

    // Every observation goes into the digest, with its simulated instant where that is the
    // world's to fix (a pty's bytes reach the module's side when the kernel's worker hands
    // them over: only their order counts).
    void mix(char kind, const void* data, std::size_t n, bool timed = true);
    void schedule_faults();
    bool fault_explains() const;
    void note_fault_line(const std::string& line);
    void replay_line() const;

    uint64_t seed_;
    double days_;
    std::string faults_;
    int channel_count_;
    int serial_channels_;
    uint64_t digest_ = fnv_offset;
    int64_t trace_from_us_ = INT64_MAX;
    int64_t trace_to_us_ = 0;
    bool replay_printed_ = false;
    std::deque<std::pair<int64_t, int>> fault_lines_; // a line naming an injected errno
    uint64_t explained_breaks_ = 0;
    std::map<std::string, uint64_t> faults_logged_; // by row
    std::map<std::pair<std::string, int>, std::mt19937_64> streams_;
    World world_;
    std::vector<Chan> chans_;
    bool server_silent_ = false;
    int64_t server_stopped_at_ = -1;
    int64_t server_back_at_ = -1;
    int64_t store_back_at_ = -1;
    bool store_stalled_ = false;
    int64_t store_stall_end_ = -1;
    int64_t link_back_at_ = -1;
    std::vector<Sample> days_seen_;
    int64_t next_sample_ = 0;
    uint64_t failures_ = 0;
    uint64_t keepalive_log_bytes_ = 0;
    std::map<std::string, uint64_t> events_;
    int64_t run_start_ = 0;
    int64_t max_pump_lateness_ = 0;
    std::chrono::steady_clock::time_point real_start_ = std::chrono::steady_clock::now();
};

void Life::mix(char kind, const void* data, std::size_t n, bool timed) {
    uint64_t h = digest_;
    auto add = [&h](const void* p, std::size_t len) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (std::size_t i = 0; i < len; ++i)
            h = (h ^ b[i]) * fnv_prime;
    };
    add(&kind, 1);
    if (timed) {
        const int64_t t = now();
        add(&t, sizeof t);
    }
    add(data, n);
    digest_ = h;
    // KIV_SIM_TRACE=FROM,TO (simulated seconds) prints what the world saw in that span.
    const int64_t t = now() - start_uptime_us;
    if (t >= trace_from_us_ && t <= trace_to_us_ && kind != 'A') {
        std::string text(static_cast<const char*>(data), n);
        if (kind != 'L' && kind != 'k') text = hex_of(Bytes(text.begin(), text.end()));
        std::printf("trace %s %c %s\n", at_text(t).c_str(), kind, text.c_str());
    }
}

// The daemon's line about a failed call names its error.
void Life::note_fault_line(const std::string& line) {
    // Only the recovery bound's worth is kept, so that the record does not grow the heap.
    while (!fault_lines_.empty() && fault_lines_.front().first + fault_recovery_us < now())
        fault_lines_.pop_front();
    for (int r = 0; r < simfault::row_count; ++r) {
        const int error = simfault::row_error(static_cast<simfault::Row>(r));
        if (line.find(std::strerror(error)) == std::string::npos) continue;
        fault_lines_.emplace_back(now(), error);
        const uint64_t n = simfault::failures();
        for (uint64_t i = n; i-- > 0 && simfault::entry(i).at_us == now();) {
            if (simfault::entry(i).error == error) {
                ++faults_logged_[simfault::row_name(simfault::entry(i).row)];
                break;
            }
        }
        return;
    }
}

// Calls whose failure has no line by design: the store client's send and receive (the request
// has no value, as for a lost answer), a try to reopen a port that is away (retried every second
// without a line), and a write to the log itself (the line is what is lost).
bool quiet_row(simfault::Row row) {
    return row == simfault::row_send || row == simfault::row_recv ||
           row == simfault::row_recvmmsg || row == simfault::row_open || row == simfault::row_write;
}

// A failed call of the ledger within the recovery bound, whose line the daemon logged (or one
// that is quiet by design).
bool Life::fault_explains() const {
    const uint64_t n = simfault::failures();
    const uint64_t oldest = n > simfault::ledger_capacity ? n - simfault::ledger_capacity : 0;
    for (uint64_t i = n; i-- > oldest;) {
        const simfault::Entry& e = simfault::entry(i);
        if (now() - e.at_us > fault_recovery_us) break;
        if (quiet_row(e.row)) return true;
        for (const auto& [at, error] : fault_lines_) {
            if (at == e.at_us && error == e.error) return true;
        }
    }
    return false;
}

void Life::schedule_faults() {
    if (faults_ == "none") return;
    const int64_t quiet_from =
        run_start_ + static_cast<int64_t>(days_ * static_cast<double>(us_per_day)) - fault_quiet_us;
    for (int r = 0; r < simfault::row_count; ++r) {
        const auto row = static_cast<simfault::Row>(r);
        const std::string name = simfault::row_name(row);
        faults_logged_[name] = 0; // made now, not in the heap of a later day
        if (faults_ != "all" && ("," + faults_ + ",").find("," + name + ",") == std::string::npos)
            continue;
        repeat(stream("fault " + name), fault_mean_gap_us, [row, quiet_from] {
            if (now() < quiet_from) simfault::arm(row);
        });
    }
}

void Life::replay_line() const {
    std::printf("replay: KIV_SIM_SEED=%" PRIu64 " KIV_SIM_DAYS=%g KIV_SIM_FAULTS=%s", seed_, days_,
                faults_.c_str());
    if (channel_count_ != default_channels) std::printf(" KIV_SIM_CHANNELS=%d", channel_count_);
    std::printf(" sim_life_test --gtest_filter='*weeks'\n");
    std::fflush(stdout);
}

void Life::fail(const Chan* ch, const std::string& what) {
    if (fault_explains()) {
        if (++explained_breaks_ <= 20)
            std::printf("  at %s, put down to a failed call: %s\n",
                        at_text(now() - start_uptime_us).c_str(), what.c_str());
        return;
    }
    ++failures_;
    if (!replay_printed_) {
        replay_printed_ = true;
        replay_line();
    }
    ADD_FAILURE() << "at " << at_text(now() - start_uptime_us) << " (seed " << seed_ << ")"
                  << (ch != nullptr ? " channel " + std::to_string(ch->n) : std::string()) << ": "
                  << what;
    // The first fault tells the story; a run that goes on would bury it.
    if (failures_ >= 5) world_.stop();
}

Chan* Life::by_id(uint32_t id) {
    for (Chan& ch : chans_) {
        if (static_cast<uint32_t>(ch.id) == id) return &ch;
    }
    return nullptr;
}

Chan* Life::by_tty(int index) {
    for (Chan& ch : chans_) {
        if (ch.serial && ch.tty_index == index) return &ch;
    }
    return nullptr;
}

// One random stream per kind of event and channel, each seeded from the run's seed and its own
// name: a new kind of event draws from a stream of its own and leaves the others' draws alone.
std::mt19937_64& Life::stream(const std::string& kind, int channel) {
    auto it = streams_.find({kind, channel});
    if (it != streams_.end()) return it->second;
    uint64_t h = fnv_offset;
    for (char c : kind)
        h = (h ^ static_cast<uint8_t>(c)) * fnv_prime;
    h = (h ^ static_cast<uint64_t>(channel)) * fnv_prime;
    std::seed_seq seq{static_cast<uint32_t>(seed_), static_cast<uint32_t>(seed_ >> 32),
                      static_cast<uint32_t>(h), static_cast<uint32_t>(h >> 32)};
    return streams_.emplace(std::make_pair(kind, channel), std::mt19937_64(seq)).first->second;
}

int64_t Life::after(std::mt19937_64& rng, int64_t mean_us) {
    std::exponential_distribution<double> d(1.0 / static_cast<double>(mean_us));
    return now() + 1 + static_cast<int64_t>(d(rng));
}

int64_t Life::uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// SIM bytes of every value; now and then with the sequence FF 10 that the byte filter toward
// the port acts on.
Bytes Life::sim_bytes(std::mt19937_64& rng, int lo, int hi) {
    Bytes b(static_cast<std::size_t>(uniform(rng, lo, hi)));
    for (uint8_t& v : b)
        v = static_cast<uint8_t>(uniform(rng, 0, 0xFF));
    if (b.size() >= 2 && uniform(rng, 0, 3) == 0) {
        const auto at =
            static_cast<std::size_t>(uniform(rng, 0, static_cast<int64_t>(b.size()) - 2));
        b[at] = 0xFF;
        b[at + 1] = 0x10;
    }
    return b;
}

// What the byte filter toward the port writes for a byte: FF 10 and the two bytes after it
// leave as FF 10 11 EE.
uint8_t filtered(int& state, uint8_t b) {
    switch (state) {
    case 0:
        state = b == 0xFF ? 1 : 0;
        return b;
    case 1:
        state = b == 0x10 ? 2 : 0;
        return b;
    case 2:
        state = 3;
        return 0x11;
    default:
        state = 0;
        return 0xEE;
    }
}

// ---- Start ----

void Life::start_daemon() {
    world_.store.set("TELPORT", std::to_string(channel_count_));
    world_.store.set("KIV_SVR", "127.0.0.1");
    world_.store.set("KIV_ID", std::to_string(gateway_id));
    world_.store.set("KIV_KEY", key);
    world_.store.set("RMSIM", "0");
    for (int n = 1; n <= channel_count_; ++n)
        world_.store.set("LINE" + std::to_string(n) + "_GSM_STATUS", "LOGIN");
    ASSERT_TRUE(world_.store.start());
    ASSERT_TRUE(world_.start_server());
    std::vector<int> all;
    for (int n = 1; n <= channel_count_; ++n)
        all.push_back(n);
    ASSERT_TRUE(world_.open_link(all));
    for (int n = 1; n <= serial_channels_; ++n)
        ASSERT_TRUE(world_.open_tty(n + tty_index_offset));

    ASSERT_EQ(create_channels(), 0);
    // Start-up is over: from here on the store answers on the simulated clock.
    world_.store.serve_inline();
}

// ---- Events ----

void Life::run() {
    if (const char* trace = std::getenv("KIV_SIM_TRACE")) {
        double from = 0;
        double to = 0;
        if (std::sscanf(trace, "%lf,%lf", &from, &to) == 2) {
            trace_from_us_ = static_cast<int64_t>(from * us_per_s);
            trace_to_us_ = static_cast<int64_t>(to * us_per_s);
        }
    }
    std::printf("simulated life: seed %" PRIu64 ", %g days, faults %s\n", seed_, days_,
                faults_.c_str());
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    // The channels, found as the loop serves them: by their sockets' callback.
    int n = 0;
    for (int slot = 0; slot < pfd_count; ++slot) {
        if (pfd[slot].fd < 0 || pfd_handler[slot].callback != cli_callback) continue;
        Chan ch;
        ch.c = static_cast<cli*>(pfd_handler[slot].obj);
        ch.n = ch.c->channel;
        ch.id = ch.c->id;
        ch.serial = uart_carries_sim(ch.c->uart);
        ch.tty_index = ch.n + tty_index_offset;
        ch.port = ch.c->local_port;
        ch.port_since = now();
        ch.last_answer_at = now();
        ch.last_keepalive_line = now(); // the start-up frame starts the keep-alive period
        chans_.push_back(ch);
        ++n;
    }
    ASSERT_EQ(n, channel_count_);
    std::sort(chans_.begin(), chans_.end(), [](const Chan& a, const Chan& b) { return a.n < b.n; });
    for (Chan& ch : chans_) {
        ASSERT_EQ(ch.serial, ch.n <= serial_channels_) << "channel " << ch.n;
        if (ch.serial) world_.watch_uart(ch.tty_index, ch.c->uart);
    }
    // Every stream made now, so that none is made (and counted in the heap) later.
    for (int r = 0; r < simfault::row_count; ++r)
        (void)stream(std::string("fault ") + simfault::row_name(static_cast<simfault::Row>(r)));
    for (const char* kind :
         {"server silences", "server restarts", "store outages", "store stalls",
          "store stall replies", "link restarts", "registration losses", "strangers"})
        (void)stream(kind);
    for (const Chan& ch : chans_) {
        for (const char* kind : {"module", "state words", "commands", "server SIM",
                                 "server answers", "hang-ups", "cut frames", "link restarts"})
            (void)stream(kind, ch.n);
    }
    const int64_t start = now();
    run_start_ = start;
    real_start_ = std::chrono::steady_clock::now();
    next_sample_ = start;
    // Made room for now, so that the record's growth does not show in the heap it records.
    days_seen_.reserve(static_cast<std::size_t>(days_) + 2);
    schedule_world();
    schedule_faults();
    for (Chan& ch : chans_)
        schedule_channel(ch);
    world_.run_until(start + static_cast<int64_t>(days_ * static_cast<double>(us_per_day)));
    report();
}

// ---- What the peers see ----

void Life::log_line(const std::string& line) {
    mix('L', line.data(), line.size());
    note_fault_line(line);
    const int64_t t = now();
    int id = 0;
    int value = 0;
    const char* text = line.c_str();
    const char* msg = std::strstr(text, ": ");
    // "  function(): file: line: message"
    for (int i = 0; msg != nullptr && i < 2; ++i)
        msg = std::strstr(msg + 2, ": ");
    if (msg == nullptr) return;
    msg += 2;
    if (std::sscanf(msg, "cli%d keepalive cli->down=%d", &id, &value) == 2) {
        keepalive_log_bytes_ += line.size() + 1;
        Chan* ch = by_id(static_cast<uint32_t>(id));
        if (ch == nullptr) return fail(nullptr, "keep-alive line of an unknown channel: " + line);
        const int64_t gap = t - ch->last_keepalive_line;
        const bool early = ch->early_keepalive_ok.count(t) != 0;
        if (!early && (gap < keepalive_us || gap > keepalive_us + keepalive_slack_us))
            fail(ch, "keep-alive " + std::to_string(gap) + " us after the one before");
        ch->last_keepalive_line = t;
        while (!ch->recent_keepalives.empty() &&
               ch->recent_keepalives.front().first + 2 * repeat_us < t)
            ch->recent_keepalives.pop_front();
        ch->recent_keepalives.emplace_back(t, value == 0);
        if (value != ch->down) fail(ch, "keep-alive line with down=" + std::to_string(value));
        // Judged on the frames: a line of a channel not down has its frame at once.
        if (value == 0 && world_.server_up()) ch->keepalive_frames_due.push_back(t);
        ++ch->keepalives;
        return;
    }
    if (std::sscanf(msg, "cli%d change local port:%d", &id, &value) == 2) {
        Chan* ch = by_id(static_cast<uint32_t>(id));
        if (ch == nullptr) return fail(nullptr, "port change of an unknown channel: " + line);
        const int64_t quiet = t - std::max(ch->last_answer_at, ch->port_since);
        if (quiet < silence_us || quiet > silence_us + silence_slack_us)
            fail(ch, "port changed after " + std::to_string(quiet) +
                         " us without a keep-alive answer: " + line);
        if (value != ch->c->local_port) fail(ch, "the line names another port: " + line);
        ch->previous_port = ch->port;
        ch->port = value;
        ch->port_since = t;
        ch->port_changed_at = t;
        ch->early_keepalive_ok.insert(t);
        ++ch->port_changes;
        return;
    }
    // %n: sscanf counts only conversions, so without it a line that merely starts alike (any
    // "cli N ...") would pass for these.
    int end = 0;
    if (std::sscanf(msg, "cli%d no response resend%n", &id, &end) == 1 && end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->last_resend_line = t;
        return;
    }
    end = 0;
    if (std::sscanf(msg, "cli %d %d more writes to the modem-control process failed%n", &id, &value,
                    &end) == 2 &&
        end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->link_failures.push_back(t);
        return;
    }
    end = 0;
    if (std::sscanf(msg, "cli%d word to the modem-control process %n", &id, &end) == 1 && end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->link_failures.push_back(t);
        return;
    }
    // The modem-control process seen absent: words are dropped, with this one line, until a
    // write reaches it again.
    end = 0;
    if (std::sscanf(msg, "cli%d modem-control process absent %n", &id, &end) == 1 && end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) {
            ch->link_failures.push_back(t);
            ch->link_absent_logged = true;
        }
        return;
    }
    end = 0;
    if (std::sscanf(msg, "cli%d modem-control process back %n", &id, &end) == 1 && end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->link_absent_logged = false;
        return;
    }
    end = 0;
    if (std::sscanf(msg, "cli%d serial port %*s lost again within a second%n", &id, &end) == 1 &&
        end > 0) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->reopen_backoff_at = t;
        return;
    }
    // A send toward the server refused: the server's socket went away since the last one.
    if (std::sscanf(msg, "cli%d", &id) == 1 && std::strstr(msg, "Connection refused") != nullptr) {
        if (Chan* ch = by_id(static_cast<uint32_t>(id))) ch->send_failures.push_back(t);
        return;
    }
    // Lines that no event of this world may cause.
    for (const char* bad :
         {"queue toward the module full", "dropped: its line would not fit", "duplicate list full",
          "listen sock failed", "ooh my god", "FAILED:", "error SIMDATA", "not trusted"}) {
        if (std::strstr(text, bad) != nullptr) return fail(nullptr, "log line: " + line);
    }
}

// The frames a channel sends a second time 20 ms after the first: SIM data, keep-alive,
// start-up, module state and call time.
bool sent_twice(uint16_t type) {
    switch (type) {
    case 0:
    case 1:
    case 3:
    case 20:
    case 21:
    case 30:
    case 31:
    case 70:
        return true;
    default:
        return false;
    }
}

bool Life::sent_to_channel(const Chan& ch, const simsrv::Frame& f) const {
    return ntohs(f.peer.sin_port) == ch.c->local_port &&
           f.peer.sin_addr.s_addr == htonl(0x7f000001);
}

void Life::server_frame(const simsrv::Frame& f) {
    mix(f.outgoing ? 'S' : 'R', f.bytes.data(), f.bytes.size());
    mix('P', &f.peer.sin_port, sizeof f.peer.sin_port);
    const int64_t t = now();
    Chan* ch = by_id(f.id);
    if (f.outgoing) {
        // A keep-alive answer or SIM data heard at the channel's port puts its move off.
        const bool heard = f.type == simsrv::TYPE_KEEPALIVE || f.type == simsrv::TYPE_SIM_DATA;
        if (!heard || ch == nullptr) return;
        if (sent_to_channel(*ch, f)) {
            ch->last_answer_at = t;
            world_.settle(ch->c->sock);
        }
        return;
    }
    if (ch == nullptr) return fail(nullptr, "frame from an unknown id " + std::to_string(f.id));
    if (!f.magic_ok || f.auth != simsrv::Auth::good || f.version != simsrv::frame_version)
        return fail(ch, "a frame that is not well formed and signed: " + simsrv::trace_line(f));
    const int from_port = ntohs(f.peer.sin_port);
    if (from_port != ch->port && !(from_port == ch->previous_port && ch->port_changed_at == t))
        fail(ch, "frame from port " + std::to_string(from_port) + ", the channel is at " +
                     std::to_string(ch->port));
    int64_t arrived_late_by = 0; // the repeat of a lost first copy, this much after it
    if (sent_twice(f.type)) {
        for (Chan::FirstCopy& first : ch->first_copies) {
            const int64_t since = t - first.at;
            if (first.repeated || first.bytes != f.bytes || since < repeat_us ||
                since > repeat_us + repeat_slack_us)
                continue;
            first.repeated = true;
            ++ch->repeats;
            // The repeat of a frame lost on the way is the one that arrives.
            if (!ch->lost_sim.empty() && ch->lost_sim.front().first == f.bytes) {
                arrived_late_by = t - ch->lost_sim.front().second;
                ch->lost_sim.pop_front();
                break;
            }
            return;
        }
        if (arrived_late_by == 0) ch->first_copies.push_back({f.bytes, f.type, t, false});
        if (f.type == simsrv::TYPE_SIM_DATA && arrived_late_by == 0) {
            ch->sim_firsts.push_back(t);
            // The daemon's own resend of a frame the server did not answer is no new frame.
            if (ch->last_resend_line != t) ch->last_sim_first_at = t;
            // A newer frame within the repeat time cancels the repeat of one lost on the way:
            // that message is lost.
            while (!ch->lost_sim.empty() && ch->lost_sim.front().second + repeat_us >= t) {
                const Bytes lost_body(ch->lost_sim.front().first.begin() + simsrv::header_bytes,
                                      ch->lost_sim.front().first.end());
                for (const auto& [bytes, at] : ch->from_module) {
                    if (bytes == lost_body) ch->module_loss_ok.insert(at);
                }
                ++events_["SIM frames lost on the way whose repeat a newer frame cancelled"];
                ch->sim_lost_for_good = true;
                ch->lost_sim.pop_front();
            }
            ch->lost_sim.clear();
            // The network loses a first copy now and then; its repeat must carry it. (Not a
            // full frame's: the rest of its message follows too soon for its repeat.)
            if (uniform(stream("network losses", ch->n), 0, 29) == 0 &&
                f.bytes.size() != simsrv::header_bytes + module_frame_bytes) {
                ch->lost_sim.emplace_back(f.bytes, t);
                ++events_["SIM frames from the daemon lost on the way"];
                return;
            }
        }
        if (f.type == simsrv::TYPE_KEEPALIVE) {
            while (!ch->keepalive_frames_due.empty() && ch->keepalive_frames_due.front() <= t)
                ch->keepalive_frames_due.pop_front();
        }
        for (auto it = ch->state_frames_due.begin(); it != ch->state_frames_due.end(); ++it) {
            if (it->first == f.type) {
                ch->state_frames_due.erase(it);
                break;
            }
        }
    }
    if (f.type == simsrv::TYPE_KEEPALIVE) {
        // The frame goes with its line, and its repeat 20 ms later; a keep-alive made early
        // (by a port change, say) may fall between the two.
        bool matched = false;
        for (const auto& [at, sent] : ch->recent_keepalives) {
            const int64_t since = t - at;
            matched = matched || (sent && (since == 0 || (since >= repeat_us &&
                                                          since <= repeat_us + repeat_slack_us)));
        }
        // A SIM command within a second of another on the channel has its lines held back by
        // the channel's log limit, the keep-alive line among them: its frame comes alone, at the
        // command's own instant, and restarts the period as a logged one does.
        if (!matched && ch->early_keepalive_ok.count(t) != 0) {
            ++events_["keep-alives of a command whose lines were held back"];
            ch->last_keepalive_line = t;
            ch->recent_keepalives.emplace_back(t, true);
            matched = true;
        }
        if (!matched)
            fail(ch, "keep-alive frame " + std::to_string(t - ch->last_keepalive_line) +
                         " us after the last keep-alive line");
        return;
    }
    if (f.type != simsrv::TYPE_SIM_DATA) return;
    const Bytes body = f.body();
    while (!ch->recent_sim.empty() && ch->recent_sim.front().at + 2 * repeat_us < t)
        ch->recent_sim.pop_front();
    for (const Chan::SimFrame& seen : ch->recent_sim) {
        if (seen.seq != f.seq) continue;
        if (body != seen.body) fail(ch, "a repeat that differs from its frame");
        if (t - seen.at != 0 &&
            (t - seen.at < repeat_us || t - seen.at > repeat_us + repeat_slack_us))
            fail(ch, "a repeat " + std::to_string(t - seen.at) + " us after its frame");
        return;
    }
    ch->recent_sim.push_back({f.seq, body, t});
    // One seq after the other, but for frames sent to a server that was away.
    // A frame lost on the way whose repeat was cancelled leaves a gap of one.
    const bool gap_explained =
        server_stopped_at_ > ch->last_sim_seen_at ||
        (ch->sim_lost_for_good && f.seq == static_cast<uint32_t>(ch->last_sim_seq + 2));
    ch->sim_lost_for_good = false;
    if (ch->last_sim_seq >= 0 && f.seq != static_cast<uint32_t>(ch->last_sim_seq + 1) &&
        !(gap_explained && f.seq > static_cast<uint32_t>(ch->last_sim_seq)))
        fail(ch, "SIM data seq " + std::to_string(f.seq) + " after " +
                     std::to_string(ch->last_sim_seq));
    ch->last_sim_seq = f.seq;
    ch->last_sim_seen_at = t;
    const bool resend = ch->last_resend_line == t && body == ch->last_sim_body;
    ch->last_sim_body = body;
    if (!resend) {
        // The module's messages in order; one lost on the way to a server that was away may
        // be missing.
        while (!ch->from_module.empty() && ch->from_module.front().first != body &&
               ch->module_loss_ok.count(ch->from_module.front().second) != 0)
            ch->from_module.pop_front();
        // A message longer than a frame: its first frame leaves at once with a full frame's
        // bytes, the rest after the quiet gap.
        if (ch->serial && !ch->from_module.empty() &&
            ch->from_module.front().first.size() > module_frame_bytes &&
            body.size() == module_frame_bytes &&
            std::equal(body.begin(), body.end(), ch->from_module.front().first.begin())) {
            Bytes& rest = ch->from_module.front().first;
            if (t - arrived_late_by != ch->from_module.front().second &&
                ch->module_loss_ok.count(ch->from_module.front().second) == 0)
                fail(ch, "a full frame from the module left " +
                             at_text(t - ch->from_module.front().second) + " after its bytes");
            rest.erase(rest.begin(), rest.begin() + module_frame_bytes);
            ++ch->frames_from_module;
            ++events_["full frames from the module"];
            return;
        }
        if (body.size() > module_frame_bytes)
            fail(ch, "a frame of " + std::to_string(body.size()) + " bytes from the module");
        if (ch->from_module.empty() || ch->from_module.front().first != body)
            return fail(ch, "SIM data at the server that the module did not send: " + hex_of(body));
        const int64_t sent = ch->from_module.front().second;
        ch->from_module.pop_front();
        const int64_t took = t - sent - arrived_late_by;
        const bool in_time =
            ch->serial ? took >= flush_us && took <= flush_us + flush_slack_us : took == 0;
        if (!in_time && ch->module_loss_ok.count(sent) == 0)
            fail(ch, "the module's SIM data reached the server " + std::to_string(took) +
                         " us after it was sent");
        ++ch->frames_from_module;
    }
    // The server answers after a while, if it is there and talking then.
    Chan* target = ch;
    world_.at(t + uniform(stream("server answers", target->n), 5 * us_per_ms, 300 * us_per_ms),
              [this, target] {
                  server_sim(*target, sim_bytes(stream("server answers", target->n), 2, 48));
              });
}

void Life::link_line(int channel, const std::string& line) {
    mix('K', &channel, sizeof channel);
    mix('k', line.data(), line.size());
    const int64_t t = now();
    if (channel < 1 || channel > channel_count_) return fail(nullptr, "line on channel " + line);
    Chan& ch = chans_[static_cast<std::size_t>(channel - 1)];
    constexpr const char* sim_prefix = "AT+SIMDATA=\"";
    if (line.rfind(sim_prefix, 0) == 0) {
        if (ch.serial) return fail(&ch, "SIM line on a serial channel: " + line);
        const std::string hex = line.substr(std::strlen(sim_prefix));
        if (ch.toward.empty() || hex != hex_of(ch.toward.front().bytes) + "\"")
            return fail(&ch, "SIM line the server did not send, or out of order: " + line);
        if (ch.toward.front().sent_at != t)
            fail(&ch, "SIM line " + std::to_string(t - ch.toward.front().sent_at) +
                          " us after its frame");
        ch.toward.pop_front();
        ++ch.frames_to_module;
        return;
    }
    if (line == "MSRB" || line == "MHRB") {
        const bool command =
            !ch.words.empty() && line == ch.words.front().first && ch.words.front().second == t;
        if (!command && !(ch.unregistered && world_.store.running()))
            fail(&ch, line + " while the store says the module is logged in");
        if (line == "MSRB" && !command) {
            const int64_t since =
                t - std::max({ch.last_msrb_at, ch.last_sim_first_at, ch.last_poll_command_at});
            // An answer of a slow store comes up to the client's reply wait after the poll.
            const int64_t early = ch.last_msrb_slow ? store_reply_wait_us : 0;
            if (since < poll_us - early)
                fail(&ch, "MSRB " + at_text(since) + " after the poll's restart");
            ch.last_msrb_at = t;
            ch.last_msrb_slow = store_stalled_ || store_stall_end_ >= t - store_reply_wait_us;
            ++ch.msrb;
        }
        if (line == "MSRB" && command) {
            ch.last_msrb_at = t;
            ch.last_msrb_slow = false;
        }
        if (line == "MHRB") ++ch.mhrb;
    }
    if (!ch.words.empty() && line == ch.words.front().first) {
        if (ch.words.front().second != t) fail(&ch, "command word late: " + line);
        ch.words.pop_front();
    }
}

void Life::tty_written(int index) {
    mix('W', &index, sizeof index);
    const int64_t t = now();
    Chan* ch = by_tty(index);
    if (ch == nullptr) return fail(nullptr, "a byte on an unknown tty");
    if (ch->pump.empty()) return fail(ch, "a byte at the module that the server did not send");
    const PumpByte want = ch->pump.front();
    ch->pump.pop_front();
    // The port may have come back at this very instant.
    note_port(*ch);
    if (t < want.available_at) fail(ch, "a byte before its frame");
    if (ch->last_byte_at >= 0 && t - ch->last_byte_at < pump_spacing_us)
        fail(ch, "bytes " + std::to_string(t - ch->last_byte_at) + " us apart");
    int64_t may_leave = want.available_at;
    if (ch->last_byte_at >= 0) may_leave = std::max(may_leave, ch->last_byte_at + pump_spacing_us);
    may_leave = std::max(may_leave, ch->port_back_at);
    max_pump_lateness_ = std::max(max_pump_lateness_, t - may_leave);
    ch->last_byte_at = t;
    ch->in_flight.push_back(filtered(ch->filter_state, want.value));
}

// The port is tried again every second from its hang-up on, so it opens on the first try, a
// whole number of seconds after the hang-up, that finds it back.
void Life::tty_opened(int index) {
    mix('O', &index, sizeof index);
    Chan* ch = by_tty(index);
    if (ch == nullptr) return fail(nullptr, "an open of an unknown tty");
    const int64_t t = now();
    if (!ch->first_open_seen && t == run_start_) {
        ch->first_open_seen = true;
        return;
    }
    if (ch->hung_up_at < 0) return fail(ch, "the port was opened again while it was up");
    const int64_t since = t - ch->hung_up_at;
    const int64_t into_second = since % reopen_us;
    // Each try is timed from the one before, so the timer's slack may add up over the tries.
    const int64_t tries = since / reopen_us;
    const bool on_second = tries >= 1 && into_second <= tries * reopen_slack_us;
    const bool prompt = t - ch->tty_back_at <= reopen_us + reopen_slack_us;
    if ((!on_second || !prompt) && ch->reopen_backoff_at < ch->hung_up_at)
        fail(ch, "port reopened " + at_text(since) + " after its hang-up, " +
                     at_text(t - ch->tty_back_at) + " after it was back");
    ch->hung_up_at = -1;
    ++ch->reopens;
}

void Life::tty_bytes(int index, const Bytes& bytes) {
    mix('T', &index, sizeof index, false);
    mix('t', bytes.data(), bytes.size(), false);
    Chan* ch = by_tty(index);
    if (ch == nullptr) return fail(nullptr, "bytes on an unknown tty");
    for (uint8_t b : bytes) {
        // More bytes than writes: two in one write, or a byte written twice.
        if (ch->in_flight.empty()) return fail(ch, "more bytes at the module than were written");
        if (b != ch->in_flight.front())
            fail(ch, "byte " + std::to_string(b) + " where " +
                         std::to_string(ch->in_flight.front()) + " was due");
        ch->in_flight.pop_front();
        ++ch->bytes_to_module;
    }
}

void Life::stranger_datagram(const Bytes& bytes) {
    mix('X', bytes.data(), bytes.size());
    fail(nullptr, "the daemon sent " + std::to_string(bytes.size()) + " bytes to a stranger");
}

// ---- Checks as time passes ----

// Notes when the daemon reopened the port: the bytes queued meanwhile may leave from then on.
void Life::note_port(Chan& ch) {
    const bool open = ch.c->uart->fd >= 0;
    if (open && !ch.port_was_open) ch.port_back_at = now();
    ch.port_was_open = open;
}

void Life::check_pump(Chan& ch, int64_t to) {
    note_port(ch);
    if (!ch.port_was_open || ch.pump.empty()) return;
    int64_t due = ch.pump.front().available_at;
    if (ch.last_byte_at >= 0 && ch.last_byte_at + pump_spacing_us > due)
        due = ch.last_byte_at + pump_spacing_us;
    if (ch.port_back_at > due) due = ch.port_back_at;
    if (to > due + pump_slack_us)
        fail(&ch, "the next byte toward the module, due at " + at_text(due - start_uptime_us) +
                      ", has not left (" + std::to_string(ch.pump.size()) + " waiting, the last " +
                      (ch.last_byte_at >= 0 ? at_text(due - ch.last_byte_at) + " before"
                                            : std::string("never")) +
                      ")");
}

void Life::check_toward(Chan& ch, int64_t to) {
    // Each frame reaches the link at the instant the server sent it.
    while (!ch.toward.empty() && to > ch.toward.front().sent_at) {
        fail(&ch,
             "SIM data never reached the modem-control link: " + hex_of(ch.toward.front().bytes));
        ch.toward.pop_front();
    }
    // One sent while the link was away is lost, and a line says so.
    while (!ch.lost.empty() && to > ch.lost.front().sent_at + link_failure_log_us) {
        const int64_t sent = ch.lost.front().sent_at;
        bool logged = ch.lost.front().absent_logged;
        for (int64_t f : ch.link_failures)
            logged = logged || (f >= sent && f <= sent + link_failure_log_us);
        if (!logged) fail(&ch, "SIM data lost toward an absent link without a line about it");
        ++ch.explained_losses;
        ch.lost.pop_front();
    }
    while (!ch.link_failures.empty() && ch.link_failures.front() + 10 * us_per_s < to)
        ch.link_failures.pop_front();
}

// A failed send explains a frame missing at the server, when its line says so.
bool Life::send_failed(Chan& ch, int64_t from, int64_t to) const {
    for (int64_t f : ch.send_failures) {
        if (f >= from && f <= to) return true;
    }
    // So does a server that was away when the frame went, or went away before its copy.
    return (server_stopped_at_ >= from - us_per_s && server_stopped_at_ <= to) ||
           (server_back_at_ >= from && server_back_at_ <= to);
}

void Life::check_frames(Chan& ch, int64_t to) {
    if (ch.serial && ch.hung_up_at >= 0 && ch.tty_back_at > ch.hung_up_at &&
        world_.tty_up(ch.tty_index) && ch.reopen_backoff_at < ch.hung_up_at &&
        to > ch.tty_back_at + reopen_us + reopen_slack_us) {
        fail(&ch, "the port back since " + at_text(ch.tty_back_at - start_uptime_us) +
                      " has not been reopened");
        ch.hung_up_at = -1;
    }
    while (!ch.first_copies.empty() &&
           ch.first_copies.front().at + repeat_us + repeat_slack_us < to) {
        const Chan::FirstCopy first = ch.first_copies.front();
        ch.first_copies.pop_front();
        if (first.repeated) continue;
        // A newer SIM-data frame cancels the repeat of the one before.
        bool cancelled = false;
        if (first.type == simsrv::TYPE_SIM_DATA) {
            for (int64_t s : ch.sim_firsts)
                cancelled = cancelled || (s > first.at && s <= first.at + repeat_us);
        }
        // A send refused since the server went away loses the first copy, or the repeat: what
        // came is then the one that went.
        if (cancelled || send_failed(ch, first.at - repeat_us - repeat_slack_us,
                                     first.at + repeat_us + repeat_slack_us))
            continue;
        fail(&ch, "frame of type " + std::to_string(first.type) + " first seen at " +
                      at_text(first.at - start_uptime_us) + " was not repeated 20 ms later");
    }
    const int64_t oldest = ch.first_copies.empty() ? to : ch.first_copies.front().at;
    while (!ch.sim_firsts.empty() && ch.sim_firsts.front() < oldest - repeat_us)
        ch.sim_firsts.pop_front();
    while (!ch.send_failures.empty() && ch.send_failures.front() + 10 * us_per_s < to)
        ch.send_failures.pop_front();
    while (!ch.keepalive_frames_due.empty() && ch.keepalive_frames_due.front() < to) {
        const int64_t due = ch.keepalive_frames_due.front();
        ch.keepalive_frames_due.pop_front();
        if (!send_failed(ch, due, due))
            fail(&ch, "keep-alive logged at " + at_text(due - start_uptime_us) +
                          " but its frame never reached the server");
    }
    while (!ch.state_frames_due.empty() && ch.state_frames_due.front().second < to) {
        const auto [type, due] = ch.state_frames_due.front();
        ch.state_frames_due.pop_front();
        if (!send_failed(ch, due, due))
            fail(&ch, "module-state frame " + std::to_string(type) + " due at " +
                          at_text(due - start_uptime_us) + " never reached the server");
    }
}

// The last instant from which the monitor's status poll surely runs a whole interval later:
// its own last "MSRB", a SIM-data frame or a command that put it off, the status going bad, or
// a peer coming back (SIM-data frames sent toward a server that was away are not seen).
int64_t Life::monitor_restart(const Chan& ch) const {
    // A stalled store's last late answer may come 3 s after the stall, and the client's
    // back-off of 5 s follows it.
    const int64_t store_settled = store_stall_end_ >= 0 ? store_stall_end_ + 8 * us_per_s : -1;
    return std::max({ch.unregistered_since, ch.last_msrb_at, ch.last_sim_first_at,
                     ch.last_poll_command_at, store_back_at_, link_back_at_, server_back_at_,
                     store_settled, run_start_});
}

// While the store says the module is not logged in, "MSRB" comes every poll interval.
void Life::check_monitor(Chan& ch, int64_t to) {
    if (!ch.unregistered || !world_.store.running() || !world_.link_up() || !world_.server_up() ||
        store_stalled_)
        return;
    const int64_t due = monitor_restart(ch) + poll_us + poll_slack_us;
    if (to > due && ch.msrb_overdue_since != monitor_restart(ch)) {
        ch.msrb_overdue_since = monitor_restart(ch);
        fail(&ch, "no MSRB since " + at_text(monitor_restart(ch) - start_uptime_us) +
                      " while the module is not logged in");
    }
}

void Life::check_keepalive_deadlines(int64_t to) {
    for (Chan& ch : chans_) {
        check_monitor(ch, to);
        check_frames(ch, to);
        if (to > ch.last_keepalive_line + keepalive_us + keepalive_slack_us)
            fail(&ch, "no keep-alive since " + at_text(ch.last_keepalive_line - start_uptime_us));
        if (to > std::max(ch.last_answer_at, ch.port_since) + silence_us + silence_slack_us)
            fail(&ch, "the server has been silent past the port change");
        while (!ch.early_keepalive_ok.empty() && *ch.early_keepalive_ok.begin() < now())
            ch.early_keepalive_ok.erase(ch.early_keepalive_ok.begin());
        while (!ch.words.empty() && ch.words.front().second < to) {
            fail(&ch, "command word never came: " + ch.words.front().first);
            ch.words.pop_front();
        }
        if (!ch.from_module.empty() && ch.from_module.front().second + us_per_s < to &&
            ch.module_loss_ok.count(ch.from_module.front().second) == 0)
            fail(&ch, "the module's SIM data never reached the server");
        while (!ch.from_module.empty() && ch.from_module.front().second + us_per_s < to)
            ch.from_module.pop_front();
        while (!ch.module_loss_ok.empty() && *ch.module_loss_ok.begin() + 10 * us_per_s < to)
            ch.module_loss_ok.erase(ch.module_loss_ok.begin());
    }
}

void Life::time_passes(int64_t from, int64_t to) {
    mix('A', &to, sizeof to);
    (void)from;
    for (Chan& ch : chans_) {
        if (ch.serial) {
            check_pump(ch, to);
        } else {
            check_toward(ch, to);
        }
    }
    check_keepalive_deadlines(to);
    while (next_sample_ <= to) {
        sample();
        next_sample_ += 60 * us_per_s;
    }
}

// Every peer up and talking, every port open: the state in which the daemon's holdings are
// compared from day to day. An outage holds descriptors and timers of its own, on both sides.
bool Life::at_rest() const {
    if (!world_.server_up() || server_silent_ || !world_.link_up() || !world_.store.running() ||
        store_stalled_)
        return false;
    for (const Chan& ch : chans_) {
        if (ch.serial && !(world_.tty_up(ch.tty_index) && ch.c->uart->fd >= 0)) return false;
    }
    return true;
}

void Life::sample() {
    if (!at_rest()) return;
    const auto day = static_cast<std::size_t>((next_sample_ - run_start_) / us_per_day);
    if (day >= days_seen_.size()) days_seen_.resize(day + 1);
    Sample& s = days_seen_[day];
    const auto heap = static_cast<int64_t>(mallinfo2().uordblks);
    const int timers = count_timers();
    const int fds = count_fds();
    s.heap_min = std::min(s.heap_min, heap);
    s.heap_max = std::max(s.heap_max, heap);
    s.timers_min = std::min(s.timers_min, timers);
    s.timers_max = std::max(s.timers_max, timers);
    s.fds_min = std::min(s.fds_min, fds);
    s.fds_max = std::max(s.fds_max, fds);
}

// ---- Actions ----

// copy_of: the seq of a frame sent before, sent again with its bytes; `dropped` when that
// happens within the duplicate window of its first arrival, so that it must not reach the module.
void Life::server_sim(Chan& ch, const Bytes& bytes, int64_t copy_of, bool dropped) {
    if (!world_.server_up() || server_silent_) return;
    // A module whose port is gone asks nothing, and the server holds back until it is back.
    if (ch.serial && !(world_.tty_up(ch.tty_index) && ch.c->uart->fd >= 0)) return;
    sockaddr_in to{};
    if (!world_.server->peer(static_cast<uint32_t>(ch.id), &to)) return;
    const auto seq = copy_of >= 0 ? static_cast<uint32_t>(copy_of) : ch.server_seq++;
    if (!world_.server->send_sim_seq(static_cast<uint32_t>(ch.id), seq, bytes))
        return fail(&ch, "the server could not send");
    ++events_[copy_of < 0 ? "server SIM frames"
              : dropped   ? "server SIM frames sent again within 2 s"
                          : "server SIM frames sent again after 2 s"];
    if (ntohs(to.sin_port) != ch.c->local_port) {
        // To the port the channel left: lost, as the logged port change explains.
        ++ch.explained_losses;
        return;
    }
    world_.settle(ch.c->sock);
    if (dropped) return;
    if (copy_of < 0) {
        // Now and then the server sends a frame again: a repeat of its own, or a replay.
        std::mt19937_64& r = stream("server copies", ch.n);
        const int64_t pick = uniform(r, 0, 9);
        Chan* c = &ch;
        if (pick < 2) {
            world_.at(now() + uniform(r, repeat_us, duplicate_window_us - 10 * us_per_ms),
                      [this, c, bytes, seq] { server_sim(*c, bytes, seq, true); });
        } else if (pick < 3) {
            world_.at(now() + uniform(r, duplicate_window_us + 20 * us_per_ms, 10 * us_per_s),
                      [this, c, bytes, seq] { server_sim(*c, bytes, seq, false); });
        }
    }
    if (ch.serial) {
        for (uint8_t b : bytes)
            ch.pump.push_back(PumpByte{b, now()});
        if (copy_of < 0 && ch.hang_up_mid_frame && bytes.size() > 1) {
            ch.hang_up_mid_frame = false;
            Chan* c = &ch;
            const int64_t cut =
                uniform(stream("hang-ups", ch.n), 1, static_cast<int64_t>(bytes.size()) - 1);
            world_.at(now() + cut * pump_spacing_us - pump_spacing_us / 2,
                      [this, c] { hang_up(*c); });
        }
    } else if (world_.link_up()) {
        ch.toward.push_back(Toward{seq, bytes, now(), false});
    } else {
        ++events_["server SIM frames while the link is away"];
        ch.lost.push_back(Toward{seq, bytes, now(), ch.link_absent_logged});
    }
}

void Life::exchange(Chan& ch) {
    std::mt19937_64& r = stream("module", ch.n);
    // Now and then a serial module says more than one frame holds.
    const bool long_run = ch.serial && uniform(r, 0, 19) == 0;
    Bytes bytes = long_run ? sim_bytes(r, module_frame_bytes + 1, 300) : sim_bytes(r, 4, 48);
    // "RST" alone is the module's reset, not SIM data.
    if (bytes[0] == 'R') bytes[0] = 'r';
    if (ch.serial) {
        if (!world_.tty_up(ch.tty_index) || ch.c->uart->fd < 0) return;
        // The daemon ends a frame from the module at a quiet gap; a message written before the
        // last one's frame has gone would join it. A module answers one command at a time, so
        // it does not speak again that soon.
        if (!ch.from_module.empty() &&
            now() - ch.from_module.back().second < flush_us + flush_slack_us)
            return;
        if (!world_.write_tty(ch.tty_index, bytes)) return;
    } else {
        if (!world_.link_up()) return;
        if (!world_.link->send(ch.n, "+SIMDATA: \"" + hex_of(bytes) + "\""))
            return fail(&ch, "the modem-control stand-in could not send");
        world_.settle(ch.c->link->sock);
    }
    ++events_["module SIM messages"];
    ch.from_module.emplace_back(bytes, now());
    if (!world_.server_up()) ch.module_loss_ok.insert(now());
}

void Life::server_command(Chan& ch) {
    if (!world_.server_up() || server_silent_) return;
    sockaddr_in to{};
    const auto id = static_cast<uint32_t>(ch.id);
    if (!world_.server->peer(id, &to) || ntohs(to.sin_port) != ch.c->local_port) return;
    struct row {
        uint16_t type;
        const char* word; // checked at the link; null where the monitor sends the same word
    };
    static constexpr row rows[] = {
        {FRAME_SIM_CHANGE, nullptr},        {FRAME_SIM_POWER_OFF, "SIMPWROFF"},
        {FRAME_MODULE_REBOOT, "MSRB"},      {FRAME_MODULE_EXPIRY, "MEXPIRY"},
        {FRAME_IMEI_RESET, "MIMEIRS"},      {FRAME_MACHINE_REBOOT, "MACHINERB"},
        {FRAME_MODULE_HARD_REBOOT, "MHRB"}, {FRAME_NOBND, "MNOBND"},
        {FRAME_SET_IMEI, nullptr},          {FRAME_CALL_LIMIT, nullptr},
    };
    const row& r = rows[uniform(stream("commands", ch.n), 0, std::size(rows) - 1)];
    std::string word = r.word != nullptr ? r.word : "";
    bool sent = false;
    if (r.type == FRAME_SET_IMEI) {
        std::string imei;
        for (int i = 0; i < imei_digits; ++i)
            imei += static_cast<char>('0' + uniform(stream("commands", ch.n), 0, 9));
        word = "MRSIMEI" + imei;
        sent = world_.server->send_set_imei(id, imei);
    } else if (r.type == FRAME_CALL_LIMIT) {
        const auto a = static_cast<int32_t>(uniform(stream("commands", ch.n), 0, 100000));
        const auto b = static_cast<int32_t>(uniform(stream("commands", ch.n), 0, 100000));
        word = "MLIMITT" + std::to_string(a) + "," + std::to_string(b);
        sent = world_.server->send_call_limit(id, a, b);
    } else {
        sent = world_.server->send_command(id, r.type);
    }
    if (!sent) return fail(&ch, "the server could not send its command");
    ++events_["server commands"];
    world_.settle(ch.c->sock);
    if (r.type == FRAME_SIM_CHANGE || r.type == FRAME_SIM_POWER_OFF)
        ch.early_keepalive_ok.insert(now());
    // These put the monitor's next status poll a whole interval off.
    for (uint16_t type : {10, 11, 40, 60, 61, 90}) {
        if (r.type == type) ch.last_poll_command_at = now();
    }
    if (!word.empty() && world_.link_up()) ch.words.emplace_back(word, now());
}

void Life::state_word(Chan& ch) {
    if (!world_.link_up()) return;
    static const char* const words[] = {"MBUSY", "MIDLE", "MLOGIN",  "MLOGOUT",
                                        "MDOWN", "GEXP",  "REGSTART"};
    std::string word = words[uniform(stream("state words", ch.n), 0, std::size(words) - 1)];
    if (word == "GEXP") word += " " + std::to_string(uniform(stream("state words", ch.n), 0, 7200));
    if (!world_.link->send(ch.n, word)) return fail(&ch, "the stand-in could not send " + word);
    ++events_["module state words"];
    world_.settle(ch.c->link->sock);
    static const std::pair<const char*, uint16_t> state_frames[] = {
        {"MIDLE", 20}, {"MBUSY", 21}, {"MLOGOUT", 30}, {"MLOGIN", 31}};
    for (const auto& [w, type] : state_frames) {
        if (word == w && !ch.down && world_.server_up())
            ch.state_frames_due.emplace_back(type, now());
    }
    if (word == "MDOWN") ch.down = true;
    if (word == "MDOWN") {
        Chan* target = &ch;
        world_.at(now() + uniform(stream("state words", ch.n), 5 * us_per_s, 200 * us_per_s),
                  [this, target] { send_up(*target); });
    }
}

// The module comes back; with the link away, as soon as it is there again.
void Life::send_up(Chan& ch) {
    if (world_.link_up() && world_.link->send(ch.n, "MUP")) {
        world_.settle(ch.c->link->sock);
        ch.down = false;
        return;
    }
    Chan* target = &ch;
    world_.at(now() + 10 * us_per_s, [this, target] { send_up(*target); });
}

void Life::session(Chan& ch, int left) {
    exchange(ch);
    Chan* target = &ch;
    if (left > 1) {
        world_.at(now() + uniform(stream("module", ch.n), 200 * us_per_ms, 5 * us_per_s),
                  [this, target, left] { session(*target, left - 1); });
        return;
    }
    // Then quiet: minutes, often long enough to matter (36 minutes and more).
    world_.at(after(stream("module", ch.n), 25 * 60 * us_per_s), [this, target] {
        session(*target, static_cast<int>(uniform(stream("module", target->n), 3, 30)));
    });
}

void Life::schedule_channel(Chan& ch) {
    Chan* c = &ch;
    world_.at(after(stream("module", ch.n), 60 * us_per_s), [this, c] { session(*c, 5); });
    repeat(stream("state words", ch.n), 20 * 60 * us_per_s, [this, c] { state_word(*c); });
    repeat(stream("commands", ch.n), 2 * 3600 * us_per_s, [this, c] { server_command(*c); });
    repeat(stream("server SIM", ch.n), 40 * 60 * us_per_s,
           [this, c] { server_sim(*c, sim_bytes(stream("server SIM", c->n), 2, 48)); });
    if (ch.serial) {
        repeat(stream("hang-ups", ch.n), 8 * 3600 * us_per_s, [this, c] { hang_up(*c); });
        // Now and then the next frame toward the module is cut off by a hang-up: the rest of
        // its bytes must wait for the port and then follow in order.
        repeat(stream("cut frames", ch.n), 12 * 3600 * us_per_s,
               [c] { c->hang_up_mid_frame = true; });
    }
}

void Life::hang_up(Chan& ch) {
    if (!world_.tty_up(ch.tty_index)) return;
    ++events_[ch.pump.empty() ? "serial hang-ups" : "serial hang-ups with bytes queued"];
    world_.close_tty(ch.tty_index);
    if (ch.hung_up_at < 0) ch.hung_up_at = now();
    Chan* c = &ch;
    world_.at(now() + uniform(stream("hang-ups", ch.n), us_per_s / 10, 40 * us_per_s), [this, c] {
        EXPECT_TRUE(world_.open_tty(c->tty_index));
        c->tty_back_at = now();
    });
}

// Runs fn at random times, mean_us apart on average, for the whole run.
void Life::repeat(std::mt19937_64& rng, int64_t mean_us, std::function<void()> fn) {
    world_.at(after(rng, mean_us), [this, &rng, mean_us, fn] {
        fn();
        repeat(rng, mean_us, fn);
    });
}

void Life::schedule_world() {
    repeat(stream("server silences"), 6 * 3600 * us_per_s, [this] {
        if (server_silent_ || !world_.server_up()) return;
        ++events_["server silences of 130 s"];
        server_silent_ = true;
        world_.server->set_keepalive_answer(false);
        world_.at(now() + 130 * us_per_s, [this] {
            server_silent_ = false;
            if (world_.server_up()) world_.server->set_keepalive_answer(true);
        });
    });
    repeat(stream("server restarts"), 8 * 3600 * us_per_s, [this] {
        if (server_silent_ || !world_.server_up()) return;
        ++events_["server restarts"];
        world_.stop_server();
        server_stopped_at_ = now();
        // Whatever the module sent lately may have been on its way to the server that went.
        for (Chan& ch : chans_) {
            for (const auto& [bytes, at] : ch.from_module)
                ch.module_loss_ok.insert(at);
        }
        world_.at(now() + uniform(stream("server restarts"), 100 * us_per_ms, 10 * us_per_s),
                  [this] {
                      EXPECT_TRUE(world_.start_server());
                      server_back_at_ = now();
                  });
    });
    repeat(stream("store outages"), 6 * 3600 * us_per_s, [this] {
        if (!world_.store.running()) return;
        ++events_["store outages"];
        world_.store.stop();
        world_.at(now() + uniform(stream("store outages"), 10 * us_per_s, 600 * us_per_s), [this] {
            EXPECT_TRUE(world_.store.start());
            store_back_at_ = now();
        });
    });
    // The store slows down for a while: answers in time, after the client's deadline, or
    // never. The monitor has no status then, and the client backs off after a missed answer.
    repeat(stream("store stalls"), 6 * 3600 * us_per_s, [this] {
        if (store_stalled_ || !world_.store.running()) return;
        ++events_["store stalls"];
        store_stalled_ = true;
        world_.store_delay = [this]() -> int64_t {
            std::mt19937_64& r = stream("store stall replies");
            switch (uniform(r, 0, 2)) {
            case 0:
                return uniform(r, 1, 200 * us_per_ms);
            case 1:
                return uniform(r, 300 * us_per_ms, 3 * us_per_s);
            default:
                return -1;
            }
        };
        world_.at(now() + uniform(stream("store stalls"), us_per_s, 120 * us_per_s), [this] {
            world_.store_delay = nullptr;
            store_stalled_ = false;
            store_stall_end_ = now();
        });
    });
    repeat(stream("link restarts"), 8 * 3600 * us_per_s, [this] {
        if (!world_.link_up()) return;
        ++events_["modem-control restarts"];
        world_.close_link();
        const int64_t back =
            now() + uniform(stream("link restarts"), 100 * us_per_ms, 20 * us_per_s);
        world_.at(back, [this] {
            EXPECT_TRUE(world_.open_link(all_channels()));
            link_back_at_ = now();
        });
        // The server does not know: SIM data it sends meanwhile is lost on the way to the
        // module, and a line must say so.
        for (Chan& ch : chans_) {
            if (ch.serial) continue;
            Chan* c = &ch;
            world_.at(uniform(stream("link restarts"), now() + 1, back - 1), [this, c] {
                server_sim(*c, sim_bytes(stream("link restarts", c->n), 2, 48));
            });
        }
    });
    repeat(stream("registration losses"), 4 * 3600 * us_per_s, [this] {
        Chan& ch = chans_[static_cast<std::size_t>(
            uniform(stream("registration losses"), 0, channel_count_ - 1))];
        const std::string name = "LINE" + std::to_string(ch.n) + "_GSM_STATUS";
        ++events_["module registration losses"];
        world_.store.set(name, "UNREG");
        Chan* c = &ch;
        if (!c->unregistered) c->unregistered_since = now();
        c->unregistered = true;
        world_.at(now() + uniform(stream("registration losses"), 60 * us_per_s, 40 * 60 * us_per_s),
                  [this, name, c] {
                      world_.store.set(name, "LOGIN");
                      c->unregistered = false;
                  });
    });
    // Frames from a stranger's address: the daemon must neither act on them nor answer them.
    repeat(stream("strangers"), 3600 * us_per_s, [this] {
        Chan& ch =
            chans_[static_cast<std::size_t>(uniform(stream("strangers"), 0, channel_count_ - 1))];
        static constexpr uint16_t types[] = {FRAME_SIM_DATA, FRAME_KEEPALIVE, FRAME_SIM_CHANGE,
                                             FRAME_NETWORK_CHECK};
        const uint16_t type = types[uniform(stream("strangers"), 0, std::size(types) - 1)];
        const Bytes frame =
            simsrv::build_frame(key, static_cast<uint32_t>(ch.id), type, ch.server_seq + 1000,
                                sim_bytes(stream("strangers"), 2, 16));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(ch.c->local_port));
        to.sin_addr.s_addr = htonl(0x7f000001);
        ++events_["stranger frames"];
        if (::sendto(world_.stranger_fd(), frame.data(), frame.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
            world_.settle(ch.c->sock);
    });
}

std::vector<int> Life::all_channels() const {
    std::vector<int> all;
    for (int n = 1; n <= channel_count_; ++n)
        all.push_back(n);
    return all;
}

void Life::report() {
    const double real_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - real_start_).count();
    const double sim_s = static_cast<double>(now() - run_start_) / us_per_s;
    const double days = sim_s / 86400.0;
    std::printf("simulated life: %.2f days in %.1f s of real time (%.0f times as fast), %" PRIu64
                " clock advances\n",
                days, real_s, sim_s / real_s, world_.advances());
    std::printf("  digest of every observation: %016" PRIx64 "\n", digest_);
    std::map<std::string, uint64_t> by_row;
    const uint64_t fn = simfault::failures();
    for (uint64_t i = fn > simfault::ledger_capacity ? fn - simfault::ledger_capacity : 0; i < fn;
         ++i)
        ++by_row[simfault::row_name(simfault::entry(i).row)];
    std::printf("  failed calls: %" PRIu64 " (faults %s), %" PRIu64
                " broken promises put down to one\n",
                fn, faults_.c_str(), explained_breaks_);
    for (const auto& [row, count] : by_row)
        std::printf("    %s: %" PRIu64 " failed, %" PRIu64 " of them logged\n", row.c_str(), count,
                    faults_logged_[row]);
    std::printf("  store: %" PRIu64 " requests answered on the simulated clock\n",
                world_.store_requests());
    const double per_channel_day = static_cast<double>(world_.log_bytes()) / days / channel_count_;
    std::printf("  log: %" PRIu64 " bytes, %.0f bytes per channel per day, %.0f%% keep-alive "
                "lines\n",
                world_.log_bytes(), per_channel_day,
                100.0 * static_cast<double>(keepalive_log_bytes_) /
                    static_cast<double>(world_.log_bytes() ? world_.log_bytes() : 1));
    std::printf("  pump: a byte left at most %" PRId64 " us after it could have\n",
                max_pump_lateness_);
    for (const auto& [what, count] : events_)
        std::printf("  %s: %" PRIu64 "\n", what.c_str(), count);
    for (const Chan& ch : chans_) {
        std::printf("  channel %d (%s): %" PRIu64 " keep-alives, %" PRIu64 " port changes, %" PRIu64
                    " SIM frames from the module, %" PRIu64 " frames and %" PRIu64
                    " bytes to the module, %" PRIu64 " losses explained\n",
                    ch.n, ch.serial ? "serial" : "datagram", ch.keepalives, ch.port_changes,
                    ch.frames_from_module, ch.frames_to_module, ch.bytes_to_module,
                    ch.explained_losses);
        std::printf("    %" PRIu64 " frames repeated 20 ms after their first copy, %" PRIu64
                    " ports reopened, %" PRIu64 " MSRB and %" PRIu64 " MHRB of the monitor\n",
                    ch.repeats, ch.reopens, ch.msrb, ch.mhrb);
    }
    for (std::size_t d = 0; d < days_seen_.size(); ++d) {
        const Sample& s = days_seen_[d];
        if ((d > 1 && d + 2 < days_seen_.size()) || s.heap_max == 0) continue;
        std::printf(
            "  day %zu, every peer up: heap in use %" PRId64 "..%" PRId64 " bytes, timers %d..%d, "
            "descriptors %d..%d\n",
            d + 1, s.heap_min, s.heap_max, s.timers_min, s.timers_max, s.fds_min, s.fds_max);
    }
    replay_line();
    std::printf("  heap in use at rest, least of each day (bytes):");
    for (std::size_t d = 0; d < days_seen_.size(); ++d) {
        if (days_seen_[d].heap_max > 0) std::printf(" %zu:%" PRId64, d + 1, days_seen_[d].heap_min);
    }
    std::printf("\n");
    std::fflush(stdout);

    EXPECT_LE(per_channel_day, max_log_bytes_per_channel_day);
    // Start-up is over by the second day. Even with every peer up the daemon's descriptors and
    // timers move a little (a link socket not yet reopened, a duplicate entry's timer), so the
    // least that the last full day held must stay within what the second day held at most; a
    // leak per event or per frame grows far past it. The heap has an allowance of its own.
    // Days spent wholly in outages have no samples.
    std::vector<const Sample*> full_days;
    for (std::size_t d = 1; d + 1 < days_seen_.size(); ++d) {
        if (days_seen_[d].heap_max > 0) full_days.push_back(&days_seen_[d]);
    }
    if (full_days.size() >= 2) {
        const Sample& first = *full_days.front();
        const Sample& last = *full_days.back();
        // Judged day by day, so that a leak shows on the day it passes the bound.
        for (std::size_t d = 1; d < full_days.size(); ++d) {
            const int64_t growth = full_days[d]->heap_min - first.heap_max;
            if (growth > heap_growth_allowed) {
                ADD_FAILURE() << "heap in use at rest grew by " << growth << " bytes by day "
                              << (full_days[d] - days_seen_.data()) + 1;
                break;
            }
        }
        EXPECT_LE(last.timers_min, first.timers_max) << "the timer list grew";
        EXPECT_LE(last.fds_min, first.fds_max) << "descriptors leaked";
    }
}

// One life in a forked child with a sandbox of its own, since the daemon's modules keep their
// state for the process: the child's exit status (0 when every promise held, 77 without a
// sandbox) and the digest of what its world saw.
struct Run {
    uint64_t seed;
    double days;
    std::string faults;
    int channels;
    int digest_fd;
};

int life_child(void* arg) {
    const auto* run = static_cast<const Run*>(arg);
    uint64_t digest = 0;
    {
        auto life = std::make_unique<Life>(run->seed, run->days, run->faults, run->channels);
        life->run();
        digest = life->digest();
    }
    (void)!::write(run->digest_fd, &digest, sizeof digest);
    std::fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
}

int live(uint64_t seed, double days, const std::string& faults, uint64_t* digest,
         int channels = default_channels) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    Run run{seed, days, faults, channels, fds[1]};
    const int status = sandbox::run_isolated(life_child, &run);
    ::close(fds[1]);
    *digest = 0;
    if (::read(fds[0], digest, sizeof *digest) != static_cast<ssize_t>(sizeof *digest) &&
        status == 0)
        ADD_FAILURE() << "the life ended without its digest";
    ::close(fds[0]);
    return status;
}

double env_days(const char* name, double fallback) {
    const char* text = std::getenv(name);
    const double days = text != nullptr && *text != '\0' ? std::strtod(text, nullptr) : fallback;
    EXPECT_GT(days, 0.0) << name;
    return days;
}

std::string env_text(const char* name, const char* fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? text : fallback;
}

uint64_t random_seed() {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) | rd();
}

// The seed every build runs unless KIV_SIM_SEED names another: a red run anywhere replays here.
TEST(SimulatedLife, channels_keep_their_promises_for_weeks) {
    const uint64_t seed = env_number("KIV_SIM_SEED", default_seed);
    const double days = env_days("KIV_SIM_DAYS", default_days);
    uint64_t digest = 0;
    const int status = live(seed, days, env_text("KIV_SIM_FAULTS", default_faults), &digest,
                            static_cast<int>(env_number("KIV_SIM_CHANNELS", default_channels)));
    if (status == 77) GTEST_SKIP() << "no sandbox";
    EXPECT_EQ(status, 0);
}

// A new seed every run, so that the runs of every build and every day add up to many lives,
// each of 32 channels; its replay line names it.
TEST(SimulatedLife, a_fresh_seed_keeps_them_too) {
    const uint64_t seed = env_number("KIV_SIM_RANDOM_SEED", random_seed());
    const double days = env_days("KIV_SIM_RANDOM_DAYS", default_random_days);
    uint64_t digest = 0;
    const int status =
        live(seed, days, env_text("KIV_SIM_FAULTS", default_faults), &digest,
             static_cast<int>(env_number("KIV_SIM_RANDOM_CHANNELS", default_random_channels)));
    if (status == 77) GTEST_SKIP() << "no sandbox";
    EXPECT_EQ(status, 0);
}

// The same seed twice: every observation the same, at the same simulated instant.
TEST(SimulatedLife, one_seed_replays_exactly) {
    const uint64_t seed = env_number("KIV_SIM_SEED", default_seed);
    const double days = env_days("KIV_SIM_REPLAY_DAYS", default_replay_days);
    const std::string faults = env_text("KIV_SIM_FAULTS", default_faults);
    uint64_t first = 0;
    uint64_t second = 0;
    const int status = live(seed, days, faults, &first);
    if (status == 77) GTEST_SKIP() << "no sandbox";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(live(seed, days, faults, &second), 0);
    EXPECT_EQ(first, second) << "seed " << seed << " did not replay";
    EXPECT_NE(first, 0U);
}

} // namespace
