// Private to ConnCore (conn_core*.cpp): one conversation, the connection's own or a stream of an
// association, and what every conversation does with its engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kcp/conn_core.h"
#include "kcp/kcp.h"

namespace vantrel {

struct ConnCore::Conversation {
  // Each way on its own. A reset ends both at once: the engine goes, and the entry stays (a
  // stream the peer reset) until its owner lets go.
  enum class Send : uint8_t {
    kOpen,     // the owner may write
    kEndSent,  // our end mark is queued behind the data (acknowledged once WaitSnd is 0)
    kReset,
  };
  enum class Recv : uint8_t {
    kOpen,   // bytes may still come
    kEnded,  // the peer's end mark has been read: every byte before it was handed out
    kReset,
  };

  uint32_t id = kOwn;  // the own conversation unless MakeStream numbers it
  std::unique_ptr<KCP> kcp;      // null once reset
  std::vector<uint8_t> recvbuf;  // a message longer than the reader's buffer, handed out in parts
  size_t bufOff = 0, bufLen = 0;
  Send send = Send::kOpen;
  Recv recv = Recv::kOpen;
  bool released = false;  // the owner is done with it: lingering until it goes
  bool busy = false;      // in busy_
  bool changed = false;   // in news_.changed
  FecSequence fecSeq;

  // A stream of an association, not the connection's own conversation: an empty message is its
  // end (the own conversation skips them).
  bool IsStream() const { return id != kOwn; }
  bool Reset() const { return send == Send::kReset; }
  // Both ends marked, read and acknowledged: nothing more will cross.
  bool Finished() const {
    return send == Send::kEndSent && recv == Recv::kEnded && kcp->WaitSnd() == 0;
  }
};

// The engine has something due: data queued or in flight, an acknowledgement owed, a window
// probe or update pending, or a closed peer window.
bool EngineBusy(const KCP& k);
// Milliseconds from `now` until the engine's flush is due (0: overdue), or ConnCore::kIdle.
uint32_t EngineDelay(const KCP& k, uint32_t now);
// Milliseconds from `now` until `due`, 0 when it has passed.
uint32_t Until(uint32_t due, uint32_t now);
// A write would be queued: fewer segments wait than both the send and the peer's window.
bool EngineHasRoom(const KCP& k);
// Queues every byte of `bufs` in pieces of at most mss bytes, each one segment (frg 0), so no
// write is ever refused as too many fragments and a reader sees the stream in pieces it can take
// one at a time. Returns the bytes queued.
size_t QueueInPieces(KCP& k, std::span<const std::span<const uint8_t>> bufs);
// Hands out received bytes: first what is staged (`stage` from `off`, `len` bytes: the rest of a
// message longer than an earlier reader's buffer), then the next messages, as many as fit in
// stream mode (one in message mode), staging the front of one that does not fit. An empty message
// ends the call: it is taken out of the way and sets *empty, and the bytes before it are returned.
size_t ReadInto(KCP& k, std::vector<uint8_t>& stage, size_t& off, size_t& len,
                std::span<uint8_t> out, bool* empty);

}  // namespace vantrel
