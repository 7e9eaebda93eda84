#include "base/event_loop.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace vantrel {
namespace {

// The loop whose Loop() runs on this thread: enforces one loop per thread and tells QueueInLoop,
// without touching shared state, that the queue will be run before the loop next waits.
thread_local EventLoop* gRunning = nullptr;

constexpr size_t kInitialEvents = 64;
constexpr size_t kMaxEvents = 4096;

[[noreturn]] void Fatal(const std::string& msg) {
  std::string line = "EventLoop: " + msg + "\n";
  // One write, so the line is whole even while other threads log.
  ssize_t w = ::write(2, line.data(), line.size());
  (void)w;
  std::abort();
}

std::string ThreadName(std::thread::id id) {
  std::ostringstream s;
  s << id;
  return s.str();
}

// epoll_pwait2 takes the timeout in nanoseconds, so a timer wakes the loop on time rather than up
// to a millisecond late. Kernels before 5.11 lack it, and ThreadSanitizer does not intercept it
// (it would miss the blocking call and the epoll happens-before), so those use epoll_wait with
// the timeout rounded up to whole milliseconds. Either way a timer never runs early: the loop
// compares due times with the clock after waking.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTryPwait2 = false;
#else
constexpr bool kTryPwait2 = true;
#endif
std::atomic<bool> gHavePwait2{kTryPwait2};

// Waits with `timeout` (negative: forever). Returns what epoll_wait returns.
int EpollWait(int epfd, epoll_event* events, int max, Clock::duration timeout) {
  using std::chrono::nanoseconds;
  if (timeout < Clock::duration::zero()) return ::epoll_wait(epfd, events, max, -1);
  if (gHavePwait2.load(std::memory_order_relaxed)) {
    auto ns = std::chrono::duration_cast<nanoseconds>(timeout).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    int n = ::epoll_pwait2(epfd, events, max, &ts, nullptr);
    // ENOSYS: an old kernel. EPERM: a seccomp filter that does not know the call (epoll_pwait2
    // itself never fails with EPERM).
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    gHavePwait2.store(false, std::memory_order_relaxed);
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ::epoll_wait(epfd, events, max, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

bool Before(TimePoint aDue, uint64_t aSeq, TimePoint bDue, uint64_t bSeq) {
  return aDue < bDue || (aDue == bDue && aSeq < bSeq);
}

}  // namespace

// ---- Timer ----

Timer::Timer(EventLoop* loop, std::function<void()> cb) : loop_(loop), cb_(std::move(cb)) {}

Timer::~Timer() {
  // Destroyed from its own callback: the loop sees its lifeline gone and does not hand the
  // callback back to it.
  if (Armed()) loop_->Disarm(this);
}

void Timer::ArmAt(TimePoint due) {
  loop_->AssertInLoopThread();
  loop_->Arm(this, due);
}

void Timer::ArmIn(Clock::duration delay) { ArmAt(loop_->Now() + delay); }

void Timer::Cancel() {
  loop_->AssertInLoopThread();
  if (Armed()) loop_->Disarm(this);
}

// ---- EventLoop: setup ----

EventLoop::EventLoop(LoopClock& clock)
    : clock_(clock),
      owner_(std::this_thread::get_id()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      events_(kInitialEvents) {
  if (!epoll_.Valid()) Fatal(std::string("epoll_create1: ") + std::strerror(errno));
  if (!wakeFd_.Valid()) Fatal(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<uint32_t>(wakeFd_.get());  // generation 0: the wake-up
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev) != 0) {
    Fatal(std::string("epoll_ctl(eventfd): ") + std::strerror(errno));
  }
}

EventLoop::~EventLoop() {
  if (gRunning == this) Die("destroyed from inside its own Loop()");
  // A timer that outlives the loop must not reach into it when destroyed.
  for (HeapEntry& e : heap_) e.timer->heapIndex_ = Timer::kNotArmed;
}

void EventLoop::Die(const char* what) const {
  char self[32];
  std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
  Fatal(std::string(what) + " (loop " + self + ")");
}

void EventLoop::AssertInLoopThread() const {
  if (IsInLoopThread()) return;
  Fatal("called on thread " + ThreadName(std::this_thread::get_id()) +
        ", but the loop belongs to thread " + ThreadName(owner_.load()) +
        "; use RunInLoop/QueueInLoop from other threads");
}

// ---- EventLoop: the loop ----

void EventLoop::Loop() {
  if (gRunning != nullptr) Die("Loop() on a thread that already runs a loop");
  if (started_.exchange(true)) Die("Loop() called twice");
  owner_.store(std::this_thread::get_id());
  gRunning = this;
  while (!quit_.load(std::memory_order_acquire)) {
    int n = Wait();
    ++iterations_;
    Dispatch(n);
    RunDueTimers();
    RunQueued();
  }
  gRunning = nullptr;
  // Destroy what was queued too late to run, here on the loop thread where its captures live.
  std::vector<Functor> left;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    left.swap(pending_);
  }
}

void EventLoop::Quit() {
  quit_.store(true, std::memory_order_release);
  if (gRunning != this) Wake();
}

int EventLoop::Wait() {
  Clock::duration timeout{-1};
  if (!heap_.empty()) {
    const Clock::duration left = heap_.front().due - clock_.Now();
    if (left <= Clock::duration::zero()) {
      timeout = Clock::duration::zero();
    } else if (clock_.PassesByItself()) {
      timeout = left;
    }  // else: asleep until whoever moves the clock wakes the loop
  }
  int n = EpollWait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), timeout);
  if (n < 0) {
    if (errno != EINTR) Fatal(std::string("epoll_wait: ") + std::strerror(errno));
    return 0;
  }
  return n;
}

void EventLoop::Dispatch(int n) {
  for (int i = 0; i < n; ++i) {
    const uint64_t data = events_[i].data.u64;
    const int fd = static_cast<int>(static_cast<uint32_t>(data));
    const uint32_t gen = static_cast<uint32_t>(data >> 32);
    if (gen == 0) {
      uint64_t count;
      ssize_t r = ::read(wakeFd_.get(), &count, sizeof count);  // EAGAIN: already drained
      (void)r;
      continue;
    }
    // Unwatched since this batch was collected (and maybe watched again under a new generation).
    if (static_cast<size_t>(fd) >= watched_.size() || watched_[fd].gen != gen) continue;
    // watched_ may grow (and move) inside OnEvents; nothing here is touched after the call.
    watched_[fd].handler->OnEvents(events_[i].events);
  }
  if (static_cast<size_t>(n) == events_.size() && events_.size() < kMaxEvents) {
    events_.resize(events_.size() * 2);
  }
}

void EventLoop::RunDueTimers() {
  // Timers armed during this pass wait for the next iteration even when already due, so a
  // callback that re-arms itself for "now" cannot keep the loop here. Stopping at the first such
  // timer, rather than skipping it, keeps the due order.
  const uint64_t lastSeq = timerSeq_;
  const TimePoint now = clock_.Now();
  while (!heap_.empty()) {
    const HeapEntry& top = heap_.front();
    if (top.due > now || top.seq > lastSeq) break;
    Timer* t = top.timer;
    Disarm(t);
    // The callback runs from a local, so it may destroy its own timer (and the std::function
    // inside it) and still use its captures afterwards.
    const Lifeline::Token alive = t->lifeline_.Watch();
    Functor cb = std::move(t->cb_);
    ++timersRun_;
    cb();
    if (alive.Alive()) t->cb_ = std::move(cb);
  }
}

void EventLoop::RunQueued() {
  {
    std::lock_guard lock(mu_);
    running_.swap(pending_);
    wakePending_ = false;
  }
  callingQueued_ = true;
  for (Functor& f : running_) f();
  callingQueued_ = false;
  running_.clear();  // keeps the capacity; pending_ gets it back at the next swap
}

// ---- EventLoop: cross-thread work ----

void EventLoop::Wake() {
  uint64_t one = 1;
  // EAGAIN: the counter is full, so the loop is awake anyway.
  ssize_t w = ::write(wakeFd_.get(), &one, sizeof one);
  (void)w;
}

void EventLoop::QueueInLoop(Functor f) {
  // Inside Loop(), outside the queue run, the queue runs before the next wait: no wake-up needed.
  const bool runsBeforeWait = gRunning == this && !callingQueued_;
  bool needWake = false;
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      return;  // f is destroyed here, unrun
    }
    pending_.push_back(std::move(f));
    if (!runsBeforeWait && !wakePending_) needWake = wakePending_ = true;
  }
  if (needWake) Wake();
}

void EventLoop::RunInLoop(Functor f) {
  if (IsInLoopThread()) {
    f();
  } else {
    QueueInLoop(std::move(f));
  }
}

bool EventLoop::RunInLoopAndWait(const Functor& f) {
  if (IsInLoopThread()) {
    f();
    return true;
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool ran = false;
    void Finish(bool r) {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      ran = r;
      cv.notify_all();
    }
  };
  // Reports "dropped" when the last copy of the queued functor is destroyed unrun (the loop
  // stopped first), so the caller never waits for a functor that no longer exists.
  struct DropGuard {
    explicit DropGuard(std::shared_ptr<State> st) : s(std::move(st)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard() { s->Finish(false); }
    std::shared_ptr<State> s;
  };
  auto state = std::make_shared<State>();
  auto guard = std::make_shared<DropGuard>(state);
  QueueInLoop([&f, guard] {
    f();
    guard->s->Finish(true);
  });
  guard.reset();
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done; });
  return state->ran;
}

// ---- EventLoop: descriptors ----

bool EventLoop::Watch(int fd, uint32_t events, FdHandler* h) {
  AssertInLoopThread();
  if (fd < 0 || h == nullptr) {
    errno = fd < 0 ? EBADF : EINVAL;
    return false;
  }
  if (++watchGen_ == 0) ++watchGen_;  // 0 tags the wake-up eventfd
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<uint64_t>(watchGen_) << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  if (static_cast<size_t>(fd) >= watched_.size()) watched_.resize(fd + 1);
  watched_[fd] = Watched{h, watchGen_};
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events, FdHandler* h) {
  AssertInLoopThread();
  if (fd < 0 || static_cast<size_t>(fd) >= watched_.size() || watched_[fd].gen == 0 ||
      h == nullptr) {
    errno = h == nullptr ? EINVAL : ENOENT;
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = (static_cast<uint64_t>(watched_[fd].gen) << 32) | static_cast<uint32_t>(fd);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return false;
  watched_[fd].handler = h;
  return true;
}

void EventLoop::Unwatch(int fd) {
  AssertInLoopThread();
  if (fd < 0 || static_cast<size_t>(fd) >= watched_.size() || watched_[fd].gen == 0) return;
  watched_[fd] = Watched{};
  // Fails only when fd was closed already (the kernel dropped it then); nothing left to undo.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

// ---- EventLoop: the timer heap ----

void EventLoop::Place(size_t i, const HeapEntry& e) {
  heap_[i] = e;
  e.timer->heapIndex_ = i;
}

void EventLoop::SiftUp(size_t i) {
  HeapEntry e = heap_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!Before(e.due, e.seq, heap_[parent].due, heap_[parent].seq)) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, e);
}

void EventLoop::SiftDown(size_t i) {
  HeapEntry e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n &&
        Before(heap_[child + 1].due, heap_[child + 1].seq, heap_[child].due, heap_[child].seq)) {
      ++child;
    }
    if (!Before(heap_[child].due, heap_[child].seq, e.due, e.seq)) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, e);
}

void EventLoop::Arm(Timer* t, TimePoint due) {
  t->due_ = due;
  HeapEntry e{due, ++timerSeq_, t};
  if (!t->Armed()) {
    heap_.push_back(e);
    t->heapIndex_ = heap_.size() - 1;
    SiftUp(heap_.size() - 1);
    return;
  }
  // Re-arming: the new key may go either way from the old one.
  size_t i = t->heapIndex_;
  bool up = Before(e.due, e.seq, heap_[i].due, heap_[i].seq);
  heap_[i] = e;
  if (up) {
    SiftUp(i);
  } else {
    SiftDown(i);
  }
}

void EventLoop::Disarm(Timer* t) {
  size_t i = t->heapIndex_;
  t->heapIndex_ = Timer::kNotArmed;
  HeapEntry last = heap_.back();
  heap_.pop_back();
  if (i == heap_.size()) return;  // it was the last entry
  heap_[i] = last;
  last.timer->heapIndex_ = i;
  SiftUp(i);
  SiftDown(last.timer->heapIndex_);
}

// ---- LoopGroup ----

LoopGroup::LoopGroup(int n, LoopClock& clock) {
  if (n <= 0) n = std::max(1u, std::thread::hardware_concurrency());
  std::latch running(n);
  for (int i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(clock));
    // Runs in the loop's first iteration: by then Loop() has taken the thread as its owner.
    loops_.back()->QueueInLoop([&running] { running.count_down(); });
  }
  for (int i = 0; i < n; ++i) {
    try {
      threads_.emplace_back([loop = loops_[i].get(), i] {
        std::string name = "loop-" + std::to_string(i);
        pthread_setname_np(pthread_self(), name.c_str());  // at most 15 chars; "loop-N" fits
        loop->Loop();
      });
    } catch (const std::system_error& e) {
      Fatal(std::string("LoopGroup: cannot start a loop thread: ") + e.what());
    }
  }
  running.wait();
}

LoopGroup::~LoopGroup() {
  for (auto& loop : loops_) loop->Quit();
  for (auto& t : threads_) t.join();
}

EventLoop& LoopGroup::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace vantrel
