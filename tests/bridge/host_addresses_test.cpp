// This host's addresses as the exit sees them: read again once older than their age, kept when a
// read fails, an error only while none were ever read; and every address this machine really has
// is found and refused by an exit.
#include "bridge/host_addresses.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/exit_policy.h"

namespace vantrel::bridge {
namespace {

IpBytes Ip(const std::string& text) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(text + ":0", &a) ||
              SockAddr::ParseNumeric("[" + text + "]:0", &a))
      << text;
  return BytesOf(a);
}

// A source whose answer the test changes: the addresses, or a failure; it counts its reads.
struct Interfaces {
  std::vector<std::string> addrs;
  bool fail = false;
  int reads = 0;

  HostAddresses::Source Source() {
    return [this](std::vector<IpBytes>* out) {
      ++reads;
      if (fail) return Error::New("netlink: no buffer space");
      for (const std::string& a : addrs) out->push_back(Ip(a));
      return ErrorPtr();
    };
  }
};

bool Has(HostAddresses& host, const std::string& addr) {
  bool found = false;
  ErrorPtr err = host.Contains(Ip(addr), &found);
  EXPECT_EQ(err, nullptr) << err->Text();
  return found;
}

TEST(HostAddresses, ReadsAgainOnlyOnceOlderThanTheirAge) {
  Interfaces ifs{{"45.45.45.45", "2a01:4f8::2"}};
  HostAddresses cached(ifs.Source(), std::chrono::hours(1));
  EXPECT_TRUE(Has(cached, "45.45.45.45"));
  EXPECT_TRUE(Has(cached, "2a01:4f8::2"));
  EXPECT_FALSE(Has(cached, "45.45.45.46"));
  ifs.addrs = {"46.46.46.46"};
  EXPECT_TRUE(Has(cached, "45.45.45.45"));
  EXPECT_FALSE(Has(cached, "46.46.46.46"));
  EXPECT_EQ(ifs.reads, 1);

  Interfaces changing{{"45.45.45.45"}};
  HostAddresses fresh(changing.Source(), std::chrono::milliseconds(0));
  EXPECT_TRUE(Has(fresh, "45.45.45.45"));
  changing.addrs = {"46.46.46.46"};  // an address moved to another interface, say
  EXPECT_TRUE(Has(fresh, "46.46.46.46"));
  EXPECT_FALSE(Has(fresh, "45.45.45.45"));
}

TEST(HostAddresses, AFailedReadKeepsTheLastAddressesAndNoneEverReadIsAnError) {
  Interfaces ifs{{"45.45.45.45"}, /*fail=*/true};
  HostAddresses host(ifs.Source(), std::chrono::milliseconds(0));
  bool found = true;
  ErrorPtr err = host.Contains(Ip("45.45.45.45"), &found);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "cannot read this host's addresses: netlink: no buffer space");
  // An exit that cannot tell refuses, saying why.
  ExitPolicy policy(std::make_shared<HostAddresses>(ifs.Source(), std::chrono::milliseconds(0)));
  SockAddr a;
  ASSERT_TRUE(SockAddr::ParseNumeric("8.8.8.8:53", &a));
  EXPECT_EQ(policy.Refuses(a).value_or(""),
            "cannot read this host's addresses: netlink: no buffer space");

  ifs.fail = false;
  EXPECT_TRUE(Has(host, "45.45.45.45"));
  ifs.fail = true;
  ifs.addrs.clear();
  const int before = ifs.reads;
  EXPECT_TRUE(Has(host, "45.45.45.45"));
  EXPECT_TRUE(Has(host, "45.45.45.45"));
  EXPECT_EQ(ifs.reads, before + 2);  // each question tries again
  ifs.fail = false;
  EXPECT_FALSE(Has(host, "45.45.45.45"));
}

TEST(HostAddresses, EveryAddressOfThisMachineIsFoundAndRefusedByAnExit) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::vector<SockAddr> mine;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) mine.emplace_back(i->ifa_addr, sizeof(sockaddr_in));
    if (i->ifa_addr->sa_family == AF_INET6) mine.emplace_back(i->ifa_addr, sizeof(sockaddr_in6));
  }
  ::freeifaddrs(list);
  ASSERT_FALSE(mine.empty());  // loopback at least

  HostAddresses host;
  const ExitPolicy policy;
  for (const SockAddr& a : mine) {
    bool found = false;
    ASSERT_EQ(host.Contains(BytesOf(a), &found), nullptr);
    EXPECT_TRUE(found) << a.ToString();
    EXPECT_TRUE(policy.Refuses(a).has_value()) << a.ToString();
  }
}

}  // namespace
}  // namespace vantrel::bridge
