// ExitPolicy: which destinations an exit bridge may dial.
//
// The user's --allow and --deny rules come first, and among those that match a destination the
// most specific decides: the longest prefix, then a rule with ports over one without, then deny
// over allow (so the order of the flags never matters). When none of them matches, the exit
// refuses by default whatever is not an ordinary destination on the internet, so that a client
// cannot reach the far host's own services or its networks:
//
//   - this host's own addresses, on every interface (HostAddresses): a service bound to every
//     address answers on the public one too, whatever the host's firewall keeps out;
//   - IPv4: 0.0.0.0/8 (this network), 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (private),
//     100.64.0.0/10 (shared address space), 127.0.0.0/8 (loopback), 169.254.0.0/16 (link-local),
//     192.0.0.0/24 (IETF protocol assignments), 192.0.2.0/24, 198.51.100.0/24 and 203.0.113.0/24
//     (documentation), 192.88.99.0/24 (6to4 relay anycast, deprecated), 198.18.0.0/15
//     (benchmarking), 224.0.0.0/4 (multicast), 240.0.0.0/4 (reserved), 255.255.255.255/32
//     (broadcast);
//   - IPv6: ::/128 (unspecified), ::1/128 (loopback), ::/96 (IPv4-compatible, deprecated),
//     100::/64 (discard-only), 2001::/23 (IETF protocol assignments, Teredo 2001::/32 among
//     them), 2001:db8::/32 and 3fff::/20 (documentation), 5f00::/16 (SRv6 segment identifiers),
//     fc00::/7 (unique local), fe80::/10 (link-local), fec0::/10 (site-local, deprecated),
//     ff00::/8 (multicast).
//
// An IPv6 address that carries an IPv4 address is judged as that IPv4 address too, by the user's
// rules and the defaults alike, and refused when either is: IPv4-mapped ::ffff:0:0/96 is simply
// the IPv4 address; NAT64 64:ff9b::/96 and 64:ff9b:1::/48 carry it in the last 32 bits,
// IPv4-compatible ::/96 likewise, 6to4 2002::/16 in bits 16-47, and Teredo 2001::/32 its server in
// bits 32-63 and its client, inverted, in the last 32. So 64:ff9b::7f00:1 is refused as loopback,
// and --deny 8.8.8.8/32 also refuses 64:ff9b::808:808. To let an exit dial such a form of a refused
// address, allow the IPv4 address (and the form itself where it is refused on its own).
//
// A rule is "CIDR[:PORTS]": an address, '/', a prefix length (IPv6 addresses may be bracketed),
// and optionally ':' and a comma-separated list of ports and port ranges, e.g. "10.0.0.0/8",
// "127.0.0.1/32:8080", "[::1]/128:80,443", "0.0.0.0/0:25". The rules are immutable once built;
// the host's addresses are read again as interfaces change (HostAddresses locks). Safe to share
// between threads for reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sockaddr.h"
#include "bridge/host_addresses.h"

namespace vantrel::bridge {

class ExitPolicy {
 public:
  // The default refusals only, with this host's addresses from `host` (by default its
  // interfaces, read when first needed).
  explicit ExitPolicy(std::shared_ptr<HostAddresses> host = std::make_shared<HostAddresses>());

  // Adds a user rule; an error saying what is wrong with `rule`.
  ErrorPtr Add(bool allow, std::string_view rule);

  // Why `addr` (address and port) may not be dialed, or nothing when it may: "denied by rule
  // 0.0.0.0/0:25", "127.0.0.0/8 (loopback) is denied by default", "45.45.45.45 is an address of
  // this host", "64:ff9b::/96 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default".
  std::optional<std::string> Refuses(const SockAddr& addr) const;

 private:
  struct Rule {
    IpBytes net{};                                     // IPv4 in its mapped form
    int prefix = 0;                                    // over the 128 bits
    std::vector<std::pair<uint16_t, uint16_t>> ports;  // empty: every port
    bool allow = false;
    std::string text;
  };
  static std::optional<Rule> Parse(std::string_view rule, std::string* why);
  static bool Matches(const Rule& r, const IpBytes& ip, uint16_t port);
  struct SpecialRange;  // a range refused by default, or one that carries an IPv4 address
  static const SpecialRange* SpecialRangeFor(const IpBytes& ip);
  // The verdict on one address, without what it carries.
  std::optional<std::string> Judge(const IpBytes& ip, uint16_t port) const;

  std::vector<Rule> user_;
  const std::shared_ptr<HostAddresses> host_;
};

}  // namespace vantrel::bridge
