/*
 * Reads out the process-wide UDP counters: SharedUdpCounters() gives access to the one live
 * record, Snapshot() copies its atomics into plain integers, and Fields() labels that copy for
 * callers that want names.
 */
#include "kcp/udp_counters.h"

namespace vantrel {

UdpCountersSnapshot UdpCounters::Snapshot() const {
  // The order here must follow the field declarations of UdpCountersSnapshot, since nothing but
  // position links a value to its field. The loads are separate, so datagramsOut may miss a
  // datagram whose bytes datagramBytesOut already includes.
  return UdpCountersSnapshot{
      datagramsOut.load(),         datagramBytesOut.load(),     datagramsIn.load(),
      datagramBytesIn.load(),      datagramsRebuilt.load(),     datagramsIncomplete.load(),
      droppedTooLarge.load(),      droppedDuplicate.load(),     droppedMalformed.load(),
      droppedQueueFull.load(),     droppedFrag.load(),          droppedForeignSource.load(),
      droppedBadHeader.load(),     droppedRefused.load(),       droppedUnresolved.load(),
      droppedUnknownFlow.load(),   droppedSendFailed.load(),    flowsOpen.load(),
      flowsRefused.load(),
  };
}

// A new counter needs the array size raised here and in the header; a size above the number of
// entries compiles and leaves a null name at the end.
std::array<std::pair<const char*, uint64_t>, 19> UdpCountersSnapshot::Fields() const {
  return {{
      {"DatagramsOut", datagramsOut},
      {"DatagramBytesOut", datagramBytesOut},
      {"DatagramsIn", datagramsIn},
      {"DatagramBytesIn", datagramBytesIn},
      {"DatagramsRebuilt", datagramsRebuilt},
      {"DatagramsIncomplete", datagramsIncomplete},
      {"DroppedTooLarge", droppedTooLarge},
      {"DroppedDuplicate", droppedDuplicate},
      {"DroppedMalformed", droppedMalformed},
      {"DroppedQueueFull", droppedQueueFull},
      {"DroppedFrag", droppedFrag},
      {"DroppedForeignSource", droppedForeignSource},
      {"DroppedBadHeader", droppedBadHeader},
      {"DroppedRefused", droppedRefused},
      {"DroppedUnresolved", droppedUnresolved},
      {"DroppedUnknownFlow", droppedUnknownFlow},
      {"DroppedSendFailed", droppedSendFailed},
      {"FlowsOpen", flowsOpen},
      {"FlowsRefused", flowsRefused},
  }};
}

UdpCounters& SharedUdpCounters() {
  static UdpCounters* const kRecord = new UdpCounters();  // never freed: loops may outlive main
  return *kRecord;
}

}  // namespace vantrel
