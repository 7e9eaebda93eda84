// autoTune: learns a sender's FEC group layout from the kinds of the datagrams it sends.
//
// A sender emits runs of dataShards data datagrams alternating with runs of parityShards parity
// datagrams, numbered consecutively. The detector keeps the latest sample for each sequence number
// modulo 258 and measures one complete run of a kind, but only across samples whose sequence
// numbers are consecutive: a loss leaves a stale or empty sample that breaks the measurement
// rather than distorting it. Samples are only overwritten, never cleared.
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
  void Sample(bool bit, uint32_t seq) { pulses_[seq % kSamples] = pulse{bit, seq}; }

  // The length of one run of samples of kind `bit`, bounded by a transition on each side.
  // -1 when the samples inside are not consecutive; 0 or a negative number when no complete run
  // was seen (minus the index where an unfinished run began). A run that starts at index 0 is
  // measured from there, with no transition into it seen.
  int FindPeriod(bool bit) const;

 private:
  struct pulse {
    bool bit = false;
    uint32_t seq = 0;
  };
  std::array<pulse, kSamples> pulses_{};
};

}  // namespace vantrel
