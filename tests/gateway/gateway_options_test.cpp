// The gateway's command line and its configuration file: defaults as they always were, a key
// turning the idle timeout on, the file in ~/.config/Vantrel read only when it is there, help
// and version, and one clear line for anything wrong.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "gateway/options.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using Action = GatewayOptions::Action;

struct Case {
  const char* name;
  std::vector<std::string> args;
  Action action;
  uint32_t keepalive, idleTimeout;  // looked at when the action is kRun
  std::string error;
};

class GatewayArgsTest : public ::testing::TestWithParam<Case> {};

TEST_P(GatewayArgsTest, Parses) {
  const Case& c = GetParam();
  GatewayOptions o = ParseGatewayArgs(c.args);
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.error, c.error);
  if (c.action == Action::kRun) {
    EXPECT_EQ(o.common.keepaliveSeconds, c.keepalive);
    EXPECT_EQ(o.common.idleTimeoutSeconds, c.idleTimeout);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayArgsTest,
    ::testing::Values(
        // No options: a keepalive, and sessions kept however long the peer is silent.
        Case{"Defaults", {}, Action::kRun, 10, 0, ""},
        Case{"DefaultsWithAKey", {"--key-file", "/etc/vantrel/key"}, Action::kRun, 10, 60, ""},
        Case{"BothForms", {"--keepalive", "3", "--idle-timeout=45"}, Action::kRun, 3, 45, ""},
        Case{"OffAndTheLimit",
             {"--keepalive=0", "--key-file=k", "--idle-timeout", "86400"},
             Action::kRun,
             0,
             86400,
             ""},
        Case{"ShortHelp", {"-h"}, Action::kHelp, 0, 0, ""},
        Case{"Help", {"--keepalive", "5", "--help"}, Action::kHelp, 0, 0, ""},
        Case{"Version", {"--version"}, Action::kVersion, 0, 0, ""},
        Case{"NotANumber",
             {"--keepalive", "ten"},
             Action::kError,
             0,
             0,
             "--keepalive: \"ten\" is not a number from 0 to 86400"},
        Case{"TooLong",
             {"--idle-timeout=86401"},
             Action::kError,
             0,
             0,
             "--idle-timeout: \"86401\" is not a number from 0 to 86400"},
        Case{"MissingValue",
             {"--idle-timeout"},
             Action::kError,
             0,
             0,
             "--idle-timeout: 1 required SECONDS missing"},
        Case{"UnknownOption",
             {"--bogus"},
             Action::kError,
             0,
             0,
             "The following argument was not expected: --bogus"},
        // The bridge's flags are not the gateway's.
        Case{"BridgeFlag",
             {"--genkey", "/tmp/k"},
             Action::kError,
             0,
             0,
             "The following arguments were not expected: /tmp/k --genkey"},
        Case{"StrayArgument",
             {"18899"},
             Action::kError,
             0,
             0,
             "The following argument was not expected: 18899"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class GatewayConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vantrel-gwconfig-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    std::ofstream(p) << content;
    return p;
  }
  fs::path dir_;
};

// The default file is read when it is there, and otherwise the gateway runs as it always has;
// --config names another one instead; a flag beats either.
TEST_F(GatewayConfigTest, DefaultFileOnlyWhenThere) {
  const fs::path home = Write("vantrel.toml", "keepalive = 4\nprofile = \"fast\"\n");
  const fs::path other = Write("other.toml", "keepalive = 6\n");
  const std::string missing = (dir_ / "none.toml").string();
  struct Step {
    std::vector<std::string> args;
    std::string defaultConfig;
    uint32_t keepalive;
    std::string configFile;
    bool fast;
  };
  const Step steps[] = {
      {{}, missing, 10, "", false},
      {{}, "", 10, "", false},
      {{}, home.string(), 4, home.string(), true},
      {{"--keepalive", "9"}, home.string(), 9, home.string(), true},
      {{"--config", other.string()}, home.string(), 6, other.string(), false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args) + " default " + s.defaultConfig);
    GatewayOptions o = ParseGatewayArgs(s.args, s.defaultConfig);
    ASSERT_EQ(o.action, Action::kRun) << o.error;
    EXPECT_EQ(o.common.keepaliveSeconds, s.keepalive);
    EXPECT_EQ(o.common.configFile, s.configFile);
    EXPECT_EQ(o.common.tuning == ProfileTuning(TuningProfile::kFast), s.fast);
  }
}

// A key file named in the file turns the idle timeout on as the flag does.
TEST_F(GatewayConfigTest, KeyFileInTheFile) {
  const fs::path file = Write("vantrel.toml", "key-file = \"/etc/vantrel/key\"\n");
  GatewayOptions o = ParseGatewayArgs({}, file.string());
  ASSERT_EQ(o.action, Action::kRun) << o.error;
  EXPECT_EQ(o.common.keyFile, "/etc/vantrel/key");
  EXPECT_EQ(o.common.idleTimeoutSeconds, 60u);
}

// A default file that is there but wrong stops the gateway as a named one does.
TEST_F(GatewayConfigTest, BadDefaultFileIsAnError) {
  const fs::path file = Write("vantrel.toml", "listen = \":1\"\n");
  GatewayOptions o = ParseGatewayArgs({}, file.string());
  EXPECT_EQ(o.action, Action::kError);
  EXPECT_EQ(o.error, file.string() + ":1: unknown key \"listen\"");
}

// Tunnel mode's exits: repeatable on the command line or an array in the file (the command line
// replacing the file's), each with a key of its own after a comma or --key-file's, and the
// policy; what is missing or malformed is one line.
TEST_F(GatewayConfigTest, Exits) {
  const fs::path file = Write("exits.toml",
                              "key-file = \"/k\"\nvia = [\"a.example:4000\", \"[::1]:4001,/k2\"]\n"
                              "via-policy = \"order\"\n");
  const fs::path noKey = Write("nokey.toml", "via = [\"a.example:4000\"]\n");
  struct Step {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::pair<std::string, std::string>> via;  // host:port, own key
    ViaPolicy policy;
    std::string error;
  };
  const Step steps[] = {
      {{}, "", {}, ViaPolicy::kRtt, ""},
      {{"--key-file", "/k", "--via", "b:1"}, "", {{"b:1", ""}}, ViaPolicy::kRtt, ""},
      {{"--key-file", "/k", "--via", "b:1", "--via=c:2,/kc", "--via-policy", "order"},
       "",
       {{"b:1", ""}, {"c:2", "/kc"}},
       ViaPolicy::kOrder,
       ""},
      // Every exit with its own key: no --key-file needed.
      {{"--via", "b:1,/kb", "--via", "c:2,/kc"},
       "",
       {{"b:1", "/kb"}, {"c:2", "/kc"}},
       ViaPolicy::kRtt,
       ""},
      {{}, file.string(), {{"a.example:4000", ""}, {"[::1]:4001", "/k2"}}, ViaPolicy::kOrder, ""},
      {{"--via", "d:5"}, file.string(), {{"d:5", ""}}, ViaPolicy::kOrder, ""},
      {{"--via", "b:1,/kb", "--via", "c:2"},
       "",
       {},
       ViaPolicy::kRtt,
       "--via needs --key-file: an exit bridge takes only sealed sessions"},
      {{},
       noKey.string(),
       {},
       ViaPolicy::kRtt,
       noKey.string() + ":1: --via needs --key-file: an exit bridge takes only sealed sessions"},
      {{"--key-file", "/k", "--via", "b"},
       "",
       {},
       ViaPolicy::kRtt,
       "--via: \"b\" is not HOST:PORT"},
      {{"--key-file", "/k", "--via", "b:1,"},
       "",
       {},
       ViaPolicy::kRtt,
       "--via: \"b:1,\": an empty key file after the comma"},
      {{"--via-policy", "order"}, "", {}, ViaPolicy::kRtt, "--via-policy needs --via"},
      {{"--key-file", "/k", "--via", "b:1", "--via-policy", "fastest"},
       "",
       {},
       ViaPolicy::kRtt,
       "--via-policy: \"fastest\" is not one of rtt, order"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args) + " config " + s.config);
    std::vector<std::string> args = s.args;
    if (!s.config.empty()) args.insert(args.begin(), {"--config", s.config});
    GatewayOptions o = ParseGatewayArgs(args);
    if (!s.error.empty()) {
      EXPECT_EQ(o.action, Action::kError);
      EXPECT_EQ(o.error, s.error);
      continue;
    }
    ASSERT_EQ(o.action, Action::kRun) << o.error;
    std::vector<std::pair<std::string, std::string>> via;
    for (const ViaOption& v : o.via) via.emplace_back(v.hostPort, v.keyFile);
    EXPECT_EQ(via, s.via);
    EXPECT_EQ(o.viaPolicy, s.policy);
  }
}

// An exit on a port range and the hop interval, from flags and from the file, and each thing
// wrong with them in one line.
TEST_F(GatewayConfigTest, PortRangesAndHopping) {
  const fs::path file =
      Write("hop.toml", "key-file = \"/k\"\nvia = [\"a.example:4000-4003\"]\nhop = \"500ms\"\n");
  struct Step {
    std::vector<std::string> args;
    std::string config;
    std::vector<std::string> via;
    std::chrono::milliseconds hop;
    std::string error;
  };
  using std::chrono::milliseconds;
  const Step steps[] = {
      {{"--key-file", "/k", "--via", "b:4000-4099", "--hop", "30s"},
       "",
       {"b:4000-4099"},
       milliseconds(30000),
       ""},
      // A range without --hop: it hops only away from a port that stops answering.
      {{"--key-file", "/k", "--via", "b:4000-4099"}, "", {"b:4000-4099"}, milliseconds(0), ""},
      {{"--key-file", "/k", "--via", "b:1", "--via", "[::1]:5-6", "--hop", "2m"},
       "",
       {"b:1", "[::1]:5-6"},
       milliseconds(120000),
       ""},
      {{"--key-file", "/k", "--via", "b:1", "--hop", "45"}, "", {"b:1"}, milliseconds(45000), ""},
      {{}, file.string(), {"a.example:4000-4003"}, milliseconds(500), ""},
      {{"--hop", "1h"}, file.string(), {"a.example:4000-4003"}, milliseconds(3600000), ""},
      {{"--hop", "30s"}, "", {}, milliseconds(0), "--hop needs --via"},
      {{"--key-file", "/k", "--via", "b:1", "--hop", "10ms"},
       "",
       {},
       milliseconds(0),
       "--hop: \"10ms\" is not a duration from 50ms to 24h (30s, 500ms, 2m)"},
      {{"--key-file", "/k", "--via", "b:1", "--hop", "25h"},
       "",
       {},
       milliseconds(0),
       "--hop: \"25h\" is not a duration from 50ms to 24h (30s, 500ms, 2m)"},
      {{"--key-file", "/k", "--via", "b:1", "--hop", "5 s"},
       "",
       {},
       milliseconds(0),
       "--hop: \"5 s\" is not a duration from 50ms to 24h (30s, 500ms, 2m)"},
      {{"--key-file", "/k", "--via", "b:4099-4000"},
       "",
       {},
       milliseconds(0),
       "--via: port range 4099-4000 runs backwards"},
      {{"--key-file", "/k", "--via", "b:0-9"}, "", {}, milliseconds(0), "--via: port range 0-9 holds port 0"},
      {{"--key-file", "/k", "--via", "b:1000-3000"},
       "",
       {},
       milliseconds(0),
       "--via: port range 1000-3000 holds 2001 ports, more than 1024"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::PrintToString(s.args) + " config " + s.config);
    std::vector<std::string> args = s.args;
    if (!s.config.empty()) args.insert(args.begin(), {"--config", s.config});
    GatewayOptions o = ParseGatewayArgs(args);
    if (!s.error.empty()) {
      EXPECT_EQ(o.action, Action::kError);
      EXPECT_EQ(o.error, s.error);
      continue;
    }
    ASSERT_EQ(o.action, Action::kRun) << o.error;
    std::vector<std::string> via;
    for (const ViaOption& v : o.via) via.push_back(v.hostPort);
    EXPECT_EQ(via, s.via);
    EXPECT_EQ(o.hop, s.hop);
  }
}

TEST(GatewayConfigPathTest, FollowsHome) {
  const char* saved = getenv("HOME");
  const std::string keep = saved ? saved : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(DefaultGatewayConfig(), "/home/someone/.config/Vantrel/vantrel.toml");
  setenv("HOME", "", 1);
  EXPECT_EQ(DefaultGatewayConfig(), "");
  unsetenv("HOME");
  EXPECT_EQ(DefaultGatewayConfig(), "");
  if (saved) setenv("HOME", keep.c_str(), 1);
}

TEST(GatewayUsageTest, NamesEveryOptionAndItsDefault) {
  const std::string usage = GatewayUsage();
  EXPECT_EQ(usage.back(), '\n');
  for (const char* want : {"Usage: vantrel", "-h,--help", "--version", "--keepalive SECONDS=10",
                           "--idle-timeout SECONDS=0", "--config PATH", "--key-file PATH",
                           "~/.config/Vantrel/vantrel.toml"}) {
    EXPECT_NE(usage.find(want), std::string::npos) << want << " missing from:\n" << usage;
  }
}

}  // namespace
}  // namespace vantrel
