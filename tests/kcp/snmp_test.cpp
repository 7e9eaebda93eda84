#include "kcp/snmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

struct Field {
  const char* name;
  Snmp::Counter Snmp::*live;
  uint64_t SnmpSnapshot::*copy;
};

#define FIELD(f) \
  Field { #f, &Snmp::f, &SnmpSnapshot::f }
// The record's order.
const Field kFields[] = {
    FIELD(BytesSent),       FIELD(BytesReceived),    FIELD(MaxConn),         FIELD(ActiveOpens),
    FIELD(PassiveOpens),    FIELD(CurrEstab),        FIELD(InErrs),          FIELD(InCsumErrors),
    FIELD(KCPInErrors),     FIELD(InPkts),           FIELD(OutPkts),         FIELD(InSegs),
    FIELD(OutSegs),         FIELD(InBytes),          FIELD(OutBytes),        FIELD(RetransSegs),
    FIELD(FastRetransSegs), FIELD(EarlyRetransSegs), FIELD(LostSegs),        FIELD(RepeatSegs),
    FIELD(FECRecovered),    FIELD(FECErrs),          FIELD(FECParityShards), FIELD(FECShortShards),
};
#undef FIELD

TEST(SnmpTest, FreshRecordIsZeroAndSnapshotCopiesEachField) {
  static_assert(std::size(kFields) == 24);
  static_assert(sizeof(SnmpSnapshot) == 24 * sizeof(uint64_t));
  std::unique_ptr<Snmp> s(newSnmp());
  SnmpSnapshot zero = s->Snapshot();
  for (const Field& f : kFields) EXPECT_EQ(zero.*f.copy, 0u) << f.name;

  // A distinct value per field shows any field copied into the wrong place.
  for (size_t i = 0; i < std::size(kFields); ++i) (s.get()->*kFields[i].live).fetch_add(i + 1);
  SnmpSnapshot snap = s->Snapshot();
  for (size_t i = 0; i < std::size(kFields); ++i) {
    EXPECT_EQ(snap.*kFields[i].copy, i + 1) << kFields[i].name;
  }
  // The snapshot's members are laid out in the record's order.
  uint64_t raw[24];
  std::memcpy(raw, &snap, sizeof raw);
  for (size_t i = 0; i < std::size(kFields); ++i) EXPECT_EQ(raw[i], i + 1) << kFields[i].name;
  // Taking a snapshot resets nothing.
  EXPECT_EQ(s->Snapshot().FECShortShards, 24u);
}

// Sessions opened and closed as session creation and close do it.
TEST(SnmpTest, MaxConnIsTheHighWaterMark) {
  std::unique_ptr<Snmp> s(newSnmp());
  auto open = [&] {
    s->ActiveOpens.fetch_add(1);
    s->OnSessionOpened();
  };
  open();
  open();
  s->OnSessionClosed();
  SnmpSnapshot a = s->Snapshot();
  EXPECT_EQ(a.ActiveOpens, 2u);
  EXPECT_EQ(a.CurrEstab, 1u);
  EXPECT_EQ(a.MaxConn, 2u);
  EXPECT_EQ(a.PassiveOpens, 0u);

  open();  // back to 2: the mark stays
  EXPECT_EQ(s->Snapshot().MaxConn, 2u);
  open();  // 3: a new mark
  EXPECT_EQ(s->Snapshot().MaxConn, 3u);
  for (int i = 0; i < 3; ++i) s->OnSessionClosed();
  SnmpSnapshot b = s->Snapshot();
  EXPECT_EQ(b.CurrEstab, 0u);
  EXPECT_EQ(b.MaxConn, 3u);
}

// Concurrent opens and closes keep CurrEstab exact; MaxConn's single compare-and-swap may lose a
// race, but it never exceeds the true peak and a quiet open afterwards still raises it.
TEST(SnmpTest, ConcurrentUpdatesStayConsistent) {
  std::unique_ptr<Snmp> s(newSnmp());
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        s->OnSessionOpened();
        s->BytesSent.fetch_add(3);
        s->OnSessionClosed();
      }
    });
  }
  for (auto& t : threads) t.join();
  SnmpSnapshot a = s->Snapshot();
  EXPECT_EQ(a.CurrEstab, 0u);
  EXPECT_EQ(a.BytesSent, uint64_t{3} * kThreads * kPerThread);
  EXPECT_GE(a.MaxConn, 1u);
  EXPECT_LE(a.MaxConn, uint64_t{kThreads});
  for (int i = 0; i <= kThreads; ++i) s->OnSessionOpened();
  EXPECT_EQ(s->Snapshot().MaxConn, uint64_t{kThreads} + 1);
}

TEST(SnmpTest, SharedRecordIsOneInstance) { EXPECT_EQ(&sharedSnmp(), &sharedSnmp()); }

}  // namespace
}  // namespace vantrel
