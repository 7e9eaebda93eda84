// Command line and configuration file of vantrel: the flags both programs share (app/options.h:
// --config, --keepalive, --idle-timeout, --key-file, --profile and the tuning knobs,
// --log-format, --stats-interval, --stats-file, --metrics), --via HOST:PORT[,KEYFILE] (tunnel
// mode; repeatable, or an array of strings `via` in the file: several exits, each with its own
// key file or --key-file's; PORT may be a range FIRST-LAST, tunnel/port_hop.h), --hop DURATION
// (how often an exit on a range moves to another port: "30s", "500ms", "2m"), --via-policy
// rtt|order (tunnel/exit_choice.h), --fast-open,
// -h/--help and --version. The configuration file is the one --config names, else
// ~/.config/Vantrel/vantrel.toml when it is there.
//
// With no options and no file the gateway runs as it always has, apart from the keepalive.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/options.h"
#include "tunnel/exit_choice.h"

namespace vantrel {

inline constexpr const char* kGatewayVersion = "0.1.0";

// One exit of tunnel mode.
struct ViaOption {
  std::string hostPort;  // "host:port" or "host:first-last"
  std::string keyFile;   // its own key; empty: --key-file's
};

struct GatewayOptions {
  using Action = ParseAction;
  Action action = Action::kError;
  CommonOptions common;        // set when action is kRun
  std::vector<ViaOption> via;  // tunnel mode's exits in the order given; empty: none
  ViaPolicy viaPolicy = ViaPolicy::kRtt;
  bool fastOpen = false;  // tunnel mode: answer at once, first bytes with the request
  std::chrono::milliseconds hop{0};  // --hop; 0: not given
  std::string error;      // one line, set when action is kError
};

// "30s", "500ms", "2m" or a bare number of seconds, from 50 ms to a day; false otherwise.
bool ParseHopInterval(const std::string& text, std::chrono::milliseconds* out);

// args excludes the program name. defaultConfig: the file read when --config is not given and
// the file is there (empty: none).
GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args,
                                const std::string& defaultConfig = "");

// "$HOME/.config/Vantrel/vantrel.toml"; empty when HOME is unset or empty.
std::string DefaultGatewayConfig();

// The usage text, ending in a line end.
std::string GatewayUsage();

}  // namespace vantrel
