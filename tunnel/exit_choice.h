// ExitChooser: which of several exits new connections go to, from what each shows now (healthy or
// not, smoothed round trip). Pure: no clock, no sockets; the caller hands it the time.
//
// The rule (docs/exits.md):
//  - While no exit is in use, or the one in use is not healthy, the choice is made at once: the
//    first healthy exit in the order given (policy kOrder), or the healthy exit with the shortest
//    round trip, the earlier one on a tie (kRtt). With none healthy the exit in use stays.
//  - While the exit in use is healthy, kOrder keeps it. kRtt leaves it only for a clearly better
//    one: some healthy exit has had a round trip shorter by at least SwitchRule::minMarginMs and
//    by marginPercent of the current one's, without a break, for holdMs; then the best of them
//    wins. A measurement that dips once moves nobody, and two exits about as good never trade
//    places.
//
// Thread safety: none; one owner.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel {

enum class ViaPolicy : uint8_t { kRtt, kOrder };

// What one exit shows now.
struct ExitHealth {
  bool healthy = false;
  uint32_t srttMs = 0;
};

struct SwitchRule {
  uint32_t minMarginMs = 20;
  uint32_t marginPercent = 25;
  uint32_t holdMs = 30000;
};

class ExitChooser {
 public:
  explicit ExitChooser(ViaPolicy policy, SwitchRule rule = {}) : policy_(policy), rule_(rule) {}

  enum class Change : uint8_t {
    kNone,
    kFirst,      // an exit is in use for the first time
    kFailover,   // the exit in use was not healthy; another healthy one took its place
    kFaster,     // kRtt: a clearly better exit took the place of a healthy one
    kStranded,   // the exit in use is not healthy and no other is (said once until that changes)
    kRecovered,  // the exit in use, stranded, is healthy again
  };
  // Judges again with what each exit shows at `nowMs` (the same exits, in the same order, at
  // every call). Current() says the outcome.
  Change Update(std::span<const ExitHealth> exits, uint32_t nowMs);
  // The exit in use, or -1 before any was healthy.
  int Current() const { return current_; }

 private:
  // The healthy exit the policy prefers, or -1.
  int Best(std::span<const ExitHealth> exits) const;
  bool ClearlyBetter(const ExitHealth& challenger, const ExitHealth& current) const;

  const ViaPolicy policy_;
  const SwitchRule rule_;
  int current_ = -1;
  bool stranded_ = false;
  bool challenged_ = false;  // some exit has been clearly better since challengedSince_
  uint32_t challengedSince_ = 0;
};

}  // namespace vantrel
