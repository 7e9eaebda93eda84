#include "kcp/autotune.h"

#include <gtest/gtest.h>

#include <set>

namespace vantrel {
namespace {

struct Case {
  const char* name;
  int k, m;           // the sender's layout
  uint32_t from, to;  // sequence numbers sampled, [from, to)
  std::set<uint32_t> lost;
  int wantData, wantParity;
};

class FindPeriodTest : public testing::TestWithParam<Case> {};

TEST_P(FindPeriodTest, MeasuresOneCleanRunOfEachKind) {
  const Case& c = GetParam();
  autoTune t;
  for (uint32_t s = c.from; s != c.to; ++s) {
    if (c.lost.count(s)) continue;
    t.Sample(s % static_cast<uint32_t>(c.k + c.m) < static_cast<uint32_t>(c.k), s);
  }
  EXPECT_EQ(t.FindPeriod(true), c.wantData);
  EXPECT_EQ(t.FindPeriod(false), c.wantParity);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindPeriodTest,
    testing::Values(
        // Nothing sampled: every sequence number is 0, so the first step is not consecutive.
        Case{"fresh", 10, 3, 0, 0, {}, -1, -1}, Case{"two_groups", 10, 3, 0, 26, {}, 10, 3},
        // The data run starting at index 0 is measured without a transition into it.
        Case{"first_group", 10, 3, 0, 13, {}, 10, -1},
        Case{"loss_breaks_the_run", 10, 3, 0, 26, {17}, -1, 3},
        Case{"alternating", 1, 1, 0, 6, {}, 1, 1},
        // Samples of the second lap overwrite indices 0..41; the seam between laps is never
        // taken for a run, the old lap behind it still measures.
        Case{"second_lap", 10, 3, 0, 300, {}, 10, 3},
        // Datagram 0 lost: its empty slot must not pass for a parity sample, or 1..9 would
        // measure as a whole data run of 9.
        Case{"empty_slot_is_no_sample", 10, 3, 0, 14, {0}, -1, 3},
        // Index 0 holds 774, the 8th datagram of a data run: measuring from there would give 3.
        Case{"mid_run_at_index_0", 10, 3, 774, 781, {}, -1, 3},
        // Parity 240..249 then data from index 250 that the array's end cuts off.
        Case{"unfinished_run", 240, 10, 240, 258, {}, -250, -1}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantrel
