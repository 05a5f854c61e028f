// The module monitor of a channel, with the configuration store stand-in holding the GSM status
// and the timer clock stepped by hand: the poll interval from the option, "MSRB" on polls that
// find the module not logged in, and "MHRB" when the re-registration timer runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "callback.h"
#include "cli.h"
#include "daemon_fixture.h"
#include "mmon.h"
#include "store.h"
#include "syscfg.h"
#include "timer.h"

namespace {

constexpr const char* status_key = "LINE1_GSM_STATUS";

const app_option options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, nullptr},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// Held through a pointer that is never freed, so the records stay reachable after the statics
// are destroyed, as they do in the daemon until the process ends.
std::vector<cli*>& channels() {
    static auto* all = new std::vector<cli*>;
    return *all;
}

using fixture::ms_until;

const timer_node* pending(const timer* t) {
    return fixture::pending_entry(t);
}

class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv(status_key);
        ASSERT_TRUE(store_.start());
    }
    void TearDown() override { release(); }

    // Leaves no channel, timer, option or store connection behind for the next creation.
    void release() {
        // Repeats still pending own their entries; letting them go out frees them.
        clock_.run_ms(30);
        fixture::release_channel(c_);
        c_ = nullptr;
        fixture::reset_framework();
        app_options_clear();
        syscfg_close();
    }

    // Creates channel 1 with the command line given (program name first).
    void create(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "kiv_module");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        ASSERT_EQ(app_parse_args(static_cast<int>(argv.size()), argv.data(), options), 0);
        c_ = cli_create(nullptr, 1, "127.0.0.1", 0, "secret");
        ASSERT_NE(c_, nullptr);
        channels().push_back(c_);
        ASSERT_NE(c_->mmon, nullptr);
        m_ = c_->mmon;
    }

    // Collects what the modem-control side got and drops the server's frames, often enough
    // that neither queue fills.
    void collect() {
        if (modem_) {
            for (const std::string& d : modem_->drain())
                lines_.push_back(d);
        }
        server_.drain();
    }
    int sent(const std::string& word) {
        collect();
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), word + "\n"));
    }

    // Runs the loop for ms in 100 ms steps.
    void run(long ms) {
        for (long done = 0; done < ms; done += 5000) {
            clock_.run_ms_coarse(std::min(5000L, ms - done), 100);
            collect();
        }
    }
    // As run, with a SIM-data line from the module every 5 s, so the status poll never comes.
    void run_with_sim_traffic(long ms) {
        for (long done = 0; done < ms; done += 5000) {
            ASSERT_TRUE(modem_->send("+SIMDATA: \"a0\"\n"));
            fixture::pump();
            clock_.run_ms_coarse(std::min(5000L, ms - done), 100);
            collect();
        }
    }

    void deliver(const std::string& datagram) {
        ASSERT_TRUE(modem_->send(datagram));
        fixture::pump();
    }

    kiv_tools::Store store_;
    fixture::ManualClock clock_;
    fixture::LogCapture log_;
    fixture::ServerPeer server_;
    std::optional<fixture::ModemPeer> modem_{std::in_place, 1};
    std::vector<std::string> lines_;
    cli* c_ = nullptr;
    mmon* m_ = nullptr;
};

// A timeout that is not a positive number of seconds would make the poll run on every turn of
// the loop, and one whose milliseconds pass 32 bits would wrap; either falls back to the default
// with a warning that names it and the bound.
TEST_F(Monitor, poll_interval_from_option) {
    struct Case {
        std::vector<std::string> args;
        uint32_t interval_ms;
        bool warned;
    } cases[] = {
        {{}, 10000, false},
        {{"--timeout", "30"}, 30000, false},
        {{"-t", "0x3c"}, 60000, false},
        {{"--timeout=010"}, 8000, false},
        {{"-t", " 7 "}, 7000, false},
        {{"-t", "4294967"}, 4294967000u, false},
        {{"--timeout", "abc"}, 10000, true},
        {{"--timeout", "0"}, 10000, true},
        {{"--timeout="}, 10000, true},
        {{"-t", "-5"}, 10000, true},
        {{"-t", "+5"}, 10000, true},
        {{"-t", "4x"}, 10000, true},
        {{"-t", "0x"}, 10000, true},
        {{"-t", "4294968"}, 10000, true},
        {{"-t", "5000000"}, 10000, true},
        {{"-t", "99999999999999999999999"}, 10000, true},
        {{"-t", "1\n2"}, 10000, true},
    };
    store_.set(status_key, "LOGOUT");
    for (const Case& k : cases) {
        const std::string text = k.args.empty() ? "(none)" : k.args.back();
        SCOPED_TRACE(text);
        create(k.args);
        EXPECT_TRUE(log_.contains("timeout=" + std::to_string(k.interval_ms) + "\n"))
            << log_.text();
        EXPECT_EQ(log_.count("warning: timeout"), k.warned ? 1 : 0) << log_.text();
        if (k.warned) {
            std::string shown = k.args.back().substr(k.args.back().find('=') + 1);
            std::replace(shown.begin(), shown.end(), '\n', '?');
            // The bound is named: a number above it is refused though it is a positive number.
            EXPECT_TRUE(log_.contains("timeout \"" + shown +
                                      "\" is not a positive number of seconds up to 4294967; "
                                      "using 10\n"))
                << log_.text();
        }
        EXPECT_EQ(m_->cli, c_);
        EXPECT_EQ(m_->state_timer->interval, k.interval_ms);
        EXPECT_EQ(m_->state_timer2->interval, 1200000u);
        EXPECT_EQ(pending(m_->state_timer2), nullptr);
        ASSERT_NE(pending(m_->state_timer), nullptr);
        EXPECT_EQ(ms_until(pending(m_->state_timer)), static_cast<long>(k.interval_ms));
        release();
        log_.clear();
        lines_.clear();
    }
}

TEST_F(Monitor, refused_timeout_is_warned_about_once_for_all_channels) {
    create({"--timeout", "none"});
    // A second channel reads the same option.
    cli* c2 = cli_create(nullptr, 2, "127.0.0.1", 0, "secret");
    ASSERT_NE(c2, nullptr);
    channels().push_back(c2);
    ASSERT_NE(c2->mmon, nullptr);
    EXPECT_EQ(c2->mmon->state_timer->interval, default_poll_interval_ms);
    EXPECT_EQ(log_.count("timeout=10000\n"), 2) << log_.text();
    EXPECT_EQ(log_.count("warning: timeout"), 1) << log_.text();
    clock_.run_ms(30);
    fixture::release_channel(c2);
}

TEST_F(Monitor, first_poll_comes_one_interval_after_creation) {
    store_.set(status_key, "LOGOUT");
    create();
    collect();
    lines_.clear();
    clock_.run_ms(9999);
    EXPECT_EQ(sent("MSRB"), 0);
    clock_.run_ms(1);
    EXPECT_EQ(sent("MSRB"), 1);
    EXPECT_EQ(log_.count("cli1 module not logged in (LINE1_GSM_STATUS=LOGOUT): MSRB sent\n"), 1)
        << log_.text();
    ASSERT_NE(pending(m_->state_timer2), nullptr);
    EXPECT_EQ(ms_until(pending(m_->state_timer2)), 1200000);
    EXPECT_EQ(ms_until(pending(m_->state_timer)), 10000);
}

// Only the exact text "LOGIN" counts as logged in; a missing key sends nothing either.
TEST_F(Monitor, status_values) {
    struct Case {
        std::optional<std::string> status;
        int msrb;
    } cases[] = {
        {"LOGIN", 0}, {std::nullopt, 0}, {"login", 3}, {"LOGIN ", 3}, {"", 3}, {"LOGOUT", 3},
    };
    create();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status.value_or("(missing)"));
        if (k.status) {
            store_.set(status_key, *k.status);
        } else {
            store_.remove(status_key);
        }
        stop_timer(m_->state_timer2);
        lines_.clear();
        run(30000);
        EXPECT_EQ(sent("MSRB"), k.msrb);
        EXPECT_EQ(sent("MHRB"), 0);
        EXPECT_EQ(pending(m_->state_timer2) != nullptr, k.msrb > 0);
    }
}

TEST_F(Monitor, polls_that_find_no_login_hold_off_the_hard_reboot) {
    store_.set(status_key, "LOGOUT");
    create();
    run(1300000);
    EXPECT_EQ(sent("MSRB"), 130);
    EXPECT_EQ(sent("MHRB"), 0);
}

TEST_F(Monitor, hard_reboot_after_regstart_while_polls_are_postponed) {
    store_.set(status_key, "LOGOUT");
    create();
    deliver("REGSTART\n");
    run_with_sim_traffic(479900);
    EXPECT_EQ(sent("MHRB"), 0);
    run(100);
    EXPECT_EQ(sent("MHRB"), 1);
    EXPECT_EQ(m_->state_timer2->interval, 1200000u);
    ASSERT_NE(pending(m_->state_timer2), nullptr);

    run_with_sim_traffic(1199900);
    EXPECT_EQ(sent("MHRB"), 1);
    run(100);
    EXPECT_EQ(sent("MHRB"), 2);
    EXPECT_EQ(sent("MSRB"), 0) << "a poll ran although SIM frames kept coming";

    // MLOGIN stops the long timer; a later poll that finds no login starts it again.
    deliver("MLOGIN\n");
    EXPECT_EQ(pending(m_->state_timer2), nullptr);
    run_with_sim_traffic(1300000);
    EXPECT_EQ(sent("MHRB"), 2);
    EXPECT_EQ(sent("MSRB"), 0);
    // The last SIM frame went 5 s before the end of the traffic, so the poll is 5 s away.
    run(5000);
    EXPECT_EQ(sent("MSRB"), 1);
    ASSERT_NE(pending(m_->state_timer2), nullptr);
    EXPECT_EQ(ms_until(pending(m_->state_timer2)), 1200000);
}

TEST_F(Monitor, long_timer_stops_when_module_is_logged_in_or_status_missing) {
    for (bool missing : {false, true}) {
        SCOPED_TRACE(missing ? "missing" : "LOGIN");
        if (missing) {
            store_.remove(status_key);
        } else {
            store_.set(status_key, "LOGIN");
        }
        if (c_ == nullptr) create();
        deliver("REGSTART\n");
        lines_.clear();
        run(480000);
        EXPECT_EQ(pending(m_->state_timer2), nullptr);
        EXPECT_EQ(sent("MHRB"), 0);
        EXPECT_EQ(sent("MSRB"), 0);
    }
}

TEST_F(Monitor, failed_reboot_request_still_moves_the_timer) {
    store_.set(status_key, "LOGOUT");
    create();
    modem_.reset();
    log_.clear();
    run(10000);
    EXPECT_TRUE(log_.contains("cli1 modem-control process absent")) << log_.text();
    ASSERT_NE(pending(m_->state_timer2), nullptr);
    EXPECT_EQ(ms_until(pending(m_->state_timer2)), 1200000);
    ASSERT_NE(pending(m_->state_timer), nullptr);
}

} // namespace

namespace {

// "REGSTART" shortens one count only: a poll that finds no login, and "MLOGOUT", start the
// full count again.
TEST_F(Monitor, count_after_regstart_is_full_again_when_restarted) {
    struct Case {
        const char* name;
        const char* word; // null: the poll at 10 s restarts the count
    } cases[] = {{"poll", nullptr}, {"MLOGOUT", "MLOGOUT\n"}};
    store_.set(status_key, "LOGOUT");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        create();
        run(5000);
        deliver("REGSTART\n");
        ASSERT_EQ(m_->state_timer2->interval, 480000u);
        if (k.word != nullptr) {
            deliver(k.word);
        } else {
            run(5000);
            EXPECT_EQ(sent("MSRB"), 1);
        }
        EXPECT_EQ(m_->state_timer2->interval, 1200000u);
        ASSERT_NE(pending(m_->state_timer2), nullptr);
        EXPECT_EQ(ms_until(pending(m_->state_timer2)), 1200000);
        release();
        log_.clear();
        lines_.clear();
    }
}

// A call-time word says nothing about the module's registration, so the poll keeps its time.
TEST_F(Monitor, call_time_word_leaves_the_poll_alone) {
    store_.set(status_key, "LOGOUT");
    create();
    run(9000);
    deliver("GEXP 5\n");
    run(1000);
    EXPECT_EQ(sent("MSRB"), 1);
    EXPECT_EQ(ms_until(pending(m_->state_timer)), 10000);
}

} // namespace
