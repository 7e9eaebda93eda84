// Private to ConnCore (conn_core*.cpp): one stream of an association, and what the core's own
// conversation and each stream's do alike with their engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kcp/conn_core.h"
#include "kcp/kcp.h"

namespace vantrel {

struct ConnCore::Stream {
  uint32_t id = 0;
  std::unique_ptr<KCP> kcp;
  std::vector<uint8_t> recvbuf;  // a segment longer than the reader's buffer, handed out in parts
  size_t bufOff = 0, bufLen = 0;
  bool endSent = false;    // our end mark is queued
  bool peerEnded = false;  // the peer's end mark was read
  bool busy = false;       // in busy_
  bool changed = false;    // in news_.changed
  bool released = false;   // the owner is done; lingering
  FecSequence fecSeq;

  bool Finished() const { return endSent && peerEnded && kcp->WaitSnd() == 0; }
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
