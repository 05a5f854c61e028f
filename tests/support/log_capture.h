// Captures of the log and of standard error for tests: every line written while a capture lives
// is kept in memory and can be read back.
#pragma once

#include <string>
#include <vector>

namespace fixture {

// The fields of one log line as dlog() writes it: "  <function>(): <file>: <line>: <message>\n".
struct log_fields {
    std::string function;
    std::string file;
    std::string message;
    int line = -1;
};

// Splits text into such lines: false when any of it is not one (a line without its newline
// included), else *out holds one record per line, in order.
bool split_log_lines(const std::string& text, std::vector<log_fields>* out);

// True when text is exactly the given lines, in order; every field must match but the line
// number, which only has to be there (source lines move, the texts do not).
bool is_log(const std::string& text, const std::vector<log_fields>& lines);

// Collects every log line written through log_fd while it lives.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() const;
    // The text so far, and the capture emptied.
    std::string take();
    bool contains(const std::string& needle) const {
        return text().find(needle) != std::string::npos;
    }
    int count(const std::string& needle) const;
    void clear();

  private:
    int fd_;
    int saved_fd_;
};

// Collects what is written to standard error (fd 2) while it lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    std::string text() const;

  private:
    int fd_;
    int saved_fd_;
};

} // namespace fixture
