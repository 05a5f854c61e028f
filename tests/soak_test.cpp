// Soak: the real kiv_module with 32 channels for KIV_SOAK_SECONDS (600 by default), half of
// them on serial ports (ptys as /dev/ttyS5..20) and half on the modem-control link (the daemon
// runs in the serial mode and finds no port for channels 17..32). Every channel exchanges SIM
// data both ways and sends state words the whole time, paced so that no queue ever fills; then
// every byte must have arrived exactly once and in order, and the daemon's resident memory and
// descriptors must be where they were after the warm-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sstream>

#include "e2e_rig.h"
#include "faults_util.h"

#ifndef KIV_SOAK_FIGURES
#define KIV_SOAK_FIGURES "soak-figures.txt"
#endif

namespace {

using e2e::Bytes;
using e2e::Rig;

constexpr const char* key = "soak-key";
constexpr int channel_count = 32;
constexpr int serial_channels = 16;
constexpr int first_tty = 5;
constexpr uint32_t gateway = 7;
constexpr int default_seconds = 600;
constexpr int default_warmup_seconds = 30;
// Each channel starts its next exchange this long after the last one completed: at most some
// 40 bytes a second toward each port, far below the pump's thousand.
constexpr int64_t exchange_gap_ms = 200;
constexpr int64_t exchange_wait_ms = 5000;
constexpr int64_t state_word_every_ms = 5000;
constexpr std::size_t request_bytes = 8;
constexpr std::size_t response_bytes = 16;
constexpr long rss_growth_limit_kib = 64;
#ifdef KIV_SOAK_NO_RSS_LIMIT
// The sanitizer's quarantine keeps freed blocks resident by design; the figure is still
// reported, but a limit on it would measure the sanitizer.
constexpr bool rss_limit_applies = false;
#else
constexpr bool rss_limit_applies = true;
#endif
constexpr const char* sim_answer_prefix = "AT+SIMDATA=\"";

struct Channel {
    int n = 0;
    bool serial = false;
    uint32_t id = 0;
    std::size_t exchanges = 0;
    bool waiting = false;
    int64_t sent_at = 0;
    int64_t next_at = 0;
    int64_t next_state_at = 0;
    Bytes to_server;       // every byte given to the daemon from the module's side
    Bytes at_server;       // SIM bytes of the distinct frames the server received
    Bytes to_module;       // every byte the server sent toward the module
    Bytes at_module;       // bytes that reached the module's side
    int64_t last_seq = -1; // the last distinct SIM-data seq the server saw
    int stalls = 0;
    bool busy_next = true;
    uint16_t state_pending = 0; // frame type awaited after a state word, 0 for none
    int64_t state_sent_at = 0;
    int state_words = 0;
    int state_reports = 0;
    int state_missed = 0;
};

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    int v = std::atoi(text);
    return v > 0 ? v : fallback;
}

// Bytes below 0xFF only, so the byte filter of the serial path never rewrites them.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
    Bytes out(n);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(rng() % 255);
    return out;
}

std::string hex_of(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Lost and duplicated bytes of a stream: the common prefix counts as delivered; whatever is
// missing from the expected stream is lost, whatever goes beyond it is duplicated.
struct Tally {
    std::size_t delivered = 0;
    std::size_t lost = 0;
    std::size_t duplicated = 0;
};

Tally tally(const Bytes& want, const Bytes& got) {
    Tally t;
    std::size_t same = 0;
    while (same < want.size() && same < got.size() && want[same] == got[same])
        ++same;
    t.delivered = same;
    // A stream that differs in the middle counts its wrong tail as lost.
    t.lost = want.size() - same;
    if (got.size() > want.size()) t.duplicated = got.size() - want.size();
    return t;
}

void run_soak() {
    const int seconds = env_int("KIV_SOAK_SECONDS", default_seconds);
    const int warmup_s = std::min(default_warmup_seconds, std::max(1, seconds / 4));
    Rig rig(key);
    ASSERT_TRUE(rig.start_server());
    std::vector<int> numbers;
    for (int n = 1; n <= channel_count; ++n)
        numbers.push_back(n);
    ASSERT_TRUE(rig.open_link(numbers));
    for (int n = 1; n <= serial_channels; ++n)
        ASSERT_TRUE(rig.open_tty(n + first_tty - 1));
    std::map<std::string, std::string> settings = {{"TELPORT", std::to_string(channel_count)},
                                                   {"KIV_SVR", "127.0.0.1"},
                                                   {"KIV_ID", std::to_string(gateway)},
                                                   {"KIV_KEY", key},
                                                   {"RMSIM", "0"}};
    for (int n = 1; n <= channel_count; ++n)
        settings["LINE" + std::to_string(n) + "_GSM_STATUS"] = "LOGIN";
    ASSERT_TRUE(rig.start_store(settings));
    ASSERT_TRUE(rig.start_daemon({"-t", "5"}));

    std::vector<Channel> ch(channel_count);
    std::map<uint32_t, Channel*> by_id;
    for (int i = 0; i < channel_count; ++i) {
        ch[i].n = i + 1;
        ch[i].serial = i < serial_channels;
        ch[i].id = static_cast<uint32_t>(i + 1) + 100 * gateway;
        ch[i].next_state_at = e2e::now_ms() + 1000 + 150 * i;
        by_id[ch[i].id] = &ch[i];
    }
    for (const Channel& c : ch) {
        ASSERT_TRUE(rig.wait_frame(e2e::incoming(3, c.id), 10000)) << "start-up of " << c.id;
    }
    const pid_t pid = faults::daemon_pid();
    ASSERT_GT(pid, 0);

    std::mt19937 rng(2024);
    std::size_t frame_from = 0;
    std::size_t line_from = 0;
    long rss_start = -1;
    int fds_start = -1;
    // The server: each new distinct SIM-data frame is answered with bytes of its own, and the
    // report that a state word awaits is checked off.
    auto serve_server = [&] {
        for (const e2e::Seen& s :
             rig.frames([](const simsrv::Frame& f) { return f.magic_ok; }, frame_from)) {
            auto it = by_id.find(s.frame.id);
            if (it == by_id.end()) continue;
            Channel& c = *it->second;
            if (c.state_pending != 0 && s.frame.type == c.state_pending) {
                c.state_pending = 0;
                ++c.state_reports;
            }
            if (s.frame.type != simsrv::TYPE_SIM_DATA || s.frame.auth != simsrv::Auth::good)
                continue;
            // A repeat carries the seq of its first copy.
            if (static_cast<int64_t>(s.frame.seq) <= c.last_seq) continue;
            c.last_seq = s.frame.seq;
            Bytes body = s.frame.body();
            c.at_server.insert(c.at_server.end(), body.begin(), body.end());
            Bytes answer = random_bytes(rng, response_bytes);
            EXPECT_TRUE(rig.server.send_sim(c.id, answer)) << "channel " << c.n;
            c.to_module.insert(c.to_module.end(), answer.begin(), answer.end());
        }
        frame_from = rig.frame_count();
    };
    // Answers that came back through the modem-control link.
    auto collect_lines = [&] {
        const std::vector<e2e::Line>& lines = rig.lines();
        for (; line_from < lines.size(); ++line_from) {
            const e2e::Line& l = lines[line_from];
            if (l.channel < 1 || l.channel > channel_count) continue;
            if (l.text.rfind(sim_answer_prefix, 0) != 0 || l.text.back() != '"') continue;
            Bytes bytes;
            const std::size_t p = std::strlen(sim_answer_prefix);
            EXPECT_TRUE(simsrv::from_hex(l.text.substr(p, l.text.size() - p - 1), bytes)) << l.text;
            Bytes& at = ch[static_cast<std::size_t>(l.channel - 1)].at_module;
            at.insert(at.end(), bytes.begin(), bytes.end());
        }
    };
    const int64_t start = e2e::now_ms();
    const int64_t warm_at = start + warmup_s * 1000LL;
    const int64_t end = start + seconds * 1000LL;
    while (e2e::now_ms() < end) {
        rig.pump(5);
        const int64_t now = e2e::now_ms();
        if (rss_start < 0 && now >= warm_at) {
            rss_start = faults::rss_kib(pid);
            fds_start = faults::fd_count(pid);
        }

        serve_server();
        collect_lines();

        for (Channel& c : ch) {
            const int tty = c.n + first_tty - 1;
            if (c.waiting) {
                const std::size_t at_module =
                    c.serial ? rig.tty_bytes(tty).size() : c.at_module.size();
                const bool done =
                    c.at_server.size() == c.to_server.size() && at_module >= c.to_module.size();
                if (done || now - c.sent_at > exchange_wait_ms) {
                    if (!done) ++c.stalls;
                    c.waiting = false;
                    c.next_at = now + exchange_gap_ms;
                    ++c.exchanges;
                }
            } else if (now >= c.next_at) {
                Bytes request = random_bytes(rng, request_bytes);
                const bool ok = c.serial
                                    ? rig.write_tty(tty, request)
                                    : rig.link.send(c.n, "+SIMDATA: \"" + hex_of(request) + "\"");
                ASSERT_TRUE(ok) << "channel " << c.n;
                c.to_server.insert(c.to_server.end(), request.begin(), request.end());
                c.waiting = true;
                c.sent_at = now;
            }
            if (now >= c.next_state_at) {
                if (c.state_pending != 0) ++c.state_missed;
                c.state_pending = c.busy_next ? 21 : 20;
                ASSERT_TRUE(rig.link.send(c.n, c.busy_next ? "MBUSY" : "MIDLE"));
                c.busy_next = !c.busy_next;
                ++c.state_words;
                c.next_state_at = now + state_word_every_ms;
            }
        }
        if (!rig.daemon.running()) break;
    }
    // Let the last exchanges finish before counting.
    (void)rig.pump_until(static_cast<int>(exchange_wait_ms), [&] {
        serve_server();
        collect_lines();
        for (const Channel& c : ch) {
            const std::size_t at_module =
                c.serial ? rig.tty_bytes(c.n + first_tty - 1).size() : c.at_module.size();
            if (c.at_server.size() < c.to_server.size() || at_module < c.to_module.size())
                return false;
        }
        return true;
    });
    for (Channel& c : ch) {
        if (c.serial) c.at_module = rig.tty_bytes(c.n + first_tty - 1);
    }
    const bool alive = rig.daemon.running();
    const long rss_end = alive ? faults::rss_kib(pid) : -1;
    const int fds_end = alive ? faults::fd_count(pid) : -1;
    const double took_s = static_cast<double>(e2e::now_ms() - start) / 1000.0;

    Tally up, down;
    std::size_t exchanges = 0;
    int stalls = 0, words = 0, reports = 0, missed = 0;
    std::ostringstream worst;
    for (const Channel& c : ch) {
        Tally u = tally(c.to_server, c.at_server);
        Tally d = tally(c.to_module, c.at_module);
        if ((u.lost | u.duplicated | d.lost | d.duplicated) != 0)
            worst << " ch" << c.n << "(up lost " << u.lost << " dup " << u.duplicated
                  << ", down lost " << d.lost << " dup " << d.duplicated << ")";
        up.delivered += u.delivered;
        up.lost += u.lost;
        up.duplicated += u.duplicated;
        down.delivered += d.delivered;
        down.lost += d.lost;
        down.duplicated += d.duplicated;
        exchanges += c.exchanges;
        stalls += c.stalls;
        words += c.state_words;
        reports += c.state_reports;
        missed += c.state_missed;
    }
    std::ostringstream fig;
    fig << "soak: seconds " << took_s << " (warm-up " << warmup_s << ")\n"
        << "soak: channels " << channel_count << " (" << serial_channels << " serial, "
        << channel_count - serial_channels << " datagram)\n"
        << "soak: exchanges " << exchanges << " (stalled " << stalls << ")\n"
        << "soak: bytes to server " << up.delivered << " lost " << up.lost << " duplicated "
        << up.duplicated << "\n"
        << "soak: bytes to module " << down.delivered << " lost " << down.lost << " duplicated "
        << down.duplicated << "\n"
        << "soak: state words " << words << " reported " << reports << " missed " << missed << "\n"
        << "soak: rss_kib start " << rss_start << " end " << rss_end << " growth "
        << (rss_start >= 0 && rss_end >= 0 ? rss_end - rss_start : -1) << "\n"
        << "soak: fds start " << fds_start << " end " << fds_end << "\n";
    std::fputs(fig.str().c_str(), stdout);
    std::ofstream(KIV_SOAK_FIGURES) << fig.str();

    ASSERT_TRUE(alive) << "the daemon ended during the soak\n" << rig.daemon.log();
    EXPECT_EQ(up.lost + up.duplicated + down.lost + down.duplicated, 0u) << worst.str();
    EXPECT_EQ(stalls, 0);
    EXPECT_GT(exchanges, static_cast<std::size_t>(channel_count));
    EXPECT_EQ(missed, 0) << "state words without their report";
    ASSERT_GE(rss_start, 0);
    ASSERT_GE(fds_start, 0);
    EXPECT_EQ(fds_end, fds_start) << "descriptors after the warm-up";
    if (rss_limit_applies) {
        EXPECT_LE(rss_end - rss_start, rss_growth_limit_kib) << "resident memory after the warm-up";
    } else {
        std::printf("soak: rss limit not applied in a sanitizer build\n");
    }
}

TEST(Soak, thirty_two_channels_keep_every_byte_and_their_footprint) {
    e2e::run_scenario(run_soak);
}

} // namespace
