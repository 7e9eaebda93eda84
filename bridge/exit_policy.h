// ExitPolicy: which destinations an exit bridge may dial.
//
// The user's --allow and --deny rules come first, and among those that match a destination the
// most specific decides: the longest prefix, then a rule with ports over one without, then deny
// over allow (so the order of the flags never matters). When none of them matches, the built-in
// denials of this host's own networks apply (loopback, "this network" 0/8 and ::, link-local,
// and the private ranges 10/8, 172.16/12, 192.168/16 and fc00::/7), so that a client cannot reach
// the far host's internal services by accident. A destination nothing matches is allowed.
// IPv4-mapped IPv6 addresses are checked as the IPv4 address they carry.
//
// A rule is "CIDR[:PORTS]": an address, '/', a prefix length (IPv6 addresses may be bracketed),
// and optionally ':' and a comma-separated list of ports and port ranges, e.g. "10.0.0.0/8",
// "127.0.0.1/32:8080", "[::1]/128:80,443", "0.0.0.0/0:25". Immutable once built; safe to share
// between threads for reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sockaddr.h"

namespace vantrel::bridge {

class ExitPolicy {
 public:
  ExitPolicy();  // the built-in denials only

  // Adds a user rule; an error saying what is wrong with `rule`.
  ErrorPtr Add(bool allow, std::string_view rule);

  // Why `addr` (address and port) may not be dialed, or nothing when it may: "denied by rule
  // 0.0.0.0/0:25" or "127.0.0.0/8 (loopback) is denied by default".
  std::optional<std::string> Refuses(const SockAddr& addr) const;

 private:
  struct Rule {
    std::array<uint8_t, 16> net{};  // IPv4 in its mapped form
    int prefix = 0;                 // over the 128 bits
    std::vector<std::pair<uint16_t, uint16_t>> ports;  // empty: every port
    bool allow = false;
    bool builtIn = false;
    std::string text;
  };
  static std::optional<Rule> parse(std::string_view rule, std::string* why);
  static bool matches(const Rule& r, const std::array<uint8_t, 16>& ip, uint16_t port);

  std::vector<Rule> user_, builtIn_;
};

}  // namespace vantrel::bridge
