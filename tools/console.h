// Small pieces shared by the stand-in programs: trace time stamps and standard input read as
// lines without blocking their poll loops.
#pragma once

#include <functional>
#include <string>

namespace console {

// The local time of day as "HH:MM:SS.mmm", the stamp of every trace line.
std::string time_of_day();

// Standard input taken line by line. Call read() when poll reports the descriptor readable (or
// hung up); complete lines go to the handler, which returns false to stop the program.
class LineInput {
  public:
    // Still open (not at end of file).
    bool open() const { return open_; }
    // Reads what is there: false when the handler asked to stop.
    bool read(int fd, const std::function<bool(const std::string&)>& on_line);

  private:
    std::string pending_;
    bool open_ = true;
};

} // namespace console
