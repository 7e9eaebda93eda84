// The path on bad links, in the simulator (virtual time, seeded): one association's ends tuned as
// tunnel mode tunes them (the fast profile, adaptive redundancy) across slow, long, jittery and
// lossy links, each with a 100 ms drop-tail queue. Prints, per shape and seed, what a bulk upload
// moves against the link, what it spent doing so, how long a cold 10 MB upload takes (start-up
// included), and what a 50 Hz echo sees alone and beside it.
// Not a test: the figures are for profiling the controller; the tests bound the ones that matter.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kcp/pacer.h"
#include "kcp/snmp.h"
#include "shared_path.h"

namespace vantrel::sim {
namespace {

const Shape kShapes[] = {kBadLinks[0], kBadLinks[1], kBadLinks[2], kBadLinks[3], kBadLinks[4],
                         {"20M 25 2%", {2500, 25, 0.02, 0}}, {"50M 25 2%", {6250, 25, 0.02, 0}}};

constexpr uint64_t kRunMs = 30000, kWarmMs = 10000;

bool gFec = true;

// The pacer's state, one line; `wire` is what a had sent at the last line.
void PrintPacer(SharedPath& p, uint64_t* wire, size_t moved) {
  const Pacer* pc = p.A().Figures().pacer;
  const SnmpSnapshot a = p.SnmpA().Snapshot();
  std::printf("  t=%5llu wire %5.0f B/ms; fec %d+%d overhead %.2f; %-7s bw %6.0f rate %6.0f "
              "minrtt %4u window %7llu inflight %7llu ovf %llu out %llu fast %llu rto %llu "
              "moved %zu\n",
              static_cast<unsigned long long>(p.Ms()),
              static_cast<double>(p.WireBytesA() - *wire) / 500, p.A().GetFecLayout().data,
              p.A().GetFecLayout().parity, pc->Overhead(), pc->ModeName(), pc->Bandwidth(),
              pc->PacingRate(), pc->MinRtt(), static_cast<unsigned long long>(pc->WindowBytes()),
              static_cast<unsigned long long>(pc->InFlight()),
              static_cast<unsigned long long>(p.Overflowed()),
              static_cast<unsigned long long>(a.OutSegs),
              static_cast<unsigned long long>(a.FastRetransSegs),
              static_cast<unsigned long long>(a.LostSegs), moved);
  *wire = p.WireBytesA();
}

// With `trace`, the pacer's state every half second.
std::function<void(size_t)> Tracer(SharedPath& p, bool trace, uint64_t* wire) {
  if (!trace) return nullptr;
  return [&p, wire](size_t moved) {
    if (p.Ms() % 500 == 0) PrintPacer(p, wire, moved);
  };
}

void Bulk(const Shape& s, uint64_t seed, bool trace) {
  SharedPath p(s.link, seed, gFec);
  p.A().OpenStream(1, p.Now());
  uint64_t wire = 0;
  const size_t moved = RunUpload(p, 1, kWarmMs, kRunMs, Tracer(p, trace, &wire));
  const SnmpSnapshot a = p.SnmpA().Snapshot();
  const SnmpSnapshot b = p.SnmpB().Snapshot();
  const double share = static_cast<double>(moved) / (s.link.bytesPerMs * (kRunMs - kWarmMs));
  const double out = static_cast<double>(a.OutSegs);
  const ConnCore::SendFigures f = p.A().Figures();
  std::printf(
      "%-16s seed %llu  bulk %.3f of link  resent %5.1f%% (fast %4.1f%%, timeout %4.1f%%) "
      "repeats at b %4.1f%%  parity rx %4.1f%% of data  overflow %llu  pacing %.0f B/ms\n",
      s.name, static_cast<unsigned long long>(seed), share,
      100.0 * static_cast<double>(a.RetransSegs) / out,
      100.0 * static_cast<double>(a.FastRetransSegs) / out,
      100.0 * static_cast<double>(a.LostSegs) / out,
      100.0 * static_cast<double>(b.RepeatSegs) / out,
      100.0 * static_cast<double>(b.FECParityShards) / static_cast<double>(b.InPkts),
      static_cast<unsigned long long>(p.Overflowed()), f.pacingRate);
}

// A cold 10 MB upload on a fresh association, as each of linklab's bulk rows opens one: the ms
// until b has read it all. Start-up weighs on it as it does on those rows.
constexpr size_t kColdBytes = 10000000;

uint64_t ColdTransfer(const Shape& s, uint64_t seed, bool trace) {
  SharedPath p(s.link, seed, true);
  p.A().OpenStream(1, p.Now());
  uint64_t wire = 0;
  const auto each = Tracer(p, trace, &wire);
  size_t moved = 0;
  while (moved < kColdBytes && p.Ms() < kRunMs * 4) {
    Upload(p.A(), 1, p.Now());
    moved += Drain(p.B(), 1, p.Now());
    if (each) each(moved);
    p.Step();
  }
  return p.Ms();
}

// The link's own time for the cold upload: its bytes at the link's rate, plus one least delay.
double ColdIdealMs(const Shape& s) {
  return kColdBytes / s.link.bytesPerMs + static_cast<double>(s.link.delayMs);
}

void EchoBeside(const Shape& s, uint64_t seed, bool upload) {
  SharedPath p(s.link, seed, true);
  p.A().OpenStream(1, p.Now());
  p.A().OpenStream(2, p.Now());
  Echo echo(2);
  size_t moved = 0;
  while (p.Ms() < kRunMs) {
    if (upload) Upload(p.A(), 1, p.Now());
    echo.Tick(p);
    const size_t n = Drain(p.B(), 1, p.Now());
    if (p.Ms() >= kWarmMs) moved += n;
    p.Step();
  }
  const size_t skip = kWarmMs / 20;
  std::printf("%-16s seed %llu  echo %s: p50 %llu p99 %llu ms (%zu back)%s", s.name,
              static_cast<unsigned long long>(seed), upload ? "beside upload" : "alone        ",
              static_cast<unsigned long long>(echo.Percentile(50, skip)),
              static_cast<unsigned long long>(echo.Percentile(99, skip)), echo.Count(),
              upload ? "" : "\n");
  if (upload) {
    std::printf("  upload %.3f of link\n",
                static_cast<double>(moved) / (s.link.bytesPerMs * (kRunMs - kWarmMs)));
  }
}

// Bulk on a new stream after 10 s of echo on the same association, the echo ended a second
// before: the path is measured by the echo (an application-limited sender) when the upload
// starts.
void BulkAfterEcho(const Shape& s, uint64_t seed, bool trace) {
  SharedPath p(s.link, seed, true);
  EchoThenQuiet(p);
  p.A().OpenStream(2, p.Now());
  uint64_t wire = p.WireBytesA();
  const size_t moved =
      RunUpload(p, 2, p.Ms(), p.Ms() + kRunMs - kWarmMs, Tracer(p, trace, &wire));
  std::printf("%-16s seed %llu  bulk after 10 s of echo %.3f of link\n", s.name,
              static_cast<unsigned long long>(seed),
              static_cast<double>(moved) / (s.link.bytesPerMs * (kRunMs - kWarmMs)));
}

}  // namespace
}  // namespace vantrel::sim

int main(int argc, char** argv) {
  using namespace vantrel::sim;  // NOLINT(google-build-using-namespace)
  // path_sim_bench [SHAPE [trace|nofec|cold [SEED]]]: only the shapes whose name has SHAPE in it;
  // with "trace", the pacer's state every half second of the bulk run of SEED (1); with "nofec",
  // bulk without redundancy; with "cold", only the cold 10 MB upload, over twenty seeds.
  const std::string only = argc > 1 ? argv[1] : "";
  const bool trace = argc > 2 && std::string(argv[2]).find("trace") != std::string::npos;
  gFec = !(argc > 2 && std::string(argv[2]).find("nofec") != std::string::npos);
  if (argc > 2 && std::string(argv[2]) == "cold") {
    for (const Shape& s : kShapes) {
      if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
      uint64_t sum = 0, worst = 0;
      constexpr uint64_t kSeeds = 20;
      for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
        const uint64_t ms = ColdTransfer(s, seed, false);
        sum += ms;
        worst = std::max(worst, ms);
      }
      std::printf("%-16s 10 MB cold, %llu seeds: mean %llu ms, worst %llu ms (link %.0f ms)\n",
                  s.name, static_cast<unsigned long long>(kSeeds),
                  static_cast<unsigned long long>(sum / kSeeds),
                  static_cast<unsigned long long>(worst), ColdIdealMs(s));
    }
    return 0;
  }
  for (const Shape& s : kShapes) {
    if (!only.empty() && std::string(s.name).find(only) == std::string::npos) continue;
    for (uint64_t seed : {1, 2}) Bulk(s, seed, trace && seed == (argc > 3 ? std::stoull(argv[3]) : 1));
    for (uint64_t seed : {1, 2}) {
      const uint64_t ms = ColdTransfer(s, seed, false);
      std::printf("%-16s seed %llu  10 MB cold in %llu ms (%.2f of the link's %.0f ms)\n", s.name,
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(ms),
                  ColdIdealMs(s) / static_cast<double>(ms), ColdIdealMs(s));
    }
    EchoBeside(s, 1, false);
    EchoBeside(s, 1, true);
    BulkAfterEcho(s, 1, trace);
  }
}
