// The packet protection layer on its own: what goes on the wire, what opens and what does not,
// the replay window, per-session keys and the salt each side carries through the first round
// trip. Every refused datagram is also checked to leave the receiver as it was.
#include "kcp/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNow = 1'765'000'000'000;  // a wall-clock time, ms since 1970

PacketKey KeyOf(uint8_t seed) {
  uint8_t b[PacketKey::kLen];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(seed * 29 + i * 7);
  return PacketKey(b);
}

Bytes Pattern(size_t n, uint8_t seed = 0) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + seed);
  return v;
}

// What a receiver or sender holds that a refused datagram must not change.
struct Snapshot {
  ReplayWindow window;
  bool carryingSalt;
  uint64_t nextNumber;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Snap(const PacketAead& a) { return {a.Window(), a.CarryingSalt(), a.NextNumber()}; }

// Seals `body` as the engine would hand it over: the reserved number bytes in front, room for
// the salt and tag behind.
Bytes SealBody(PacketAead& a, const Bytes& body) {
  Bytes buf(kAeadNumberLen + body.size() + kAeadSaltLen + kAeadTagLen, 0xEE);
  std::copy(body.begin(), body.end(), buf.begin() + kAeadNumberLen);
  const size_t n = a.Seal(buf, kAeadNumberLen + body.size());
  EXPECT_NE(n, 0u);
  buf.resize(n);
  return buf;
}

// Opens a copy (Open decrypts in place) and returns the status and the body.
OpenStatus OpenCopy(PacketAead& a, const Bytes& datagram, Bytes* body = nullptr) {
  Bytes copy = datagram;
  std::span<uint8_t> pt;
  const OpenStatus s = a.Open(copy, &pt);
  if (s == OpenStatus::kOk) {
    EXPECT_EQ(pt.data(), copy.data() + kAeadNumberLen);
    if (body) body->assign(pt.begin(), pt.end());
  }
  return s;
}

// The two ends of one session.
struct Session {
  PacketAead dialer;
  PacketAead acceptor;
};

// A session started by one dialer datagram. With `confirm`, a reply and an answer without the
// salt have crossed, so neither side carries its salt any more.
Session Connect(const PacketKey& psk, bool confirm) {
  PacketAead d = PacketAead::Dial(psk, kNow);
  AeadAcceptor gate(psk);
  Bytes first = SealBody(d, Pattern(20));
  std::span<const uint8_t> pt;
  std::optional<PacketAead> a;
  EXPECT_EQ(gate.Accept(first, &pt, &a), OpenStatus::kOk);
  Session s{std::move(d), std::move(*a)};
  // The new session opens the start itself, as a listener hands it over.
  EXPECT_EQ(OpenCopy(s.acceptor, first), OpenStatus::kOk);
  if (confirm) {
    EXPECT_EQ(OpenCopy(s.dialer, SealBody(s.acceptor, Pattern(5))), OpenStatus::kOk);
    EXPECT_EQ(OpenCopy(s.acceptor, SealBody(s.dialer, Pattern(5))), OpenStatus::kOk);
    EXPECT_FALSE(s.dialer.CarryingSalt());
    EXPECT_FALSE(s.acceptor.CarryingSalt());
  }
  return s;
}

TEST(PacketAead, RoundTripsEverySizeBothWays) {
  Session s = Connect(KeyOf(1), true);
  for (size_t len = 0; len <= kAeadSealedLimit - kAeadOverhead; ++len) {
    SCOPED_TRACE(len);
    const Bytes body = Pattern(len, static_cast<uint8_t>(len));
    using Dir = std::pair<PacketAead*, PacketAead*>;
    for (auto [from, to] : {Dir{&s.dialer, &s.acceptor}, Dir{&s.acceptor, &s.dialer}}) {
      const Bytes wire = SealBody(*from, body);
      ASSERT_EQ(wire.size(), len + kAeadOverhead);
      if (len >= 16) {  // the body is not sent in the clear
        EXPECT_NE(Bytes(wire.begin() + kAeadNumberLen, wire.begin() + kAeadNumberLen + len), body);
      }
      Bytes got;
      ASSERT_EQ(OpenCopy(*to, wire, &got), OpenStatus::kOk);
      ASSERT_EQ(got, body);
    }
  }
}

// The first round trip, while salts travel: sizes around the engine's MTU and the empty body.
TEST(PacketAead, RoundTripsWhileCarryingSalt) {
  const size_t engineBody = kAeadEngineMtu - kAeadNumberLen;
  for (size_t len : {size_t{0}, size_t{1}, size_t{16}, engineBody - 1, engineBody}) {
    SCOPED_TRACE(len);
    Session s = Connect(KeyOf(2), false);
    const Bytes down = Pattern(len, 1), up = Pattern(len, 2);
    const Bytes toDialer = SealBody(s.acceptor, down);
    ASSERT_EQ(toDialer.size(), len + kAeadSaltedOverhead);
    Bytes got;
    ASSERT_EQ(OpenCopy(s.dialer, toDialer, &got), OpenStatus::kOk);
    EXPECT_EQ(got, down);
    const Bytes toAcceptor = SealBody(s.dialer, up);
    EXPECT_EQ(toAcceptor.size(), len + kAeadOverhead);  // the dialer has stopped carrying
    ASSERT_EQ(OpenCopy(s.acceptor, toAcceptor, &got), OpenStatus::kOk);
    EXPECT_EQ(got, up);
  }
}

// The engine builds at most kAeadEngineMtu bytes (number included) in a pool buffer; sealed, that
// must stay within the limit in either phase.
TEST(PacketAead, EngineMtuSealsWithinTheLimit) {
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed);
    Session s = Connect(KeyOf(3), confirmed);
    for (PacketAead* a : {&s.dialer, &s.acceptor}) {
      PoolBuffer b = txBufferPool().Get(kAeadEngineMtu);
      const bool salted = a->CarryingSalt();
      ASSERT_TRUE(a->Seal(b));
      EXPECT_EQ(b.size(), kAeadEngineMtu + kAeadTagLen + (salted ? kAeadSaltLen : 0));
      EXPECT_LE(b.size(), kAeadSealedLimit);
    }
  }
}

TEST(PacketAead, SealRefusesWithoutSpendingANumber) {
  struct Case {
    const char* name;
    bool confirmed;
    size_t length;  // of the datagram handed in, number bytes included
    size_t room;    // buffer size
  } cases[] = {
      {"empty", true, 0, 64},
      {"shorter than the number", true, kAeadNumberLen - 1, 64},
      {"no room for the tag", true, 40, 40 + kAeadTagLen - 1},
      {"no room for salt and tag", false, 40, 40 + kAeadSaltedOverhead - kAeadNumberLen - 1},
      {"length beyond the buffer", true, 65, 64},
      {"length so large the sum would wrap", true, SIZE_MAX - 8, 64},
      {"above 65535 sealed", true, 65535 - kAeadTagLen + 1, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s = Connect(KeyOf(4), c.confirmed);
    Bytes buf = Pattern(c.room, 9);
    const Bytes before = buf;
    const Snapshot snap = Snap(s.dialer);
    EXPECT_EQ(s.dialer.Seal(buf, c.length), 0u);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(Snap(s.dialer), snap);
  }
}

TEST(PacketAead, NumbersEndAtTheLimitInsteadOfWrapping) {
  Session s = Connect(KeyOf(5), true);
  s.dialer.SkipTo(kAeadMaxNumber);
  s.dialer.SkipTo(7);  // never backwards
  EXPECT_EQ(s.dialer.NextNumber(), kAeadMaxNumber);
  const Bytes last = SealBody(s.dialer, Pattern(3));
  EXPECT_EQ(OpenCopy(s.acceptor, last), OpenStatus::kOk);
  EXPECT_EQ(s.acceptor.Window().Highest(), kAeadMaxNumber);
  Bytes buf(64);
  EXPECT_EQ(s.dialer.Seal(buf, 20), 0u);
  EXPECT_EQ(s.dialer.NextNumber(), kAeadMaxNumber + 1);
}

// Every datagram shape: the first one (salted, through the gate), a salted reply, a plain one.
struct Shape {
  const char* name;
  bool confirmed;
  bool fromDialer;
};
constexpr Shape kShapes[] = {
    {"salted reply to the dialer", false, false},
    {"plain, dialer to acceptor", true, true},
    {"plain, acceptor to dialer", true, false},
};

TEST(PacketAead, AnyAlteredByteIsRefusedAndChangesNothing) {
  for (const Shape& sh : kShapes) {
    SCOPED_TRACE(sh.name);
    Session s = Connect(KeyOf(6), sh.confirmed);
    PacketAead& from = sh.fromDialer ? s.dialer : s.acceptor;
    PacketAead& to = sh.fromDialer ? s.acceptor : s.dialer;
    const Bytes wire = SealBody(from, Pattern(33));
    const Snapshot snap = Snap(to);
    for (size_t i = 0; i < wire.size(); ++i) {
      for (uint8_t flip : {0x01, 0x80}) {
        Bytes bad = wire;
        bad[i] ^= flip;
        const OpenStatus st = OpenCopy(to, bad);
        ASSERT_NE(st, OpenStatus::kOk) << "byte " << i << " flip " << int(flip);
        ASSERT_NE(st, OpenStatus::kReplay) << "byte " << i;
        ASSERT_EQ(Snap(to), snap) << "byte " << i;
      }
    }
    EXPECT_EQ(OpenCopy(to, wire), OpenStatus::kOk);  // the refusals did not spend its number
  }
}

TEST(PacketAead, TruncatedDatagramsAreRefused) {
  for (const Shape& sh : kShapes) {
    SCOPED_TRACE(sh.name);
    Session s = Connect(KeyOf(7), sh.confirmed);
    PacketAead& from = sh.fromDialer ? s.dialer : s.acceptor;
    PacketAead& to = sh.fromDialer ? s.acceptor : s.dialer;
    const bool salted = from.CarryingSalt();
    const Bytes wire = SealBody(from, Pattern(30));
    const Snapshot snap = Snap(to);
    for (size_t len = 0; len < wire.size(); ++len) {
      const bool isShort = len < (salted ? kAeadSaltedOverhead : kAeadOverhead);
      EXPECT_EQ(OpenCopy(to, Bytes(wire.begin(), wire.begin() + len)),
                isShort ? OpenStatus::kShort : OpenStatus::kBadTag)
          << len;
      ASSERT_EQ(Snap(to), snap);
    }
    EXPECT_EQ(OpenCopy(to, wire), OpenStatus::kOk);
  }
}

// Who may open what: another key, our own datagrams sent back to us, another session's.
TEST(PacketAead, OnlyThePeerOfThisSessionOpens) {
  const PacketKey psk = KeyOf(8);
  Session s = Connect(psk, true);
  Session early = Connect(psk, false);
  Session other = Connect(psk, true);
  Session foreign = Connect(KeyOf(9), true);
  struct Case {
    const char* name;
    PacketAead* from;
    PacketAead* to;
  } cases[] = {
      {"dialer's own datagram reflected to it", &s.dialer, &s.dialer},
      {"acceptor's own datagram reflected to it", &s.acceptor, &s.acceptor},
      {"dialer's own salted datagram reflected to it", &early.dialer, &early.dialer},
      {"acceptor's own salted datagram reflected to it", &early.acceptor, &early.acceptor},
      {"another session's dialer, same key", &other.dialer, &s.acceptor},
      {"another session's acceptor, same key", &other.acceptor, &s.dialer},
      {"dialer under another key", &foreign.dialer, &s.acceptor},
      {"acceptor under another key", &foreign.acceptor, &s.dialer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = SealBody(*c.from, Pattern(40));
    const Snapshot snap = Snap(*c.to);
    EXPECT_EQ(OpenCopy(*c.to, wire), OpenStatus::kBadTag);
    EXPECT_EQ(Snap(*c.to), snap);
  }
}

// Before the dialer has heard from the acceptor, the ways a datagram can fail to start its side.
TEST(PacketAead, DialerLearnsTheAcceptorSaltOnlyFromAnAuthenticDatagram) {
  const PacketKey psk = KeyOf(10);
  Session s = Connect(psk, false);
  Session rival = Connect(psk, false);
  const Bytes reply = SealBody(s.acceptor, Pattern(12));

  Bytes plain = reply;  // the salt flag cleared and the salt cut off: needs a salt first
  plain[7] &= 0x7F;
  plain.erase(plain.end() - kAeadTagLen - kAeadSaltLen, plain.end() - kAeadTagLen);
  Bytes otherSalt = reply;  // a salt of another session: keys do not match
  std::copy_n(SealBody(rival.acceptor, Pattern(12)).end() - kAeadTagLen - kAeadSaltLen,
              kAeadSaltLen, otherSalt.end() - kAeadTagLen - kAeadSaltLen);
  for (const Bytes* bad : {&plain, &otherSalt}) {
    EXPECT_EQ(OpenCopy(s.dialer, *bad), OpenStatus::kBadTag);
    EXPECT_TRUE(s.dialer.CarryingSalt());
  }
  // Rival's genuine reply is bound to rival's dialer salt, not ours.
  EXPECT_EQ(OpenCopy(s.dialer, SealBody(rival.acceptor, Pattern(12))), OpenStatus::kBadTag);
  EXPECT_EQ(OpenCopy(s.dialer, reply), OpenStatus::kOk);
  EXPECT_FALSE(s.dialer.CarryingSalt());
}

TEST(PacketAead, SaltsTravelUntilThePeerHasThem) {
  const PacketKey psk = KeyOf(11);
  Session s = Connect(psk, false);
  EXPECT_TRUE(s.dialer.CarryingSalt());
  EXPECT_TRUE(s.acceptor.CarryingSalt());
  EXPECT_EQ(0,
            std::memcmp(s.dialer.SessionId().data(), s.acceptor.SessionId().data(), kAeadSaltLen));

  // A second dialer datagram still carries S_d: the acceptor has not answered yet.
  const Bytes early = SealBody(s.dialer, Pattern(9));
  EXPECT_EQ(early.size(), 9 + kAeadSaltedOverhead);
  EXPECT_EQ(OpenCopy(s.acceptor, early), OpenStatus::kOk);
  EXPECT_TRUE(s.acceptor.CarryingSalt());  // salted: the dialer may not have S_a yet

  const Bytes reply = SealBody(s.acceptor, Pattern(9));
  const Bytes reply2 = SealBody(s.acceptor, Pattern(9));
  EXPECT_EQ(reply.size(), 9 + kAeadSaltedOverhead);
  const Bytes delayed = SealBody(s.dialer, Pattern(9));  // sealed before the reply arrived
  EXPECT_EQ(OpenCopy(s.dialer, reply), OpenStatus::kOk);
  EXPECT_FALSE(s.dialer.CarryingSalt());

  EXPECT_EQ(OpenCopy(s.acceptor, SealBody(s.dialer, Pattern(9))), OpenStatus::kOk);
  EXPECT_FALSE(s.acceptor.CarryingSalt());
  EXPECT_EQ(SealBody(s.acceptor, Pattern(9)).size(), 9 + kAeadOverhead);
  // A salted datagram overtaken on the way still opens, and does not bring the salt back.
  EXPECT_EQ(OpenCopy(s.acceptor, delayed), OpenStatus::kOk);
  EXPECT_FALSE(s.acceptor.CarryingSalt());
  // The dialer, now keyed, still opens the acceptor's salted datagrams of this session.
  EXPECT_EQ(OpenCopy(s.dialer, reply2), OpenStatus::kOk);
}

// A replayed session start makes a second acceptor session; it must not seal under the first
// one's key, or its datagrams would repeat nonces.
TEST(PacketAead, ReplayedSessionStartGetsItsOwnKeys) {
  const PacketKey psk = KeyOf(12);
  PacketAead d = PacketAead::Dial(psk, kNow);
  AeadAcceptor gate(psk);
  const Bytes first = SealBody(d, Pattern(20));
  std::optional<PacketAead> a1, a2;
  std::span<const uint8_t> pt;
  ASSERT_EQ(gate.Accept(first, &pt, &a1), OpenStatus::kOk);
  ASSERT_EQ(gate.Accept(first, &pt, &a2), OpenStatus::kOk);
  EXPECT_EQ(0, std::memcmp(a1->SessionId().data(), a2->SessionId().data(), kAeadSaltLen));
  const Bytes r1 = SealBody(*a1, Pattern(30)), r2 = SealBody(*a2, Pattern(30));
  ASSERT_EQ(r1.size(), r2.size());
  // Same number, same plaintext: only the key can make the ciphertexts differ.
  EXPECT_EQ(Bytes(r1.begin(), r1.begin() + kAeadNumberLen),
            Bytes(r2.begin(), r2.begin() + kAeadNumberLen));
  EXPECT_NE(Bytes(r1.begin() + kAeadNumberLen, r1.begin() + kAeadNumberLen + 30),
            Bytes(r2.begin() + kAeadNumberLen, r2.begin() + kAeadNumberLen + 30));
  EXPECT_EQ(OpenCopy(d, r1), OpenStatus::kOk);
  EXPECT_EQ(OpenCopy(d, r2), OpenStatus::kBadTag);  // the dialer follows the first acceptor only
}

TEST(PacketAead, TwoSessionsUnderOneKeySealDifferently) {
  const PacketKey psk = KeyOf(13);
  PacketAead d1 = PacketAead::Dial(psk, kNow), d2 = PacketAead::Dial(psk, kNow);
  EXPECT_NE(0, std::memcmp(d1.SessionId().data(), d2.SessionId().data(), kAeadSaltLen));
  const Bytes w1 = SealBody(d1, Pattern(64)), w2 = SealBody(d2, Pattern(64));
  const size_t body = kAeadNumberLen;
  EXPECT_NE(Bytes(w1.begin() + body, w1.begin() + body + 64),
            Bytes(w2.begin() + body, w2.begin() + body + 64));
}

TEST(AeadAcceptor, RefusesWhatCannotStartASession) {
  const PacketKey psk = KeyOf(14);
  Session s = Connect(psk, true);
  PacketAead d = PacketAead::Dial(psk, kNow);
  const Bytes first = SealBody(d, Pattern(10));
  PacketAead foreignDialer = PacketAead::Dial(KeyOf(15), kNow);
  Session early = Connect(psk, false);
  Bytes zero(64, 0);
  Bytes random(200);
  std::mt19937 rng(1);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  random[7] |= 0x80;  // flagged as salted, so the gate derives and tries
  struct Case {
    const char* name;
    Bytes datagram;
    OpenStatus want;
  } cases[] = {
      {"empty", Bytes(), OpenStatus::kShort},
      {"shorter than the overhead", Bytes(first.begin(), first.begin() + 23), OpenStatus::kShort},
      {"salted but shorter than its overhead", Bytes(first.begin(), first.begin() + 39),
       OpenStatus::kShort},
      {"no salt: a datagram of a running session", SealBody(s.dialer, Pattern(10)),
       OpenStatus::kBadTag},
      {"an acceptor's salted datagram", SealBody(early.acceptor, Pattern(10)), OpenStatus::kBadTag},
      {"zeros", zero, OpenStatus::kBadTag},
      {"random bytes, salt flag set", random, OpenStatus::kBadTag},
      {"first datagram under another key", SealBody(foreignDialer, Pattern(10)),
       OpenStatus::kBadTag},
  };
  AeadAcceptor gate(psk);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PacketAead> session;
    std::span<const uint8_t> pt;
    EXPECT_EQ(gate.Accept(c.datagram, &pt, &session), c.want);
    EXPECT_FALSE(session.has_value());
    EXPECT_TRUE(pt.empty());
  }
  // The refusals left the gate able to accept.
  std::optional<PacketAead> session;
  std::span<const uint8_t> pt;
  Bytes copy = first;
  ASSERT_EQ(gate.Accept(copy, &pt, &session), OpenStatus::kOk);
  EXPECT_EQ(Bytes(pt.begin(), pt.end()), Pattern(10));
  EXPECT_EQ(copy, first);  // opened aside: the datagram is left for the session
  EXPECT_EQ(session->Window().Highest(), 0u);
  EXPECT_EQ(OpenCopy(*session, first), OpenStatus::kOk);
  EXPECT_EQ(OpenCopy(*session, first), OpenStatus::kReplay);
}

TEST(CarriedSalt, NamesTheDialersSessionOnlyWhileCarried) {
  Session s = Connect(KeyOf(16), false);
  const Bytes salted = SealBody(s.dialer, Pattern(12));
  const std::span<const uint8_t> salt = CarriedSalt(salted);
  ASSERT_EQ(salt.size(), kAeadSaltLen);
  EXPECT_TRUE(std::ranges::equal(salt, s.dialer.SessionId()));
  EXPECT_TRUE(CarriedSalt(Bytes(salted.begin(), salted.begin() + 39)).empty());  // too short
  EXPECT_EQ(OpenCopy(s.dialer, SealBody(s.acceptor, Pattern(3))), OpenStatus::kOk);
  EXPECT_TRUE(CarriedSalt(SealBody(s.dialer, Pattern(12))).empty());  // no longer carried
}

// An answer to a stale start: sealed for that start's dialer alone, telling the acceptor's clock,
// never longer than the start, and taken by nothing else.
TEST(ClockAnswer, OnlyTheDialerOfThatStartOpensItAndLearnsTheClock) {
  const PacketKey psk = KeyOf(20);
  PacketAead d = PacketAead::Dial(psk, kNow - 300'000);
  const Bytes first = SealBody(d, Pattern(24));  // a start: one KCP header's worth of body
  AeadAcceptor gate(psk);
  std::optional<PacketAead> a;
  std::span<const uint8_t> pt;
  ASSERT_EQ(gate.Accept(first, &pt, &a), OpenStatus::kOk);
  auto answerTo = [](AeadAcceptor& g, std::span<const uint8_t, kAeadSaltLen> salt) {
    Bytes out(kAeadClockAnswerLen + 10, 0xEE);
    out.resize(g.SealClockAnswer(salt, kNow, out));
    return out;
  };
  const Bytes answer = answerTo(gate, a->SessionId());
  ASSERT_EQ(answer.size(), kAeadClockAnswerLen);
  EXPECT_LE(answer.size(), first.size()) << "no larger than the start";
  EXPECT_NE(answerTo(gate, a->SessionId()), answer) << "each answer has a salt of its own";
  Bytes small(kAeadClockAnswerLen - 1);
  EXPECT_EQ(gate.SealClockAnswer(a->SessionId(), kNow, small), 0u);

  const auto opens = [](PacketAead& who, Bytes datagram, uint64_t* ms) {
    return who.OpenClockAnswer(datagram, ms);
  };
  PacketAead sibling = PacketAead::Dial(psk, kNow - 300'000);
  AeadAcceptor otherGate(KeyOf(21));
  Session running = Connect(psk, true);
  struct Case {
    const char* name;
    PacketAead* who;
    Bytes datagram;
  } refused[] = {
      {"another start's dialer", &sibling, answer},
      {"sealed under another key", &d, answerTo(otherGate, d.SessionId())},
      {"the acceptor", &*a, answer},
      {"a dialer that has heard its acceptor", &running.dialer,
       answerTo(gate, running.dialer.SessionId())},
      {"cut short", &d, Bytes(answer.begin(), answer.end() - 1)},
      {"a byte longer", &d,
       [&] {
         Bytes b = answer;
         b.push_back(0);
         return b;
       }()},
      {"an acceptor datagram", &d, SealBody(*a, Pattern(24))},
  };
  for (Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Snapshot before = Snap(*c.who);
    uint64_t ms = 7;
    EXPECT_FALSE(opens(*c.who, c.datagram, &ms));
    EXPECT_EQ(ms, 7u);
    EXPECT_EQ(Snap(*c.who), before);
  }
  for (size_t i = 0; i < answer.size(); ++i) {
    Bytes altered = answer;
    altered[i] ^= 0x01;
    uint64_t ms = 0;
    EXPECT_FALSE(opens(d, altered, &ms)) << "byte " << i;
  }

  const Snapshot before = Snap(d);
  uint64_t ms = 0;
  ASSERT_TRUE(opens(d, answer, &ms));
  EXPECT_EQ(ms, kNow);
  EXPECT_EQ(Snap(d), before);
  // Nothing else takes it for what it is not.
  EXPECT_EQ(OpenCopy(d, answer), OpenStatus::kBadTag);
  std::optional<PacketAead> none;
  EXPECT_NE(gate.Accept(answer, &pt, &none), OpenStatus::kOk);
  EXPECT_FALSE(none.has_value());
  // And the dialer goes on as it would have: the acceptor's datagram still opens.
  EXPECT_EQ(OpenCopy(d, SealBody(*a, Pattern(5))), OpenStatus::kOk);
}

// A start's time and whether it was taken: each case on a fresh registry after `before`.
TEST(SessionStarts, TakesEachStartOnceAndOnlyInTime) {
  constexpr uint64_t kSkew = SessionStarts::kSkewMs;
  auto salt = [](uint64_t at, uint8_t tag) {
    std::array<uint8_t, kAeadSaltLen> s{};
    for (int i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(at >> (8 * i));
    s[8] = tag;
    return s;
  };
  struct Take {
    uint64_t at;  // the start's time
    uint8_t tag;  // tells starts of one time apart
    uint64_t now;
    OpenStatus want;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
  } cases[] = {
      {"fresh, then the same again",
       {{kNow, 1, kNow, OpenStatus::kOk}, {kNow, 1, kNow + 1, OpenStatus::kReplay}}},
      {"two starts of one millisecond",
       {{kNow, 1, kNow, OpenStatus::kOk}, {kNow, 2, kNow, OpenStatus::kOk}}},
      {"edges of the skew",
       {{kNow - kSkew, 1, kNow, OpenStatus::kOk},
        {kNow + kSkew, 1, kNow, OpenStatus::kOk},
        {kNow - kSkew - 1, 1, kNow, OpenStatus::kStale},
        {kNow + kSkew + 1, 1, kNow, OpenStatus::kStale}}},
      // Taken at the far edge of the skew, it is still refused as long as its time is accepted.
      {"remembered while its time passes",
       {{kNow + kSkew, 1, kNow, OpenStatus::kOk},
        {kNow + kSkew, 1, kNow + 2 * kSkew - 1, OpenStatus::kReplay},
        {kNow + kSkew, 1, kNow + 2 * kSkew, OpenStatus::kOk}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStarts starts;
    for (const Take& t : c.takes) {
      EXPECT_EQ(starts.Admit(salt(t.at, t.tag), t.now), t.want) << "at " << t.at - kNow;
    }
  }
  // Full: refused, not forgotten early.
  SessionStarts full;
  for (size_t i = 0; i < SessionStarts::kMax; ++i) {
    auto s = salt(kNow, 0);
    std::memcpy(s.data() + 8, &i, sizeof i);
    ASSERT_EQ(full.Admit(s, kNow), OpenStatus::kOk);
  }
  EXPECT_EQ(full.Admit(salt(kNow, 0xFF), kNow), OpenStatus::kReplay);
  EXPECT_EQ(full.Admit(salt(kNow + 2 * kSkew, 0xFF), kNow + 2 * kSkew), OpenStatus::kOk);
  EXPECT_EQ(full.size(), 1u);
}

// The window's rule, number by number: scripted cases, each a sequence of deliveries.
TEST(ReplayWindow, Scripts) {
  constexpr uint64_t kW = ReplayWindow::kWindow;
  struct Step {
    uint64_t n;
    bool fresh;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{1, true}, {2, true}, {3, true}}},
      {"zero is never fresh", {{0, false}, {1, true}, {0, false}}},
      {"duplicates", {{1, true}, {1, false}, {2, true}, {1, false}, {2, false}}},
      {"reordered within the window, each once",
       {{5, true}, {3, true}, {4, true}, {1, true}, {2, true}, {3, false}, {5, false}}},
      {"oldest still in the window, then one past it",
       {{2000, true}, {2000 - kW + 1, true}, {2000 - kW, false}, {2000 - kW + 1, false}}},
      {"far ahead, then the old ones",
       {{1, true},
        {2, true},
        {1000000, true},
        {2, false},
        {3, false},
        {1000000 - kW, false},
        {1000000 - kW + 1, true},
        {999999, true}}},
      {"a word reused after a jump starts empty",
       {{200, true}, {1300, true}, {200 + 1024, true}, {200 + 1024, false}}},
      {"a word the window just left is cleared before reuse",
       {{10, true}, {970, true}, {1040, true}, {1034, true}, {1034, false}, {970, false}}},
      {"every number of a window, then all again", {}},  // filled below
  };
  for (uint64_t n = 1; n <= kW + 70; ++n) cases[8].steps.push_back({n, true});
  for (uint64_t n = 1; n <= kW + 70; ++n) cases[8].steps.push_back({n, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayWindow w;
    for (const Step& s : c.steps) {
      ASSERT_EQ(w.Fresh(s.n), s.fresh) << s.n;
      if (s.fresh) w.Accept(s.n);
    }
  }
}

// The same rule against a plain set of everything accepted, over random traffic that mostly
// moves forward and sometimes leaps or falls far behind.
TEST(ReplayWindow, AgreesWithAReferenceSet) {
  std::mt19937_64 rng(42);
  ReplayWindow w;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  for (int i = 0; i < 200000; ++i) {
    uint64_t n;
    switch (rng() % 8) {
      case 0:
        n = highest + 1 + rng() % 3000;  // a leap, sometimes past the whole window
        break;
      case 1:
        n = rng() % (highest + 2);  // anywhere behind, mostly too old
        break;
      default:
        n = highest + 40 >= 1100 ? highest + 40 - rng() % 1100 : rng() % (highest + 41);
    }
    const bool want = n != 0 && !seen.count(n) && n + ReplayWindow::kWindow > highest;
    ASSERT_EQ(w.Fresh(n), want) << "n " << n << " highest " << highest;
    if (want) {
      w.Accept(n);
      seen.insert(n);
      highest = std::max(highest, n);
    }
    ASSERT_EQ(w.Highest(), highest);
  }
}

// The window as Open applies it: authentic datagrams delivered out of order and twice.
TEST(PacketAead, OpenRefusesReplaysAfterAuthenticating) {
  Session s = Connect(KeyOf(16), true);
  const uint64_t base = s.dialer.NextNumber();
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) sent.push_back(SealBody(s.dialer, Pattern(10, uint8_t(i))));
  std::vector<size_t> order;
  for (size_t i = 0; i < sent.size(); ++i) order.push_back(i);
  std::mt19937 rng(3);
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t i = 0; i < 20; ++i) order.push_back(order[i * 2]);  // twenty duplicates
  std::set<size_t> delivered;
  for (size_t i : order) {
    const Snapshot before = Snap(s.acceptor);
    Bytes body;
    const OpenStatus st = OpenCopy(s.acceptor, sent[i], &body);
    if (delivered.insert(i).second) {
      ASSERT_EQ(st, OpenStatus::kOk) << i;
      EXPECT_EQ(body, Pattern(10, uint8_t(i)));
    } else {
      ASSERT_EQ(st, OpenStatus::kReplay) << i;
      ASSERT_EQ(Snap(s.acceptor), before);
    }
  }
  // Far ahead, then one of the old ones that was never delivered: too old now.
  const Bytes notYet = SealBody(s.dialer, Pattern(4));
  s.dialer.SkipTo(base + 100000);
  ASSERT_EQ(OpenCopy(s.acceptor, SealBody(s.dialer, Pattern(4))), OpenStatus::kOk);
  EXPECT_EQ(OpenCopy(s.acceptor, notYet), OpenStatus::kReplay);
  // A replayed datagram altered in its tag is a bad tag, not a replay: nothing unauthenticated
  // is counted as a replay.
  Bytes forged = sent[0];
  forged.back() ^= 1;
  EXPECT_EQ(OpenCopy(s.acceptor, forged), OpenStatus::kBadTag);
}

}  // namespace
}  // namespace vantrel
