// Pacer: sends at the rate the path delivers instead of a window at a time.
//
// Without it the engine sends whatever its window allows the moment the window allows it. A
// window sized for a fat long link (thousands of segments) then leaves in one burst; a bottleneck
// queue on the way overflows, and the segments at the end of the burst wait so long in it that
// their retransmission timeouts, set from the unqueued round trip, fire although nothing was lost.
// Across a 200 Mbit/s link with a 100 ms queue that resent a quarter of all data.
//
// The pacer measures two things and sends by them:
//   bandwidth  the delivery rate: bytes acknowledged between a segment's departure and its
//              acknowledgement, over the time that took; the highest of the last ten rounds
//              (a round: the time one segment takes to be acknowledged);
//   round trip the lowest round-trip sample of the last ten seconds: the path without a queue.
// Segments leave at gain x bandwidth (a token bucket refilled on the caller's clock), and new data
// waits while more is unacknowledged than a window: 1.25 x bandwidth x the longest round trip
// the path showed without a queue (its jitter, at most four times the least), in start-up at
// least twice bandwidth x round trip, so that what an estimate a little high sends too much
// stands in the bottleneck's queue only briefly. The gain goes through three modes:
//   start-up  2.89, which doubles the delivery rate every round from an initial window; it ends
//             when the rate has stopped growing for three rounds, or as soon as the round trips
//             of a round all show a queue, but never before a sample from a sender with more to
//             send: what an application that sends little measures is its own pace. A queue is
//             a rise above the path's round trip by a quarter of it, and above the longest
//             round trip of the first three rounds, looked for only after them (too little is
//             in flight then to queue anything; what slows them is jitter, or the peer getting
//             ready): over a path that jitters, round trips stand high without a queue;
//   drain     below 1, until the queue start-up built has gone;
//   probe     a cycle of eight round trips: one at 1.25 to find more bandwidth, one at 0.75 to
//             drain what that queued, six at 1. An estimate a little high (samples are whole
//             milliseconds, and the filter keeps the highest) queues no more than the window
//             allows: one round trip's worth, inside the queues this is for. (Draining at once
//             whenever a round's round trips all stood high mistook jitter for a queue: over a
//             path with 10 ms of in-order jitter it cut bulk to a third.)
// Loss does not slow it: on the links this is for, loss is noise, not a sign of a full queue; the
// queue is kept short by the rate instead. The pacer also gives each transmission a timeout floor
// from the queue it can expect, since a smoothed round trip lags a queue being built; only once
// the path has been measured, since a queue computed from an application's pace (a two-byte
// reply over a round trip) would put a lost segment's timeout minutes away.
//
// Retransmissions are paced too but never wait for the window: they are what lets it move.
//
// One pacer may pace several engines (the streams of an association: one path). Each send and
// delivery is then the path's, whichever stream it belongs to; what was in flight on a stream that
// goes is taken out (OnAbandoned), and whether the path as a whole had more to send than it
// allowed is its owner's to tell (OnAppLimited). Parity is charged with the data it protects
// (SetOverhead): the rate is a wire rate.
//
// Pure: no clock, no I/O; the engine hands it every send, delivery and round-trip sample with
// the time. Thread safety: none; one owner (the engine) makes every call.
#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

// What a segment's latest transmission saw, kept with the segment until it is acknowledged.
struct PaceStamp {
  uint64_t delivered = 0;     // bytes delivered before it left
  uint32_t deliveredAt = 0;   // when the latest of those was acknowledged
  uint32_t firstSentAt = 0;   // when the segment acknowledged then had left
  uint32_t sentAt = 0;        // when this transmission left
  bool appLimited = false;    // it left while the sender had too little to send to fill the path
  uint32_t charged = 0;       // what its first transmission charged (its bytes and their share
                              // of the overhead): what it holds in flight
};

class Pacer {
 public:
  // Bytes that may leave before anything is measured, and the least window ever allowed.
  static constexpr uint32_t kInitialSegments = 64;
  static constexpr uint32_t kMinSegments = 4;

  Pacer(uint32_t segmentBytes, uint32_t now);

  // Refills the token bucket up to `now`; call once at the start of each flush. A sender that
  // was quiet may save up at most burstMs of sending (the caller's flush interval).
  void Refill(uint32_t now, uint32_t burstMs);
  // May a segment of `bytes` leave now? New data also needs room in the window.
  bool MaySend(uint32_t bytes, bool newData) const;
  // One transmission of `bytes` left at `now` (first: the segment's first transmission, which
  // puts it in flight). Returns the stamp to keep with it.
  PaceStamp OnSend(uint32_t now, uint32_t bytes, bool first);
  // Nothing more to send although the pacer would allow it: the rates measured until what is in
  // flight now is acknowledged are the sender's, not the path's. The caller marks the stamps of
  // what it sent in the same turn as well (PaceStamp::appLimited).
  void OnAppLimited();
  // A segment sent with `stamp` was acknowledged (its first acknowledgement). `resent`: it went
  // more than once, and the acknowledgement may be of an earlier transmission than the stamp's
  // (a resend of what had arrived, or what FEC rebuilt): its bytes count as delivered, but it
  // neither ends a round nor is a rate sample. (Taken as the stamp's, a spurious resend answered
  // within milliseconds ended a round each: start-up saw three rounds without growth in 16 ms
  // and ended at a thirtieth of the link.)
  void OnDelivered(uint32_t now, const PaceStamp& stamp, bool resent);
  // Segments sent with these stamps' charges will never be acknowledged (their stream was reset):
  // out of flight.
  void OnAbandoned(uint64_t charged);
  // The wire bytes each data byte costs beyond itself (parity: p/d of a d+p layout). Every send
  // is charged, and every delivery counted, at 1 + perByte times its bytes, so that the rate
  // measured and the rate sent are what the path carries, parity included. 0: none.
  void SetOverhead(double perByte) { overhead_ = perByte; }
  // A round-trip sample in ms.
  void OnRtt(uint32_t now, uint32_t rtt);
  // The least retransmission timeout for a segment that leaves now: the round trip it can expect
  // behind what is already queued (the bytes in flight beyond the path's own), plus slack of a
  // quarter round trip or the caller's flush interval, whichever is longer. 0 before anything
  // is measured. A smoothed round trip lags a queue that start-up or a probe is building, and a
  // timeout set from it alone fires for segments that are only waiting their turn.
  uint32_t TimeoutFloorMs(uint32_t intervalMs) const;
  // Milliseconds until tokens allow another segment (0: they do now).
  uint32_t WaitMs() const;

  // Figures, for stats and tests.
  double Bandwidth() const { return bandwidth_; }  // bytes per ms; 0 before the first sample
  double PacingRate() const;  // bytes per ms; 0 while unpaced (nothing measured yet)
  uint32_t MinRtt() const { return minRtt_; }      // ms; 0 before the first sample
  uint64_t InFlight() const { return inflight_; }  // bytes charged and not yet delivered
  uint64_t WindowBytes() const { return Window(); }
  const char* ModeName() const;
  double Overhead() const { return overhead_; }

 private:
  enum class Mode { kStartup, kDrain, kProbe };

  // The most that may be unacknowledged before new data waits, in bytes.
  uint64_t Window() const;
  double PacingGain() const;
  // Every round-trip sample of the round under way stood a quarter above the path's.
  bool QueueStood() const;
  double Bdp() const;
  uint32_t Charge(uint32_t bytes) const;  // bytes and their share of the overhead
  uint32_t JitteredRtt() const;

  uint32_t segmentBytes_;
  double overhead_ = 0;
  uint32_t lastRefill_;
  double tokens_;
  uint64_t inflight_ = 0;

  // Delivery rate sampling.
  uint64_t delivered_ = 0;
  uint32_t deliveredAt_;
  uint32_t firstSentAt_;
  uint64_t appLimitedUntil_ = 0;  // samples from segments sent before this much was delivered

  // Rounds and the bandwidth filter: the highest sample of each of the last ten rounds.
  uint64_t nextRoundDelivered_ = 0;
  uint64_t round_ = 0;
  std::array<double, 10> roundMax_{};
  double bandwidth_ = 0;

  bool hasRtt_ = false;
  uint32_t roundMinRtt_ = UINT32_MAX;  // the lowest sample of the round under way
  uint32_t roundMaxRtt_ = 0;           // and the highest
  // The highest sample of the first rounds and of rounds the application held back: the path's
  // jitter, without a queue of ours.
  uint32_t earlyMaxRtt_ = 0;
  bool roundAppLimited_ = true;  // every delivery of the round under way was application-limited
  // The highest sample of each of the last ten rounds, and the highest of those.
  std::array<uint32_t, 10> roundLongest_{};
  uint32_t recentMaxRtt_ = 0;
  bool earlyRoundsOver_ = false;
  int roundRttSamples_ = 0;
  uint32_t minRtt_ = 0;
  uint32_t minRttAt_ = 0;

  // A sample from a sender with more to send has been taken. Until then the estimate is the
  // application's pace, not the path's: start-up goes on (its rate and window have floors of
  // their own), and no timeout is stretched by a queue computed from it.
  bool pathMeasured_ = false;

  Mode mode_ = Mode::kStartup;
  double fullBandwidth_ = 0;
  int roundsWithoutGrowth_ = 0;
  int cyclePhase_ = 0;
  uint32_t phaseStart_ = 0;
};

}  // namespace vantrel
