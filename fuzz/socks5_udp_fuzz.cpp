// UDP through the tunnel: the SOCKS5 UDP header.
//
// The first byte picks the part:
//   header     the bytes as a SOCKS5 UDP datagram: a header taken ends inside the datagram, its
//              FRAG is the third byte, its address re-encodes to the very bytes it was read from
//              (and a name carries no control byte), and a reply built from the address and data
//              parses back to the same address and data;
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/socks5_udp.h"

namespace vantrel {
namespace {

void FuzzHeader(std::span<const uint8_t> in) {
  Socks5UdpHeader h;
  const char* why = "";
  if (!ParseSocks5UdpHeader(in, &h, &why)) {
    CHECK(why != nullptr && why[0] != '\0');
    return;
  }
  CHECK(h.dataAt <= in.size() && h.dataAt > kSocks5UdpPrefixLen);
  CHECK(h.frag == in[2]);
  std::vector<uint8_t> again;
  AppendTunnelAddress(h.destination, &again);
  CHECK(again.size() == h.dataAt - kSocks5UdpPrefixLen);
  CHECK(std::memcmp(again.data(), in.data() + kSocks5UdpPrefixLen, again.size()) == 0);
  if (h.destination.type == TunnelDestination::Type::kName) {
    for (uint8_t c : h.destination.address) CHECK(c >= 0x20 && c != 0x7F);
  }
  std::vector<uint8_t> reply;
  BuildSocks5UdpReply(in.subspan(kSocks5UdpPrefixLen), &reply);
  Socks5UdpHeader back;
  CHECK(ParseSocks5UdpHeader(reply, &back, &why));
  CHECK(back.frag == 0 && back.dataAt == h.dataAt);
  CHECK(back.destination.HostPort() == h.destination.HostPort());
  CHECK(reply.size() == in.size());
  CHECK(std::memcmp(reply.data() + back.dataAt, in.data() + h.dataAt, in.size() - h.dataAt) == 0);
}

}  // namespace
}  // namespace vantrel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      vantrel::FuzzHeader(rest);
      break;
    default:
      break;
  }
  return 0;
}
