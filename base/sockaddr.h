// SockAddr: an IPv4 or IPv6 socket address with its "host:port" text form, and name resolution.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

class SockAddr {
 public:
  SockAddr() = default;
  SockAddr(const sockaddr* sa, socklen_t len);

  // Parses a numeric "a.b.c.d:port" or "[v6]:port"; false when it is not one.
  static bool ParseNumeric(std::string_view hostport, SockAddr* out);
  static SockAddr Loopback4(uint16_t port);
  // The address a socket is bound to (or, peer: connected to); empty when the call fails.
  static SockAddr OfSocket(int fd, bool peer = false);

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }
  socklen_t* MutableLen() { return &len_; }
  int Family() const { return ss_.ss_family; }
  bool Empty() const { return len_ == 0; }
  uint16_t Port() const;
  // True for an IPv4 address, or an IPv6 one in the IPv4-mapped form (::ffff:a.b.c.d).
  bool IsIPv4() const;
  // The IPv4 form of an IPv4-mapped IPv6 address; any other address unchanged.
  SockAddr Unmapped() const;
  // The IPv4-mapped IPv6 form of an IPv4 address (for dual-stack sockets); IPv6 unchanged.
  SockAddr Mapped() const;
  // Same address and port, IPv4-mapped IPv6 counting as its IPv4 form.
  bool SameEndpoint(const SockAddr& o) const;
  // "1.2.3.4:80" or "[::1]:80".
  std::string ToString() const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// A port in decimal, 0 to 65535; false for anything else (a sign, spaces, more digits).
bool ParsePort(std::string_view text, uint16_t* port);

// Splits "host:port" (host may be "[v6]"); false when there is no port part.
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);

// Resolves "host:port" for the given socket type (SOCK_DGRAM or SOCK_STREAM). When the name has
// both IPv4 and IPv6 addresses the first IPv4 one is used. On failure the error text is
// "lookup <host>: <reason>" (or "address <text>: missing port in address").
ErrorPtr Resolve(std::string_view hostport, int socktype, SockAddr* out);

}  // namespace vantrel
