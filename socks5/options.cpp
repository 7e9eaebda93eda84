#include "socks5/options.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "relay/tuning.h"

namespace vantrel {
namespace {

// The one description of the flags, for parsing and for the usage text alike.
void Describe(CLI::App& app, GatewayOptions* o) {
  app.set_help_flag("-h,--help", "show this text");
  app.set_version_flag("--version", std::string("vantrel ") + kGatewayVersion, "show the version");
  // The range's own description would repeat what the help text says.
  const auto seconds = CLI::Range(0u, kMaxLivenessSeconds).description("");
  app.add_option("--keepalive", o->keepaliveSeconds,
                 "send a keepalive after SECONDS without sending (0: never)")
      ->type_name("SECONDS")
      ->check(seconds)
      ->capture_default_str();
  app.add_option("--idle-timeout", o->idleTimeoutSeconds,
                 "end a session after SECONDS of silence from its peer (0: never)")
      ->type_name("SECONDS")
      ->check(seconds)
      ->capture_default_str();
}

GatewayOptions Defaults(bool keyed) {
  GatewayOptions o;
  o.keepaliveSeconds = kDefaultKeepaliveSeconds;
  o.idleTimeoutSeconds = DefaultIdleTimeoutSeconds(keyed);
  return o;
}

CLI::App MakeApp() {
  return CLI::App(
      "A SOCKS5 gateway on 127.0.0.1 (the first free port from 18899, written to the port file)\n"
      "that carries every CONNECT over KCP to the UDP port of the host it names.",
      "vantrel");
}

}  // namespace

GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args, bool keyed) {
  GatewayOptions o = Defaults(keyed);
  CLI::App app = MakeApp();
  Describe(app, &o);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    o.action = GatewayOptions::Action::kHelp;
    return o;
  } catch (const CLI::CallForVersion&) {
    o.action = GatewayOptions::Action::kVersion;
    return o;
  } catch (const CLI::ParseError& e) {
    GatewayOptions failed;
    failed.action = GatewayOptions::Action::kError;
    failed.error = e.what();
    failed.error = failed.error.substr(0, failed.error.find('\n'));
    return failed;
  }
  o.action = GatewayOptions::Action::kRun;
  return o;
}

std::string GatewayUsage() {
  GatewayOptions o = Defaults(false);
  CLI::App app = MakeApp();
  Describe(app, &o);
  return app.help();
}

}  // namespace vantrel
