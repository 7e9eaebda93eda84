#include "bridge/options.h"

#include <cstdint>
#include <iterator>

#include "base/sockaddr.h"
#include "relay/tuning.h"

namespace vantrel::bridge {
namespace {

bool ValidPort(const std::string& text, bool allow_zero) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= 65535 && (allow_zero || v != 0);
}

// Empty when addr is usable; otherwise why not. The listen port may be 0 (the system picks one,
// and the bridge prints it), a target port may not; a target needs a host.
std::string CheckAddr(const char* option, const std::string& addr, bool is_listen) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return std::string(option) + ": \"" + addr + "\" is not HOST:PORT";
  }
  if (!is_listen && host.empty()) return std::string(option) + ": \"" + addr + "\" has no host";
  if (!ValidPort(port, is_listen)) {
    return std::string(option) + ": \"" + addr + "\" has no valid port";
  }
  return {};
}

// A whole number from lo to hi, in decimal digits only.
bool ParseCount(const std::string& text, uint32_t lo, uint32_t hi, uint32_t* out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v < lo || v > hi) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A flag and what it takes.
struct Flag {
  const char* name;
  const char* value;  // the value's name in messages
};
constexpr Flag kFlags[] = {{"--listen", "HOST:PORT"},
                           {"--target", "HOST:PORT"},
                           {"--keepalive", "SECONDS"},
                           {"--idle-timeout", "SECONDS"},
                           {"--max-sessions", "N"}};

Options Fail(std::string why) {
  Options o;
  o.action = Options::Action::kError;
  o.error = std::move(why);
  return o;
}

}  // namespace

Options ParseArgs(const std::vector<std::string>& args) {
  Options out;
  out.keepaliveSeconds = kDefaultKeepaliveSeconds;
  out.idleTimeoutSeconds = DefaultIdleTimeoutSeconds(true);
  out.maxSessions = kDefaultMaxSessions;
  bool seen[std::size(kFlags)] = {};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      Options o;
      o.action = Options::Action::kHelp;
      return o;
    }
    if (a == "--version") {
      Options o;
      o.action = Options::Action::kVersion;
      return o;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    size_t f = 0;
    while (f < std::size(kFlags) && name != kFlags[f].name) ++f;
    if (f == std::size(kFlags)) {
      if (a.rfind("-", 0) == 0) return Fail("unknown option " + a);
      return Fail("unexpected argument \"" + a + "\"");
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return Fail(name + " needs a value " + kFlags[f].value);
      value = args[++i];
    }
    if (seen[f]) return Fail(name + " given twice");
    seen[f] = true;
    if (f <= 1) {
      const bool is_listen = f == 0;
      if (std::string why = CheckAddr(name.c_str(), value, is_listen); !why.empty()) {
        return Fail(why);
      }
      (is_listen ? out.listen : out.target) = value;
    } else if (f == 4) {
      if (!ParseCount(value, 1, kMaxMaxSessions, &out.maxSessions)) {
        return Fail(name + ": \"" + value + "\" is not a number from 1 to " +
                    std::to_string(kMaxMaxSessions));
      }
    } else {
      uint32_t& seconds = f == 2 ? out.keepaliveSeconds : out.idleTimeoutSeconds;
      if (!ParseCount(value, 0, kMaxLivenessSeconds, &seconds)) {
        return Fail(name + ": \"" + value + "\" is not a number of seconds from 0 to " +
                    std::to_string(kMaxLivenessSeconds));
      }
    }
  }
  if (!seen[0]) return Fail("missing --listen HOST:PORT");
  if (!seen[1]) return Fail("missing --target HOST:PORT");
  out.action = Options::Action::kRun;
  return out;
}

std::string Usage() {
  return "usage: vantrel-bridge --listen HOST:PORT --target HOST:PORT [--keepalive SECONDS]\n"
         "                      [--idle-timeout SECONDS] [--max-sessions N]\n"
         "\n"
         "Accepts KCP sessions on the UDP address --listen and forwards each one to the TCP\n"
         "service at --target. Run it on the far host, in front of the service; point Vantrel's\n"
         "clients at this host and the --listen UDP port.\n"
         "\n"
         "  --listen HOST:PORT      UDP address to accept sessions on (HOST empty or 0.0.0.0: "
         "all)\n"
         "  --target HOST:PORT      TCP service to forward each session to\n"
         "  --keepalive SECONDS     send a keepalive after SECONDS without sending (default 10;\n"
         "                          0: never)\n"
         "  --idle-timeout SECONDS  end a session after SECONDS without a datagram from its peer\n"
         "                          (default 60; 0: never)\n"
         "  --max-sessions N        refuse new sessions while N are open (default 16384)\n"
         "  -h, --help              show this text\n"
         "  --version               show the version\n";
}

}  // namespace vantrel::bridge
