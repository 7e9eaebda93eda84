// The flags both programs share: how the profile and the knobs make the tuning, the redundancy
// rules, the idle timeout's default, the log format, and one clear line for anything wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"

namespace vantrel {
namespace {

// The last field is the program's idle-timeout choice: with false the timeout defaults to 0 unless
// a key file is given. IdleTimeoutDefaultTest compares it with a program that has true.
constexpr ProgramInfo kProgram{"prog", "1.2.3", "A program with only the shared flags.", false};

// Runs the shared parser with a callback that adds no flags, so just the common ones are known to
// it. info comes last and has a default because a single test needs another program.
ParseAction Parse(const std::vector<std::string>& args, CommonOptions* o, std::string* error,
                  const ProgramInfo& info = kProgram) {
  return ParseProgramArgs(
      info, args, "", [](Flags&, bool) {}, nullptr, o, error);
}

// Expected values start from the profile function itself, so these tests pin how flags combine
// with a profile and not the profile's own numbers. Changing a number in a profile should not
// break them.
RelayTuning Standard() { return ProfileTuning(TuningProfile::kStandard); }
RelayTuning Fast() { return ProfileTuning(TuningProfile::kFast); }

// name becomes the suffix of the generated test's name, so it must be unique within the table and
// hold only letters, digits and underscores.
struct TuningCase {
  const char* name;
  std::vector<std::string> args;
  RelayTuning want;
};

// Works on its own copy of t and returns it, so a table row can state its expected tuning as a
// profile plus the differences. edit is a plain function pointer, so the lambdas passed to it
// cannot capture anything.
RelayTuning Edit(RelayTuning t, void (*edit)(RelayTuning&)) {
  edit(t);
  return t;
}

class TuningFlagsTest : public testing::TestWithParam<TuningCase> {};

// The whole tuning is compared, so a flag that also disturbs a field it should leave alone fails
// here too. The ASSERT stops first when parsing fails and shows the parser's message.
TEST_P(TuningFlagsTest, MakeTheTuning) {
  CommonOptions o;
  std::string error;
  ASSERT_EQ(Parse(GetParam().args, &o, &error), ParseAction::kRun) << error;
  EXPECT_EQ(o.tuning, GetParam().want);
}

// Tunnel mode starts from the fast profile unless one is asked for; knobs still beat it.
TEST(TunnelTuningTest, FastUnlessAProfileIsAskedFor) {
  // These rows check tunnelTuning, a separate result from the tuning field checked above. The same
  // empty command line gives the standard profile there and the fast one here.
  const struct {
    std::vector<std::string> args;
    RelayTuning want;
  } cases[] = {
      {{}, Fast()},
      {{"--profile", "standard"}, Standard()},
      {{"--profile", "fast"}, Fast()},
      {{"--interval", "20"}, Edit(Fast(), [](RelayTuning& t) { t.interval = 20; })},
  };
  for (const auto& c : cases) {
    // Reads args[0] and args[1], so a row must be either empty or at least two arguments long; a
    // single "--flag=value" would be read out of bounds.
    SCOPED_TRACE(c.args.empty() ? "nothing given" : c.args[0] + " " + c.args[1]);
    CommonOptions o;
    std::string error;
    ASSERT_EQ(Parse(c.args, &o, &error), ParseAction::kRun) << error;
    EXPECT_EQ(o.tunnelTuning, c.want);
  }
}

// Fields that a row does not edit must keep the profile's value. The rows also mix "--flag value"
// with "--flag=value", since both spellings must parse alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, TuningFlagsTest,
    testing::Values(
        TuningCase{"NothingGiven", {}, Standard()},
        TuningCase{"Fast", {"--profile", "fast"}, Fast()},
        // A knob beats the profile, before or after it on the line.
        TuningCase{"KnobsOverFast",
                   {"--interval=20", "--profile", "fast", "--ack-nodelay", "0", "--pacing", "0"},
                   Edit(Fast(),
                        [](RelayTuning& t) {
                          t.interval = 20;
                          t.ackNoDelay = false;
                          t.pacing = false;
                        })},
        TuningCase{
            "EveryKnobAtItsLimits",
            {"--nodelay", "0", "--interval", "5000", "--resend", "0", "--nc", "0", "--sndwnd", "1",
             "--rcvwnd", "32768", "--mtu", "50", "--ack-nodelay", "1", "--pacing", "1",
             "--sockbuf", "0"},
            Edit(Standard(),
                 [](RelayTuning& t) {
                   // Each ranged knob sits on one end of its range here, such as interval at its
                   // highest and mtu at its lowest. OtherLimits takes the opposite ends, so the
                   // two rows together show that the limits are inclusive.
                   t.nodelay = 0;
                   t.interval = 5000;
                   t.resend = 0;
                   t.nc = 0;
                   t.sndwnd = 1;
                   t.rcvwnd = 32768;
                   t.mtu = 50;
                   t.ackNoDelay = true;
                   t.pacing = true;
                   t.socketBuffer = 0;
                 })},
        TuningCase{"OtherLimits",
                   {"--interval", "10", "--sndwnd", "32768", "--rcvwnd", "1", "--mtu", "1500"},
                   Edit(Standard(),
                        [](RelayTuning& t) {
                          // 10 is the lowest interval accepted; the error table below shows 9
                          // refused.
                          t.interval = 10;
                          t.sndwnd = 32768;
                          t.rcvwnd = 1;
                          t.mtu = 1500;
                        })},
        // A leading zero is decimal, not octal.
        TuningCase{"LeadingZero",
                   {"--sndwnd", "010"},
                   Edit(Standard(), [](RelayTuning& t) { t.sndwnd = 10; })},
        // Fixed shard counts replace the fast profile's adaptive choice; --fec off turns it off.
        TuningCase{"FixedFecOverFast",
                   {"--profile", "fast", "--datashard", "10", "--parityshard", "3"},
                   Edit(Fast(),
                        [](RelayTuning& t) {
                          // Must be cleared along with setting the counts: the fast profile has
                          // adaptive FEC on, and fixed shards take its place.
                          t.adaptiveFec = false;
                          t.dataShards = 10;
                          t.parityShards = 3;
                        })},
        TuningCase{"NoFecOnFast",
                   {"--profile", "fast", "--fec", "off"},
                   Edit(Fast(), [](RelayTuning& t) { t.adaptiveFec = false; })},
        TuningCase{"ZeroShardsOnFast",
                   {"--profile", "fast", "--datashard", "0", "--parityshard", "0"},
                   Edit(Fast(), [](RelayTuning& t) { t.adaptiveFec = false; })},
        TuningCase{"AdaptiveOnStandard",
                   {"--fec", "adaptive"},
                   Edit(Standard(), [](RelayTuning& t) { t.adaptiveFec = true; })},
        TuningCase{"LargestGroup",
                   {"--datashard", "255", "--parityshard", "1"},
                   Edit(Standard(),
                        [](RelayTuning& t) {
                          // 255 + 1 makes exactly 256 datagrams, the largest group allowed.
                          // GroupTooLarge below asks for 200 + 57 = 257, one too many.
                          t.dataShards = 255;
                          t.parityShards = 1;
                        })}),
    [](const testing::TestParamInfo<TuningCase>& info) { return std::string(info.param.name); });

// error is the complete expected message, quotes and flag name included, so rewording a message in
// the parser means changing its row here.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

class SharedFlagErrorsTest : public testing::TestWithParam<ErrorCase> {};

// Compares the action as well as the text, so a bad value that is reported but still lets the
// program run would fail.
TEST_P(SharedFlagErrorsTest, OneLine) {
  CommonOptions o;
  std::string error;
  EXPECT_EQ(Parse(GetParam().args, &o, &error), ParseAction::kError);
  EXPECT_EQ(error, GetParam().error);
}

// Range rows use the nearest value outside a limit, such as 9 and 5001 for 10 to 5000, so a limit
// that is off by one shows up. HugeNumber has more digits than a 64-bit integer can hold and must
// be refused, not wrapped into range. The shard rows keep two mistakes apart: leaving one count
// out, and giving both with only one of them 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharedFlagErrorsTest,
    testing::Values(
        ErrorCase{"IntervalBelow",
                  {"--interval", "9"},
                  "--interval: \"9\" is not a number from 10 to 5000"},
        ErrorCase{"IntervalAbove",
                  {"--interval=5001"},
                  "--interval: \"5001\" is not a number from 10 to 5000"},
        ErrorCase{"NoWindow", {"--sndwnd", "0"}, "--sndwnd: \"0\" is not a number from 1 to 32768"},
        ErrorCase{"WindowAbove",
                  {"--rcvwnd", "32769"},
                  "--rcvwnd: \"32769\" is not a number from 1 to 32768"},
        ErrorCase{"MtuAbove", {"--mtu", "1501"}, "--mtu: \"1501\" is not a number from 50 to 1500"},
        ErrorCase{"MtuBelow", {"--mtu", "49"}, "--mtu: \"49\" is not a number from 50 to 1500"},
        ErrorCase{"SwitchIsZeroOrOne",
                  {"--nodelay", "2"},
                  "--nodelay: \"2\" is not a number from 0 to 1"},
        ErrorCase{
            "NegativeResend", {"--resend", "-1"}, "--resend: \"-1\" is not a number of at least 0"},
        ErrorCase{"Hex",
                  {"--sockbuf", "0x100"},
                  "--sockbuf: \"0x100\" is not a number from 0 to 1073741824"},
        ErrorCase{"HugeNumber",
                  {"--keepalive", "99999999999999999999999"},
                  "--keepalive: \"99999999999999999999999\" is not a number from 0 to 86400"},
        ErrorCase{
            "Profile", {"--profile", "turbo"}, "--profile: \"turbo\" is not one of standard, fast"},
        ErrorCase{
            "LogFormat", {"--log-format", "xml"}, "--log-format: \"xml\" is not one of text, json"},
        ErrorCase{"FecChoice", {"--fec", "on"}, "--fec: \"on\" is not one of adaptive, off"},
        ErrorCase{"DataWithoutParity",
                  {"--datashard", "10"},
                  "--datashard and --parityshard go together (0 and 0: no FEC)"},
        ErrorCase{"ParityWithoutData",
                  {"--parityshard", "3"},
                  "--datashard and --parityshard go together (0 and 0: no FEC)"},
        ErrorCase{"FecAndShards",
                  {"--fec", "off", "--datashard", "10", "--parityshard", "3"},
                  "--fec and --datashard/--parityshard (fixed FEC) exclude each other"},
        ErrorCase{"OneShardCountZero",
                  {"--datashard", "0", "--parityshard", "3"},
                  "--datashard and --parityshard are both 0 (no FEC) or both above 0"},
        ErrorCase{"GroupTooLarge",
                  {"--datashard", "200", "--parityshard", "57"},
                  "--datashard + --parityshard: at most 256 datagrams in a group"},
        ErrorCase{"Twice",
                  {"--mtu", "1400", "--mtu", "1300"},
                  "--mtu: At Most 1 required but received 2"},
        // An empty path would otherwise run without the key it was meant to have.
        ErrorCase{"EmptyKeyFile", {"--key-file", ""}, "--key-file: an empty path"},
        ErrorCase{"EmptyConfig", {"--config", ""}, "--config: an empty path"},
        // A value typed with a line end in it still gives one line.
        ErrorCase{"LineEndInValue",
                  {"--profile", "fa\nst"},
                  "--profile: \"fa\\nst\" is not one of standard, fast"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// The idle timeout is off by default where a silent peer may still be there (the gateway without
// a key), on where silence means gone; a given value always wins.
TEST(IdleTimeoutDefaultTest, DependsOnTheKeyAndTheProgram) {
  // Differs from kProgram in what matters here: its last field is true, which turns the idle
  // timeout on even without a key file.
  constexpr ProgramInfo kAlways{"far", "1", "", true};
  struct Case {
    // Points at kProgram or kAlways, which both outlive the table.
    const ProgramInfo* info;
    std::vector<std::string> args;
    uint32_t want;
  };
  // The third row needs the parser to tell a given 0 from a flag left out: with a key file the
  // default is 60, yet an explicit 0 must stay 0. The last row shows the same for a program whose
  // timeout is on by default, where 5 replaces 60.
  const Case cases[] = {
      {&kProgram, {}, 0},
      {&kProgram, {"--key-file", "/etc/k"}, 60},
      {&kProgram, {"--key-file", "/etc/k", "--idle-timeout", "0"}, 0},
      {&kAlways, {}, 60},
      {&kAlways, {"--idle-timeout", "5"}, 5},
  };
  for (const Case& c : cases) {
    CommonOptions o;
    std::string error;
    ASSERT_EQ(Parse(c.args, &o, &error, *c.info), ParseAction::kRun) << error;
    EXPECT_EQ(o.idleTimeoutSeconds, c.want)
        << c.info->name << " " << testing::PrintToString(c.args);
  }
}

TEST(SharedFlagsTest, EverythingElseReachesTheOptions) {
  CommonOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--keepalive", "0", "--key-file=/etc/vantrel/key", "--log-format", "json"}, &o,
                  &error),
            ParseAction::kRun)
      << error;
  // The usage test below shows a keepalive default of 10, so 0 here proves that the given value
  // arrived and was not taken for "not set".
  EXPECT_EQ(o.keepaliveSeconds, 0u);
  EXPECT_EQ(o.keyFile, "/etc/vantrel/key");
  EXPECT_EQ(o.logFormat, LogFormat::kJson);
  // No --config was given, so no file may be reported as the one in use.
  EXPECT_EQ(o.configFile, "");
}

// The usage names every shared flag, with the defaults that do not depend on the profile.
TEST(ProgramUsageTest, NamesTheSharedFlags) {
  const std::string usage = ProgramUsage(kProgram, [](Flags&, bool) {});
  // The usage text must end its own last line. back() also relies on the text not being empty.
  EXPECT_EQ(usage.back(), '\n');
  // Looked up as separate substrings, so order and layout may change freely. The idle timeout
  // shows 0 because kProgram leaves it off by default; a program with true in that field has a
  // default of 60.
  for (const char* want : {"Usage: prog", "--config PATH", "--keepalive SECONDS=10",
                           "--idle-timeout SECONDS=0", "--key-file PATH", "--profile",
                           "--log-format", "--interval MS", "--datashard N", "--fec"}) {
    // Prints the whole usage on a miss, so that a renamed flag or a changed default can be spotted
    // from the test log.
    EXPECT_NE(usage.find(want), std::string::npos) << want << " missing from:\n" << usage;
  }
}

}  // namespace
}  // namespace vantrel
