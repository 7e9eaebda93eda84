// Conduit: what a relay copies a TCP connection into and out of: a whole session (default mode,
// one connection per session) or one stream of an association (tunnel mode).
//
// Both are reliable ordered byte streams with a send window. A stream also carries an end each
// way (CarriesEnd): the relay marks the end of what its TCP side sent and learns of the peer's,
// so a close crosses at once. A session has none: its relay lingers until the peer has
// acknowledged everything, and a close is only seen by the other side's idle timeout.
//
// Threading: one loop, like the session under it. Handler callbacks come on that loop.
#pragma once

#include <cstddef>
#include <span>

#include "base/error.h"

namespace vantrel {

class SessionHandler;

class Conduit {
 public:
  virtual ~Conduit() = default;

  // Who hears of readable bytes, room to write and failure (session.h, SessionHandler).
  virtual void SetHandler(SessionHandler* h) = 0;
  // Bytes received; 0 when none is ready (and at the end, for a stream: see PeerEnded).
  virtual size_t Read(std::span<uint8_t> buf) = 0;
  // Queues all of bufs when the window has room, else 0 (OnWritable follows once it has).
  virtual size_t Write(std::span<const std::span<const uint8_t>> bufs) = 0;
  size_t Write(std::span<const uint8_t> buf) {
    std::span<const uint8_t> one[1] = {buf};
    return Write(one);
  }
  virtual bool Readable() const = 0;
  virtual bool Writable() const = 0;
  // Segments written and not yet acknowledged.
  virtual int WaitSnd() const = 0;
  // Done with it: a session closes; a stream goes quietly when both ends have crossed, else it is
  // reset. Idempotent.
  virtual void Close() = 0;
  // Anything has come from the peer.
  virtual bool HeardPeer() const = 0;
  // Why it cannot go on (the error OnSessionError brought, or will bring on this turn), or null:
  // a handler set after the failure asks here.
  virtual ErrorPtr Failure() const = 0;

  // Ends, where the conduit carries them (a stream).
  virtual bool CarriesEnd() const { return false; }
  // Marks the end of what this side sends, behind everything written.
  virtual void EndWrite() {}
  // The peer's end has been read: every byte before it was handed out.
  virtual bool PeerEnded() const { return false; }
  // Abandons it: the peer is told at once, whatever was in flight (a stream); a session closes.
  virtual void Reset() { Close(); }
};

}  // namespace vantrel
