/*
 * Turns the bridge's command line into Options and prints its usage. Describe ties each flag to a
 * field and a validator, and serves both ParseArgs and Usage, so the two cannot drift apart.
 * Validators judge one value at a time; rules between flags sit in the check lambda of ParseArgs.
 * Parsed values gather in a local Options and reach the result only when the program is to run.
 */
#include "bridge/options.h"

#include "base/port_range.h"
#include "base/sockaddr.h"
#include "bridge/exit_policy.h"

namespace vantrel::bridge {
namespace {

constexpr ProgramInfo kBridge{
    "vantrel-bridge", kBridgeVersion,
    "Accepts KCP sessions on the UDP address --listen and forwards each one to the TCP service\n"
    "at --target. Run it on the far host, in front of the service; point Vantrel's clients at\n"
    "this host and the --listen UDP port. Settings come from the flags and from the TOML file\n"
    "that --config names, whose keys are the flags' names without dashes; a flag beats the file.",
    true};

bool ValidPort(const std::string& text, bool allowZero) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow; 65536 to 99999 are
  // caught by the last test.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535 && (allowZero || v != 0);
}

// Checks a HOST:PORT. The listen port may be 0 (the system picks one, and the bridge prints it),
// or a range FIRST-LAST (session/listener.h); a target port may not be either; a target needs a
// host.
CLI::Validator Address(bool isListen) {
  // A validator accepts by returning an empty string; any other text is the error.
  return CLI::Validator(
      [isListen](std::string& addr) -> std::string {
        std::string host, port;
        if (!SplitHostPort(addr, &host, &port)) return "\"" + addr + "\" is not HOST:PORT";
        if (!isListen && host.empty()) return "\"" + addr + "\" has no host";
        // Looks for the dash in the port alone, so a host such as my-host stays legal. A range
        // given for a target falls through to ValidPort, which refuses the dash.
        if (isListen && port.find('-') != std::string::npos) {
          PortRange range;
          std::string why;
          return ParsePortRange(port, true, &range, &why) ? "" : why;
        }
        if (!ValidPort(port, isListen)) return "\"" + addr + "\" has no valid port";
        return {};
      },
      "");
}

// The flags hold pointers into *o, so it must outlive their use.
void Describe(Flags& f, Options* o) {
  f.Text("--listen", &o->listen, "HOST:PORT",
         "UDP address to accept sessions on (HOST empty or 0.0.0.0: all); PORT may be a range "
         "FIRST-LAST of at most 1024 ports, one listener for gateways that hop among them",
         Address(true));
  f.Text("--target", &o->target, "HOST:PORT", "TCP service to forward each session to",
         Address(false));
  f.Flag("--exit", &o->exit,
         "instead of --target, dial whatever each session asks for (needs --key-file)");
  const CLI::Validator rule(
      [](std::string& text) -> std::string {
        // A throwaway policy runs the same parser that main uses later. Whether the rule allows or
        // denies does not affect parsing, so both flags share this check. main ignores what Add
        // returns, so malformed rules have to be stopped here.
        ExitPolicy p;
        ErrorPtr err = p.Add(true, text);
        return err ? err->Text() : "";
      },
      "");
  f.List("--allow", &o->allow, "CIDR[:PORTS]",
         "with --exit: also dial these (repeatable; e.g. 10.0.0.5/32:443)", rule);
  f.List("--deny", &o->deny, "CIDR[:PORTS]",
         "with --exit: never dial these (repeatable; e.g. 0.0.0.0/0:25)", rule);
  f.Flag("--udp-any-source", &o->udpAnySource,
         "with --exit: a UDP flow takes replies from any address, not only those it sent to "
         "(peer-to-peer)");
  f.Number("--max-sessions", &o->maxSessions, 1u, kMaxMaxSessions, "N",
           "refuse new sessions while N are open")
      ->capture_default_str();
  f.Number("--new-sessions-per-source", &o->newSessionsPerSource, 0u, kMaxMaxSessions, "N",
           "without --key-file: new sessions a second from one address (0: no limit)")
      ->capture_default_str();
  // An empty path has to be refused, because an empty genkey means that no key was asked for.
  f.Text("--genkey", &o->genkey, "PATH", "write a new key to PATH (mode 0600, never over a file)",
         CLI::Validator(
             [](std::string& path) -> std::string { return path.empty() ? "an empty path" : ""; },
             ""));
  f.CommandLineOnly("--genkey");
}

}  // namespace

Options ParseArgs(const std::vector<std::string>& args) {
  Options out, scratch;
  const DescribeFlags describe = [&](Flags& f, bool final) {
    // Each trial pass starts from fresh defaults, so list values such as --allow do not pile up,
    // and only the final pass touches out.
    if (!final) scratch = Options{};
    Describe(f, final ? &out : &scratch);
  };
  const CheckFlags check = [&out](const Flags&, const CommonOptions& c) -> std::optional<Problem> {
    // With --genkey the program writes the key and exits without listening, so the other flags
    // need not be complete.
    if (!out.genkey.empty()) return std::nullopt;
    if (out.listen.empty()) return Problem{"", "missing --listen HOST:PORT"};
    if (out.exit) {
      if (!out.target.empty()) return Problem{"--exit", "--exit and --target exclude each other"};
      if (c.keyFile.empty()) {
        return Problem{"--exit", "--exit needs --key-file: an exit open to anyone would reach any host"};
      }
      return std::nullopt;
    }
    if (out.target.empty()) return Problem{"", "missing --target HOST:PORT"};
    if (out.udpAnySource) return Problem{"--udp-any-source", "--udp-any-source needs --exit"};
    if (!out.allow.empty() || !out.deny.empty()) {
      // Names the flag that was actually given, or --allow when both were.
      return Problem{out.allow.empty() ? "--deny" : "--allow", "--allow and --deny need --exit"};
    }
    return std::nullopt;
  };
  Options o;
  o.action = ParseProgramArgs(kBridge, args, "", describe, check, &o.common, &o.error);
  // For help, version or an error the fields keep their defaults. A new flag needs a line here as
  // well as in Describe, or its value is lost.
  if (o.action == Options::Action::kRun) {
    o.listen = out.listen;
    o.target = out.target;
    o.maxSessions = out.maxSessions;
    o.newSessionsPerSource = out.newSessionsPerSource;
    o.genkey = out.genkey;
    o.exit = out.exit;
    o.allow = out.allow;
    o.deny = out.deny;
    o.udpAnySource = out.udpAnySource;
  }
  return o;
}

std::string Usage() {
  // Only gives the flags somewhere to point; its untouched values are the defaults the usage can
  // show.
  Options scratch;
  return ProgramUsage(kBridge, [&scratch](Flags& f, bool) { Describe(f, &scratch); });
}

}  // namespace vantrel::bridge
