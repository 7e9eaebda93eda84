#include "base/clock.h"

namespace vantrel {
namespace {

// The reference instant, taken on first use; kTakeAtStartup makes that happen during static
// initialisation, before any session can exist, while a use from another file's static
// initialiser still finds it set.
TimePoint Reference() {
  static const TimePoint kReference = Clock::now();
  return kReference;
}
const TimePoint kTakeAtStartup = Reference();

}  // namespace

uint32_t MsOf(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - Reference()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) / 1000000u);
}

LoopClock& SteadyClock() {
  struct Steady final : LoopClock {
    TimePoint Now() const override { return Clock::now(); }
    bool PassesByItself() const override { return true; }
  };
  // Never destroyed: a loop left running at exit (the blocking adapter's) still reads it while
  // static objects are destroyed.
  static Steady* const kSteady = new Steady;
  return *kSteady;
}

}  // namespace vantrel
