// The bridge's command line and configuration file: its own flags, the file's keys and how they
// meet the flags, and one line naming the file and the line for anything wrong in it.
#include "bridge/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vantrel::bridge {
namespace {

namespace fs = std::filesystem;
using Action = Options::Action;

// A new empty folder; empty when none could be made.
fs::path TempDir() {
  // The six X's must come last, since mkdtemp replaces exactly those characters in place. That is
  // why the string is a mutable local: data() hands over its own NUL-terminated buffer.
  std::string tmpl = (fs::temp_directory_path() / "vantrel-config-XXXXXX").string();
  // The condition is evaluated before either branch, so the path is built from the name mkdtemp
  // has already written into tmpl. On failure the caller gets an empty path and must check it
  // before using or removing anything.
  return ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
}

// What a parse that runs must give; the bridge's defaults unless a case says otherwise.
struct Want {
  // The case tables fill this in with designated initializers, which must follow the order of
  // declaration: moving a field stops cases such as {.listen, .target, .keepalive, .idleTimeout}
  // from compiling. A field a case leaves out keeps the value given here and is still compared.
  std::string listen{}, target{};
  // The two periods are literals, so a changed default for either makes the cases that leave it
  // out fail. The two session limits follow the bridge's constants instead; their literal values
  // are pinned by the usage test at the end.
  uint32_t keepalive = 10, idleTimeout = 60, maxSessions = kDefaultMaxSessions,
           newSessionsPerSource = kDefaultNewSessionsPerSource;
  // Empty means the parse must leave these unset, so a genkey or key file turning up in an
  // ordinary run fails the case.
  std::string genkey{}, keyFile{};
  // A default-constructed tuning is what a run without any tuning flag or key must give.
  RelayTuning tuning{};
};

// Compares every field of Want, not just those a case sets, so an option that disturbs another one
// is caught too. It returns void because ASSERT_EQ needs that, and a failed assertion leaves this
// function only, not the test calling it.
void ExpectRuns(const Options& o, const Want& w) {
  // Fatal, because the other fields mean little when the parse did not end in a run; the parser's
  // own message is printed to show why.
  ASSERT_EQ(o.action, Action::kRun) << o.error;
  EXPECT_EQ(o.listen, w.listen);
  EXPECT_EQ(o.target, w.target);
  EXPECT_EQ(o.common.keepaliveSeconds, w.keepalive);
  EXPECT_EQ(o.common.idleTimeoutSeconds, w.idleTimeout);
  EXPECT_EQ(o.maxSessions, w.maxSessions);
  EXPECT_EQ(o.newSessionsPerSource, w.newSessionsPerSource);
  EXPECT_EQ(o.genkey, w.genkey);
  EXPECT_EQ(o.common.keyFile, w.keyFile);
  // The tuning is compared as one value through its operator==, so the helpers further down build
  // the complete expected tuning.
  EXPECT_EQ(o.common.tuning, w.tuning);
}

// One row of the command line table, filled in by position up to `want`. The name becomes part of
// the test's name, so it must be unique in its table and hold only letters, digits and
// underscores.
struct ArgsCase {
  const char* name;
  // Without the program's name: the first element is already an argument.
  std::vector<std::string> args;
  Action action;
  // Compared in full for help and version as well, where it must be empty. A kRun row's text is
  // not looked at.
  std::string error;  // when the action is kError
  Want want;          // when it is kRun
};

// Carries the parameter only; these cases need no files or other set-up.
class ParseArgsTest : public testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, Parses) {
  const ArgsCase& c = GetParam();
  Options o = ParseArgs(c.args);
  // A run is judged by its values, any other outcome by its action and message alone. `want`
  // therefore stays {} in rows for help, version and errors.
  if (c.action == Action::kRun) {
    ExpectRuns(o, c.want);
    return;
  }
  EXPECT_EQ(o.action, c.action);
  EXPECT_EQ(o.error, c.error);
}

// Limits are tried on both sides: 86400 passes and 86401 fails, 1000000 passes and 1000001 fails.
// A range counts both ends, so 2000-4000 holds 4000 - 2000 + 1 = 2001 ports. Rows such as
// IdleTimeoutTooLong give no addresses and still expect the complaint about the value, so a bad
// value must be reported ahead of a missing --listen. Likewise Help has no target and must still
// give kHelp.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgsTest,
    testing::Values(
        ArgsCase{"Plain",
                 {"--listen", "0.0.0.0:7000", "--target", "127.0.0.1:80"},
                 Action::kRun,
                 "",
                 {.listen = "0.0.0.0:7000", .target = "127.0.0.1:80"}},
        // Either order, the "=" form, an empty (wildcard) host, port 0 and bracketed IPv6.
        ArgsCase{"EqualsFormAnyOrderWildcardPortZero",
                 {"--target=db.internal:5432", "--listen=:0"},
                 Action::kRun,
                 "",
                 {.listen = ":0", .target = "db.internal:5432"}},
        ArgsCase{"BracketedIPv6",
                 {"--listen", "[::]:7000", "--target", "[::1]:22"},
                 Action::kRun,
                 "",
                 {.listen = "[::]:7000", .target = "[::1]:22"}},
        // Liveness and the cap: 0 turning a period off, the limits themselves.
        ArgsCase{"LivenessAndCap",
                 {"--keepalive", "0", "--listen", ":1", "--idle-timeout=86400", "--target", "a:1",
                  "--max-sessions", "1"},
                 Action::kRun,
                 "",
                 {.listen = ":1",
                  .target = "a:1",
                  .keepalive = 0,
                  .idleTimeout = 86400,
                  .maxSessions = 1}},
        ArgsCase{"CapLimit",
                 {"--listen", ":1", "--target", "a:1", "--max-sessions", "1000000"},
                 Action::kRun,
                 "",
                 {.listen = ":1", .target = "a:1", .maxSessions = 1000000}},
        ArgsCase{"NoSourceRate",
                 {"--listen", ":1", "--target", "a:1", "--new-sessions-per-source", "0"},
                 Action::kRun,
                 "",
                 {.listen = ":1", .target = "a:1", .newSessionsPerSource = 0}},
        // A port range: one listener on every port of it.
        ArgsCase{"PortRange",
                 {"--listen", ":4000-4099", "--target", "a:1"},
                 Action::kRun,
                 "",
                 {.listen = ":4000-4099", .target = "a:1"}},
        ArgsCase{"PortRangeBackwards",
                 {"--listen", ":4099-4000", "--target", "a:1"},
                 Action::kError,
                 "--listen: port range 4099-4000 runs backwards",
                 {}},
        ArgsCase{"PortRangeWithPortZero",
                 {"--listen", ":0-10", "--target", "a:1"},
                 Action::kError,
                 "--listen: port range 0-10 holds port 0",
                 {}},
        ArgsCase{"PortRangeTooLong",
                 {"--listen", ":2000-4000", "--target", "a:1"},
                 Action::kError,
                 "--listen: port range 2000-4000 holds 2001 ports, more than 1024",
                 {}},
        ArgsCase{"NoRangeForATarget",
                 {"--listen", ":1", "--target", "a:80-81"},
                 Action::kError,
                 "--target: \"a:80-81\" has no valid port",
                 {}},
        // Writing a key needs no addresses.
        ArgsCase{"Genkey", {"--genkey", "/tmp/k"}, Action::kRun, "", {.genkey = "/tmp/k"}},
        ArgsCase{"Help", {"--listen", ":1", "--help"}, Action::kHelp, "", {}},
        ArgsCase{"ShortHelp", {"-h"}, Action::kHelp, "", {}},
        ArgsCase{"Version", {"--version"}, Action::kVersion, "", {}},
        ArgsCase{"NoListen", {"--target", "a:1"}, Action::kError, "missing --listen HOST:PORT", {}},
        ArgsCase{"NoTarget", {"--listen", ":1"}, Action::kError, "missing --target HOST:PORT", {}},
        ArgsCase{"ListenTwice",
                 {"--listen", ":1", "--listen", ":2", "--target", "a:1"},
                 Action::kError,
                 "--listen: At Most 1 required but received 2",
                 {}},
        ArgsCase{"TargetWithoutHost",
                 {"--listen", ":1", "--target", ":80"},
                 Action::kError,
                 "--target: \":80\" has no host",
                 {}},
        ArgsCase{"TargetPortZero",
                 {"--listen", ":1", "--target", "a:0"},
                 Action::kError,
                 "--target: \"a:0\" has no valid port",
                 {}},
        ArgsCase{"PortOutOfRange",
                 {"--listen", ":65536", "--target", "a:1"},
                 Action::kError,
                 "--listen: \":65536\" has no valid port",
                 {}},
        ArgsCase{"BareIPv6",
                 {"--listen", "::1:80", "--target", "a:1"},
                 Action::kError,
                 "--listen: \"::1:80\" is not HOST:PORT",
                 {}},
        ArgsCase{"ExtraArgument",
                 {"--listen", ":1", "--target", "a:1", "extra"},
                 Action::kError,
                 "The following argument was not expected: extra",
                 {}},
        ArgsCase{"UnknownOption",
                 {"--listen", ":1", "--target", "a:1", "--bogus"},
                 Action::kError,
                 "The following argument was not expected: --bogus",
                 {}},
        ArgsCase{"MissingValue",
                 {"--listen"},
                 Action::kError,
                 "--listen: 1 required HOST:PORT missing",
                 {}},
        ArgsCase{"KeepaliveNotANumber",
                 {"--listen", ":1", "--target", "a:1", "--keepalive", "10s"},
                 Action::kError,
                 "--keepalive: \"10s\" is not a number from 0 to 86400",
                 {}},
        ArgsCase{"IdleTimeoutTooLong",
                 {"--idle-timeout=86401"},
                 Action::kError,
                 "--idle-timeout: \"86401\" is not a number from 0 to 86400",
                 {}},
        ArgsCase{"NoSessionsAtAll",
                 {"--max-sessions", "0"},
                 Action::kError,
                 "--max-sessions: \"0\" is not a number from 1 to 1000000",
                 {}},
        ArgsCase{"SourceRateTooHigh",
                 {"--new-sessions-per-source", "1000001"},
                 Action::kError,
                 "--new-sessions-per-source: \"1000001\" is not a number from 0 to 1000000",
                 {}}),
    [](const testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

// A configuration file. "{file}" in an expected error stands for the file's path.
struct FileCase {
  const char* name;
  // An empty string differs from nullptr: it writes an empty file, which is valid and sets
  // nothing, while nullptr leaves the path without a file and must give an error.
  const char* content;  // nullptr: no file there
  // Added after "--config PATH", which the test supplies itself.
  std::vector<std::string> args;
  // A text that is not empty must contain "{file}", or the replace in the test throws. The '*'
  // form is for malformed TOML, where only the position is fixed and the wording is left open.
  std::string error;  // empty: the parse runs and gives `want`; ends in '*': a prefix
  Want want;
};

// Each case gets a fixture object and folder of its own, so no case sees a file left by another.
class ConfigFileTest : public testing::TestWithParam<FileCase> {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    // A fatal failure in SetUp makes the test body be skipped, so no case goes on to write
    // bridge.toml relative to an empty path.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_P(ConfigFileTest, Parses) {
  const FileCase& c = GetParam();
  fs::path file = dir_ / "bridge.toml";
  if (c.content != nullptr) {
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before ParseArgs reads it; a named stream still open at that point could leave the
    // content unwritten.
    std::ofstream(file) << c.content;
  }
  std::vector<std::string> args = {"--config", file.string()};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Options o = ParseArgs(args);
  if (c.error.empty()) {
    ExpectRuns(o, c.want);
    // The path must come back exactly as it was given, also when flags override everything in the
    // file.
    EXPECT_EQ(o.common.configFile, file.string());
    return;
  }
  EXPECT_EQ(o.action, Action::kError);
  std::string want = c.error;
  // 6 is the length of "{file}", and only the first occurrence is replaced. "{file}:3: unknown
  // key" thus becomes the folder's path followed by "/bridge.toml:3: unknown key".
  want.replace(want.find("{file}"), 6, file.string());
  if (want.back() == '*') {
    // The marker has to go before the comparison, as it is no part of the message.
    want.pop_back();
    // When the actual error is shorter than the prefix, substr returns all of it, so the
    // comparison fails normally instead of throwing.
    EXPECT_EQ(o.error.substr(0, want.size()), want) << o.error;
    // The open-ended part must still keep to the promise of one line per problem.
    EXPECT_EQ(o.error.find('\n'), std::string::npos) << o.error;
  } else {
    EXPECT_EQ(o.error, want);
  }
}

// Starts from the whole fast profile and changes one knob. The case using it therefore proves both
// halves: the file's interval of 50 wins, and the profile's other values survive it.
RelayTuning FastWith(int interval) {
  RelayTuning t = ProfileTuning(TuningProfile::kFast);
  t.interval = interval;
  return t;
}

// Starts from the default tuning, not an adaptive one, so a leftover of the file's fec =
// "adaptive" beside the 10 and 3 from the flags makes the comparison fail.
RelayTuning FixedFec(int data, int parity) {
  RelayTuning t;
  t.dataShards = data;
  t.parityShards = parity;
  return t;
}

// The counterpart of "ack-nodelay = true" and "sockbuf = 0" in the file, with everything else at
// its default.
RelayTuning AckAtOnceSystemBuffers() {
  RelayTuning t;
  t.ackNoDelay = true;
  t.socketBuffer = 0;
  return t;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    testing::Values(
        FileCase{"EveryKindOfValue",
                 "# the far side\n"
                 "listen = \":4000\"\n"
                 "target = \"127.0.0.1:22\"\n"
                 "max-sessions = 9\n"
                 "new-sessions-per-source = 5\n"
                 "idle-timeout = 0\n"
                 "key-file = \"/etc/vantrel/key\"\n"
                 "ack-nodelay = true\n"
                 "sockbuf = 0\n",
                 {},
                 "",
                 {.listen = ":4000",
                  .target = "127.0.0.1:22",
                  .idleTimeout = 0,
                  .maxSessions = 9,
                  .newSessionsPerSource = 5,
                  .keyFile = "/etc/vantrel/key",
                  .tuning = AckAtOnceSystemBuffers()}},
        FileCase{"EmptyFile",
                 "",
                 {"--listen", ":1", "--target", "a:1"},
                 "",
                 {.listen = ":1", .target = "a:1"}},
        FileCase{"FlagBeatsFile",
                 "listen = \":4000\"\ntarget = \"a:1\"\nkeepalive = 5\n",
                 {"--keepalive", "7", "--target", "b:2"},
                 "",
                 {.listen = ":4000", .target = "b:2", .keepalive = 7}},
        // A knob in the file beats the profile on the command line: the knob is the narrower.
        FileCase{"FileKnobOverProfileFlag",
                 "listen = \":1\"\ntarget = \"a:1\"\ninterval = 50\n",
                 {"--profile", "fast"},
                 "",
                 {.listen = ":1", .target = "a:1", .tuning = FastWith(50)}},
        // The redundancy flags override the file's redundancy as one, so they never conflict.
        FileCase{"FecFlagsOverrideTheFilesAsOne",
                 "listen = \":1\"\ntarget = \"a:1\"\nfec = \"adaptive\"\n",
                 {"--datashard", "10", "--parityshard", "3"},
                 "",
                 {.listen = ":1", .target = "a:1", .tuning = FixedFec(10, 3)}},
        FileCase{"UnknownKey",
                 "listen = \":1\"\ntarget = \"a:1\"\nbogus = 1\n",
                 {},
                 "{file}:3: unknown key \"bogus\"",
                 {}},
        FileCase{"SectionIsAnUnknownKey",
                 "[bridge]\nlisten = \":1\"\n",
                 {},
                 "{file}:1: unknown key \"bridge\"",
                 {}},
        FileCase{"CommandLineOnlyKey",
                 "genkey = \"/tmp/k\"\n",
                 {},
                 "{file}:1: \"genkey\" belongs on the command line only",
                 {}},
        FileCase{"StringForNumber",
                 "\nkeepalive = \"10\"\n",
                 {},
                 "{file}:2: keepalive: must be a whole number, not a string",
                 {}},
        FileCase{"NumberForString",
                 "listen = 4000\n",
                 {},
                 "{file}:1: listen: must be a string, not an integer",
                 {}},
        FileCase{"FloatForNumber",
                 "mtu = 1400.0\n",
                 {},
                 "{file}:1: mtu: must be a whole number, not a floating-point number",
                 {}},
        FileCase{"StringForSwitch",
                 "nodelay = \"yes\"\n",
                 {},
                 "{file}:1: nodelay: must be 0, 1, true or false, not a string",
                 {}},
        FileCase{"ArrayForString",
                 "target = [\"a:1\"]\n",
                 {},
                 "{file}:1: target: must be a string, not an array",
                 {}},
        FileCase{"PortOutOfRange",
                 "target = \"a:1\"\nlisten = \":65536\"\n",
                 {},
                 "{file}:2: listen: \":65536\" has no valid port",
                 {}},
        FileCase{"NumberOutOfRange",
                 "max-sessions = 0\n",
                 {},
                 "{file}:1: max-sessions: \"0\" is not a number from 1 to 1000000",
                 {}},
        FileCase{"EmptyKeyFile", "key-file = \"\"\n", {}, "{file}:1: key-file: an empty path", {}},
        FileCase{"NegativeNumber",
                 "keepalive = -5\n",
                 {},
                 "{file}:1: keepalive: \"-5\" is not a number from 0 to 86400",
                 {}},
        FileCase{"SwitchOutOfRange",
                 "nc = 2\n",
                 {},
                 "{file}:1: nc: \"2\" is not a number from 0 to 1",
                 {}},
        FileCase{"ChoiceOutOfRange",
                 "profile = \"turbo\"\n",
                 {},
                 "{file}:1: profile: \"turbo\" is not one of standard, fast",
                 {}},
        // Checked even where a flag overrides it: the file is wrong either way.
        FileCase{"BadValueUnderAFlag",
                 "keepalive = 99999\n",
                 {"--keepalive", "1"},
                 "{file}:1: keepalive: \"99999\" is not a number from 0 to 86400",
                 {}},
        // The first problem in the file's order, not in the order of the keys' names.
        FileCase{
            "FirstProblemFirst", "zzz = 1\naaa = 2\n", {}, "{file}:1: unknown key \"zzz\"", {}},
        // A rule across keys points at the file's line for the key it is about.
        FileCase{"HalfAPairInTheFile",
                 "listen = \":1\"\ntarget = \"a:1\"\ndatashard = 10\n",
                 {},
                 "{file}:3: --datashard and --parityshard go together (0 and 0: no FEC)",
                 {}},
        FileCase{"BadToml", "listen = \":1\"\ntarget = \n", {}, "{file}:2: *", {}},
        FileCase{"DuplicateKey", "keepalive = 1\nkeepalive = 2\n", {}, "{file}:2: *", {}},
        FileCase{"Missing", nullptr, {}, "{file}: cannot be read: No such file or directory", {}}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// A plain TEST, so the fixture's SetUp and TearDown do not run and the folder is made and removed
// here. It is listed under ConfigFileTest, while the cases above are under Cases/ConfigFileTest,
// which matters when filtering tests.
TEST(ConfigFileTest, ADirectoryCannotBeRead) {
  fs::path dir = TempDir();
  ASSERT_FALSE(dir.empty());
  // Both addresses are given and valid, leaving the directory as the one thing wrong. On Linux a
  // directory can be opened for reading and fails only at the read, so checking the open alone
  // would not catch it.
  Options o = ParseArgs({"--config", dir.string(), "--listen", ":1", "--target", "a:1"});
  // Removed only after the parse, which has to find the directory there. The checks below need
  // just its name.
  fs::remove_all(dir);
  EXPECT_EQ(o.action, Action::kError);
  EXPECT_EQ(o.error, dir.string() + ": cannot be read: Is a directory");
}

// Looks for fragments instead of comparing the whole text, so descriptions and layout may change
// freely while flag names, value names and defaults may not.
TEST(UsageTest, NamesTheBridgesOwnFlagsAndDefaults) {
  const std::string usage = Usage();
  // The defaults are written out as numbers: changing kDefaultMaxSessions from 16384, say, fails
  // here even though the parsing cases would follow the constant.
  for (const char* want : {"Usage: vantrel-bridge", "--listen HOST:PORT", "--target HOST:PORT",
                           "--max-sessions N=16384", "--new-sessions-per-source N=64",
                           "--genkey PATH", "--idle-timeout SECONDS=60", "--config PATH"}) {
    // Not fatal, so one run reports all the missing fragments.
    EXPECT_NE(usage.find(want), std::string::npos) << want << " missing from:\n" << usage;
  }
}

}  // namespace
}  // namespace vantrel::bridge
