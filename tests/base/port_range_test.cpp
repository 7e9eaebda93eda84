// Port ranges as flags and files write them: a single port, a range, and each way one is wrong,
// with the text a person reads.
#include "base/port_range.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

struct RangeCase {
  const char* text;
  bool allowZero;
  PortRange want;   // when why is empty
  const char* why;  // empty: accepted
};

TEST(PortRangeTest, ParsesPortsAndRangesAndSaysWhatIsWrong) {
  const RangeCase cases[] = {
      {"4000", false, {4000, 4000}, ""},
      {"4000-4099", false, {4000, 4099}, ""},
      {"4000-4000", false, {4000, 4000}, ""},
      {"1-1024", false, {1, 1024}, ""},  // the cap itself
      {"65535", false, {65535, 65535}, ""},
      {"0", true, {0, 0}, ""},  // a listener's "the system picks"
      {"0", false, {}, "\"0\" is not a valid port"},
      {"65536", false, {}, "\"65536\" is not a valid port"},
      {"", false, {}, "\"\" is not a valid port"},
      {"40a", false, {}, "\"40a\" is not a valid port"},
      {"4099-4000", false, {}, "port range 4099-4000 runs backwards"},
      {"0-10", true, {}, "port range 0-10 holds port 0"},
      {"1-1025", false, {}, "port range 1-1025 holds 1025 ports, more than 1024"},
      {"4000-", false, {}, "\"4000-\" is not a port range FIRST-LAST"},
      {"-4000", false, {}, "\"-4000\" is not a port range FIRST-LAST"},
      {"4000-4001-4002", false, {}, "\"4000-4001-4002\" is not a port range FIRST-LAST"},
      {"4000-70000", false, {}, "\"4000-70000\" is not a port range FIRST-LAST"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    PortRange got;
    std::string why;
    const bool ok = ParsePortRange(c.text, c.allowZero, &got, &why);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(ok, *c.why == '\0');
    if (ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(PortRangeTest, SplitsAHostFromItsRange) {
  std::string host, why;
  PortRange r;
  ASSERT_TRUE(SplitHostPortRange("[::1]:4000-4003", false, &host, &r, &why)) << why;
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(r, (PortRange{4000, 4003}));
  EXPECT_EQ(r.Count(), 4u);
  ASSERT_TRUE(SplitHostPortRange(":4000", false, &host, &r, &why)) << why;
  EXPECT_EQ(host, "");
  EXPECT_TRUE(r.Single());
  EXPECT_FALSE(SplitHostPortRange("b", false, &host, &r, &why));
  EXPECT_EQ(why, "\"b\" is not HOST:PORT");
}

}  // namespace
}  // namespace vantrel
