// Option tables of the option-store targets and the check they run on whatever got stored.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app.h"
#include "fuzz_support.h"

namespace fuzz {

// The daemon's own table.
constexpr app_option daemon_options[] = {
    {"timeout", 't', nullptr, APP_OPT_STRING, "timeout"},
    {nullptr, 0, nullptr, APP_OPT_NONE, nullptr},
};

// One entry of every type, a plain type the framework does not name, and operands kept as a
// text list by the terminating entry.
constexpr app_option every_type_options[] = {
    {"flag", 'f', nullptr, APP_OPT_NONE, nullptr},
    {"name", 'n', nullptr, APP_OPT_STRING, nullptr},
    {"count", 'c', nullptr, APP_OPT_INT, nullptr},
    {"config", 'C', nullptr, APP_OPT_CONFFILE, nullptr},
    {"verbose", 'v', nullptr, APP_OPT_MULTI, nullptr},
    {"ports", 'p', nullptr, APP_OPT_MULTI | APP_OPT_INT, nullptr},
    {"hosts", 'h', nullptr, APP_OPT_MULTI | APP_OPT_STRING, nullptr},
    {"odd", 'o', nullptr, 5, nullptr},
    {"timeout", 't', nullptr, APP_OPT_STRING, nullptr},
    {nullptr, 0, nullptr, APP_OPT_MULTI | APP_OPT_STRING, nullptr},
};

// Reads back every option of the table and checks that what is stored agrees with its type.
// Reading each text through the store also lets the sanitizers see a text that was freed or
// never terminated.
inline void check_option_store(const app_option* table) {
    for (const app_option* e = table;; ++e) {
        const bool last = e->name == nullptr;
        app_optval* record = optval_find(e->name);
        if (record != nullptr) {
            const int32_t base = e->type & ~APP_OPT_MULTI;
            const bool multi = (e->type & APP_OPT_MULTI) != 0;
            if (record->type != e->type) fail("record type differs from its entry");
            if (multi && base != 0 && record->text != nullptr) {
                auto** list = static_cast<char**>(record->text);
                int texts = 0;
                while (list[texts] != nullptr)
                    (void)std::strlen(list[texts++]);
                if (base == APP_OPT_INT) {
                    auto* ints = static_cast<int*>(record->value);
                    if (ints != nullptr && (ints[0] < 0 || ints[0] > texts))
                        fail("int list counts more numbers than element texts");
                }
                for (int i = 0; !last && i < texts; ++i) {
                    if (app_getopt(e->name, 1, i) != list[i]) fail("indexed read of a list");
                }
                if (!last && app_getopt(e->name, 1, texts) != nullptr)
                    fail("read past the list's end");
            } else if (multi && base == 0) {
                auto* counter = static_cast<int*>(record->value);
                if (counter == nullptr || *counter < 1) fail("counter record without a count");
            } else if (record->text != nullptr) {
                const char* text = static_cast<const char*>(record->text);
                std::string copy(text);
                if (base == APP_OPT_NONE && !copy.empty())
                    fail("option without a value stored a text", copy);
                if (base == APP_OPT_INT) {
                    auto* number = static_cast<int*>(record->value);
                    char* end = nullptr;
                    errno = 0;
                    long parsed = std::strtol(text, &end, 0);
                    if (number == nullptr || end == text || *end != '\0' || errno != 0 ||
                        parsed < INT_MIN || parsed > INT_MAX || *number != static_cast<int>(parsed))
                        fail("int option's number does not match its text", copy);
                }
                if (!last && app_getopt(e->name, 0) != text) fail("plain read of a text");
            }
        }
        if (last) break;
    }
}

} // namespace fuzz
