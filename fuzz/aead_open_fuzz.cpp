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
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Mostly short, so that a run takes many steps; near the datagram limit when asked.
  size_t Length(bool large, size_t limit) {
    const size_t n = large ? limit - 256 + Byte() : Byte();
    return n < limit ? n : limit - 1;
  }
  Bytes NextBytes(size_t len) {
    Bytes b(len);
    for (auto& x : b) x = Byte();
    return b;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

const PacketKey& Psk() {
  static const PacketKey kKey = [] {
    uint8_t b[PacketKey::kLen];
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(0xA5 ^ (i * 11));
    return PacketKey(b);
  }();
  return kKey;
}

struct State {
  ReplayWindow window;
  bool carrying;
  uint64_t next;
  bool operator==(const State&) const = default;
};
State Snap(const PacketAead& a) { return {a.Window(), a.CarryingSalt(), a.NextNumber()}; }

// What a receiver has accepted, kept the plain way.
struct Model {
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  bool Fresh(uint64_t n) const {
    return n != 0 && !seen.count(n) && n + ReplayWindow::kWindow > highest;
  }
  void Accept(uint64_t n) {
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
void Refuse(PacketAead& to, Bytes d) {
  const State before = Snap(to);
  std::span<uint8_t> pt;
  const OpenStatus s = to.Open(d, &pt);
  Check(s == OpenStatus::kShort || s == OpenStatus::kBadTag);
  Check(pt.empty());
  Check(Snap(to) == before);
}

void Deliver(PacketAead& to, Model& m, const Sent& s) {
  Bytes d = s.wire;
  const State before = Snap(to);
  std::span<uint8_t> pt;
  const OpenStatus st = to.Open(d, &pt);
  if (m.Fresh(s.number)) {
    Check(st == OpenStatus::kOk);
    Check(Bytes(pt.begin(), pt.end()) == s.body);
    m.Accept(s.number);
    Check(to.Window().Highest() == m.highest);
  } else {
    Check(st == OpenStatus::kReplay);
    Check(Snap(to) == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  AeadAcceptor gate(Psk());
  PacketAead dialer = PacketAead::Dial(Psk(), 1'765'000'000'000);
  std::optional<PacketAead> acceptor;
  Model atDialer, atAcceptor;
  std::vector<Sent> sent;

  auto seal = [&](PacketAead& from, bool toAcceptor, bool large) {
    const size_t len = in.Length(large, kAeadSealedLimit - kAeadOverhead + 1);
    Sent s{Bytes(kAeadNumberLen + len + kAeadSaltLen + kAeadTagLen), in.NextBytes(len),
           from.NextNumber(), toAcceptor, from.CarryingSalt()};
    std::copy(s.body.begin(), s.body.end(), s.wire.begin() + kAeadNumberLen);
    const size_t n = from.Seal(s.wire, kAeadNumberLen + len);
    Check(n == len + (s.salted ? kAeadSaltedOverhead : kAeadOverhead));
    Check(from.NextNumber() == s.number + 1);
    s.wire.resize(n);
    if (sent.size() < 64) sent.push_back(s);
    return s;
  };

  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const bool large = (op & 0x80) != 0;
    switch (op % 9) {
      case 0:  // arbitrary bytes to either end
      case 1: {
        Bytes d = in.NextBytes(in.Length(large, 1600));
        if (op % 2 == 0) {
          Refuse(dialer, std::move(d));
        } else if (acceptor) {
          Refuse(*acceptor, std::move(d));
        }
        break;
      }
      case 2: {  // arbitrary bytes to the gate
        const Bytes d = in.NextBytes(in.Length(large, 1600));
        std::span<const uint8_t> pt;
        std::optional<PacketAead> s;
        const OpenStatus st = gate.Accept(d, &pt, &s);
        Check(st != OpenStatus::kOk && !s && pt.empty());
        break;
      }
      case 3: {  // the dialer sends; its first datagram starts the session at the gate
        Sent s = seal(dialer, true, large);
        if (!acceptor) {
          std::span<const uint8_t> pt;
          Check(gate.Accept(s.wire, &pt, &acceptor) == OpenStatus::kOk);
          Check(Bytes(pt.begin(), pt.end()) == s.body);
          Check(acceptor->Window().Highest() == 0);  // the session opens the start itself
          Deliver(*acceptor, atAcceptor, s);
        }
        break;
      }
      case 4:  // the acceptor sends
        if (acceptor) seal(*acceptor, false, large);
        break;
      case 5:  // a genuine datagram, perhaps again, perhaps late
        if (!sent.empty() && acceptor) {
          const Sent& s = sent[in.Byte() % sent.size()];
          if (s.toAcceptor) {
            Deliver(*acceptor, atAcceptor, s);
          } else {
            Deliver(dialer, atDialer, s);
          }
        }
        break;
      case 6:  // a genuine datagram altered in one byte, or cut short
        if (!sent.empty() && acceptor) {
          const Sent& s = sent[in.Byte() % sent.size()];
          Bytes d = s.wire;
          const uint16_t at = in.U16();
          const uint8_t x = in.Byte();
          if (x == 0) {
            d.resize(at % d.size());
          } else {
            d[at % d.size()] ^= x;
          }
          Refuse(s.toAcceptor ? *acceptor : dialer, std::move(d));
        }
        break;
      case 7:  // a genuine dialer datagram replayed to the gate as a session start
        if (!sent.empty()) {
          const Sent& s = sent[in.Byte() % sent.size()];
          if (!s.toAcceptor) break;
          std::span<const uint8_t> pt;
          std::optional<PacketAead> again;
          const OpenStatus st = gate.Accept(s.wire, &pt, &again);
          // Any salted one starts a session (the dispatcher, not this layer, remembers starts).
          Check(st == (s.salted ? OpenStatus::kOk : OpenStatus::kBadTag));
          Check(again.has_value() == s.salted);
        }
        break;
      case 8: {  // a sender leaps ahead, leaving older numbers to fall out of the window
        PacketAead* from = (op & 0x40) && acceptor ? &*acceptor : &dialer;
        from->SkipTo(from->NextNumber() + in.U16() * (large ? 16u : 1u));
        break;
      }
    }
  }
  return 0;
}
