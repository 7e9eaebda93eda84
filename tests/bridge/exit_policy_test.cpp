// What an exit may dial: the default refusals of special-purpose ranges and of this host's own
// addresses, IPv4 addresses carried inside IPv6 forms judged as themselves, the user's rules ahead
// of the defaults, and rules that do not parse.
#include "bridge/exit_policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vantrel::bridge {
namespace {

// Callers pass a numeric address with a port, and an IPv6 address in brackets. A text that does
// not parse is recorded as a failure naming it, but the test goes on with a default SockAddr, so a
// second failure on the same case may follow from the first.
SockAddr Addr(const std::string& hostport) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(hostport, &a)) << hostport;
  return a;
}

// A host with these addresses, whatever this machine's are.
std::shared_ptr<HostAddresses> HostWith(std::vector<std::string> addrs) {
  // The function handed over captures its own copy of the list, so it stays usable after HostWith
  // has returned and its parameter is gone.
  return std::make_shared<HostAddresses>(
      [addrs](std::vector<IpBytes>* out) {
        for (const std::string& a : addrs) {
          out->push_back(
              BytesOf(Addr(a.find(':') == std::string::npos ? a + ":0" : "[" + a + "]:0")));
        }
        // A null ErrorPtr means success, the same convention the tests rely on when they compare
        // the result of Add with nullptr. An empty list is therefore a successful answer: a host
        // with no addresses of its own.
        return ErrorPtr();
      },
      std::chrono::hours(1));
}

struct Verdict {
  const char* addr;
  const char* refusal;  // empty: allowed
};

// Refuses gives no value for an allowed address, which value_or turns into the empty string that
// Verdict uses for "allowed". Refusals are compared as whole texts, so changing the wording of a
// reason breaks these tables too. EXPECT rather than ASSERT lets the remaining cases run after a
// mismatch.
void ExpectVerdicts(const ExitPolicy& policy, std::span<const Verdict> cases) {
  for (const Verdict& c : cases) {
    EXPECT_EQ(policy.Refuses(Addr(c.addr)).value_or(""), c.refusal) << c.addr;
  }
}

TEST(ExitPolicy, DefaultsRefuseWhatIsNoOrdinaryDestinationSayingWhichRangeMatched) {
  // With no host addresses and no user rules, each refusal below can come only from the default
  // ranges.
  const ExitPolicy policy(HostWith({}));
  const Verdict kDefaults[] = {
      {"0.0.0.0:22", "0.0.0.0/8 (this network) is denied by default"},
      {"10.1.2.3:443", "10.0.0.0/8 (private) is denied by default"},
      {"100.64.0.1:80", "100.64.0.0/10 (shared address space) is denied by default"},
      {"100.127.255.254:80", "100.64.0.0/10 (shared address space) is denied by default"},
      {"127.0.0.1:80", "127.0.0.0/8 (loopback) is denied by default"},
      {"127.255.0.9:22", "127.0.0.0/8 (loopback) is denied by default"},
      {"169.254.169.254:80", "169.254.0.0/16 (link-local) is denied by default"},
      {"172.16.0.1:80", "172.16.0.0/12 (private) is denied by default"},
      {"172.31.255.254:80", "172.16.0.0/12 (private) is denied by default"},
      {"192.0.0.8:80", "192.0.0.0/24 (IETF protocol assignments) is denied by default"},
      {"192.0.2.1:80", "192.0.2.0/24 (documentation) is denied by default"},
      {"192.88.99.1:80", "192.88.99.0/24 (6to4 relay anycast, deprecated) is denied by default"},
      {"192.168.1.1:80", "192.168.0.0/16 (private) is denied by default"},
      {"198.18.0.1:80", "198.18.0.0/15 (benchmarking) is denied by default"},
      {"198.19.255.255:80", "198.18.0.0/15 (benchmarking) is denied by default"},
      {"198.51.100.7:80", "198.51.100.0/24 (documentation) is denied by default"},
      {"203.0.113.9:80", "203.0.113.0/24 (documentation) is denied by default"},
      {"224.0.0.1:80", "224.0.0.0/4 (multicast) is denied by default"},
      {"239.255.255.250:1900", "224.0.0.0/4 (multicast) is denied by default"},
      {"240.0.0.1:80", "240.0.0.0/4 (reserved) is denied by default"},
      {"255.255.255.255:80", "255.255.255.255/32 (broadcast) is denied by default"},
      {"[::ffff:127.0.0.1]:80", "127.0.0.0/8 (loopback) is denied by default"},
      {"[::ffff:10.0.0.1]:80", "10.0.0.0/8 (private) is denied by default"},
      {"[::]:80", "::/128 (unspecified) is denied by default"},
      {"[::1]:80", "::1/128 (loopback) is denied by default"},
      {"[::7f00:1]:80", "::/96 (IPv4-compatible, deprecated) is denied by default"},
      {"[::808:808]:80", "::/96 (IPv4-compatible, deprecated) is denied by default"},
      {"[::ffff:0:7f00:1]:80",
       "::ffff:0:0:0/96 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      {"[::ffff:0:a00:1]:80",
       "::ffff:0:0:0/96 carries 10.0.0.1: 10.0.0.0/8 (private) is denied by default"},
      {"[64:ff9b::7f00:1]:80",
       "64:ff9b::/96 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      {"[64:ff9b::a9fe:a9fe]:80",
       "64:ff9b::/96 carries 169.254.169.254: 169.254.0.0/16 (link-local) is denied by default"},
      {"[64:ff9b:1:ab::a00:1]:80",
       "64:ff9b:1::/48 carries 10.0.0.1: 10.0.0.0/8 (private) is denied by default"},
      {"[100::1]:80", "100::/64 (discard-only) is denied by default"},
      {"[2001:2::1]:80", "2001::/23 (IETF protocol assignments) is denied by default"},
      {"[2001:1ff:ffff::1]:80", "2001::/23 (IETF protocol assignments) is denied by default"},
      // Teredo, server 65.54.227.120 and client 8.8.8.8 (inverted): public both, still refused.
      {"[2001:0:4136:e378:8000:63bf:f7f7:f7f7]:80", "2001::/32 (Teredo) is denied by default"},
      {"[2001:db8::1]:443", "2001:db8::/32 (documentation) is denied by default"},
      {"[2002:7f00:1::1]:80",
       "2002::/16 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      {"[2002:c0a8:101:5::1]:80",
       "2002::/16 carries 192.168.1.1: 192.168.0.0/16 (private) is denied by default"},
      {"[2002:e000:1::1]:80",
       "2002::/16 carries 224.0.0.1: 224.0.0.0/4 (multicast) is denied by default"},
      {"[3fff::1]:80", "3fff::/20 (documentation) is denied by default"},
      {"[3fff:fff::1]:80", "3fff::/20 (documentation) is denied by default"},
      {"[5f00::1]:80", "5f00::/16 (SRv6 segment identifiers) is denied by default"},
      {"[fc00::1]:80", "fc00::/7 (unique local) is denied by default"},
      {"[fd12:3456::1]:80", "fc00::/7 (unique local) is denied by default"},
      {"[fe80::1]:80", "fe80::/10 (link-local) is denied by default"},
      {"[fec0::1]:80", "fec0::/10 (site-local, deprecated) is denied by default"},
      {"[ff02::1]:80", "ff00::/8 (multicast) is denied by default"},
      {"[ff0e::101]:123", "ff00::/8 (multicast) is denied by default"},
      // Ordinary destinations, some just beside a refused range.
      {"8.8.8.8:53", ""},
      {"1.1.1.1:443", ""},
      {"11.0.0.1:80", ""},
      {"100.63.255.255:80", ""},
      {"100.128.0.0:80", ""},
      {"172.15.255.255:80", ""},
      {"172.32.0.1:80", ""},
      {"192.0.1.255:80", ""},
      {"192.0.3.1:80", ""},
      {"198.17.255.255:80", ""},
      {"198.20.0.0:80", ""},
      {"223.255.255.255:80", ""},
      {"[::ffff:8.8.8.8]:53", ""},
      {"[2606:4700::1111]:443", ""},
      {"[2001:4860:4860::8888]:53", ""},
      {"[2001:200::1]:80", ""},
      {"[2001:db9::1]:80", ""},
      {"[3fff:1000::1]:80", ""},
      {"[64:ff9b::808:808]:53", ""},    // NAT64 to a public address
      {"[64:ff9b:1::101:101]:53", ""},  // local-use NAT64 to a public address
      {"[2002:808:808::1]:80", ""},     // 6to4 of a public address
  };
  ExpectVerdicts(policy, kDefaults);
}

TEST(ExitPolicy, ThisHostsOwnAddressesAreRefusedUnlessAllowed) {
  ExitPolicy policy(HostWith({"45.45.45.45", "2a01:4f8:c0c:1::2", "127.0.0.1"}));
  // The hex group 2d2d is 45.45, so 2d2d:2d2d in the carrying forms is this host's 45.45.45.45.
  const Verdict kOwn[] = {
      {"45.45.45.45:5432", "45.45.45.45 is an address of this host"},
      {"[::ffff:45.45.45.45]:5432", "45.45.45.45 is an address of this host"},
      {"[2a01:4f8:c0c:1::2]:5432", "2a01:4f8:c0c:1::2 is an address of this host"},
      {"[64:ff9b::2d2d:2d2d]:5432",
       "64:ff9b::/96 carries 45.45.45.45: 45.45.45.45 is an address of this host"},
      {"[2002:2d2d:2d2d::1]:5432",
       "2002::/16 carries 45.45.45.45: 45.45.45.45 is an address of this host"},
      // A special range still says which it is.
      {"127.0.0.1:80", "127.0.0.0/8 (loopback) is denied by default"},
      // Neighbours on the host's network are other hosts.
      {"45.45.45.46:5432", ""},
      {"[2a01:4f8:c0c:1::3]:5432", ""},
  };
  // This has to run before the rules are added, since they turn some of the same addresses into
  // allowed ones.
  ExpectVerdicts(policy, kOwn);
  // ASSERT ends the test if a rule is not accepted, because the verdicts after it would then be
  // about a different policy.
  ASSERT_EQ(policy.Add(true, "45.45.45.45/32:5432"), nullptr);
  ASSERT_EQ(policy.Add(true, "[2a01:4f8:c0c:1::2]/128"), nullptr);
  const Verdict kOwnAllowed[] = {
      {"45.45.45.45:5432", ""},
      {"[64:ff9b::2d2d:2d2d]:5432", ""},
      {"45.45.45.45:22", "45.45.45.45 is an address of this host"},
      {"[2a01:4f8:c0c:1::2]:22", ""},
  };
  ExpectVerdicts(policy, kOwnAllowed);
}

TEST(ExitPolicy, ACarriedAddressIsJudgedByTheUserRulesToo) {
  ExitPolicy policy(HostWith({}));
  ASSERT_EQ(policy.Add(false, "8.8.8.8/32"), nullptr);
  ASSERT_EQ(policy.Add(false, "0.0.0.0/0:25"), nullptr);
  ASSERT_EQ(policy.Add(true, "127.0.0.1/32:8080"), nullptr);
  // By default the Teredo and ::/96 forms are refused whatever they carry. Allowing both prefixes
  // here lets judgement reach the IPv4 addresses inside them.
  ASSERT_EQ(policy.Add(true, "2001::/32"), nullptr);
  ASSERT_EQ(policy.Add(true, "::/96"), nullptr);
  const Verdict kCarried[] = {
      // A deny cannot be gone around through a translator or a tunnel.
      {"[64:ff9b::808:808]:53", "64:ff9b::/96 carries 8.8.8.8: denied by rule 8.8.8.8/32"},
      {"[2002:808:808::1]:53", "2002::/16 carries 8.8.8.8: denied by rule 8.8.8.8/32"},
      {"[64:ff9b::101:101]:25", "64:ff9b::/96 carries 1.1.1.1: denied by rule 0.0.0.0/0:25"},
      {"[64:ff9b::101:101]:26", ""},
      // An allowed IPv4 address is allowed in the forms that carry it.
      {"[64:ff9b::7f00:1]:8080", ""},
      {"[2002:7f00:1::1]:8080", ""},
      {"[64:ff9b::7f00:1]:80",
       "64:ff9b::/96 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      // Forms allowed by the user still have what they carry judged: both ends of Teredo.
      {"[2001:0:4136:e378:8000:63bf:f7f7:f7f7]:80",
       "2001::/32 carries 8.8.8.8: denied by rule 8.8.8.8/32"},
      // Server 65.54.227.120, client 11.11.11.11.
      {"[2001:0:4136:e378:8000:63bf:f4f4:f4f4]:80", ""},
      {"[2001:0:4136:e378:8000:63bf:80ff:fffe]:80",
       "2001::/32 carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      {"[2001:0:a00:1:8000:63bf:f4f4:f4f4]:80",
       "2001::/32 carries 10.0.0.1: 10.0.0.0/8 (private) is denied by default"},
      {"[::7f00:1]:8080", ""},
      {"[::a00:1]:80", "::/96 carries 10.0.0.1: 10.0.0.0/8 (private) is denied by default"},
      {"[::101:101]:80", ""},
      // ::1 lies in the allowed ::/96 too, but is no IPv4-compatible address: no 0.0.0.1 to
      // refuse.
      {"[::1]:8080", ""},
  };
  ExpectVerdicts(policy, kCarried);
}

TEST(ExitPolicy, TheMostSpecificUserRuleDecidesBeforeTheDefaults) {
  ExitPolicy p(HostWith({}));
  // Ports may be a list of single values and ranges, both ends included: 9001 is allowed, while
  // 9002 matches no rule and falls back to the loopback default.
  ASSERT_EQ(p.Add(true, "127.0.0.1/32:8080,9000-9001"), nullptr);
  ASSERT_EQ(p.Add(false, "0.0.0.0/0:25"), nullptr);
  ASSERT_EQ(p.Add(true, "[::1]/128"), nullptr);
  ASSERT_EQ(p.Add(false, "192.0.2.0/24"), nullptr);
  // The /32 wins over the /24 deny around it, and over the default refusal of the same
  // documentation range.
  ASSERT_EQ(p.Add(true, "192.0.2.7/32"), nullptr);
  ASSERT_EQ(p.Add(true, "198.51.100.9/32:25"), nullptr);
  ASSERT_EQ(p.Add(true, "203.0.113.0/24"), nullptr);
  // Adding the opposite rule for the same network and ports is not an error; the conflict is
  // settled when an address is judged.
  ASSERT_EQ(p.Add(false, "203.0.113.0/24"), nullptr);
  struct Case {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8080", true},  {"127.0.0.1:9001", true},   {"127.0.0.1:9002", false},
      {"127.0.0.2:8080", false}, {"198.51.100.1:25", false}, {"8.8.8.8:25", false},
      {"8.8.8.8:26", true},      {"198.51.100.1:26", false},  // documentation: refused by default
      {"[::1]:22", true},        {"192.0.2.200:80", false},  {"192.0.3.1:80", true},
      {"192.0.2.7:80", true},     // a host inside a denied network
      {"198.51.100.9:25", true},  // a port inside a denied port
      {"203.0.113.5:80", false},  // allow and deny alike: deny
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!p.Refuses(Addr(c.addr)).has_value(), c.allowed) << c.addr;
  }
  // The loop checks only whether an address is allowed. This one matches both the port 25 deny and
  // the documentation default, so the text is needed to show that the user's rule is the one
  // reported.
  EXPECT_EQ(*p.Refuses(Addr("198.51.100.1:25")), "denied by rule 0.0.0.0/0:25");
}

TEST(ExitPolicy, RulesThatDoNotParseAreRefusedWithTheReason) {
  // The cases are a missing prefix length, lengths beyond 32 and 128 bits, an empty port list, a
  // range without an end, a reversed range, a port above 65535, a host name, a length that is no
  // number, and a trailing comma.
  for (const char* bad :
       {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/8:", "10.0.0.0/8:0-", "10.0.0.0/8:90-80",
        "10.0.0.0/8:65536", "host/8", "10.0.0.0/x", "10.0.0.0/8:80,"}) {
    // A new policy for each text keeps one case from affecting the next.
    ExitPolicy p;
    ErrorPtr err = p.Add(true, bad);
    // ASSERT is needed here because the next line dereferences err.
    ASSERT_NE(err, nullptr) << bad;
    // The message must quote the rule exactly as given, so that a user with several rules can tell
    // which one was rejected.
    EXPECT_NE(err->Text().find(bad), std::string::npos) << err->Text();
  }
}

}  // namespace
}  // namespace vantrel::bridge
