/*
 * Turns "host:port" text into socket addresses and back, and compares addresses across the IPv4
 * and IPv4-mapped IPv6 forms. Text is split into host and port first; resolution then tries the
 * numeric parse and asks the system resolver only when that fails. Addresses are built as a
 * sockaddr_in or sockaddr_in6 and copied into storage large enough for either, and the family
 * field decides how they are read back. Ports stay in network byte order in that storage and are
 * converted on the way in and out.
 */
#include "base/sockaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

namespace vantrel {

SockAddr::SockAddr(const sockaddr* sa, socklen_t len) {
  // The length is cut to the storage size so the copy cannot run past ss_.
  if (len > sizeof ss_) len = sizeof ss_;
  std::memcpy(&ss_, sa, len);
  len_ = len;
}

SockAddr SockAddr::Loopback4(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port) {
  // Brackets let the host contain colons: in "[::1]:80" the ']' is at index 4, so the host is the
  // 3 characters from index 1 and the port starts at index 6.
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':')
      return false;
    *host = std::string(hostport.substr(1, close - 1));
    *port = std::string(hostport.substr(close + 2));
    return true;
  }
  // Either side may be empty: ":80" gives host "" and port "80", and the caller decides what that
  // means.
  auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (hostport.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare v6
  *host = std::string(hostport.substr(0, colon));
  *port = std::string(hostport.substr(colon + 1));
  return true;
}

bool ParsePort(std::string_view text, uint16_t* port) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
  // Leading zeros count as digits: "00080" is 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<uint16_t>(v);
  return true;
}

bool SockAddr::ParseNumeric(std::string_view hostport, SockAddr* out) {
  std::string host, portText;
  uint16_t port;
  // out is written only on success, so a caller may go on to another lookup after false.
  if (!SplitHostPort(hostport, &host, &portText) || !ParsePort(portText, &port)) return false;
  sockaddr_in sin{};
  if (inet_pton(AF_INET, host.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    *out = SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return true;
  }
  sockaddr_in6 sin6{};
  // inet_pton takes no interface suffix, so a host such as "fe80::1%eth0" is not numeric here.
  if (inet_pton(AF_INET6, host.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    *out = SockAddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    return true;
  }
  return false;
}

uint16_t SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

bool SockAddr::IsIPv4() const {
  if (Family() == AF_INET) return true;
  if (Family() != AF_INET6) return false;
  return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr);
}

SockAddr SockAddr::Unmapped() const {
  // IsIPv4 is also true for plain AF_INET, so the family test must come first to keep the
  // sockaddr_in6 cast valid.
  if (Family() != AF_INET6 || !IsIPv4()) return *this;
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = sin6->sin6_port;
  // The IPv4 address is the last 4 of the 16 bytes, in network order in both forms, so it is
  // copied without conversion.
  std::memcpy(&sin.sin_addr, &sin6->sin6_addr.s6_addr[12], 4);
  return SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

SockAddr SockAddr::Mapped() const {
  if (Family() != AF_INET) return *this;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss_);
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = sin->sin_port;
  // Bytes 0 to 9 are already zero; the two 0xff bytes complete the ::ffff: prefix.
  sin6.sin6_addr.s6_addr[10] = 0xff;
  sin6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&sin6.sin6_addr.s6_addr[12], &sin->sin_addr, 4);
  return SockAddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
}

bool SockAddr::SameEndpoint(const SockAddr& o) const {
  SockAddr a = Unmapped(), b = o.Unmapped();
  if (a.Family() != b.Family() || a.Port() != b.Port()) return false;
  if (a.Family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a.Get())->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b.Get())->sin_addr.s_addr;
  }
  if (a.Family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.Get());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.Get());
    // The same link-local address can exist on several interfaces, so the scope must match too.
    return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 &&
           x->sin6_scope_id == y->sin6_scope_id;
  }
  // Empty addresses end here, so two of them do not compare equal.
  return false;
}

std::string SockAddr::ToString() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(Port());
  }
  if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_addr, host, sizeof host);
    // Appended rather than "[" + ...: GCC 12 at -O2 reports a false -Wrestrict on the latter.
    std::string out = "[";
    out.append(host).append("]:").append(std::to_string(Port()));
    return out;
  }
  return "<nil>";
}

ErrorPtr Resolve(std::string_view hostport, int socktype, SockAddr* out) {
  std::string host, port;
  if (!SplitHostPort(hostport, &host, &port)) {
    return Error::New("address " + std::string(hostport) + ": missing port in address");
  }
  if (SockAddr::ParseNumeric(hostport, out)) return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  // An empty host is passed as null, which without AI_PASSIVE resolves to loopback.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    const char* reason = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return Error::New("lookup " + host + ": " + reason);
  }
  const addrinfo* pick = res;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  *out = SockAddr(pick->ai_addr, pick->ai_addrlen);
  // The list can go now because the constructor copied the address bytes.
  freeaddrinfo(res);
  return nullptr;
}

SockAddr SockAddr::OfSocket(int fd, bool peer) {
  SockAddr a;
  *a.MutableLen() = sizeof(sockaddr_storage);
  const int rc =
      peer ? getpeername(fd, a.Get(), a.MutableLen()) : getsockname(fd, a.Get(), a.MutableLen());
  // A fresh object is returned because a still holds the full storage size as its length and would
  // not read as empty.
  if (rc != 0) return SockAddr();
  return a;
}

}  // namespace vantrel
