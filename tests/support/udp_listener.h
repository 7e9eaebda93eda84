// Listener: the blocking form of SessionListener, for tests and tools: Accept waits for the next
// session and hands it out as a UDPSession. The listener and its sessions live on one of the
// BlockingLoops.
//
// Thread safety: every public method is thread-safe. A listener must be closed (or destroyed).
// Sessions already accepted stay valid until their own Close; once the listener is closed their
// reads fail and their sends report the closed socket.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/sockaddr.h"
#include "session/listener.h"

namespace vantrel {

class UDPSession;

class Listener {
 public:
  static constexpr size_t kAcceptBacklog = SessionListener::kAcceptBacklog;

  // Binds laddr ("host:port"; an empty host is the dual-stack wildcard [::], 0.0.0.0 the IPv4 one).
  static ErrorPtr Listen(std::string_view laddr, std::shared_ptr<Listener>* out);
  ~Listener();  // Close()

  // Blocks until a new session arrives, the deadline passes (errTimedOut) or the listener is
  // closed (errClosedConn).
  ErrorPtr Accept(std::shared_ptr<UDPSession>* out);
  // Deadline for Accept; kNoDeadline clears it. A waiting Accept sees the new value.
  ErrorPtr SetDeadline(TimePoint t);
  // Stops reading, closes sessions not yet accepted and wakes Accept. A second Close returns an
  // error.
  ErrorPtr Close();
  SockAddr Addr() const { return addr_; }
  // SO_RCVBUF / SO_SNDBUF of the socket that every session of this listener shares.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  Listener(EventLoop* loop, std::unique_ptr<SessionListener> l);  // use Listen

 private:
  EventLoop* const loop_;
  std::unique_ptr<SessionListener> l_;  // on the loop only
  const SockAddr addr_;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;  // the loop's count of queued sessions, mirrored
  TimePoint deadline_{};
  bool closed_ = false;
  bool gone_ = false;  // the listener closed itself (its socket failed)
};

}  // namespace vantrel
