// Command line of vantrel: --keepalive SECONDS, --idle-timeout SECONDS, -h/--help, --version.
//
// With no options the gateway runs as it always has, apart from the keepalive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

inline constexpr const char* kGatewayVersion = "0.1.0";

struct GatewayOptions {
  enum class Action { kRun, kHelp, kVersion, kError };
  Action action = Action::kError;
  uint32_t keepaliveSeconds = 0;    // 0: no keepalive
  uint32_t idleTimeoutSeconds = 0;  // 0: no idle timeout
  std::string error;                // one line, set when action is kError
};

// args excludes the program name. `keyed`: the gateway shares a key with its bridge, which makes
// the idle timeout default on (relay/tuning.h says why).
GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args, bool keyed = false);

// The usage text, ending in a line end.
std::string GatewayUsage();

}  // namespace vantrel
