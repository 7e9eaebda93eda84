#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using std::chrono::milliseconds;

// Only a hang fails on this bound.
constexpr auto kPatience = std::chrono::seconds(10);

TEST(SignalTest, OneSlotDropsExtraNotifies) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

// Producers count work and ring; consumers ring-wait and drain the count. A notify that lands
// between a consumer's last look and its sleep must still wake someone, or work is stranded and
// the consumers time out.
TEST(SignalTest, NoLostWakeUpUnderContention) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 20000;
  constexpr long kTotal = long{kProducers} * kPerProducer;
  Signal ring;
  ClosedSignal allDone;
  std::atomic<long> pending{0}, consumed{0};
  std::atomic<bool> timedOut{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        consumed.fetch_add(pending.exchange(0));
        if (consumed.load() == kTotal) allDone.Close();
        int got = WaitAny({&allDone, &ring}, Clock::now() + kPatience);
        if (got == 0) return;
        if (got < 0) {
          timedOut.store(true);
          return;
        }
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) {
        pending.fetch_add(1);
        ring.Notify();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(timedOut.load()) << "a wake-up was lost";
  EXPECT_EQ(consumed.load(), kTotal);
}

TEST(ClosedSignalTest, CloseWakesEveryWaiterOnceAndStaysClosed) {
  ClosedSignal closed;
  Signal unrelated;
  constexpr int kWaiters = 8, kClosers = 4;
  std::atomic<int> woken{0}, closedBy{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      // Half wait alone, half beside another item.
      int got = i % 2 ? WaitAny({&unrelated, &closed}, Clock::now() + kPatience)
                      : WaitAny({&closed}, Clock::now() + kPatience);
      if (got == (i % 2 ? 1 : 0)) woken.fetch_add(1);
    });
  }
  std::this_thread::sleep_for(milliseconds(20));  // let most of them block
  for (int i = 0; i < kClosers; ++i) {
    threads.emplace_back([&] {
      if (closed.Close()) closedBy.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(closedBy.load(), 1);
  EXPECT_TRUE(closed.IsClosed());
  // Later waits return at once, and again: a closed-signal is never consumed.
  EXPECT_EQ(WaitAny({&closed}, Clock::now() + milliseconds(1)), 0);
  EXPECT_EQ(WaitAny({&closed}), 0);
  closed.Wait();
}

TEST(WaitAnyTest, DeadlineAndReadiness) {
  Signal a, b;
  ClosedSignal c;

  // Nothing ready: returns -1, not before the deadline.
  auto deadline = Clock::now() + milliseconds(30);
  EXPECT_EQ(WaitAny({&a, &b, &c}, deadline), -1);
  EXPECT_GE(Clock::now(), deadline);

  // A ready item wins over a deadline that has already passed.
  b.Notify();
  EXPECT_EQ(WaitAny({&a, &b}, Clock::now() - milliseconds(1)), 1);
  EXPECT_FALSE(b.TryTake()) << "WaitAny did not consume the signal it reported";

  // Several ready: the lowest index is taken, the others keep their signal.
  a.Notify();
  b.Notify();
  EXPECT_EQ(WaitAny({&b, &a}), 0);
  EXPECT_TRUE(a.TryTake());
  EXPECT_FALSE(b.TryTake());

  // A notify from another thread ends a wait with no deadline.
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    a.Notify();
  });
  EXPECT_EQ(WaitAny({&c, &a}), 1);
  t.join();
}

TEST(ErrorSlotTest, FirstStoreWinsUnderContention) {
  ErrorSlot slot;
  EXPECT_EQ(slot.Load(), nullptr);
  constexpr int kThreads = 8;
  std::vector<ErrorPtr> errs;
  for (int i = 0; i < kThreads; ++i)
    errs.push_back(Error::New(std::string("e").append(std::to_string(i))));
  std::atomic<int> winners{0}, winner{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (slot.Store(errs[i])) {
        winners.fetch_add(1);
        winner.store(i);
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(winners.load(), 1);
  EXPECT_EQ(slot.Load(), errs[winner.load()]);
  EXPECT_FALSE(slot.Store(Error::New("late")));
  EXPECT_EQ(slot.Load(), errs[winner.load()]);
}

}  // namespace
}  // namespace vantrel
