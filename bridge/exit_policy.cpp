/*
 * Decides whether an address and port may be dialed, and words the reason when they may not. Add
 * turns rule text into 128-bit prefixes through Parse, and the built-in ranges go through the same
 * parser, so one Matches serves both. Refuses asks Judge about the address itself, which tries
 * user rules, then special ranges, then the host's own addresses; it then asks Judge again for
 * each IPv4 address embedded in it. Add takes no lock, so rules must be complete before threads
 * share the policy.
 */
#include "bridge/exit_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <tuple>

namespace vantrel::bridge {
namespace {

// Takes decimal digits only: from_chars skips no blanks, accepts no sign for an unsigned and
// reports overflow in ec, and end must reach the last character, so "8x" fails. *out is written
// only on success.
bool ParseNumber(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// Where an IPv6 form keeps the IPv4 address it carries.
enum class Carries { kNothing, kLast32, kBits16To47, kTeredo };

struct Special {
  const char* cidr;
  const char* meaning;
  bool denied;  // false: judged only by what it carries
  Carries carries;
};

// The ranges that are not ordinary destinations on the internet, after IANA's special-purpose
// address registries, and the IPv6 forms that carry an IPv4 address. Where ranges nest, the
// longest prefix speaks (::1/128 carries nothing, though it lies in ::/96). 192.0.0.0/24 and
// 2001::/23 are refused whole, though a few of their blocks are anycast services or reachable
// (PCP, TURN, AS112): nothing a client asks an exit for.
constexpr Special kSpecial[] = {
    {"0.0.0.0/8", "this network", true, Carries::kNothing},
    {"10.0.0.0/8", "private", true, Carries::kNothing},
    {"100.64.0.0/10", "shared address space", true, Carries::kNothing},
    {"127.0.0.0/8", "loopback", true, Carries::kNothing},
    {"169.254.0.0/16", "link-local", true, Carries::kNothing},
    {"172.16.0.0/12", "private", true, Carries::kNothing},
    {"192.0.0.0/24", "IETF protocol assignments", true, Carries::kNothing},
    {"192.0.2.0/24", "documentation", true, Carries::kNothing},
    {"192.88.99.0/24", "6to4 relay anycast, deprecated", true, Carries::kNothing},
    {"192.168.0.0/16", "private", true, Carries::kNothing},
    {"198.18.0.0/15", "benchmarking", true, Carries::kNothing},
    {"198.51.100.0/24", "documentation", true, Carries::kNothing},
    {"203.0.113.0/24", "documentation", true, Carries::kNothing},
    {"224.0.0.0/4", "multicast", true, Carries::kNothing},
    {"240.0.0.0/4", "reserved", true, Carries::kNothing},
    {"255.255.255.255/32", "broadcast", true, Carries::kNothing},
    // IPv4-mapped ::ffff:0:0/96 needs no line: it is how IPv4 addresses are matched.
    {"::/128", "unspecified", true, Carries::kNothing},
    {"::1/128", "loopback", true, Carries::kNothing},
    {"::/96", "IPv4-compatible, deprecated", true, Carries::kLast32},
    {"::ffff:0:0:0/96", "IPv4-translated", false, Carries::kLast32},
    {"64:ff9b::/96", "NAT64", false, Carries::kLast32},
    {"64:ff9b:1::/48", "local-use NAT64", false, Carries::kLast32},
    {"100::/64", "discard-only", true, Carries::kNothing},
    {"2001::/23", "IETF protocol assignments", true, Carries::kNothing},
    {"2001::/32", "Teredo", true, Carries::kTeredo},
    {"2001:db8::/32", "documentation", true, Carries::kNothing},
    {"2002::/16", "6to4", false, Carries::kBits16To47},
    {"3fff::/20", "documentation", true, Carries::kNothing},
    {"5f00::/16", "SRv6 segment identifiers", true, Carries::kNothing},
    {"fc00::/7", "unique local", true, Carries::kNothing},
    {"fe80::/10", "link-local", true, Carries::kNothing},
    {"fec0::/10", "site-local, deprecated", true, Carries::kNothing},
    {"ff00::/8", "multicast", true, Carries::kNothing},
};

// XOR with 0 leaves the bytes alone, and with 0xFF flips every bit: f5 ff ff fe becomes 0a 00 00
// 01, which is 10.0.0.1.
IpBytes MappedFrom(const uint8_t* v4, uint8_t invert = 0) {
  IpBytes ip{};
  ip[10] = ip[11] = 0xFF;
  for (int i = 0; i < 4; ++i) ip[12 + i] = v4[i] ^ invert;
  return ip;
}

// The IPv4 addresses `ip` carries in the form `how`.
std::vector<IpBytes> Carried(Carries how, const IpBytes& ip) {
  switch (how) {
    case Carries::kNothing:
      return {};
    case Carries::kLast32:
      return {MappedFrom(&ip[12])};
    case Carries::kBits16To47:
      // Bytes 2 to 5 are bits 16 to 47: 2002:a00:1:: holds 0a 00 00 01 there, so it carries
      // 10.0.0.1.
      return {MappedFrom(&ip[2])};
    case Carries::kTeredo:
      return {MappedFrom(&ip[4]), MappedFrom(&ip[12], 0xFF)};  // the server, the client
  }
  return {};
}

std::string Text(const IpBytes& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = "";
  if (std::memcmp(ip.data(), kMappedPrefix, 12) == 0) {
    inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  }
  return text;
}

}  // namespace

struct ExitPolicy::SpecialRange {
  Rule range;
  bool denied;
  Carries carries;
};

// The longest special range that holds `ip`, or null.
const ExitPolicy::SpecialRange* ExitPolicy::SpecialRangeFor(const IpBytes& ip) {
  // Built once, on first use; initialization of a local static is thread-safe, and the vector
  // never changes afterwards, so the returned pointers stay valid. Parse must accept every CIDR in
  // kSpecial, since its result is used unchecked.
  static const std::vector<SpecialRange> kTable = [] {
    std::vector<SpecialRange> t;
    for (const Special& s : kSpecial) {
      std::string why;
      std::optional<Rule> r = Parse(s.cidr, &why);
      // Refuses cuts this text at its first space to get the bare CIDR back, so keep the space
      // after it.
      r->text = std::string(s.cidr) + " (" + s.meaning + ")";
      t.push_back({std::move(*r), s.denied, s.carries});
    }
    return t;
  }();
  const SpecialRange* best = nullptr;
  for (const SpecialRange& s : kTable) {
    // Special ranges have no ports, so the 0 is never compared. A Teredo address matches both
    // 2001::/23 and 2001::/32, and the longer prefix wins whatever the order of the rows.
    if (Matches(s.range, ip, 0) && (!best || s.range.prefix > best->range.prefix)) best = &s;
  }
  return best;
}

ExitPolicy::ExitPolicy(std::shared_ptr<HostAddresses> host) : host_(std::move(host)) {}

std::optional<ExitPolicy::Rule> ExitPolicy::Parse(std::string_view rule, std::string* why) {
  const size_t slash = rule.find('/');
  if (slash == std::string_view::npos) {
    *why = "no prefix length (write e.g. 10.0.0.0/8 or 127.0.0.1/32:8080)";
    return std::nullopt;
  }
  std::string_view addr = rule.substr(0, slash), rest = rule.substr(slash + 1);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
  // Searched only after the slash, so the colons of an IPv6 address are not taken for the start of
  // the ports. Without a colon, substr up to npos yields the whole rest.
  const size_t colon = rest.find(':');
  const std::string_view len = rest.substr(0, colon);
  Rule r;
  r.text = std::string(rule);
  unsigned prefix = 0;
  in_addr v4;
  in6_addr v6;
  const std::string a(addr);
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) {
    if (!ParseNumber(len, 32, &prefix)) {
      *why = "prefix length must be 0 to 32";
      return std::nullopt;
    }
    r.net[10] = r.net[11] = 0xFF;
    std::memcpy(r.net.data() + 12, &v4, 4);
    r.prefix = static_cast<int>(prefix) + 96;
  } else if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
    if (!ParseNumber(len, 128, &prefix)) {
      *why = "prefix length must be 0 to 128";
      return std::nullopt;
    }
    std::memcpy(r.net.data(), &v6, 16);
    r.prefix = static_cast<int>(prefix);
  } else {
    *why = "not an IP address: " + a;
    return std::nullopt;
  }
  if (colon != std::string_view::npos) {
    std::string_view ports = rest.substr(colon + 1);
    for (;;) {
      const size_t comma = ports.find(',');
      const std::string_view item = ports.substr(0, comma);
      const size_t dash = item.find('-');
      unsigned lo = 0, hi = 0;
      // A single port becomes a range of one, "443" giving 443 to 443. Both ends are inclusive,
      // and a backward range such as 90-80 is refused.
      const bool ok = dash == std::string_view::npos
                          ? ParseNumber(item, 65535, &lo) && (hi = lo, true)
                          : ParseNumber(item.substr(0, dash), 65535, &lo) &&
                                ParseNumber(item.substr(dash + 1), 65535, &hi) && lo <= hi;
      if (!ok) {
        *why = "bad port or port range: " + std::string(item);
        return std::nullopt;
      }
      r.ports.emplace_back(static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
      if (comma == std::string_view::npos) break;
      ports = ports.substr(comma + 1);
    }
  }
  return r;
}

ErrorPtr ExitPolicy::Add(bool allow, std::string_view rule) {
  std::string why;
  std::optional<Rule> r = Parse(rule, &why);
  if (!r) return Error::New("bad rule \"" + std::string(rule) + "\": " + why);
  r->allow = allow;
  user_.push_back(std::move(*r));
  return nullptr;
}

bool ExitPolicy::Matches(const Rule& r, const IpBytes& ip, uint16_t port) {
  const int whole = r.prefix / 8, bits = r.prefix % 8;
  if (std::memcmp(ip.data(), r.net.data(), static_cast<size_t>(whole)) != 0) return false;
  if (bits != 0) {
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - bits));
    if ((ip[whole] & mask) != (r.net[whole] & mask)) return false;
  }
  if (r.ports.empty()) return true;
  for (auto [lo, hi] : r.ports) {
    if (port >= lo && port <= hi) return true;
  }
  return false;
}

std::optional<std::string> ExitPolicy::Judge(const IpBytes& ip, uint16_t port) const {
  const auto specificity = [](const Rule& r) {
    return std::tuple(r.prefix, !r.ports.empty(), !r.allow);
  };
  const Rule* best = nullptr;
  for (const Rule& r : user_) {
    if (Matches(r, ip, port) && (!best || specificity(r) > specificity(*best))) best = &r;
  }
  if (best) {
    // A matching allow ends the judgement here, so it overrides both the special ranges and the
    // host's own addresses.
    if (best->allow) return std::nullopt;
    return "denied by rule " + best->text;
  }
  if (const SpecialRange* s = SpecialRangeFor(ip); s && s->denied) {
    return s->range.text + " is denied by default";
  }
  bool own = false;
  // If the host's addresses cannot be determined, the error text becomes the refusal, so the
  // destination is not dialed.
  if (ErrorPtr err = host_->Contains(ip, &own)) return err->Text();
  if (own) return Text(ip) + " is an address of this host";
  return std::nullopt;
}

std::optional<std::string> ExitPolicy::Refuses(const SockAddr& addr) const {
  const IpBytes ip = BytesOf(addr);
  if (std::optional<std::string> why = Judge(ip, addr.Port())) return why;
  // What a form carries is reached in the end, through a translator or a tunnel: judged alike.
  if (const SpecialRange* s = SpecialRangeFor(ip)) {
    for (const IpBytes& v4 : Carried(s->carries, ip)) {
      if (std::optional<std::string> why = Judge(v4, addr.Port())) {
        const std::string& range = s->range.text;
        return range.substr(0, range.find(' ')) + " carries " + Text(v4) + ": " + *why;
      }
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::bridge
