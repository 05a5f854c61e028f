// The configuration store client against the stand-in store on the real socket path.
#include <array>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app.h"
#include "store.h"
#include "syscfg.h"
#include "timer.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The reply wait as the manual states it, rather than the code's constant, so that a changed
// wait shows here.
constexpr int documented_reply_wait_ms = 250;

int64_t fake_now_ms = 1000000;
// The loop's clock, which the store client's back-off and deadlines are reckoned on.
void stepped_timer_clock(timeval* now) {
    now->tv_sec = static_cast<time_t>(fake_now_ms / 1000);
    now->tv_usec = static_cast<suseconds_t>((fake_now_ms % 1000) * 1000);
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

// The result of one call and the real time it took.
template <typename F> auto timed(F call, int64_t* ms) {
    auto start = std::chrono::steady_clock::now();
    auto result = call();
    *ms = elapsed_ms(start);
    return result;
}

std::string value_or_none(const char* value) {
    return value ? value : "<none>";
}

int count_of(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

int collect(void* user, const char* name, const char* value) {
    static_cast<Pairs*>(user)->emplace_back(name, value);
    return 0;
}

int collect_first_only(void* user, const char* name, const char* value) {
    static_cast<Pairs*>(user)->emplace_back(name, value);
    return 1;
}

class Syscfg : public testing::Test {
  protected:
    void SetUp() override {
        syscfg_close();
        previous_clock_ = timer_set_clock(stepped_timer_clock);
        ASSERT_TRUE(store_.start());
    }
    void TearDown() override {
        syscfg_close();
        timer_set_clock(previous_clock_);
        for (const char* name : {"TELPORT", "KIV_KEY", "HUNG", "NEWKEY"})
            ::unsetenv(name);
    }
    // Moves the back-off clock past the window that a timed-out reply opened.
    static void expire_backoff() { fake_now_ms += syscfg_backoff_ms; }

    kiv_tools::Store store_;
    timer_clock previous_clock_ = nullptr;
};

TEST_F(Syscfg, ValueComesBackByteForByte) {
    const std::string long_value(600, 'v');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"4", "4"},
        {"  two blanks  ", "  two blanks  "},
        {"\"quoted\"", "\"quoted\""},
        {"a=b", "a=b"},
        {"", ""},
        {long_value, long_value.substr(0, 510)}, // the reply buffer holds 511 bytes
    };
    for (const auto& [stored, expected] : cases) {
        store_.set("KIV_KEY", stored);
        EXPECT_EQ(value_or_none(getsyscfg("KIV_KEY")), expected) << "stored: " << stored;
    }
    EXPECT_EQ(store_.request_log().back(), "?KIV_KEY");
}

TEST_F(Syscfg, ReplyWithoutMarkerIsNoValue) {
    ::setenv("KIV_KEY", "from-environment", 1);
    EXPECT_EQ(getsyscfg("KIV_KEY"), nullptr)
        << "unknown name: the store answers " << kiv_tools::store_error_reply;
    for (const std::string reply : {"value-without-marker", "", " >late marker"}) {
        store_.set_raw_replies({reply});
        EXPECT_EQ(getsyscfg("KIV_KEY"), nullptr) << "reply: " << reply;
    }
}

// The start-up read tells a missing answer from a missing setting: only the store's own answer
// is "not set", only a store that is not there gives the environment, and a request that the
// store reads without answering is "no answer", asked again at once without the back-off.
TEST_F(Syscfg, StartupReadTellsNoAnswerFromNotSet) {
    ::setenv("KIV_KEY", "from-environment", 1);
    store_.set("KIV_KEY", "stored");
    syscfg_reading r = syscfg_read("KIV_KEY");
    EXPECT_EQ(r.found, syscfg_found::value);
    EXPECT_EQ(value_or_none(r.value), "stored");

    store_.remove("KIV_KEY");
    r = syscfg_read("KIV_KEY");
    EXPECT_EQ(r.found, syscfg_found::not_set);
    EXPECT_EQ(r.value, nullptr);

    store_.set("KIV_KEY", "stored");
    store_.set_hang(true);
    r = syscfg_read("KIV_KEY");
    EXPECT_EQ(r.found, syscfg_found::no_answer);
    EXPECT_EQ(r.value, nullptr);
    // Within the back-off window that the time-out opened, the next try is still asked.
    store_.set_hang(false);
    const int before = store_.requests();
    r = syscfg_read("KIV_KEY");
    EXPECT_EQ(r.found, syscfg_found::value);
    EXPECT_EQ(store_.requests(), before + 1);

    store_.stop();
    ASSERT_EQ(::unlink(store_.path().c_str()), 0);
    r = syscfg_read("KIV_KEY");
    EXPECT_EQ(r.found, syscfg_found::unreachable);
    EXPECT_EQ(value_or_none(r.value), "from-environment");
}

TEST_F(Syscfg, LongNameIsAskedByItsFirst32Characters) {
    const std::string name(40, 'N');
    store_.set(name.substr(0, syscfg_name_max_chars), "short");
    EXPECT_EQ(value_or_none(getsyscfg(name.c_str())), "short");
    EXPECT_EQ(store_.request_log().back(), "?" + name.substr(0, syscfg_name_max_chars));

    store_.set("LINE3_GSM_STATUS", "1");
    EXPECT_EQ(value_or_none(get_syscfg("LINE%d_GSM_STATUS", 3)), "1");
}

TEST_F(Syscfg, NextRequestOverwritesTheValue) {
    store_.set("A", "first");
    store_.set("B", "second");
    const char* a = getsyscfg("A");
    ASSERT_NE(a, nullptr);
    const char* b = getsyscfg("B");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "second");
}

TEST_F(Syscfg, WithoutStoreReadsAndWritesGoToTheEnvironment) {
    store_.set("TELPORT", "8");
    ASSERT_EQ(value_or_none(getsyscfg("TELPORT")), "8");
    store_.stop(); // the socket file stays behind, as after a crash

    ::setenv("TELPORT", "4", 1);
    EXPECT_EQ(value_or_none(getsyscfg("TELPORT")), "4");
    ::unlink(store_.path().c_str());
    EXPECT_EQ(value_or_none(getsyscfg("TELPORT")), "4");
    ::unsetenv("TELPORT");
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr);

    EXPECT_EQ(setsyscfg("NEWKEY", "fresh"), 0);
    EXPECT_EQ(value_or_none(std::getenv("NEWKEY")), "fresh");
    Pairs seen;
    EXPECT_EQ(syscfg_enum(collect, &seen), -1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(syscfg_save(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "write failed!\n");

    // A restarted store is reached at once, not after one more answer from the environment.
    ::setenv("TELPORT", "4", 1);
    ASSERT_TRUE(store_.start());
    EXPECT_EQ(value_or_none(getsyscfg("TELPORT")), "8");
    store_.stop();
    ASSERT_TRUE(store_.start());
    EXPECT_EQ(value_or_none(getsyscfg("TELPORT")), "8");
}

TEST_F(Syscfg, ListingDropsQuotes) {
    store_.replace_all({{"A", "plain"},
                        {"B", "\"quoted\""},
                        {"C", "\"half quoted"},
                        {"D", "\"x\"tail"},
                        {"E", "k=v"},
                        {"F", " \"inner\" "}});
    Pairs seen;
    EXPECT_EQ(syscfg_enum(collect, &seen), 0);
    const Pairs expected = {{"A", "plain"}, {"B", "quoted"}, {"C", "half quoted"},
                            {"D", "x"},     {"E", "k=v"},    {"F", " \"inner\" "}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(store_.request_log().back(), "%list");
}

TEST_F(Syscfg, StoppedListingStillReadsToTheEndMarker) {
    store_.replace_all({{"A", "1"}, {"B", "2"}, {"C", "3"}});
    Pairs seen;
    EXPECT_EQ(syscfg_enum(collect_first_only, &seen), 0);
    EXPECT_EQ(seen, (Pairs{{"A", "1"}}));
    // Nothing of the listing is left over to answer the next request.
    EXPECT_EQ(value_or_none(getsyscfg("C")), "3");
}

TEST_F(Syscfg, ListingOfOtherForms) {
    struct Case {
        std::vector<std::string> datagrams;
        int result;
        Pairs seen;
    };
    const std::vector<Case> cases = {
        {{"noise", ">A=1", "!OKAY", "!OK"}, 0, {{"A", "1"}}},
        {{">A=1", ">broken", ">B=2", "!OK"}, -1, {{"A", "1"}}},
        {{">=empty name", "!OK"}, 0, {{"", "empty name"}}},
    };
    for (const Case& c : cases) {
        store_.set_raw_replies(c.datagrams);
        Pairs seen;
        EXPECT_EQ(syscfg_enum(collect, &seen), c.result) << c.datagrams[1];
        EXPECT_EQ(seen, c.seen) << c.datagrams[1];
    }
    // After a stop, a line without "=" is skipped like any other.
    store_.set_raw_replies({">A=1", ">broken", "!OK"});
    Pairs seen;
    EXPECT_EQ(syscfg_enum(collect_first_only, &seen), 0);

    // A failed listing is still read to its end, so its tail cannot answer the next request.
    store_.set_raw_replies({">A=1", ">broken", ">B=2", ">C=3", "!OK"});
    EXPECT_EQ(syscfg_enum(collect, &seen), -1);
    store_.set_raw_replies({});
    store_.set("A", "ay");
    EXPECT_EQ(value_or_none(getsyscfg("A")), "ay");
}

TEST_F(Syscfg, WritesAndCommands) {
    EXPECT_EQ(setsyscfg("NEWKEY", "a b=c"), 0);
    EXPECT_EQ(store_.get("NEWKEY"), std::optional<std::string>("a b=c"));
    EXPECT_EQ(store_.request_log().back(), "NEWKEY=a b=c");
    EXPECT_EQ(std::getenv("NEWKEY"), nullptr);

    const std::vector<std::pair<int (*)(), std::string>> commands = {
        {syscfg_apply, "%apply"},
        {syscfg_save, "%save"},
        {syscfg_reset, "%reset"},
        {syscfg_reload, "%reload"},
    };
    for (const auto& [run, text] : commands) {
        EXPECT_EQ(run(), 0) << text;
        EXPECT_EQ(store_.request_log().back(), text);
    }
    const std::vector<std::pair<std::string, int>> verdicts = {
        {"!OK and more", 0}, {"!ERR", -1}, {"OK", -1}, {"", -1}};
    for (const auto& [reply, result] : verdicts) {
        store_.set_raw_replies({reply});
        EXPECT_EQ(setsyscfg("NEWKEY", "x"), result) << reply;
        EXPECT_EQ(syscfg_apply(), result) << reply;
    }
}

TEST_F(Syscfg, ReplyFromAnotherSocketIsIgnored) {
    store_.set("KIV_KEY", "genuine");
    store_.set_foreign_reply(std::string(">forged"));
    EXPECT_EQ(value_or_none(getsyscfg("KIV_KEY")), "genuine");
    EXPECT_EQ(value_or_none(getsyscfg("KIV_KEY")), "genuine");
}

TEST_F(Syscfg, ExtraReplyIsNotTakenForTheNextAnswer) {
    store_.set("B", "bee");
    store_.set_raw_replies({">first", ">stale"});
    EXPECT_EQ(value_or_none(getsyscfg("A")), "first");
    ASSERT_TRUE(store_.wait_replies(2, 2000));
    store_.set_raw_replies({});
    EXPECT_EQ(value_or_none(getsyscfg("B")), "bee");
}

TEST_F(Syscfg, LateReplyIsNotTakenForTheNextAnswer) {
    store_.set("A", "ay");
    store_.set("B", "bee");
    store_.set_reply_delay_ms(documented_reply_wait_ms + 150);
    EXPECT_EQ(getsyscfg("A"), nullptr);
    store_.set_reply_delay_ms(0);
    ASSERT_TRUE(store_.wait_replies(1, 2000)); // the answer to "?A" has now left
    expire_backoff();
    EXPECT_EQ(value_or_none(getsyscfg("B")), "bee");
}

// A start-up read that timed out is asked again at once, while the store may still send the
// late answer. That answer must not be taken for the answer to the retry, and above all the
// retry's own answer must not be taken for the next key's: the client asks from another name.
TEST_F(Syscfg, LateReplyAfterATimeOutIsNotTakenForTheRetrysOrTheNextAnswer) {
    store_.set("A", "ay");
    store_.set("B", "bee");
    // The first answer comes 100 ms after the wait gave up; the later ones well within it, but
    // after that late one.
    store_.set_reply_delay_ms(documented_reply_wait_ms + 100);
    EXPECT_EQ(syscfg_read("A").found, syscfg_found::no_answer);
    store_.set_reply_delay_ms(180);
    syscfg_reading r = syscfg_read("A");
    EXPECT_EQ(r.found, syscfg_found::value);
    EXPECT_EQ(value_or_none(r.value), "ay");
    r = syscfg_read("B");
    EXPECT_EQ(r.found, syscfg_found::value);
    EXPECT_EQ(value_or_none(r.value), "bee");
    store_.set_reply_delay_ms(0);
}

TEST_F(Syscfg, HungStoreCostsOneBoundedWaitPerWindow) {
    store_.set("HUNG", "stored");
    ::setenv("HUNG", "from-environment", 1); // a timed-out reply must not read the environment
    store_.set_hang(true);

    int64_t ms = 0;
    EXPECT_EQ(timed([] { return getsyscfg("HUNG"); }, &ms), nullptr);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 2000);
    ASSERT_TRUE(store_.wait_requests(1, 2000));

    // Inside the window every kind of request fails at once and nothing reaches the store.
    fake_now_ms += syscfg_backoff_ms - 1;
    EXPECT_EQ(timed([] { return getsyscfg("HUNG"); }, &ms), nullptr);
    EXPECT_LT(ms, 50);
    EXPECT_EQ(timed([] { return setsyscfg("HUNG", "x"); }, &ms), -1);
    EXPECT_LT(ms, 50);
    Pairs seen;
    EXPECT_EQ(timed([&] { return syscfg_enum(collect, &seen); }, &ms), -1);
    EXPECT_LT(ms, 50);
    testing::internal::CaptureStderr();
    EXPECT_EQ(timed([] { return syscfg_reload(); }, &ms), -1);
    EXPECT_LT(ms, 50);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(store_.requests(), 1);

    // The window over, the store is asked again: one more bounded wait, then answers again.
    fake_now_ms += 1;
    EXPECT_EQ(timed([] { return getsyscfg("HUNG"); }, &ms), nullptr);
    EXPECT_GE(ms, 200);
    ASSERT_TRUE(store_.wait_requests(2, 2000));
    store_.set_hang(false);
    expire_backoff();
    EXPECT_EQ(value_or_none(getsyscfg("HUNG")), "stored");
}

// Anyone may create a socket in /tmp while the store is not running. A path that is not a
// socket of root's or of our own is not asked at all: the environment stands in, and the change
// is logged once each way, not per request.
TEST_F(Syscfg, StorePathOfAnotherUserIsNotAsked) {
    constexpr uid_t other_user = 65534;
    const std::string elsewhere = "/tmp/kiv-store-elsewhere";
    kiv_tools::Store real(elsewhere);
    ASSERT_TRUE(real.start());
    real.set("TELPORT", "8");
    store_.set("TELPORT", "8");
    const char* distrust_line = "/tmp/.syscfg-server is not a socket of root or of this user";
    const char* trust_line = "/tmp/.syscfg-server is the store's again";
    struct Case {
        const char* what;
        std::function<bool()> plant;  // makes the path untrusted
        std::function<bool()> repair; // makes it the genuine store's again
    };
    const Case cases[] = {
        {"socket of another user",
         [&] { return ::chown(store_.path().c_str(), other_user, other_user) == 0; },
         [&] { return ::chown(store_.path().c_str(), 0, 0) == 0; }},
        {"symlink to a real store",
         [&] {
             store_.stop();
             return ::unlink(store_.path().c_str()) == 0 &&
                    ::symlink(elsewhere.c_str(), store_.path().c_str()) == 0;
         },
         [&] { return ::unlink(store_.path().c_str()) == 0 && store_.start(); }},
        {"plain file",
         [&] {
             store_.stop();
             ::unlink(store_.path().c_str());
             int fd = ::open(store_.path().c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && ::close(fd) == 0;
         },
         [&] { return store_.start(); }},
    };
    ::setenv("TELPORT", "4", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        syscfg_close();
        const int asked_before = store_.requests() + real.requests();
        ASSERT_TRUE(c.plant());
        testing::internal::CaptureStderr();
        std::vector<std::string> values;
        for (int i = 0; i < 3; ++i)
            values.push_back(value_or_none(getsyscfg("TELPORT")));
        EXPECT_EQ(setsyscfg("NEWKEY", "x"), 0);
        EXPECT_EQ(value_or_none(std::getenv("NEWKEY")), "x") << "set in the environment instead";
        ::unsetenv("NEWKEY");
        ASSERT_TRUE(c.repair());
        for (int i = 0; i < 2; ++i)
            values.push_back(value_or_none(getsyscfg("TELPORT")));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(values, (std::vector<std::string>{"4", "4", "4", "8", "8"}));
        EXPECT_EQ(store_.requests() + real.requests(), asked_before + 2)
            << "only the requests after the repair reach a store";
        EXPECT_EQ(count_of(log, distrust_line), 1) << log;
        EXPECT_EQ(count_of(log, trust_line), 1) << log;
        EXPECT_EQ(count_of(log, "\n"), 2) << log;
    }
    EXPECT_EQ(real.requests(), 0) << "the symlink was never followed";
}

// Any local process can bind the abstract name made from our pid before we do; the client then
// binds another name, and the store's answers still reach it.
TEST_F(Syscfg, SquattedClientNameStillReachesTheStore) {
    std::array<char, 30> name{};
    std::snprintf(name.data() + 1, name.size() - 1, ".syscfg-client-%d",
                  static_cast<int>(::getpid()));
    int squatter = unix_bind(name.data());
    ASSERT_GE(squatter, 0);
    store_.set("KIV_KEY", "from-store");
    ::setenv("KIV_KEY", "from-environment", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(value_or_none(getsyscfg("KIV_KEY")), "from-store");
    EXPECT_EQ(value_or_none(getsyscfg("KIV_KEY")), "from-store");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "is taken: binding .syscfg-client-"), 1) << log;
    ::close(squatter);
}

void ignore_alarm(int) {}

TEST_F(Syscfg, SignalsDuringTheWaitDoNotShortenIt) {
    struct sigaction action {};
    action.sa_handler = ignore_alarm; // no SA_RESTART: poll returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval every_20ms{{0, 20000}, {0, 20000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);

    store_.set_hang(true);
    int64_t ms = 0;
    const char* value = timed([] { return getsyscfg("HUNG"); }, &ms);

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_GE(ms, 200);
    EXPECT_LT(ms, 2000);
    // It ended as a timeout, so the back-off is in force.
    EXPECT_EQ(timed([] { return getsyscfg("HUNG"); }, &ms), nullptr);
    EXPECT_LT(ms, 50);
}

TEST(UnixBind, AbstractNameUsesTheWholeAddress) {
    const char name[] = "\0kiv-abstract-probe";
    int fd = unix_bind(name);
    ASSERT_GE(fd, 0);
    sockaddr_un bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(length, sizeof(sockaddr_un));
    EXPECT_EQ(bound.sun_path[0], '\0');
    EXPECT_STREQ(bound.sun_path + 1, "kiv-abstract-probe");
    // The name is held: a second bind of it fails quietly.
    testing::internal::CaptureStderr();
    EXPECT_EQ(unix_bind(name), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ::close(fd);
}

TEST(UnixBind, FilePathReplacesAnExistingFileAndIsCutAt107Bytes) {
    const std::string path = "/tmp/kiv-bind-probe";
    int file = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(file, 0);
    ::close(file);
    int fd = unix_bind(path.c_str());
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ::close(fd);

    const std::string too_long = "/tmp/" + std::string(115, 'p');
    fd = unix_bind(too_long.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::stat(too_long.substr(0, 107).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ::close(fd);

    EXPECT_EQ(unix_bind("/tmp/no-such-directory/socket"), -1);
}

TEST(UnixBind, SocketThatCannotBeOpenedIsReported) {
    syscfg_close();
    ::setenv("TELPORT", "4", 1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    testing::internal::CaptureStderr();
    rlimit no_more = saved;
    no_more.rlim_cur = 0; // no new descriptor at all
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &no_more), 0);
    int fd = unix_bind("/tmp/kiv-bind-probe");
    const char* value = getsyscfg("TELPORT"); // the client socket cannot be made either
    ::setrlimit(RLIMIT_NOFILE, &saved);
    const std::string messages = testing::internal::GetCapturedStderr();
    ::unsetenv("TELPORT");
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(value_or_none(value), "4");
    const std::string line = std::string("unix_bind(): ") + std::strerror(EMFILE) + "\n";
    EXPECT_EQ(messages, line + line);
}

} // namespace

// ---- Requests that do not wait: matched to their replies in the loop ----

namespace {

struct Answers {
    std::vector<std::string> seen; // "<none>" for no value
};

void keep_answer(void* user, const char* value) {
    static_cast<Answers*>(user)->seen.push_back(value_or_none(value));
}

class SyscfgAsk : public Syscfg {
  protected:
    void SetUp() override { Syscfg::SetUp(); }
    void TearDown() override {
        syscfg_close();
        timer_clear_all();
        app_registry_clear();
        Syscfg::TearDown();
    }
    // One pass of the loop once the store has sent `replies` answers in all.
    void pass_after_reply(int replies) {
        ASSERT_TRUE(store_.wait_replies(replies, 2000));
        (void)_app_schedule();
    }
    Answers answers_;
};

} // namespace

// One request is out at a time; each reply goes to the request it answers, in order, and the
// next request leaves only then.
TEST_F(SyscfgAsk, replies_are_matched_to_their_requests_in_order) {
    store_.set("A", "ay");
    store_.set("C", "sea");
    ASSERT_EQ(syscfg_ask("A", keep_answer, &answers_), 0);
    ASSERT_EQ(syscfg_ask("B", keep_answer, &answers_), 0);
    ASSERT_EQ(syscfg_ask("C", keep_answer, &answers_), 0);
    EXPECT_TRUE(answers_.seen.empty()) << "nothing is answered before the loop reads the socket";
    ASSERT_TRUE(store_.wait_requests(1, 2000));
    EXPECT_EQ(store_.requests(), 1);
    EXPECT_TRUE(syscfg_ask_busy());
    for (int reply = 1; reply <= 3; ++reply)
        pass_after_reply(reply);
    EXPECT_EQ(answers_.seen, (std::vector<std::string>{"ay", "<none>", "sea"}));
    EXPECT_EQ(store_.request_log(), (std::vector<std::string>{"?A", "?B", "?C"}));
    EXPECT_FALSE(syscfg_ask_busy());
    const syscfg_counts n = syscfg_ask_counts();
    EXPECT_EQ(n.answered, 3u);
    EXPECT_EQ(n.unanswered + n.late + n.stray, 0u);
}

// A reply not in within the wait is no value, and starts the back-off, in which requests are
// answered at once without reaching the store. The late reply, when it comes, is dropped and
// starts the back-off again; it is not taken for the answer of the next request.
TEST_F(SyscfgAsk, no_reply_in_time_is_no_value_and_the_late_reply_is_dropped) {
    store_.set("A", "ay");
    store_.set("B", "bee");
    ::setenv("A", "from-environment", 1);
    // Real time: the reply comes long after the stepped clock has passed the deadline.
    store_.set_reply_delay_ms(500);
    ASSERT_EQ(syscfg_ask("A", keep_answer, &answers_), 0);
    ASSERT_TRUE(store_.wait_requests(1, 2000));
    fake_now_ms += documented_reply_wait_ms - 1;
    (void)_app_schedule();
    EXPECT_TRUE(answers_.seen.empty()) << "one millisecond before the deadline";
    fake_now_ms += 1;
    (void)_app_schedule();
    ASSERT_EQ(answers_.seen, std::vector<std::string>{"<none>"});
    EXPECT_EQ(syscfg_ask_counts().unanswered, 1u);

    // The late reply arrives a second into the back-off and is dropped.
    constexpr int64_t late_by_ms = 1000;
    fake_now_ms += late_by_ms;
    pass_after_reply(1);
    EXPECT_EQ(answers_.seen.size(), 1u);
    EXPECT_EQ(syscfg_ask_counts().late, 1u);
    store_.set_reply_delay_ms(0);

    // Its arrival restarted the window: past the end of the first window, and just before the
    // end of the restarted one, a request still fails at once.
    fake_now_ms += syscfg_backoff_ms - 1;
    ASSERT_EQ(syscfg_ask("B", keep_answer, &answers_), 0);
    EXPECT_EQ(answers_.seen.back(), "<none>");
    EXPECT_EQ(store_.requests(), 1);
    // After it, the store is asked and its answer is the one taken.
    fake_now_ms += 1;
    ASSERT_EQ(syscfg_ask("B", keep_answer, &answers_), 0);
    pass_after_reply(2);
    EXPECT_EQ(answers_.seen, (std::vector<std::string>{"<none>", "<none>", "bee"}));
    EXPECT_EQ(store_.requests(), 2);
}

// A store whose queue is full is there but does not read: no value and the back-off, not the
// environment that stands in for a store that is not there.
TEST_F(SyscfgAsk, full_store_queue_is_no_value_not_the_environment) {
    store_.stop();
    const int server = unix_bind(kiv_tools::store_default_path);
    ASSERT_GE(server, 0);
    // Another local sender fills the store's queue.
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, kiv_tools::store_default_path, sizeof to.sun_path - 1);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    while (::send(filler, "?X", 2, 0) > 0) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
    ::setenv("TELPORT", "from-environment", 1);

    ASSERT_EQ(syscfg_ask("TELPORT", keep_answer, &answers_), 0);
    EXPECT_EQ(answers_.seen, std::vector<std::string>{"<none>"});
    EXPECT_EQ(syscfg_ask_counts().unanswered, 1u);
    // The back-off holds the next request as well; the waiting form says the same.
    fake_now_ms += syscfg_backoff_ms - 1;
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
    ::close(filler);
    ::close(server);
}
