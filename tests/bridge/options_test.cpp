#include "bridge/options.h"

#include <gtest/gtest.h>

namespace vantrel::bridge {
namespace {

using Action = Options::Action;

struct Case {
  const char* name;
  std::vector<std::string> args;
  Action action;
  std::string listen, target, error;
  // Looked at when the action is kRun: the bridge's defaults unless given.
  uint32_t keepalive = 10, idleTimeout = 60, maxSessions = kDefaultMaxSessions;
};

class ParseArgsTest : public testing::TestWithParam<Case> {};

TEST_P(ParseArgsTest, Parses) {
  const Case& c = GetParam();
  Options o = ParseArgs(c.args);
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.listen, c.listen);
  EXPECT_EQ(o.target, c.target);
  EXPECT_EQ(o.error, c.error);
  if (c.action == Action::kRun) {
    EXPECT_EQ(o.keepaliveSeconds, c.keepalive);
    EXPECT_EQ(o.idleTimeoutSeconds, c.idleTimeout);
    EXPECT_EQ(o.maxSessions, c.maxSessions);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    testing::Values(
        Case{"Plain",
             {"--listen", "0.0.0.0:7000", "--target", "127.0.0.1:80"},
             Action::kRun,
             "0.0.0.0:7000",
             "127.0.0.1:80",
             ""},
        // Either order, the "=" form, an empty (wildcard) host, port 0 and bracketed IPv6.
        Case{"EqualsFormAnyOrderWildcardPortZero",
             {"--target=db.internal:5432", "--listen=:0"},
             Action::kRun,
             ":0",
             "db.internal:5432",
             ""},
        Case{"BracketedIPv6",
             {"--listen", "[::]:7000", "--target", "[::1]:22"},
             Action::kRun,
             "[::]:7000",
             "[::1]:22",
             ""},
        // Arguments are taken in order: help and version end parsing where they stand.
        Case{"UnknownOptionBeforeHelp",
             {"--bogus", "-h"},
             Action::kError,
             "",
             "",
             "unknown option --bogus"},
        Case{"HelpEndsParsing", {"--listen", ":1", "--help"}, Action::kHelp, "", "", ""},
        Case{"VersionEndsParsing", {"--version", "--listen"}, Action::kVersion, "", "", ""},
        Case{"ListenTwice",
             {"--listen", ":1", "--listen", ":2", "--target", "a:1"},
             Action::kError,
             "",
             "",
             "--listen given twice"},
        Case{"TargetWithoutHost",
             {"--listen", ":1", "--target", ":80"},
             Action::kError,
             "",
             "",
             "--target: \":80\" has no host"},
        Case{"PortOutOfRange",
             {"--listen", ":65536", "--target", "a:1"},
             Action::kError,
             "",
             "",
             "--listen: \":65536\" has no valid port"},
        Case{"BareIPv6",
             {"--listen", "::1:80", "--target", "a:1"},
             Action::kError,
             "",
             "",
             "--listen: \"::1:80\" is not HOST:PORT"},
        Case{"ExtraArgument",
             {"--listen", ":1", "--target", "a:1", "extra"},
             Action::kError,
             "",
             "",
             "unexpected argument \"extra\""},
        Case{"MissingValue",
             {"--listen"},
             Action::kError,
             "",
             "",
             "--listen needs a value HOST:PORT"},
        // Liveness and the cap: both forms, 0 turning a period off, the limits themselves.
        Case{"LivenessAndCap",
             {"--keepalive", "0", "--listen", ":1", "--idle-timeout=86400", "--target", "a:1",
              "--max-sessions", "1"},
             Action::kRun,
             ":1",
             "a:1",
             "",
             0,
             86400,
             1},
        Case{"KeepaliveNotANumber",
             {"--listen", ":1", "--target", "a:1", "--keepalive", "10s"},
             Action::kError,
             "",
             "",
             "--keepalive: \"10s\" is not a number of seconds from 0 to 86400"},
        Case{"IdleTimeoutTooLong",
             {"--idle-timeout=86401"},
             Action::kError,
             "",
             "",
             "--idle-timeout: \"86401\" is not a number of seconds from 0 to 86400"},
        Case{"NegativeKeepalive",
             {"--keepalive", "-1"},
             Action::kError,
             "",
             "",
             "--keepalive: \"-1\" is not a number of seconds from 0 to 86400"},
        Case{"NoSessionsAtAll",
             {"--max-sessions", "0"},
             Action::kError,
             "",
             "",
             "--max-sessions: \"0\" is not a number from 1 to 1000000"},
        Case{"CapTwice",
             {"--max-sessions", "5", "--max-sessions=6"},
             Action::kError,
             "",
             "",
             "--max-sessions given twice"},
        Case{"CapWithoutValue",
             {"--listen", ":1", "--max-sessions"},
             Action::kError,
             "",
             "",
             "--max-sessions needs a value N"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::bridge
