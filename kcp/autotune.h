// autoTune: learns a sender's FEC group layout from the kinds of the datagrams it sends.
//
// A sender emits runs of dataShards data datagrams alternating with runs of parityShards parity
// datagrams, numbered consecutively. The detector keeps the latest sample for each sequence number
// modulo 258 and measures one complete run of a kind, but only across samples whose sequence
// numbers are consecutive: a loss leaves a stale or empty sample that breaks the measurement
// rather than distorting it. Samples are only overwritten, never cleared.
//
// An empty slot is never taken for a sample: otherwise the empty slot 0 of a fresh detector
// reads as "parity 0" and, when datagram 0 is lost, makes the run 1..9 of a 10+3 sender look
// like a complete data run of 9. For the same reason a run is measured from index 0 without a
// transition into it only when it begins at sequence number 0, where every sender's first group
// begins; elsewhere the sample at index 0 may sit in the middle of a run.
//
// Not thread-safe; it is part of one decoder, used under its session's lock. Allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace vantrel {

class autoTune {
 public:
  static constexpr int kSamples = 258;

  // Records one datagram: bit is true for a data datagram, false for any other kind.
  void Sample(bool bit, uint32_t seq) { pulses_[seq % kSamples] = pulse{true, bit, seq}; }

  // The length of the first run of samples of kind `bit` (by index) that is bounded by a
  // transition on each side and consecutive throughout. Otherwise -1 (every run is broken, or
  // none starts), or 0 or minus the index where the last run began when the array's end cuts it
  // off. Only results above 0 are measurements.
  int FindPeriod(bool bit) const;
  // The same, counting only runs whose first sample comes after sequence number `after` (in
  // wrap-around order): a measurement of what the sender did since then, which samples of an
  // earlier layout cannot pass for.
  int FindPeriodAfter(bool bit, uint32_t after) const;

 private:
  int Find(bool bit, const uint32_t* after) const;
  int Measure(int left, bool bit) const;

  struct pulse {
    bool sampled = false;
    bool bit = false;
    uint32_t seq = 0;
  };
  std::array<pulse, kSamples> pulses_{};
};

}  // namespace vantrel
