// The gateway's command line: defaults, the two liveness flags in both forms, help and version,
// and one clear line for anything wrong.
#include <gtest/gtest.h>

#include "socks5/options.h"

namespace vantrel {
namespace {

using Action = GatewayOptions::Action;

struct Case {
  const char* name;
  std::vector<std::string> args;
  bool keyed;
  Action action;
  uint32_t keepalive, idleTimeout;  // looked at when the action is kRun
  std::string error;
};

class GatewayArgsTest : public testing::TestWithParam<Case> {};

TEST_P(GatewayArgsTest, Parses) {
  const Case& c = GetParam();
  GatewayOptions o = ParseGatewayArgs(c.args, c.keyed);
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.error, c.error);
  if (c.action == Action::kRun) {
    EXPECT_EQ(o.keepaliveSeconds, c.keepalive);
    EXPECT_EQ(o.idleTimeoutSeconds, c.idleTimeout);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayArgsTest,
    testing::Values(
        // No options: a keepalive, and sessions kept however long the peer is silent.
        Case{"Defaults", {}, false, Action::kRun, 10, 0, ""},
        Case{"DefaultsWithAKey", {}, true, Action::kRun, 10, 60, ""},
        Case{
            "BothForms", {"--keepalive", "3", "--idle-timeout=45"}, false, Action::kRun, 3, 45, ""},
        Case{"OffAndTheLimit",
             {"--keepalive=0", "--idle-timeout", "86400"},
             true,
             Action::kRun,
             0,
             86400,
             ""},
        Case{"ShortHelp", {"-h"}, false, Action::kHelp, 0, 0, ""},
        Case{"Help", {"--keepalive", "5", "--help"}, false, Action::kHelp, 0, 0, ""},
        Case{"Version", {"--version"}, false, Action::kVersion, 0, 0, ""},
        Case{"NotANumber",
             {"--keepalive", "ten"},
             false,
             Action::kError,
             0,
             0,
             "--keepalive: Value ten not in range 0 to 86400"},
        Case{"TooLong",
             {"--idle-timeout=86401"},
             false,
             Action::kError,
             0,
             0,
             "--idle-timeout: Value 86401 not in range 0 to 86400"},
        Case{"MissingValue",
             {"--idle-timeout"},
             false,
             Action::kError,
             0,
             0,
             "--idle-timeout: 1 required SECONDS missing"},
        Case{"Twice",
             {"--keepalive", "1", "--keepalive", "2"},
             false,
             Action::kError,
             0,
             0,
             "--keepalive: At Most 1 required but received 2"},
        Case{"UnknownOption",
             {"--bogus"},
             false,
             Action::kError,
             0,
             0,
             "The following argument was not expected: --bogus"},
        Case{"StrayArgument",
             {"18899"},
             false,
             Action::kError,
             0,
             0,
             "The following argument was not expected: 18899"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(GatewayUsageTest, NamesEveryOptionAndItsDefault) {
  const std::string usage = GatewayUsage();
  EXPECT_EQ(usage.back(), '\n');
  for (const char* want : {"Usage: vantrel", "-h,--help", "--version", "--keepalive SECONDS=10",
                           "--idle-timeout SECONDS=0"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << " missing from:\n" << usage;
  }
}

}  // namespace
}  // namespace vantrel
