// Floods from the server's own address: however many SIM frames arrive, the duplicate list stays
// within its bound, and every line a frame could cause is written at most once a second per
// channel and cause, carrying what it held back. Time is stepped by hand.
#include <cstdint>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "cli.h"
#include "daemon_fixture.h"
#include "timer.h"

namespace {

using fixture::Bytes;

std::vector<cli*>& kept = *new std::vector<cli*>;

class FloodTest : public ::testing::Test {
  protected:
    void TearDown() override {
        clock_.run_ms(100);
        for (cli* c : made_)
            fixture::release_channel(c);
        fixture::reset_framework();
    }

    // A datagram-mode channel; the server's side answers nothing, so sends reach it unless
    // the channel's server port is zeroed.
    cli* make(int channel) {
        cli* c = cli_create(nullptr, channel, "127.0.0.1", 7, "key");
        if (c != nullptr) {
            made_.push_back(c);
            kept.push_back(c);
        }
        clock_.run_ms(25);
        log_.clear();
        return c;
    }

    static void deliver(cli* c, const Bytes& frame) {
        handle_net_msg(c, frame.data(), static_cast<int>(frame.size()));
    }

    static uint32_t seq_at(const cli* c, bool last) {
        const msg_ring* ring = c->msg_list;
        const int at = last ? ring->count - 1 : 0;
        return ring->seq[static_cast<std::size_t>((ring->head + at) % duplicate_list_max_entries)];
    }

    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    std::vector<cli*> made_;
};

TEST_F(FloodTest, duplicate_list_keeps_its_bound_dropping_the_oldest_and_says_so_once) {
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    cli* c = make(1);
    ASSERT_NE(c, nullptr);
    const int extra = 88;
    const int total = duplicate_list_max_entries + extra;
    for (int seq = 0; seq < total; ++seq) {
        deliver(c, fixture::server_frame(0, 701, static_cast<uint32_t>(seq)));
        (void)modem.drain();
    }
    EXPECT_EQ(msg_count(c), duplicate_list_max_entries);
    EXPECT_EQ(seq_at(c, false), static_cast<uint32_t>(extra)) << "the oldest went first";
    EXPECT_EQ(seq_at(c, true), static_cast<uint32_t>(total - 1));
    EXPECT_EQ(log_.count("duplicate list full at 512 entries"), 1) << log_.text();

    // A seq still listed is a duplicate and changes nothing; one that was pushed out is taken.
    deliver(c, fixture::server_frame(0, 701, static_cast<uint32_t>(total - 1)));
    EXPECT_EQ(seq_at(c, true), static_cast<uint32_t>(total - 1));
    EXPECT_EQ(seq_at(c, false), static_cast<uint32_t>(extra));
    deliver(c, fixture::server_frame(0, 701, 0));
    EXPECT_EQ(seq_at(c, true), 0u);
    EXPECT_EQ(seq_at(c, false), static_cast<uint32_t>(extra + 1));
    EXPECT_EQ(msg_count(c), duplicate_list_max_entries);

    // Once the window has passed, the list is empty and the next flood is told again.
    clock_.run_ms(2001);
    (void)modem.drain();
    EXPECT_EQ(msg_count(c), 0);
    log_.clear();
    for (int seq = 0; seq <= duplicate_list_max_entries; ++seq) {
        deliver(c, fixture::server_frame(0, 701, static_cast<uint32_t>(10000 + seq)));
        (void)modem.drain();
    }
    EXPECT_EQ(log_.count("duplicate list full at 512 entries"), 1) << log_.text();
}

// The list as the server sees it over windows that overlap: entries leave in arrival order as
// their windows end while newer ones wrap round the list's storage, the bound drops the oldest,
// and the full mark stays until the list has been empty, not merely thinned.
TEST_F(FloodTest, overlapping_windows_keep_arrival_order_the_bound_and_the_full_mark) {
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    cli* c = make(1);
    ASSERT_NE(c, nullptr);
    const auto forwarded = [&](uint32_t seq) {
        const uint64_t before = c->duplicates;
        deliver(c, fixture::server_frame(0, 701, seq));
        (void)modem.drain();
        return c->duplicates == before;
    };
    const auto flood = [&](uint32_t from, uint32_t n) {
        for (uint32_t seq = from; seq < from + n; ++seq)
            ASSERT_TRUE(forwarded(seq)) << seq;
    };
    const auto told = [&] { return log_.count("duplicate list full at 512 entries"); };

    flood(0, 300); // at 0 ms
    clock_.run_ms(1000);
    flood(1000, 200);
    clock_.run_ms(1000);
    flood(2000, 300); // the first 300 are over, these 300 follow the 200 of 1000 ms
    EXPECT_FALSE(forwarded(1000));
    EXPECT_FALSE(forwarded(1199));
    EXPECT_FALSE(forwarded(2000));
    EXPECT_FALSE(forwarded(2299));
    EXPECT_TRUE(forwarded(299)) << "its window ended at 2000 ms";
    EXPECT_EQ(told(), 0) << log_.text();

    flood(3000, 11); // 512 entries
    EXPECT_EQ(told(), 0) << log_.text();
    EXPECT_TRUE(forwarded(3011));
    EXPECT_EQ(told(), 1) << log_.text();
    EXPECT_TRUE(forwarded(1000)) << "the oldest went for 3011";
    EXPECT_FALSE(forwarded(1002)) << "only 1001 went for 1000";
    EXPECT_TRUE(forwarded(1001));

    clock_.run_ms(1000); // at 3000 ms the entries of 1000 ms are over, not those of 2000 ms
    EXPECT_TRUE(forwarded(1199));
    EXPECT_FALSE(forwarded(2150));
    EXPECT_FALSE(forwarded(1000)) << "taken again at 2000 ms";
    flood(4000, 300); // past the bound again, and the list never emptied
    EXPECT_EQ(told(), 1) << log_.text();
    EXPECT_FALSE(forwarded(4299));

    clock_.run_ms(2000); // at 5000 ms every window is over
    EXPECT_EQ(msg_count(c), 0);
    flood(5000, duplicate_list_max_entries + 1);
    EXPECT_EQ(told(), 2) << log_.text();
}

// A seq above every listed one is taken without a look at the list; the look is still made for
// every other seq, also once the entry with the highest seq has left, over storage that has
// wrapped round, and for a seq that wrapped round past 2^32.
TEST_F(FloodTest, seq_above_the_list_and_below_it_at_the_rings_edges) {
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    cli* c = make(1);
    ASSERT_NE(c, nullptr);
    const auto forwarded = [&](uint32_t seq) {
        const uint64_t before = c->duplicates;
        deliver(c, fixture::server_frame(0, 701, seq));
        (void)modem.drain();
        return c->duplicates == before;
    };
    // Storage wrapped: 400 entries at 0 ms, 300 at 1000 ms, then the first 400 are over.
    for (uint32_t seq = 0; seq < 400; ++seq)
        ASSERT_TRUE(forwarded(seq));
    clock_.run_ms(1000);
    for (uint32_t seq = 5000; seq < 5300; ++seq)
        ASSERT_TRUE(forwarded(seq));
    clock_.run_ms(1000);
    ASSERT_TRUE(forwarded(9000)); // the 400 leave; this one lands past the storage's end
    ASSERT_EQ(msg_count(c), 301);
    EXPECT_LT(c->msg_list->head + c->msg_list->count, 2 * duplicate_list_max_entries);
    EXPECT_GT(c->msg_list->head + c->msg_list->count, duplicate_list_max_entries) << "wrapped";
    EXPECT_FALSE(forwarded(9000)) << "the highest, equal to the top";
    EXPECT_FALSE(forwarded(5000)) << "the oldest";
    EXPECT_FALSE(forwarded(5299));
    EXPECT_TRUE(forwarded(7000)) << "below the top, not listed";
    EXPECT_FALSE(forwarded(7000));
    EXPECT_TRUE(forwarded(399)) << "its window is over";

    // The entries of 1000 ms go, and with them 5000 to 5299; 9000 and the later ones stay.
    clock_.run_ms(1000);
    EXPECT_TRUE(forwarded(5100));
    EXPECT_FALSE(forwarded(9000));
    EXPECT_TRUE(forwarded(9001));

    // The top's own entry goes and the top stays: a seq below it is looked up and found.
    clock_.run_ms(2000);
    ASSERT_TRUE(forwarded(100));
    clock_.run_ms(1000);
    ASSERT_TRUE(forwarded(50));
    clock_.run_ms(1000); // 100 is over, 50 is listed, the top still says 100
    EXPECT_FALSE(forwarded(50));
    EXPECT_TRUE(forwarded(70));
    EXPECT_TRUE(forwarded(100));

    // Past 2^32 the seq starts low again.
    ASSERT_TRUE(forwarded(UINT32_MAX));
    EXPECT_TRUE(forwarded(0));
    EXPECT_TRUE(forwarded(1));
    EXPECT_FALSE(forwarded(0));
    EXPECT_FALSE(forwarded(UINT32_MAX));
}

// The window is kept without a timer per frame: the frames of a busy exchange leave the
// pending timers as they were, so their windows' ends wake nobody.
TEST_F(FloodTest, received_sim_frames_arm_no_timer) {
    fixture::ServerPeer server;
    fixture::ModemPeer modem(1);
    cli* c = make(1);
    ASSERT_NE(c, nullptr);
    const auto pending = [] {
        int n = 0;
        for (const timer_node* t = timer_list; t != nullptr; t = t->next)
            ++n;
        return n;
    };
    const int before = pending();
    for (uint32_t seq = 0; seq < 100; ++seq) {
        deliver(c, fixture::server_frame(0, 701, seq));
        (void)modem.drain();
        clock_.run_ms(5);
    }
    EXPECT_EQ(c->duplicates, 0u);
    EXPECT_EQ(msg_count(c), 100);
    EXPECT_EQ(pending(), before);
}

// Each cause a flood of server frames can set off, on a channel made to hit it at every frame.
TEST_F(FloodTest, every_per_frame_line_is_written_at_most_once_a_second_with_its_count) {
    struct Case {
        const char* name;
        std::function<void(cli*)> arrange; // makes every frame hit the cause
        std::function<Bytes(uint32_t)> frame;
        std::string first;   // the line of the first frame
        std::string summary; // the line at the end of the second, for the 19 frames after it
    };
    const Case cases[] = {
        {"SIM line too long", [](cli*) {},
         [](uint32_t seq) { return fixture::server_frame(0, 701, seq, Bytes(494, 0xA5)); },
         "cli701 SIM data of 494 bytes dropped: its line would not fit the link\n",
         "cli701 19 more SIM data lines dropped in the last second, 9386 bytes: they would not "
         "fit the link\n"},
        {"network-check answer not sent", [](cli* c) { c->server_addr.sin_port = 0; },
         [](uint32_t seq) {
             return fixture::server_frame(100, 701, seq, Bytes{1, 2, 3});
         },
         "SYSERROR: network_checking()",
         "cli701 19 more failed sends of network-check answers in the last second\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fixture::ServerPeer server;
        // An absent link is told once in its state line (modem_link_test), not per frame.
        auto modem = std::make_unique<fixture::ModemPeer>(1);
        cli* c = make(1);
        ASSERT_NE(c, nullptr);
        k.arrange(c);
        const auto flood = [&](uint32_t from) {
            for (uint32_t seq = from; seq < from + 20; ++seq) {
                deliver(c, k.frame(seq));
                if (modem) (void)modem->drain();
            }
        };
        // Start-up's own writes may have set a limit off; two quiet seconds end it.
        clock_.run_ms(2001);
        log_.clear();
        flood(1);
        EXPECT_EQ(log_.count(k.first), 1) << log_.text();
        EXPECT_EQ(log_.count(k.summary), 0);
        clock_.run_ms(999);
        EXPECT_EQ(log_.count(k.summary), 0) << "the summary waits for the end of the second";
        clock_.run_ms(1);
        EXPECT_EQ(log_.count(k.summary), 1) << log_.text();
        EXPECT_EQ(log_.count(k.first), 1);

        // A second flood right after: its first frame falls in the limit's next second too.
        log_.clear();
        flood(100);
        EXPECT_EQ(log_.count(k.first), 0) << log_.text();
        clock_.run_ms(1000);
        EXPECT_EQ(log_.count("19 more"), 0);
        EXPECT_EQ(log_.count("20 more"), 1) << log_.text();
        // After a quiet second, the next frame is written at once again.
        clock_.run_ms(1000);
        log_.clear();
        flood(200);
        EXPECT_EQ(log_.count(k.first), 1) << log_.text();

        clock_.run_ms(1100);
        for (cli* m : made_)
            fixture::release_channel(m);
        made_.clear();
        fixture::reset_framework();
        log_.clear();
    }
}

TEST_F(FloodTest, the_limit_is_per_channel_and_per_cause) {
    fixture::ServerPeer server;
    fixture::ModemPeer modem1(1);
    fixture::ModemPeer modem2(2);
    cli* a = make(1);
    cli* b = make(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->server_addr.sin_port = 0;
    b->server_addr.sin_port = 0;
    // Channel 1 fails a network-check answer, then a module-state report: two causes, two lines.
    deliver(a, fixture::server_frame(100, 701, 1, Bytes{1}));
    deliver(a, fixture::server_frame(100, 701, 2, Bytes{1}));
    report_module_state(a, 21);
    // Channel 2's first failure is its own first line.
    deliver(b, fixture::server_frame(100, 702, 1, Bytes{1}));
    EXPECT_EQ(log_.count("SYSERROR: network_checking()"), 2) << log_.text();
    EXPECT_EQ(log_.count("Send module state: "), 1) << log_.text();
    clock_.run_ms(1000);
    EXPECT_EQ(log_.count("cli701 1 more failed sends of network-check answers"), 1) << log_.text();
    EXPECT_EQ(log_.count("more failed sends"), 1) << "channel 2 held nothing back";
}

} // namespace
