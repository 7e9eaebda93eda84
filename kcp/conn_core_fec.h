// Private to ConnCore (conn_core.cpp, conn_core_fec.cpp): the state behind SetFec and
// SetAdaptiveFec. It exists only once the 8 bytes of the FEC header are reserved in every
// datagram.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kcp/conn_core.h"
#include "kcp/fec.h"
#include "kcp/fec_policy.h"

namespace vantrel {

struct ConnCore::FecControl {
  FecLayout target;                     // what the next group boundary switches to
  uint32_t epoch = 0;                   // layout changes made
  std::unique_ptr<fecEncoder> pending;  // made for target when it was asked for
  uint32_t nextSeq = 0;                 // where the numbering goes on while no encoder exists
  FecLayout lastOn;  // the latest layout sent with: the peer\'s decoder may still group by it
  // Adaptive mode: the policy, and only datagrams that carry data are framed.
  std::unique_ptr<FecPolicy> policy;
  uint32_t groupOpened = 0;  // when the open group's first data datagram left
  bool filling = false;      // fillers being sent: frame them whatever they carry

  // What the policy is fed (adaptive mode only).
  FecMeasure measure;
  bool sentData = false;
  uint32_t lastData = 0;  // when the latest data datagram left
  bool peerSeen = false;
  uint32_t peerHigh = 0;  // the highest FEC number of the peer seen
  bool peerDatagramSeen = false;
  uint32_t peerDatagramHigh = 0;  // the highest number of the peer's plain datagrams seen
  // First transmissions whose fate is still open, a sample of the segments in flight: slot sn
  // mod kFates, taken only when free (or stale), so the sample does not depend on the segments'
  // fates. A fate is settled by the first of:
  //  - an acknowledgement of sn echoing the first copy's timestamp: it arrived (or was rebuilt);
  //  - an acknowledgement echoing a retransmission's timestamp: the first copy never arrived;
  //  - the peer's una passing sn (the engine leaves out acknowledgements that una covers): the
  //    first copy arrived if sn was never resent, or if una passed it too soon after the resend
  //    for the resent copy to have been the one (its acknowledgement was lost, and the resend
  //    was early); otherwise the resent copy repaired a loss.
  struct Fate {
    uint32_t conv = 0, sn = 0, ts = 0;
    uint32_t resentAt = 0;  // valid when resent
    uint32_t epoch = 0;     // the layout's stretch it was sent in
    bool open = false, resent = false;
  };
  static constexpr uint32_t kFates = 256;
  static constexpr int32_t kFateStaleMs = 5000;  // unsettled this long: give the slot up
  std::array<Fate, kFates> fates{};
  // The slot of a conversation's segment: streams of an association share the sample.
  static Fate& SlotOf(std::array<Fate, kFates>& fates, uint32_t conv, uint32_t sn) {
    return fates[(sn + conv * 0x9E3779B1u) % kFates];
  }

  // The layout changed: the policy's counts start afresh for it.
  void NewEpoch(FecLayout now) {
    ++epoch;
    measure.epoch = epoch;
    measure.layout = now;
    measure.samples = measure.firstLost = 0;
  }
};

}  // namespace vantrel
