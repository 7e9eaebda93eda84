#include "base/port_range.h"

#include <netinet/in.h>

namespace vantrel {
namespace {

bool ParseOnePort(std::string_view text, unsigned* out) {
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *out = v;
  return true;
}

// `text` in quotes, then `rest`. (Built by appending: GCC 12 warns wrongly about a chain of +.)
std::string Quoted(std::string_view text, std::string_view rest) {
  std::string out = "\"";
  out.append(text);
  out += '"';
  out.append(rest);
  return out;
}

std::string InRange(std::string_view text, std::string_view rest) {
  std::string out = "port range ";
  out.append(text);
  out.append(rest);
  return out;
}

}  // namespace

bool ParsePortRange(std::string_view text, bool allowZero, PortRange* out, std::string* why) {
  const size_t dash = text.find('-');
  unsigned first = 0, last = 0;
  if (dash == std::string_view::npos) {
    if (!ParseOnePort(text, &first) || (first == 0 && !allowZero)) {
      *why = Quoted(text, " is not a valid port");
      return false;
    }
    *out = {static_cast<uint16_t>(first), static_cast<uint16_t>(first)};
    return true;
  }
  if (!ParseOnePort(text.substr(0, dash), &first) || !ParseOnePort(text.substr(dash + 1), &last)) {
    *why = Quoted(text, " is not a port range FIRST-LAST");
    return false;
  }
  if (first == 0) {
    *why = InRange(text, " holds port 0");
    return false;
  }
  if (last < first) {
    *why = InRange(text, " runs backwards");
    return false;
  }
  if (last - first + 1 > kMaxPortRange) {
    *why = InRange(text, " holds " + std::to_string(last - first + 1) + " ports, more than " +
                             std::to_string(kMaxPortRange));
    return false;
  }
  *out = {static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
  return true;
}

bool SplitHostPortRange(std::string_view hostPort, bool allowZero, std::string* host,
                        PortRange* range, std::string* why) {
  std::string port;
  if (!SplitHostPort(hostPort, host, &port)) {
    *why = Quoted(hostPort, " is not HOST:PORT");
    return false;
  }
  return ParsePortRange(port, allowZero, range, why);
}

SockAddr AddrOnPort(const SockAddr& a, uint16_t port) {
  SockAddr copy = a;
  sockaddr* sa = copy.Get();
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  } else if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  }
  return copy;
}

}  // namespace vantrel
