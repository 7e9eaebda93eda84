// An association's datagrams, core to core over the in-memory link: every size up to the largest
// arrives byte for byte with its flow, or is refused as too large before anything is sent; a
// datagram is sent once and never again; a lost fragment loses the whole datagram (given up in
// bounded time and memory) unless parity repairs it; fragments in any order are rebuilt; a
// datagram that arrives twice is handed out once; and under random loss, with FEC, whatever is
// handed out is whole and handed out once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "core_fixtures.h"
#include "kcp/fec.h"

namespace vantrel {
namespace {

std::vector<uint8_t> Payload(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
  return v;
}

// The datagram segments of what one core sent (after the FEC header when framed).
int DatagramSegments(std::span<const uint8_t> d, size_t headerSize) {
  int n = 0;
  for (const SegmentHeader& s : ParseSegments(d.subspan(std::min(d.size(), headerSize)))) {
    n += s.cmd == KCP_CMD_DATAGRAM;
  }
  return n;
}

std::vector<ConnCore::ReceivedDatagram> Received(ConnCore& c) {
  std::vector<ConnCore::ReceivedDatagram> got;
  c.TakeDatagrams(&got);
  return got;
}

TEST(CoreDatagramsTest, EverySizeArrivesByteForByteWithItsFlowOrIsRefusedWhole) {
  struct Case {
    size_t size;
    ConnCore::DatagramResult result;
  };
  const Case cases[] = {
      {0, ConnCore::DatagramResult::kSent},
      {1, ConnCore::DatagramResult::kSent},
      {1400, ConnCore::DatagramResult::kSent},
      {8000, ConnCore::DatagramResult::kSent},
      {65497 + 10, ConnCore::DatagramResult::kSent},  // the largest a client hands the relay
      {ConnCore::kMaxDatagramBytes, ConnCore::DatagramResult::kSent},
      {ConnCore::kMaxDatagramBytes + 1, ConnCore::DatagramResult::kTooLarge},
  };
  StreamPair p;
  uint32_t flow = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> sent = Payload(c.size, flow);
    ASSERT_EQ(p.a.SendDatagram(flow, sent, p.now), c.result);
    if (c.result != ConnCore::DatagramResult::kSent) {
      EXPECT_EQ(p.outA.size(), 0u);  // nothing of it left
      continue;
    }
    p.Step();
    const auto got = Received(p.b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].flow, flow);
    EXPECT_EQ(got[0].bytes, sent);
    ++flow;
  }
  // The other way too: the acceptor answers on the flow.
  ASSERT_EQ(p.b.SendDatagram(7, Payload(3000, 7), p.now), ConnCore::DatagramResult::kSent);
  p.Step();
  const auto back = Received(p.a);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].flow, 7u);
  EXPECT_EQ(back[0].bytes, Payload(3000, 7));
}

TEST(CoreDatagramsTest, OnlyAnOpenAssociationSendsThem) {
  BufferPool pool;
  Snmp snmp;
  DatagramQueue out(pool);
  ConnCore plain(CoreOptions{}, out, pool, snmp);
  EXPECT_EQ(plain.SendDatagram(1, Payload(10, 1), 0), ConnCore::DatagramResult::kClosed);
  StreamPair p;
  p.a.Close(p.now);
  EXPECT_EQ(p.a.SendDatagram(1, Payload(10, 1), p.now), ConnCore::DatagramResult::kClosed);
  EXPECT_EQ(out.size() + p.outA.size(), 0u);
}

TEST(CoreDatagramsTest, ALostFragmentLosesTheDatagramInBoundedTimeAndIsNeverSentAgain) {
  StreamPair p;
  std::vector<PoolBuffer> sent;
  ASSERT_EQ(p.a.SendDatagram(3, Payload(5000, 3), p.now), ConnCore::DatagramResult::kSent);
  sent = p.outA.Take();
  ASSERT_GE(sent.size(), 4u);
  for (size_t i = 0; i + 1 < sent.size(); ++i) p.b.Input(sent[i].Span(), p.now);  // last lost
  EXPECT_TRUE(Received(p.b).empty());
  EXPECT_EQ(p.b.DatagramsInReassembly(), 1u);
  // Time passes: nothing is resent, and the partial datagram is given up.
  int resent = 0;
  for (uint32_t t = 0; t <= ConnCore::kReassemblyMs; t += 50) {
    p.now += 50;
    p.a.Advance(p.now);
    p.b.Advance(p.now);
    for (PoolBuffer& d : p.outA.Take()) resent += DatagramSegments(d.Span(), 0);
  }
  EXPECT_EQ(resent, 0);
  EXPECT_EQ(p.b.DatagramsInReassembly(), 0u);
  EXPECT_EQ(p.b.Datagrams().incomplete, 1u);
  // The missing fragment arriving late completes nothing and is not kept.
  p.b.Input(sent.back().Span(), p.now);
  EXPECT_TRUE(Received(p.b).empty());
  EXPECT_EQ(p.b.DatagramsInReassembly(), 0u);
}

TEST(CoreDatagramsTest, FragmentsInAnyOrderAreRebuiltAndARepeatIsHandedOutOnce) {
  StreamPair p;
  const std::vector<uint8_t> big = Payload(9000, 9);
  ASSERT_EQ(p.a.SendDatagram(9, big, p.now), ConnCore::DatagramResult::kSent);
  ASSERT_EQ(p.a.SendDatagram(10, Payload(20, 10), p.now), ConnCore::DatagramResult::kSent);
  std::vector<PoolBuffer> sent = p.outA.Take();
  std::reverse(sent.begin(), sent.end());
  for (int copy = 0; copy < 2; ++copy) {
    for (PoolBuffer& d : sent) p.b.Input(d.Span(), p.now);
  }
  const auto got = Received(p.b);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].flow, 10u);  // complete first, handed out first: order is not kept
  EXPECT_EQ(got[1].flow, 9u);
  EXPECT_EQ(got[1].bytes, big);
  EXPECT_EQ(p.b.Datagrams().rebuilt, 1u);
  EXPECT_EQ(p.b.DatagramsInReassembly(), 0u);
}

TEST(CoreDatagramsTest, ReassemblyHoldsNoMoreThanItsBounds) {
  StreamPair p;
  // Many datagrams, each missing its last fragment.
  for (uint32_t i = 0; i < ConnCore::kReassemblyMessages * 2; ++i) {
    ASSERT_EQ(p.a.SendDatagram(1, Payload(60000, i), p.now), ConnCore::DatagramResult::kSent);
    std::vector<PoolBuffer> sent = p.outA.Take();
    for (size_t k = 0; k + 1 < sent.size(); ++k) p.b.Input(sent[k].Span(), p.now);
    EXPECT_LE(p.b.DatagramsInReassembly(), ConnCore::kReassemblyMessages);
  }
  // Each partial holds about 60 kB: the byte bound, not the count, is what holds them.
  EXPECT_LE(p.b.DatagramsInReassembly() * 60000, ConnCore::kReassemblyBytes + 60000);
  EXPECT_EQ(p.b.Datagrams().incomplete + p.b.DatagramsInReassembly(),
            ConnCore::kReassemblyMessages * 2);
  EXPECT_TRUE(Received(p.b).empty());
}

TEST(CoreDatagramsTest, ParityRepairsALostFragment) {
  StreamPair p;
  ASSERT_TRUE(p.a.SetFec(4, 2));
  // The receiver learns the layout from the traffic first.
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_EQ(p.a.SendDatagram(1, Payload(100, i), p.now), ConnCore::DatagramResult::kSent);
  }
  p.Step();
  EXPECT_EQ(Received(p.b).size(), 64u);
  const std::vector<uint8_t> four = Payload(4 * 1200, 4);  // four fragments
  ASSERT_EQ(p.a.SendDatagram(2, four, p.now), ConnCore::DatagramResult::kSent);
  for (uint32_t i = 0; i < 4; ++i) p.a.SendDatagram(3, Payload(100, i), p.now);  // ends the group
  std::vector<PoolBuffer> sent = p.outA.Take();
  int fragment = 0;
  for (PoolBuffer& d : sent) {
    // The second fragment of the large one is lost.
    const bool isData = DatagramSegments(d.Span(), fecFullHeaderLen) > 0;
    if (isData && fragment++ == 1) continue;
    p.b.Input(d.Span(), p.now);
  }
  bool whole = false;
  for (const auto& d : Received(p.b)) whole = whole || (d.flow == 2 && d.bytes == four);
  EXPECT_TRUE(whole);
  EXPECT_GE(p.b.Datagrams().rebuilt, 1u);
}

TEST(CoreDatagramsTest, UnderLossWithFecWhatArrivesIsWholeAndArrivesOnce) {
  StreamPair p;
  ASSERT_TRUE(p.a.SetFec(10, 3));
  std::mt19937 rng(32);
  std::bernoulli_distribution lose(0.05);
  p.drop = [&](bool, auto) { return lose(rng); };
  std::map<uint32_t, std::vector<uint8_t>> sentByFlow;
  std::uniform_int_distribution<size_t> size(0, 4000);
  const uint32_t kDatagrams = 400;
  std::multiset<uint32_t> seen;
  for (uint32_t i = 1; i <= kDatagrams; ++i) {
    sentByFlow[i] = Payload(size(rng), i);
    ASSERT_EQ(p.a.SendDatagram(i, sentByFlow[i], p.now), ConnCore::DatagramResult::kSent);
    p.Step();
    for (const auto& d : Received(p.b)) {
      seen.insert(d.flow);
      EXPECT_EQ(d.bytes, sentByFlow[d.flow]) << d.flow;
    }
  }
  p.Run(3000);
  for (const auto& d : Received(p.b)) {
    seen.insert(d.flow);
    EXPECT_EQ(d.bytes, sentByFlow[d.flow]) << d.flow;
  }
  for (uint32_t f : seen) EXPECT_EQ(seen.count(f), 1u) << f;
  // 5% loss of datagrams up to four fragments long, with 3 parity per 10: nearly all arrive.
  EXPECT_GE(seen.size(), kDatagrams * 95 / 100);
  EXPECT_EQ(p.b.DatagramsInReassembly(), 0u);
}

// An association that carries only datagrams (an echo at 50 Hz each way, nothing acknowledged)
// shows its loss to the adaptive policy through the datagrams' numbers: at 5% loss each way both
// ends turn parity on and nearly every datagram arrives; without loss neither sends parity.
TEST(CoreDatagramsTest, DatagramsAloneShowTheirLossToTheAdaptivePolicy) {
  for (double loss : {0.0, 0.05}) {
    SCOPED_TRACE(loss);
    StreamPair p;
    ASSERT_TRUE(p.a.SetAdaptiveFec(true));
    ASSERT_TRUE(p.b.SetAdaptiveFec(true));
    std::mt19937 rng(7);
    std::bernoulli_distribution lose(loss);
    p.drop = [&](bool, auto) { return lose(rng); };
    p.delay = [](bool, auto) { return 25u; };
    // 30 s of an echo: a sends every 20 ms, b answers what arrives; the last 10 s are counted.
    uint32_t sent = 0, back = 0;
    for (uint32_t i = 1; i <= 1500; ++i) {
      const bool counted = i > 1000;
      sent += counted;
      ASSERT_EQ(p.a.SendDatagram(1, Payload(100, i), p.now), ConnCore::DatagramResult::kSent);
      for (int s = 0; s < 4; ++s) {
        p.Step();
        for (const auto& d : Received(p.b)) p.b.SendDatagram(1, d.bytes, p.now);
        for (const auto& d : Received(p.a)) back += d.bytes.size() == 100 && counted;
      }
    }
    p.Run(500);
    for (const auto& d : Received(p.b)) p.b.SendDatagram(1, d.bytes, p.now);
    p.Run(500);
    for (const auto& d : Received(p.a)) back += d.bytes.size() == 100;
    EXPECT_EQ(p.a.GetFecLayout().On(), loss > 0);
    EXPECT_EQ(p.b.GetFecLayout().On(), loss > 0);
    // Without parity about 90% would come back (5% lost each way).
    EXPECT_GE(back, sent * 99 / 100) << "of " << sent;
  }
}

}  // namespace
}  // namespace vantrel
