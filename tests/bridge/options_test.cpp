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
};

class ParseArgsTest : public testing::TestWithParam<Case> {};

TEST_P(ParseArgsTest, Parses) {
  const Case& c = GetParam();
  Options o = ParseArgs(c.args);
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.listen, c.listen);
  EXPECT_EQ(o.target, c.target);
  EXPECT_EQ(o.error, c.error);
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
             "--listen needs a value HOST:PORT"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::bridge
