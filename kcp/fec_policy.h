// FecPolicy: chooses how much redundancy a connection sends (data and parity shards per FEC
// group) from what the connection measures. Pure: no clock, no I/O; the caller hands it
// cumulative counters and the time, and applies what it returns.
//
// What it weighs:
//   loss     the forward loss of our datagrams, from first transmissions that the peer never got
//            (while parity is sent, that is a loss parity failed to repair, and the rate is
//            inverted through the group's repair odds), and the loss of the peer's FEC datagrams
//            on their way to us (numbers missing from its stream), which parity does not hide;
//            while the peer sends no parity, the numbers of its UDP flows' datagrams stand in.
//            The larger of the two counts: a path usually loses about as much each way.
//   shape    how soon a group fills: the gaps between the data datagrams we send. A group of d
//            is protected only once its d-th member leaves, so sparse interactive traffic (a
//            message every 20 ms) gets groups of one or two (every message protected at once)
//            and bulk gets groups of up to 20, where parity costs a few percent.
//
// The choice is the cheapest layout (fewest parity per data datagram) whose residual loss (the
// share of data datagrams lost and not rebuilt) stays under a target: 0.1% for interactive
// traffic, 5% for bulk. An interactive loss that parity does not repair costs a retransmission
// timeout, and in a stream the messages behind it wait too (two or three at 50 Hz), in both
// directions of a round trip: 0.1% keeps that out of the 99th percentile. A bulk loss costs one
// fast retransmission while the window keeps moving, which is fewer bytes than parity sent with
// every group for it (across an emulated 200 Mbit/s link at 2% loss, parity of 1 in 12 to 2 in
// 20 put 8% more bytes on the wire than repair by retransmission, and moved 11% less); bulk
// parity pays only once losses
// are frequent enough that repairs of repairs stall the window. When the raw loss is already
// under the target (no loss measured, in particular) it sends no parity at all.
//
// Stability: a layout change costs the peer about two groups before its decoder has measured the
// new one, so a change waits until the current layout has held for dwellMs, unless the current
// one leaves the residual loss above twice its target, or was a first guess (made on a few
// losses) that evidence now corrects, or spends more on parity than bulk ever may while the
// traffic is bulk (an upload that starts after an echo). A lower loss estimate is believed only when the evidence
// could have shown the higher one (see FecPolicyConfig::minEvidence); without such evidence the
// estimate decays slowly, so redundancy that hides the loss it was chosen for is not switched off
// by its own success. Known limit: a path that loses only on the way out and carries sparse
// traffic keeps its parity for minutes after the loss stops (the held estimate's half-life).
//
// Thread safety: none; one owner (a connection core) makes every call.
#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

// A sending layout: data datagrams per group and the parity datagrams behind them. {0, 0}: no FEC
// (plain datagrams).
struct FecLayout {
  int data = 0, parity = 0;
  bool On() const { return data > 0 && parity > 0; }
  friend bool operator==(const FecLayout&, const FecLayout&) = default;
};

// Gaps between data datagrams are counted in 1 ms buckets from 0 to 31 ms; the last bucket holds
// every gap of 32 ms or more.
inline constexpr int kFecGapBuckets = 33;

// What the connection has measured since it began (every field cumulative, so a missed or late
// evaluation loses nothing).
struct FecMeasure {
  uint32_t now = 0;  // ms, the caller's clock
  int32_t srtt = 0;  // smoothed round-trip time in ms; 0 before the first sample
  // Data segments whose first transmission's fate is known (the peer's acknowledgement names the
  // copy it took, and its una passing the segment tells the rest), and of those, the ones whose
  // first transmission did not reach the peer's engine: lost, and not rebuilt from parity. A
  // retransmission made too early (the original arrives anyway) is not a loss. A sample of the
  // segments is enough. Counted only for segments sent under `layout`, the layout in use now,
  // since it took over (epoch tells one stretch of a layout from the next).
  uint64_t samples = 0, firstLost = 0;
  FecLayout layout;
  uint32_t epoch = 0;
  // Data datagrams sent, by milliseconds since the previous one, and of them those sent while
  // more data waited (for the window, the pacer, or the rest of a flush): a sender held back by
  // the path is bulk however its datagrams happen to be spaced.
  std::array<uint64_t, kFecGapBuckets> gaps{};
  uint64_t backlogged = 0;
  // The peer's FEC stream: numbers it used (counted from the highest seen) and datagrams of it
  // that arrived.
  uint64_t peerFecExpected = 0, peerFecArrived = 0;
};

struct FecPolicyConfig {
  uint32_t evalMs = 500;    // at most one evaluation per this long
  uint32_t dwellMs = 2000;  // the least time between two changes, unless under-protected
  double interactiveResidual = 0.001;
  double bulkResidual = 0.05;
  int maxData = 20;               // the largest group
  int bulkData = 10;              // groups that fill to at least this many data datagrams are bulk
  double bulkMaxOverhead = 0.25;  // parity per data datagram, at most, for bulk
  int interactiveMaxParity = 2;   // parity datagrams per group, at most, for interactive traffic
  // Counts fade with this half-life, so the estimates follow a path whose loss changes.
  uint32_t halfLifeMs = 10000;
  // An estimate that no new evidence supports halves in this long.
  uint32_t heldHalfLifeMs = 60000;
  // A lower forward loss is believed once the held estimate predicts at least this many lost
  // first transmissions over the counts (or that many were seen).
  double minEvidence = 3;
  // A layout chosen on fewer lost first transmissions than this (a rate known to about a fifth)
  // is a guess, revised without waiting out the dwell once there is evidence under it. The first
  // losses of a connection are often not its rate: a window sent at once fills queues.
  double confidentLosses = 30;
  // At least this many data datagrams in an evaluation period before the shape is re-measured.
  int minShapeSamples = 8;
  // At least this many of the peer's FEC numbers before its stream's loss counts.
  double minPeerSamples = 20;
};

class FecPolicy {
 public:
  struct Status {
    FecLayout layout;        // the current choice
    double loss = 0;         // the estimate the choice was made for
    double lossForward = 0;  // from first transmissions the peer never got
    double lossReverse = 0;  // from the peer's FEC stream
    // The faded forward counts behind lossForward, for the current layout: first transmissions
    // whose fate is known, and those lost.
    double samples = 0, lost = 0;
    double residual = 0;  // expected share of data datagrams lost and not rebuilt
    int groupData = 1;    // the largest group the traffic's shape fills in time
    // The time a group may take to fill: a quarter of the round trip, within 5..25 ms. A group
    // still open after this long is one the traffic did not fill; the sender completes it with
    // fillers so its parity leaves.
    uint32_t fillBudgetMs = 25;
    bool bulk = false;
    uint32_t changes = 0;  // layout changes so far
  };

  explicit FecPolicy(const FecPolicyConfig& cfg = FecPolicyConfig());

  // Evaluates when evalMs have passed since the previous evaluation, or at once when no parity is
  // sent and a loss has newly settled (the first call only takes its counters as the starting
  // point), and returns the layout to send with from now on.
  FecLayout Update(const FecMeasure& m);

  const Status& GetStatus() const { return status_; }
  const FecPolicyConfig& Config() const { return cfg_; }

  // The share of data datagrams lost and not rebuilt when each datagram is lost independently
  // with probability q: a data datagram is lost and more than `parity` of its group are.
  static double Residual(double q, FecLayout l);

 private:
  void UpdateShape(const FecMeasure& m);
  void UpdateLoss(const FecMeasure& m, uint32_t dt);
  FecLayout Best(double q) const;
  bool WorthChanging(const FecLayout& to, double q, uint32_t now, bool refine) const;

  FecPolicyConfig cfg_;
  Status status_;
  bool started_ = false;
  FecMeasure last_;
  uint32_t lastEval_ = 0;
  uint32_t lastChange_ = 0;
  // Faded counts of the current layout's forward traffic, and the estimate carried over.
  double samples_ = 0, lost_ = 0, held_ = 0;
  bool evidence_ = false;  // the latest forward estimate rests on evidence for a rate
  bool guessed_ = false;   // the current layout was chosen on a few losses
  double peerExpected_ = 0, peerArrived_ = 0;
};

}  // namespace vantrel
