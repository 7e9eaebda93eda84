#include "kcp/timedsched.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace vantrel {
namespace {

// Orders a std::*_heap as a min-heap: the earliest due time on top.
bool laterThan(const timedFunc& a, const timedFunc& b) { return a.ts > b.ts; }

constexpr TimePoint kNoTimer = TimePoint::max();

int logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

TimedSched::TimedSched(int parallel) : counters_(static_cast<size_t>(std::max(parallel, 0))) {
  threads_.reserve(counters_.size() + 1);
  for (WorkerCounters& c : counters_) threads_.emplace_back([this, &c] { sched(&c); });
  threads_.emplace_back([this] { prepend(); });
}

TimedSched::~TimedSched() { Close(); }

void TimedSched::Put(std::function<void()> f, TimePoint due) {
  {
    std::lock_guard lock(prependLock);
    prependTasks.push_back(timedFunc{std::move(f), due});
  }
  // A full slot means the feeder has a bell pending and will find this task with the others.
  chPrependNotify.Notify();
}

void TimedSched::Close() {
  if (die.Close()) {
    std::lock_guard lock(handMu_);
    dying_ = true;
    workerCv_.notify_all();
    feederCv_.notify_all();
  }
  std::lock_guard lock(joinMu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

TimedSched::Stats TimedSched::GetStats() const {
  Stats s;
  s.batches = batches_.load(std::memory_order_relaxed);
  for (const WorkerCounters& c : counters_) {
    s.ranAtOnce += c.ranAtOnce.load(std::memory_order_relaxed);
    s.ranFromHeap += c.ranFromHeap.load(std::memory_order_relaxed);
  }
  return s;
}

void TimedSched::prepend() {
  std::vector<timedFunc> batch;
  for (;;) {
    if (WaitAny({&die, &chPrependNotify}) == 0) return;
    {
      // A swap keeps the lock for O(1): Put gets the (empty) storage of the previous batch back.
      std::lock_guard lock(prependLock);
      batch.swap(prependTasks);
    }
    // A bell can outlive the tasks it announced: they may have gone with the previous batch.
    if (batch.empty()) continue;
    batches_.fetch_add(1, std::memory_order_relaxed);
    {
      std::unique_lock lock(handMu_);
      if (dying_) return;
      offered_ = &batch;
      offerNext_ = 0;
      workerCv_.notify_one();
      feederCv_.wait(lock, [this] { return offered_ == nullptr || dying_; });
      if (dying_) return;  // untaken entries are destroyed with the batch
    }
    batch.clear();  // the entries were moved out by the workers; the storage stays
  }
}

void TimedSched::sched(WorkerCounters* counters) {
  std::vector<timedFunc> heap;
  // The worker's one timer: armed for the heap's earliest due time, or kNoTimer. Waiting with
  // this deadline on the worker's own wait leaves no firing behind to go stale or be lost.
  TimePoint timer = kNoTimer;
  timedFunc task;
  for (;;) {
    bool gotTask = false;
    {
      std::unique_lock lock(handMu_);
      for (;;) {
        if (dying_) return;
        // A due timer goes before a waiting offer, so a stream of submissions cannot starve the
        // heap; a pass is bounded by what the heap holds, so the hand-off cannot starve either.
        if (timer != kNoTimer && Clock::now() >= timer) {
          // This worker will be busy for a while: pass a pending offer's wake-up on to another.
          if (offered_ != nullptr) workerCv_.notify_one();
          break;
        }
        if (offered_ != nullptr) {
          timedFunc& slot = (*offered_)[offerNext_++];
          task = std::move(slot);
          slot.execute = nullptr;  // the feeder's entry no longer refers to the callback
          if (offerNext_ == offered_->size()) {
            offered_ = nullptr;
            feederCv_.notify_one();
          } else {
            workerCv_.notify_one();  // an idle worker may take the next one meanwhile
          }
          gotTask = true;
          break;
        }
        if (timer == kNoTimer) {
          workerCv_.wait(lock);
        } else {
          workerCv_.wait_until(lock, timer);
        }
      }
    }

    if (gotTask) {
      if (Clock::now() > task.ts) {
        counters->ranAtOnce.fetch_add(1, std::memory_order_relaxed);
        task.execute();
        task.execute = nullptr;  // drop the captures now, not when the next task arrives
      } else {
        heap.push_back(std::move(task));
        std::push_heap(heap.begin(), heap.end(), laterThan);
        timer = heap.front().ts;
      }
      continue;
    }

    // The timer fired. f is read once: a task due exactly at f, or one that falls due while this
    // pass runs callbacks, waits for the next pass, which gives die and the hand-off a look
    // in between.
    const TimePoint f = Clock::now();
    timer = kNoTimer;
    while (!heap.empty()) {
      if (!(f > heap.front().ts)) {
        timer = heap.front().ts;
        break;
      }
      std::pop_heap(heap.begin(), heap.end(), laterThan);
      task = std::move(heap.back());
      heap.pop_back();  // the slot no longer refers to the callback; the storage stays
      counters->ranFromHeap.fetch_add(1, std::memory_order_relaxed);
      task.execute();
      task.execute = nullptr;
    }
  }
}

TimedSched& sessionSched() {
  // Never closed or destroyed: session updates may be submitted until the process ends.
  static TimedSched* sched = new TimedSched(logicalProcessors());
  return *sched;
}

}  // namespace vantrel
