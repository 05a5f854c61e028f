#include "faults_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#ifndef KIV_FASTCLOCK_PATH
#error "KIV_FASTCLOCK_PATH must name the fast-clock library"
#endif

namespace faults {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and
// parentheses: field 3 (state) comes first.
std::vector<std::string> stat_fields(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return out;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    while (rest >> field)
        out.push_back(field);
    return out;
}

constexpr std::size_t ppid_field = 1;   // field 4 of the stat line
constexpr std::size_t utime_field = 11; // field 14
constexpr std::size_t stime_field = 12; // field 15

} // namespace

pid_t daemon_pid() {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return -1;
    const pid_t self = ::getpid();
    pid_t found = -1;
    int count = 0;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        std::vector<std::string> f = stat_fields(static_cast<pid_t>(pid));
        if (f.size() <= ppid_field || std::atol(f[ppid_field].c_str()) != self) continue;
        // A child that ended but was not reaped yet is no daemon any more.
        if (f[0] == "Z") continue;
        found = static_cast<pid_t>(pid);
        ++count;
    }
    ::closedir(dir);
    return count == 1 ? found : -1;
}

long cpu_ticks(pid_t pid) {
    std::vector<std::string> f = stat_fields(pid);
    if (f.size() <= stime_field) return -1;
    return std::atol(f[utime_field].c_str()) + std::atol(f[stime_field].c_str());
}

long ticks_per_second() {
    return ::sysconf(_SC_CLK_TCK);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Rss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return -1;
}

int fd_count(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

std::vector<std::string> fastclock_env(int k) {
    std::vector<std::string> env = {"KIV_FASTCLOCK_FACTOR=" + std::to_string(k)};
#ifdef KIV_CROSS_EMULATED
    // The emulator is a host program: a preload of the target's library belongs to its guest.
    env.push_back(std::string("QEMU_SET_ENV=LD_PRELOAD=") + KIV_FASTCLOCK_PATH);
#else
    env.push_back(std::string("LD_PRELOAD=") + KIV_FASTCLOCK_PATH);
#endif
    return env;
}

} // namespace faults
