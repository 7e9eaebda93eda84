// SessionListener: the server side of the transport on one event loop. One UDP socket; each
// datagram is routed by its source address to that source's session; new sources become new
// sessions, handed to the acceptor or kept in a bounded accept queue.
//
// A datagram from a source with no session creates one only when its first KCP segment is valid
// (a known command whose length fits the datagram); the session takes that segment's conv. Beyond
// kAcceptBacklog sessions waiting in the queue, new sources are dropped. When bound to a wildcard
// address, each session replies from the address its peer sent to, so a peer that checks the
// source of what it receives accepts the replies on a host with several addresses.
//
// A datagram from a known source that opens a new conversation (another conv, a data segment with
// sn 0) replaces the old session: the peer reused the port of a connection it has finished with,
// and the old session could never hear from it again. The old session's handler hears
// OnSessionError; its owner closes it.
//
// Threading: loop thread only, like the sessions. Lifetime: sessions share the socket with the
// listener and may outlive it; Close stops reading, tells every routed session (OnSessionError),
// closes the sessions still waiting in the queue and shuts the socket down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/sockaddr.h"
#include "session/session.h"

namespace vantrel {

class SessionListener final : public FdHandler {
 public:
  static constexpr size_t kAcceptBacklog = 128;
  using Acceptor = std::function<void(std::unique_ptr<Session>)>;

  // Binds laddr ("host:port"; an empty host is the dual-stack wildcard [::], 0.0.0.0 the IPv4 one)
  // and starts reading on `loop`. Loop thread only.
  // reusePort: the socket joins a group of listeners on one address (SO_REUSEPORT), one per loop;
  // the kernel sends each peer always to the same member.
  static ErrorPtr Listen(EventLoop* loop, std::string_view laddr,
                         std::unique_ptr<SessionListener>* out, bool reusePort = false);
  // Another member of a listener's group on `loop`: bound to `first`'s very address.
  static ErrorPtr Join(EventLoop* loop, const SessionListener& first,
                       std::unique_ptr<SessionListener>* out);
  ~SessionListener() override;  // Close()

  // Every new session goes to `acceptor` (ownership passes) instead of the queue; sessions already
  // queued are handed over now.
  void SetAcceptor(Acceptor acceptor);
  // The next queued session, or null.
  std::unique_ptr<Session> Accept();
  // Sessions waiting in the queue.
  size_t Pending() const { return pending_.size(); }
  // Called (on the loop) whenever a session is queued, and once when the listener closes; for
  // blocking adapters.
  void SetOnPending(std::function<void()> f) { onPending_ = std::move(f); }
  // Called (on the loop) when reading the socket failed and the listener closed itself.
  void SetOnFailure(std::function<void(const ErrorPtr&)> f) { onFailure_ = std::move(f); }

  ErrorPtr Close();  // a second Close returns errClosedConn
  bool closed() const;
  SockAddr Addr() const;
  // SO_RCVBUF / SO_SNDBUF of the socket every session shares.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  // Sessions routed now (for tests).
  size_t Routed() const;

  void OnEvents(uint32_t events) override;

  struct Shared;  // the socket and route table, shared with the sessions' paths

 private:
  SessionListener(EventLoop* loop, std::shared_ptr<Shared> shared);
  static ErrorPtr Start(EventLoop* loop, std::unique_ptr<UdpSocket> sock,
                        std::unique_ptr<SessionListener>* out);
  void packetInput(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to);

  EventLoop* const loop_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::unique_ptr<Session>> pending_;
  Acceptor acceptor_;
  std::function<void()> onPending_;
  std::function<void(const ErrorPtr&)> onFailure_;
  bool closeCalled_ = false;
};

}  // namespace vantrel
