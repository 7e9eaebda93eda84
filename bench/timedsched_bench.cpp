// TimedSched: Put-to-run latency and Put throughput, 10,000 tasks, 1 and 2 workers.
//
//   BM_PutToRunOneInFlight  each task is put only after the previous one ran: the latency of an
//                           idle scheduler (feeder wake-up, hand-off, worker wake-up).
//   BM_PutBurst             10,000 past-due tasks put back to back: the Put rate the caller
//                           sees, the rate at which they all ran, and the latency of each
//                           under that queueing.
//   BM_TimerLateness        10,000 tasks due over the next 100 ms, put back to back: how long
//                           after its due time each ran (the heap-and-timer path).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "kcp/timedsched.h"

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

void BM_PutToRunOneInFlight(benchmark::State& state) {
  TimedSched sched(static_cast<int>(state.range(0)));
  std::vector<Clock::duration> lat(kTasks);
  Done done;
  for (auto _ : state) {
    for (int i = 0; i < kTasks; ++i) {
      done.Reset(1);
      TimePoint put = Clock::now();
      sched.Put(
          [&, i, put] {
            lat[i] = Clock::now() - put;
            done.Add();
          },
          put);
      done.Wait();
    }
  }
  ReportPercentiles(state, lat, "");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_PutBurst(benchmark::State& state) {
  TimedSched sched(static_cast<int>(state.range(0)));
  std::vector<TimePoint> putAt(kTasks);
  std::vector<Clock::duration> lat(kTasks);
  Done done;
  Clock::duration putTime{}, drainTime{};
  for (auto _ : state) {
    done.Reset(kTasks);
    TimePoint start = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      putAt[i] = Clock::now();
      sched.Put(
          [&, i] {
            lat[i] = Clock::now() - putAt[i];
            done.Add();
          },
          putAt[i]);
    }
    TimePoint putEnd = Clock::now();
    done.Wait();
    putTime += putEnd - start;
    drainTime += Clock::now() - start;
  }
  double n = static_cast<double>(state.iterations()) * kTasks;
  state.counters["put_Mops"] = n / Micros(putTime);
  state.counters["ran_Mops"] = n / Micros(drainTime);
  ReportPercentiles(state, lat, "");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TimerLateness(benchmark::State& state) {
  TimedSched sched(static_cast<int>(state.range(0)));
  std::vector<TimePoint> due(kTasks);
  std::vector<Clock::duration> late(kTasks);
  Done done;
  for (auto _ : state) {
    done.Reset(kTasks);
    TimePoint base = Clock::now();
    for (int i = 0; i < kTasks; ++i) {
      due[i] = base + std::chrono::microseconds((i * 7919) % 100000);  // scattered over 100 ms
      sched.Put(
          [&, i] {
            late[i] = Clock::now() - due[i];
            done.Add();
          },
          due[i]);
    }
    done.Wait();
  }
  ReportPercentiles(state, late, "late_");
  state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_PutToRunOneInFlight)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutBurst)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimerLateness)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
