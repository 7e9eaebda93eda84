// What an exit may dial: the built-in denials of this host's own networks, the user's rules ahead
// of them in the order given, and rules that do not parse.
#include "bridge/exit_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::bridge {
namespace {

SockAddr Addr(const std::string& hostport) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(hostport, &a)) << hostport;
  return a;
}

TEST(ExitPolicy, DefaultsRefuseThisHostsNetworksInEveryForm) {
  const ExitPolicy policy;
  for (const char* refused :
       {"127.0.0.1:80", "127.255.0.9:22", "10.1.2.3:443", "172.16.0.1:80", "172.31.255.254:80",
        "192.168.1.1:80", "169.254.169.254:80", "0.0.0.0:22", "[::1]:80", "[::]:80",
        "[fe80::1]:80", "[fc00::1]:80", "[fd12:3456::1]:80", "[::ffff:127.0.0.1]:80",
        "[::ffff:10.0.0.1]:80"}) {
    EXPECT_TRUE(policy.Refuses(Addr(refused)).has_value()) << refused;
  }
  for (const char* allowed : {"192.0.2.1:80", "172.32.0.1:80", "172.15.255.255:80",
                              "11.0.0.1:80", "[2001:db8::1]:443", "[::ffff:8.8.8.8]:53"}) {
    EXPECT_FALSE(policy.Refuses(Addr(allowed)).has_value()) << allowed;
  }
  EXPECT_EQ(*policy.Refuses(Addr("127.0.0.1:80")), "127.0.0.0/8 (loopback) is denied by default");
}

TEST(ExitPolicy, TheMostSpecificUserRuleDecidesBeforeTheDefaults) {
  ExitPolicy p;
  ASSERT_EQ(p.Add(true, "127.0.0.1/32:8080,9000-9001"), nullptr);
  ASSERT_EQ(p.Add(false, "0.0.0.0/0:25"), nullptr);
  ASSERT_EQ(p.Add(true, "[::1]/128"), nullptr);
  ASSERT_EQ(p.Add(false, "192.0.2.0/24"), nullptr);
  ASSERT_EQ(p.Add(true, "192.0.2.7/32"), nullptr);
  ASSERT_EQ(p.Add(true, "198.51.100.9/32:25"), nullptr);
  ASSERT_EQ(p.Add(true, "203.0.113.0/24"), nullptr);
  ASSERT_EQ(p.Add(false, "203.0.113.0/24"), nullptr);
  struct Case {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},  {"127.0.0.1:9001", true},  {"127.0.0.1:9002", false},
      {"127.0.0.2:8080", false}, {"198.51.100.1:25", false}, {"198.51.100.1:26", true},
      {"[::1]:22", true},        {"192.0.2.200:80", false}, {"192.0.3.1:80", true},
      {"192.0.2.7:80", true},       // a host inside a denied network
      {"198.51.100.9:25", true},    // a port inside a denied port
      {"203.0.113.5:80", false},    // allow and deny alike: deny
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!p.Refuses(Addr(c.addr)).has_value(), c.allowed) << c.addr;
  }
  EXPECT_EQ(*p.Refuses(Addr("198.51.100.1:25")), "denied by rule 0.0.0.0/0:25");
}

TEST(ExitPolicy, RulesThatDoNotParseAreRefusedWithTheReason) {
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/8:", "10.0.0.0/8:0-",
                          "10.0.0.0/8:90-80", "10.0.0.0/8:65536", "host/8", "10.0.0.0/x",
                          "10.0.0.0/8:80,"}) {
    ExitPolicy p;
    ErrorPtr err = p.Add(true, bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_NE(err->text().find(bad), std::string::npos) << err->text();
  }
}

}  // namespace
}  // namespace vantrel::bridge
