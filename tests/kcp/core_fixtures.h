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
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { apply(dst, src); }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { apply(dst, src); }

 private:
  void apply(std::span<uint8_t> dst, std::span<const uint8_t> src) const {
    for (size_t i = 0; i < src.size(); ++i) {
      dst[i] = src[i] ^ static_cast<uint8_t>(key_ + i * 13);
    }
  }
  uint8_t key_;
};

// The header fields of one KCP segment as it is on the wire.
struct WireSeg {
  uint32_t conv = 0;
  uint8_t cmd = 0, frg = 0;
  uint16_t wnd = 0;
  uint32_t ts = 0, sn = 0, una = 0, len = 0;
};

// The segments of plain KCP bytes (no sealed or FEC header); stops at the first torn one, and
// reports it through *torn when given.
inline std::vector<WireSeg> ParseSegments(std::span<const uint8_t> d, bool* torn = nullptr) {
  std::vector<WireSeg> segs;
  if (torn) *torn = false;
  while (!d.empty()) {
    if (d.size() < KCP_HEADER_LEN) {
      if (torn) *torn = true;
      break;
    }
    WireSeg s;
    const uint8_t* p = d.data();
    p = ikcp_decode32u(p, &s.conv);
    p = ikcp_decode8u(p, &s.cmd);
    p = ikcp_decode8u(p, &s.frg);
    p = ikcp_decode16u(p, &s.wnd);
    p = ikcp_decode32u(p, &s.ts);
    p = ikcp_decode32u(p, &s.sn);
    p = ikcp_decode32u(p, &s.una);
    ikcp_decode32u(p, &s.len);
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
inline std::vector<uint8_t> EncodeSegment(const WireSeg& s, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(KCP_HEADER_LEN + payload.size());
  uint8_t* p = out.data();
  p = ikcp_encode32u(p, s.conv);
  p = ikcp_encode8u(p, s.cmd);
  p = ikcp_encode8u(p, s.frg);
  p = ikcp_encode16u(p, s.wnd);
  p = ikcp_encode32u(p, s.ts);
  p = ikcp_encode32u(p, s.sn);
  p = ikcp_encode32u(p, s.una);
  p = ikcp_encode32u(p, static_cast<uint32_t>(payload.size()));
  for (uint8_t b : payload) *p++ = b;
  return out;
}

}  // namespace vantrel
