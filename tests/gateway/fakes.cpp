#include "gateway/fakes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "base/log.h"

namespace vantrel::testing {

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) {
  // Loops on several threads log at once. A memory file does not serialise writes through its
  // shared offset the way an ordinary file does, so two lines of one length could land on the
  // same spot and one would be lost; appending places each write after the last.
  ::fcntl(fd_, F_SETFL, O_APPEND);
  SetLogFd(fd_);
}

LogCapture::~LogCapture() {
  SetLogFd(1);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

size_t LogCapture::Count(const std::string& pattern) const {
  const std::regex rx(pattern);
  size_t n = 0;
  for (const std::string& line : Lines()) n += std::regex_match(line, rx);
  return n;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vantrel::testing
