// The SOCKS5 UDP request header a client puts before every datagram it hands the gateway's UDP
// relay, and the one the relay puts before every reply:
//
//   [RSV 2][FRAG 1][ATYP 1][DST.ADDR][DST.PORT 2, big-endian][DATA]
//   ATYP 1: IPv4, 4 bytes; 3: a host name, [length 1, 1-255][name]; 4: IPv6, 16 bytes
//
// From ATYP on the header is the tunnel's address form (tunnel/tunnel_request.h), so the gateway
// hands it on as it came. RSV is not checked (as the TCP request's reserved byte is not), FRAG is
// reported for the caller to drop: the gateway reassembles nothing. Pure functions; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tunnel/tunnel_request.h"

namespace vantrel {

// RSV and FRAG: what comes before the address.
inline constexpr size_t kSocks5UdpPrefixLen = 3;
// The largest UDP payload a client can send to the relay over IPv4, and what is left of it for
// DATA behind the shortest (IPv4) header.
inline constexpr size_t kUdpPayloadMax = 65507;
inline constexpr size_t kSocks5UdpDataMax = kUdpPayloadMax - 10;

struct Socks5UdpHeader {
  uint8_t frag = 0;
  TunnelDestination destination;
  size_t dataAt = 0;  // where DATA starts: the header's length
};

// Reads the header at the front of `datagram`; false with *why ("too short", "unknown address
// type", "empty host name", "bad byte in host name") when it is not a whole, valid one.
bool ParseSocks5UdpHeader(std::span<const uint8_t> datagram, Socks5UdpHeader* out,
                          const char** why);

// A reply for the client: RSV 0, FRAG 0, then `addressAndData` (an address in the tunnel's form
// and the payload behind it), into *out (cleared first).
void BuildSocks5UdpReply(std::span<const uint8_t> addressAndData, std::vector<uint8_t>* out);

}  // namespace vantrel
