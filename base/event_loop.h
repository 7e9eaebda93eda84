// EventLoop: a reactor, at most one per thread. It waits on one epoll set for its descriptors and
// runs its timers; everything it owns (handlers, timers, the relays built on them) is touched only
// on its own thread, so none of it needs a lock.
//
// Threading contract, method by method below: "loop thread" means the thread inside Loop() (or,
// before Loop() starts, the thread that made the loop; after it returns, the thread that ran it).
// Other threads hand work to the loop through RunInLoop/QueueInLoop, which wake it (eventfd).
//
// One iteration: wait for descriptors or the first timer, deliver the descriptors' events, run the
// timers that are due, then run the functors queued so far. Work queued or armed during an
// iteration for "now" runs in the next one, so a callback that keeps re-queueing or re-arming
// itself cannot starve the descriptors.
//
// Timers: best effort on time. A timer runs at or after its due time (never before), timers run in
// due order (ties in arming order); a slow callback delays every later one on the same loop.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/lifeline.h"

namespace vantrel {

class EventLoop;

// Receives the readiness of one descriptor (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP, EPOLLRDHUP).
// OnEvents may Unwatch and destroy its own handler or any other one of the same loop.
class FdHandler {
 public:
  virtual ~FdHandler() = default;
  virtual void OnEvents(uint32_t events) = 0;
};

// A one-shot timer that can be re-armed, owned by its user and bound to one loop. It may be made
// on any thread; ArmAt, Cancel and the destructor are loop thread only. Destroying it cancels it.
// Its callback may re-arm, cancel or destroy this timer or any other timer of the loop. Arm and
// cancel cost O(log n) in the loop's armed timers. A timer that outlives its loop may only be
// destroyed.
class Timer {
 public:
  Timer(EventLoop* loop, std::function<void()> cb);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Runs the callback once at or after `due`; re-arming moves a pending timer, and counts as a new
  // arming for ties. A due time already past runs in the next timer pass.
  void ArmAt(TimePoint due);
  // ArmAt(`delay` from now on the loop's clock).
  void ArmIn(Clock::duration delay);
  void Cancel();  // no effect when not armed
  bool Armed() const { return heapIndex_ != kNotArmed; }
  TimePoint Due() const { return due_; }  // the last due time armed

 private:
  friend class EventLoop;
  static constexpr size_t kNotArmed = static_cast<size_t>(-1);
  EventLoop* loop_;
  std::function<void()> cb_;
  TimePoint due_{};
  size_t heapIndex_ = kNotArmed;  // position in the loop's heap, kept current by the loop
  Lifeline lifeline_;             // the loop watches it while the callback runs
};

class EventLoop {
 public:
  using Functor = std::function<void()>;

  // Runs on `clock` (the steady clock unless a test drives its own). Aborts if the kernel refuses
  // an epoll set or an eventfd.
  explicit EventLoop(LoopClock& clock = SteadyClock());
  // After Loop() has returned (or when it never ran), on a thread ordered after it (the loop
  // thread, or one that joined it). Destroys, without running, anything still queued; disarms the
  // timers still armed.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs until Quit(). Call once, from the thread that is to own the loop; aborts when called
  // twice or on a thread already running another loop. On return the loop is stopped: functors
  // still queued, and any queued later, are destroyed on the spot without running.
  void Loop();
  // Makes Loop() return after its current iteration (at once, when it has not started yet).
  // Thread-safe.
  void Quit();

  // Runs f now when called on the loop thread, else queues it. Thread-safe.
  void RunInLoop(Functor f);
  // Queues f to run on the loop thread at the end of the current iteration (functors queued by a
  // queued functor run in the next iteration). Functors queued from one thread run in the order
  // queued. Thread-safe.
  void QueueInLoop(Functor f);
  // Runs f on the loop thread and waits until it has run; on the loop thread, runs it directly.
  // Returns false, with f not run, when the loop stopped first. For blocking callers off the loop;
  // never call it from another loop's thread while that loop must stay responsive. Thread-safe.
  bool RunInLoopAndWait(const Functor& f);

  // Watches fd for `events` (EPOLLIN, EPOLLOUT, ...; edge- or level-triggered as given) and calls
  // h->OnEvents. Loop thread only; the handler must stay alive until Unwatch. Returns false (errno
  // set) when epoll_ctl refuses, e.g. EEXIST when fd is already watched.
  bool Watch(int fd, uint32_t events, FdHandler* h);
  // Changes the events and/or handler of a watched fd; readiness already collected for fd in this
  // iteration goes to the new handler. Returns false (errno set, ENOENT when not watched).
  bool Modify(int fd, uint32_t events, FdHandler* h);
  // Stops watching fd; call before fd is closed. Events already collected for it in this iteration
  // are not delivered after this returns, even when the same fd number is watched again at once,
  // so the handler may be destroyed right away. No effect when fd is not watched. Loop thread only.
  void Unwatch(int fd);

  // The loop's clock, read now: what timers and everything on the loop measure time by.
  // Thread-safe.
  TimePoint Now() const { return clock_.Now(); }
  // The same instant on the transport's 32-bit millisecond clock.
  uint32_t NowMs() const { return MsOf(Now()); }
  bool IsInLoopThread() const {
    return std::this_thread::get_id() == owner_.load(std::memory_order_relaxed);
  }
  void AssertInLoopThread() const;  // aborts with a message naming both threads when false

  // For tests and stats: the iterations run so far, and the timer callbacks run so far (on a
  // driven clock the iterations count the driver's wake-ups too; the timer runs do not). Loop
  // thread only.
  uint64_t Iterations() const { return iterations_; }
  uint64_t TimersRun() const { return timersRun_; }

 private:
  friend class Timer;
  struct HeapEntry {
    TimePoint due;
    uint64_t seq;  // arming order, breaks ties between equal due times
    Timer* timer;
  };
  // The epoll data of a watched fd carries (generation << 32 | fd); an event whose generation is
  // not the fd's current one was collected before an Unwatch and is dropped.
  struct Watched {
    FdHandler* handler = nullptr;
    uint32_t gen = 0;  // 0: not watched, and the tag of the wake-up eventfd
  };

  void Arm(Timer* t, TimePoint due);
  void Disarm(Timer* t);
  void Place(size_t i, const HeapEntry& e);
  void SiftUp(size_t i);
  void SiftDown(size_t i);
  int Wait();
  void Dispatch(int n);
  void RunDueTimers();
  void RunQueued();
  void Wake();
  [[noreturn]] void Die(const char* what) const;

  LoopClock& clock_;
  std::atomic<std::thread::id> owner_;
  std::atomic<bool> started_{false};
  std::atomic<bool> quit_{false};
  UniqueFd epoll_, wakeFd_;
  uint64_t iterations_ = 0;
  uint64_t timersRun_ = 0;

  std::vector<epoll_event> events_;
  std::vector<Watched> watched_;  // indexed by fd
  uint32_t watchGen_ = 0;

  std::vector<HeapEntry> heap_;  // binary min-heap by (due, seq)
  uint64_t timerSeq_ = 0;

  std::mutex mu_;
  std::vector<Functor> pending_;  // guarded by mu_
  bool wakePending_ = false;      // guarded by mu_: an eventfd write not yet answered
  bool stopped_ = false;          // guarded by mu_: Loop() has returned
  std::vector<Functor> running_;  // loop thread: the batch being run, kept for its capacity
  bool callingQueued_ = false;    // loop thread
};

// A fixed set of loops, each on its own thread (named "loop-N"), started at construction (each
// running when the constructor returns) and stopped, quit and joined, at destruction. Thread-safe.
class LoopGroup {
 public:
  // n <= 0: one loop per core, each on `clock`. Aborts if a thread cannot be started.
  explicit LoopGroup(int n, LoopClock& clock = SteadyClock());
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  size_t size() const { return loops_.size(); }
  EventLoop& at(size_t i) { return *loops_[i]; }
  // The loops in turn, for spreading new work.
  EventLoop& Next();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
};

}  // namespace vantrel
