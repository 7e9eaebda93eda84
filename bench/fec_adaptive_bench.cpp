// Sending redundancy in the simulator (tests/kcp/fec_scenarios.h), in virtual time: the sparse
// echo (100 bytes every 20 ms, both ends sending alike) and a one-way bulk transfer over a
// 25 MB/s path with a 100 ms queue, each without FEC, with fixed layouts and adaptively, at the
// loss rates of the lossy-link benchmark (5% for the echo, 2% for bulk; the same each way).
// Prints round-trip percentiles, throughput, and bytes on the wire (with 28 bytes of IPv4 and
// UDP header per datagram) per payload byte. Deterministic: the same seeds give the same table.
//
// Fixed layouts frame every datagram (acknowledgements too); adaptive mode frames only datagrams
// that carry data. Both ends run stream mode, acknowledgements at once, a 10 ms interval, fast
// resend after 2, no congestion window, pacing and 1024-segment windows.
//
//   fec_adaptive_bench [seconds] [seeds]     echo duration (default 60) and seeds per row (3)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/kcp/fec_scenarios.h"

using namespace vantrel;
using namespace vantrel::sim;

namespace {

std::string Name(FecMode m) {
  switch (m.kind) {
    case FecMode::kPlain:
      return "none";
    case FecMode::kAdaptive:
      return "adaptive";
    default:
      return std::to_string(m.layout.data) + "+" + std::to_string(m.layout.parity);
  }
}

std::string Layout(FecLayout l) {
  return l.On() ? std::to_string(l.data) + "+" + std::to_string(l.parity) : "none";
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t seconds = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 60;
  const uint64_t seeds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3;

  std::printf("sparse echo: 100 B every 20 ms for %llu s, 20-30 ms each way\n",
              static_cast<unsigned long long>(seconds));
  std::printf("%-5s %-9s %4s %7s %6s %6s %6s %6s %9s %7s\n", "loss", "fec", "seed", "mean", "p50",
              "p99", "p99.9", "max", "wire/pay", "final");
  const FecMode echoModes[] = {FecMode::Plain(),     FecMode::Fixed(1, 1),  FecMode::Fixed(1, 2),
                               FecMode::Fixed(2, 1), FecMode::Fixed(10, 3), FecMode::Adaptive()};
  for (double loss : {0.0, 0.05}) {
    for (FecMode m : echoModes) {
      for (uint64_t seed = 1; seed <= (loss == 0 ? 1 : seeds); ++seed) {
        Path p;
        p.loss = loss;
        p.seed = seed;
        const EchoResult r = RunEcho(p, m, m, seconds * 1000);
        std::printf("%-5.2f %-9s %4llu %7.1f %6.0f %6.0f %6.0f %6.0f %9.2f %7s%s\n", loss,
                    Name(m).c_str(), static_cast<unsigned long long>(seed), r.Mean(),
                    Percentile(r.rtt, 50), Percentile(r.rtt, 99), Percentile(r.rtt, 99.9),
                    Percentile(r.rtt, 100), r.WirePerPayload(), Layout(r.layoutA).c_str(),
                    r.intact && r.rtt.size() == r.sent ? "" : " BAD");
      }
    }
  }

  const size_t bulk = 40 << 20;
  std::printf("\nbulk: %zu MiB one way, 25 MB/s, 20-30 ms each way, 100 ms queue\n", bulk >> 20);
  std::printf("%-5s %-9s %4s %7s %9s %10s %7s %8s %8s\n", "loss", "fec", "seed", "MB/s", "wire/pay",
              "parity/dat", "final", "est.loss", "path");
  for (double loss : {0.0, 0.02}) {
    for (FecMode m :
         {FecMode::Plain(), FecMode::Fixed(10, 1), FecMode::Fixed(20, 2), FecMode::Adaptive()}) {
      for (uint64_t seed = 1; seed <= (loss == 0 ? 1 : seeds); ++seed) {
        Path p;
        p.loss = loss;
        p.bytesPerMs = 25000;
        p.seed = seed;
        const BulkResult r = RunBulk(p, m, FecMode::Plain(), bulk);
        const double dataDgrams = static_cast<double>(r.ab.framedData + r.ab.plain);
        std::printf("%-5.2f %-9s %4llu %7.2f %9.3f %10.3f %7s %8.4f %8.4f%s\n", loss,
                    Name(m).c_str(), static_cast<unsigned long long>(seed), r.MBps(),
                    r.WirePerPayload(), r.ab.parity / dataDgrams, Layout(r.layoutA).c_str(),
                    r.policyA.loss, r.lossAB, r.intact && r.bytes == bulk ? "" : " BAD");
      }
    }
  }
  return 0;
}
