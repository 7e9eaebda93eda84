// Forward error correction: the FEC framing, the sending half (fecEncoder) and the receiving half
// (fecDecoder) that rebuilds lost data datagrams from Reed-Solomon parity.
//
// Framing, little-endian, at headerOffset (0, or 20 behind a sealed header):
//   0  u32 seqid   per-encoder sequence number; a group is dataShards + parityShards
//                  consecutive numbers starting at a multiple of that sum, data first
//   4  u16 kind    fecKindData or fecKindParity (never a KCP command byte, so framed and plain
//                  datagrams can be told apart)
//   6  u16 size    data only: 2 + length of the KCP segments behind it
// A datagram's shard is everything from offset 6 on. Data shards are zero-padded to the group's
// longest before coding, so a rebuilt shard carries its own size field to say where it ends.
//
// Neither class is thread-safe: each belongs to one connection core. Neither reads a clock or
// touches a process-wide pool or record: the decoder is given its pool, its counters and the time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/autotune.h"
#include "kcp/reedsolomon.h"
#include "kcp/snmp.h"

namespace vantrel {

inline constexpr int fecHeaderLen = 6;
inline constexpr int fecFullHeaderLen = 8;
inline constexpr uint16_t fecKindData = 0xF1;
inline constexpr uint16_t fecKindParity = 0xF2;
// Buffered datagrams older than this (ms) are dropped from the front of a decoder.
inline constexpr int32_t fecRxMaxAge = 60000;

class fecEncoder {
 public:
  // Stamps the FEC header and size field into the outgoing data datagram `b` in place (its length
  // is unchanged; the caller sends `b` itself) and keeps a copy of its shard. `b` holds
  // headerOffset bytes for the sealing layer, 8 reserved bytes, then the segments; it must be at
  // least headerOffset + 8 and at most datagramLimit bytes long, else it is left untouched and
  // nothing is returned.
  //
  // Returns the group's parity datagrams when `b` completes a group, else an empty list. They
  // are views of the encoder's own buffers, each as long as the group's longest data datagram,
  // the FEC header filled in and the first headerOffset bytes free for sealing (the caller may
  // seal them in place). Views and list stay valid only until the next encode call.
  const std::vector<std::span<uint8_t>>& encode(std::span<uint8_t> b);

  uint32_t paws() const { return paws_; }
  int dataShards() const { return dataShards_; }
  int parityShards() const { return parityShards_; }
  // The sequence number the next datagram gets.
  uint32_t next() const { return next_; }
  // Data datagrams of the open group (0: between groups, where a new layout may take over).
  int Collected() const { return shardCount_; }
  // Moves the numbering to `seq` (taken modulo paws, then down to the start of its group). Only
  // between groups (no data collected yet); for tests and tools that need to cross the wrap.
  void SkipTo(uint32_t seq);

 private:
  friend std::unique_ptr<fecEncoder> newFECEncoder(int, int, int);
  fecEncoder() = default;

  int dataShards_ = 0, parityShards_ = 0, shardSize_ = 0;
  uint32_t paws_ = 0;  // sequence modulus: a multiple of shardSize, so wraps fall between groups
  uint32_t next_ = 0;
  int shardCount_ = 0;
  size_t maxSize_ = 0;
  size_t headerOffset_ = 0, payloadOffset_ = 0;
  std::vector<uint8_t> cache_;    // shardSize buffers of datagramLimit bytes, one per member
  std::vector<size_t> cacheLen_;  // length of each data buffer's datagram
  std::vector<std::span<uint8_t>> encodeCache_;
  std::vector<std::span<uint8_t>> parity_;
  std::unique_ptr<ReedSolomon> codec_;
};

// An encoder for the layout, or nullptr when a count is <= 0, the group exceeds 256 shards, or
// offset is negative or leaves no room in a datagram. offset is where the FEC header starts.
std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset);

class fecDecoder {
 public:
  // `in` is one received FEC datagram, unsealed (FEC header at offset 0), arriving at `now` (ms);
  // it is copied, the caller keeps it. Appends to *out (without clearing it) the rebuilt shards of
  // the missing data datagrams of a group that `in` made recoverable, in group order: each a pool
  // buffer now owned by the caller, holding the size field at bytes 0-1, the segments, then zero
  // padding to the group's shard length. The caller must check the size field before trusting it.
  //
  // Datagrams shorter than 8 or longer than datagramLimit bytes, or of a kind other than data or
  // parity, are ignored. The peer's layout is learned from the traffic; only a confirmed layout
  // (given at creation, or reported by the period detector) ever yields rebuilt shards. A
  // datagram that contradicts the layout withdraws the confirmation until the detector has
  // measured a period from datagrams sent after it (the sender changed its layout).
  void decode(std::span<const uint8_t> in, uint32_t now, std::vector<PoolBuffer>* out);

  // Gives every buffered datagram back to the pool. The decoder stays usable.
  void release();

  int dataShards() const { return dataShards_; }
  int parityShards() const { return parityShards_; }
  size_t rxlimit() const { return rxlimit_; }
  bool LayoutConfirmed() const { return confirmed_; }
  // Buffered datagrams, oldest sequence number first (for tests and tools).
  size_t Buffered() const { return rx_.size(); }
  uint32_t BufferedSeq(size_t i) const;

 private:
  friend std::unique_ptr<fecDecoder> newFECDecoder(int, int, BufferPool&, Snmp&);
  friend std::unique_ptr<fecDecoder> NewFecDecoderOnDemand(BufferPool&, Snmp&);
  fecDecoder(BufferPool& pool, Snmp& snmp) : pool_(pool), snmp_(snmp) {}

  struct fecElement {
    PoolBuffer pkt;  // the whole datagram; capacity datagramLimit, so its shard can be padded
    uint32_t ts;     // arrival, decode's `now`
  };

  bool SetLayout(int dataShards, int parityShards);
  void Finished(uint32_t g0);  // the group starting at g0 is done with: ignore its late members
  bool FollowPeer(uint16_t kind, uint32_t seq);
  void freeRange(size_t first, size_t n);

  int dataShards_ = 0, parityShards_ = 0, shardSize_ = 0;
  size_t rxlimit_ = 0;
  bool confirmed_ = false;
  bool suspect_ = false;        // a datagram contradicted the confirmed layout ...
  uint32_t misfitSeq_ = 0;      // ... this one: only what came after it may confirm a layout
  std::vector<fecElement> rx_;  // ascending in wrap-around order, one per sequence number
  std::vector<std::span<uint8_t>> decodeCache_;
  std::unique_ptr<bool[]> flagCache_;
  std::vector<size_t> slotPos_;      // rx_ position of each present slot
  std::vector<PoolBuffer> rebuilt_;  // buffers for the missing data slots of one rebuild
  // The starts of the groups most recently completed or rebuilt (a ring), whose late members are
  // dropped. Eight groups cover the parity still in flight behind them.
  // kNoGroup marks an empty entry: no sender's group starts there (its modulus stays below).
  static constexpr uint32_t kNoGroup = 0xFFFFFFFFu;
  std::array<uint32_t, 8> done_;
  size_t doneNext_ = 0;
  std::unique_ptr<ReedSolomon> codec_;
  autoTune autotune_;
  BufferPool& pool_;  // buffered datagrams and rebuilt shards
  Snmp& snmp_;        // FECShortShards
};

// A decoder for a layout the connection was configured with (confirmed from the start), or
// nullptr when a count is <= 0 or the group exceeds 256 shards. Its buffers come from `pool` and
// its count goes to `snmp` (by default the process-wide ones); both must outlive it.
std::unique_ptr<fecDecoder> newFECDecoder(int dataShards, int parityShards,
                                          BufferPool& pool = txBufferPool(),
                                          Snmp& snmp = sharedSnmp());

// The decoder a connection without FEC makes at its first FEC datagram: 1 data + 1 parity, layout
// unconfirmed. It rebuilds nothing until the period detector has measured the peer's layout:
// groups formed under a guessed layout would "rebuild" wrong bytes.
std::unique_ptr<fecDecoder> NewFecDecoderOnDemand(BufferPool& pool = txBufferPool(),
                                                  Snmp& snmp = sharedSnmp());

}  // namespace vantrel
