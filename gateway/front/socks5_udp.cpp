/*
 * Handles only the 3-byte prefix between a client's datagrams and the tunnel's address form,
 * leaving the address itself to ParseTunnelAddress.
 */
#include "gateway/front/socks5_udp.h"

namespace vantrel {

bool ParseSocks5UdpHeader(std::span<const uint8_t> datagram, Socks5UdpHeader* out,
                          const char** why) {
  if (datagram.size() < kSocks5UdpPrefixLen) {
    *why = "too short";
    return false;
  }
  size_t addressLen = 0;
  switch (ParseTunnelAddress(datagram.subspan(kSocks5UdpPrefixLen), &out->destination,
                             &addressLen, why)) {
    case ParseResult::kOk:
      break;
    // No later bytes can complete a datagram, so a cut-off address is final.
    case ParseResult::kNeedMore:
      *why = "too short";
      return false;
    case ParseResult::kBad:
      return false;
  }
  out->frag = datagram[2];
  // For IPv4, 3 + (1 + 4 + 2) = 10.
  out->dataAt = kSocks5UdpPrefixLen + addressLen;
  return true;
}

void BuildSocks5UdpReply(std::span<const uint8_t> addressAndData, std::vector<uint8_t>* out) {
  // addressAndData must not point into *out, which is overwritten before the copy.
  out->assign(kSocks5UdpPrefixLen, 0);
  out->insert(out->end(), addressAndData.begin(), addressAndData.end());
}

}  // namespace vantrel
