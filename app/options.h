// The command line and configuration file that both programs share: the flags every program
// takes (configuration file, liveness, key file, tuning profile and knobs, log format), a way for
// each program to add its own, and one parse of flags and file together.
//
// Every flag but the command-line-only ones (help, version, --config, actions such as --genkey)
// can be a key of a TOML file with the flag's name without its dashes (`keepalive = 10`,
// `key-file = "/etc/vantrel/key"`, `profile = "fast"`). A flag on the command line beats the
// file. A file value must have the flag's type (a whole number, 0/1 or a boolean for a switch,
// a string otherwise) and pass the flag's own checks; what does not stops the parse with one line
// naming the file, the line and the problem.
//
// Tuning: --profile chooses the base (session/tuning.h), and each knob flag that is given, on the
// command line or in the file, overrides its field. The three redundancy settings (--fec,
// --datashard, --parityshard) count as one: given on the command line, the file's are dropped.
//
// Thread safety: none needed; everything here runs once at start, on one thread.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "ops/reporters.h"
#include "session/tuning.h"

namespace vantrel {

// What the shared flags and keys say once parsed, with each program's defaults filled in.
struct CommonOptions {
  std::string configFile;  // the file that was read; empty: none
  uint32_t keepaliveSeconds = kDefaultKeepaliveSeconds;
  uint32_t idleTimeoutSeconds = 0;  // 0: none
  std::string keyFile;              // empty: no key
  RelayTuning tuning;
  // Tunnel mode's (--via, --exit): the fast profile unless a profile was asked for; the knobs
  // given override it as they do `tuning`.
  RelayTuning tunnelTuning;
  LogFormat logFormat = LogFormat::kText;
  bool logDebug = false;  // --log-level debug
  uint32_t statsIntervalSeconds = 0;  // 0: no stats file
  std::string statsFile;              // where the CSV rows go
  std::string metrics;                // "host:port" of the metrics endpoint; empty: none

  ReportSettings Reports() const { return {statsIntervalSeconds, statsFile, metrics}; }
};

// A CLI11 app being described, and what a configuration file may hold under each flag's name.
class Flags {
 public:
  // How a configuration file writes a flag's value.
  enum class Kind { kNumber, kSwitch, kText, kList, kFlag };

  explicit Flags(CLI::App& app) : app_(app) {}
  CLI::App& App() { return app_; }

  // A whole number from lo to hi, written in decimal digits only (no sign, no "0x", and a
  // leading zero does not make it octal).
  CLI::Option* Number(const std::string& name, uint32_t* v, uint32_t lo, uint32_t hi,
                      const std::string& typeName, const std::string& help);
  CLI::Option* Number(const std::string& name, int* v, int lo, int hi, const std::string& typeName,
                      const std::string& help);
  // 0 or 1; a file may also write true or false.
  CLI::Option* Switch(const std::string& name, int* v, const std::string& help);
  // Any text that `check` accepts (no check: any text).
  CLI::Option* Text(const std::string& name, std::string* v, const std::string& typeName,
                    const std::string& help, std::optional<CLI::Validator> check = std::nullopt);
  // A flag that takes no value on the command line ("--exit"); a file writes true or false.
  CLI::Option* Flag(const std::string& name, bool* v, const std::string& help);
  // Text that may be given several times, each value kept in order; a file writes an array of
  // strings. Given on the command line, the file's values are dropped.
  CLI::Option* List(const std::string& name, std::vector<std::string>* v,
                    const std::string& typeName, const std::string& help,
                    std::optional<CLI::Validator> check = std::nullopt);
  // One of `choices`.
  CLI::Option* Choice(const std::string& name, std::string* v,
                      const std::vector<std::string>& choices, const std::string& help);
  // Keeps a described flag out of configuration files.
  void CommandLineOnly(const std::string& name) {
    keys_.erase(Key(name));
    commandLineOnly_.insert(Key(name));
  }

  // The kind of the file key `key` ("keepalive"), or null when a file may not hold it.
  const Kind* KindOf(const std::string& key) const;
  bool IsCommandLineOnly(const std::string& key) const { return commandLineOnly_.count(key) > 0; }
  // After a parse: whether the flag ("--keepalive") was given, on the command line or by a file.
  bool Given(const std::string& name) const;

 private:
  static std::string Key(const std::string& name) { return name.substr(2); }
  template <class T>
  CLI::Option* NumberInRange(const std::string& name, T* v, T lo, T hi, const std::string& typeName,
                             const std::string& help);

  CLI::App& app_;
  std::map<std::string, Kind> keys_;
  std::set<std::string> commandLineOnly_;
};

struct ProgramInfo {
  const char* name;         // "vantrel-bridge"
  const char* version;      // "0.1.0"
  const char* description;  // the paragraph at the top of --help
  // The idle timeout's default is 60 s where silence means the peer is gone: always when this
  // is set (the bridge), else only with a key (session/tuning.h).
  bool silenceAlwaysMeansGone;
};

enum class ParseAction { kRun, kHelp, kVersion, kError };

// Something the final checks refused: `text` says what, whole, and `flag` ("--datashard"; empty:
// no one flag) is where; when that flag came from the file, the error names the file and line.
struct Problem {
  std::string flag;
  std::string text;
};

// describe(flags, final) adds the program's own flags. It is called on a fresh app for every
// pass over the arguments and the file; only the pass with final == true may bind them to the
// program's real options, the others must bind them to scratch storage.
using DescribeFlags = std::function<void(Flags&, bool final)>;
// The program's own checks after the final pass (flags are bound to its real options then).
using CheckFlags = std::function<std::optional<Problem>(const Flags&, const CommonOptions&)>;

// Parses args (without the program's name) and the configuration file: the one --config names,
// else `defaultConfig` when that is not empty and a file is there. kRun fills *common; kError
// sets *error to one line (no line end); kHelp and kVersion set nothing.
ParseAction ParseProgramArgs(const ProgramInfo& info, const std::vector<std::string>& args,
                             const std::string& defaultConfig, const DescribeFlags& describe,
                             const CheckFlags& check, CommonOptions* common, std::string* error);

// The --help text, ending in a line end.
std::string ProgramUsage(const ProgramInfo& info, const DescribeFlags& describe);

}  // namespace vantrel
