#include "kcp/autotune.h"

namespace vantrel {

int autoTune::FindPeriod(bool bit) const {
  // The scan runs by index and never wraps: a run cut by the array's end is never measured.
  int left = 0;
  for (int i = 1; i < kSamples; ++i) {
    const pulse& a = pulses_[i - 1];
    const pulse& b = pulses_[i];
    if (a.bit != bit && b.bit == bit && b.seq == a.seq + 1) {
      left = i;
      break;
    }
  }
  for (int j = left + 1; j < kSamples; ++j) {
    const pulse& a = pulses_[j - 1];
    const pulse& b = pulses_[j];
    if (b.seq != a.seq + 1) return -1;
    if (a.bit == bit && b.bit != bit) return j - left;
  }
  return -left;
}

}  // namespace vantrel
