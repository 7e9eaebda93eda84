// The first bytes of a tunnel-mode stream (one connection on the association between a gateway
// and its exit bridge), before the relayed bytes: the gateway names the destination its client
// asked for, the exit bridge answers with the outcome of its dial.
//
//   request  [version 1][type 1][address][port 2, big-endian]
//            type 1: IPv4, 4 bytes; 3: a host name, [length 1, 1-255][name]; 4: IPv6, 16 bytes
//            (the types and layouts of a SOCKS5 request, so the gateway passes them on as given)
//   reply    [version 1][code 1]  code: a SOCKS5 reply code (kReplySucceeded ... kReplyTtlExpired)
//
// The version (kTunnelVersion) comes first so that the framing can grow: a bridge refuses a
// request of another version with kReplyGeneralFailure, in its own version, and each side logs
// the two versions. Version 1 carried each connection in a session of its own; version 2 carries
// it as a stream of an association, with an end each way (docs/tunnel-framing.md). Version 3 adds
// the UDP flow request: a gateway still sends CONNECT in version 2, so a bridge of the previous
// release goes on serving it and refuses only UDP, with one line at each end.
//
//   udp request  [version 1 = 3][kind 1 = 1]: the stream is the control of a UDP flow whose
//                datagrams carry the stream's number; the flow lives as long as the stream
//   udp reply    [version 1 = 3][code 1]
//
// A datagram of a flow (ConnCore::SendDatagram) carries [address][payload] with the address in
// the request's form: the destination on the way to the exit, the source on the way back.
// Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

inline constexpr uint8_t kTunnelVersion = 2;
inline constexpr uint8_t kTunnelUdpVersion = 3;
inline constexpr uint8_t kTunnelUdpFlow = 1;
inline constexpr size_t kTunnelUdpRequestLen = 2;
inline constexpr size_t kTunnelReplyLen = 2;
inline constexpr size_t kTunnelRequestMax = 1 + 1 + 1 + 255 + 2;

// SOCKS5 reply codes, carried in the tunnel's reply and passed on to the client.
inline constexpr uint8_t kReplySucceeded = 0x00;
inline constexpr uint8_t kReplyGeneralFailure = 0x01;
inline constexpr uint8_t kReplyNotAllowed = 0x02;
inline constexpr uint8_t kReplyNetworkUnreachable = 0x03;
inline constexpr uint8_t kReplyHostUnreachable = 0x04;
inline constexpr uint8_t kReplyConnectionRefused = 0x05;
inline constexpr uint8_t kReplyTtlExpired = 0x06;

struct TunnelDestination {
  enum class Type : uint8_t { kIPv4 = 1, kName = 3, kIPv6 = 4 };
  Type type = Type::kName;
  std::vector<uint8_t> address;  // 4 or 16 bytes, or the name's bytes
  uint16_t port = 0;

  // "1.2.3.4:80", "[2001:db8::1]:443" or "example.org:443", for the resolver and for logs.
  std::string HostPort() const;
};

// The destination a SOCKS5 request named, from its "host:port" form ("1.2.3.4:80",
// "[2001:db8::1]:443", "example.org:443"); false when it is none of these.
bool TunnelDestinationOf(std::string_view hostport, TunnelDestination* out);

// What a reply code means, for log lines: "connection refused", "not allowed by ruleset", ...
const char* ReplyText(uint8_t code);

// The request's bytes. The destination must be well formed (ParseTunnelRequest would take it).
std::vector<uint8_t> EncodeTunnelRequest(const TunnelDestination& d);

enum class ParseResult { kNeedMore, kOk, kBad };
// An address as the request carries it after its version: [type 1][address][port 2].
void AppendTunnelAddress(const TunnelDestination& d, std::vector<uint8_t>* out);
// Reads one from the front of `in`; as ParseTunnelRequest, *used its length.
ParseResult ParseTunnelAddress(std::span<const uint8_t> in, TunnelDestination* out, size_t* used,
                               const char** why);
// Reads a request from the front of `in`. kOk: *out is the destination and *used the request's
// length (what follows is the stream). kBad: another version, an unknown type, an empty name or
// one with a control byte, ':' or '%'; *why says which. kNeedMore: a prefix of a request.
ParseResult ParseTunnelRequest(std::span<const uint8_t> in, TunnelDestination* out, size_t* used,
                               const char** why);

}  // namespace vantrel
