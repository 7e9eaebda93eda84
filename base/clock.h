// The transport's 32-bit millisecond clock and wrap-safe time arithmetic.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// The zero time point: "no deadline".
inline constexpr TimePoint kNoDeadline{};

// A time point as the transport's 32-bit millisecond clock reads it: whole milliseconds since the
// process-wide reference instant, low 32 bits.
uint32_t MsOf(TimePoint t);

// The transport's clock read now (MsOf(Clock::now())). Safe from any thread. Code on an event
// loop reads its loop's clock instead (EventLoop::NowMs), which a test may drive.
inline uint32_t currentMs() { return MsOf(Clock::now()); }

// Where an event loop takes its time from. The programs' loops run on the steady clock
// (SteadyClock()); a test may give its loops a clock that moves only when the test moves it, so
// that what happens after a minute of silence takes no minute to test.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual TimePoint Now() const = 0;  // thread-safe
  // False for a clock that moves only when told: a loop on it sleeps until woken rather than
  // until its first timer, and whoever moves the clock wakes the loop (QueueInLoop) to run what
  // came due.
  virtual bool PassesByItself() const = 0;
};

// The steady clock, as a LoopClock. One for the process; thread-safe.
LoopClock& SteadyClock();

// Milliseconds since 1970 on the wall clock, which other hosts share (within what NTP keeps):
// for times that travel to a peer. Never for measuring intervals: it may step.
inline uint64_t WallClockMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// (later - earlier) in 32 bits, read as signed: a comes before b when _itimediff(a, b) < 0.
inline int32_t _itimediff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

}  // namespace vantrel
