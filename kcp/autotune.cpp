#include "kcp/autotune.h"

#include <cstdint>

namespace vantrel {

namespace {
template <class P>
bool Consecutive(const P& a, const P& b) {
  return a.sampled && b.sampled && b.seq == a.seq + 1;
}
}  // namespace

int autoTune::FindPeriod(bool bit) const { return Find(bit, nullptr); }

int autoTune::FindPeriodAfter(bool bit, uint32_t after) const { return Find(bit, &after); }

int autoTune::Find(bool bit, const uint32_t* after) const {
  auto late = [after](const pulse& p) {
    return after == nullptr || static_cast<int32_t>(p.seq - *after) > 0;
  };
  // The scan runs by index and never wraps: a run cut by the array's end is never measured.
  // Each transition into a run of `bit` is tried in turn, so one lost datagram early in the array
  // does not hide a clean period sampled behind it.
  bool anyEdge = false;
  int result = -1;
  for (int i = 1; i < kSamples; ++i) {
    const pulse& a = pulses_[i - 1];
    const pulse& b = pulses_[i];
    if (a.bit == bit || b.bit != bit || !Consecutive(a, b) || !late(b)) continue;
    anyEdge = true;
    result = Measure(i, bit);
    if (result > 0) return result;
  }
  if (anyEdge) return result;
  // No transition into a run anywhere: measure from index 0, but only from the stream's first
  // datagram, where a run is known to begin.
  const pulse& first = pulses_[0];
  if (!first.sampled || first.seq != 0 || first.bit != bit || !late(first)) return -1;
  return Measure(0, bit);
}

// The run of `bit` starting at index left: its length when a transition ends it, -1 when the
// samples stop being consecutive first, -left when the array ends first.
int autoTune::Measure(int left, bool bit) const {
  for (int j = left + 1; j < kSamples; ++j) {
    const pulse& a = pulses_[j - 1];
    const pulse& b = pulses_[j];
    if (!Consecutive(a, b)) return -1;
    if (a.bit == bit && b.bit != bit) return j - left;
  }
  return -left;
}

}  // namespace vantrel
