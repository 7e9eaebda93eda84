// Command line of vantrel-bridge: --listen HOST:PORT --target HOST:PORT, --keepalive SECONDS,
// --idle-timeout SECONDS, --max-sessions N, -h/--help, --version.
//
// Parsing only checks the form of the two addresses (a host part and a port number); names are
// resolved later, when the listener binds and each time the target is dialed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::bridge {

inline constexpr const char* kBridgeVersion = "0.1.0";
inline constexpr uint32_t kDefaultMaxSessions = 16384;
inline constexpr uint32_t kMaxMaxSessions = 1000000;

struct Options {
  enum class Action { kRun, kHelp, kVersion, kError };
  Action action = Action::kError;
  std::string listen;             // "host:port"; an empty host or 0.0.0.0/[::] binds every address
  std::string target;             // "host:port" of the TCP service each session is forwarded to
  uint32_t keepaliveSeconds = 0;  // 0: no keepalive
  uint32_t idleTimeoutSeconds = 0;  // 0: no idle timeout
  uint32_t maxSessions = 0;         // sessions open at once, at least 1
  std::string error;                // one line, set when action is kError
};

// args excludes the program name. Both "--opt value" and "--opt=value" are accepted.
Options ParseArgs(const std::vector<std::string>& args);

// The usage text, ending in a line end.
std::string Usage();

}  // namespace vantrel::bridge
