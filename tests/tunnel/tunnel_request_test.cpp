// The tunnel's request framing: what a gateway writes parses back to the same destination from
// every prefix on, and what a bridge must refuse is refused.
#include "tunnel/tunnel_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

// The inputs cover IPv4, IPv6 in brackets, names, an IPv4-mapped address that must keep its
// spelling, and the ports 1 and 65535 at the ends of the range.
TEST(TunnelRequest, WhatIsWrittenParsesBackFromEveryPrefix) {
  for (const char* hostport : {"192.0.2.7:80", "[2001:db8::1]:443", "example.org:8443",
                               "[::ffff:127.0.0.1]:1", "a:65535"}) {
    SCOPED_TRACE(hostport);
    TunnelDestination d;
    ASSERT_TRUE(TunnelDestinationOf(hostport, &d));
    EXPECT_EQ(d.HostPort(), hostport);
    Bytes wire = EncodeTunnelRequest(d);
    const Bytes stream = {'G', 'E', 'T'};
    // Taken before the stream's bytes are appended, so it is the length of the request alone.
    const size_t len = wire.size();
    wire.insert(wire.end(), stream.begin(), stream.end());
    // Starts at the empty prefix and stops one byte short of the whole request. A cut anywhere
    // must ask for more, not fail, since a request may arrive in pieces.
    for (size_t n = 0; n < len; ++n) {
      TunnelDestination got;
      size_t used = 0;
      const char* why = "";
      EXPECT_EQ(ParseTunnelRequest(std::span(wire).first(n), &got, &used, &why),
                ParseResult::kNeedMore)
          << n << " bytes";
    }
    TunnelDestination got;
    size_t used = 0;
    const char* why = "";
    ASSERT_EQ(ParseTunnelRequest(wire, &got, &used, &why), ParseResult::kOk);
    EXPECT_EQ(used, len) << "the stream behind the request is not the request's";
    EXPECT_EQ(got.HostPort(), hostport);
    EXPECT_EQ(got.type, d.type);
  }
}

// Apart from the one fault that its name gives, each wire is complete: version, address type,
// address (a name has its length in front), two port bytes. So kBad cannot be mistaken for a
// request that is merely short.
TEST(TunnelRequest, RefusesWhatIsNotARequest) {
  struct Case {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"an earlier version", {kTunnelVersion - 1, 1, 127, 0, 0, 1, 0, 80}},
      {"a later version", {kTunnelVersion + 1, 1, 127, 0, 0, 1, 0, 80}},
      {"unknown address type", {kTunnelVersion, 2, 127, 0, 0, 1, 0, 80}},
      {"empty name", {kTunnelVersion, 3, 0, 0, 80}},
      {"control byte in the name", {kTunnelVersion, 3, 3, 'a', '\n', 'b', 0, 80}},
      {"colon in the name", {kTunnelVersion, 3, 3, 'a', ':', 'b', 0, 80}},
      {"percent in the name", {kTunnelVersion, 3, 3, 'a', '%', 'b', 0, 80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelDestination d;
    size_t used = 0;
    // Starts as null so that the check below proves the parser supplied a reason.
    const char* why = nullptr;
    EXPECT_EQ(ParseTunnelRequest(c.wire, &d, &used, &why), ParseResult::kBad);
    EXPECT_NE(why, nullptr);
  }
}

TEST(TunnelRequest, OnlyHostPortFormsNameADestination) {
  // 65536 is one past the last port, and 8x has a digit followed by rubbish, which a lenient
  // number parser would take as 8.
  for (const char* bad : {"", "noport", "host:", "host:65536", "host:8x", "[::1:80", "[zz]:80",
                          ":80"}) {
    TunnelDestination d;
    EXPECT_FALSE(TunnelDestinationOf(bad, &d)) << bad;
  }
}

}  // namespace
}  // namespace vantrel
