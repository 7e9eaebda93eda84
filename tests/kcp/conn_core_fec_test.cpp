// Sending redundancy on a live connection core: layout changes wait for the group boundary and
// restart the numbering where a peer's period detector finds the new layout first; turning FEC
// off sends plain datagrams; what cannot be done is refused; adaptive mode completes a group the
// traffic left open. The peer in every test is a core without FEC configuration, which decodes
// whatever it gets by learning the layout from the traffic.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "kcp/conn_core.h"
#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {

constexpr uint32_t kConv = 0x5A5A0202;
constexpr uint32_t kT0 = 0xFFFFFF00u;  // the clock wraps a quarter of a second in

struct End {
  End(BufferPool& pool, CoreOptions opts) : writer(pool), core(std::move(opts), writer, pool, *snmp) {}
  std::unique_ptr<Snmp> snmp = newSnmp();
  DatagramQueue writer;
  ConnCore core;
};

CoreOptions Opts(FecLayout l = {}, std::shared_ptr<BlockCrypt> block = nullptr) {
  CoreOptions o;
  o.conv = kConv;
  o.dataShards = l.data;
  o.parityShards = l.parity;
  o.block = std::move(block);
  return o;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

size_t WriteAll(ConnCore& c, std::span<const uint8_t> bytes, uint32_t now) {
  std::span<const uint8_t> one[1] = {bytes};
  return c.Write(ConnCore::kOwn, one, now).bytes;
}

std::vector<uint8_t> ReadAll(ConnCore& c, uint32_t now) {
  std::vector<uint8_t> got, buf(65536);
  for (size_t n; (n = c.Read(ConnCore::kOwn, buf, now).bytes) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  return got;
}

// One datagram as it left, FEC framing read (after unsealing, when sealed).
struct Sent {
  bool framed = false;
  uint16_t kind = 0;
  uint32_t seq = 0;
  std::vector<SegmentHeader> segs;  // of a data datagram, framed or plain
};

Sent Read(std::span<const uint8_t> d) {
  Sent s;
  const uint16_t kind = ikcp_read16u(d.data() + 4);
  if (kind == fecKindData || kind == fecKindParity) {
    s.framed = true;
    s.kind = kind;
    s.seq = ikcp_read32u(d.data());
    if (kind == fecKindData) {
      EXPECT_EQ(ikcp_read16u(d.data() + 6), d.size() - fecHeaderLen) << "size field";
      d = d.subspan(fecFullHeaderLen);
    } else {
      return s;
    }
  }
  bool torn = true;
  s.segs = ParseSegments(d, &torn);
  EXPECT_FALSE(torn);
  return s;
}

struct ChangeCase {
  const char* name;
  FecLayout made;    // at construction
  FecLayout first;   // set with SetFec before any data ({0, 0}: none)
  int groupsBefore;  // whole groups of `first` (or `made`) sent before the change
  int extraBefore;   // then this many data datagrams of the next group
  FecLayout to;
  uint32_t firstNewSeq;  // the new layout's first number: the next multiple of lcm(n, 258)
  bool sealed;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class LayoutChange : public testing::TestWithParam<ChangeCase> {
 protected:
  void TearDown() override { EXPECT_EQ(pool_.Outstanding(), 0u) << "pool buffers leaked"; }
  BufferPool pool_;
};

// The old layout's open group is completed by the traffic (its parity included) before the new
// layout's first data datagram; the new numbering starts at a multiple of both the group size and
// the peer detector's 258 samples; a plain peer reads every byte.
TEST_P(LayoutChange, WaitsForTheGroupBoundary) {
  const ChangeCase& c = GetParam();
  auto cipher = c.sealed ? std::make_shared<ToyCipher>(0x42) : nullptr;
  End a(pool_, Opts(c.made, cipher)), b(pool_, Opts({}, cipher));
  a.core.SetNoDelay({.nc = 1});  // each write leaves at once
  if (c.first.On()) {
    ASSERT_TRUE(a.core.SetFec(c.first.data, c.first.parity));
  }
  const FecLayout old = a.core.GetFecLayout();
  const uint32_t seal = c.sealed ? sealHeaderLen : 0;
  ASSERT_EQ(a.core.kcp().mss, 1400u - KCP_HEADER_LEN - seal - (old.On() ? fecFullHeaderLen : 0));

  // Every datagram goes to b as it leaves (b's acknowledgements keep a's window open) and is
  // kept, as it was on the wire, for the checks below.
  std::vector<std::vector<uint8_t>> wire;
  std::vector<uint8_t> sent, got;
  uint32_t now = kT0;
  b.core.SetACKNoDelay(true);
  auto writeOne = [&] {
    const std::vector<uint8_t> seg = Pattern(a.core.kcp().mss, static_cast<uint8_t>(sent.size()));
    ASSERT_EQ(WriteAll(a.core, seg, now), seg.size());
    sent.insert(sent.end(), seg.begin(), seg.end());
    for (PoolBuffer& d : a.writer.Take()) {
      wire.emplace_back(d.data(), d.data() + d.size());
      b.core.Input(d.Span(), now);
    }
    b.core.Advance(now);  // the acknowledgements owed
    for (PoolBuffer& d : b.writer.Take()) a.core.Input(d.Span(), now);
    const std::vector<uint8_t> in = ReadAll(b.core, now);
    got.insert(got.end(), in.begin(), in.end());
  };
  for (int i = 0; i < c.groupsBefore * old.data + c.extraBefore; ++i) writeOne();

  ASSERT_TRUE(a.core.SetFec(c.to.data, c.to.parity));
  const int rest = old.On() && c.extraBefore > 0 ? old.data - c.extraBefore : 0;
  EXPECT_EQ(a.core.GetFecLayout(), rest == 0 ? c.to : old)
      << "switched at once between groups, else at the end of the open group";
  const uint32_t mss = a.core.kcp().mss;
  EXPECT_EQ(mss, 1400u - KCP_HEADER_LEN - seal - fecFullHeaderLen) << "the FEC bytes reserved";
  const int newData = 2 * std::max(c.to.data, 1);
  for (int i = 0; i < rest + newData; ++i) writeOne();
  EXPECT_EQ(a.core.GetFecLayout(), c.to);

  // What left after the change was asked for.
  const size_t before =
      static_cast<size_t>(c.groupsBefore * (old.data + old.parity) + c.extraBefore);
  std::vector<Sent> after;
  for (size_t i = 0; i < wire.size(); ++i) {
    std::vector<uint8_t>& d = wire[i];
    if (c.sealed) {
      std::unique_ptr<Snmp> scratch = newSnmp();
      ASSERT_TRUE(UnsealPacket(d, *cipher, *scratch));
      d.erase(d.begin(), d.begin() + sealHeaderLen);
    }
    if (i >= before) after.push_back(Read(d));
  }
  ASSERT_EQ(after.size(), static_cast<size_t>(rest + (rest ? old.parity : 0)) +
                              (c.to.On() ? 2 * (c.to.data + c.to.parity) : newData));
  size_t i = 0;
  const uint32_t oldNext = static_cast<uint32_t>(before);
  for (; i < static_cast<size_t>(rest + (rest ? old.parity : 0)); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(after[i].framed);
    EXPECT_EQ(after[i].seq, oldNext + i) << "the old group completes in its own numbering";
    EXPECT_EQ(after[i].kind, i < static_cast<size_t>(rest) ? fecKindData : fecKindParity);
  }
  const int n = c.to.data + c.to.parity;
  for (size_t k = 0; i < after.size(); ++i, ++k) {
    SCOPED_TRACE(i);
    if (!c.to.On()) {
      EXPECT_FALSE(after[i].framed) << "no FEC: plain datagrams, without the reserved bytes";
      ASSERT_EQ(after[i].segs.size(), 1u);
      EXPECT_EQ(after[i].segs[0].len, mss);
      continue;
    }
    EXPECT_TRUE(after[i].framed);
    EXPECT_EQ(after[i].seq, c.firstNewSeq + k);
    EXPECT_EQ(after[i].kind, static_cast<int>(k % n) < c.to.data ? fecKindData : fecKindParity);
  }

  EXPECT_EQ(got, sent);
  EXPECT_EQ(b.snmp->KCPInErrors.load(), 0u);
}

// The first new number is the next multiple of lcm(new group, previous group, 258):
// lcm(3, 5, 258) = 1290, lcm(6, 13, 258) = 3354, lcm(10, 5, 258) = 1290, lcm(13, 3, 258) = 3354,
// lcm(3, 258) = 258 with no previous layout.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutChange,
    testing::Values(ChangeCase{"MidGroup3x2To2x1", {3, 2}, {}, 0, 1, {2, 1}, 1290, false},
                    ChangeCase{"AtBoundary10x3To4x2", {10, 3}, {}, 1, 0, {4, 2}, 3354, false},
                    ChangeCase{"AfterManyGroups3x2To5x5", {}, {3, 2}, 60, 2, {5, 5}, 1290, false},
                    ChangeCase{"AfterManyGroups3x2To2x1", {}, {3, 2}, 60, 0, {2, 1}, 1290, true},
                    ChangeCase{"FromNoneTo2x1", {}, {}, 0, 5, {2, 1}, 0, false},
                    ChangeCase{"MidGroupToNone", {3, 2}, {}, 2, 2, {}, 0, false},
                    ChangeCase{"SealedToNone", {}, {2, 1}, 3, 1, {}, 0, true},
                    ChangeCase{"SealedMidGroup2x1To10x3", {2, 1}, {}, 1, 1, {10, 3}, 3354, true}),
    [](const auto& info) { return std::string(info.param.name); });

class CoreFecTest : public testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(pool_.Outstanding(), 0u) << "pool buffers leaked"; }
  BufferPool pool_;
};

TEST_F(CoreFecTest, RefusesWhatItCannotDo) {
  End a(pool_, Opts());
  const struct { int d, p; } refused[] = {{0, 1}, {1, 0}, {-1, 2}, {2, -1}, {200, 100}};
  for (const auto& r : refused) {
    EXPECT_FALSE(a.core.SetFec(r.d, r.p)) << r.d << "+" << r.p;
  }
  EXPECT_EQ(a.core.headerSize(), 0) << "nothing reserved for a refused layout";
  EXPECT_TRUE(a.core.SetFec(0, 0)) << "no FEC asked of a core without it";
  EXPECT_EQ(a.core.headerSize(), 0);

  // Segments already cut to the full payload size would not fit behind an FEC header.
  a.core.SetNoDelay({.nc = 1});
  const uint32_t mss = a.core.kcp().mss;
  ASSERT_EQ(WriteAll(a.core, Pattern(3 * mss, 1), kT0), 3 * mss);
  EXPECT_FALSE(a.core.SetFec(3, 2));
  EXPECT_FALSE(a.core.SetAdaptiveFec(true));
  EXPECT_EQ(a.core.headerSize(), 0);
  EXPECT_EQ(a.core.kcp().mss, mss);
  EXPECT_EQ(a.core.GetFecLayout(), FecLayout{});

  // Once they are acknowledged, the room can be made.
  End b(pool_, Opts());
  for (PoolBuffer& d : a.writer.Take()) b.core.Input(d.Span(), kT0 + 1);
  b.core.Advance(kT0 + 100);
  for (PoolBuffer& d : b.writer.Take()) a.core.Input(d.Span(), kT0 + 101);
  ASSERT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
  EXPECT_TRUE(a.core.SetFec(3, 2));
  EXPECT_EQ(a.core.headerSize(), fecFullHeaderLen);
  EXPECT_EQ(a.core.kcp().mss, mss - fecFullHeaderLen);
  EXPECT_EQ(a.core.GetFecLayout(), (FecLayout{3, 2}));
  EXPECT_EQ(ReadAll(b.core, kT0 + 101), Pattern(3 * mss, 1));
}

// Adaptive mode with a loss the policy measures and messages that come close enough together to
// fill groups of several (one every millisecond, 2 ms each way): when the messages stop, the open
// group is completed with window tells within the fill budget, its parity leaves, and the peer's
// engine takes the tells without complaint. Acknowledgements never carry framing.
TEST_F(CoreFecTest, AdaptiveCompletesAGroupTheTrafficLeftOpen) {
  End a(pool_, Opts()), b(pool_, Opts());
  for (End* e : {&a, &b}) {
    e->core.SetStreamMode(true);
    e->core.SetNoDelay({.nodelay = 1, .interval = 10, .resend = 2, .nc = 1});
    e->core.SetACKNoDelay(true);
    e->core.SetWindowSize(256, 256);
  }
  ASSERT_TRUE(a.core.SetAdaptiveFec(true));
  std::vector<uint8_t> sent, got;
  const uint32_t start = kT0;
  const uint32_t writeFor = 8000, period = 1, delay = 2;  // ms
  uint32_t lastPush = 0, lastParity = 0, fillers = 0, framedControl = 0, dataDatagrams = 0;
  bool layoutOpenAtEnd = false;
  std::string chose;
  uint32_t budget = 0;
  // In flight, by the time they arrive; deterministic loss: every 40th datagram a sends with data
  // in it (2.5%).
  std::vector<std::pair<uint32_t, PoolBuffer>> toB, toA;
  auto arrive = [](std::vector<std::pair<uint32_t, PoolBuffer>>& q, uint32_t t, ConnCore& c,
                   uint32_t now) {
    size_t n = 0;
    while (n < q.size() && q[n].first <= t) {
      c.Input(q[n].second.Span(), now);
      ++n;
    }
    q.erase(q.begin(), q.begin() + static_cast<ptrdiff_t>(n));
  };
  for (uint32_t t = 0; t < writeFor + 5000; ++t) {
    const uint32_t now = start + t;
    if (t < writeFor && t % period == 0) {
      const std::vector<uint8_t> m = Pattern(100, static_cast<uint8_t>(t / period));
      ASSERT_EQ(WriteAll(a.core, m, now), m.size());
      sent.insert(sent.end(), m.begin(), m.end());
    }
    if (t == writeFor) {
      const FecPolicy* p = a.core.GetFecPolicy();
      ASSERT_NE(p, nullptr);
      layoutOpenAtEnd = p->GetStatus().layout.data > 1;
      chose = std::to_string(p->GetStatus().layout.data) + "+" +
              std::to_string(p->GetStatus().layout.parity) + " for loss " +
              std::to_string(p->GetStatus().loss) + ", groups of up to " +
              std::to_string(p->GetStatus().groupData);
      budget = p->GetStatus().fillBudgetMs;
    }
    arrive(toB, t, b.core, now);
    arrive(toA, t, a.core, now);
    if (a.core.Delay(now) == 0) a.core.Advance(now);
    if (b.core.Delay(now) == 0) b.core.Advance(now);
    for (PoolBuffer& d : a.writer.Take()) {
      Sent s = Read(d.Span());
      bool push = false, tellOnly = !s.segs.empty();
      for (const SegmentHeader& w : s.segs) {
        push |= w.cmd == KCP_CMD_PUSH;
        tellOnly &= w.cmd == KCP_CMD_WND_TELL;
      }
      if (s.kind == fecKindParity) lastParity = t;
      if (push) {
        lastPush = t;
        if (++dataDatagrams % 40 == 0) continue;  // lost
      }
      if (s.framed && s.kind == fecKindData && tellOnly) ++fillers;
      if (s.framed && s.kind == fecKindData && !push && !tellOnly) ++framedControl;
      toB.emplace_back(t + delay, std::move(d));
    }
    for (PoolBuffer& d : b.writer.Take()) toA.emplace_back(t + delay, std::move(d));
    std::vector<uint8_t> in = ReadAll(b.core, now);
    got.insert(got.end(), in.begin(), in.end());
  }
  EXPECT_EQ(got, sent);
  ASSERT_TRUE(layoutOpenAtEnd) << "nothing left to complete: the policy chose " << chose;
  EXPECT_GT(fillers, 0u);
  EXPECT_EQ(framedControl, 0u) << "only data and fillers are framed";
  EXPECT_GE(lastParity, lastPush);
  EXPECT_LE(lastParity - lastPush, budget + a.core.kcp().interval)
      << "the last group's parity left within the fill budget (checked on the next beat)";
  EXPECT_EQ(a.core.Delay(start + writeFor + 5000), ConnCore::kIdle);
  EXPECT_EQ(b.snmp->KCPInErrors.load(), 0u);
  EXPECT_GT(b.snmp->FECRecovered.load(), 0u);
  EXPECT_EQ(b.core.PeerFecLayout(), a.core.GetFecLayout());
}

}  // namespace
}  // namespace vantrel
