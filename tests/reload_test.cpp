// The reload's read of KIV_LOG against the stand-in store on its real socket, with the store
// client's and the timers' clocks stepped by hand: the read goes out beside the monitor's polls
// without waiting, each reply goes to its own request, and no answer keeps the level.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/time.h>
#include <vector>

#include "app.h"
#include "log.h"
#include "log_capture.h"
#include "reload.h"
#include "store.h"
#include "syscfg.h"
#include "timer.h"

namespace {

int64_t now_ms = 5000000;
void stepped_timer_clock(timeval* now) {
    now->tv_sec = static_cast<time_t>(now_ms / 1000);
    now->tv_usec = static_cast<suseconds_t>((now_ms % 1000) * 1000);
}

const app_option options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

struct Answers {
    std::vector<std::string> seen;
};
void keep(void* user, const char* value) {
    static_cast<Answers*>(user)->seen.emplace_back(value != nullptr ? value : "<none>");
}

class ReloadRead : public testing::Test {
  protected:
    void SetUp() override {
        syscfg_close();
        previous_timer_clock_ = timer_set_clock(stepped_timer_clock);
        ASSERT_TRUE(store_.start());
        store_.set("KIV_LOG", "info");
        store_.set("LINE1_GSM_STATUS", "LOGIN");
        log_max_severity = log_severity::debug;
        reload_init(0, nullptr, options, "kiv_reload_test");
        log_max_severity = log_severity::debug;
    }
    void TearDown() override {
        syscfg_close();
        timer_clear_all();
        app_registry_clear();
        app_options_clear();
        timer_set_clock(previous_timer_clock_);
        log_max_severity = log_severity::debug;
    }
    // Loop passes, without moving the clocks, until every request made here is settled (the
    // store's replies come on real time), for at most two seconds.
    void settle() {
        for (int i = 0; i < 400 && syscfg_ask_busy(); ++i) {
            (void)_app_schedule();
            (void)store_.wait_replies(store_.replies_sent() + 1, 5);
        }
        (void)_app_schedule();
    }

    kiv_tools::Store store_;
    timer_clock previous_timer_clock_ = nullptr;
};

} // namespace

// A store that answers in order, 100 ms after each request, while a monitor's poll is out: the
// reload waited for its own reply in the loop and could take the poll's ("LOGIN") for the level,
// leaving the poll without its answer.
TEST_F(ReloadRead, the_level_is_read_beside_a_poll_and_each_reply_goes_to_its_request) {
    store_.set_reply_delay_ms(100);
    Answers poll;
    ASSERT_EQ(syscfg_ask("LINE1_GSM_STATUS", keep, &poll), 0);
    fixture::LogCapture log;
    reload_settings();
    EXPECT_TRUE(syscfg_ask_busy()) << "the reload does not wait for the store";
    settle();
    EXPECT_EQ(poll.seen, std::vector<std::string>{"LOGIN"});
    EXPECT_EQ(log_max_severity, log_severity::info);
    EXPECT_STREQ(reload_last_summary(), "reload: KIV_LOG debug -> info");
    EXPECT_FALSE(log.contains("neither debug nor info")) << log.text();
}

// The store takes the request and never answers: the level stays as it was, with one line, once
// the reply's time is up on the stepped clock; the old read reset it to debug.
TEST_F(ReloadRead, no_answer_keeps_the_level_with_one_line) {
    log_max_severity = log_severity::info;
    store_.set("KIV_LOG", "debug");
    store_.set_hang(true);
    const int asked = store_.requests();
    fixture::LogCapture log;
    reload_settings();
    ASSERT_TRUE(store_.wait_requests(asked + 1, 2000));
    (void)_app_schedule();
    EXPECT_TRUE(syscfg_ask_busy()) << "the read waits for its reply";
    now_ms += syscfg_reply_wait_ms;
    (void)_app_schedule();
    EXPECT_FALSE(syscfg_ask_busy());
    EXPECT_EQ(log_max_severity, log_severity::info);
    EXPECT_EQ(log.count("reload: no answer from the configuration store for KIV_LOG: the level "
                        "stays info"),
              1)
        << log.text();
    EXPECT_STREQ(reload_last_summary(), "reload: nothing changed (timeout 10 s, KIV_LOG info)");
}
