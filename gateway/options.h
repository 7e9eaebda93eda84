// Command line and configuration file of vantrel: the flags both programs share (app/options.h:
// --config, --keepalive, --idle-timeout, --key-file, --profile and the tuning knobs,
// --log-format, --stats-interval, --stats-file, --metrics), --via HOST:PORT (tunnel mode),
// --fast-open, -h/--help and --version. The configuration file is the one --config names, else
// ~/.config/Vantrel/vantrel.toml when it is there.
//
// With no options and no file the gateway runs as it always has, apart from the keepalive.
#pragma once

#include <string>
#include <vector>

#include "app/options.h"

namespace vantrel {

inline constexpr const char* kGatewayVersion = "0.1.0";

struct GatewayOptions {
  using Action = ParseAction;
  Action action = Action::kError;
  CommonOptions common;  // set when action is kRun
  std::string via;       // tunnel mode's bridge, "host:port"; empty: none
  bool fastOpen = false;  // tunnel mode: answer at once, first bytes with the request
  std::string error;     // one line, set when action is kError
};

// args excludes the program name. defaultConfig: the file read when --config is not given and
// the file is there (empty: none).
GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args,
                                const std::string& defaultConfig = "");

// "$HOME/.config/Vantrel/vantrel.toml"; empty when HOME is unset or empty.
std::string DefaultGatewayConfig();

// The usage text, ending in a line end.
std::string GatewayUsage();

}  // namespace vantrel
