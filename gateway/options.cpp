#include "gateway/options.h"

#include <cstdlib>

#include "base/sockaddr.h"

namespace vantrel {
namespace {

constexpr ProgramInfo kGateway{
    "vantrel", kGatewayVersion,
    "A SOCKS5 gateway on 127.0.0.1 (the first free port from 18899, written to the port file)\n"
    "that carries every CONNECT over KCP to the UDP port of the host it names. Settings come from\n"
    "the flags and from a TOML file (--config, else ~/.config/Vantrel/vantrel.toml when it is\n"
    "there) whose keys are the flags' names without dashes; a flag beats the file.",
    false};

CLI::Validator HostPort() {
  return CLI::Validator(
      [](std::string& addr) -> std::string {
        std::string host, port;
        if (!SplitHostPort(addr, &host, &port) || host.empty() || port.empty()) {
          return "\"" + addr + "\" is not HOST:PORT";
        }
        return {};
      },
      "");
}

void Describe(Flags& f, std::string* via, bool* fastOpen) {
  f.Text("--via", via, "HOST:PORT",
         "tunnel mode: every CONNECT goes to this exit bridge, which dials the destination "
         "(needs --key-file)",
         HostPort());
  f.Flag("--fast-open", fastOpen,
         "with --via: answer a SOCKS5 client at once and send its first bytes with the request "
         "(a refused destination then resets its connection)");
}

}  // namespace

GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args,
                                const std::string& defaultConfig) {
  GatewayOptions o;
  std::string via, scratch;
  bool fastOpen = false, scratchFlag = false;
  const DescribeFlags describe = [&](Flags& f, bool final) {
    scratch.clear();
    scratchFlag = false;
    Describe(f, final ? &via : &scratch, final ? &fastOpen : &scratchFlag);
  };
  const CheckFlags check = [&via, &fastOpen](const Flags&,
                                             const CommonOptions& c) -> std::optional<Problem> {
    if (!via.empty() && c.keyFile.empty()) {
      return Problem{"--via", "--via needs --key-file: an exit bridge takes only sealed sessions"};
    }
    if (fastOpen && via.empty()) return Problem{"--fast-open", "--fast-open needs --via"};
    return std::nullopt;
  };
  o.action = ParseProgramArgs(kGateway, args, defaultConfig, describe, check, &o.common, &o.error);
  if (o.action == ParseAction::kRun) {
    o.via = via;
    o.fastOpen = fastOpen;
  }
  return o;
}

std::string DefaultGatewayConfig() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/Vantrel/vantrel.toml";
}

std::string GatewayUsage() {
  std::string scratch;
  bool scratchFlag = false;
  return ProgramUsage(kGateway, [&](Flags& f, bool) { Describe(f, &scratch, &scratchFlag); });
}

}  // namespace vantrel
