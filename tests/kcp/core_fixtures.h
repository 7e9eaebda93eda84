// Small fixtures for driving connection cores in tests: a packet writer that keeps what the core
// sends, a toy cipher, readers of the plain KCP segments inside a datagram, and two association
// cores over an in-memory link that may drop and delay (StreamPair).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "base/buffer_pool.h"
#include "kcp/conn_core.h"
#include "kcp/entropy.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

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

// A dialer (opens streams) and an acceptor, tuned as the relays tune them, and the link between.
struct StreamPair {
  explicit StreamPair(size_t maxStreams = 0)
      : outA(pool),
        outB(pool),
        a(Options(CoreOptions::Streams::kOpen, 0), outA, pool, snmp),
        b(Options(CoreOptions::Streams::kAccept, maxStreams), outB, pool, snmp) {
    for (ConnCore* c : {&a, &b}) {
      c->SetStreamMode(true);
      c->SetWindowSize(256, 256);
      c->SetNoDelay({1, 10, 2, 1});
    }
  }
  static CoreOptions Options(CoreOptions::Streams role, size_t maxStreams) {
    CoreOptions o;
    o.streams = role;
    o.maxStreams = maxStreams;
    return o;
  }

  // Decides whether a datagram from a (fromA) or b is lost; default: none.
  std::function<bool(bool fromA, std::span<const uint8_t>)> drop = [](bool, auto) { return false; };
  // How long a datagram from a (fromA) or b takes on the way, in ms; default: no time.
  std::function<uint32_t(bool fromA, std::span<const uint8_t>)> delay = [](bool, auto) {
    return 0u;
  };
  // Moves what each side sent to the other (minus what `drop` takes, once `delay` has passed),
  // then advances both.
  void Step() {
    for (int hop = 0; hop < 4; ++hop) {
      for (bool fromA : {true, false}) {
        for (PoolBuffer& d : (fromA ? outA : outB).Take()) {
          if (drop(fromA, d.Span())) continue;
          onTheWay.push_back({now + delay(fromA, d.Span()), fromA, std::move(d)});
        }
      }
      for (size_t i = 0; i < onTheWay.size();) {
        if (_itimediff(onTheWay[i].at, now) > 0) {
          ++i;
          continue;
        }
        InFlight d = std::move(onTheWay[i]);
        onTheWay.erase(onTheWay.begin() + static_cast<std::ptrdiff_t>(i));
        (d.toB ? b : a).Input(d.datagram.Span(), now);
      }
    }
    now += 5;
    a.Advance(now);
    b.Advance(now);
  }
  void Run(uint32_t ms) {
    for (uint32_t end = now + ms; _itimediff(now, end) < 0;) Step();
  }
  std::vector<uint32_t> Opened() {
    ConnCore::StreamNews n;
    b.TakeStreamNews(&n);
    return n.opened;
  }

  struct InFlight {
    uint32_t at;
    bool toB;
    PoolBuffer datagram;
  };
  BufferPool pool;
  Snmp snmp;
  std::vector<InFlight> onTheWay;  // in the order sent
  DatagramQueue outA, outB;
  ConnCore a, b;
  uint32_t now = 1000;
};

}  // namespace vantrel
