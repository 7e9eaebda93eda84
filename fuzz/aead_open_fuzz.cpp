// Drives one session's two ends and the listening gate with arbitrary datagrams, interleaved with
// genuine ones that are delivered late, twice, cut short or altered in one byte. Checks that
// nothing forged or altered opens (or counts as a replay), that a genuine datagram opens exactly
// when a plain set of the numbers seen says it is fresh, that every refusal leaves the receiver
// as it was, and (the sanitizers) that nothing is read or written out of bounds.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "kcp/aead.h"

using namespace vantrel;

namespace {

using Bytes = std::vector<uint8_t>;

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  // Mostly short, so that a run takes many steps; near the datagram limit when asked.
  size_t length(bool large, size_t limit) {
    const size_t n = large ? limit - 256 + byte() : byte();
    return n < limit ? n : limit - 1;
  }
  Bytes bytes(size_t len) {
    Bytes b(len);
    for (auto& x : b) x = byte();
    return b;
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

const PacketKey& psk() {
  static const PacketKey key = [] {
    uint8_t b[PacketKey::kLen];
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(0xA5 ^ (i * 11));
    return PacketKey(b);
  }();
  return key;
}

struct State {
  ReplayWindow window;
  bool carrying;
  uint64_t next;
  bool operator==(const State&) const = default;
};
State snap(const PacketAead& a) { return {a.window(), a.carryingSalt(), a.nextNumber()}; }

// What a receiver has accepted, kept the plain way.
struct Model {
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  bool fresh(uint64_t n) const {
    return n != 0 && !seen.count(n) && n + ReplayWindow::kWindow > highest;
  }
  void accept(uint64_t n) {
    seen.insert(n);
    if (n > highest) highest = n;
  }
};

struct Sent {
  Bytes wire;
  Bytes body;
  uint64_t number;
  bool toAcceptor;
  bool salted;
};

// A datagram that must not open: refused, not as a replay, and nothing changed.
void refuse(PacketAead& to, Bytes d) {
  const State before = snap(to);
  std::span<uint8_t> pt;
  const OpenStatus s = to.Open(d, &pt);
  check(s == OpenStatus::kShort || s == OpenStatus::kBadTag);
  check(pt.empty());
  check(snap(to) == before);
}

void deliver(PacketAead& to, Model& m, const Sent& s) {
  Bytes d = s.wire;
  const State before = snap(to);
  std::span<uint8_t> pt;
  const OpenStatus st = to.Open(d, &pt);
  if (m.fresh(s.number)) {
    check(st == OpenStatus::kOk);
    check(Bytes(pt.begin(), pt.end()) == s.body);
    m.accept(s.number);
    check(to.window().highest() == m.highest);
  } else {
    check(st == OpenStatus::kReplay);
    check(snap(to) == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  AeadAcceptor gate(psk());
  PacketAead dialer = PacketAead::Dial(psk(), 1'765'000'000'000);
  std::optional<PacketAead> acceptor;
  Model atDialer, atAcceptor;
  std::vector<Sent> sent;

  auto seal = [&](PacketAead& from, bool toAcceptor, bool large) {
    const size_t len = in.length(large, aeadSealedLimit - aeadOverhead + 1);
    Sent s{Bytes(aeadNumberLen + len + aeadSaltLen + aeadTagLen), in.bytes(len), from.nextNumber(),
           toAcceptor, from.carryingSalt()};
    std::copy(s.body.begin(), s.body.end(), s.wire.begin() + aeadNumberLen);
    const size_t n = from.Seal(s.wire, aeadNumberLen + len);
    check(n == len + (s.salted ? aeadSaltedOverhead : aeadOverhead));
    check(from.nextNumber() == s.number + 1);
    s.wire.resize(n);
    if (sent.size() < 64) sent.push_back(s);
    return s;
  };

  while (!in.empty()) {
    const uint8_t op = in.byte();
    const bool large = (op & 0x80) != 0;
    switch (op % 9) {
      case 0:  // arbitrary bytes to either end
      case 1: {
        Bytes d = in.bytes(in.length(large, 1600));
        if (op % 2 == 0) {
          refuse(dialer, std::move(d));
        } else if (acceptor) {
          refuse(*acceptor, std::move(d));
        }
        break;
      }
      case 2: {  // arbitrary bytes to the gate
        const Bytes d = in.bytes(in.length(large, 1600));
        std::span<const uint8_t> pt;
        std::optional<PacketAead> s;
        const OpenStatus st = gate.Accept(d, &pt, &s);
        check(st != OpenStatus::kOk && !s && pt.empty());
        break;
      }
      case 3: {  // the dialer sends; its first datagram starts the session at the gate
        Sent s = seal(dialer, true, large);
        if (!acceptor) {
          std::span<const uint8_t> pt;
          check(gate.Accept(s.wire, &pt, &acceptor) == OpenStatus::kOk);
          check(Bytes(pt.begin(), pt.end()) == s.body);
          check(acceptor->window().highest() == 0);  // the session opens the start itself
          deliver(*acceptor, atAcceptor, s);
        }
        break;
      }
      case 4:  // the acceptor sends
        if (acceptor) seal(*acceptor, false, large);
        break;
      case 5:  // a genuine datagram, perhaps again, perhaps late
        if (!sent.empty() && acceptor) {
          const Sent& s = sent[in.byte() % sent.size()];
          if (s.toAcceptor) {
            deliver(*acceptor, atAcceptor, s);
          } else {
            deliver(dialer, atDialer, s);
          }
        }
        break;
      case 6:  // a genuine datagram altered in one byte, or cut short
        if (!sent.empty() && acceptor) {
          const Sent& s = sent[in.byte() % sent.size()];
          Bytes d = s.wire;
          const uint16_t at = in.u16();
          const uint8_t x = in.byte();
          if (x == 0) {
            d.resize(at % d.size());
          } else {
            d[at % d.size()] ^= x;
          }
          refuse(s.toAcceptor ? *acceptor : dialer, std::move(d));
        }
        break;
      case 7:  // a genuine dialer datagram replayed to the gate as a session start
        if (!sent.empty()) {
          const Sent& s = sent[in.byte() % sent.size()];
          if (!s.toAcceptor) break;
          std::span<const uint8_t> pt;
          std::optional<PacketAead> again;
          const OpenStatus st = gate.Accept(s.wire, &pt, &again);
          // Any salted one starts a session (the dispatcher, not this layer, remembers starts).
          check(st == (s.salted ? OpenStatus::kOk : OpenStatus::kBadTag));
          check(again.has_value() == s.salted);
        }
        break;
      case 8: {  // a sender leaps ahead, leaving older numbers to fall out of the window
        PacketAead* from = (op & 0x40) && acceptor ? &*acceptor : &dialer;
        from->SkipTo(from->nextNumber() + in.u16() * (large ? 16u : 1u));
        break;
      }
    }
  }
  return 0;
}
