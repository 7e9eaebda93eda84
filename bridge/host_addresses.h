// HostAddresses: the addresses of this host's own interfaces, so that an exit can refuse them.
//
// A service bound to every address (0.0.0.0 or ::) answers on the host's public address too, and
// a host firewall that keeps the outside away from it does not stop a connection the exit makes
// from inside. Interfaces come and go (DHCP, a VPN, a container network), so the list is read
// again when it is older than the maximum age; reading costs one netlink dump, tens of
// microseconds, and is done at most once per age by whichever thread asks first. A read that fails
// keeps the addresses read before (and is retried at the next question); only while none could
// ever be read is the answer an error.
//
// Thread safety: Contains is thread-safe (one lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/sockaddr.h"

namespace vantrel::bridge {

// An address as 16 bytes, IPv4 in its mapped form (::ffff:a.b.c.d).
using IpBytes = std::array<uint8_t, 16>;
IpBytes BytesOf(const SockAddr& a);

class HostAddresses {
 public:
  // Fills `out` with the addresses as they are now.
  using Source = std::function<ErrorPtr(std::vector<IpBytes>* out)>;
  static constexpr std::chrono::milliseconds kMaxAge{1000};

  // This host's interfaces (ReadInterfaces), read when first asked.
  HostAddresses();
  HostAddresses(Source source, std::chrono::milliseconds maxAge);
  HostAddresses(const HostAddresses&) = delete;
  HostAddresses& operator=(const HostAddresses&) = delete;

  // Whether `ip` is one of the addresses, in *found; an error when they could never be read.
  ErrorPtr Contains(const IpBytes& ip, bool* found);

  // Every address of every interface, up or down, by getifaddrs.
  static ErrorPtr ReadInterfaces(std::vector<IpBytes>* out);

 private:
  const Source source_;
  const std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::vector<IpBytes> addrs_;                                   // sorted
  std::optional<std::chrono::steady_clock::time_point> readAt_;  // of addrs_; none: never read
};

}  // namespace vantrel::bridge
