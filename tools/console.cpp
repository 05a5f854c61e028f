#include "console.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace console {

std::string time_of_day() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &tm);
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%02d:%02d:%02d.%03ld", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    return buf.data();
}

bool LineInput::read(int fd, const std::function<bool(const std::string&)>& on_line) {
    std::array<char, 512> buf{};
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got <= 0) {
        open_ = false;
        return true;
    }
    pending_.append(buf.data(), static_cast<std::size_t>(got));
    for (std::string::size_type nl; (nl = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!on_line(line)) return false;
    }
    return true;
}

} // namespace console
