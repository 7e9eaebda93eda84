// Snmp: the process-wide record of 24 traffic and protocol counters.
//
// Every update is one atomic operation on one field: no lock, no allocation, no ordering between
// fields. Nothing in the transport reads the counters; Snapshot() exists for tests and tools.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace vantrel {

// A plain copy of the counters, in the record's order.
struct SnmpSnapshot {
  uint64_t BytesSent, BytesReceived, MaxConn, ActiveOpens, PassiveOpens, CurrEstab, InErrs,
      InCsumErrors, KCPInErrors, InPkts, OutPkts, InSegs, OutSegs, InBytes, OutBytes, RetransSegs,
      FastRetransSegs, EarlyRetransSegs, LostSegs, RepeatSegs, FECRecovered, FECErrs,
      FECParityShards, FECShortShards;

  // Each counter's name and value, in the record's order.
  std::array<std::pair<const char*, uint64_t>, 24> Fields() const;
};

struct Snmp {
  using Counter = std::atomic<uint64_t>;
  Counter BytesSent{0};         // stream bytes accepted from writers
  Counter BytesReceived{0};     // stream bytes delivered to readers
  Counter MaxConn{0};           // high-water mark of CurrEstab
  Counter ActiveOpens{0};       // sessions dialed
  Counter PassiveOpens{0};      // sessions accepted by a listener
  Counter CurrEstab{0};         // sessions open now
  Counter InErrs{0};            // datagrams dropped for a foreign source address
  Counter InCsumErrors{0};      // sealed datagrams with a wrong CRC-32
  Counter KCPInErrors{0};       // engine Input calls that reported an error
  Counter InPkts{0};            // datagrams handed to a session's KCP input stage
  Counter OutPkts{0};           // datagrams sent
  Counter InSegs{0};            // segments of fully valid datagrams
  Counter OutSegs{0};           // segment headers written
  Counter InBytes{0};           // bytes of the InPkts datagrams
  Counter OutBytes{0};          // bytes of the OutPkts datagrams
  Counter RetransSegs{0};       // all retransmissions
  Counter FastRetransSegs{0};   // retransmissions by the fast-resend threshold
  Counter EarlyRetransSegs{0};  // early retransmissions
  Counter LostSegs{0};          // retransmissions on timeout
  Counter RepeatSegs{0};        // wire data segments that brought nothing new
  Counter FECRecovered{0};      // rebuilt packets the engine accepted
  Counter FECErrs{0};           // rebuilt packets with an unusable size field
  Counter FECParityShards{0};   // parity datagrams received
  Counter FECShortShards{0};    // buffered data packets evicted from a full decoder

  // Adds 1 to CurrEstab, then raises MaxConn to the new count with one compare-and-swap attempt
  // (a lost race is not retried: the mark is best effort under contention).
  void OnSessionOpened();
  // Subtracts 1 from CurrEstab.
  void OnSessionClosed() { CurrEstab.fetch_sub(1); }

  SnmpSnapshot Snapshot() const;
};

// A new zeroed record, owned by the caller.
std::unique_ptr<Snmp> newSnmp();
// The one record of the process, made before any session exists and never freed.
Snmp& sharedSnmp();

}  // namespace vantrel
