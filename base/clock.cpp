#include "base/clock.h"

#include <atomic>

namespace vantrel {
namespace {

// Taken at static initialisation, before any session can exist.
const TimePoint gReference = Clock::now();
std::atomic<bool> gFake{false};
std::atomic<uint32_t> gFakeMs{0};

}  // namespace

uint32_t currentMs() {
  if (gFake.load(std::memory_order_acquire)) return gFakeMs.load(std::memory_order_acquire);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - gReference).count();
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
