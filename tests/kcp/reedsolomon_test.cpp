/*
 * Checks the ReedSolomon coder against hand-computed values and against the plain coder in rsref,
 * which shares no code with it. The cases go from accepted layouts, through the encode matrix and
 * parity, to rebuilding lost data shards and refusing bad input. Shards are passed as spans over
 * the test's own buffers, data first and parity after, so Encode and ReconstructData write their
 * results straight into the vectors compared afterwards.
 */
#include "kcp/reedsolomon.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/kcp/rs_reference.h"

namespace vantrel {
namespace {

TEST(ReedSolomon, RefusesLayoutsOutsideTheField) {
  struct Case {
    // The k + m shards are limited to 256, the number of elements in the byte field: 128+128 and
    // 255+1 just fit, while 200+57 makes 257 and is refused. Both counts must also be at least 1.
    int k, m;
    bool ok;
  } cases[] = {{0, 1, false}, {1, 0, false},    {-1, 3, false},   {1, 1, true},
               {10, 3, true}, {128, 128, true}, {200, 57, false}, {255, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "+" << c.m);
    EXPECT_EQ(ReedSolomon::New(c.k, c.m) != nullptr, c.ok);
  }
}

// Hand-worked 2+1 code: V = [1 0; 1 1; 1 2], top inverse = [1 0; 1 1] (1 = -1 here), so the
// parity row is [1^2, 2] = [3, 2]. 3 x 0x80 = 0x9D ties the field to polynomial 0x11D.
TEST(ReedSolomon, KnownParityOfTwoPlusOne) {
  auto rs = ReedSolomon::New(2, 1);
  ASSERT_TRUE(rs);
  EXPECT_EQ(std::vector<uint8_t>(rs->Matrix().begin(), rs->Matrix().end()),
            (std::vector<uint8_t>{1, 0, 0, 1, 3, 2}));
  struct Case {
    uint8_t d0, d1, parity;
  } cases[] = {{0x01, 0x01, 0x01}, {0x80, 0x00, 0x9D}, {0x00, 0x80, 0x1D}, {0x00, 0x00, 0x00}};
  for (const Case& c : cases) {
    // Parity starts as 0xAA so the all-zero case shows that Encode overwrites the slot instead of
    // adding to it. For 0x01,0x01 the row [3, 2] gives 3 ^ 2 = 1.
    uint8_t d0 = c.d0, d1 = c.d1, p = 0xAA;
    std::vector<std::span<uint8_t>> shards{{&d0, 1}, {&d1, 1}, {&p, 1}};
    ASSERT_TRUE(rs->Encode(shards));
    EXPECT_EQ(p, c.parity) << int(c.d0) << "," << int(c.d1);
  }
}

TEST(ReedSolomon, MatrixMatchesReference) {
  for (auto [k, m] : {std::pair{1, 1}, {3, 2}, {10, 3}, {20, 10}, {128, 128}, {255, 1}}) {
    SCOPED_TRACE(testing::Message() << k << "+" << m);
    auto rs = ReedSolomon::New(k, m);
    ASSERT_TRUE(rs);
    rsref::Matrix ref = rsref::EncodeMatrix(k, m);
    std::vector<uint8_t> flat;
    // The reference rows are joined top to bottom because Matrix() is one flat row-major run of (k
    // + m) * k bytes, with the identity rows included.
    for (auto& row : ref) flat.insert(flat.end(), row.begin(), row.end());
    EXPECT_EQ(std::vector<uint8_t>(rs->Matrix().begin(), rs->Matrix().end()), flat);
  }
}

// Random groups (layouts, lengths including ones below the SIMD width, erasure patterns):
// ISA-L's parity and rebuilt data must equal the reference coder's byte for byte.
TEST(ReedSolomon, EncodeAndRebuildAgreeWithReference) {
  std::mt19937 rng(20240601);
  const std::pair<int, int> layouts[] = {{1, 1}, {2, 1}, {3, 2}, {10, 3}, {4, 4}, {17, 5}};
  const size_t lengths[] = {1, 2, 15, 31, 32, 33, 100, 1394};
  for (auto [k, m] : layouts) {
    auto rs = ReedSolomon::New(k, m);
    ASSERT_TRUE(rs);
    rsref::Matrix em = rsref::EncodeMatrix(k, m);
    for (size_t len : lengths) {
      for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(testing::Message() << k << "+" << m << " len " << len << " round " << round);
        rsref::Shards all(k + m, std::vector<uint8_t>(len));
        for (int i = 0; i < k; ++i)
          for (auto& b : all[i]) b = static_cast<uint8_t>(rng());
        // The views alias `all`, so Encode fills its last m vectors with parity.
        std::vector<std::span<uint8_t>> views(all.begin(), all.end());
        ASSERT_TRUE(rs->Encode(views));
        rsref::Shards data(all.begin(), all.begin() + k);
        rsref::Shards refParity = rsref::Encode(em, data);
        for (int i = 0; i < m; ++i) ASSERT_EQ(all[k + i], refParity[i]) << "parity " << i;

        // Lose up to m shards at random, data shards overwritten with junk to prove a rebuild.
        std::vector<int> order(k + m);
        for (int i = 0; i < k + m; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Between 1 and m are lost, so at least k shards survive, the fewest that can determine
        // the data. With 10+3, at most 3 go and 10 remain.
        int lost = 1 + static_cast<int>(rng() % m);
        // A plain bool array, since std::vector<bool> packs bits and can't be viewed as a span of
        // bool. Both masks must mark the same shards.
        std::unique_ptr<bool[]> present(new bool[k + m]);
        std::vector<bool> presentRef(k + m, true);
        for (int i = 0; i < k + m; ++i) present[i] = true;
        rsref::Shards damaged = all;
        for (int i = 0; i < lost; ++i) {
          present[order[i]] = false;
          presentRef[order[i]] = false;
          std::fill(damaged[order[i]].begin(), damaged[order[i]].end(), 0x5A);
        }
        std::vector<std::span<uint8_t>> dv(damaged.begin(), damaged.end());
        ASSERT_TRUE(rs->ReconstructData(dv, {present.get(), size_t(k + m)}));
        // The reference can take the undamaged `all` because it reads only shards marked present.
        rsref::Shards refData = rsref::Reconstruct(em, all, presentRef, k);
        for (int i = 0; i < k; ++i) {
          EXPECT_EQ(damaged[i], all[i]) << "data " << i;
          EXPECT_EQ(refData[i], all[i]) << "reference data " << i;
        }
        // ReconstructData restores data only: a lost parity shard must still hold its filler.
        for (int i = k; i < k + m; ++i) {
          if (!present[i]) {
            EXPECT_EQ(damaged[i], std::vector<uint8_t>(len, 0x5A)) << "parity " << i;
          }
        }
      }
    }
  }
}

TEST(ReedSolomon, RefusesUnusableInput) {
  auto rs = ReedSolomon::New(3, 2);
  ASSERT_TRUE(rs);
  std::vector<std::vector<uint8_t>> buf(5, std::vector<uint8_t>(8, 7));
  std::vector<std::span<uint8_t>> views(buf.begin(), buf.end());
  bool present[5] = {true, false, false, false, true};  // 2 of 3 needed
  EXPECT_FALSE(rs->ReconstructData(views, present));
  EXPECT_EQ(buf[1], std::vector<uint8_t>(8, 7)) << "nothing written on refusal";

  // Shards 0, 2 and 4 are exactly the 3 needed, so data shard 1 has to be rebuilt with the help of
  // parity.
  bool enough[5] = {true, false, true, false, true};
  views[3] = std::span<uint8_t>(buf[3]).first(4);  // a missing parity slot's length is ignored
  EXPECT_TRUE(rs->ReconstructData(views, enough));
  views[2] = std::span<uint8_t>(buf[2]).first(4);  // a present one's is not
  EXPECT_FALSE(rs->ReconstructData(views, enough));
  // Encode reads or writes all five shards, so lengths of 4 beside 8 are refused, even in a parity
  // slot.
  EXPECT_FALSE(rs->Encode(views));
  EXPECT_FALSE(rs->Encode(std::span(views).first(4)));
}

}  // namespace
}  // namespace vantrel
