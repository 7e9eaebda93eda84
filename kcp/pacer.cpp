#include "kcp/pacer.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

namespace {

// 2/ln 2: the least gain that still doubles the delivery rate every round in start-up.
constexpr double kStartupGain = 2.885;
constexpr double kDrainGain = 1 / kStartupGain;
constexpr double kWindowGain = 2;
constexpr double kSteadyWindowGain = 1.25;
// One round above the measured rate to find more, one below to drain what that queued, six at it.
constexpr std::array<double, 8> kProbeCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Start-up ends once the delivery rate has grown by less than a quarter in three rounds.
constexpr double kGrowth = 1.25;
constexpr int kFlatRounds = 3;
// ... or once a whole round's round trips exceed the path's by a quarter (and at least this), and
// the longest of the first rounds by this.
constexpr uint32_t kQueueSignalMs = 4;
// Rounds whose longest round trip is taken as the path's own: a queue must stand above it too
// (in-order jitter lengthens round trips as the rate grows: a datagram waits for the one ahead).
constexpr uint64_t kJitterRounds = 3;
// In start-up the first samples of a round are enough to tell.
constexpr int kQueueSignalSamples = 8;
// How long the lowest round trip stands before a new sample replaces it whatever its size.
constexpr uint32_t kMinRttWindowMs = 10000;
constexpr uint32_t kMinPathMs = 5;
// At most this many times the least round trip is taken for the path's jitter.
constexpr uint32_t kJitterBound = 4;

int32_t Elapsed(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

Pacer::Pacer(uint32_t segmentBytes, uint32_t now)
    : segmentBytes_(segmentBytes),
      lastRefill_(now),
      tokens_(static_cast<double>(kInitialSegments) * segmentBytes),
      deliveredAt_(now),
      firstSentAt_(now) {}

const char* Pacer::ModeName() const {
  switch (mode_) {
    case Mode::kStartup:
      return "startup";
    case Mode::kDrain:
      return "drain";
    case Mode::kProbe:
      return "probe";
  }
  return "?";
}

double Pacer::PacingGain() const {
  switch (mode_) {
    case Mode::kStartup:
      return kStartupGain;
    case Mode::kDrain:
      return kDrainGain;
    case Mode::kProbe:
      return kProbeCycle[static_cast<size_t>(cyclePhase_)];
  }
  return 1;
}

// The rate never falls below the initial window per round trip in start-up: the first samples of
// a young connection say more about its start than about the path.
double Pacer::PacingRate() const {
  const double measured = PacingGain() * bandwidth_;
  if (mode_ != Mode::kStartup || !hasRtt_) return measured;
  const double initial = static_cast<double>(kInitialSegments) * segmentBytes_;
  return std::max(measured, kStartupGain * initial / std::max<uint32_t>(minRtt_, 1));
}

// A round trip of a few milliseconds is at the grain of the clock (a loopback one reads 0), and
// samples over it are off by as much as they measure: the window is kept to at least what 5 ms
// deliver. (Across a 2 ms path at 800 Mbit/s, a 1 ms floor moved 60% of the link.)
double Pacer::Bdp() const { return bandwidth_ * std::max<uint32_t>(minRtt_, kMinPathMs); }

uint64_t Pacer::Window() const {
  // What the path holds over the round trip its jitter stretches it to, and a quarter more for
  // acknowledgements that come back late or bunched: enough to keep the link full however the
  // round trips jitter, and no more, or whatever the estimate has too much of stands in the
  // bottleneck's queue, in front of every other stream's datagrams. In start-up at least twice
  // what the path holds over its least round trip, and never less than the initial window,
  // whose own samples are still coming in.
  const auto steady = static_cast<uint64_t>(kSteadyWindowGain * bandwidth_ * JitteredRtt());
  if (mode_ == Mode::kStartup) {
    return std::max({static_cast<uint64_t>(kInitialSegments) * segmentBytes_,
                     static_cast<uint64_t>(kWindowGain * Bdp()), steady});
  }
  return std::max(static_cast<uint64_t>(kMinSegments) * segmentBytes_, steady);
}

// The longest round trip the path shows without a queue: the longest sample of the first rounds,
// which held too little to queue anything, and of the rounds in which the application sent less
// than the path allowed. Under in-order jitter a busy path's samples all stand
// high, each datagram waiting for the one ahead, so that a window from the least round trip
// starves it (across 80 +-40 ms it held start-up below a fifth of the link). Bounded to four
// times the least, against a first round that waited for the peer (an exit that dials before it
// answers).
uint32_t Pacer::JitteredRtt() const {
  return std::max({minRtt_, std::min(earlyMaxRtt_, kJitterBound * minRtt_), kMinPathMs});
}

void Pacer::Refill(uint32_t now, uint32_t burstMs) {
  const int32_t elapsed = Elapsed(now, lastRefill_);
  if (elapsed == 0) return;
  lastRefill_ = now;
  if (elapsed < 0) return;  // a clock that started elsewhere (the first refill): count from now
  const double rate = PacingRate();
  if (rate <= 0) return;  // unpaced until the first sample: the window alone holds it
  // A quiet sender may not save up more than one flush interval's worth (and always one
  // segment, or a slow rate could never send).
  const double cap = std::max(rate * std::max<uint32_t>(burstMs, 1), 2.0 * Charge(segmentBytes_));
  tokens_ = std::min(cap, tokens_ + rate * elapsed);
}

uint32_t Pacer::Charge(uint32_t bytes) const {
  return static_cast<uint32_t>(std::lround(bytes * (1 + overhead_)));
}

// A segment goes when the tokens cover its own bytes; what it costs is what it takes of the path,
// its bytes and its share of the parity, and what the tokens did not cover is owed (tokens go
// below zero) and paid before the next segment. (Forgiving the rest let every segment take up to
// its parity share for free: with 25% parity the wire carried a fifth more than the rate.)
bool Pacer::MaySend(uint32_t bytes, bool newData) const {
  if (newData && inflight_ + Charge(bytes) > Window()) return false;
  return PacingRate() <= 0 || tokens_ >= bytes;
}

uint32_t Pacer::TimeoutFloorMs(uint32_t intervalMs) const {
  if (!hasRtt_ || !pathMeasured_) return 0;
  // Behind the queue, and never sooner than the longest round trip the path's jitter gives or a
  // recent round showed: in order, a late datagram holds every one behind it, so that a busy
  // stretch's samples rise together and a smoothed estimate with little variance times out what
  // is only late (on 100 +-60 ms, every twelfth segment was resent though it had arrived; across
  // the emulated 80 +-40 ms link, timeouts were two thirds of all resends).
  const double queued = std::max(0.0, static_cast<double>(inflight_) - Bdp());
  const double expected =
      std::max<double>({static_cast<double>(JitteredRtt()), static_cast<double>(recentMaxRtt_),
                        minRtt_ + queued / bandwidth_});
  return static_cast<uint32_t>(expected) + std::max(intervalMs, minRtt_ / 4);
}

uint32_t Pacer::WaitMs() const {
  const double rate = PacingRate();
  if (rate <= 0 || tokens_ >= segmentBytes_) return 0;
  return static_cast<uint32_t>(std::ceil((segmentBytes_ - tokens_) / rate));
}

PaceStamp Pacer::OnSend(uint32_t now, uint32_t bytes, bool first) {
  // After a quiet spell the interval of the next sample starts now, not when the last one ended.
  if (inflight_ == 0) deliveredAt_ = firstSentAt_ = now;
  const uint32_t charged = Charge(bytes);
  tokens_ -= charged;
  // A sender with less to send than the path allows owes nothing: what it sends cannot queue the
  // path, and a debt of its parity share (three times its bytes for sparse traffic) would hold its
  // next message back. (With the debt, an echo's p99 across 25 +-5 ms and 5% loss went from 62 to
  // 90 ms in tunnel mode.)
  if (appLimitedUntil_ > delivered_) tokens_ = std::max(tokens_, 0.0);
  if (first) inflight_ += charged;
  return PaceStamp{delivered_, deliveredAt_, firstSentAt_, now, appLimitedUntil_ > delivered_,
                   charged};
}

void Pacer::OnAbandoned(uint64_t charged) { inflight_ -= std::min(charged, inflight_); }

void Pacer::OnAppLimited() { appLimitedUntil_ = std::max<uint64_t>(delivered_ + inflight_, 1); }

void Pacer::OnRtt(uint32_t now, uint32_t rtt) {
  roundMinRtt_ = std::min(roundMinRtt_, rtt);
  roundMaxRtt_ = std::max(roundMaxRtt_, rtt);
  ++roundRttSamples_;
  // Start-up doubles what is in flight every round: a queue it builds is seen in the first
  // samples of the next round, and a round later it would be twice as long.
  if (mode_ == Mode::kStartup && pathMeasured_ && roundRttSamples_ >= kQueueSignalSamples &&
      QueueStood()) {
    mode_ = Mode::kDrain;
  }
  if (!hasRtt_ || rtt <= minRtt_ ||
      Elapsed(now, minRttAt_) > static_cast<int32_t>(kMinRttWindowMs)) {
    hasRtt_ = true;
    minRtt_ = rtt;
    minRttAt_ = now;
  }
}

bool Pacer::QueueStood() const {
  // Not before the first rounds are over: they hold too little to queue anything, so what slows
  // them is the peer getting ready (a bridge holds the first datagrams until it has dialed).
  if (!earlyRoundsOver_) return false;
  const uint32_t least =
      std::max(minRtt_ + std::max(minRtt_ / 4, kQueueSignalMs), earlyMaxRtt_ + kQueueSignalMs);
  return hasRtt_ && roundMinRtt_ != UINT32_MAX && roundMinRtt_ >= least;
}

void Pacer::OnDelivered(uint32_t now, const PaceStamp& stamp, bool resent) {
  const uint32_t bytes = stamp.charged;
  inflight_ -= std::min<uint64_t>(bytes, inflight_);
  delivered_ += bytes;
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  if (resent) return;
  roundAppLimited_ = roundAppLimited_ && stamp.appLimited;
  deliveredAt_ = now;
  firstSentAt_ = stamp.sentAt;

  bool roundEnded = false;
  if (stamp.delivered >= nextRoundDelivered_) {
    nextRoundDelivered_ = delivered_;
    ++round_;
    roundMax_[round_ % roundMax_.size()] = 0;
    roundEnded = true;
  }

  // The slower of sending and acknowledging the bytes in between is the path's pace; a shorter
  // interval than the path's round trip comes from acknowledgements bunched on the way back.
  const int32_t sendElapsed = Elapsed(stamp.sentAt, stamp.firstSentAt);
  const int32_t ackElapsed = Elapsed(now, stamp.deliveredAt);
  const int32_t interval = std::max(sendElapsed, ackElapsed);
  if (interval >= 1 && interval >= static_cast<int32_t>(minRtt_)) {
    const double rate = static_cast<double>(delivered_ - stamp.delivered) / interval;
    // A sample from a sender that had too little to send says little about the path, unless it
    // is higher than what is known.
    if (!stamp.appLimited || rate > bandwidth_) {
      double& slot = roundMax_[round_ % roundMax_.size()];
      slot = std::max(slot, rate);
      bandwidth_ = *std::max_element(roundMax_.begin(), roundMax_.end());
      if (!stamp.appLimited) pathMeasured_ = true;
    }
  }

  // Every sample of a round behind a queue: the path is full, whatever the rate did (and even if
  // the application was what held the rate back).
  if (roundEnded && mode_ == Mode::kStartup && pathMeasured_ && QueueStood()) {
    mode_ = Mode::kDrain;
  } else if (roundEnded && mode_ == Mode::kStartup && !stamp.appLimited) {
    if (bandwidth_ >= fullBandwidth_ * kGrowth) {
      fullBandwidth_ = bandwidth_;
      roundsWithoutGrowth_ = 0;
    } else if (++roundsWithoutGrowth_ >= kFlatRounds) {
      mode_ = Mode::kDrain;
    }
  }
  if (roundEnded) {
    // The first rounds leave too little in flight to queue anything, and a round in which the
    // application sent less than the path allowed queued nothing of ours either: their longest
    // round trip is what the path's own jitter gives. (An echo's few first rounds alone showed
    // too little of it: an upload after the echo read its own in-order jitter as a queue and
    // left start-up at a fifth of the link.)
    if (round_ <= kJitterRounds || roundAppLimited_) {
      earlyMaxRtt_ = std::max(earlyMaxRtt_, roundMaxRtt_);
    }
    earlyRoundsOver_ = earlyRoundsOver_ || round_ >= kJitterRounds;
    roundAppLimited_ = true;
    roundLongest_[round_ % roundLongest_.size()] = roundMaxRtt_;
    recentMaxRtt_ = *std::max_element(roundLongest_.begin(), roundLongest_.end());
    roundMinRtt_ = UINT32_MAX;
    roundMaxRtt_ = 0;
    roundRttSamples_ = 0;
  }
  if (mode_ == Mode::kDrain && static_cast<double>(inflight_) <= Bdp()) {
    mode_ = Mode::kProbe;
    cyclePhase_ = 2;  // start at the rate itself
    phaseStart_ = now;
  }
  if (mode_ == Mode::kProbe) {
    const int32_t inPhase = Elapsed(now, phaseStart_);
    const bool phaseDone =
        inPhase >= static_cast<int32_t>(std::max<uint32_t>(minRtt_, 1)) ||
        (kProbeCycle[static_cast<size_t>(cyclePhase_)] < 1 &&
         static_cast<double>(inflight_) <= Bdp());
    if (phaseDone) {
      cyclePhase_ = (cyclePhase_ + 1) % static_cast<int>(kProbeCycle.size());
      phaseStart_ = now;
    }
  }
}

}  // namespace vantrel
