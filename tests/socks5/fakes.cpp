#include "socks5/fakes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <thread>

#include "base/log.h"

namespace vantrel::testing {

LogCapture::LogCapture() : fd_(::memfd_create("log", MFD_CLOEXEC)) { SetLogFd(fd_); }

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

FakeUpstream::FakeUpstream(size_t capacity) {
  auto [a, b] = MemPipe(capacity);
  near_ = a;
  far_ = b;
}

void FakeUpstream::Record(std::string call) {
  std::function<void()> first;
  {
    std::lock_guard lock(mu_);
    if (calls_.empty()) first = on_first_setter;
    calls_.push_back(std::move(call));
  }
  if (first) first();
}

void FakeUpstream::SetStreamMode(bool enable) {
  Record("SetStreamMode(" + std::to_string(enable) + ")");
}
void FakeUpstream::SetWindowSize(int s, int r) {
  Record("SetWindowSize(" + std::to_string(s) + "," + std::to_string(r) + ")");
}
ErrorPtr FakeUpstream::SetReadBuffer(int bytes) {
  Record("SetReadBuffer(" + std::to_string(bytes) + ")");
  return errInvalidOp();  // a refusal must not stop the tuning
}
ErrorPtr FakeUpstream::SetWriteBuffer(int bytes) {
  Record("SetWriteBuffer(" + std::to_string(bytes) + ")");
  return errInvalidOp();
}
void FakeUpstream::SetNoDelay(int a, int b, int c, int d) {
  Record("SetNoDelay(" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
         "," + std::to_string(d) + ")");
}
bool FakeUpstream::SetMtu(int mtu) {
  Record("SetMtu(" + std::to_string(mtu) + ")");
  return false;
}
void FakeUpstream::SetACKNoDelay(bool nodelay) {
  Record("SetACKNoDelay(" + std::to_string(nodelay) + ")");
}

std::vector<std::string> FakeUpstream::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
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
