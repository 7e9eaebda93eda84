// The simulator: two engines, then two whole connection cores, wired through a lossy channel in
// virtual time (the simulation's own millisecond counter; nothing sleeps, no real clock is read).
// Whatever the channel drops, duplicates or reorders, the bytes that come out are the bytes that
// went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core_fixtures.h"
#include "kcp/aead.h"
#include "kcp/conn_core.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "sim_channel.h"

namespace vantrel {
namespace {

constexpr size_t kTotal = 16 << 20;
// The engine's 32-bit clock wraps 0.3 s into every run.
constexpr uint32_t kClockBase = 0xFFFFFFFFu - 300;
// Sequence numbers wrap too, a little after the start.
constexpr uint32_t kFirstSn = 0xFFFFFF00u;

struct SimCase {
  const char* name;
  bool stream;
  bool gatewayTuning;
  uint64_t seed;
};

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class KcpSimTest : public ::testing::TestWithParam<SimCase> {};

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> kData = [] {
    std::vector<uint8_t> v(kTotal);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t r = rng();
      std::memcpy(v.data() + i, &r, 8);
    }
    return v;
  }();
  return kData;
}

void Tune(KCP& k, bool stream, bool gateway) {
  k.stream = stream ? 1 : 0;
  if (gateway) {
    k.WndSize(2048, 2048);
    k.NoDelay(1, 30, 2, 1);
    ASSERT_TRUE(k.SetMtu(1400));
  }
  k.snd_una = k.snd_nxt = k.rcv_nxt = kFirstSn;
}

TEST_P(KcpSimTest, MovesSixteenMiBIntact) {
  const SimCase& c = GetParam();
  const std::vector<uint8_t>& payload = Payload();
  size_t poolBefore = txBufferPool().Outstanding();
  SnmpSnapshot before = sharedSnmp().Snapshot();

  uint64_t t = 0;  // simulated ms since the start; the engine sees kClockBase + t
  auto now = [&t] { return static_cast<uint32_t>(kClockBase + t); };
  Channel ab(c.seed, 0.03, 0.03, 10, 30), ba(c.seed + 1, 0.03, 0.03, 10, 30);
  auto a = NewKCP(0x11223344, [&](PoolBuffer d) { ab.Send(d.data(), d.size(), t); });
  auto b = NewKCP(0x11223344, [&](PoolBuffer d) { ba.Send(d.data(), d.size(), t); });
  Tune(*a, c.stream, c.gatewayTuning);
  Tune(*b, c.stream, c.gatewayTuning);

  std::mt19937 sizes(static_cast<uint32_t>(c.seed));
  // Messages stay within the receiver's window, or they could never be handed out.
  std::uniform_int_distribution<size_t> msgSize(1, std::min<uint32_t>(b->rcv_wnd, 16) * b->mss);
  std::deque<size_t> messages;  // sizes sent and not yet received (message mode)
  std::vector<uint8_t> rbuf(255 * datagramLimit);

  size_t sent = 0, received = 0;
  uint64_t flushA = 0, flushB = 0;
  // A stall shows up as a long stretch of simulated time without progress.
  const uint64_t stallLimit = 300'000;
  uint64_t lastProgress = 0;
  size_t lastReceived = 0;
  int lastWaitSnd = 0;

  while ((received < kTotal || a->WaitSnd() > 0) && t - lastProgress < stallLimit) {
    if (received != lastReceived || a->WaitSnd() != lastWaitSnd) {
      lastReceived = received;
      lastWaitSnd = a->WaitSnd();
      lastProgress = t;
    }
    // The writer goes ahead only while both windows have room, as the session does.
    bool wrote = false;
    while (sent < kTotal && static_cast<uint32_t>(a->WaitSnd()) < a->snd_wnd &&
           static_cast<uint32_t>(a->WaitSnd()) < a->rmt_wnd) {
      size_t n = c.stream ? a->mss : msgSize(sizes);
      n = std::min(n, kTotal - sent);
      ASSERT_EQ(a->Send(std::span(payload).subspan(sent, n)), 0);
      if (!c.stream) messages.push_back(n);
      sent += n;
      wrote = true;
    }
    if (wrote) a->flush(false, now());

    while (ab.Due(t)) {
      std::vector<uint8_t> d = ab.Pop();
      ASSERT_EQ(b->Input(d, true, false, now()), 0);
      for (int n; (n = b->Recv(rbuf)) >= 0;) {
        ASSERT_LE(received + static_cast<size_t>(n), kTotal);
        if (c.stream) {
          ASSERT_LE(static_cast<uint32_t>(n), b->mss) << "one segment per Recv";
        } else {
          ASSERT_FALSE(messages.empty());
          ASSERT_EQ(static_cast<size_t>(n), messages.front()) << "message borders kept";
          messages.pop_front();
        }
        ASSERT_EQ(std::memcmp(rbuf.data(), payload.data() + received, n), 0)
            << "corrupt bytes at offset " << received;
        received += static_cast<size_t>(n);
      }
    }
    while (ba.Due(t)) {
      std::vector<uint8_t> d = ba.Pop();
      ASSERT_EQ(a->Input(d, true, false, now()), 0);
    }
    if (t >= flushA) flushA = t + a->flush(false, now());
    if (t >= flushB) flushB = t + b->flush(false, now());

    // Jump to the next event.
    uint64_t next = std::min({flushA, flushB, ab.NextAt(), ba.NextAt()});
    t = std::max(next, t + 1);
  }

  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(a->WaitSnd(), 0) << "every segment acknowledged";
  SnmpSnapshot after = sharedSnmp().Snapshot();
  EXPECT_GT(after.RetransSegs - before.RetransSegs, 0u) << "the channel did lose datagrams";
  EXPECT_GT(after.RepeatSegs - before.RepeatSegs, 0u) << "the channel did duplicate datagrams";
  RecordProperty("simulated_ms", std::to_string(t));
  a.reset();
  b.reset();
  EXPECT_EQ(txBufferPool().Outstanding(), poolBefore) << "payload buffers leaked";
}

INSTANTIATE_TEST_SUITE_P(Modes, KcpSimTest,
                         ::testing::Values(SimCase{"StreamGateway", true, true, 1},
                                           SimCase{"MessageGateway", false, true, 2},
                                           SimCase{"StreamDefaults", true, false, 3},
                                           SimCase{"MessageDefaults", false, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- whole connection cores ------------------------------------------------------------------
//
// Both ends write a stream to each other at once, through cores with FEC and the sealed header as
// the case says. Each core is woken only when its Delay says, so the run ends by itself exactly
// when the idle rule holds: both streams across, every segment acknowledged, nothing in flight,
// and both cores at kIdle. A core that stayed due for ever would run into the time limit instead.

constexpr size_t kCoreTotal = 1 << 20;               // bytes each way
constexpr uint64_t kCoreTimeLimit = 30 * 60 * 1000;  // virtual ms

struct CoreSimCase {
  const char* name;
  double loss, dup;
  uint64_t jitter;  // each datagram's delay is 10 ms plus up to this much, so later ones overtake
  double corrupt;   // one byte of a datagram flipped; sealed cases only, since KCP has no checksum
  int dataShards, parityShards;
  bool bothEncode;  // false: only a sends FEC, and b decodes it with a decoder made on demand
  enum Seal { kPlain, kHeader, kKey } seal;  // kKey: a dials under a pre-shared key, b accepts
  bool tuned;  // the relay's tuning (stream mode, wide windows, no-delay, no congestion window)
  bool ackNoDelay;
  uint64_t seed;
};

void PrintTo(const CoreSimCase& c, std::ostream* os) { *os << c.name; }
constexpr auto kPlain = CoreSimCase::kPlain;
constexpr auto kHeader = CoreSimCase::kHeader;
constexpr auto kKey = CoreSimCase::kKey;

class CoreSimTest : public ::testing::TestWithParam<CoreSimCase> {};

struct SimEnd {
  SimEnd(BufferPool& pool, CoreOptions o) : writer(pool), core(std::move(o), writer, pool, *snmp) {}
  std::unique_ptr<Snmp> snmp = newSnmp();
  DatagramQueue writer;
  ConnCore core;
  std::span<const uint8_t> out;  // the stream this end sends
  size_t sent = 0;
  std::vector<uint8_t> got;
};

std::vector<uint8_t> Stream(uint64_t seed) {
  std::vector<uint8_t> v(kCoreTotal);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < v.size(); i += 8) {
    uint64_t r = rng();
    std::memcpy(v.data() + i, &r, 8);
  }
  return v;
}

TEST_P(CoreSimTest, StreamsArriveIntactAndBothEndsGoIdle) {
  const CoreSimCase& c = GetParam();
  BufferPool pool;
  std::shared_ptr<BlockCrypt> cipher;
  if (c.seal == kHeader) cipher = std::make_shared<ToyCipher>(0x5D);
  // Keyed: b's protection comes from an acceptor that took a's session start (a probe datagram
  // that is never delivered; it only spends a's first number).
  std::optional<PacketAead> dialer, acceptor;
  if (c.seal == kKey) {
    uint8_t raw[PacketKey::kLen] = {7, 7, 7};
    const PacketKey psk(raw);
    dialer.emplace(PacketAead::Dial(psk, 1'765'000'000'000));
    std::vector<uint8_t> probe(kAeadNumberLen + 32 + kAeadSaltedOverhead);
    probe.resize(dialer->Seal(probe, kAeadNumberLen + 32));
    std::span<const uint8_t> body;
    AeadAcceptor gate(psk);
    EXPECT_EQ(gate.Accept(probe, &body, &acceptor), OpenStatus::kOk);
  }
  auto options = [&](bool encode, std::optional<PacketAead>& aead) {
    CoreOptions o;
    o.conv = 0x0C0FFEE0;
    if (encode) {
      o.dataShards = c.dataShards;
      o.parityShards = c.parityShards;
    }
    o.block = cipher;
    if (aead) o.aead = std::make_unique<PacketAead>(std::move(*aead));
    return o;
  };
  const std::vector<uint8_t> toB = Stream(c.seed * 2), toA = Stream(c.seed * 2 + 1);
  uint64_t t = 0;  // virtual ms since the start; the cores see kClockBase + t
  auto now = [&t] { return static_cast<uint32_t>(kClockBase + t); };
  Channel ab(c.seed, c.loss, c.dup, 10, c.jitter), ba(c.seed + 1, c.loss, c.dup, 10, c.jitter);
  std::mt19937_64 rng(c.seed + 2);  // write and read sizes, corruption
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  {
    SimEnd a(pool, options(true, dialer)), b(pool, options(c.bothEncode, acceptor));
    a.out = toB;
    b.out = toA;
    for (SimEnd* e : {&a, &b}) {
      if (c.tuned) {
        e->core.SetStreamMode(true);
        e->core.SetWindowSize(256, 256);
        e->core.SetNoDelay({.nodelay = 1, .interval = 20, .resend = 2, .nc = 1});
      }
      e->core.SetACKNoDelay(c.ackNoDelay);
    }

    auto ship = [&](SimEnd& from, Channel& ch) {
      for (PoolBuffer& d : from.writer.Take()) {
        // What the engine builds at its default MTU stays within it once sealed.
        ASSERT_LE(d.size(), size_t{KCP_MTU_DEFAULT});
        if (c.corrupt > 0 && coin(rng) < c.corrupt) d.data()[rng() % d.size()] ^= 0x20;
        ch.Send(d.data(), d.size(), t);
      }
    };
    auto deliver = [&](Channel& ch, SimEnd& to) {
      while (ch.Due(t)) {
        std::vector<uint8_t> d = ch.Pop();
        to.core.Input(d, now());
      }
    };
    // Buffers of any size, shorter than a message too, so that staging is crossed often.
    std::vector<uint8_t> rbuf(4096);
    auto readAll = [&](SimEnd& e) {
      for (;;) {
        const size_t want = 1 + rng() % rbuf.size();
        const size_t n = e.core.Read(ConnCore::kOwn, std::span(rbuf).first(want), now()).bytes;
        if (n == 0) return;
        e.got.insert(e.got.end(), rbuf.begin(), rbuf.begin() + static_cast<ptrdiff_t>(n));
      }
    };
    auto writeSome = [&](SimEnd& e) {
      while (e.sent < e.out.size() && e.core.Writable(ConnCore::kOwn)) {
        const size_t n = std::min<size_t>(1 + rng() % 16384, e.out.size() - e.sent);
        std::span<const uint8_t> one[1] = {e.out.subspan(e.sent, n)};
        ASSERT_EQ(e.core.Write(ConnCore::kOwn, one, now()).bytes, n) << "a writable core takes the whole write";
        e.sent += n;
      }
    };

    for (;;) {
      deliver(ab, b);
      deliver(ba, a);
      readAll(a);
      readAll(b);
      writeSome(a);
      writeSome(b);
      if (HasFatalFailure()) return;
      for (SimEnd* e : {&a, &b}) {
        if (e->core.Delay(now()) == 0) e->core.Advance(now());
      }
      ship(a, ab);
      ship(b, ba);

      uint64_t next = std::min(ab.NextAt(), ba.NextAt());
      for (SimEnd* e : {&a, &b}) {
        const uint32_t d = e->core.Delay(now());
        if (d == ConnCore::kIdle) continue;
        ASSERT_GE(d, 1u) << "an Advance just ran: nothing can be overdue";
        ASSERT_LE(d, e->core.kcp().interval);
        next = std::min(next, t + d);
      }
      if (next == UINT64_MAX) break;  // nothing in flight and nothing due
      ASSERT_GT(next, t);
      t = next;
      ASSERT_LT(t, kCoreTimeLimit) << "no quiet state reached; a: " << a.got.size()
                                   << " bytes in, b: " << b.got.size() << " bytes in";
    }

    EXPECT_EQ(a.core.Delay(now()), ConnCore::kIdle);
    EXPECT_EQ(b.core.Delay(now()), ConnCore::kIdle);
    EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
    EXPECT_EQ(b.core.WaitSnd(ConnCore::kOwn), 0);
    ASSERT_EQ(b.got.size(), toB.size());
    ASSERT_EQ(a.got.size(), toA.size());
    EXPECT_TRUE(b.got == toB) << "a to b corrupted";
    EXPECT_TRUE(a.got == toA) << "b to a corrupted";

    SnmpSnapshot sa = a.snmp->Snapshot(), sb = b.snmp->Snapshot();
    EXPECT_EQ(sa.BytesSent, toB.size());
    EXPECT_EQ(sb.BytesReceived, toB.size());
    EXPECT_EQ(sa.KCPInErrors + sb.KCPInErrors, 0u);
    EXPECT_EQ(sa.FECErrs + sb.FECErrs, 0u);
    EXPECT_EQ(sa.InCsumErrors + sb.InCsumErrors > 0, c.corrupt > 0);
    if (c.dup > 0) {
      EXPECT_GT(sa.RepeatSegs + sb.RepeatSegs, 0u) << "the channel did duplicate";
    }
    if (c.loss > 0 && c.parityShards > 0) {
      EXPECT_GT(sb.FECRecovered, 0u) << "b rebuilt lost data from parity";
      if (c.bothEncode) {
        EXPECT_GT(sa.FECRecovered, 0u) << "a rebuilt lost data from parity";
      }
    }
    if (c.parityShards == 0) {
      EXPECT_EQ(sa.FECParityShards + sb.FECParityShards, 0u);
    }
    if (c.loss > 0 || c.corrupt > 0) {
      EXPECT_GT(sa.RetransSegs + sb.RetransSegs, 0u);
    }
    RecordProperty("simulated_ms", std::to_string(t));
    a.core.Close(now());
    b.core.Close(now());
  }
  EXPECT_EQ(pool.Outstanding(), 0u) << "pool buffers leaked";
}

// Columns: loss, dup, jitter, corrupt, FEC data+parity, both encode, seal, tuned, ACK no-delay,
// seed.
INSTANTIATE_TEST_SUITE_P(
    Channels, CoreSimTest,
    ::testing::Values(
        CoreSimCase{"Clean", 0, 0, 0, 0, 0, 0, true, kPlain, false, false, 1},
        CoreSimCase{"LossDupReorder", 0.05, 0.05, 30, 0, 0, 0, true, kPlain, true, false, 2},
        CoreSimCase{"Fec10x3Sealed", 0.05, 0.05, 30, 0, 10, 3, true, kHeader, true, false, 3},
        CoreSimCase{"Fec3x2SealedDefaults", 0.10, 0.02, 50, 0, 3, 2, true, kHeader, false, false,
                    4},
        CoreSimCase{"Fec3x2HeavyLoss", 0.20, 0.10, 80, 0, 3, 2, true, kPlain, true, false, 5},
        CoreSimCase{"Fec10x3OneWay", 0.05, 0, 20, 0, 10, 3, false, kPlain, true, false, 6},
        CoreSimCase{"SealedCorrupt", 0.02, 0, 10, 0.02, 0, 0, true, kHeader, true, false, 7},
        CoreSimCase{"ReorderOnlyFec3x2Sealed", 0, 0, 100, 0, 3, 2, true, kHeader, true, false, 8},
        CoreSimCase{"AckNoDelayFec10x3Sealed", 0.05, 0.05, 30, 0, 10, 3, true, kHeader, true, true,
                    9},
        CoreSimCase{"DupOnlyDefaults", 0, 0.3, 10, 0, 0, 0, true, kHeader, false, false, 10},
        CoreSimCase{"KeyedCorruptLossDup", 0.05, 0.05, 30, 0.02, 0, 0, true, kKey, true, false, 11},
        CoreSimCase{"KeyedFec10x3Corrupt", 0.05, 0.02, 30, 0.02, 10, 3, true, kKey, true, true,
                    12},
        CoreSimCase{"KeyedDefaults", 0.02, 0, 10, 0, 0, 0, true, kKey, false, false, 13}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
