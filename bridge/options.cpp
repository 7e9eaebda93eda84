#include "bridge/options.h"

#include "base/sockaddr.h"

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

Options Fail(std::string why) {
  Options o;
  o.action = Options::Action::kError;
  o.error = std::move(why);
  return o;
}

}  // namespace

Options ParseArgs(const std::vector<std::string>& args) {
  Options out;
  bool have_listen = false, have_target = false;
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
    if (name != "--listen" && name != "--target") {
      if (a.rfind("-", 0) == 0) return Fail("unknown option " + a);
      return Fail("unexpected argument \"" + a + "\"");
    }
    if (!inline_value) {
      if (i + 1 >= args.size()) return Fail(name + " needs a value HOST:PORT");
      value = args[++i];
    }
    bool is_listen = name == "--listen";
    bool& seen = is_listen ? have_listen : have_target;
    if (seen) return Fail(name + " given twice");
    seen = true;
    if (std::string why = CheckAddr(name.c_str(), value, is_listen); !why.empty()) {
      return Fail(why);
    }
    (is_listen ? out.listen : out.target) = value;
  }
  if (!have_listen) return Fail("missing --listen HOST:PORT");
  if (!have_target) return Fail("missing --target HOST:PORT");
  out.action = Options::Action::kRun;
  return out;
}

std::string Usage() {
  return "usage: vantrel-bridge --listen HOST:PORT --target HOST:PORT\n"
         "\n"
         "Accepts KCP sessions on the UDP address --listen and forwards each one to the TCP\n"
         "service at --target. Run it on the far host, in front of the service; point Vantrel's\n"
         "clients at this host and the --listen UDP port.\n"
         "\n"
         "  --listen HOST:PORT  UDP address to accept sessions on (HOST empty or 0.0.0.0: all)\n"
         "  --target HOST:PORT  TCP service to forward each session to\n"
         "  -h, --help          show this text\n"
         "  --version           show the version\n";
}

}  // namespace vantrel::bridge
