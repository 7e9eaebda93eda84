// Per-source budgets: the burst and the refill, sources kept apart (and one address in both its
// forms kept together), the memory bound forgetting the least recently used, and the total.
#include "session/source_limits.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// A parse failure is reported with its text but does not stop the test, since ASSERT cannot be
// used in a function that returns a value.
SockAddr Addr(const char* text) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(text, &a)) << text;
  return a;
}

// How many Takes succeed in a row at `at`.
int TakeAll(SourceBudget& b, const SourceKey& k, TimePoint at) {
  // Time stands still here, so the count is the tokens on hand. The cap of 1000 ends the loop if a
  // budget never refuses.
  int n = 0;
  while (n < 1000 && b.Take(k, at)) ++n;
  return n;
}

TEST(SourceBudgetTest, ABurstAtOnceThenTheRate) {
  const TimePoint t0 = Clock::now();
  // 64 a second for 250ms gives back 16; 10 a second for 10s would give 100, but the burst holds
  // it to 4.
  struct Case {
    const char* name;
    double perSecond, burst;
    std::chrono::milliseconds later;
    int first, then;
  } cases[] = {
      {"64 a second, 16 at once", 64, 16, 250ms, 16, 16},
      {"a burst below 1 counts as 1", 10, 0, 100ms, 1, 1},
      {"refills no more than the burst", 10, 4, 10s, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SourceBudget b(c.perSecond, c.burst);
    const SourceKey k = AddressOf(Addr("192.0.2.1:1000"));
    EXPECT_EQ(TakeAll(b, k, t0), c.first);
    EXPECT_EQ(TakeAll(b, k, t0 + c.later), c.then);
  }
  // At 59s only 59/60 of a token is back. That refused Take must not discard the fraction, or the
  // one at 60s would fail.
  SourceBudget minute(1.0 / 60, 1);
  const SourceKey k = AddressOf(Addr("192.0.2.1:1000"));
  EXPECT_TRUE(minute.Take(k, t0));
  EXPECT_FALSE(minute.Take(k, t0 + 59s));
  EXPECT_TRUE(minute.Take(k, t0 + 60s));
  EXPECT_FALSE(minute.Take(k, t0 - 10s)) << "a clock that went back refills nothing";
}

TEST(SourceBudgetTest, SourcesAreKeptApartByAddressOrEndpoint) {
  const TimePoint t0 = Clock::now();
  // With a burst of 1 and every Take at t0, a second success means the key was seen as a new
  // source.
  SourceBudget byAddress(1, 1), byEndpoint(1, 1);
  EXPECT_TRUE(byAddress.Take(AddressOf(Addr("192.0.2.1:1000")), t0));
  EXPECT_FALSE(byAddress.Take(AddressOf(Addr("192.0.2.1:2000")), t0)) << "another port";
  EXPECT_FALSE(byAddress.Take(AddressOf(Addr("[::ffff:192.0.2.1]:3000")), t0))
      << "the IPv4-mapped form";
  EXPECT_TRUE(byAddress.Take(AddressOf(Addr("192.0.2.2:1000")), t0));
  EXPECT_TRUE(byAddress.Take(AddressOf(Addr("[2001:db8::1]:1000")), t0));

  EXPECT_TRUE(byEndpoint.Take(EndpointOf(Addr("192.0.2.1:1000")), t0));
  EXPECT_FALSE(byEndpoint.Take(EndpointOf(Addr("[::ffff:192.0.2.1]:1000")), t0));
  EXPECT_TRUE(byEndpoint.Take(EndpointOf(Addr("192.0.2.1:2000")), t0));
}

TEST(SourceBudgetTest, RemembersAtMostItsCapForgettingTheLeastRecentlyUsed) {
  const TimePoint t0 = Clock::now();
  SourceBudget b(1.0 / 60, 1, /*maxSources=*/2);
  const SourceKey a = AddressOf(Addr("192.0.2.1:1")), c = AddressOf(Addr("192.0.2.2:1")),
                  d = AddressOf(Addr("192.0.2.3:1"));
  EXPECT_TRUE(b.Take(a, t0));
  EXPECT_TRUE(b.Take(c, t0));
  // Even a refused Take counts as a use; otherwise a would be the oldest and d would push it out.
  EXPECT_FALSE(b.Take(a, t0));  // a is now the most recently used
  EXPECT_TRUE(b.Take(d, t0));   // forgets c
  EXPECT_EQ(b.size(), 2u);
  // Checked before c returns: this use leaves d the oldest, so c displaces d and not a.
  EXPECT_FALSE(b.Take(a, t0)) << "a was kept";
  EXPECT_TRUE(b.Take(c, t0)) << "c was forgotten: a full budget again";
}

TEST(SourceBudgetTest, TheTotalBoundsAllSourcesAndChargesNoneItRefuses) {
  const TimePoint t0 = Clock::now();
  SourceBudget b(1, 1, SourceBudget::kDefaultMaxSources, /*totalPerSecond=*/2, /*totalBurst=*/2);
  const SourceKey a = EndpointOf(Addr("192.0.2.1:1")), c = EndpointOf(Addr("192.0.2.1:2")),
                  d = EndpointOf(Addr("192.0.2.1:3"));
  EXPECT_TRUE(b.Take(a, t0));
  EXPECT_TRUE(b.Take(c, t0));
  EXPECT_FALSE(b.Take(d, t0)) << "the total is spent";
  // At 1 a second d could have regained only half a token by now, so success shows the refusal
  // took nothing from it.
  EXPECT_TRUE(b.Take(d, t0 + 500ms)) << "d kept its own token, and the total refilled one";
  // Refused twice over: a has half a token, and d just spent the total's only one.
  EXPECT_FALSE(b.Take(a, t0 + 500ms));
}

TEST(SourceBudgetTest, AddressTextIsTheAddressAloneInItsIPv4Form) {
  EXPECT_EQ(AddressText(Addr("192.0.2.7:4000")), "192.0.2.7");
  EXPECT_EQ(AddressText(Addr("[::ffff:192.0.2.7]:4000")), "192.0.2.7");
  EXPECT_EQ(AddressText(Addr("[2001:db8::7]:4000")), "2001:db8::7");
}

}  // namespace
}  // namespace vantrel
