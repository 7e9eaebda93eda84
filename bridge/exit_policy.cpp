#include "bridge/exit_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <tuple>

namespace vantrel::bridge {
namespace {

bool ParseNumber(std::string_view s, unsigned max, unsigned* out) {
  if (s.empty()) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// The 16-byte form of an address as matched: IPv4 mapped into IPv6.
std::array<uint8_t, 16> Bytes16(const SockAddr& a) {
  std::array<uint8_t, 16> ip{};
  const SockAddr m = a.Mapped();
  if (m.family() == AF_INET6) {
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in6*>(m.get())->sin6_addr, 16);
  }
  return ip;
}

struct BuiltIn {
  const char* cidr;
  const char* why;
};
constexpr BuiltIn kBuiltIn[] = {
    {"127.0.0.0/8", "loopback"},          {"::1/128", "loopback"},
    {"0.0.0.0/8", "this host"},           {"::/128", "this host"},
    {"169.254.0.0/16", "link-local"},     {"fe80::/10", "link-local"},
    {"10.0.0.0/8", "private"},            {"172.16.0.0/12", "private"},
    {"192.168.0.0/16", "private"},        {"fc00::/7", "private"},
};

}  // namespace

ExitPolicy::ExitPolicy() {
  for (const BuiltIn& b : kBuiltIn) {
    std::string why;
    std::optional<Rule> r = parse(b.cidr, &why);
    r->builtIn = true;
    r->text = std::string(b.cidr) + " (" + b.why + ")";
    builtIn_.push_back(std::move(*r));
  }
}

std::optional<ExitPolicy::Rule> ExitPolicy::parse(std::string_view rule, std::string* why) {
  const size_t slash = rule.find('/');
  if (slash == std::string_view::npos) {
    *why = "no prefix length (write e.g. 10.0.0.0/8 or 127.0.0.1/32:8080)";
    return std::nullopt;
  }
  std::string_view addr = rule.substr(0, slash), rest = rule.substr(slash + 1);
  if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') {
    addr = addr.substr(1, addr.size() - 2);
  }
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
  std::optional<Rule> r = parse(rule, &why);
  if (!r) return Error::New("bad rule \"" + std::string(rule) + "\": " + why);
  r->allow = allow;
  user_.push_back(std::move(*r));
  return nullptr;
}

bool ExitPolicy::matches(const Rule& r, const std::array<uint8_t, 16>& ip, uint16_t port) {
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

std::optional<std::string> ExitPolicy::Refuses(const SockAddr& addr) const {
  const std::array<uint8_t, 16> ip = Bytes16(addr);
  const auto specificity = [](const Rule& r) {
    return std::tuple(r.prefix, !r.ports.empty(), !r.allow);
  };
  const Rule* best = nullptr;
  for (const Rule& r : user_) {
    if (matches(r, ip, addr.port()) && (!best || specificity(r) > specificity(*best))) best = &r;
  }
  if (best) {
    if (best->allow) return std::nullopt;
    return "denied by rule " + best->text;
  }
  for (const Rule& r : builtIn_) {
    if (matches(r, ip, addr.port())) return r.text + " is denied by default";
  }
  return std::nullopt;
}

}  // namespace vantrel::bridge
