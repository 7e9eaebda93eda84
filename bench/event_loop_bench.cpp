// EventLoop: the loop's timers and its cross-thread queue, measured like timedsched_bench so the
// two can be read side by side (10,000 tasks; latencies as p50/p99 in microseconds).
//
//   BM_ArmToRunOneInFlight    a timer armed for "now" on the loop, re-armed by its own callback
//                             once it ran: the latency of an idle loop's next iteration.
//   BM_QueueInLoopOneInFlight a functor queued from another thread, the next only after the
//                             previous one ran: eventfd wake-up of an idle loop and hand-off.
//   BM_ArmBurst               10,000 past-due timers armed back to back on the loop: the arm
//                             rate, the rate at which they all ran (from the request off the
//                             loop to the last run), and the latency of each under that queueing.
//   BM_TimerLateness          10,000 timers due over the next 100 ms: how long after its due time
//                             each ran.
//   BM_RearmPending/N         N timers pending far ahead, one of them re-armed to a random time
//                             per iteration: the heap cost a session pays each time it re-arms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"

namespace vantrel {
namespace {

constexpr int kTasks = 10000;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the samples and reports p50 and p99 in microseconds under the given prefix.
void ReportPercentiles(benchmark::State& state, std::vector<Clock::duration>& samples,
                       const char* prefix) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return Micros(samples[static_cast<size_t>(q * (samples.size() - 1))]);
  };
  state.counters[std::string(prefix) + "p50_us"] = at(0.50);
  state.counters[std::string(prefix) + "p99_us"] = at(0.99);
}

class Done {
 public:
  void Add() {
    if (left_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  void Reset(int n) { left_.store(n); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return left_.load() == 0; });
  }

 private:
  std::atomic<int> left_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

// A loop on a thread of its own for the length of one benchmark.
class LoopRunner {
 public:
  LoopRunner() {
    std::promise<void> running;
    loop.QueueInLoop([&running] { running.set_value(); });
    thread_ = std::thread([this] { loop.Loop(); });
    running.get_future().wait();
  }
  ~LoopRunner() {
    loop.Quit();
    thread_.join();
  }
  EventLoop loop;

 private:
  std::thread thread_;
};

// kTasks timers of `r`, made and (at the end) destroyed on its loop; `cb(i)` runs for timer i.
class TimerSet {
 public:
  TimerSet(LoopRunner& r, std::function<void(int)> cb) : r_(r), cb_(std::move(cb)) {
    r_.loop.RunInLoopAndWait([this] {
      for (int i = 0; i < kTasks; ++i) {
        timers_.push_back(std::make_unique<Timer>(&r_.loop, [this, i] { cb_(i); }));
      }
    });
  }
  ~TimerSet() {
    r_.loop.RunInLoopAndWait([this] { timers_.clear(); });
  }
  Timer& operator[](int i) { return *timers_[i]; }

 private:
  LoopRunner& r_;
  std::function<void(int)> cb_;
  std::vector<std::unique_ptr<Timer>> timers_;
};

void BM_ArmToRunOneInFlight(benchmark::State& state) {
  LoopRunner r;
  std::vector<Clock::duration> lat(kTasks);
  Done done;
  int i = 0;  // loop thread while the chain runs
  TimePoint armedAt;
  std::unique_ptr<Timer> timer;
  r.loop.RunInLoopAndWait([&] {
    timer = std::make_unique<Timer>(&r.loop, [&] {
      lat[i] = Clock::now() - armedAt;
      if (++i == kTasks) return done.Add();
      armedAt = Clock::now();
      timer->ArmAt(armedAt);
    });
  });
  for (auto _ : state) {
    done.Reset(1);
    i = 0;
    r.loop.RunInLoop([&] {
      armedAt = Clock::now();
      timer->ArmAt(armedAt);
    });
    done.Wait();
  }
  r.loop.RunInLoopAndWait([&] { timer.reset(); });
  ReportPercentiles(state, lat, "");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_QueueInLoopOneInFlight(benchmark::State& state) {
  LoopRunner r;
  std::vector<Clock::duration> lat(kTasks);
  Done done;
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) {
      done.Reset(1);
      TimePoint queued = Clock::now();
      r.loop.QueueInLoop([&, i, queued] {
        lat[i] = Clock::now() - queued;
        done.Add();
      });
      done.Wait();
    }
  }
  ReportPercentiles(state, lat, "");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_ArmBurst(benchmark::State& state) {
  LoopRunner r;
  std::vector<TimePoint> armAt(kTasks);
  std::vector<Clock::duration> lat(kTasks);
  Done done;
  TimerSet timers(r, [&](int i) {
    lat[i] = Clock::now() - armAt[i];
    done.Add();
  });
  Clock::duration armTime{}, drainTime{};
  for (auto _ : state) {
    done.Reset(kTasks);
    TimePoint start = Clock::now();
    r.loop.RunInLoop([&] {
      TimePoint first = Clock::now();
      for (int i = 0; i < kTasks; ++i) {
        armAt[i] = Clock::now();
        timers[i].ArmAt(armAt[i]);
      }
      armTime += Clock::now() - first;
    });
    done.Wait();
    drainTime += Clock::now() - start;
  }
  double n = static_cast<double>(state.iterations()) * kTasks;
  state.counters["arm_Mops"] = n / Micros(armTime);
  state.counters["ran_Mops"] = n / Micros(drainTime);
  ReportPercentiles(state, lat, "");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TimerLateness(benchmark::State& state) {
  LoopRunner r;
  std::vector<TimePoint> due(kTasks);
  std::vector<Clock::duration> late(kTasks);
  Done done;
  TimerSet timers(r, [&](int i) {
    late[i] = Clock::now() - due[i];
    done.Add();
  });
  for (auto _ : state) {
    done.Reset(kTasks);
    r.loop.RunInLoop([&] {
      TimePoint base = Clock::now();
      for (int i = 0; i < kTasks; ++i) {
        due[i] = base + std::chrono::microseconds((i * 7919) % 100000);  // scattered over 100 ms
        timers[i].ArmAt(due[i]);
      }
    });
    done.Wait();
  }
  ReportPercentiles(state, late, "late_");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

// The loop never runs here: before Loop() the making thread is the loop thread, and only the
// heap is measured.
void BM_RearmPending(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  EventLoop loop;
  std::vector<std::unique_ptr<Timer>> timers;
  std::mt19937 rng(1);
  const TimePoint base = Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < n; ++i) {
    timers.push_back(std::make_unique<Timer>(&loop, [] {}));
    timers.back()->ArmAt(base + std::chrono::microseconds(rng() % 1000000));
  }
  struct Op {
    Timer* timer;
    TimePoint due;
  };
  std::vector<Op> ops(1 << 16);
  for (Op& op : ops) {
    op = {timers[rng() % n].get(), base + std::chrono::microseconds(rng() % 1000000)};
  }
  size_t k = 0;
  for (auto _ : state) {
    const Op& op = ops[k++ & (ops.size() - 1)];
    op.timer->ArmAt(op.due);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ArmToRunOneInFlight)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueueInLoopOneInFlight)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArmBurst)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerLateness)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RearmPending)->Arg(10000)->Arg(100000);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
