// Captures of the log and of standard error for tests: every line written while a capture lives
// is kept in memory and can be read back.
#pragma once

#include <string>

namespace fixture {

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
