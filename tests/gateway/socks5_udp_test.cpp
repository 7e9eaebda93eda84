// The SOCKS5 UDP request header: every address type, FRAG reported, every way a header can be cut
// short or malformed refused with its reason, DATA found where it starts, and a reply built from
// the tunnel's address form as a client parses it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/front/socks5_udp.h"

namespace vantrel {
namespace {

using namespace std::string_literals;

// The span borrows the string's storage, so the string must outlive it. The length comes from
// size(), so zero bytes inside a datagram count.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// On a refused row only ok and why are compared; hostPort, frag and data are fillers there.
struct Case {
  const char* name;
  std::string datagram;
  bool ok;
  const char* why;       // when refused
  std::string hostPort;  // when taken
  uint8_t frag;
  std::string data;
};

// The s suffix keeps the zero bytes that a plain C string would end at. Literals are split where a
// hex escape meets a letter such as e or a, which it would otherwise absorb. Ports are big-endian:
// 0x01 0xbb is 443.
const Case kCases[] = {
    {"IPv4", "\0\0\0\x01\x7f\0\0\x01\0\x35query"s, true, "", "127.0.0.1:53", 0, "query"},
    {"IPv6", "\0\0\0\x04"s + std::string(15, '\0') + "\x01\x01\xbb"s + "q", true, "",
     "[::1]:443", 0, "q"},
    {"name", "\0\0\0\x03\x0b" "example.org\x00\x35" "abc"s, true, "", "example.org:53", 0, "abc"},
    {"empty data", "\0\0\0\x01\x01\x02\x03\x04\x00\x07"s, true, "", "1.2.3.4:7", 0, ""},
    {"RSV not zero is served", "\xff\xff\0\x01\x01\x02\x03\x04\x00\x07x"s, true, "", "1.2.3.4:7", 0,
     "x"},
    {"FRAG reported", "\0\0\x02\x01\x01\x02\x03\x04\x00\x07x"s, true, "", "1.2.3.4:7", 2, "x"},
    {"empty", ""s, false, "too short", "", 0, ""},
    {"no ATYP", "\0\0\0"s, false, "too short", "", 0, ""},
    {"IPv4 cut", "\0\0\0\x01\x7f\0\0"s, false, "too short", "", 0, ""},
    {"port cut", "\0\0\0\x01\x7f\0\0\x01\0"s, false, "too short", "", 0, ""},
    {"name cut", "\0\0\0\x03\x05" "ab"s, false, "too short", "", 0, ""},
    {"no name length", "\0\0\0\x03"s, false, "too short", "", 0, ""},
    {"empty name", "\0\0\0\x03\x00\x00\x35"s, false, "empty host name", "", 0, ""},
    {"NUL in name", "\0\0\0\x03\x03" "a\0b\x00\x35"s, false, "bad byte in host name", "", 0, ""},
    {"colon in name", "\0\0\0\x03\x03" "a:b\x00\x35"s, false, "bad byte in host name", "", 0, ""},
    {"unknown ATYP", "\0\0\0\x02\x7f\0\0\x01\0\x35"s, false, "unknown address type", "", 0, ""},
};

TEST(Socks5UdpHeaderTest, TakesWhatIsWholeAndRefusesTheRestWithItsReason) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Socks5UdpHeader h;
    const char* why = "";
    // A mismatch ends the whole test, so later rows do not run; the trace names the row.
    ASSERT_EQ(ParseSocks5UdpHeader(Bytes(c.datagram), &h, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_STREQ(why, c.why);
      continue;
    }
    EXPECT_EQ(h.destination.HostPort(), c.hostPort);
    EXPECT_EQ(h.frag, c.frag);
    // dataAt counts from the start of the datagram: 4 fixed bytes, 4 of IPv4 address and 2 of port
    // give 10. In the empty data row that equals the size, where substr yields an empty string;
    // any larger offset would throw.
    EXPECT_EQ(c.datagram.substr(h.dataAt), c.data);
  }
}

TEST(Socks5UdpHeaderTest, AReplyParsesBackToItsSourceAndData) {
  TunnelDestination src;
  ASSERT_TRUE(TunnelDestinationOf("[2001:db8::7]:5353", &src));
  std::vector<uint8_t> tunnel;
  AppendTunnelAddress(src, &tunnel);
  // The zero byte inside shows that data is carried by length, not up to a terminator.
  const std::string payload = "answer\0bytes"s;
  tunnel.insert(tunnel.end(), payload.begin(), payload.end());

  std::vector<uint8_t> reply = {9, 9};  // cleared first
  BuildSocks5UdpReply(tunnel, &reply);
  // Stops here on a short reply, before the indexing below could read past its end.
  ASSERT_GE(reply.size(), 3u);
  EXPECT_EQ(reply[0], 0);
  EXPECT_EQ(reply[1], 0);
  EXPECT_EQ(reply[2], 0);
  Socks5UdpHeader h;
  const char* why = "";
  ASSERT_TRUE(ParseSocks5UdpHeader(reply, &h, &why)) << why;
  EXPECT_EQ(h.destination.HostPort(), "[2001:db8::7]:5353");
  // For this IPv6 source the data starts at 4 + 16 + 2 = 22.
  EXPECT_EQ(std::string(reply.begin() + static_cast<std::ptrdiff_t>(h.dataAt), reply.end()),
            payload);
}

}  // namespace
}  // namespace vantrel
