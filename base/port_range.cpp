/*
 * Turns the text of a port or port range into a PortRange and puts a port into a socket address.
 * SplitHostPortRange cuts off the host and hands the rest to ParsePortRange, which rules out bad
 * input step by step, each failure writing its reason to *why. The PortRange is written only on
 * success.
 */
#include "base/port_range.h"

#include <netinet/in.h>

#include "base/sockaddr.h"

namespace vantrel {
namespace {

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
  uint16_t first = 0, last = 0;
  if (dash == std::string_view::npos) {
    if (!ParsePort(text, &first) || (first == 0 && !allowZero)) {
      *why = Quoted(text, " is not a valid port");
      return false;
    }
    *out = {first, first};
    return true;
  }
  if (!ParsePort(text.substr(0, dash), &first) || !ParsePort(text.substr(dash + 1), &last)) {
    *why = Quoted(text, " is not a port range FIRST-LAST");
    return false;
  }
  // Refused even with allowZero. A zero last port needs no test here: 5-0 fails the next one as
  // backwards.
  if (first == 0) {
    *why = InRange(text, " holds port 0");
    return false;
  }
  // Must come before Count(), where 4099-4000 would give -99 and wrap to a huge size_t.
  if (last < first) {
    *why = InRange(text, " runs backwards");
    return false;
  }
  const PortRange range{first, last};
  if (range.Count() > kMaxPortRange) {
    *why = InRange(text, " holds " + std::to_string(range.Count()) + " ports, more than " +
                             std::to_string(kMaxPortRange));
    return false;
  }
  *out = range;
  return true;
}

bool SplitHostPortRange(std::string_view hostPort, bool allowZero, std::string* host,
                        PortRange* range, std::string* why) {
  std::string port;
  // A bad range is found only after this split, so *host may have changed on a false return.
  if (!SplitHostPort(hostPort, host, &port)) {
    *why = Quoted(hostPort, " is not HOST:PORT");
    return false;
  }
  return ParsePortRange(port, allowZero, range, why);
}

SockAddr AddrOnPort(const SockAddr& a, uint16_t port) {
  SockAddr copy = a;
  sockaddr* sa = copy.Get();
  // An address of any other family comes back unchanged.
  if (sa->sa_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
  } else if (sa->sa_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
  }
  return copy;
}

}  // namespace vantrel
