/*
 * Keeps one exit in use across calls and judges it again at each Update. An unhealthy or absent
 * exit is dealt with first, at once; a faster one is weighed only while the current exit is
 * healthy. Best names the candidate, and ClearlyBetter holds it to the margin.
 */
#include "tunnel/exit_choice.h"

namespace vantrel {

int ExitChooser::Best(std::span<const ExitHealth> exits) const {
  int best = -1;
  for (size_t i = 0; i < exits.size(); ++i) {
    if (!exits[i].healthy) continue;
    if (policy_ == ViaPolicy::kOrder) return static_cast<int>(i);
    if (best < 0 || exits[i].srttMs < exits[static_cast<size_t>(best)].srttMs) {
      best = static_cast<int>(i);
    }
  }
  return best;
}

bool ExitChooser::ClearlyBetter(const ExitHealth& challenger, const ExitHealth& current) const {
  // The larger margin rules. With the defaults, a current 200 ms gives 50, so a challenger needs
  // 150 or less; 40 ms gives 10, raised to 20.
  const uint64_t share = static_cast<uint64_t>(current.srttMs) * rule_.marginPercent / 100;
  const uint64_t margin = share > rule_.minMarginMs ? share : rule_.minMarginMs;
  return static_cast<uint64_t>(challenger.srttMs) + margin <= current.srttMs;
}

ExitChooser::Change ExitChooser::Update(std::span<const ExitHealth> exits, uint32_t nowMs) {
  const bool currentHealthy = current_ >= 0 && static_cast<size_t>(current_) < exits.size() &&
                              exits[static_cast<size_t>(current_)].healthy;
  if (!currentHealthy) {
    challenged_ = false;
    const int best = Best(exits);
    if (best < 0) {
      if (current_ < 0 || stranded_) return Change::kNone;
      stranded_ = true;
      return Change::kStranded;
    }
    const bool first = current_ < 0;
    current_ = best;
    stranded_ = false;
    return first ? Change::kFirst : Change::kFailover;
  }
  if (stranded_) {
    stranded_ = false;
    return Change::kRecovered;
  }
  if (policy_ == ViaPolicy::kOrder) return Change::kNone;
  // The current exit is healthy here, so Best cannot return -1.
  const int best = Best(exits);
  const ExitHealth& now = exits[static_cast<size_t>(current_)];
  if (best == current_ || !ClearlyBetter(exits[static_cast<size_t>(best)], now)) {
    challenged_ = false;
    return Change::kNone;
  }
  if (!challenged_) {
    challenged_ = true;
    challengedSince_ = nowMs;
    return Change::kNone;
  }
  // Unsigned subtraction keeps the hold time right when the millisecond clock wraps.
  if (nowMs - challengedSince_ < rule_.holdMs) return Change::kNone;
  challenged_ = false;
  current_ = best;
  return Change::kFaster;
}

}  // namespace vantrel
