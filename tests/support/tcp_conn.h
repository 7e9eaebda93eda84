// TcpConn: a connected TCP socket as a blocking byte stream (StreamConn), for tests and tools
// that want one thread per connection; the programs drive their sockets on event loops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/fd.h"
#include "base/tcp.h"
#include "support/stream_conn.h"

namespace vantrel {

// A connected TCP socket. Close may run while another thread is blocked in Read or Write: it
// shuts the socket down, which wakes the blocked call, and the descriptor itself is closed only
// when the object is destroyed, so it can never be reused under a running call.
class TcpConn final : public StreamConn {
 public:
  explicit TcpConn(UniqueFd fd);

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  ErrorPtr Close() override;
  SockAddr LocalAddr() const override;
  SockAddr RemoteAddr() const override;
  ErrorPtr SetDeadline(TimePoint t) override;

  // Half-close: no more writes from this side (the peer reads end of stream).
  ErrorPtr CloseWrite();
  // True once the peer has hung up or the socket failed, without consuming any data.
  bool PeerGone() const;
  int Fd() const { return fd_.get(); }

 private:
  // Waits until the socket is ready for `events` or the deadline passes (errTimedOut).
  ErrorPtr WaitReady(short events);
  // The eventfd that SetDeadline rings for waiters of one direction (0 read, 1 write), made the
  // first time a call of that direction has to wait; -1 when the system refused one.
  int WakeFd(int dir);

  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> deadline_{0};  // kNoDeadline's count (0) means none
  // One per direction because a Read and a Write may wait at the same time and each drains its
  // own; a count left from a change nobody waited for costs one extra pass, nothing more.
  std::mutex wakeMu_;
  UniqueFd wake_[2];
};

// Connects to "host:port" (resolved, IPv4 preferred).
ErrorPtr DialTcp(std::string_view hostport, std::shared_ptr<TcpConn>* out);

// Blocks for the listener's next connection; an error after its Close or when accept fails.
ErrorPtr AcceptTcp(TcpListener& listener, std::shared_ptr<TcpConn>* out);

}  // namespace vantrel
