#include "base/clock.h"

#include <atomic>

namespace vantrel {
namespace {

// The reference instant, taken on first use; gTakeAtStartup makes that happen during static
// initialisation, before any session can exist, while a use from another file's static
// initialiser still finds it set.
TimePoint Reference() {
  static const TimePoint reference = Clock::now();
  return reference;
}
const TimePoint gTakeAtStartup = Reference();
std::atomic<bool> gFake{false};
std::atomic<uint32_t> gFakeMs{0};

}  // namespace

uint32_t currentMs() {
  if (gFake.load(std::memory_order_acquire)) return gFakeMs.load(std::memory_order_acquire);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Reference()).count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) / 1000000u);
}

namespace testclock {
void Set(uint32_t ms) {
  gFakeMs.store(ms, std::memory_order_release);
  gFake.store(true, std::memory_order_release);
}
void Advance(uint32_t ms) { gFakeMs.fetch_add(ms, std::memory_order_acq_rel); }
void Release() { gFake.store(false, std::memory_order_release); }
}  // namespace testclock

}  // namespace vantrel
