/*
 * Blocks threads until one of several conditions is set. Notify and Close change state under the
 * item's own mutex and wake each registered waiter. WaitAny registers one Waiter on its items,
 * then alternates between looking and sleeping, and deregisters before it returns.
 */
#include "base/signal.h"

#include <algorithm>

namespace vantrel {

void Waitable::WakeAllLocked() {
  // Locks the item first, then the waiter; WaitAny never holds waiter.mu while locking an item, or
  // the two could deadlock.
  for (detail::Waiter* w : waiters_) {
    std::lock_guard lock(w->mu);
    w->woken = true;
    w->cv.notify_one();
  }
}

void Signal::Notify() {
  std::lock_guard lock(mu_);
  if (full_) return;
  full_ = true;
  WakeAllLocked();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  return TryTakeLocked();
}

bool Signal::TryTakeLocked() {
  if (!full_) return false;
  full_ = false;
  return true;
}

bool ClosedSignal::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  WakeAllLocked();
  return true;
}

bool ClosedSignal::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ClosedSignal::Wait() { WaitAny({this}); }

bool ErrorSlot::Store(ErrorPtr err) {
  std::lock_guard lock(mu_);
  if (set_) return false;
  // A null err fills the slot too.
  set_ = true;
  err_ = std::move(err);
  return true;
}

ErrorPtr ErrorSlot::Load() const {
  std::lock_guard lock(mu_);
  return err_;
}

int WaitAny(std::initializer_list<Waitable*> items, TimePoint deadline) {
  detail::Waiter waiter;
  auto take = [&]() -> int {
    int i = 0;
    for (Waitable* w : items) {
      std::lock_guard lock(w->mu_);
      if (w->TryTakeLocked()) return i;
      ++i;
    }
    return -1;
  };
  if (int i = take(); i >= 0) return i;
  // Register before looking again so that a notify in between is not lost.
  for (Waitable* w : items) {
    std::lock_guard lock(w->mu_);
    w->waiters_.push_back(&waiter);
  }
  int result = -1;
  for (;;) {
    result = take();
    if (result >= 0) break;
    std::unique_lock lock(waiter.mu);
    if (deadline == kNoDeadline) {
      waiter.cv.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.cv.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      break;  // deadline passed with nothing ready
    }
    // A wake-up is only a hint, since another thread may have taken the signal first; take()
    // decides.
    waiter.woken = false;
  }
  // The waiter lives on this stack frame; taking mu_ also waits out a WakeAllLocked still using
  // it.
  for (Waitable* w : items) {
    std::lock_guard lock(w->mu_);
    auto& v = w->waiters_;
    v.erase(std::find(v.begin(), v.end(), &waiter));
  }
  return result;
}

}  // namespace vantrel
