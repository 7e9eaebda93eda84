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
  uint64_t datagramsOut, datagramBytesOut, datagramsIn, datagramBytesIn, datagramsRebuilt,
      datagramsIncomplete, droppedTooLarge, droppedDuplicate, droppedMalformed, droppedQueueFull,
      droppedFrag, droppedForeignSource, droppedBadHeader, droppedRefused, droppedUnresolved,
      droppedUnknownFlow, droppedSendFailed, flowsOpen, flowsRefused;

  // Each counter's name and value, in the record's order.
  std::array<std::pair<const char*, uint64_t>, 19> Fields() const;
};

struct UdpCounters {
  using Counter = std::atomic<uint64_t>;
  Counter datagramsOut{0};         // datagrams sent on an association (each whole, not fragments)
  Counter datagramBytesOut{0};     // their bytes
  Counter datagramsIn{0};          // datagrams received whole on an association
  Counter datagramBytesIn{0};      // their bytes
  Counter datagramsRebuilt{0};     // of those, received in fragments and rebuilt
  Counter datagramsIncomplete{0};  // fragmented datagrams given up: a fragment never came in time
  Counter droppedTooLarge{0};      // too large to send as fragments
  Counter droppedDuplicate{0};     // received again (a datagram is delivered once)
  Counter droppedMalformed{0};     // a fragment, tunnel address or reply that makes no sense
  Counter droppedQueueFull{0};     // received while the owner's queue was full
  Counter droppedFrag{0};          // gateway: a SOCKS5 datagram with FRAG other than 0
  Counter droppedForeignSource{0};  // from an address the flow does not take datagrams from
  Counter droppedBadHeader{0};     // gateway: a SOCKS5 UDP header that does not parse
  Counter droppedRefused{0};       // exit: to a destination the exit rules refuse
  Counter droppedUnresolved{0};    // exit: to a name that did not resolve
  Counter droppedUnknownFlow{0};   // for a flow that is not (or no longer) open
  Counter droppedSendFailed{0};    // a socket refused to send it
  Counter flowsOpen{0};            // UDP flows open now (gateway relays, exit flows)
  Counter flowsRefused{0};         // exit: flows refused at the association's cap

  UdpCountersSnapshot Snapshot() const;
};

// The one record of the process, never freed.
UdpCounters& SharedUdpCounters();

}  // namespace vantrel
