// Virtual time for code on event loops: a loop clock the test moves by hand. Datagrams still
// cross real loopback sockets, which deliver within the sending call; only the clock is the
// test's, so a case about 30 s of silence takes no 30 s.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "base/event_loop.h"

namespace vantrel {

class ManualClock final : public LoopClock {
 public:
  // Each step of Advance moves the clock by this much, then lets every driven loop turn
  // kTurnsPerStep times: enough for a datagram a timer sent, its answer and what that answer sets
  // off, so loopback costs no virtual time to speak of.
  static constexpr Clock::duration kStep = std::chrono::milliseconds(1);
  static constexpr int kTurnsPerStep = 3;

  ManualClock() : start_(Clock::now()) {}

  TimePoint Now() const override { return start_ + Clock::duration(offset_.load()); }
  bool PassesByItself() const override { return false; }

  // A loop made on this clock, that Advance is to turn. Call before Advance, on its thread.
  void Drive(EventLoop* loop) { loops_.push_back(loop); }

  // Moves the clock forward by `span`, step by step. Not on a driven loop's thread.
  void Advance(Clock::duration span) {
    AdvanceUntil([] { return false; }, span);
  }
  // Moves the clock step by step until `done` holds (checked after each step, on the calling
  // thread) or `limit` has passed; whether `done` held.
  bool AdvanceUntil(const std::function<bool()>& done, Clock::duration limit) {
    for (Clock::duration moved{}; moved < limit; moved += kStep) {
      offset_.fetch_add(kStep.count());
      for (int i = 0; i < kTurnsPerStep; ++i) {
        for (EventLoop* loop : loops_) loop->RunInLoopAndWait([] {});
      }
      if (done()) return true;
    }
    return false;
  }

 private:
  const TimePoint start_;
  std::atomic<Clock::rep> offset_{0};
  std::vector<EventLoop*> loops_;
};

}  // namespace vantrel
