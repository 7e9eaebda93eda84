// Listener: the server side of the transport. One UDP socket, one reader thread that routes each
// datagram by its source address to that source's session, and Accept for new sessions.
//
// A datagram from a source with no session creates one only when its first KCP segment is valid
// (a known command whose length fits the datagram); the session takes that segment's conv, waits
// in a bounded queue for Accept (beyond kAcceptBacklog new sources are dropped) and is then fed
// the datagram. Sessions made here start no reader of their own, send through the listener's
// socket and leave the listener when closed; SetReadBuffer/SetWriteBuffer on them return
// errInvalidOp (size the shared socket through the listener instead). When bound to a wildcard
// address, each session replies from the address its peer sent to, so a peer that checks the
// source of what it receives accepts the replies on a host with several addresses.
//
// A datagram from a known source that opens a new conversation (a different conv, a data segment
// with sn 0) replaces the old session, which is closed: the peer reused the port of a connection
// it has finished with, and the old session could never hear from it again.
//
// Lifetime: a listener must be closed. Close shuts the socket down, ends the reader thread, closes
// sessions still waiting for Accept and makes Accept fail; sessions already accepted stay valid
// until their own Close (their reads fail and their sends report the closed socket). The
// descriptor itself is closed only when the listener and the last of its sessions are gone: a
// session may still be inside a send on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/sockaddr.h"
#include "base/thread.h"

namespace vantrel {

class UDPConn;
class UDPSession;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Sessions that may wait for Accept at once.
  static constexpr size_t kAcceptBacklog = 128;

  // Binds a UDP socket to laddr ("host:port"; an empty host is the dual-stack wildcard [::],
  // 0.0.0.0 the IPv4 one) and starts the reader thread.
  static ErrorPtr Listen(std::string_view laddr, std::shared_ptr<Listener>* out);

  // Blocks until a new session arrives, the deadline passes (errTimedOut) or the listener is
  // closed (an error). Thread-safe.
  ErrorPtr Accept(std::shared_ptr<UDPSession>* out);
  // Deadline for Accept; kNoDeadline clears it. A waiting Accept sees the new value. Thread-safe.
  ErrorPtr SetDeadline(TimePoint t);
  // Shuts the socket down, ends the reader thread and wakes Accept. Sessions already accepted keep
  // working until their own Close. A second Close returns an error. Thread-safe.
  ErrorPtr Close();
  SockAddr Addr() const;
  // SO_RCVBUF / SO_SNDBUF of the socket that every session of this listener shares.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  friend class UDPSession;
  struct Private {};

 public:
  // Use Listen.
  Listener(Private, std::shared_ptr<UDPConn> conn, bool wildcard);

 private:
  // A source address in one form for IPv4 and IPv4-mapped IPv6 alike.
  struct Key {
    uint8_t ip[16];
    uint16_t port;
    uint32_t scope;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  static Key KeyOf(const SockAddr& a);

  void readLoop();
  // One received datagram from `from`, sent to `to` (empty when the socket is not wildcard-bound).
  void packetInput(std::span<uint8_t> data, const SockAddr& from, const SockAddr& to);
  // A listener-made session's Close: forget it (unless a newer session has its source already).
  void closeSession(const SockAddr& remote, const UDPSession* s);

  const std::shared_ptr<UDPConn> conn_;
  const bool wildcard_;  // bound to a wildcard address: learn each datagram's destination

  std::mutex mu_;  // never held while a session's lock is taken or a session is called
  std::condition_variable acceptCv_;
  std::unordered_map<Key, std::shared_ptr<UDPSession>, KeyHash> sessions_;
  std::deque<std::shared_ptr<UDPSession>> pending_;  // made, not yet accepted
  TimePoint deadline_{};
  bool closed_ = false;  // the reader has ended: nothing is routed any more

  std::atomic<bool> closeCalled_{false};
  Thread reader_;
};

}  // namespace vantrel
