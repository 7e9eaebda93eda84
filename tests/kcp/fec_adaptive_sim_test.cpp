// Sending redundancy in the simulator (fec_scenarios.h): two cores on a seeded lossy path in
// virtual time. A layout changed again and again under loss and reordering is decoded by a peer
// made without FEC; adaptive mode cuts the tail latency of sparse messages at 5% loss, keeps
// parity low for bulk at 2%, and sends exactly what a plain connection sends on a clean path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fec_scenarios.h"

namespace vantrel::sim {
namespace {

// a changes its layout every few seconds while writing 1000 bytes every 5 ms to b, which was made
// without FEC. b learns each layout from the traffic and rebuilds with it; nothing it rebuilds is
// garbage (the engine would count it), and the stream arrives whole.
TEST(FecSim, LayoutChangesUnderLossDecodeAtAPlainPeer) {
  Path path;
  path.loss = 0.05;
  path.fifo = false;  // jitter of 10 ms reorders datagrams 5 ms apart
  path.seed = 11;
  Pair s(path, FecMode::Plain(), FecMode::Plain());
  struct Phase {
    uint64_t from;
    FecLayout layout;
  } phases[] = {{0, {}},         {2000, {10, 3}}, {6000, {2, 1}},  {10000, {}},
                {12000, {4, 2}}, {16000, {1, 1}}, {20000, {3, 2}}, {24000, {}}};
  const uint64_t end = 26000;
  std::vector<uint8_t> sent, got, buf(65536);
  uint64_t nextWrite = 0;
  size_t phase = 0;
  uint64_t recoveredAtPhase = 0;
  while (s.Elapsed() < end + 30000 && (s.Elapsed() < end || got.size() < sent.size())) {
    s.Step();
    if (phase < std::size(phases) && s.Elapsed() >= phases[phase].from) {
      if (phase > 0 && phases[phase - 1].layout.On()) {
        SCOPED_TRACE(phase);
        EXPECT_EQ(s.B().PeerFecLayout(), phases[phase - 1].layout) << "learned by the end";
        EXPECT_GT(s.SnmpB().FECRecovered.load(), recoveredAtPhase) << "and rebuilt with it";
      }
      recoveredAtPhase = s.SnmpB().FECRecovered.load();
      ASSERT_TRUE(s.A().SetFec(phases[phase].layout.data, phases[phase].layout.parity));
      ++phase;
    }
    for (size_t n; (n = s.B().Read(ConnCore::kOwn, buf, s.Now()).bytes) > 0;)
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    while (s.Elapsed() < end && nextWrite <= s.Elapsed() && s.A().Writable(ConnCore::kOwn)) {
      std::vector<uint8_t> m(1000);
      for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(sent.size() + i * 7);
      std::span<const uint8_t> one[1] = {m};
      ASSERT_EQ(s.A().Write(ConnCore::kOwn, one, s.Now()).bytes, m.size());
      sent.insert(sent.end(), m.begin(), m.end());
      nextWrite += 5;
    }
    s.Ship();
    if (!s.Next(s.Elapsed() < end ? nextWrite : UINT64_MAX)) break;
  }
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
  const SnmpSnapshot b = s.SnmpB().Snapshot();
  EXPECT_EQ(b.KCPInErrors, 0u);
  EXPECT_EQ(b.FECErrs, 0u);
}

// Sparse messages (100 bytes every 20 ms for a minute, echoed) over 20-30 ms each way with 5%
// loss each way. Without FEC about one round trip in ten meets a loss and waits for a
// retransmission timeout, so the 99th percentile lies far beyond the path's longest round trip
// (60 ms). With adaptive FEC on both ends, once the first losses are measured, every message is
// protected as it leaves: under one message in a hundred is later than that round trip plus one
// engine interval.
TEST(FecSim, AdaptiveCutsTheTailOfSparseMessages) {
  Path path;
  path.loss = 0.05;
  path.seed = 3;
  const EchoResult plain = RunEcho(path, FecMode::Plain(), FecMode::Plain(), 60000);
  const EchoResult adaptive = RunEcho(path, FecMode::Adaptive(), FecMode::Adaptive(), 60000);
  for (const EchoResult* r : {&plain, &adaptive}) {
    EXPECT_TRUE(r->intact);
    EXPECT_EQ(r->rtt.size(), 3000u);
  }
  const double longest = 2.0 * static_cast<double>(path.delay + path.jitter);
  const double bound = longest + 10;  // the tuning's interval
  EXPECT_GT(Percentile(plain.rtt, 99), bound) << "the path does lose";
  EXPECT_LE(Percentile(adaptive.rtt, 99), bound);
  EXPECT_LT(Percentile(adaptive.rtt, 99.9), Percentile(plain.rtt, 99.9));
  EXPECT_LT(adaptive.Mean(), plain.Mean());
  EXPECT_TRUE(adaptive.layoutA.On());
  EXPECT_EQ(adaptive.learnedByB, adaptive.layoutA);
  EXPECT_GT(adaptive.ab.plain, 0u) << "acknowledgements go plain";
}

// Bulk one way (16 MiB over 25 MB/s, 20-30 ms each way) to a peer without FEC. At 2% loss the
// policy leaves repair to retransmission (fewer bytes than parity with every group); at 10% it
// protects the groups, with parity under a quarter of the data, and the layout it ends on meets
// the bulk target for the loss the path really had. (The estimate is rough in bulk: the engine
// retransmits many segments early, and when the acknowledgement of the original is lost as well,
// the resend's looks like a repair; the first window, sent at once, fills the queue.)
TEST(FecSim, AdaptiveBulkSendsParityOnlyWhenLossIsHeavy) {
  const size_t total = 16 << 20;
  for (double loss : {0.02, 0.10}) {
    SCOPED_TRACE(loss);
    Path path;
    path.loss = loss;
    path.bytesPerMs = 25000;
    path.seed = 5;
    const BulkResult r = RunBulk(path, FecMode::Adaptive(), FecMode::Plain(), total);
    ASSERT_TRUE(r.intact);
    ASSERT_EQ(r.bytes, total);
    EXPECT_TRUE(r.policyA.bulk);
    const double data = static_cast<double>(r.ab.framedData + r.ab.plain);
    const FecPolicy policy;
    if (loss < policy.Config().bulkResidual) {
      EXPECT_EQ(r.ab.parity, 0u);
      continue;
    }
    EXPECT_GT(r.ab.parity, 0u) << "the loss was measured";
    EXPECT_LE(r.ab.parity / data, policy.Config().bulkMaxOverhead);
    EXPECT_GT(r.b.FECRecovered, 0u);
    EXPECT_LE(FecPolicy::Residual(r.lossAB, r.layoutA), policy.Config().bulkResidual)
        << "the layout it ended on meets the bulk target for the loss the path really had ("
        << r.lossAB << ")";
  }
}

// No loss: adaptive mode frames nothing and sends no parity; the sparse echo puts on the wire
// exactly the bytes a plain connection does (the reserved FEC header bytes are not sent).
TEST(FecSim, CleanPathCarriesNoRedundancy) {
  Path path;
  path.seed = 9;
  const EchoResult plain = RunEcho(path, FecMode::Plain(), FecMode::Plain(), 20000);
  const EchoResult adaptive = RunEcho(path, FecMode::Adaptive(), FecMode::Adaptive(), 20000);
  EXPECT_TRUE(adaptive.intact);
  EXPECT_EQ(
      adaptive.ab.framedData + adaptive.ab.parity + adaptive.ba.framedData + adaptive.ba.parity,
      0u);
  EXPECT_EQ(adaptive.ab.bytes, plain.ab.bytes);
  EXPECT_EQ(adaptive.ba.bytes, plain.ba.bytes);
  EXPECT_EQ(adaptive.rtt, plain.rtt);

  path.bytesPerMs = 25000;
  const BulkResult bulk = RunBulk(path, FecMode::Adaptive(), FecMode::Adaptive(), 4 << 20);
  EXPECT_TRUE(bulk.intact);
  EXPECT_EQ(bulk.ab.framedData + bulk.ab.parity + bulk.ba.framedData + bulk.ba.parity, 0u);
}

}  // namespace
}  // namespace vantrel::sim
