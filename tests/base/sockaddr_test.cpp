/*
 * Checks SockAddr's text form, its treatment of IPv4 addresses mapped into IPv6, and Resolve. The
 * first two tests cover what parsing accepts and refuses, and the comparison test then builds its
 * operands from parsed literals. Resolve reports success as a null error.
 */
#include "base/sockaddr.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// EXPECT is used because gtest's ASSERT macros cannot return from a non-void function, so a failed
// parse is recorded and the caller carries on.
SockAddr Parse(const char* text) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(text, &a)) << text;
  return a;
}

TEST(SockAddrTest, TextFormRoundTrips) {
  struct Case {
    const char* in;
    const char* text;
    bool ipv4;
  };
  // The last row prints in brackets yet counts as IPv4, so IsIPv4 must recognise mapped addresses
  // too.
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"[::1]:65535", "[::1]:65535", false},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", false},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", true},
  };
  for (const Case& c : cases) {
    SockAddr a = Parse(c.in);
    EXPECT_EQ(a.ToString(), c.text);
    EXPECT_EQ(a.IsIPv4(), c.ipv4) << c.in;
  }
  EXPECT_EQ(SockAddr().ToString(), "<nil>");
  EXPECT_EQ(SockAddr::Loopback4(18899).ToString(), "127.0.0.1:18899");
}

TEST(SockAddrTest, ParseNumericRejects) {
  // 65536 is one past the largest port, and "::1:80" without brackets leaves address and port
  // ambiguous.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:8o", "1.2.3.4:-1",
                          "::1:80", "[::1]80", "[::1", "localhost:80", "1.2.3:80", ""}) {
    SockAddr a;
    EXPECT_FALSE(SockAddr::ParseNumeric(bad, &a)) << bad;
  }
}

TEST(SockAddrTest, MappedFormIsTheSameEndpoint) {
  SockAddr v4 = Parse("1.2.3.4:80");
  SockAddr mapped = Parse("[::ffff:1.2.3.4]:80");
  EXPECT_TRUE(v4.SameEndpoint(mapped));
  EXPECT_TRUE(mapped.SameEndpoint(v4));
  EXPECT_EQ(mapped.Unmapped().ToString(), "1.2.3.4:80");
  EXPECT_EQ(v4.Mapped().ToString(), "[::ffff:1.2.3.4]:80");
  EXPECT_TRUE(v4.Mapped().SameEndpoint(v4));

  // Port and address are varied one at a time, so ignoring either fails.
  EXPECT_FALSE(v4.SameEndpoint(Parse("1.2.3.4:81")));
  EXPECT_FALSE(v4.SameEndpoint(Parse("1.2.3.5:80")));
  EXPECT_FALSE(mapped.SameEndpoint(Parse("[::1]:80")));
  EXPECT_FALSE(v4.SameEndpoint(SockAddr()));
  EXPECT_TRUE(Parse("[::1]:9").SameEndpoint(Parse("[0:0::1]:9")));
}

TEST(SockAddrTest, ResolvePrefersIPv4AndReportsMissingPort) {
  SockAddr a;
  // Needs a machine where localhost resolves to 127.0.0.1.
  ASSERT_EQ(Resolve("localhost:5353", SOCK_DGRAM, &a), nullptr);
  EXPECT_EQ(a.Family(), AF_INET);
  EXPECT_EQ(a.ToString(), "127.0.0.1:5353");

  ASSERT_EQ(Resolve("[::1]:7", SOCK_DGRAM, &a), nullptr);
  EXPECT_EQ(a.ToString(), "[::1]:7");

  ErrorPtr err = Resolve("localhost", SOCK_DGRAM, &a);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "address localhost: missing port in address");
}

}  // namespace
}  // namespace vantrel
