#include "kcp/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/clock.h"
#include "kcp/snmp.h"
#include "tests/kcp/rs_reference.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

uint32_t SeqOf(const Bytes& d, size_t off = 0) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | static_cast<uint32_t>(d[off + 3]) << 24;
}
uint16_t U16(const Bytes& d, size_t off) { return static_cast<uint16_t>(d[off] | d[off + 1] << 8); }

// A datagram as the output path hands it over: `offset` free bytes, 8 reserved, then payload.
Bytes Outgoing(size_t len, uint32_t seed, size_t offset = 0) {
  Bytes b(len, 0xEE);
  std::mt19937 rng(seed);
  for (size_t i = offset + fecFullHeaderLen; i < len; ++i) b[i] = static_cast<uint8_t>(rng());
  return b;
}

// Everything a sender puts on the wire, indexed by sequence number (numbering starts at 0).
struct Wire {
  std::vector<Bytes> dgrams;
  std::vector<int> groupShardLen;  // per group: the common shard length
};

Wire Send(int k, int m, const std::vector<size_t>& lens, uint32_t seed) {
  auto enc = newFECEncoder(k, m, 0);
  Wire w;
  for (size_t i = 0; i < lens.size(); ++i) {
    Bytes b = Outgoing(lens[i], seed + static_cast<uint32_t>(i));
    const auto& parity = enc->encode(b);
    w.dgrams.push_back(b);
    for (auto p : parity) w.dgrams.emplace_back(p.begin(), p.end());
    if (!parity.empty()) w.groupShardLen.push_back(static_cast<int>(parity[0].size()) - 6);
  }
  return w;
}

// The shard a decoder must rebuild for data datagram `seq`: bytes 6.., zero-padded.
Bytes ExpectedShard(const Wire& w, uint32_t seq, int n) {
  Bytes s(w.dgrams[seq].begin() + fecHeaderLen, w.dgrams[seq].end());
  s.resize(w.groupShardLen[seq / n], 0);
  return s;
}

// `now` only matters to the age limit; the tests that do not look at it run at time 0.
std::vector<Bytes> Feed(fecDecoder& d, const Bytes& dg, uint32_t now = 0) {
  std::vector<PoolBuffer> out;
  d.decode(dg, now, &out);
  std::vector<Bytes> r;
  for (auto& b : out) r.emplace_back(b.data(), b.data() + b.size());
  return r;
}

// Every test must give back every pool buffer it took.
class FecTest : public testing::Test {
 protected:
  void SetUp() override { outstanding_ = txBufferPool().Outstanding(); }
  void TearDown() override {
    EXPECT_EQ(txBufferPool().Outstanding(), outstanding_) << "pool buffers leaked";
  }
  size_t outstanding_ = 0;
};

// ---- encoder ----

TEST_F(FecTest, EncoderCreation) {
  struct Case {
    int k, m, offset;
    bool ok;
    uint32_t paws;
  } cases[] = {
      {0, 3, 0, false, 0},           {3, 0, 0, false, 0},
      {-2, 3, 0, false, 0},          {200, 57, 0, false, 0},
      {10, 3, -1, false, 0},         {10, 3, 1493, false, 0},
      {1, 1, 0, true, 4294967294u},  {2, 1, 0, true, 4294967295u},
      {5, 5, 0, true, 4294967290u},  {10, 3, 20, true, 4294967287u},
      {15, 5, 0, true, 4294967280u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m << " @" << c.offset);
    auto e = newFECEncoder(c.k, c.m, c.offset);
    ASSERT_EQ(e != nullptr, c.ok);
    if (e) {
      EXPECT_EQ(e->paws(), c.paws);
    }
  }
}

TEST_F(FecTest, EncoderStampsHeaderInPlace) {
  struct Case {
    size_t offset, len;
    Bytes header;  // bytes offset .. offset+7 after the first encode
  } cases[] = {
      {0, 50, {0, 0, 0, 0, 0xF1, 0x00, 44, 0}},
      {20, 120, {0, 0, 0, 0, 0xF1, 0x00, 94, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto e = newFECEncoder(3, 2, static_cast<int>(c.offset));
    Bytes b = Outgoing(c.len, 7, c.offset), before = b;
    EXPECT_TRUE(e->encode(b).empty());
    ASSERT_EQ(b.size(), c.len);
    EXPECT_EQ(Bytes(b.begin() + c.offset, b.begin() + c.offset + 8), c.header);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.offset),
              Bytes(before.begin(), before.begin() + c.offset))
        << "sealing space untouched";
    EXPECT_EQ(Bytes(b.begin() + c.offset + 8, b.end()),
              Bytes(before.begin() + c.offset + 8, before.end()));
  }
}

TEST_F(FecTest, EncoderRefusesDatagramsOutsideItsBounds) {
  auto e = newFECEncoder(3, 2, 20);
  for (size_t len : {size_t(0), size_t(27), datagramLimit + 1}) {
    Bytes b(len, 0xAB);
    EXPECT_TRUE(e->encode(b).empty());
    EXPECT_EQ(b, Bytes(len, 0xAB)) << len;
  }
  Bytes ok = Outgoing(28, 1, 20);
  e->encode(ok);
  EXPECT_EQ(SeqOf(ok, 20), 0u) << "refused calls used no sequence number";
}

// 3+2 with 100, 300, 200 bytes: two 300-byte parities numbered 3 and 4, whose shards are the
// reference coder's parity over the zero-padded data shards. The next group continues at 5.
TEST_F(FecTest, EncoderGroupParityAndNumbering) {
  for (size_t offset : {size_t(0), size_t(20)}) {
    SCOPED_TRACE(offset);
    auto e = newFECEncoder(3, 2, static_cast<int>(offset));
    const size_t po = offset + fecHeaderLen;
    std::vector<Bytes> data;
    std::vector<std::vector<Bytes>> parities;
    for (size_t len : {100, 300, 200, 60, 60, 60}) {
      data.push_back(Outgoing(len + offset, static_cast<uint32_t>(len), offset));
      const auto& p = e->encode(data.back());
      parities.emplace_back();
      for (auto v : p) parities.back().emplace_back(v.begin(), v.end());
    }
    EXPECT_TRUE(parities[0].empty());
    EXPECT_TRUE(parities[1].empty());
    ASSERT_EQ(parities[2].size(), 2u);
    rsref::Shards shards;
    for (int i = 0; i < 3; ++i) {
      shards.emplace_back(data[i].begin() + po, data[i].end());
      shards.back().resize(300 + offset - po, 0);
    }
    rsref::Shards ref = rsref::Encode(rsref::EncodeMatrix(3, 2), shards);
    for (int i = 0; i < 2; ++i) {
      const Bytes& p = parities[2][i];
      ASSERT_EQ(p.size(), 300 + offset);
      EXPECT_EQ(SeqOf(p, offset), 3u + i);
      EXPECT_EQ(U16(p, offset + 4), fecKindParity);
      EXPECT_EQ(Bytes(p.begin() + po, p.end()), ref[i]) << "parity " << i;
    }
    for (int i = 3; i < 6; ++i) EXPECT_EQ(SeqOf(data[i], offset), 2u + i);
    ASSERT_EQ(parities[5].size(), 2u);
    EXPECT_EQ(SeqOf(parities[5][0], offset), 8u);
    EXPECT_EQ(parities[5][0].size(), 60 + offset);
  }
}

TEST_F(FecTest, EncoderWrapsRightAfterAGroupsLastParity) {
  auto e = newFECEncoder(10, 3, 0);
  e->SkipTo(4294967274u);  // the last whole group below paws (4294967287)
  std::vector<uint32_t> seqs;
  for (int i = 0; i < 11; ++i) {
    Bytes b = Outgoing(40, i);
    const auto& p = e->encode(b);
    seqs.push_back(SeqOf(b));
    for (auto v : p) seqs.push_back(SeqOf(Bytes(v.begin(), v.end())));
  }
  std::vector<uint32_t> want;
  for (uint32_t s = 4294967274u; s <= 4294967286u; ++s) want.push_back(s);
  want.push_back(0);
  EXPECT_EQ(seqs, want);
}

// ---- decoder ----

struct DecodeCase {
  const char* name;
  std::vector<uint32_t> arrivals;       // sequence numbers of a 3+2 sender, in arrival order
  std::vector<uint32_t> rebuiltOnLast;  // data rebuilt by the last arrival, in order
  size_t bufferedAfter;
};

class DecodeTable : public FecTest, public testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTable, Rebuilds) {
  const DecodeCase& c = GetParam();
  Wire w = Send(3, 2, {100, 300, 200, 50, 51, 52}, 99);
  auto d = newFECDecoder(3, 2);
  std::vector<Bytes> got;
  for (size_t i = 0; i < c.arrivals.size(); ++i) {
    got = Feed(*d, w.dgrams[c.arrivals[i]]);
    if (i + 1 < c.arrivals.size()) {
      EXPECT_TRUE(got.empty()) << "arrival " << i;
    }
  }
  ASSERT_EQ(got.size(), c.rebuiltOnLast.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], ExpectedShard(w, c.rebuiltOnLast[i], 5)) << "shard " << i;
  }
  EXPECT_EQ(d->Buffered(), c.bufferedAfter);
  d->release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeTable,
    testing::Values(DecodeCase{"all_data", {0, 1, 2}, {}, 0},
                    DecodeCase{"one_lost", {0, 2, 3}, {1}, 0},
                    DecodeCase{"two_lost_parity_first", {3, 4, 0}, {1, 2}, 0},
                    DecodeCase{"out_of_order", {2, 4, 0}, {1}, 0},
                    DecodeCase{"duplicate_stored_once", {0, 0}, {}, 1},
                    DecodeCase{"too_few", {0, 3, 7}, {}, 3},
                    // The second group's lost data comes back even with the first still open.
                    DecodeCase{"second_group", {0, 5, 6, 8}, {7}, 1}),
    [](const testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// Members that arrive after their group is done with (every data datagram arrived, or the lost
// ones were rebuilt) are dropped, not buffered. Buffered, they would form a group of their own:
// with one data shard per group, a late parity datagram "rebuilds" data that already arrived,
// and the engine acknowledges it a second time.
TEST_F(FecTest, LateMembersOfAFinishedGroupAreDropped) {
  struct Case {
    const char* name;
    int k, m;
    std::vector<uint32_t> arrivals;
    size_t rebuilt;  // over all arrivals
  } cases[] = {
      {"1+1 parity after its data", 1, 1, {0, 1, 2, 3}, 0},
      {"3+2 parity after all data", 3, 2, {0, 1, 2, 3, 4}, 0},
      {"3+2 data after its rebuild", 3, 2, {0, 2, 3, 1, 4}, 1},
      {"1+2 second parity after a rebuild", 1, 2, {1, 2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Send(c.k, c.m, {100, 120, 90}, 7);
    auto d = newFECDecoder(c.k, c.m);
    size_t rebuilt = 0;
    for (uint32_t s : c.arrivals) rebuilt += Feed(*d, w.dgrams[s]).size();
    EXPECT_EQ(rebuilt, c.rebuilt);
    EXPECT_EQ(d->Buffered(), 0u);
    d->release();
  }
}

// A rebuilt shard's size field tells where the payload ends inside the common shard length.
TEST_F(FecTest, RebuiltShardCarriesItsOwnSize) {
  Wire w = Send(3, 2, {100, 300, 200}, 5);
  auto d = newFECDecoder(3, 2);
  Feed(*d, w.dgrams[1]);
  Feed(*d, w.dgrams[2]);
  auto got = Feed(*d, w.dgrams[3]);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 300u - 6);
  EXPECT_EQ(U16(got[0], 0), 100 - 6);
  EXPECT_EQ(Bytes(got[0].begin(), got[0].begin() + 94),
            Bytes(w.dgrams[0].begin() + 6, w.dgrams[0].end()));
}

Bytes Framed(uint32_t seq, uint16_t kind, size_t len = 40) {
  Bytes b(len, 0x11);
  b[0] = seq & 0xFF;
  b[1] = (seq >> 8) & 0xFF;
  b[2] = (seq >> 16) & 0xFF;
  b[3] = seq >> 24;
  b[4] = kind & 0xFF;
  b[5] = kind >> 8;
  return b;
}

TEST_F(FecTest, BuffersInWrapAroundOrder) {
  auto d = newFECDecoder(10, 3);
  Feed(*d, Framed(4294967290u, fecKindData));  // position 3 of the last group before paws
  Feed(*d, Framed(0, fecKindData));
  Feed(*d, Framed(4294967288u, fecKindData));
  ASSERT_EQ(d->Buffered(), 3u);
  EXPECT_EQ(d->BufferedSeq(0), 4294967288u);
  EXPECT_EQ(d->BufferedSeq(1), 4294967290u);
  EXPECT_EQ(d->BufferedSeq(2), 0u);
  d->release();
  EXPECT_EQ(d->Buffered(), 0u);
}

TEST_F(FecTest, IgnoresMalformedDatagrams) {
  auto d = newFECDecoder(3, 2);
  struct Case {
    const char* what;
    Bytes dg;
  } cases[] = {
      {"empty", {}},
      {"short of the size field", Framed(0, fecKindData, 7)},
      {"longer than a datagram", Framed(0, fecKindData, datagramLimit + 1)},
      {"unknown kind", Framed(0, 0x0081)},
      {"kind high byte", Framed(0, 0x01F1)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Feed(*d, c.dg).empty()) << c.what;
    EXPECT_EQ(d->Buffered(), 0u) << c.what;
  }
}

// Members of unequal length (a lying peer) are padded to the longest and still decode safely.
TEST_F(FecTest, UnequalMembersStayInBounds) {
  auto d = newFECDecoder(3, 2);
  Feed(*d, Framed(0, fecKindData, 8));
  Feed(*d, Framed(3, fecKindParity, datagramLimit));
  auto got = Feed(*d, Framed(4, fecKindParity, 9));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), datagramLimit - 6);
  EXPECT_EQ(d->Buffered(), 0u);
}

// A member whose kind contradicts its slot means the group is not one of the sender's: it is
// dropped without a rebuild.
TEST_F(FecTest, MisfitGroupRebuildsNothing) {
  auto d = newFECDecoder(3, 2);
  EXPECT_TRUE(Feed(*d, Framed(0, fecKindData)).empty());
  EXPECT_TRUE(Feed(*d, Framed(1, fecKindParity)).empty());  // parity in a data slot
  EXPECT_TRUE(Feed(*d, Framed(3, fecKindParity)).empty());
  EXPECT_EQ(d->Buffered(), 0u) << "the group is still removed";
  EXPECT_EQ(d->dataShards(), 3);
}

TEST_F(FecTest, EvictsOldestBeyondLimit) {
  struct Case {
    uint16_t oldestKind;
    uint64_t counted;
  } cases[] = {{fecKindData, 1}, {fecKindParity, 0}};
  for (const Case& c : cases) {
    auto d = newFECDecoder(3, 2);
    ASSERT_EQ(d->rxlimit(), 15u);
    // One member per group never completes anything; the oldest is at position 0 or 3.
    Feed(*d, Framed(0 + (c.oldestKind == fecKindParity ? 3 : 0), c.oldestKind));
    for (uint32_t g = 1; g < 15; ++g) Feed(*d, Framed(g * 5, fecKindData));
    ASSERT_EQ(d->Buffered(), 15u);
    uint64_t before = sharedSnmp().FECShortShards.load();
    Feed(*d, Framed(15 * 5, fecKindData));
    EXPECT_EQ(sharedSnmp().FECShortShards.load() - before, c.counted);
    EXPECT_EQ(d->Buffered(), 15u);
    EXPECT_EQ(d->BufferedSeq(0), 5u);
    d->release();
  }
}

TEST_F(FecTest, ExpiresAfterSixtySeconds) {
  auto d = newFECDecoder(3, 2);
  const uint64_t before = sharedSnmp().FECShortShards.load();
  Feed(*d, Framed(0, fecKindData), 1000);
  Feed(*d, Framed(5, fecKindData), 61000);
  ASSERT_EQ(d->Buffered(), 2u) << "exactly 60000 ms old stays";
  Feed(*d, Framed(10, fecKindData), 61001);
  ASSERT_EQ(d->Buffered(), 2u);
  EXPECT_EQ(d->BufferedSeq(0), 5u);
  EXPECT_EQ(sharedSnmp().FECShortShards.load(), before) << "expiry is not counted";
  d->release();
}

// Any loss of up to parityShards datagrams per group is rebuilt exactly, whatever the layout,
// the lengths and the order within a group. A group is rebuilt as soon as dataShards of its
// members are in, so data still on its way, or parity arriving after the group was complete,
// can bring back data that also arrives itself: every shard returned must be one of the group's
// data shards, in slot order, and every lost one must be among them.
TEST_F(FecTest, RandomLossIsAlwaysRebuilt) {
  std::mt19937 rng(424242);
  for (auto [k, m] : {std::pair{1, 1}, {3, 2}, {10, 3}, {20, 10}, {4, 8}}) {
    SCOPED_TRACE(testing::Message() << k << "+" << m);
    const int n = k + m, groups = 40;
    std::vector<size_t> lens;
    for (int i = 0; i < groups * k; ++i) lens.push_back(10 + rng() % 1491);
    Wire w = Send(k, m, lens, rng());
    auto d = newFECDecoder(k, m);
    int lostTotal = 0;
    for (int g = 0; g < groups; ++g) {
      std::vector<uint32_t> order(n);
      for (int i = 0; i < n; ++i) order[i] = g * n + i;
      std::shuffle(order.begin(), order.end(), rng);
      const int lost = static_cast<int>(rng() % (m + 1));
      std::set<uint32_t> rebuilt;
      for (int i = lost; i < n; ++i) {
        int prev = -1;
        for (const Bytes& got : Feed(*d, w.dgrams[order[i]])) {
          int slot = -1;
          for (int q = 0; q < k && slot < 0; ++q) {
            if (got == ExpectedShard(w, g * n + q, n)) slot = q;
          }
          ASSERT_GT(slot, prev) << "group " << g << ": not a data shard of it, or out of order";
          prev = slot;
          rebuilt.insert(g * n + slot);
        }
      }
      for (int i = 0; i < lost; ++i) {
        if (order[i] % n >= static_cast<uint32_t>(k)) continue;
        ++lostTotal;
        EXPECT_TRUE(rebuilt.count(order[i])) << "lost seq " << order[i] << " not rebuilt";
      }
    }
    EXPECT_GT(lostTotal, groups / 4);
    d->release();
  }
}

// A session without FEC makes a 1+1 decoder at the first FEC datagram. Against a real 10+3
// sender of full-size, varied datagrams, with losses from the very first one, it must never return
// a shard that is not a lost data datagram of the group at hand (under a guessed layout it would
// pair data with the wrong parity); once the layout is measured, every recoverable loss is rebuilt.
TEST_F(FecTest, OnDemandDecoderFollowsTheSenderSafely) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int k = 10, m = 3, n = 13, groups = 60;
    std::vector<size_t> lens;
    for (int i = 0; i < groups * k; ++i) lens.push_back(1200 + rng() % 201);
    Wire w = Send(k, m, lens, seed * 1000);
    std::vector<bool> lost(w.dgrams.size());
    std::vector<int> lostInGroup(groups);
    for (size_t s = 0; s < lost.size(); ++s) {
      lost[s] = rng() % 5 == 0;
      lostInGroup[s / n] += lost[s];
    }
    lost[0] = true;  // losses from the start
    lostInGroup[0] += 1;

    auto d = NewFecDecoderOnDemand();
    ASSERT_EQ(d->rxlimit(), 6u);
    int confirmedAtGroup = -1, mustRebuild = 0, rebuiltLate = 0;
    for (size_t s = 0; s < w.dgrams.size(); ++s) {
      const int g = static_cast<int>(s / n);
      if (confirmedAtGroup >= 0 && g > confirmedAtGroup && s % n == 0 && lostInGroup[g] <= m) {
        for (int i = 0; i < k; ++i) mustRebuild += lost[g * n + i];
      }
      if (lost[s]) continue;
      const bool wasConfirmed = d->LayoutConfirmed();
      for (const Bytes& got : Feed(*d, w.dgrams[s])) {
        EXPECT_TRUE(wasConfirmed || d->LayoutConfirmed()) << "rebuilt under a guessed layout";
        bool genuine = false;
        for (int i = 0; i < k; ++i) {
          const uint32_t q = static_cast<uint32_t>(g * n + i);
          genuine |= lost[q] && got == ExpectedShard(w, q, n);
        }
        EXPECT_TRUE(genuine) << "made-up shard at seq " << s;
        if (confirmedAtGroup >= 0 && g > confirmedAtGroup) ++rebuiltLate;
      }
      if (confirmedAtGroup < 0 && d->LayoutConfirmed()) confirmedAtGroup = g;
    }
    EXPECT_EQ(d->dataShards(), k);
    EXPECT_EQ(d->parityShards(), m);
    EXPECT_GE(confirmedAtGroup, 0);
    EXPECT_GT(mustRebuild, 0);
    EXPECT_EQ(rebuiltLate, mustRebuild);
    d->release();
  }
}

// A sender that changes its layout mid-stream, numbering the new layout right on from the old
// numbers or after a jump to the start of an old group, under loss. The decoder was following the
// old layout; until it has measured the new one, grouping by the old one mixes the new datagrams
// with parity of another code, and the mixture of real datagrams can look like one (same conv,
// same command). Every shard it hands out must be a lost data datagram's.
// (A jump into the middle of an old group cannot be told from the loss of the numbers skipped: no
// receiver can guard against it, so our sender never does it; see ConnCore::FecSwitch.)
TEST_F(FecTest, LayoutChangeMidStreamRebuildsOnlyGenuineShards) {
  struct Case {
    const char* name;
    int k1, m1, groups1;
    int k2, m2, groups2;
    uint32_t start2;  // first number of the new layout
  } cases[] = {
      {"3+2 to 2+1 after a jump", 3, 2, 60, 2, 1, 80, 1290},
      {"3+2 to 2+1 numbered on", 3, 2, 60, 2, 1, 80, 300},
      {"10+3 to 1+1 after a jump", 10, 3, 20, 1, 1, 150, 1000},
      {"1+1 to 3+2 numbered on", 1, 1, 100, 3, 2, 60, 200},
      {"2+1 to 10+3 after a jump", 2, 1, 80, 10, 3, 20, 3354},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      struct Sent {
        Bytes d;
        bool data;
      };
      std::vector<Sent> wire;
      auto run = [&](int k, int m, int groups, uint32_t start) {
        auto enc = newFECEncoder(k, m, 0);
        enc->SkipTo(start);
        for (int i = 0; i < groups * k; ++i) {
          Bytes b = Outgoing(60 + rng() % 400, rng());
          const auto& parity = enc->encode(b);
          wire.push_back({b, true});
          for (auto p : parity) wire.push_back({Bytes(p.begin(), p.end()), false});
        }
      };
      run(c.k1, c.m1, c.groups1, 0);
      run(c.k2, c.m2, c.groups2, c.start2);

      auto d = newFECDecoder(c.k1, c.m1);
      std::vector<const Bytes*> lost;
      size_t rebuilt = 0;
      for (const Sent& s : wire) {
        if (rng() % 10 == 0) {
          if (s.data) lost.push_back(&s.d);
          continue;
        }
        for (const Bytes& got : Feed(*d, s.d)) {
          ++rebuilt;
          bool genuine = false;
          for (const Bytes* l : lost) {
            Bytes want(l->begin() + fecHeaderLen, l->end());
            want.resize(got.size(), 0);
            genuine |= got.size() >= l->size() - fecHeaderLen && got == want;
          }
          EXPECT_TRUE(genuine) << "made-up shard after " << SeqOf(s.d);
        }
      }
      EXPECT_GT(rebuilt, 0u);
      EXPECT_EQ(d->dataShards(), c.k2);
      EXPECT_EQ(d->parityShards(), c.m2);
      d->release();
    }
  }
}

struct FollowCase {
  const char* name;
  int startK, startM;  // 0, 0: the on-demand decoder
  int senderK, senderM;
  int wantK, wantM;
};

class FollowTable : public FecTest, public testing::WithParamInterface<FollowCase> {};

TEST_P(FollowTable, AdoptsTheMeasuredLayout) {
  const FollowCase& c = GetParam();
  auto d = c.startK ? newFECDecoder(c.startK, c.startM) : NewFecDecoderOnDemand();
  std::vector<size_t> lens(static_cast<size_t>(c.senderK) * 12, 100);
  Wire w = Send(c.senderK, c.senderM, lens, 3);
  for (const Bytes& dg : w.dgrams) Feed(*d, dg);
  EXPECT_EQ(d->dataShards(), c.wantK);
  EXPECT_EQ(d->parityShards(), c.wantM);
  EXPECT_TRUE(d->LayoutConfirmed());
  d->release();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowTable,
    testing::Values(FollowCase{"on_demand_learns_10_3", 0, 0, 10, 3, 10, 3},
                    FollowCase{"on_demand_confirms_1_1", 0, 0, 1, 1, 1, 1},
                    FollowCase{"configured_follows_change", 3, 2, 10, 3, 10, 3}),
    [](const testing::TestParamInfo<FollowCase>& i) { return std::string(i.param.name); });

TEST_F(FecTest, DecoderCreation) {
  struct Case {
    int k, m;
    bool ok;
    size_t rxlimit;
  } cases[] = {{0, 1, false, 0},    {1, 0, false, 0}, {-3, 2, false, 0},
               {200, 57, false, 0}, {1, 1, true, 6},  {10, 3, true, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m);
    auto d = newFECDecoder(c.k, c.m);
    ASSERT_EQ(d != nullptr, c.ok);
    if (d) {
      EXPECT_EQ(d->rxlimit(), c.rxlimit);
      EXPECT_TRUE(d->LayoutConfirmed());
    }
  }
}

}  // namespace
}  // namespace vantrel
