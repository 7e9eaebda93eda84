// Command line and configuration file of vantrel-bridge: --listen HOST:PORT (or HOST:FIRST-LAST), --target HOST:PORT,
// --max-sessions N, --new-sessions-per-source N, --genkey PATH, the flags both programs share
// (app/options.h: --config, --keepalive, --idle-timeout, --key-file, --profile and the tuning
// knobs, --log-format), -h/--help and --version. The configuration file is read only when --config names it.
//
// Parsing only checks the form of the two addresses (a host part and a port number); names are
// resolved later, when the listener binds and each time the target is dialed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"

namespace vantrel::bridge {

inline constexpr const char* kBridgeVersion = "0.1.0";
inline constexpr uint32_t kDefaultMaxSessions = 16384;
// Exit mode: streams open at once on one association.
inline constexpr uint32_t kDefaultMaxStreams = 16384;
inline constexpr uint32_t kMaxMaxSessions = 1000000;
inline constexpr uint32_t kDefaultNewSessionsPerSource = 64;

struct Options {
  using Action = ParseAction;
  Action action = Action::kError;
  std::string listen;  // "host:port" or "host:first-last"; an empty host or 0.0.0.0/[::] binds every address
  std::string target;  // "host:port" of the TCP service each session is forwarded to
  bool exit = false;   // instead of a target: dial what each session asks for
  std::vector<std::string> allow, deny;  // exit rules, "CIDR[:PORTS]"
  bool udpAnySource = false;  // exit: UDP replies from any address, not only those sent to
  uint32_t maxSessions = kDefaultMaxSessions;  // sessions open at once, at least 1
  // Without a key: new sessions a second from one address (0: no limit).
  uint32_t newSessionsPerSource = kDefaultNewSessionsPerSource;
  // Not empty: write a new key file there and exit; --listen and --target are then not needed.
  std::string genkey;
  CommonOptions common;  // set when action is kRun
  std::string error;     // one line, set when action is kError
};

// args excludes the program name.
Options ParseArgs(const std::vector<std::string>& args);

// The usage text, ending in a line end.
std::string Usage();

}  // namespace vantrel::bridge
