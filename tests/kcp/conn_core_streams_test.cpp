// The streams of an association, core to core over a lossy in-memory link: each stream's bytes
// arrive whole and in order with its end behind them, a loss on one stream holds up no other, a
// reset reaches the peer however the copies fare, the cap and the numbering hold against a peer
// that opens too many or resends an old start, and idle streams cost no wake-ups.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core_fixtures.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {

std::string Pattern(uint32_t id, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + id * 7) & 0xff);
  return s;
}

// Everything readable from one stream now.
std::string Drain(ConnCore& c, uint32_t id, uint32_t now) {
  std::string got;
  uint8_t buf[3000];
  while (size_t n = c.Read(id, buf, now).bytes) got.append(reinterpret_cast<char*>(buf), n);
  return got;
}

// Writes what the window takes of `left`, removing it.
void Feed(ConnCore& c, uint32_t id, std::string* left, uint32_t now) {
  while (!left->empty()) {
    const size_t n = std::min<size_t>(left->size(), 4000);
    std::span<const uint8_t> one[1] = {{reinterpret_cast<const uint8_t*>(left->data()), n}};
    if (c.Write(id, one, now).bytes == 0) return;
    left->erase(0, n);
  }
}

// Opens stream `id` on the dialer and writes `bytes` to it (what the window takes of them).
bool OpenWith(StreamPair& p, uint32_t id, std::string bytes) {
  if (!p.a.OpenStream(id, p.now)) return false;
  Feed(p.a, id, &bytes, p.now);
  return true;
}

TEST(CoreStreamsTest, EveryStreamArrivesWholeWithItsEndsAndThenGoes) {
  StreamPair p;
  std::mt19937 rng(7);
  p.drop = [&](bool, auto) { return rng() % 10 == 0; };  // 10% each way
  constexpr uint32_t kStreams = 12;
  std::map<uint32_t, std::string> upLeft, downLeft, up, down, gotUp, gotDown;
  for (uint32_t id = 1; id <= kStreams; ++id) {
    ASSERT_TRUE(p.a.OpenStream(id, p.now));
    up[id] = upLeft[id] = Pattern(id, id * 5000 % 60001 + 1);
    down[id] = downLeft[id] = Pattern(id + 100, id * 7919 % 50001);  // one is empty
  }
  EXPECT_FALSE(p.a.OpenStream(3, p.now)) << "numbers are never reused";
  std::vector<uint32_t> opened;
  for (int round = 0; round < 4000; ++round) {
    for (uint32_t id = 1; id <= kStreams; ++id) {
      Feed(p.a, id, &upLeft[id], p.now);
      if (upLeft[id].empty()) p.a.End(id, p.now);
      if (p.b.HasStream(id)) {
        Feed(p.b, id, &downLeft[id], p.now);
        if (downLeft[id].empty()) p.b.End(id, p.now);
        gotUp[id] += Drain(p.b, id, p.now);
      }
      gotDown[id] += Drain(p.a, id, p.now);
    }
    for (uint32_t id : p.Opened()) opened.push_back(id);
    p.Step();
    bool done = true;
    for (uint32_t id = 1; id <= kStreams; ++id) {
      done = done && p.a.PeerEnded(id) && p.b.PeerEnded(id) &&
             p.a.WaitSnd(id) == 0 && p.b.WaitSnd(id) == 0;
    }
    if (done) break;
  }
  EXPECT_EQ(opened.size(), kStreams);
  for (uint32_t id = 1; id <= kStreams; ++id) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(gotUp[id] == up[id]) << gotUp[id].size() << " of " << up[id].size();
    EXPECT_TRUE(gotDown[id] == down[id]) << gotDown[id].size() << " of " << down[id].size();
    ASSERT_TRUE(p.a.PeerEnded(id) && p.b.PeerEnded(id));
    EXPECT_FALSE(p.a.Readable(id)) << "nothing after the end";
    p.a.Release(id, p.now);
    p.b.Release(id, p.now);
  }
  // Finished streams linger to acknowledge the peer's last retransmissions, then go; none was
  // reset on the way.
  p.Run(5000);
  EXPECT_EQ(p.a.StreamCount(), 0u);
  EXPECT_EQ(p.b.StreamCount(), 0u);
  ConnCore::StreamNews na, nb;
  p.a.TakeStreamNews(&na);
  p.b.TakeStreamNews(&nb);
  EXPECT_TRUE(na.reset.empty());
  EXPECT_TRUE(nb.reset.empty());
}

// Stream 1's datagrams are all lost for two seconds; stream 2's message goes through meanwhile,
// and stream 1 catches up once the path delivers again.
TEST(CoreStreamsTest, ALossOnOneStreamHoldsUpNoOther) {
  StreamPair p;
  for (uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(OpenWith(p, id, "hello"));
  }
  p.Run(100);
  ASSERT_EQ(p.Opened().size(), 2u);
  EXPECT_EQ(Drain(p.b, 1, p.now) + Drain(p.b, 2, p.now), "hellohello");

  bool blackout = true;
  p.drop = [&](bool fromA, std::span<const uint8_t> d) {
    const auto segs = ParseSegments(d);
    return blackout && fromA && !segs.empty() && segs[0].conv == 1;
  };
  std::string one = Pattern(1, 20000), two = "interactive";
  Feed(p.a, 1, &one, p.now);
  p.Run(20);
  Feed(p.a, 2, &two, p.now);
  p.Run(100);
  EXPECT_EQ(Drain(p.b, 2, p.now), "interactive");
  EXPECT_EQ(Drain(p.b, 1, p.now), "");
  p.Run(1900);
  blackout = false;
  p.Run(3000);
  EXPECT_TRUE(Drain(p.b, 1, p.now) == Pattern(1, 20000));
}

TEST(CoreStreamsTest, AResetReachesThePeerEvenWhenCopiesAreLost) {
  for (int lost : {0, 1, 2}) {
    SCOPED_TRACE(lost);
    StreamPair p;
    ASSERT_TRUE(OpenWith(p, 1, "hi"));
    p.Run(100);
    ASSERT_EQ(p.Opened().size(), 1u);
    int resetsSeen = 0;
    p.drop = [&](bool fromA, std::span<const uint8_t> d) {
      const auto segs = ParseSegments(d);
      return fromA && !segs.empty() && segs[0].cmd == KCP_CMD_RESET && resetsSeen++ < lost;
    };
    p.a.Reset(1, p.now);
    EXPECT_FALSE(p.a.HasStream(1));
    p.Run(1000);
    ConnCore::StreamNews n;
    p.b.TakeStreamNews(&n);
    EXPECT_EQ(n.reset, std::vector<uint32_t>{1});
    EXPECT_FALSE(p.b.HasStream(1));
    // Its owner learns what happened from any call, until it lets go; nothing is sent back.
    uint8_t buf[16];
    std::span<const uint8_t> one[1] = {std::span<const uint8_t>(buf, 1)};
    EXPECT_EQ(p.b.Read(1, buf, p.now).status, ConnCore::IoStatus::kReset);
    EXPECT_EQ(p.b.Write(1, one, p.now).status, ConnCore::IoStatus::kReset);
    EXPECT_TRUE(p.b.WasReset(1));
    EXPECT_EQ(p.b.StreamCount(), 1u);
    p.outB.Take();
    p.b.Release(1, p.now);
    p.b.Advance(p.now + 500);
    for (const PoolBuffer& d : p.outB.Take()) {
      for (const SegmentHeader& h : ParseSegments(d.Span())) EXPECT_NE(h.cmd, KCP_CMD_RESET);
    }
    EXPECT_EQ(p.b.StreamCount(), 0u);
    EXPECT_EQ(p.b.Read(1, buf, p.now).status, ConnCore::IoStatus::kClosed);
  }
}

// The acceptor resets the streams opened beyond its cap and counts them; a retransmitted first
// segment of a stream it has finished with does not open it again (it is answered with a reset),
// and a first segment overtaken by a later one still opens its stream.
TEST(CoreStreamsTest, TheCapAndTheNumberingHoldAgainstWhatThePeerSends) {
  StreamPair p(/*maxStreams=*/3);
  for (uint32_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE(OpenWith(p, id, "x"));
  }
  p.Run(200);
  EXPECT_EQ(p.Opened(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(p.b.StreamsRefused(), 2u);
  ConnCore::StreamNews n;
  p.a.TakeStreamNews(&n);
  EXPECT_EQ(n.reset, (std::vector<uint32_t>{4, 5}));

  // Stream 6's first datagram is held back and sent after its second.
  ASSERT_TRUE(p.a.OpenStream(6, p.now));
  p.b.Reset(1, p.now);
  p.Run(200);
  std::string first = "first", second = "second";
  Feed(p.a, 6, &first, p.now);
  std::vector<PoolBuffer> held = p.outA.Take();
  Feed(p.a, 6, &second, p.now);
  for (PoolBuffer& d : p.outA.Take()) p.b.Input(d.Span(), p.now);
  EXPECT_FALSE(p.b.HasStream(6));
  std::vector<uint8_t> replay(held.front().Span().begin(), held.front().Span().end());
  for (PoolBuffer& d : held) p.b.Input(d.Span(), p.now);
  p.Run(300);
  EXPECT_EQ(p.Opened(), std::vector<uint32_t>{6});
  EXPECT_EQ(Drain(p.b, 6, p.now), "firstsecond");

  // Finished and forgotten on both sides, then the old first datagram comes again.
  p.a.End(6, p.now);
  p.b.End(6, p.now);
  p.Run(300);
  Drain(p.b, 6, p.now);
  Drain(p.a, 6, p.now);
  p.a.Release(6, p.now);
  p.b.Release(6, p.now);
  p.Run(3000);
  ASSERT_FALSE(p.b.HasStream(6));
  p.outB.Take();
  p.b.Input(replay, p.now);
  EXPECT_TRUE(p.Opened().empty());
  EXPECT_FALSE(p.b.HasStream(6));
  const std::vector<PoolBuffer> answer = p.outB.Take();
  ASSERT_EQ(answer.size(), 1u);
  const auto segs = ParseSegments(answer[0].Span());
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, KCP_CMD_RESET);
  EXPECT_EQ(segs[0].conv, 6u);
}

// A stream the peer opens and resets within one receive batch is never news: its owner would
// otherwise hear of the reset first (of a stream it does not know) and then be handed a stream
// the core has already forgotten, which would wait for a request that never comes.
TEST(CoreStreamsTest, AStreamOpenedAndResetInOneBatchIsNeverHandedOut) {
  StreamPair p;
  for (uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(OpenWith(p, id, "request"));
  }
  p.a.Reset(1, p.now);
  for (PoolBuffer& d : p.outA.Take()) p.b.Input(d.Span(), p.now);
  ConnCore::StreamNews n;
  p.b.TakeStreamNews(&n);
  EXPECT_EQ(n.opened, std::vector<uint32_t>{2});
  EXPECT_EQ(n.changed, std::vector<uint32_t>{2});
  EXPECT_TRUE(n.reset.empty());
  EXPECT_FALSE(p.b.HasStream(1));
  EXPECT_EQ(p.b.StreamCount(), 1u);
  // A stream announced before its reset came is reported reset as before.
  p.a.Reset(2, p.now);
  p.Run(100);
  p.b.TakeStreamNews(&n);
  EXPECT_EQ(n.reset, std::vector<uint32_t>{2});
  p.b.Release(2, p.now);
  EXPECT_EQ(p.b.StreamCount(), 0u);
}

// Finished streams linger by their own retransmission timeouts: one let go later with a shorter
// timeout goes at its own time, not behind one with a longer timeout.
TEST(CoreStreamsTest, LingeringStreamsGoEachAtItsOwnTime) {
  StreamPair p;
  ASSERT_TRUE(p.a.OpenStream(1, p.now));
  ASSERT_TRUE(p.a.OpenStream(2, p.now));
  // Stream 1 crosses a slow path (its timeout grows to seconds), stream 2 a fast one.
  p.delay = [](bool, std::span<const uint8_t> d) {
    const auto segs = ParseSegments(d);
    return !segs.empty() && segs[0].conv == 1 ? 400u : 0u;
  };
  for (uint32_t id : {1u, 2u}) {
    std::string x = "x";
    Feed(p.a, id, &x, p.now);
    p.a.End(id, p.now);
  }
  for (int round = 0; round < 800; ++round) {
    for (uint32_t id : {1u, 2u}) {
      if (p.b.HasStream(id)) {
        Drain(p.b, id, p.now);
        p.b.End(id, p.now);
      }
      Drain(p.a, id, p.now);
    }
    p.Opened();
    p.Step();
  }
  for (uint32_t id : {1u, 2u}) {
    ASSERT_TRUE(p.a.PeerEnded(id) && p.a.WaitSnd(id) == 0) << id;
  }
  p.delay = [](bool, auto) { return 0u; };
  p.a.Release(1, p.now);
  p.a.Release(2, p.now);
  EXPECT_EQ(p.a.StreamCount(), 2u);
  // Stream 2 lingers the least (a second); stream 1 three of its timeouts, well beyond that.
  p.Run(1500);
  EXPECT_EQ(p.a.StreamCount(), 1u) << "the stream due first still lingers";
  p.Run(10000);
  EXPECT_EQ(p.a.StreamCount(), 0u);
}

// What the stats views show of an association is its streams' traffic, not the control
// conversation's (keepalives only): in flight while a bulk stream sends, and the segments it
// sent again over a lossy path, also once the stream is gone.
TEST(CoreStreamsTest, FiguresCountEveryStreamsSegments) {
  StreamPair p;
  std::mt19937 rng(11);
  p.drop = [&](bool fromA, auto) { return fromA && rng() % 10 == 0; };
  ASSERT_TRUE(p.a.OpenStream(1, p.now));
  std::string bulk = Pattern(1, 300000), got;
  uint32_t mostInFlight = 0;
  for (int round = 0; round < 4000 && got.size() < 300000; ++round) {
    Feed(p.a, 1, &bulk, p.now);
    mostInFlight = std::max(mostInFlight, p.a.Figures().inFlight);
    p.Opened();
    p.Step();
    got += Drain(p.b, 1, p.now);
  }
  ASSERT_TRUE(got == Pattern(1, 300000));
  EXPECT_GT(mostInFlight, 10u);
  const uint64_t resent = p.a.Figures().retransmits;
  EXPECT_GT(resent, 0u);
  p.a.Reset(1, p.now);
  EXPECT_EQ(p.a.Figures().retransmits, resent);
  EXPECT_EQ(p.a.Figures().inFlight, 0u);
}

// Ten thousand streams that have exchanged a byte each and gone quiet: nothing is due but the
// one keepalive of the association, which is one datagram for all of them.
TEST(CoreStreamsTest, IdleStreamsCostNoWakeUps) {
  StreamPair p;
  constexpr uint32_t kStreams = 10000;
  for (uint32_t id = 1; id <= kStreams; ++id) {
    ASSERT_TRUE(OpenWith(p, id, "b"));
  }
  p.Run(200);
  EXPECT_EQ(p.Opened().size(), kStreams);
  for (uint32_t id = 1; id <= kStreams; ++id) ASSERT_EQ(Drain(p.b, id, p.now), "b");
  p.Run(200);
  p.a.SetKeepalive(10000);
  p.outA.Take();
  EXPECT_GT(p.a.Delay(p.now), 9000u);
  EXPECT_EQ(p.b.Delay(p.now), ConnCore::kIdle);
  p.now += p.a.Delay(p.now);
  p.a.Advance(p.now);
  EXPECT_EQ(p.outA.size(), 1u);
}

// A probe opens the association by itself, gets acknowledged and timed across a slow link and a
// lost copy, and leaves nothing behind: no stream, nothing to read, and however many follow,
// never a full receive window on the acceptor (which never reads its control conversation).
TEST(CoreStreamsTest, AProbeIsTimedAndAnsweredAndLeavesNothingBehind) {
  StreamPair p;
  p.delay = [](bool, auto) { return 40u; };
  bool lostOne = false;
  p.drop = [&lostOne](bool fromA, auto) { return fromA && !std::exchange(lostOne, true); };
  ASSERT_TRUE(p.a.SendProbe(p.now));
  EXPECT_FALSE(p.a.ProbeAnswered());
  EXPECT_FALSE(p.a.SendProbe(p.now)) << "one probe at a time";
  p.Run(1000);
  ASSERT_TRUE(p.a.ProbeAnswered()) << "the lost copy was sent again";
  EXPECT_TRUE(p.b.HeardPeer());
  EXPECT_GE(p.a.PathSrtt(), 60);
  EXPECT_LE(p.a.PathSrtt(), 200);
  // Far more probes than the acceptor's receive window holds.
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(p.a.SendProbe(p.now)) << "probe " << i << " was refused";
    for (int step = 0; step < 40 && !p.a.ProbeAnswered(); ++step) p.Step();
    ASSERT_TRUE(p.a.ProbeAnswered()) << "probe " << i << " went unanswered";
  }
  EXPECT_TRUE(p.Opened().empty());
  EXPECT_FALSE(p.b.Readable(ConnCore::kOwn));
  EXPECT_EQ(p.b.kcp().PeekSize(), -1);
  // A dialer's stream still opens on the probed association.
  ASSERT_TRUE(OpenWith(p, 1, "after the probes"));
  p.Run(500);
  EXPECT_EQ(Drain(p.b, 1, p.now), "after the probes");
}

// A new stream on an association whose peer has been heard sends its first flight up to the
// peer's advertised window, not the engine's default of 32 segments: a round trip sooner for
// anything larger.
TEST(CoreStreamsTest, ANewStreamsFirstFlightFillsThePeersKnownWindow) {
  StreamPair p;
  p.delay = [](bool, auto) { return 40u; };
  ASSERT_TRUE(p.a.SendProbe(p.now));
  p.Run(200);
  ASSERT_TRUE(p.a.ProbeAnswered());
  ASSERT_TRUE(OpenWith(p, 1, Pattern(1, 200000)));
  size_t firstFlight = p.outA.Take().size();
  for (int step = 0; step < 10; ++step) {  // 50 ms: before the first acknowledgement is back
    p.now += 5;
    p.a.Advance(p.now);
    firstFlight += p.outA.Take().size();
  }
  EXPECT_GT(firstFlight, 40u);
}

// A probe that is never answered is resent until the engine marks the link dead, as data would.
TEST(CoreStreamsTest, AnUnansweredProbeMarksTheLinkDead) {
  StreamPair p;
  p.drop = [](bool, auto) { return true; };
  ASSERT_TRUE(p.a.SendProbe(p.now));
  for (int i = 0; i < 20000 && !p.a.Dead(); ++i) p.Step();
  EXPECT_TRUE(p.a.Dead());
  EXPECT_FALSE(p.a.ProbeAnswered());
}

}  // namespace
}  // namespace vantrel
