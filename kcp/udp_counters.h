// UdpCounters: the process-wide record of UDP carried through the tunnel: datagrams and bytes
// each way on the associations, fragmented datagrams rebuilt and lost, datagrams dropped by
// reason, and the UDP flows open. The association's core counts what crosses the wire; the
// gateway's relays and the exit's flows count what they drop and the flows they hold.
//
// Every update is one atomic operation on one field, as in Snmp (kcp/snmp.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>

namespace vantrel {

struct UdpCountersSnapshot {
  uint64_t DatagramsOut, DatagramBytesOut, DatagramsIn, DatagramBytesIn, DatagramsRebuilt,
      DatagramsIncomplete, DroppedTooLarge, DroppedDuplicate, DroppedMalformed, DroppedQueueFull,
      DroppedFrag, DroppedForeignSource, DroppedBadHeader, DroppedRefused, DroppedUnresolved,
      DroppedUnknownFlow, DroppedSendFailed, FlowsOpen, FlowsRefused;

  // Each counter's name and value, in the record's order.
  std::array<std::pair<const char*, uint64_t>, 19> Fields() const;
};

struct UdpCounters {
  using Counter = std::atomic<uint64_t>;
  Counter DatagramsOut{0};         // datagrams sent on an association (each whole, not fragments)
  Counter DatagramBytesOut{0};     // their bytes
  Counter DatagramsIn{0};          // datagrams received whole on an association
  Counter DatagramBytesIn{0};      // their bytes
  Counter DatagramsRebuilt{0};     // of those, received in fragments and rebuilt
  Counter DatagramsIncomplete{0};  // fragmented datagrams given up: a fragment never came in time
  Counter DroppedTooLarge{0};      // too large to send as fragments
  Counter DroppedDuplicate{0};     // received again (a datagram is delivered once)
  Counter DroppedMalformed{0};     // a fragment, tunnel address or reply that makes no sense
  Counter DroppedQueueFull{0};     // received while the owner's queue was full
  Counter DroppedFrag{0};          // gateway: a SOCKS5 datagram with FRAG other than 0
  Counter DroppedForeignSource{0};  // from an address the flow does not take datagrams from
  Counter DroppedBadHeader{0};     // gateway: a SOCKS5 UDP header that does not parse
  Counter DroppedRefused{0};       // exit: to a destination the exit rules refuse
  Counter DroppedUnresolved{0};    // exit: to a name that did not resolve
  Counter DroppedUnknownFlow{0};   // for a flow that is not (or no longer) open
  Counter DroppedSendFailed{0};    // a socket refused to send it
  Counter FlowsOpen{0};            // UDP flows open now (gateway relays, exit flows)
  Counter FlowsRefused{0};         // exit: flows refused at the association's cap

  UdpCountersSnapshot Snapshot() const;
};

// The one record of the process, never freed.
UdpCounters& sharedUdpCounters();

}  // namespace vantrel
