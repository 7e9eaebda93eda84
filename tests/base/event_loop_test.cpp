#include "base/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/threads.h"

namespace vantrel {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Generous bound for anything that should happen "at once" or "soon": only a hang fails.
constexpr auto kPatience = std::chrono::seconds(10);

// Stops a loop run on the test thread that would otherwise never end, and fails the test.
class Watchdog {
 public:
  explicit Watchdog(EventLoop& loop)
      : timer_(&loop, [&loop] {
          ADD_FAILURE() << "the loop was still running after " << kPatience.count() << " s";
          loop.Quit();
        }) {
    timer_.ArmIn(kPatience);
  }

 private:
  Timer timer_;
};

// Runs a loop made on the test thread on a thread of its own; quits and joins when destroyed.
class LoopThread {
 public:
  explicit LoopThread(EventLoop& loop) : loop_(loop) {
    // Once a queued functor has run, Loop() has taken its thread as the owner. (RunInLoopAndWait
    // would not do here: until then the test thread counts as the loop thread.)
    std::promise<void> running;
    loop_.QueueInLoop([&running] { running.set_value(); });
    thread_ = std::thread([&loop] { loop.Loop(); });
    running.get_future().wait();
  }
  ~LoopThread() {
    loop_.Quit();
    thread_.join();
  }
  std::thread::id Id() const { return thread_.get_id(); }

 private:
  EventLoop& loop_;
  std::thread thread_;
};

UniqueFd MakeEventFd() { return UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)); }

void Ring(int efd) {
  uint64_t one = 1;
  ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

void Drain(int efd) {
  uint64_t v;
  (void)::read(efd, &v, sizeof v);
}

// A handler whose reaction is set by each test.
class FnHandler : public FdHandler {
 public:
  explicit FnHandler(std::function<void(uint32_t)> fn) : fn_(std::move(fn)) {}
  void OnEvents(uint32_t events) override { fn_(events); }

 private:
  std::function<void(uint32_t)> fn_;
};

// ---------------------------------------------------------------------------------------------
// Timers

struct OrderCase {
  const char* name;
  std::vector<int> dueUs;  // offsets from a common base taken just before arming, arming order
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

class TimerOrderTest : public testing::TestWithParam<OrderCase> {};

// Timers run in due order, ties in arming order, each at or after its due time: past due, sub-
// millisecond (the wait is rounded up, never down) and future alike.
TEST_P(TimerOrderTest, RunInDueOrderTiesInArmingOrderNeverEarly) {
  const std::vector<int>& dueUs = GetParam().dueUs;
  EventLoop loop;
  Watchdog dog(loop);
  std::vector<size_t> ran;
  std::vector<std::unique_ptr<Timer>> timers;
  const TimePoint base = Clock::now();
  for (size_t i = 0; i < dueUs.size(); ++i) {
    const TimePoint due = base + microseconds(dueUs[i]);
    timers.push_back(std::make_unique<Timer>(&loop, [&, i, due] {
      EXPECT_GE(Clock::now(), due) << "timer " << i << " ran early";
      EXPECT_GE(loop.Now(), due) << "timer " << i << " ran before the iteration's time";
      EXPECT_FALSE(timers[i]->Armed());
      ran.push_back(i);
      if (ran.size() == dueUs.size()) loop.Quit();
    }));
    timers.back()->ArmAt(due);
    EXPECT_TRUE(timers.back()->Armed());
    EXPECT_EQ(timers.back()->Due(), due);
  }
  loop.Loop();

  std::vector<size_t> want(dueUs.size());
  std::iota(want.begin(), want.end(), 0);
  std::stable_sort(want.begin(), want.end(),
                   [&](size_t a, size_t b) { return dueUs[a] < dueUs[b]; });
  EXPECT_EQ(ran, want);
}

std::vector<int> ShuffledWithTies(int n) {
  std::mt19937 rng(7);
  std::vector<int> v(n);
  for (int& x : v) x = static_cast<int>(rng() % 20) * 1000;  // 20 distinct whole milliseconds
  return v;
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerOrderTest,
                         testing::Values(OrderCase{"ThirtyTenTwenty", {30000, 10000, 20000}},
                                         OrderCase{"TiesInArmingOrder", {5000, 5000, 0, 5000, 0}},
                                         OrderCase{"PastDue", {-2000, -1000, -3000, 0, -1000}},
                                         OrderCase{"SubMillisecond",
                                                   {300, 1700, 900, 2100, 50, 1000}},
                                         OrderCase{"ShuffledWithTies", ShuffledWithTies(200)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two timers due in the same pass; the first one's callback acts on either of them.
struct TimerPair {
  EventLoop loop;
  std::unique_ptr<Timer> a, b;
  std::vector<std::string> log;
  TimePoint base = Clock::now();
  int aRuns = 0;
  int aReturned = 0;
};

struct ActionCase {
  const char* name;
  std::function<void(TimerPair&)> actionOfA;  // run by A's first callback
  std::vector<std::string> wantLog;
  friend void PrintTo(const ActionCase& c, std::ostream* os) { *os << c.name; }
};

class TimerCallbackTest : public testing::TestWithParam<ActionCase> {};

TEST_P(TimerCallbackTest, FirstCallbackActsOnTimers) {
  TimerPair p;
  Watchdog dog(p.loop);
  p.a = std::make_unique<Timer>(&p.loop, [&p] {
    p.log.push_back("A");
    if (++p.aRuns == 1) GetParam().actionOfA(p);
    // Uses the captures after the action, which may have destroyed this very timer (and the
    // std::function inside it): ASan tells if the loop let the callback die under itself.
    ++p.aReturned;
  });
  p.b = std::make_unique<Timer>(&p.loop, [&p] {
    EXPECT_GE(Clock::now(), p.b->Due());
    p.log.push_back("B");
  });
  Timer stop(&p.loop, [&p] { p.loop.Quit(); });
  // Both past due: the first iteration runs both in one pass, A first.
  p.a->ArmAt(p.base - milliseconds(2));
  p.b->ArmAt(p.base - milliseconds(1));
  stop.ArmAt(p.base + milliseconds(30));
  p.loop.Loop();
  EXPECT_EQ(p.log, GetParam().wantLog);
}

using Log = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cases, TimerCallbackTest,
    testing::Values(
        ActionCase{"CancelOther", [](TimerPair& p) { p.b->Cancel(); }, Log{"A"}},
        ActionCase{"DestroyOther", [](TimerPair& p) { p.b.reset(); }, Log{"A"}},
        ActionCase{"RearmOtherLater", [](TimerPair& p) { p.b->ArmAt(p.base + milliseconds(10)); },
                   Log{"A", "B"}},
        // A's new due time comes before B's: due order puts it first even though B was due in
        // the pass that re-armed A.
        ActionCase{"RearmSelfBeforeOther",
                   [](TimerPair& p) { p.a->ArmAt(p.base - milliseconds(3)); }, Log{"A", "A", "B"}},
        ActionCase{"RearmSelfAfterOther",
                   [](TimerPair& p) { p.a->ArmAt(p.base + milliseconds(5)); }, Log{"A", "B", "A"}},
        ActionCase{"DestroySelf", [](TimerPair& p) { p.a.reset(); }, Log{"A", "B"}},
        ActionCase{"RearmThenDestroySelf",
                   [](TimerPair& p) {
                     p.a->ArmAt(p.base);
                     p.a.reset();
                   },
                   Log{"A", "B"}},
        ActionCase{"RearmThenCancelSelf",
                   [](TimerPair& p) {
                     p.a->ArmAt(p.base);
                     p.a->Cancel();
                   },
                   Log{"A", "B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// 10,000 timers churned the way sessions churn theirs: re-armed many times, some cancelled or
// destroyed before they run, pending ones re-armed by running callbacks. Every survivor runs
// exactly once, never early, and the runs come in (due, last arming) order.
TEST(TimerHeapTest, TenThousandChurnedTimersRunOnceInOrder) {
  constexpr int kTimers = 10000;
  EventLoop loop;
  Watchdog dog(loop);
  std::mt19937 rng(12345);
  const TimePoint base = Clock::now() + milliseconds(20);
  auto randomDue = [&] { return base + milliseconds(rng() % 200); };  // whole ms: many ties

  std::vector<std::unique_ptr<Timer>> timers(kTimers);
  std::vector<uint64_t> armSeq(kTimers, 0), runs(kTimers, 0);
  std::vector<bool> willRun(kTimers);
  uint64_t arms = 0;
  struct Run {
    TimePoint due;
    uint64_t seq;
  };
  std::vector<Run> order;
  size_t expected = 0;
  auto armAt = [&](int i, TimePoint due) {
    timers[i]->ArmAt(due);
    armSeq[i] = ++arms;
  };

  for (int i = 0; i < kTimers; ++i) {
    timers[i] = std::make_unique<Timer>(&loop, [&, i] {
      EXPECT_GE(Clock::now(), timers[i]->Due());
      ++runs[i];
      order.push_back({timers[i]->Due(), armSeq[i]});
      // Push a pending timer further out; it still runs once, at its new time.
      for (int tries = 0; tries < 4; ++tries) {
        int j = static_cast<int>(rng() % kTimers);
        if (timers[j] && timers[j]->Armed()) {
          armAt(j, std::max(timers[j]->Due(), loop.Now()) + milliseconds(rng() % 5));
          break;
        }
      }
      if (order.size() == expected) loop.Quit();
    });
    armAt(i, randomDue());
  }
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kTimers; ++i) {
      if (rng() % 2) armAt(i, randomDue());
    }
  }
  for (int i = 0; i < kTimers; ++i) {
    switch (rng() % 20) {
      case 0:
        timers[i]->Cancel();
        break;
      case 1:
        timers[i].reset();
        break;
    }
  }
  for (int i = 0; i < kTimers; ++i) {
    willRun[i] = timers[i] && timers[i]->Armed();
    expected += willRun[i];
  }
  ASSERT_GT(expected, kTimers * 8u / 10);
  loop.Loop();

  ASSERT_EQ(order.size(), expected);
  for (int i = 0; i < kTimers; ++i) {
    EXPECT_EQ(runs[i], willRun[i] ? 1u : 0u) << "timer " << i;
  }
  for (size_t k = 1; k < order.size(); ++k) {
    const Run& prev = order[k - 1];
    const Run& cur = order[k];
    ASSERT_TRUE(prev.due < cur.due || (prev.due == cur.due && prev.seq < cur.seq))
        << "run " << k << " out of order";
  }
}

// A callback that keeps scheduling itself for "now" runs once per iteration, so a descriptor that
// becomes ready meanwhile is served within an iteration or so.
struct ChainCase {
  const char* name;
  // Starts the chain; `step` returns false to end it. Returns what keeps the chain alive.
  std::shared_ptr<void> (*start)(EventLoop& loop, std::function<bool()> step);
  friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
};

class StarvationTest : public testing::TestWithParam<ChainCase> {};

TEST_P(StarvationTest, SelfReschedulingCallbackLetsDescriptorsIn) {
  constexpr int kSteps = 100;
  EventLoop loop;
  Watchdog dog(loop);
  UniqueFd efd = MakeEventFd();
  int steps = 0;
  int stepsWhenServed = -1;
  std::vector<uint64_t> stepIterations;
  FnHandler h([&](uint32_t) {
    Drain(efd.get());
    stepsWhenServed = steps;
  });
  ASSERT_TRUE(loop.Watch(efd.get(), EPOLLIN, &h));
  std::shared_ptr<void> chain = GetParam().start(loop, [&] {
    stepIterations.push_back(loop.Iterations());
    if (++steps == 2) Ring(efd.get());
    if (steps < kSteps) return true;
    loop.Quit();
    return false;
  });
  loop.Loop();
  loop.Unwatch(efd.get());

  ASSERT_EQ(steps, kSteps);
  EXPECT_GE(stepsWhenServed, 2);
  EXPECT_LE(stepsWhenServed, 3);
  for (size_t k = 1; k < stepIterations.size(); ++k) {
    ASSERT_GT(stepIterations[k], stepIterations[k - 1])
        << "step " << k << " ran in the same iteration";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StarvationTest,
    testing::Values(
        ChainCase{"TimerRearmsForNow",
                  [](EventLoop& loop, std::function<bool()> step) -> std::shared_ptr<void> {
                    auto timer = std::make_shared<std::unique_ptr<Timer>>();
                    *timer = std::make_unique<Timer>(&loop, [&loop, step, t = timer.get()] {
                      if (step()) (*t)->ArmAt(loop.Now());
                    });
                    (*timer)->ArmIn(Clock::duration::zero());
                    return timer;
                  }},
        ChainCase{"FunctorRequeuesItself",
                  [](EventLoop& loop, std::function<bool()> step) -> std::shared_ptr<void> {
                    auto fn = std::make_shared<std::function<void()>>();
                    *fn = [&loop, step, f = fn.get()] {
                      if (step()) loop.QueueInLoop(*f);
                    };
                    loop.QueueInLoop(*fn);
                    return fn;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Cross-thread work

TEST(EventLoopQueueTest, FunctorsFromManyThreadsAllRunOnTheLoopInPerThreadOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  EventLoop loop;
  LoopThread lt(loop);
  std::vector<int> next(kThreads, 0);  // loop thread only
  int offThread = 0, outOfOrder = 0;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        loop.RunInLoop([&, t, k] {
          offThread += !loop.IsInLoopThread();
          outOfOrder += next[t] != k;
          next[t] = k + 1;
        });
      }
    });
  }
  for (auto& p : producers) p.join();
  // Queued after every producer's functors, so it runs after them.
  ASSERT_TRUE(loop.RunInLoopAndWait([] {}));
  EXPECT_EQ(offThread, 0);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

TEST(EventLoopQueueTest, RunInLoopOnTheLoopThreadRunsAtOnceQueueInLoopLater) {
  EventLoop loop;
  LoopThread lt(loop);
  std::vector<std::string> log;
  ASSERT_TRUE(loop.RunInLoopAndWait([&] {
    loop.QueueInLoop([&] { log.push_back("queued"); });
    loop.RunInLoop([&] { log.push_back("direct"); });
    log.push_back("after");
  }));
  ASSERT_TRUE(loop.RunInLoopAndWait([] {}));
  EXPECT_EQ(log, (std::vector<std::string>{"direct", "after", "queued"}));
}

TEST(RunInLoopAndWaitTest, ReturnsAfterTheFunctorRanOnTheLoop) {
  EventLoop loop;
  LoopThread lt(loop);
  std::thread::id ranOn;
  EXPECT_TRUE(loop.RunInLoopAndWait([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, lt.Id());
}

TEST(RunInLoopAndWaitTest, OnTheLoopThreadRunsDirectly) {
  EventLoop loop;
  LoopThread lt(loop);
  bool inner = false;
  EXPECT_TRUE(
      loop.RunInLoopAndWait([&] { EXPECT_TRUE(loop.RunInLoopAndWait([&] { inner = true; })); }));
  EXPECT_TRUE(inner);
}

TEST(RunInLoopAndWaitTest, AfterTheLoopStoppedReturnsFalseWithoutRunning) {
  EventLoop loop;
  { LoopThread lt(loop); }  // ran and stopped; the loop now belongs to that finished thread
  bool ran = false;
  EXPECT_FALSE(loop.RunInLoopAndWait([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(EventLoopQuitTest, FromAnotherThreadWakesAnIdleLoop) {
  EventLoop loop;
  std::promise<void> running, returned;
  loop.QueueInLoop([&] { running.set_value(); });
  std::thread t([&] {
    loop.Loop();
    returned.set_value();
  });
  running.get_future().wait();  // running, and idle from now on: no timers, nothing queued
  loop.Quit();
  auto fut = returned.get_future();
  EXPECT_EQ(fut.wait_for(kPatience), std::future_status::ready);
  t.join();
}

TEST(EventLoopQuitTest, BeforeLoopReturnsAtOnceAndDropsTheQueue) {
  EventLoop loop;
  auto token = std::make_shared<int>(0);
  bool ran = false;
  loop.QueueInLoop([&ran, token] { ran = true; });
  loop.Quit();
  loop.Loop();
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1) << "the dropped functor was not destroyed";
}

// ---------------------------------------------------------------------------------------------
// Descriptors

struct ReadinessCase {
  const char* name;
  uint32_t watchFor;
  uint32_t want;  // bits that must be reported
  // Makes fds[0] (the watched end of a socket pair) ready as the case needs.
  void (*provoke)(int fds[2]);
  friend void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }
};

class ReadinessTest : public testing::TestWithParam<ReadinessCase> {};

TEST_P(ReadinessTest, DeliversTheEventsAsked) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]), peer(fds[1]);
  EventLoop loop;
  Watchdog dog(loop);
  uint32_t got = 0;
  FnHandler h([&](uint32_t ev) {
    got = ev;
    loop.Quit();
  });
  ASSERT_TRUE(loop.Watch(mine.get(), GetParam().watchFor, &h));
  GetParam().provoke(fds);
  loop.Loop();
  loop.Unwatch(mine.get());
  EXPECT_EQ(got & GetParam().want, GetParam().want) << std::hex << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadinessTest,
    testing::Values(ReadinessCase{"Readable", EPOLLIN, EPOLLIN,
                                  [](int fds[2]) { ASSERT_EQ(::write(fds[1], "x", 1), 1); }},
                    ReadinessCase{"Writable", EPOLLOUT, EPOLLOUT, [](int*) {}},
                    ReadinessCase{"PeerShutDown", EPOLLIN | EPOLLRDHUP | EPOLLET,
                                  EPOLLIN | EPOLLRDHUP,
                                  [](int fds[2]) { ::shutdown(fds[1], SHUT_WR); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoopWatchTest, PipeReadableThenModifyMovesItToAnotherHandler) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  EventLoop loop;
  Watchdog dog(loop);
  int firstCalls = 0, secondCalls = 0;
  FnHandler second([&](uint32_t ev) {
    EXPECT_TRUE(ev & EPOLLIN);
    ++secondCalls;
    loop.Quit();
  });
  FnHandler first([&](uint32_t ev) {
    EXPECT_TRUE(ev & EPOLLIN);
    char c;
    EXPECT_EQ(::read(r.get(), &c, 1), 1);
    ++firstCalls;
    ASSERT_TRUE(loop.Modify(r.get(), EPOLLIN, &second));
    ASSERT_EQ(::write(w.get(), "y", 1), 1);
  });
  ASSERT_TRUE(loop.Watch(r.get(), EPOLLIN, &first));
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  loop.Loop();
  loop.Unwatch(r.get());
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 1);
}

TEST(EventLoopWatchTest, UnwatchStopsALevelTriggeredFd) {
  EventLoop loop;
  Watchdog dog(loop);
  UniqueFd efd = MakeEventFd();
  int calls = 0;
  FnHandler h([&](uint32_t) {
    ++calls;
    loop.Unwatch(efd.get());  // still readable: would fire every iteration if still watched
  });
  ASSERT_TRUE(loop.Watch(efd.get(), EPOLLIN, &h));
  Ring(efd.get());
  Timer stop(&loop, [&] { loop.Quit(); });
  stop.ArmIn(milliseconds(20));
  loop.Loop();
  EXPECT_EQ(calls, 1);
  EXPECT_GT(loop.Iterations(), 1u);
}

TEST(EventLoopWatchTest, RefusalsSetErrno) {
  EventLoop loop;
  UniqueFd efd = MakeEventFd();
  FnHandler h([](uint32_t) {});
  struct Refusal {
    const char* what;
    std::function<bool()> call;
    int wantErrno;
  };
  ASSERT_TRUE(loop.Watch(efd.get(), EPOLLIN, &h));
  const Refusal cases[] = {
      {"watch twice", [&] { return loop.Watch(efd.get(), EPOLLIN, &h); }, EEXIST},
      {"watch -1", [&] { return loop.Watch(-1, EPOLLIN, &h); }, EBADF},
      {"watch no handler", [&] { return loop.Watch(efd.get() + 100, EPOLLIN, nullptr); }, EINVAL},
      {"modify unwatched", [&] { return loop.Modify(efd.get() + 100, EPOLLIN, &h); }, ENOENT},
      {"modify no handler", [&] { return loop.Modify(efd.get(), EPOLLIN, nullptr); }, EINVAL},
  };
  for (const Refusal& c : cases) {
    errno = 0;
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(errno, c.wantErrno) << c.what;
  }
  loop.Unwatch(efd.get());
  loop.Unwatch(efd.get());  // twice: no effect
  loop.Unwatch(efd.get() + 100);
  EXPECT_TRUE(loop.Watch(efd.get(), EPOLLIN, &h)) << "Unwatch left the fd in the epoll set";
  loop.Unwatch(efd.get());
}

// Two eventfds, both readable before the loop's first wait, so both events arrive in one batch.
// Whichever handler runs first acts on the other (epoll does not promise the order).
class DispatchTest : public testing::Test {
 protected:
  struct Side {
    UniqueFd fd;
    std::unique_ptr<FnHandler> handler;
    int calls = 0;
  };

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      sides_[i].fd = MakeEventFd();
      ASSERT_TRUE(sides_[i].fd.Valid());
      sides_[i].handler = std::make_unique<FnHandler>([this, i](uint32_t) {
        // act_ may destroy this handler and this closure with it: copy the captures first.
        DispatchTest* t = this;
        Side& self = t->sides_[i];
        Side& other = t->sides_[1 - i];
        ++self.calls;
        Drain(self.fd.get());
        if (t->first_ < 0) {
          t->first_ = i;
          t->firstIteration_ = t->loop_.Iterations();
          t->act_(self, other);
        }
      });
    }
  }

  // Runs two iterations' worth (a timer stops it) with `act(self, other)` in the first handler.
  void Run(std::function<void(Side&, Side&)> act) {
    act_ = std::move(act);
    for (Side& s : sides_) {
      ASSERT_TRUE(loop_.Watch(s.fd.get(), EPOLLIN, s.handler.get()));
      Ring(s.fd.get());
    }
    Timer stop(&loop_, [this] { loop_.Quit(); });
    stop.ArmIn(milliseconds(20));
    loop_.Loop();
    for (Side& s : sides_) {
      if (s.handler) loop_.Unwatch(s.fd.get());
    }
  }

  // Unwatches `s`, destroys its handler and closes its fd: what a closing relay does to its peer.
  void Close(Side& s) {
    loop_.Unwatch(s.fd.get());
    s.handler.reset();
    s.fd.reset();
  }

  EventLoop loop_;
  Side sides_[2];
  int first_ = -1;
  uint64_t firstIteration_ = 0;
  std::function<void(Side&, Side&)> act_;
};

TEST_F(DispatchTest, HandlerUnwatchedAndDestroyedByAnEarlierOneIsNotCalled) {
  Run([this](Side&, Side& other) { Close(other); });
  ASSERT_GE(first_, 0);
  EXPECT_EQ(sides_[first_].calls, 1);
  EXPECT_EQ(sides_[1 - first_].calls, 0);
}

TEST_F(DispatchTest, HandlerMayUnwatchAndDestroyItself) {
  Run([this](Side& self, Side&) { Close(self); });
  ASSERT_GE(first_, 0);
  EXPECT_EQ(sides_[1 - first_].calls, 1) << "the other handler lost its event";
}

// The closed peer's fd number is reused at once for a new watched fd: the event collected for the
// old one must not reach the new handler, whose own readiness arrives in a later iteration.
TEST_F(DispatchTest, StaleEventDoesNotReachAHandlerWatchingTheReusedFdNumber) {
  UniqueFd reused;
  int reusedCalls = 0;
  uint64_t reusedIteration = 0;
  FnHandler fresh([&](uint32_t) {
    ++reusedCalls;
    reusedIteration = loop_.Iterations();
    Drain(reused.get());
  });
  Run([&](Side&, Side& other) {
    int oldFd = other.fd.get();
    Close(other);
    reused = MakeEventFd();
    ASSERT_EQ(reused.get(), oldFd) << "the kernel hands out the lowest free number";
    Ring(reused.get());
    ASSERT_TRUE(loop_.Watch(reused.get(), EPOLLIN, &fresh));
  });
  loop_.Unwatch(reused.get());
  EXPECT_EQ(reusedCalls, 1);
  EXPECT_GT(reusedIteration, firstIteration_);
}

// ---------------------------------------------------------------------------------------------
// Threads

struct DeathCase {
  const char* name;
  void (*body)();
  const char* message;
  friend void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }
};

class EventLoopDeathTest : public testing::TestWithParam<DeathCase> {};

TEST_P(EventLoopDeathTest, MisuseAbortsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopDeathTest,
    testing::Values(DeathCase{"AssertOffTheLoopThread",
                              [] {
                                EventLoop loop;
                                std::thread([&] { loop.AssertInLoopThread(); }).join();
                              },
                              "called on thread .*, but the loop belongs to thread"},
                    DeathCase{"ArmTimerOffTheLoopThread",
                              [] {
                                EventLoop loop;
                                Timer t(&loop, [] {});
                                std::thread([&] { t.ArmIn(Clock::duration::zero()); }).join();
                              },
                              "but the loop belongs to thread"},
                    DeathCase{"TwoLoopsOnOneThread",
                              [] {
                                EventLoop a, b;
                                a.QueueInLoop([&] { b.Loop(); });
                                a.Loop();
                              },
                              "already runs a loop"},
                    DeathCase{"LoopTwice",
                              [] {
                                EventLoop loop;
                                loop.Quit();
                                loop.Loop();
                                loop.Loop();
                              },
                              "called twice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EventLoopThreadTest, OwnerIsTheCreatorUntilLoopStartsThenTheLoopThread) {
  EventLoop loop;
  EXPECT_TRUE(loop.IsInLoopThread());
  std::thread::id ranOn;
  {
    LoopThread lt(loop);
    EXPECT_FALSE(loop.IsInLoopThread());
    ASSERT_TRUE(loop.RunInLoopAndWait([&] {
      EXPECT_TRUE(loop.IsInLoopThread());
      ranOn = std::this_thread::get_id();
    }));
    EXPECT_EQ(ranOn, lt.Id());
  }
}

std::string CurrentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

struct GroupSizeCase {
  int n;
  size_t want;
};

class LoopGroupTest : public testing::TestWithParam<GroupSizeCase> {};

TEST_P(LoopGroupTest, StartsNamedLoopsOnTheirOwnThreadsAndStopsThem) {
  const int threadsBefore = SettledThreadCount();
  // A timer left armed far ahead must not hold up the stop; it outlives its loop, inert.
  std::vector<std::unique_ptr<Timer>> timers;
  {
    LoopGroup group(GetParam().n);
    ASSERT_EQ(group.size(), GetParam().want);
    const int running = threadsBefore + static_cast<int>(group.size());
    EXPECT_EQ(ThreadCountOnceItIs(running), running);
    std::set<std::thread::id> ids;
    for (size_t i = 0; i < group.size(); ++i) {
      EventLoop& loop = group.at(i);
      EXPECT_FALSE(loop.IsInLoopThread());
      std::string name;
      std::thread::id id;
      ASSERT_TRUE(loop.RunInLoopAndWait([&] {
        name = CurrentThreadName();
        id = std::this_thread::get_id();
        timers.push_back(std::make_unique<Timer>(&loop, [] { ADD_FAILURE() << "ran"; }));
        timers.back()->ArmIn(std::chrono::hours(1));
      }));
      EXPECT_EQ(name, "loop-" + std::to_string(i));
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), group.size());
  }
  EXPECT_EQ(ThreadCountOnceItIs(threadsBefore), threadsBefore);
  for (auto& t : timers) EXPECT_FALSE(t->Armed());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, LoopGroupTest,
    testing::Values(GroupSizeCase{1, 1}, GroupSizeCase{3, 3},
                    GroupSizeCase{0, std::max(1u, std::thread::hardware_concurrency())},
                    GroupSizeCase{-1, std::max(1u, std::thread::hardware_concurrency())}),
    [](const auto& info) {
      return info.param.n < 0 ? std::string("Negative") : "N" + std::to_string(info.param.n);
    });

TEST(LoopGroupNextTest, HandsOutTheLoopsInTurn) {
  LoopGroup group(3);
  std::vector<EventLoop*> got;
  for (int k = 0; k < 7; ++k) got.push_back(&group.Next());
  for (int k = 0; k < 7; ++k) EXPECT_EQ(got[k], &group.at(k % 3)) << k;
}

// On a clock that moves only when told, the loop sleeps through real time and runs a timer once
// the clock reaches its due time, not a step before.
TEST(LoopClockTest, ADrivenClockRunsTimersWhenItReachesThem) {
  ManualClock clock;
  LoopGroup group(1, clock);
  EventLoop& loop = group.at(0);
  clock.Drive(&loop);
  int ran = 0;  // loop thread
  std::unique_ptr<Timer> timer;
  uint64_t before = 0, after = 0;
  loop.RunInLoopAndWait([&] {
    timer = std::make_unique<Timer>(&loop, [&] { ++ran; });
    timer->ArmIn(milliseconds(100));
    before = loop.Iterations();
  });
  std::this_thread::sleep_for(milliseconds(150));
  loop.RunInLoopAndWait([&] { after = loop.Iterations(); });
  EXPECT_LE(after - before, 1u) << "the loop woke for a timer its clock has not reached";
  clock.Advance(milliseconds(99));
  loop.RunInLoopAndWait([&] { EXPECT_EQ(ran, 0); });
  clock.Advance(milliseconds(1));
  loop.RunInLoopAndWait([&] {
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(loop.TimersRun(), 1u);
    timer.reset();
  });
}

}  // namespace
}  // namespace vantrel
