// The choice of an exit: a table of short histories, each a list of moments (what every exit
// shows) and what the chooser must have decided after each.
#include "tunnel/exit_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using Change = ExitChooser::Change;

// One step of a history. The index into exits is the exit's number, the same number that current
// names, so the order of the list matters and must stay the same through a case.
struct Moment {
  // The chooser is handed the time and reads no clock here, so a hold of 30 s costs the test
  // nothing. The value is a 32-bit millisecond count and may wrap.
  uint32_t atMs;
  std::vector<ExitHealth> exits;
  // What Update must return at this moment. It reports the event and not the state: a second
  // moment with every exit down expects kNone, because kStranded was already returned.
  Change change;
  // -1 until a first exit is chosen. Once one is, the number stays even while that exit is down,
  // as in the stranded case, where it remains 0.
  int current;
};

struct Case {
  const char* name;
  ViaPolicy policy;
  std::vector<Moment> moments;
};

constexpr ExitHealth Up(uint32_t srtt) { return {true, srtt}; }
// The round trip of 0 would win any comparison by time, so the kRtt cases with a down exit also
// show that health is looked at before speed.
constexpr ExitHealth kDown{false, 0};

class ExitChoiceTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExitChoiceTest, Decides) {
  const Case& c = GetParam();
  // Both margins must be met, and exactly meeting them is enough. Against 100 ms, 76 saves 24 ms,
  // which passes 20 but not the quarter, while 75 saves 25 and qualifies. Against 30 ms, 11 saves
  // 19, far over a quarter but under 20 ms. The hold is inclusive too: an advantage first seen at
  // 1000 does not switch at 30999 and does at 31000.
  SwitchRule rule;  // the defaults: 20 ms and 25 % better, held for 30 s
  // A new chooser for each case, since it carries the current exit and the running hold from one
  // moment to the next.
  ExitChooser chooser(c.policy, rule);
  for (size_t i = 0; i < c.moments.size(); ++i) {
    const Moment& m = c.moments[i];
    // Update is called once per moment and before Current, which reports the choice that this call
    // left behind. The moment's index is printed because a wrong early decision usually upsets the
    // later ones too.
    EXPECT_EQ(chooser.Update(m.exits, m.atMs), m.change) << "moment " << i;
    EXPECT_EQ(chooser.Current(), m.current) << "moment " << i;
  }
}

// The wrap case starts its hold at 0xFFFFF200. By 0x00006000 only 28160 ms have passed, so nothing
// moves; by 0x00007300 it is 33024 ms and the switch comes. The last argument turns each name into
// part of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitChoiceTest,
    ::testing::Values(
        Case{"NothingBeforeAnExitAnswers",
             ViaPolicy::kRtt,
             {{0, {kDown, kDown}, Change::kNone, -1}, {500, {kDown, kDown}, Change::kNone, -1}}},
        Case{"RttFirstPicksTheShortestRoundTrip",
             ViaPolicy::kRtt,
             {{0, {Up(80), Up(30), Up(50)}, Change::kFirst, 1}}},
        Case{"RttTieGoesToTheEarlierExit",
             ViaPolicy::kRtt,
             {{0, {kDown, Up(30), Up(30)}, Change::kFirst, 1}}},
        Case{"OrderFirstPicksTheFirstHealthy",
             ViaPolicy::kOrder,
             {{0, {kDown, Up(80), Up(10)}, Change::kFirst, 1}}},
        Case{"FailoverGoesToTheNextHealthyAtOnce",
             ViaPolicy::kOrder,
             {{0, {Up(10), Up(80), Up(40)}, Change::kFirst, 0},
              {100, {kDown, Up(80), Up(40)}, Change::kFailover, 1},
              {200, {kDown, Up(80), Up(40)}, Change::kNone, 1}}},
        Case{"RttFailoverGoesToTheFastestLeft",
             ViaPolicy::kRtt,
             {{0, {Up(10), Up(80), Up(40)}, Change::kFirst, 0},
              {100, {kDown, Up(80), Up(40)}, Change::kFailover, 2}}},
        // The first exit returns, better than ever: order stays where it is while that is healthy.
        Case{"OrderNeverMovesBackWhileHealthy",
             ViaPolicy::kOrder,
             {{0, {Up(50), Up(50)}, Change::kFirst, 0},
              {100, {kDown, Up(50)}, Change::kFailover, 1},
              {200, {Up(5), Up(50)}, Change::kNone, 1},
              {100000, {Up(5), Up(50)}, Change::kNone, 1}}},
        Case{"RttMovesBackOnlyAfterTheHold",
             ViaPolicy::kRtt,
             {{0, {Up(10), Up(60)}, Change::kFirst, 0},
              {100, {kDown, Up(60)}, Change::kFailover, 1},
              {1000, {Up(10), Up(60)}, Change::kNone, 1},
              {30999, {Up(10), Up(60)}, Change::kNone, 1},
              {31000, {Up(10), Up(60)}, Change::kFaster, 0},
              {40000, {Up(10), Up(60)}, Change::kNone, 0}}},
        // A break in the advantage starts the hold again.
        Case{"RttHoldRestartsAfterABreak",
             ViaPolicy::kRtt,
             {{0, {Up(60), kDown}, Change::kFirst, 0},
              {1000, {Up(60), Up(10)}, Change::kNone, 0},
              {20000, {Up(60), Up(55)}, Change::kNone, 0},
              {21000, {Up(60), Up(10)}, Change::kNone, 0},
              {50000, {Up(60), Up(10)}, Change::kNone, 0},
              {51000, {Up(60), Up(10)}, Change::kFaster, 1}}},
        // Shorter, but not by the margin: 20 ms and a quarter of the current round trip.
        Case{"RttSmallAdvantagesNeverSwitch",
             ViaPolicy::kRtt,
             {{0, {Up(100), kDown}, Change::kFirst, 0},
              {1000, {Up(100), Up(76)}, Change::kNone, 0},
              {100000, {Up(100), Up(76)}, Change::kNone, 0},
              {200000, {Up(30), Up(11)}, Change::kNone, 0},
              {300000, {Up(30), Up(11)}, Change::kNone, 0},
              {400000, {Up(100), Up(75)}, Change::kNone, 0},
              {430000, {Up(100), Up(75)}, Change::kFaster, 1}}},
        Case{"StrandedIsSaidOnceThenRecovers",
             ViaPolicy::kRtt,
             {{0, {Up(10), kDown}, Change::kFirst, 0},
              {100, {kDown, kDown}, Change::kStranded, 0},
              {200, {kDown, kDown}, Change::kNone, 0},
              {300, {Up(10), kDown}, Change::kRecovered, 0},
              {400, {kDown, kDown}, Change::kStranded, 0},
              {500, {kDown, Up(90)}, Change::kFailover, 1}}},
        Case{"TimeWrapsAround",
             ViaPolicy::kRtt,
             {{0xFFFFF000u, {Up(60), Up(10)}, Change::kFirst, 1},
              {0xFFFFF100u, {kDown, Up(10)}, Change::kNone, 1},
              {0xFFFFF100u, {Up(100), kDown}, Change::kFailover, 0},
              {0xFFFFF200u, {Up(100), Up(10)}, Change::kNone, 0},
              {0x00006000u, {Up(100), Up(10)}, Change::kNone, 0},
              {0x00007300u, {Up(100), Up(10)}, Change::kFaster, 1}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
