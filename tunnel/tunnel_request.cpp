/*
 * Converts a destination between its text form and its bytes on the stream. TunnelDestinationOf
 * and HostPort handle the text; AppendTunnelAddress and ParseTunnelAddress handle the bytes, and
 * the request functions put the version in front of them. The parsers keep no state: on kNeedMore
 * the caller calls again with the same bytes and more behind them. The outputs are written only on
 * success, apart from the reason for a refusal.
 */
#include "tunnel/tunnel_request.h"

#include <arpa/inet.h>

#include <charconv>

namespace vantrel {

std::string TunnelDestination::HostPort() const {
  const std::string port = ":" + std::to_string(this->port);
  char text[INET6_ADDRSTRLEN] = {};
  switch (type) {
    case Type::kIPv4:
      // inet_ntop takes no source length, so the address must hold the full 4 bytes here, or 16
      // for IPv6.
      inet_ntop(AF_INET, address.data(), text, sizeof text);
      return text + port;
    case Type::kIPv6:
      inet_ntop(AF_INET6, address.data(), text, sizeof text);
      return "[" + std::string(text) + "]" + port;
    case Type::kName:
      break;
  }
  return std::string(address.begin(), address.end()) + port;
}

bool TunnelDestinationOf(std::string_view hostport, TunnelDestination* out) {
  // The last colon marks the port, so those inside a bracketed IPv6 address stay with the host.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  unsigned port = 0;
  const std::string_view p = hostport.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // Parsing stops at the first byte that is no digit, so the end is checked too: "80x" is refused.
  // The range is checked before the port is narrowed to 16 bits.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port > 65535) return false;
  std::string host(hostport.substr(0, colon));
  TunnelDestination d;
  d.port = static_cast<uint16_t>(port);
  uint8_t ip[16];
  // IPv6 is taken only in brackets; without them its colons fail the name check below.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), ip) != 1) return false;
    d.type = TunnelDestination::Type::kIPv6;
    d.address.assign(ip, ip + 16);
  } else if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
    d.type = TunnelDestination::Type::kIPv4;
    d.address.assign(ip, ip + 4);
  } else {
    // A name's length travels in one byte, hence at most 255.
    if (host.empty() || host.size() > 255) return false;
    for (unsigned char c : host) {
      if (c < 0x20 || c == 0x7F || c == ':' || c == '%') return false;  // as the bridge refuses
    }
    d.type = TunnelDestination::Type::kName;
    d.address.assign(host.begin(), host.end());
  }
  *out = std::move(d);
  return true;
}

const char* ReplyText(uint8_t code) {
  switch (code) {
    case kReplySucceeded:
      return "succeeded";
    case kReplyNotAllowed:
      return "not allowed by ruleset";
    case kReplyNetworkUnreachable:
      return "network unreachable";
    case kReplyHostUnreachable:
      return "host unreachable";
    case kReplyConnectionRefused:
      return "connection refused";
    case kReplyTtlExpired:
      return "TTL expired";
    default:
      return "general failure";
  }
}

std::vector<uint8_t> EncodeTunnelRequest(const TunnelDestination& d) {
  std::vector<uint8_t> out = {kTunnelVersion};
  AppendTunnelAddress(d, &out);
  return out;
}

void AppendTunnelAddress(const TunnelDestination& d, std::vector<uint8_t>* out) {
  out->push_back(static_cast<uint8_t>(d.type));
  if (d.type == TunnelDestination::Type::kName) {
    // Right only for names of up to 255 bytes, which the caller must ensure.
    out->push_back(static_cast<uint8_t>(d.address.size()));
  }
  out->insert(out->end(), d.address.begin(), d.address.end());
  out->push_back(static_cast<uint8_t>(d.port >> 8));
  out->push_back(static_cast<uint8_t>(d.port));
}

ParseResult ParseTunnelAddress(std::span<const uint8_t> in, TunnelDestination* out, size_t* used,
                               const char** why) {
  if (in.empty()) return ParseResult::kNeedMore;
  size_t at = 1, len = 0;
  TunnelDestination d;
  switch (in[0]) {
    case 1:
      d.type = TunnelDestination::Type::kIPv4;
      len = 4;
      break;
    case 4:
      d.type = TunnelDestination::Type::kIPv6;
      len = 16;
      break;
    case 3:
      d.type = TunnelDestination::Type::kName;
      if (in.size() < 2) return ParseResult::kNeedMore;
      len = in[1];
      at = 2;
      if (len == 0) {
        *why = "empty host name";
        return ParseResult::kBad;
      }
      break;
    default:
      *why = "unknown address type";
      return ParseResult::kBad;
  }
  // Waits for the address and both port bytes before reading either: an 11-byte name needs 2 + 11
  // + 2 = 15 bytes. A bad byte in a name is therefore reported only once the whole address is
  // there.
  if (in.size() < at + len + 2) return ParseResult::kNeedMore;
  d.address.assign(in.begin() + static_cast<ptrdiff_t>(at),
                   in.begin() + static_cast<ptrdiff_t>(at + len));
  if (d.type == TunnelDestination::Type::kName) {
    // The name becomes "host:port" for the resolver: a ':' or '%' would change what is looked up,
    // and control bytes would end up in the log.
    for (uint8_t c : d.address) {
      if (c < 0x20 || c == 0x7F || c == ':' || c == '%') {
        *why = "bad byte in host name";
        return ParseResult::kBad;
      }
    }
  }
  // High byte first: 0x01 0xBB gives 443.
  d.port = static_cast<uint16_t>(in[at + len] << 8 | in[at + len + 1]);
  *used = at + len + 2;
  *out = std::move(d);
  return ParseResult::kOk;
}

ParseResult ParseTunnelRequest(std::span<const uint8_t> in, TunnelDestination* out, size_t* used,
                               const char** why) {
  if (in.empty()) return ParseResult::kNeedMore;
  if (in[0] != kTunnelVersion) {
    *why = "unknown version";
    return ParseResult::kBad;
  }
  size_t addressLen = 0;
  const ParseResult r = ParseTunnelAddress(in.subspan(1), out, &addressLen, why);
  // Adds the version byte that the address parser did not see: for IPv4, 1 + 7 = 8.
  if (r == ParseResult::kOk) *used = 1 + addressLen;
  return r;
}

}  // namespace vantrel
