// Test helpers for the gateway's tests: log capture and polling for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>


namespace vantrel::testing {

// Sends the log to a private memory file for its lifetime; Lines() reads back what was logged.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;  // each without its "\n"; a final partial line too
  std::string Text() const;
  // The lines that match `pattern` (a regular expression) whole.
  size_t Count(const std::string& pattern) const;

 private:
  int fd_;
};

// Polls pred every millisecond until it holds or `limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vantrel::testing
