/*
 * Ties the gateway's name, version and help text to the argument parser shared between programs.
 * Parsing and usage both take kGateway and the same empty Describe, so a flag added there reaches
 * both.
 */
#include "socks5/options.h"

#include <cstdlib>

namespace vantrel {
namespace {

constexpr ProgramInfo kGateway{
    "vantrel", kGatewayVersion,
    "A SOCKS5 gateway on 127.0.0.1 (the first free port from 18899, written to the port file)\n"
    "that carries every CONNECT over KCP to the UDP port of the host it names. Settings come from\n"
    "the flags and from a TOML file (--config, else ~/.config/Vantrel/vantrel.toml when it is\n"
    "there) whose keys are the flags' names without dashes; a flag beats the file.",
    false};

// The gateway has no flags of its own.
void Describe(Flags&, bool) {}

}  // namespace

GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args,
                                const std::string& defaultConfig) {
  GatewayOptions o;
  o.action =
      ParseProgramArgs(kGateway, args, defaultConfig, Describe, nullptr, &o.common, &o.error);
  return o;
}

// Only builds the path, without checking that the file exists. With HOME unset or empty there is
// no folder to build on, so the result is empty.
std::string DefaultGatewayConfig() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/Vantrel/vantrel.toml";
}

std::string GatewayUsage() { return ProgramUsage(kGateway, Describe); }

}  // namespace vantrel
