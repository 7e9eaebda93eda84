// Listener: the server side of the transport. One UDP socket, one reader thread that routes each
// datagram by its source address to that source's session, and Accept for new sessions.
//
// CONTRACT DRAFT: the public surface below is what the bridge programs against.
#pragma once

#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/sockaddr.h"

namespace vantrel {

class UDPSession;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Binds a UDP socket to laddr ("host:port"; an empty host or 0.0.0.0/:: is the wildcard) and
  // starts the reader thread.
  static ErrorPtr Listen(std::string_view laddr, std::shared_ptr<Listener>* out);

  // Blocks until a new session arrives, the deadline passes (errTimedOut) or the listener is
  // closed (an error). Thread-safe.
  ErrorPtr Accept(std::shared_ptr<UDPSession>* out);
  // Deadline for Accept; kNoDeadline clears it.
  ErrorPtr SetDeadline(TimePoint t);
  // Closes the socket, ends the reader thread and wakes Accept. Sessions already accepted keep
  // working until their own Close. A second Close returns an error.
  ErrorPtr Close();
  SockAddr Addr() const;
};

}  // namespace vantrel
