// The transport's 32-bit millisecond clock and wrap-safe time arithmetic.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantrel {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
// The zero time point: "no deadline".
inline constexpr TimePoint kNoDeadline{};

// Whole milliseconds on the monotonic clock since the process-wide reference instant, low 32 bits.
// Safe from any thread. While a test clock is set (below) it returns the test's value instead.
uint32_t currentMs();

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
