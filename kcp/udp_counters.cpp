#include "kcp/udp_counters.h"

namespace vantrel {

UdpCountersSnapshot UdpCounters::Snapshot() const {
  return UdpCountersSnapshot{
      DatagramsOut.load(),         DatagramBytesOut.load(),     DatagramsIn.load(),
      DatagramBytesIn.load(),      DatagramsRebuilt.load(),     DatagramsIncomplete.load(),
      DroppedTooLarge.load(),      DroppedDuplicate.load(),     DroppedMalformed.load(),
      DroppedQueueFull.load(),     DroppedFrag.load(),          DroppedForeignSource.load(),
      DroppedBadHeader.load(),     DroppedRefused.load(),       DroppedUnresolved.load(),
      DroppedUnknownFlow.load(),   DroppedSendFailed.load(),    FlowsOpen.load(),
      FlowsRefused.load(),
  };
}

std::array<std::pair<const char*, uint64_t>, 19> UdpCountersSnapshot::Fields() const {
  return {{
      {"DatagramsOut", DatagramsOut},
      {"DatagramBytesOut", DatagramBytesOut},
      {"DatagramsIn", DatagramsIn},
      {"DatagramBytesIn", DatagramBytesIn},
      {"DatagramsRebuilt", DatagramsRebuilt},
      {"DatagramsIncomplete", DatagramsIncomplete},
      {"DroppedTooLarge", DroppedTooLarge},
      {"DroppedDuplicate", DroppedDuplicate},
      {"DroppedMalformed", DroppedMalformed},
      {"DroppedQueueFull", DroppedQueueFull},
      {"DroppedFrag", DroppedFrag},
      {"DroppedForeignSource", DroppedForeignSource},
      {"DroppedBadHeader", DroppedBadHeader},
      {"DroppedRefused", DroppedRefused},
      {"DroppedUnresolved", DroppedUnresolved},
      {"DroppedUnknownFlow", DroppedUnknownFlow},
      {"DroppedSendFailed", DroppedSendFailed},
      {"FlowsOpen", FlowsOpen},
      {"FlowsRefused", FlowsRefused},
  }};
}

UdpCounters& sharedUdpCounters() {
  static UdpCounters* const kRecord = new UdpCounters();  // never freed: loops may outlive main
  return *kRecord;
}

}  // namespace vantrel
