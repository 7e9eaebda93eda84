// Test doubles for the gateway's tests: log capture and an Upstream over an in-memory pipe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "socks5/mem_pipe.h"
#include "socks5/socks5.h"

namespace vantrel::testing {

// Sends the log to a private memory file for its lifetime; Lines() reads back what was logged.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;  // each without its "\n"; a final partial line too
  std::string Text() const;

 private:
  int fd_;
};

// An Upstream whose stream is one end of a MemPipe (far() is the other end, the "peer") and
// whose setters record their calls as text, e.g. "SetWindowSize(2048,2048)".
class FakeUpstream final : public Upstream {
 public:
  explicit FakeUpstream(size_t capacity = size_t(1) << 30);

  IoResult Read(std::span<uint8_t> buf) override { return near_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override { return near_->Write(buf); }
  ErrorPtr Close() override { return near_->Close(); }
  SockAddr LocalAddr() const override { return {}; }
  SockAddr RemoteAddr() const override { return {}; }
  ErrorPtr SetDeadline(TimePoint) override { return nullptr; }

  void SetStreamMode(bool enable) override;
  void SetWindowSize(int sndwnd, int rcvwnd) override;
  ErrorPtr SetReadBuffer(int bytes) override;
  ErrorPtr SetWriteBuffer(int bytes) override;
  void SetNoDelay(int nodelay, int interval, int resend, int nc) override;
  bool SetMtu(int mtu) override;
  void SetACKNoDelay(bool nodelay) override;

  std::vector<std::string> calls() const;
  MemConn& far() { return *far_; }
  bool closed() const { return near_->closed(); }
  // Runs at the first setter call, so a test can look at the client's side at that moment.
  std::function<void()> on_first_setter;

 private:
  void Record(std::string call);
  std::shared_ptr<MemConn> near_, far_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Polls pred every millisecond until it holds or `limit` passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vantrel::testing
