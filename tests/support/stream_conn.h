// StreamConn: the byte-stream connection contract shared by TCP connections and KCP sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/sockaddr.h"

namespace vantrel {

// Result of Read/Write: bytes moved and, beside them, an error or null. Data comes before
// errors: n > 0 may come with an error only from Write (a partial write).
struct IoResult {
  size_t n = 0;
  ErrorPtr err;
};

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Reads at least one byte into buf, or returns an error (errEOF when the peer ended the stream).
  // Thread-safe against Write, Close and SetDeadline from other threads.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf, or returns the count written so far with an error.
  virtual IoResult Write(std::span<const uint8_t> buf) = 0;
  // Ends the connection; wakes any Read or Write blocked on it (they return an error at once).
  // A second Close returns an error and changes nothing.
  virtual ErrorPtr Close() = 0;
  virtual SockAddr LocalAddr() const = 0;
  virtual SockAddr RemoteAddr() const = 0;
  // One deadline for both directions; kNoDeadline clears it. A blocked call sees the new value.
  virtual ErrorPtr SetDeadline(TimePoint t) = 0;
};

}  // namespace vantrel
