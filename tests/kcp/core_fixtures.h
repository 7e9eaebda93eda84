// Small fixtures for driving connection cores in tests: a packet writer that keeps what the core
// sends, a toy cipher, and readers of the plain KCP segments inside a datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/conn_core.h"
#include "kcp/entropy.h"
#include "kcp/kcp.h"

namespace vantrel {

// Keeps every datagram the core writes, in order, until the test takes them.
class DatagramQueue final : public PacketWriter {
 public:
  explicit DatagramQueue(BufferPool& pool) : pool_(pool) {}
  PoolBuffer GetBuffer() override { return pool_.Get(); }
  void Write(PoolBuffer datagram) override { queue_.push_back(std::move(datagram)); }

  std::vector<PoolBuffer> Take() { return std::exchange(queue_, {}); }
  size_t size() const { return queue_.size(); }

 private:
  BufferPool& pool_;
  std::vector<PoolBuffer> queue_;
};

// A keyed, position-dependent XOR: changes every byte and is its own inverse. Two of them with
// different keys play two parties that do not share a key.
class ToyCipher final : public BlockCrypt {
 public:
  explicit ToyCipher(uint8_t key) : key_(key) {}
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { Apply(dst, src); }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { Apply(dst, src); }

 private:
  void Apply(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
    for (size_t i = 0; i < src.size(); ++i) {
      dst[i] = src[i] ^ static_cast<uint8_t>(key_ + i * 13);
    }
  }
  uint8_t key_;
};

// The segments of plain KCP bytes (no sealed or FEC header); stops at the first torn one, and
// reports it through *torn when given.
inline std::vector<SegmentHeader> ParseSegments(std::span<const uint8_t> d, bool* torn = nullptr) {
  std::vector<SegmentHeader> segs;
  if (torn) *torn = false;
  while (!d.empty()) {
    if (d.size() < KCP_HEADER_LEN) {
      if (torn) *torn = true;
      break;
    }
    SegmentHeader s;
    DecodeSegmentHeader(d, &s);
    if (s.len > d.size() - KCP_HEADER_LEN) {
      if (torn) *torn = true;
      break;
    }
    segs.push_back(s);
    d = d.subspan(KCP_HEADER_LEN + s.len);
  }
  return segs;
}

// One segment's bytes, header and payload.
inline std::vector<uint8_t> EncodeSegment(const SegmentHeader& s, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(KCP_HEADER_LEN + payload.size());
  SegmentHeader h = s;
  h.len = static_cast<uint32_t>(payload.size());
  uint8_t* p = EncodeSegmentHeader(h, out.data());
  for (uint8_t b : payload) *p++ = b;
  return out;
}

}  // namespace vantrel
