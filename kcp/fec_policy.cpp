#include "kcp/fec_policy.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

// The loss rate q at which layout l leaves residual loss r (Residual grows with q).
double Invert(double r, FecLayout l) {
  if (r <= 0) return 0;
  if (!l.On()) return std::min(r, 1.0);
  double lo = 0, hi = 0.5;
  if (FecPolicy::Residual(hi, l) <= r) return hi;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (FecPolicy::Residual(mid, l) < r ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

double Overhead(FecLayout l) { return l.On() ? static_cast<double>(l.parity) / l.data : 0; }

// The factor that fades a count over dt ms with the given half-life.
double Fade(uint32_t dt, uint32_t halfLife) {
  return halfLife == 0 ? 0 : std::exp2(-static_cast<double>(dt) / halfLife);
}

}  // namespace

FecPolicy::FecPolicy(const FecPolicyConfig& cfg) : cfg_(cfg) {}

double FecPolicy::Residual(double q, FecLayout l) {
  if (!l.On()) return q;
  // A lost data datagram is rebuilt when at most parity - 1 of the other n - 1 members are lost
  // too: P(lost and not rebuilt) = q * P(Binomial(n - 1, q) >= parity).
  const int others = l.data + l.parity - 1;
  double term = std::pow(1 - q, others);  // P(k = 0)
  double below = 0;
  for (int k = 0; k < l.parity; ++k) {
    below += term;
    // P(k + 1) from P(k).
    term = q >= 1 ? 0 : term * (others - k) / (k + 1) * q / (1 - q);
  }
  return q * std::max(0.0, 1 - below);
}

FecLayout FecPolicy::Update(const FecMeasure& m) {
  if (!started_) {
    started_ = true;
    last_ = m;
    lastEval_ = m.now;
    lastChange_ = m.now - cfg_.dwellMs;  // the first change need not wait
    return status_.layout;
  }
  const int32_t since = static_cast<int32_t>(m.now - lastEval_);
  // Unprotected, a newly settled loss is worth a look at once: waiting out the period would leave
  // the next messages exposed for no reason. The period still bounds everything else.
  const bool newLoss =
      !status_.layout.On() && m.epoch == last_.epoch && m.firstLost > last_.firstLost;
  if (since < static_cast<int32_t>(cfg_.evalMs) && !newLoss) return status_.layout;
  const uint32_t dt = static_cast<uint32_t>(since);
  UpdateShape(m);
  UpdateLoss(m, dt);
  last_ = m;
  lastEval_ = m.now;

  const double q = std::max(status_.lossForward, status_.lossReverse);
  status_.loss = q;
  const FecLayout to = Best(q);
  // A layout chosen on a few losses is revised as soon as the next layout's counts are evidence
  // for a rate: the dwell guards against flapping, not against refining a first guess.
  const bool refine = guessed_ && evidence_;
  if (refine) guessed_ = false;
  if (WorthChanging(to, q, m.now, refine)) {
    status_.layout = to;
    lastChange_ = m.now;
    ++status_.changes;
    guessed_ = status_.lossForward >= status_.lossReverse && lost_ < cfg_.confidentLosses;
  }
  status_.residual = Residual(q, status_.layout);
  return status_.layout;
}

void FecPolicy::UpdateShape(const FecMeasure& m) {
  // A group is worth having when it fills well before a retransmission could repair a loss; a
  // quarter of the round trip leaves the repair far ahead of the timeout (which is at least the
  // round trip), within bounds that keep LAN and satellite paths sensible.
  const int32_t rtt = m.srtt > 0 ? m.srtt : 100;
  const uint32_t budget = static_cast<uint32_t>(std::clamp(rtt / 4, 5, 25));
  status_.fillBudgetMs = budget;

  uint64_t total = 0, close = 0, closeMs = 0;
  for (int g = 0; g < kFecGapBuckets; ++g) {
    const uint64_t n = m.gaps[g] - last_.gaps[g];
    total += n;
    if (static_cast<uint32_t>(g) <= budget) {
      close += n;
      closeMs += n * static_cast<uint64_t>(g);
    }
  }
  if (total < static_cast<uint64_t>(cfg_.minShapeSamples)) return;  // too little to judge by
  int groupData = 1;
  if (close > 0) {
    // d members fill a group in (d - 1) mean gaps, which must fit the budget; and a group should
    // not outgrow the bursts (runs of close datagrams) that fill it.
    const uint64_t fill =
        closeMs == 0 ? static_cast<uint64_t>(cfg_.maxData) : 1 + budget * close / closeMs;
    const uint64_t bursts = total - close;
    const uint64_t burstLen = bursts == 0 ? total : total / bursts;
    groupData = static_cast<int>(std::min({fill, burstLen, static_cast<uint64_t>(cfg_.maxData)}));
    groupData = std::max(groupData, 1);
  }
  // Held back by the path for most of its sends: bulk, however the path spaced them.
  if (2 * (m.backlogged - last_.backlogged) >= total) groupData = cfg_.maxData;
  status_.groupData = groupData;
  status_.bulk = groupData >= cfg_.bulkData;
}

void FecPolicy::UpdateLoss(const FecMeasure& m, uint32_t dt) {
  const double fade = Fade(dt, cfg_.halfLifeMs);
  // The counts are of one layout's stretch; a new stretch starts them afresh, and the estimate
  // itself carries over in held_.
  if (m.epoch != last_.epoch) {
    samples_ = static_cast<double>(m.samples);
    lost_ = static_cast<double>(m.firstLost);
  } else {
    samples_ = samples_ * fade + static_cast<double>(m.samples - last_.samples);
    lost_ = lost_ * fade + static_cast<double>(m.firstLost - last_.firstLost);
  }
  held_ *= Fade(dt, cfg_.heldHalfLifeMs);
  if (samples_ >= 1) {
    const double r = std::min(1.0, lost_ / samples_);
    // A cautious rate to raise the estimate with: through a layout's repair odds a few losses in
    // a small sample would claim far more loss than the path has, so one standard deviation under
    // what was seen; without parity the losses are the rate itself.
    const double low = m.layout.On() ? std::max(0.0, r - std::sqrt(r * (1 - r) / samples_)) : r;
    // Evidence: had the held loss been true, this many samples would have shown enough losses to
    // tell; or enough were seen to measure a rate. Then the measurement replaces the estimate
    // (half a loss when none was seen: none in a sample is not a rate of zero).
    const bool evidence =
        samples_ * Residual(held_, m.layout) >= cfg_.minEvidence || lost_ >= cfg_.minEvidence;
    evidence_ = evidence;
    if (evidence) {
      held_ = Invert(std::max(low, 0.5 / samples_), m.layout);
    } else if (lost_ >= 1) {
      // A loss is worth acting on before there is evidence for a rate: it is a first
      // transmission the peer never got, not a retransmission made too early.
      held_ = std::max(held_, Invert(low, m.layout));
    }
  }
  status_.lossForward = held_;
  status_.samples = samples_;
  status_.lost = lost_;

  peerExpected_ =
      peerExpected_ * fade + static_cast<double>(m.peerFecExpected - last_.peerFecExpected);
  peerArrived_ = peerArrived_ * fade + static_cast<double>(m.peerFecArrived - last_.peerFecArrived);
  status_.lossReverse = peerExpected_ >= cfg_.minPeerSamples
                            ? std::clamp((peerExpected_ - peerArrived_) / peerExpected_, 0.0, 1.0)
                            : 0;
}

FecLayout FecPolicy::Best(double q) const {
  const double target = status_.bulk ? cfg_.bulkResidual : cfg_.interactiveResidual;
  FecLayout meets, closest;  // {0, 0} is a candidate too: no parity, residual q
  bool found = q <= target;
  double meetsR = q, closestR = q;
  for (int d = 1; d <= status_.groupData; ++d) {
    const int maxParity = status_.bulk ? static_cast<int>(std::floor(d * cfg_.bulkMaxOverhead))
                                       : cfg_.interactiveMaxParity;
    for (int p = 1; p <= maxParity; ++p) {
      const FecLayout l{d, p};
      const double r = Residual(q, l);
      if (r <= target) {
        const double o = Overhead(l), mo = Overhead(meets);
        if (!found || o < mo || (o == mo && r < meetsR)) {
          meets = l;
          meetsR = r;
          found = true;
        }
      }
      if (r < closestR || (r == closestR && Overhead(l) < Overhead(closest))) {
        closest = l;
        closestR = r;
      }
    }
  }
  return found ? meets : closest;
}

bool FecPolicy::WorthChanging(const FecLayout& to, double q, uint32_t now, bool refine) const {
  const FecLayout cur = status_.layout;
  if (to == cur) return false;
  const double target = status_.bulk ? cfg_.bulkResidual : cfg_.interactiveResidual;
  const double curR = Residual(q, cur);
  if (curR > 2 * target) return true;  // under-protected: act now
  // Traffic that turned bulk under an interactive layout (a group of one or two and its parity)
  // pays two or three wire bytes per byte until the dwell is out, which is the whole of many
  // uploads (20 MB after an echo across 200 Mbit/s: 1.5 to 3.3 wire bytes per byte). Bulk never
  // spends more than its cap on parity: act now.
  if (status_.bulk && Overhead(cur) > cfg_.bulkMaxOverhead) return true;
  if (!refine && static_cast<int32_t>(now - lastChange_) < static_cast<int32_t>(cfg_.dwellMs)) {
    return false;
  }
  // Off only when the loss is well under the target, so an estimate that wavers around it does
  // not switch parity on and off.
  if (!to.On()) return q <= target / 2;
  // A layout that still meets the target and still fills in time stays unless the new one saves
  // a fifth of the parity.
  if (cur.On() && curR <= target && cur.data <= status_.groupData) {
    return Overhead(to) < 0.8 * Overhead(cur);
  }
  return true;
}

}  // namespace vantrel
