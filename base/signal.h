// The signalling vocabulary shared by every layer:
//   Signal        one-slot signal queue: Notify never blocks; a Notify while full is dropped.
//   ClosedSignal  closed once; wakes every waiter; later waits return at once.
//   ErrorSlot     store-once error: the first Store wins, later ones change nothing.
//   OnceGuard     std::once_flag, used with std::call_once.
//   WaitAny       waits for the first of several Signals/ClosedSignals, or a deadline.
// Each primitive has its own small mutex; none is ever a session lock, and no caller may hold a
// session lock while waiting here.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace vantrel {

using OnceGuard = std::once_flag;

namespace detail {
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
};
}  // namespace detail

// Something WaitAny can wait for. Thread-safe.
class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;
  virtual ~Waitable() = default;

 protected:
  // With mu_ held: true when ready; a one-slot signal consumes its signal here.
  virtual bool TryTakeLocked() = 0;
  // With mu_ held: wakes every registered waiter.
  void WakeAllLocked();

  mutable std::mutex mu_;

 private:
  friend int WaitAny(std::initializer_list<Waitable*>, TimePoint);
  std::vector<detail::Waiter*> waiters_;
};

// One-slot signal queue (capacity 1).
class Signal final : public Waitable {
 public:
  // Puts a signal in the slot; dropped when the slot is already full. Never blocks.
  void Notify();
  // Takes the pending signal if there is one.
  bool TryTake();

 private:
  bool TryTakeLocked() override;
  bool full_ = false;
};

// A signal that is closed once and stays closed.
class ClosedSignal final : public Waitable {
 public:
  // Closes the signal; true only for the call that closed it.
  bool Close();
  bool IsClosed() const;
  // Blocks until closed.
  void Wait();

 private:
  bool TryTakeLocked() override { return closed_; }
  bool closed_ = false;
};

// Store-once error slot.
class ErrorSlot {
 public:
  // Stores err if nothing was stored yet; true when this call stored it.
  bool Store(ErrorPtr err);
  ErrorPtr Load() const;

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  ErrorPtr err_;
};

// Waits until one of `items` is ready (a Signal's slot is taken by this call) or until `deadline`
// (kNoDeadline: no deadline). Returns the index of the item taken, or -1 when the deadline
// passed first. When several are ready at once the lowest index wins.
int WaitAny(std::initializer_list<Waitable*> items, TimePoint deadline = kNoDeadline);

}  // namespace vantrel
