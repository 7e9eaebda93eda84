// TimedSched: runs callbacks at given times on a fixed pool of worker threads.
//
// Put only appends to a shared list under a short lock and rings a one-slot bell; it never waits
// for a worker. One feeder thread hands the submissions, one at a time and in submission order,
// to whichever worker takes one (an unbuffered hand-off). Each worker keeps the tasks it took in
// a private min-heap by due time and runs each callback on its own thread once the due time has
// passed; a task already past due when the worker takes it runs at once and never enters the heap.
//
// Guarantees: every task handed to a worker runs exactly once, on that worker, strictly after its
// due time; tasks of one worker run in due order (ties in any order), one at a time.
// No guarantees: best effort on time. A callback delays the later tasks of its own worker, and a
// callback that never returns takes its worker (and that worker's heap) out of service for good.
// Tasks on different workers may run at the same time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"

namespace vantrel {

// One submitted task.
struct timedFunc {
  std::function<void()> execute;
  TimePoint ts;  // due time
};

class TimedSched {
 public:
  // Starts `parallel` workers (none when parallel <= 0) and one feeder; returns without waiting
  // for them.
  explicit TimedSched(int parallel);
  // Close().
  ~TimedSched();
  TimedSched(const TimedSched&) = delete;
  TimedSched& operator=(const TimedSched&) = delete;

  // Submits f to run once strictly after `due` (a past due time: as soon as a worker takes it).
  // Thread-safe, callable from inside a callback; never waits for a worker or the feeder, only
  // for the short list lock. After Close the task is kept and never run; its callable is
  // destroyed with the scheduler.
  void Put(std::function<void()> f, TimePoint due);

  // Stops the feeder and every worker and joins them. A callback that is running is finished
  // first; tasks not yet run are dropped unrun (their callables are destroyed). Idempotent and
  // thread-safe, but must not be called from a callback of this scheduler (it would join itself).
  void Close();

  // What the scheduler has done so far; for tests and benchmarks. Counts are bumped before the
  // callback runs, so a callback's effects imply its count.
  struct Stats {
    uint64_t batches = 0;      // submission lists the feeder took (one per bell it answered)
    uint64_t ranAtOnce = 0;    // tasks already past due when a worker took them
    uint64_t ranFromHeap = 0;  // tasks that waited in a worker's heap
  };
  Stats GetStats() const;

 private:
  struct alignas(64) WorkerCounters {
    std::atomic<uint64_t> ranAtOnce{0};
    std::atomic<uint64_t> ranFromHeap{0};
  };

  void prepend();
  void sched(WorkerCounters* counters);

  // Submissions not yet taken by the feeder; the feeder swaps the whole list out, so both this
  // storage and the feeder's batch are reused from one batch to the next.
  std::mutex prependLock;
  std::vector<timedFunc> prependTasks;
  Signal chPrependNotify;

  // The unbuffered hand-off chTask. The feeder exposes its batch and waits until workers have
  // taken every entry (or the scheduler dies); a worker takes the entry at offerNext_, one task
  // at a time and in order, only when it is free to take one. Nothing is queued at a worker, so
  // this is the one-at-a-time hand-off, without waking the feeder for each task. Workers wait on
  // workerCv_ with their own timer's deadline, so the hand-off mutex is also their only wait.
  std::mutex handMu_;
  std::condition_variable workerCv_;           // an offer, die, or a worker's own deadline
  std::condition_variable feederCv_;           // the whole batch taken, or die
  std::vector<timedFunc>* offered_ = nullptr;  // guarded by handMu_; null: nothing on offer
  size_t offerNext_ = 0;                       // guarded by handMu_
  bool dying_ = false;                         // guarded by handMu_; set once together with die

  ClosedSignal die;  // wakes the feeder's wait for the bell

  std::atomic<uint64_t> batches_{0};
  std::vector<WorkerCounters> counters_;

  std::mutex joinMu_;  // Close may be called from several threads; joins happen once
  std::vector<std::thread> threads_;
};

// The process-wide scheduler that drives every session's update: one worker per logical
// processor available to the process, made on first use, never closed.
TimedSched& sessionSched();

}  // namespace vantrel
