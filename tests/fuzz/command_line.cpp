// Fuzz target: command lines, split from the input at NUL bytes (or at line feeds when there
// are none), parsed with the daemon's table and with a table of every option type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app.h"
#include "fuzz_support.h"
#include "option_tables.h"

namespace {

constexpr std::size_t max_arguments = 64;

void parse_with(const app_option* table, std::vector<std::string>& words) {
    // The parser gets writable copies of its own, as a real argv is, and they are gone before
    // the store is read, so a stored pointer into argv shows up as a use after free.
    std::vector<std::vector<char>> storage;
    storage.reserve(words.size() + 1);
    std::string program = "kiv_module";
    storage.emplace_back(program.begin(), program.end());
    for (const std::string& w : words)
        storage.emplace_back(w.begin(), w.end());
    std::vector<char*> argv;
    for (auto& s : storage) {
        s.push_back('\0');
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    const int result = app_parse_args(argc, argv.data(), table);
    if (result < -1 || result >= argc)
        fuzz::fail("app_parse_args result out of range", std::to_string(result));
    storage.clear();
    argv.clear();
    fuzz::check_option_store(table);
    app_options_clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> words = fuzz::split_input(data, size, max_arguments);
    parse_with(fuzz::daemon_options, words);
    parse_with(fuzz::every_type_options, words);
    return 0;
}
