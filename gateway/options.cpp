/*
 * Turns the gateway's arguments and configuration file into a GatewayOptions, and builds the usage
 * text from the same flag descriptions. Describe binds each flag to a GatewayRaw, ParseProgramArgs
 * gets it as a callback together with a check of flag combinations, and only a kRun result is
 * converted to typed fields. The conversion reports no errors: it relies on the flags' validators
 * having run the same helpers, SplitVia and ParseHopInterval, on the same text.
 */
#include "gateway/options.h"

#include <cstdlib>

#include "base/port_range.h"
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

// "HOST:PORT" or "HOST:PORT,KEYFILE" (a port has no comma, so the first one ends it).
ViaOption SplitVia(const std::string& text) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return {text, ""};
  // Later commas stay in the key file's name: "h:1,a,b" gives "h:1" and "a,b".
  return {text.substr(0, comma), text.substr(comma + 1)};
}

CLI::Validator ViaCheck() {
  // CLI11 takes an empty result as acceptance and anything else as the error message.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const ViaOption v = SplitVia(text);
        std::string host, why;
        PortRange ports;
        if (!SplitHostPortRange(v.hostPort, false, &host, &ports, &why)) return why;
        if (host.empty()) return "\"" + v.hostPort + "\" is not HOST:PORT";
        // SplitVia gives an empty keyFile both without a comma and with nothing after it, so the
        // text is searched again: "h:1" passes, "h:1," does not.
        if (text.find(',') != std::string::npos && v.keyFile.empty()) {
          return "\"" + text + "\": an empty key file after the comma";
        }
        return {};
      },
      "");
}

// The flags write through pointers into this struct, so it must outlive the parse. The initial
// values are the defaults.
struct GatewayRaw {
  std::vector<std::string> via;
  std::string hop;
  std::string viaPolicy = "rtt";
  bool fastOpen = false;
};

void Describe(Flags& f, GatewayRaw* r) {
  f.List("--via", &r->via, "HOST:PORT[,KEYFILE]",
         "tunnel mode: every CONNECT goes to an exit bridge, which dials the destination (needs "
         "--key-file, or a key file of the exit's own after a comma); given several times, the "
         "exits take over from each other; PORT may be a range FIRST-LAST the exit listens on, "
         "one port of it used at a time",
         ViaCheck());
  f.Text("--hop", &r->hop, "DURATION",
         "with --via on a port range: move to another port of it, from a new local port, about "
         "this often (30s, 500ms, 2m); without it, only away from a port that stops answering",
         CLI::Validator(
             [](std::string& text) -> std::string {
               std::chrono::milliseconds ms;
               return ParseHopInterval(text, &ms)
                          ? ""
                          : "\"" + text + "\" is not a duration from 50ms to 24h (30s, 500ms, 2m)";
             },
             ""));
  f.Choice("--via-policy", &r->viaPolicy, {"rtt", "order"},
           "with several --via: new connections go to the healthy exit with the shortest round "
           "trip, or to the first healthy one in the order given")
      ->capture_default_str();
  f.Flag("--fast-open", &r->fastOpen,
         "with --via: answer a SOCKS5 client at once and send its first bytes with the request "
         "(a refused destination then resets its connection)");
}

}  // namespace

GatewayOptions ParseGatewayArgs(const std::vector<std::string>& args,
                                const std::string& defaultConfig) {
  GatewayOptions o;
  GatewayRaw raw, scratch;
  // Only the final pass fills raw; values from other passes land in scratch, which starts afresh
  // each time so that nothing carries over.
  const DescribeFlags describe = [&](Flags& f, bool final) {
    scratch = GatewayRaw();
    Describe(f, final ? &raw : &scratch);
  };
  const CheckFlags check = [&raw](const Flags& f,
                                  const CommonOptions& c) -> std::optional<Problem> {
    // Each exit needs a key of its own or the common one: "a:1,k" with "b:2" and no --key-file
    // fails on the second.
    for (const std::string& v : raw.via) {
      if (SplitVia(v).keyFile.empty() && c.keyFile.empty()) {
        return Problem{"--via",
                       "--via needs --key-file: an exit bridge takes only sealed sessions"};
      }
    }
    if (raw.fastOpen && raw.via.empty()) return Problem{"--fast-open", "--fast-open needs --via"};
    if (!raw.hop.empty() && raw.via.empty()) return Problem{"--hop", "--hop needs --via"};
    // viaPolicy holds "rtt" even when the flag is absent, so its value cannot show whether it was
    // given.
    if (f.Given("--via-policy") && raw.via.empty()) {
      return Problem{"--via-policy", "--via-policy needs --via"};
    }
    return std::nullopt;
  };
  o.action = ParseProgramArgs(kGateway, args, defaultConfig, describe, check, &o.common, &o.error);
  if (o.action == ParseAction::kRun) {
    for (const std::string& v : raw.via) o.via.push_back(SplitVia(v));
    o.viaPolicy = raw.viaPolicy == "order" ? ViaPolicy::kOrder : ViaPolicy::kRtt;
    o.fastOpen = raw.fastOpen;
    if (!raw.hop.empty()) ParseHopInterval(raw.hop, &o.hop);
  }
  return o;
}

bool ParseHopInterval(const std::string& text, std::chrono::milliseconds* out) {
  size_t digits = 0;
  uint64_t v = 0;
  // Nine digits at most keep the products below far from overflow; a tenth falls into the unit and
  // is refused.
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9) {
    v = v * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  // The whole rest must be one unit, so "1m30s" and "1.5s" fail.
  const std::string unit = text.substr(digits);
  uint64_t ms = 0;
  if (unit.empty() || unit == "s") {
    ms = v * 1000;
  } else if (unit == "ms") {
    ms = v;
  } else if (unit == "m") {
    ms = v * 60000;
  } else if (unit == "h") {
    ms = v * 3600000;
  } else {
    return false;
  }
  // "49ms" and "25h" fail, "24h" passes; *out is written only on success.
  if (ms < 50 || ms > 24ull * 3600000) return false;
  *out = std::chrono::milliseconds(ms);
  return true;
}

std::string DefaultGatewayConfig() {
  const char* home = std::getenv("HOME");
  // Without this the path would start at the root directory.
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.config/Vantrel/vantrel.toml";
}

std::string GatewayUsage() {
  GatewayRaw scratch;
  return ProgramUsage(kGateway, [&](Flags& f, bool) { Describe(f, &scratch); });
}

}  // namespace vantrel
