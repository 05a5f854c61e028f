// Command lines, configuration files and the environment, read into the option store. Runs in
// the sandbox: its files live under the sandbox's own /tmp, and the system-wide file is a file of
// the sandbox bound over an existing /etc/<name>.conf in the private mount namespace.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "app.h"
#include "sandbox.h"
#include "log.h"
#include "log_capture.h"

namespace {

// The tests use entries by position (table[0] timeout, table[3] count, table[4] ports, table[6]
// the terminator), so an entry inserted in between shifts those indices. The terminator has a null
// name and the type none, which decides what happens to a word that is no option: it draws a
// warning.
const app_option table[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {"verbose", 'v', nullptr, APP_OPT_MULTI, nullptr},
    {"quiet", 'q', nullptr, APP_OPT_NONE, nullptr},
    {"count", 'c', "KIV_TEST_COUNT", APP_OPT_INT, nullptr},
    {"ports", 'p', nullptr, APP_OPT_MULTI | APP_OPT_INT, nullptr},
    {"names", 'n', nullptr, APP_OPT_MULTI | APP_OPT_STRING, nullptr},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// The type of "config" makes its value the path of a configuration file, which is then read in
// place of the two default files.
const app_option conffile_table[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, nullptr},
    {"config", 'f', nullptr, APP_OPT_CONFFILE, nullptr},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// Here the terminating entry is of type string, so a word that is no option is stored as text
// under the null name, without a warning.
const app_option operand_table[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, nullptr},
    {nullptr, 0, nullptr, APP_OPT_STRING, nullptr},
};

// Turns a possibly null text into something EXPECT_EQ can compare by content. The added quotes
// keep an option that is not set (null) apart from one set to empty text ("").
std::string show(const char* text) {
    return text != nullptr ? "\"" + std::string(text) + "\"" : "null";
}

bool write_file(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts because buffered text may reach the file only at this point.
    return std::fclose(f) == 0 && ok;
}

// A file that cannot be opened reads as empty text, so a caller sees no difference between a
// missing file and an empty one.
std::string read_file(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

// The option parser's messages go through the log: the messages of its lines, one a line, or the
// text as it stands when it is not all log lines.
std::string log_messages(const std::string& text) {
    std::vector<fixture::log_fields> lines;
    if (!fixture::split_log_lines(text, &lines)) return text;
    std::string out;
    for (const auto& line : lines)
        out += line.message + "\n";
    return out;
}

// argv for a command line, with the program's name in front.
struct command_line {
    std::vector<std::string> words;
    std::vector<char*> argv;
    // The words are complete before the first pointer is taken. Adding a word later could move the
    // strings and leave argv dangling, and a copy of this struct would still point into the words
    // of the original.
    explicit command_line(const std::vector<std::string>& args) : words{"prog"} {
        words.insert(words.end(), args.begin(), args.end());
        for (auto& w : words)
            argv.push_back(&w[0]);
        // argv ends with a null pointer, as it does for main, and argc does not count it.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

int parse(const std::vector<std::string>& args, std::string* err,
          const app_option* options = table) {
    command_line cl(args);
    fixture::StderrCapture capture;
    int result = app_parse_args(cl.argc(), cl.argv.data(), options);
    *err = log_messages(capture.text());
    return result;
}

// The typed value of an integer list is an array whose first element is the number of integers
// after it. That count stays in the result: "1, 2,3" gives {3, 1, 2, 3}. With no array at all the
// result is empty, not {0}.
std::vector<int> int_list(const char* name) {
    const int* array = static_cast<const int*>(app_getoptv(name));
    if (array == nullptr) return {};
    return std::vector<int>(array, array + 1 + array[0]);
}

std::vector<std::string> text_list(const char* name) {
    std::vector<std::string> out;
    // The 1 says that an index follows. The loop ends at the first null, so an empty element,
    // which is "" and not null, does not cut the list short.
    for (int i = 0; const char* t = app_getopt(name, 1, i); ++i)
        out.emplace_back(t);
    return out;
}

// The option store and the environment outlive a single test, so both are reset before and after
// it. Tests that loop over rows must also clear the store themselves between rows.
class OptionsTest : public testing::Test {
  protected:
    void SetUp() override {
        app_options_clear();
        ::unsetenv("KIV_TEST_COUNT");
    }
    void TearDown() override {
        app_options_clear();
        ::unsetenv("KIV_TEST_COUNT");
    }
};

TEST_F(OptionsTest, command_lines) {
    struct row {
        std::vector<std::string> args;
        // 0 means the whole line was read and -1 means a bad or missing value. A positive result
        // is the argv index of the word with the unknown option: in "-t 5 -x --timeout=7" the
        // program name is 0, so "-x" gives 3 and the later "--timeout=7" is not applied.
        int result;
        std::string err;
        const char* timeout;
    };
    const std::string needs_long = "option \"--timeout\" require an argument\n";
    const std::string needs_short = "option \"-t\" require an argument\n";
    const std::string operand = "Warning: no argument needed!\n";
    // Some rules the rows pin down: a short option takes its value from the next word, so "-t30"
    // fails while "-qt 4" works. The long form refuses a next word such as "-5" but takes a lone
    // "-", and the short form takes "-5". "--" shields just the one word after it: in "-- -t 30"
    // both "-t" and "30" become operands, while in "-- -- -t 3" the second "--" is the operand and
    // "-t 3" is an option again.
    const row rows[] = {
        {{"--timeout=30"}, 0, "", "30"},
        {{"--timeout", "30"}, 0, "", "30"},
        {{"-t", "30"}, 0, "", "30"},
        {{"-t30"}, -1, needs_short, nullptr},
        {{"-t"}, -1, needs_short, nullptr},
        {{"-tq", "30"}, -1, needs_short, nullptr},
        {{"--timeout"}, -1, needs_long, nullptr},
        {{"--timeout", "-5"}, -1, needs_long, nullptr},
        {{"-t", "-5"}, 0, "", "-5"},
        {{"--timeout", "-"}, 0, "", "-"},
        {{"--timeout="}, 0, "", ""},
        {{"--timeout=a=b"}, 0, "", "a=b"},
        {{"--timeout=5", "--timeout=7"}, 0, "", "7"},
        {{"-qt", "4"}, 0, "", "4"},
        {{"--time", "30"}, 1, "", nullptr},
        {{"--timeouts=3"}, 1, "", nullptr},
        {{"--=3"}, 1, "", nullptr},
        {{"-t", "5", "-x", "--timeout=7"}, 3, "", "5"},
        {{"-qx", "-t", "7"}, 1, "", nullptr},
        {{"foo", "-t", "30"}, 0, operand, "30"},
        {{"-", "-t", "30"}, 0, operand, "30"},
        {{"--", "-t", "30"}, 0, operand + operand, nullptr},
        {{"--", "--", "-t", "3"}, 0, operand, "3"},
        {{"-t", "3", "--"}, 0, "", "3"},
        {{"--quiet=1", "-t", "2"},
         0,
         "Warning: option \"--quiet\" should not have an argument\n",
         "2"},
        {{"--count=12x", "-t", "2"}, -1, "", nullptr},
    };
    for (const row& r : rows) {
        std::string joined;
        for (const auto& a : r.args)
            joined += " " + a;
        SCOPED_TRACE("command line:" + joined);
        // Without this the timeout of an earlier row would still be there for a row that expects
        // null.
        app_options_clear();
        std::string err;
        EXPECT_EQ(parse(r.args, &err), r.result);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(show(app_getopt("timeout", 0)), show(r.timeout));
    }
}

TEST_F(OptionsTest, options_without_value_counters_and_operands) {
    std::string err;
    // Five occurrences of verbose are spread over the words: two in "-vvq", one in "-v", one in
    // "--verbose" and one in "-vt", whose last letter then takes "30" as its value.
    ASSERT_EQ(parse({"-vvq", "-v", "--verbose", "-vt", "30", "foo"}, &err), 0);
    EXPECT_EQ(err, "Warning: no argument needed!\n");
    const int* counter = static_cast<const int*>(app_getoptv("verbose"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(*counter, 5);
    // Which of the two readers answers depends on the type. A repeatable option without a value
    // type has a counter but no text, a plain flag has the text "" but no typed value, and a
    // string has its text alone.
    EXPECT_EQ(app_getopt("verbose", 0), nullptr);
    EXPECT_EQ(app_getopt("verbose", 1, 0), nullptr);
    EXPECT_EQ(show(app_getopt("quiet", 0)), "\"\"");
    EXPECT_EQ(app_getoptv("quiet"), nullptr);
    EXPECT_EQ(show(app_getopt("timeout", 0)), "\"30\"");
    EXPECT_EQ(app_getoptv("timeout"), nullptr);
    // The operand's record has no name; with a terminating entry of type none it keeps "".
    ASSERT_NE(optval_find(nullptr), nullptr);
    EXPECT_EQ(show(app_getopt(nullptr, 0)), "\"\"");

    // The null name already has a record holding "" from the first parse, so the store is emptied
    // before the other table is tried.
    app_options_clear();
    ASSERT_EQ(parse({"a", "-t", "1", "b"}, &err, operand_table), 0);
    EXPECT_EQ(err, "");
    // Both operands go to the same null-named record, and the later one replaces the earlier.
    EXPECT_EQ(show(app_getopt(nullptr, 0)), "\"b\"");
}

TEST_F(OptionsTest, integer_values_are_read_whole) {
    struct row {
        const char* text;
        int result;
        int value;
    };
    // The prefix picks the base: "0x1F" is 1 * 16 + 15 = 31 and "010" is octal, so 8. Leading
    // blanks are accepted, but anything left after the number, even a blank, is an error, as are
    // text without digits and a number too large for an int.
    const row rows[] = {{"0x1F", 0, 31}, {"010", 0, 8},         {" 7", 0, 7},   {"-12", 0, -12},
                        {"7 ", -1, 0},   {"", -1, 0},           {"12x", -1, 0}, {"0x", -1, 0},
                        {"abc", -1, 0},  {"99999999999", -1, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.text));
        app_options_clear();
        EXPECT_EQ(opt_store(&table[3], r.text), r.result);
        // The record itself is looked up because app_getopt returns null both for a missing record
        // and for one without text. A rejected value still leaves a record behind.
        const app_optval* record = optval_find("count");
        ASSERT_NE(record, nullptr);
        if (r.result == 0) {
            EXPECT_EQ(show(app_getopt("count", 0)), show(r.text));
            ASSERT_NE(app_getoptv("count"), nullptr);
            EXPECT_EQ(*static_cast<const int*>(app_getoptv("count")), r.value);
        } else {
            // A record made for a bad value stays without a text.
            EXPECT_EQ(record->text, nullptr);
        }
    }
    // A bad value keeps the earlier one.
    app_options_clear();
    std::string err;
    // The first value is stored before "x" is rejected, and both its text and its number must
    // survive the failure.
    EXPECT_EQ(parse({"--count=3", "-c", "x"}, &err), -1);
    EXPECT_EQ(err, "");
    EXPECT_EQ(show(app_getopt("count", 0)), "\"3\"");
    EXPECT_EQ(*static_cast<const int*>(app_getoptv("count")), 3);
}

TEST_F(OptionsTest, integer_lists) {
    std::string err;
    ASSERT_EQ(parse({"-p", "1, 2,3"}, &err), 0);
    EXPECT_EQ(int_list("ports"), (std::vector<int>{3, 1, 2, 3}));
    // The texts keep the blank after the comma, although the integer made from " 2" is plain 2.
    EXPECT_EQ(text_list("ports"), (std::vector<std::string>{"1", " 2", "3"}));
    EXPECT_EQ(show(app_getopt("ports", 1, 1)), "\" 2\"");
    EXPECT_EQ(app_getopt("ports", 1, 3), nullptr);
    // Later occurrences gather, past the first growth steps; a trailing comma adds nothing.
    ASSERT_EQ(parse({"--ports=4,5,6,7,8,", "-p", "9"}, &err), 0);
    // 3 integers from the first parse, 5 from "4,5,6,7,8," and 1 from "-p 9" make the leading
    // count 9. The store is not cleared between the two parses, so the list carries on.
    EXPECT_EQ(int_list("ports"), (std::vector<int>{9, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(text_list("ports").size(), 9U);

    struct row {
        const char* text;
        int result;
        std::vector<int> ints;
        size_t texts;
    };
    // An element's text is added before its number is checked, and reading stops at the first bad
    // element. "1,,2" therefore leaves one integer but two texts, "1" and "", and the 2 is not
    // reached. Unlike a single integer, a list element may have a trailing blank, and leading
    // zeros do not make it too long. An empty value is no error and adds nothing.
    const row rows[] = {
        {"1,,2", -1, {1, 1}, 2},
        {",1", -1, {}, 1},
        {"1, ", -1, {1, 1}, 2},
        {"1,x", -1, {1, 1}, 2},
        {"1,12345678901234567890", -1, {1, 1}, 2},
        {" 0000000000000000005 ", 0, {1, 5}, 1},
        {"", 0, {}, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.text));
        app_options_clear();
        EXPECT_EQ(opt_store(&table[4], r.text), r.result);
        EXPECT_EQ(int_list("ports"), r.ints);
        EXPECT_EQ(text_list("ports").size(), r.texts);
    }
}

TEST_F(OptionsTest, text_lists_keep_elements_as_written) {
    std::string err;
    ASSERT_EQ(parse({"-n", "a, b,,c ", "--names=d,e,f"}, &err), 0);
    // Blanks and the empty element between two commas are kept, and the second option appends to
    // the list of the first.
    const std::vector<std::string> expected{"a", " b", "", "c ", "d", "e", "f"};
    EXPECT_EQ(text_list("names"), expected);
    // The typed value is the same list.
    EXPECT_EQ(app_getoptv("names"), static_cast<const void*>(app_getopt("names", 0)));
    // For a text list the typed value is an array of string pointers ended by null. The pointer
    // app_getopt returns without an index is that same array, so it must not be read as
    // characters.
    auto* const* list = static_cast<char* const*>(app_getoptv("names"));
    ASSERT_NE(list, nullptr);
    // 4 elements from "-n" and 3 from "--names" fill slots 0 to 6, so slot 7 holds the null.
    EXPECT_EQ(list[expected.size()], nullptr);
}

TEST_F(OptionsTest, reads_by_index_and_reserved_word) {
    // The second argument of app_getopt tells which arguments follow: 0 none, 1 an index, 2 a
    // pointer to an int, 3 an index and then the pointer. They are variadic, so the compiler does
    // not check that they match this number.
    ASSERT_EQ(opt_store(&table[0], "30"), 0);
    EXPECT_EQ(show(app_getopt("timeout", 1, 0)), "\"30\"");
    EXPECT_EQ(app_getopt("timeout", 1, 1), nullptr);
    EXPECT_EQ(app_getopt("timeout", 1, -1), nullptr);
    // Starting from -1 shows that the call really writes the 0. It does so even for a name that is
    // not stored, as the "nothing" case below checks.
    int reserved = -1;
    EXPECT_EQ(show(app_getopt("timeout", 2, &reserved)), "\"30\"");
    EXPECT_EQ(reserved, 0);
    reserved = -1;
    EXPECT_EQ(app_getopt("nothing", 2, &reserved), nullptr);
    EXPECT_EQ(reserved, 0);
    reserved = -1;
    EXPECT_EQ(show(app_getopt("timeout", 3, 0, &reserved)), "\"30\"");
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(app_getopt("nothing", 0), nullptr);
    EXPECT_EQ(app_getoptv("nothing"), nullptr);
}

TEST_F(OptionsTest, table_lookups) {
    // The last argument is the length of the name inside a longer text, with 0 for a text that is
    // the name as a whole. With 7, "timeoutx" is read as "timeout". A beginning such as "time"
    // does not match, and case counts.
    EXPECT_EQ(opt_find_long(table, "timeout", 0), &table[0]);
    EXPECT_EQ(opt_find_long(table, "timeoutx", 7), &table[0]);
    EXPECT_EQ(opt_find_long(table, "time", 4), nullptr);
    EXPECT_EQ(opt_find_long(table, "time", 0), nullptr);
    EXPECT_EQ(opt_find_long(table, "Timeout", 0), nullptr);
    // A null name finds the terminating entry, which is how operands get their type.
    EXPECT_EQ(opt_find_long(table, nullptr, 0), &table[6]);
    EXPECT_EQ(opt_find_short(table, 'p'), &table[4]);
    EXPECT_EQ(opt_find_short(table, 'x'), nullptr);
    // The terminator's short letter is 0 too, but looking up that character must not find it.
    EXPECT_EQ(opt_find_short(table, '\0'), nullptr);
}

TEST_F(OptionsTest, opt_isset_reads_true_or_a_non_zero_number) {
    struct row {
        const char* text; // null: nothing stored
        int result;
    };
    // A number may be followed by other text, so "5s" counts as set, and any non-zero value will
    // do, negative or hexadecimal. Of the words tried, "true" counts in either case and "yes" does
    // not.
    const row rows[] = {{"TRUE", 1}, {"true", 1}, {"1", 1}, {"0x10", 1}, {"5s", 1},   {"-1", 1},
                        {"0", 0},    {"yes", 0},  {"", 0},  {"0x0", 0},  {nullptr, 0}};
    const std::string log_path = "/tmp/isset.log";
    for (const row& r : rows) {
        SCOPED_TRACE(show(r.text));
        app_options_clear();
        if (r.text != nullptr) {
            ASSERT_EQ(opt_store(&table[0], r.text), 0);
        }
        const int saved = log_fd;
        // The log goes to a file for the one call under test. O_TRUNC drops the line of the row
        // before, so the check below sees the output of this row alone.
        log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(log_fd, 0);
        const int result = app_opt_isset("timeout");
        ::close(log_fd);
        // The descriptor is put back before the expectations run, so that later logging does not
        // go to a closed file.
        log_fd = saved;
        EXPECT_EQ(result, r.result);
        const std::string text = read_file(log_path);
        EXPECT_TRUE(fixture::is_log(text, {{"app_opt_isset", "app_options.cpp",
                                            r.result ? "timeout is set" : "timeout not set"}}))
            << text;
    }
}

// ---- Configuration files ----

const std::string config_path = "/tmp/test.conf";

TEST_F(OptionsTest, configuration_file_lines) {
    struct row {
        std::string content;
        std::vector<std::string> args;
        const char* name;
        const char* expected;
        std::string err;
    };
    const std::string long_value(1014, 'a');
    const row rows[] = {
        {"   timeout = 30   \n", {}, "timeout", " 30", ""},
        {"# timeout=5\n\n \t \n   # indented\ntimeout=6\n", {}, "timeout", "6", ""},
        {"# c\n\nfoo=1\ntimeout=2\n", {}, "timeout", "2", "invalid line 3\n"},
        {"timeout=1\ntimeout=2\n", {}, "timeout", "1", ""},
        {"timeout\ntimeout=4\n", {}, "timeout", "4", ""},
        {"x # y = 1\ntimeout=a#b", {}, "timeout", "a#b", "invalid line 1\n"},
        {"Timeout=3\n=4\n", {}, "timeout", nullptr, "invalid line 1\ninvalid line 2\n"},
        {"timeout=\n", {}, "timeout", "", ""},
        {"timeout=1\n", {"-t", "9"}, "timeout", "9", ""},
        {"quiet\nquiet=1\n", {}, "quiet", "", ""},
        {"count=abc\ncount=5\n", {}, "count", nullptr, ""},
        // A line longer than 1022 characters is refused whole: cut, a comment's tail would be
        // read as a setting of its own.
        {"timeout=" + long_value + std::string(86, 'a') + "\n",
         {},
         "timeout",
         nullptr,
         "option file: line 1 is longer than 1022 characters: ignored\n"},
        {"#" + std::string(1021, 'x') + "timeout=3\ntimeout=4\n",
         {},
         "timeout",
         "4",
         "option file: line 1 is longer than 1022 characters: ignored\n"},
        // 1022 characters: the longest line that is read.
        {"timeout=" + long_value + "\n", {}, "timeout", long_value.c_str(), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.content.substr(0, 40));
        app_options_clear();
        std::string err;
        ASSERT_EQ(parse(r.args, &err), 0);
        ASSERT_TRUE(write_file(config_path, r.content));
        FILE* f = std::fopen(config_path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        {
            fixture::StderrCapture capture;
            EXPECT_EQ(app_read_config(table, f), 0);
            err = log_messages(capture.text());
        }
        std::fclose(f);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(show(app_getopt(r.name, 0)), show(r.expected));
    }
}

// The system-wide file is /etc/<progname>.conf. The real /etc must stay untouched, so the test
// takes a program name whose /etc file already exists and binds a file of the sandbox over it;
// the mount lives in the sandbox's private namespace only.
class ConfigFilesTest : public OptionsTest {
  protected:
    // Tries the names until one can be bound. progname and etc_target are set only after the mount
    // has succeeded, so an empty progname means nothing is bound and makes SetUp skip the test.
    static void SetUpTestSuite() {
        for (const char* name : {"ld.so", "host", "gai", "xattr", "adduser"}) {
            const std::string target = std::string("/etc/") + name + ".conf";
            struct stat st {};
            if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // The file has to exist before it can be bound. If it cannot be written, another name
            // would not help, so the search ends here.
            if (!write_file(etc_stand_in, "")) return;
            if (::mount(etc_stand_in, target.c_str(), nullptr, MS_BIND, nullptr) != 0) continue;
            progname = name;
            etc_target = target;
            return;
        }
    }
    static void TearDownTestSuite() {
        if (!etc_target.empty()) ::umount(etc_target.c_str());
    }
    void SetUp() override {
        if (progname.empty()) GTEST_SKIP() << "no /etc/<name>.conf to bind over";
        OptionsTest::SetUp();
        // Tests change home and HOME, so both start afresh here, with no user file and an empty
        // system-wide file.
        home = "/tmp/home";
        ::mkdir(home.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ::unlink(user_file().c_str());
        ASSERT_TRUE(write_file(etc_stand_in, ""));
    }
    // The path follows the current home, so a test that changes home must do so before it calls
    // this.
    std::string user_file() const { return home + "/." + progname + "rc"; }
    // Rewriting the file in place changes what is seen under /etc, since the mount shows this very
    // file. Replacing it by a rename would leave the old file bound.
    void set_etc(const std::string& text) { ASSERT_TRUE(write_file(etc_stand_in, text)); }
    // Runs the three start-up steps as app_init does, without its handlers.
    void load(const std::vector<std::string>& args, const app_option* options = table) {
        std::string err;
        // The order sets the precedence: the files and then the environment fill in what the
        // earlier steps left open.
        ASSERT_EQ(parse(args, &err, options), 0);
        EXPECT_EQ(app_load_config(options, progname.c_str()), 0);
        EXPECT_EQ(app_load_env(options), 0);
    }

    static constexpr const char* etc_stand_in = "/tmp/etc.conf";
    static std::string progname;
    static std::string etc_target;
    std::string home;
};

std::string ConfigFilesTest::progname;
std::string ConfigFilesTest::etc_target;

TEST_F(ConfigFilesTest, command_line_then_user_file_then_etc_then_environment) {
    struct row {
        const char* what;
        const char* user; // null: no user file
        const char* etc;
        std::vector<std::string> args;
        const char* env;
        const char* timeout;
        const char* count;
    };
    // In the last row "abc" leaves a record without text. That record keeps out the 5 from the
    // system-wide file, but the environment may still fill it, so the result is 6.
    const row rows[] = {
        {"user over etc", "timeout=1\n", "timeout=2\ncount=5\n", {}, nullptr, "1", "5"},
        {"etc alone", nullptr, "timeout=2\n", {}, nullptr, "2", nullptr},
        {"command line over both",
         "timeout=1\n",
         "timeout=2\n",
         {"-t", "9"},
         nullptr,
         "9",
         nullptr},
        {"files over environment", "count=4\n", "count=5\n", {}, "6", nullptr, "4"},
        {"etc over environment", nullptr, "count=5\n", {}, "6", nullptr, "5"},
        {"environment alone", nullptr, "", {}, "6", nullptr, "6"},
        {"bad file value leaves room for the environment",
         "count=abc\n",
         "count=5\n",
         {},
         "6",
         nullptr,
         "6"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        app_options_clear();
        ::unlink(user_file().c_str());
        if (r.user != nullptr) {
            ASSERT_TRUE(write_file(user_file(), r.user));
        }
        set_etc(r.etc);
        if (r.env != nullptr) {
            ::setenv("KIV_TEST_COUNT", r.env, 1);
        } else {
            ::unsetenv("KIV_TEST_COUNT");
        }
        load(r.args);
        EXPECT_EQ(show(app_getopt("timeout", 0)), show(r.timeout));
        EXPECT_EQ(show(app_getopt("count", 0)), show(r.count));
    }
}

TEST_F(ConfigFilesTest, without_home_only_etc_is_read) {
    // The user file exists with a different value, so reading it in spite of the missing HOME
    // would show up as "1".
    ASSERT_TRUE(write_file(user_file(), "timeout=1\n"));
    set_etc("timeout=2\n");
    ::unsetenv("HOME");
    load({});
    EXPECT_EQ(show(app_getopt("timeout", 0)), "\"2\"");
}

TEST_F(ConfigFilesTest, user_path_too_long_for_its_buffer_is_skipped_not_cut) {
    // "<HOME>/.<progname>rc" against a 128-byte buffer: 127 characters fit, 128 do not.
    const size_t fixed = std::string("/.").size() + progname.size() + std::string("rc").size();
    for (size_t path_length : {size_t{127}, size_t{128}}) {
        SCOPED_TRACE(path_length);
        app_options_clear();
        // With the program name "host" the fixed part is 2 + 4 + 2 = 8 characters, so HOME is 119
        // long for a path of 127 and 120 for one of 128. The 5 taken off on the next line is the
        // length of "/tmp/".
        const size_t home_length = path_length - fixed;
        home = "/tmp/" + std::string(home_length - 5, 'h');
        ASSERT_EQ(home.size(), home_length);
        ::mkdir(home.c_str(), 0700);
        ::setenv("HOME", home.c_str(), 1);
        ASSERT_EQ(user_file().size(), path_length);
        ASSERT_TRUE(write_file(user_file(), "timeout=user\n"));
        if (path_length > 127) {
            // What a path cut to 127 characters would name instead.
            ASSERT_TRUE(write_file(user_file().substr(0, 127), "timeout=cut\n"));
        }
        set_etc("timeout=etc\n");
        load({});
        EXPECT_EQ(show(app_getopt("timeout", 0)), path_length == 127 ? "\"user\"" : "\"etc\"");
    }
}

TEST_F(ConfigFilesTest, a_named_configuration_file_replaces_both_defaults) {
    ASSERT_TRUE(write_file(user_file(), "timeout=user\n"));
    set_etc("timeout=etc\n");
    ASSERT_TRUE(write_file("/tmp/named.conf", "timeout=named\n"));
    struct row {
        std::vector<std::string> args;
        const char* timeout;
    };
    // A named file that does not exist leaves timeout unset: there is no fall back to the default
    // files, and loading still returns 0.
    const row rows[] = {
        {{"--config", "/tmp/named.conf"}, "named"},
        {{"-f", "/tmp/missing.conf"}, nullptr},
        {{}, "user"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.empty() ? "no --config" : r.args[1]);
        app_options_clear();
        load(r.args, conffile_table);
        EXPECT_EQ(show(app_getopt("timeout", 0)), show(r.timeout));
    }
}

// ---- app_init, in child processes ----

int child_bad_command_line() {
    command_line cl({"-t30"});
    app_init(cl.argc(), cl.argv.data(), table, "kiv_options_test");
    // Were app_init to return, this 0 would fail the test, which expects 255.
    return 0; // not reached: app_init exits
}

int child_good_command_line() {
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("KIV_TEST_COUNT", "12", 1);
    // The unknown option is word 3, so "-t 6" after it is not read and timeout stays 5. app_init
    // still returns 0.
    command_line cl({"--timeout", "5", "--bogus", "-t", "6"});
    // Each failed check has its own exit code from 10 to 13, so the number reported by the test
    // tells which one it was.
    if (app_init(cl.argc(), cl.argv.data(), table, "kiv_options_test") != 0) return 10;
    // The parse stopped at the unknown option; the environment was still read.
    if (show(app_getopt("timeout", 0)) != "\"5\"") return 11;
    if (show(app_getopt("count", 0)) != "\"12\"") return 12;
    struct sigaction now {};
    ::sigaction(SIGPIPE, nullptr, &now);
    // SIGPIPE was set to be ignored at the start, so finding this handler here proves that
    // app_init installed it.
    if (now.sa_handler != sigio_handler) return 13;
    return 3; // through exit(), so the exit handler runs
}

TEST(AppInit, command_line_error_exits_255_before_the_exit_handler_exists) {
    std::string err;
    EXPECT_EQ(sandbox::run_child(child_bad_command_line, &err), 255);
    EXPECT_EQ(log_messages(err), "option \"-t\" require an argument\n");
}

TEST(AppInit, reads_every_source_then_installs_both_handlers) {
    std::string err;
    // The 3 differs from the codes of the failed checks and from a plain 0, so it shows that the
    // child reached its last line.
    EXPECT_EQ(sandbox::run_child(child_good_command_line, &err), 3);
    EXPECT_TRUE(fixture::is_log(err, {{"app_atexit", "app.cpp", "exiting ..."}})) << err;
}

} // namespace
