#include "kcp/timedsched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "support/threads.h"

namespace vantrel {
namespace {

using std::chrono::milliseconds;

// Generous upper bound for anything that should happen "at once" or "soon": only a hang fails.
constexpr auto kPatience = std::chrono::seconds(10);

// A one-shot gate that tests and callbacks can wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(Clock::duration d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records what callbacks did, in the order they did it, and lets the test wait for a count.
class Recorder {
 public:
  void Add(int v) {
    std::lock_guard lock(mu_);
    seen_.push_back(v);
    cv_.notify_all();
  }
  bool WaitCount(size_t n, Clock::duration d = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return seen_.size() >= n; });
  }
  std::vector<int> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

template <typename Pred>
bool Eventually(Pred pred) {
  auto end = Clock::now() + kPatience;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(TimedSchedTest, PastDuePutRunsAtOnceWithoutEnteringAHeap) {
  Recorder rec;
  TimedSched s(1);
  // Arms the worker's timer far ahead, so a past-due task cannot ride on a timer pass.
  auto farDue = Clock::now() + milliseconds(500);
  s.Put([&] { rec.Add(2); }, farDue);
  auto put = Clock::now();
  s.Put([&] { rec.Add(1); }, put - milliseconds(1));
  ASSERT_TRUE(rec.WaitCount(1));
  EXPECT_LT(Clock::now(), farDue) << "the past-due task waited for the heap's timer";
  TimedSched::Stats st = s.GetStats();
  EXPECT_EQ(st.ranAtOnce, 1u);
  EXPECT_EQ(st.ranFromHeap, 0u);

  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_GT(Clock::now(), farDue);
  EXPECT_EQ(rec.Seen(), (std::vector<int>{1, 2}));
  EXPECT_EQ(s.GetStats().ranFromHeap, 1u);
}

struct OrderCase {
  const char* name;
  std::vector<int> dueMs;  // offsets from a common base, in submission order
};

class TimedSchedOrderTest : public testing::TestWithParam<OrderCase> {};

// Tasks that reach one worker before they fall due run in due order, each strictly after its
// due time. The base lies 100 ms ahead so that submission time does not matter.
TEST_P(TimedSchedOrderTest, OneWorkerRunsInDueOrder) {
  const std::vector<int>& due = GetParam().dueMs;
  Recorder rec;
  std::mutex mu;
  std::vector<int> early;  // offsets whose callback ran at or before the due time
  TimedSched s(1);
  auto base = Clock::now() + milliseconds(100);
  for (int d : due) {
    auto ts = base + milliseconds(d);
    s.Put(
        [&, d, ts] {
          if (!(Clock::now() > ts)) {
            std::lock_guard lock(mu);
            early.push_back(d);
          }
          rec.Add(d);
        },
        ts);
  }
  ASSERT_TRUE(rec.WaitCount(due.size()));
  std::vector<int> want = due;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rec.Seen(), want);
  std::lock_guard lock(mu);
  EXPECT_TRUE(early.empty());
  EXPECT_EQ(s.GetStats().ranFromHeap, due.size());
}

std::vector<int> Shuffled(int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), 0);
  std::shuffle(v.begin(), v.end(), std::mt19937(42));
  for (int& x : v) x *= 3;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimedSchedOrderTest,
                         testing::Values(OrderCase{"ThirtyTenTwenty", {30, 10, 20}},
                                         OrderCase{"Descending", {50, 40, 30, 20, 10, 0}},
                                         OrderCase{"Shuffled", Shuffled(100)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The session update resubmits itself from its own callback; with one worker this must not
// deadlock, and the chain must keep going.
TEST(TimedSchedTest, CallbackPutsOnOneWorker) {
  constexpr int kLinks = 200;
  Recorder rec;
  std::function<void(int)> link;
  TimedSched s(1);
  link = [&](int i) {
    rec.Add(i);
    if (i + 1 < kLinks) {
      // Alternate past-due and slightly future tasks: both paths of the worker.
      auto due = Clock::now() + (i % 2 ? milliseconds(1) : -milliseconds(1));
      s.Put([&, i] { link(i + 1); }, due);
    }
  };
  s.Put([&] { link(0); }, Clock::now());
  ASSERT_TRUE(rec.WaitCount(kLinks));
  std::vector<int> want(kLinks);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(rec.Seen(), want);
}

// Submissions made while the feeder is stuck at a hand-off gather in the list and are taken with
// a single bell, as one batch, and handed over in submission order.
TEST(TimedSchedTest, PutsBeforeFeederWakesAreOneBatchInOrder) {
  Gate blockerRunning, release;
  Recorder rec;
  TimedSched s(1);
  s.Put(
      [&] {
        blockerRunning.Open();
        release.WaitFor(kPatience);
      },
      Clock::now());
  ASSERT_TRUE(blockerRunning.WaitFor(kPatience));
  // The only worker is busy. The plug's batch gets taken and the feeder then waits at the
  // hand-off until the worker is free again.
  uint64_t before = s.GetStats().batches;
  s.Put([&] { rec.Add(-1); }, Clock::now());
  ASSERT_TRUE(Eventually([&] { return s.GetStats().batches == before + 1; }));

  constexpr int kN = 500;
  for (int i = 0; i < kN; ++i) s.Put([&, i] { rec.Add(i); }, Clock::now());
  release.Open();
  ASSERT_TRUE(rec.WaitCount(kN + 1));

  std::vector<int> want(kN + 1);
  std::iota(want.begin(), want.end(), -1);
  EXPECT_EQ(rec.Seen(), want);  // past-due tasks on one worker run in hand-off order
  EXPECT_EQ(s.GetStats().batches, before + 2);
}

// Each task runs exactly once, whatever worker takes it, with submitters on several threads.
TEST(TimedSchedTest, ManySubmittersEveryTaskRunsOnce) {
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::atomic<int>> runs(kThreads * kPerThread);
  std::atomic<int> total{0};
  TimedSched s(3);
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        int id = t * kPerThread + i;
        auto due = Clock::now() + std::chrono::microseconds(rng() % 20000) - milliseconds(5);
        s.Put(
            [&, id] {
              runs[id].fetch_add(1);
              total.fetch_add(1);
            },
            due);
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(Eventually([&] { return total.load() == kThreads * kPerThread; }));
  s.Close();  // nothing may run after the count was reached, and nothing twice
  EXPECT_EQ(total.load(), kThreads * kPerThread);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
  TimedSched::Stats st = s.GetStats();
  EXPECT_EQ(st.ranAtOnce + st.ranFromHeap, static_cast<uint64_t>(kThreads * kPerThread));
}

// The worker's timer across its phases: a task that falls due while a callback runs (the timer
// has expired but the worker has not looked), a new later task arriving just then, and a task
// arriving after the heap ran empty. Each must run, after its due time, and not much later.
TEST(TimedSchedTest, TimerSurvivesBusyAndEmptyPhases) {
  Recorder rec;
  std::mutex mu;
  std::vector<Clock::duration> late;
  Gate release;
  TimedSched s(1);
  auto task = [&](int id, TimePoint ts) {
    s.Put(
        [&, id, ts] {
          {
            std::lock_guard lock(mu);
            late.push_back(Clock::now() - ts);
          }
          rec.Add(id);
        },
        ts);
  };
  auto t0 = Clock::now();
  task(1, t0 + milliseconds(20));
  s.Put([&] { release.WaitFor(milliseconds(60)); }, t0);  // busy past task 1's due time
  task(2, t0 + milliseconds(100));
  ASSERT_TRUE(rec.WaitCount(2));
  EXPECT_EQ(rec.Seen(), (std::vector<int>{1, 2}));

  // The heap is empty now; a not-yet-due task must re-arm the timer.
  task(3, Clock::now() + milliseconds(30));
  ASSERT_TRUE(rec.WaitCount(3));
  std::lock_guard lock(mu);
  for (Clock::duration d : late) {
    EXPECT_GT(d, Clock::duration::zero());
    EXPECT_LT(d, milliseconds(500));
  }
}

// A long callback delays only its own worker's heap, not the other workers.
TEST(TimedSchedTest, BusyWorkerDoesNotHoldUpOthers) {
  Gate busy, release, other;
  TimedSched s(2);
  s.Put(
      [&] {
        busy.Open();
        release.WaitFor(kPatience);
      },
      Clock::now());
  ASSERT_TRUE(busy.WaitFor(kPatience));
  s.Put([&] { other.Open(); }, Clock::now() + milliseconds(5));
  EXPECT_TRUE(other.WaitFor(kPatience));
  release.Open();
}

enum class CloseState { Idle, WorkersBusyFeederMidBatch, NoWorkers };

class TimedSchedCloseTest : public testing::TestWithParam<CloseState> {};

// Close joins the feeder and every worker from any state, waits for a running callback, runs
// nothing afterwards and frees the callables it dropped.
TEST_P(TimedSchedCloseTest, CloseJoinsEverythingAndDropsTheRest) {
  const int threadsBefore = SettledThreadCount();
  Gate busy, finished;
  std::atomic<int> busyCount{0};
  std::atomic<int> ranAfterClose{0};
  std::atomic<bool> closed{false};
  // Every dropped task holds a copy of the token, so the token outlives the scheduler only if
  // some dropped callable is never freed.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  auto dropped = [&](std::shared_ptr<int> tok) {
    return [&, tok] {
      if (closed.load()) ranAfterClose.fetch_add(1);
    };
  };
  auto s = std::make_unique<TimedSched>(GetParam() == CloseState::NoWorkers ? 0 : 2);

  if (GetParam() == CloseState::WorkersBusyFeederMidBatch) {
    for (int i = 0; i < 2; ++i) {
      s->Put(
          [&] {
            if (busyCount.fetch_add(1) == 1) busy.Open();
            std::this_thread::sleep_for(milliseconds(50));
            if (busyCount.fetch_add(1) == 3) finished.Open();
          },
          Clock::now());
    }
    ASSERT_TRUE(busy.WaitFor(kPatience));
  }
  // Far-future tasks go into heaps; past-due ones wait at the hand-off when the workers are busy.
  for (int i = 0; i < 20; ++i) s->Put(dropped(token), Clock::now() + std::chrono::hours(1));
  for (int i = 0; i < 20; ++i) s->Put(dropped(token), Clock::now() - milliseconds(1));
  if (GetParam() == CloseState::Idle) {
    ASSERT_TRUE(Eventually([&] { return s->GetStats().ranAtOnce == 20; }));
  }

  closed.store(true);
  s->Close();
  if (GetParam() == CloseState::WorkersBusyFeederMidBatch) {
    EXPECT_TRUE(finished.IsOpen()) << "Close returned while a callback was still running";
  }
  EXPECT_EQ(SettledThreadCount(), threadsBefore);
  s->Close();                                              // idempotent
  s->Put(dropped(token), Clock::now() - milliseconds(1));  // kept, never run, never blocks
  token.reset();
  EXPECT_FALSE(watch.expired());  // the scheduler still holds the dropped callables
  s.reset();
  EXPECT_EQ(ranAfterClose.load(), 0);
  EXPECT_TRUE(watch.expired()) << "a dropped task's callable was not freed";
}

INSTANTIATE_TEST_SUITE_P(States, TimedSchedCloseTest,
                         testing::Values(CloseState::Idle, CloseState::WorkersBusyFeederMidBatch,
                                         CloseState::NoWorkers),
                         [](const auto& info) -> std::string {
                           switch (info.param) {
                             case CloseState::Idle:
                               return "Idle";
                             case CloseState::WorkersBusyFeederMidBatch:
                               return "WorkersBusyFeederMidBatch";
                             case CloseState::NoWorkers:
                               return "NoWorkers";
                           }
                           return "Unknown";
                         });

TEST(TimedSchedTest, SessionSchedHasAWorkerPerProcessor) {
  Gate ran;
  sessionSched().Put([&] { ran.Open(); }, Clock::now());
  EXPECT_TRUE(ran.WaitFor(kPatience));
  EXPECT_EQ(&sessionSched(), &sessionSched());
}

}  // namespace
}  // namespace vantrel
