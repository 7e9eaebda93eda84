/*
 * Counts opened sessions and exposes the process-wide counters: code such as UDPSession::tx adds
 * to the atomics through sharedSnmp(), Snapshot() copies them into plain integers, and Fields()
 * pairs that copy with names.
 */
#include "kcp/snmp.h"

namespace vantrel {

void Snmp::OnSessionOpened() {
  // fetch_add returns the count before the addition, so the + 1 includes this session: with 4
  // already open, now is 5, and a mark of 4 rises to 5.
  uint64_t now = CurrEstab.fetch_add(1) + 1;
  uint64_t seen = MaxConn.load();
  if (seen < now) MaxConn.compare_exchange_strong(seen, now);
}

SnmpSnapshot Snmp::Snapshot() const {
  // Values are matched to the struct by position and share one type, so a swapped pair would still
  // compile and show up under the wrong names. Other threads may count between two loads, so
  // related fields can disagree slightly.
  return SnmpSnapshot{
      BytesSent.load(),   BytesReceived.load(),   MaxConn.load(),
      ActiveOpens.load(), PassiveOpens.load(),    CurrEstab.load(),
      InErrs.load(),      InCsumErrors.load(),    KCPInErrors.load(),
      InPkts.load(),      OutPkts.load(),         InSegs.load(),
      OutSegs.load(),     InBytes.load(),         OutBytes.load(),
      RetransSegs.load(), FastRetransSegs.load(), EarlyRetransSegs.load(),
      LostSegs.load(),    RepeatSegs.load(),      FECRecovered.load(),
      FECErrs.load(),     FECParityShards.load(), FECShortShards.load(),
  };
}

std::array<std::pair<const char*, uint64_t>, 24> SnmpSnapshot::Fields() const {
  return {{
      {"BytesSent", BytesSent},
      {"BytesReceived", BytesReceived},
      {"MaxConn", MaxConn},
      {"ActiveOpens", ActiveOpens},
      {"PassiveOpens", PassiveOpens},
      {"CurrEstab", CurrEstab},
      {"InErrs", InErrs},
      {"InCsumErrors", InCsumErrors},
      {"KCPInErrors", KCPInErrors},
      {"InPkts", InPkts},
      {"OutPkts", OutPkts},
      {"InSegs", InSegs},
      {"OutSegs", OutSegs},
      {"InBytes", InBytes},
      {"OutBytes", OutBytes},
      {"RetransSegs", RetransSegs},
      {"FastRetransSegs", FastRetransSegs},
      {"EarlyRetransSegs", EarlyRetransSegs},
      {"LostSegs", LostSegs},
      {"RepeatSegs", RepeatSegs},
      {"FECRecovered", FECRecovered},
      {"FECErrs", FECErrs},
      {"FECParityShards", FECParityShards},
      {"FECShortShards", FECShortShards},
  }};
}

std::unique_ptr<Snmp> newSnmp() { return std::make_unique<Snmp>(); }

Snmp& sharedSnmp() {
  static Snmp* snmp = newSnmp().release();  // lives for the whole process
  return *snmp;
}

}  // namespace vantrel
