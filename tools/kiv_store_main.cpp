// kiv_store: a stand-in configuration store for trying the daemon by hand.
//   kiv_store [-p socket-path] [-f settings-file] [NAME=VALUE ...]
// Settings come from the file (lines NAME=VALUE, '#' starts a comment line) and then from the
// command line, which wins. Each request served is printed on standard output. SIGHUP makes
// the settings the file's and the command line's again (changes made by clients are dropped);
// SIGINT and SIGTERM end the program.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <pthread.h>
#include <string>

#include "store.h"

namespace {

using settings_map = std::map<std::string, std::string>;

bool add_setting(const std::string& text, settings_map* settings) {
    std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    (*settings)[text.substr(0, equals)] = text.substr(equals + 1);
    return true;
}

bool read_file(const std::string& path, settings_map* settings) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!add_setting(line, settings)) {
            std::fprintf(stderr, "kiv_store: %s:%d: not NAME=VALUE, ignored\n", path.c_str(),
                         number);
        }
    }
    return true;
}

int usage(std::FILE* to = stderr) {
    std::fputs("usage: kiv_store [-p socket-path] [-f settings-file] [NAME=VALUE ...]\n"
               "  -p PATH  socket to answer on (default /tmp/.syscfg-server)\n"
               "  -f FILE  settings as NAME=VALUE lines, '#' starts a comment line\n"
               "  NAME=VALUE settings that win over the file's\n"
               "SIGHUP reads the settings again; SIGINT and SIGTERM end the program.\n",
               to);
    return to == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string path = kiv_tools::store_default_path;
    std::string file;
    settings_map from_args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(stdout);
        if ((arg == "-p" || arg == "-f") && i + 1 < argc) {
            (arg == "-p" ? path : file) = argv[++i];
        } else if (!add_setting(arg, &from_args)) {
            return usage();
        }
    }

    auto load = [&](settings_map* settings) {
        settings->clear();
        if (!file.empty() && !read_file(file, settings)) {
            std::fprintf(stderr, "kiv_store: cannot read %s\n", file.c_str());
            return false;
        }
        for (const auto& [name, value] : from_args)
            (*settings)[name] = value;
        return true;
    };
    settings_map settings;
    if (!load(&settings)) return 1;

    // The signals are taken synchronously on this thread; the store's thread inherits the
    // mask and never sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    kiv_tools::Store store(path);
    store.replace_all(settings);
    store.on_request([](const std::string& request) {
        std::fwrite(request.data(), 1, request.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    });
    if (!store.start()) {
        std::fprintf(stderr, "kiv_store: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "kiv_store: serving %zu settings at %s\n", settings.size(), path.c_str());

    for (;;) {
        int signal_number = 0;
        if (sigwait(&signals, &signal_number) != 0) continue;
        if (signal_number != SIGHUP) break;
        if (load(&settings)) {
            store.replace_all(settings);
            std::fprintf(stderr, "kiv_store: reloaded %zu settings\n", settings.size());
        }
    }
    return 0;
}
