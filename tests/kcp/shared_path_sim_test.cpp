// An association's streams on one path, in the simulator: two cores tuned as the fast profile
// tunes them, across a rate-limited link with a drop-tail queue, random loss and in-order jitter,
// in virtual time. The streams share the path's one pacer, so an upload beside an echo fills the
// link without overflowing its queue, two uploads share the link evenly and fill it as one does,
// and a burst of new streams on a measured path neither overflows the queue nor starts over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>

#include "kcp/conn_core.h"
#include "shared_path.h"

namespace vantrel::sim {
namespace {

// 20 Mbit/s, 25 ms each way, 2% loss each way, 5 ms of in-order jitter.
const Link kLink{2500, 25, 0.02, 5};
constexpr uint64_t kRunMs = 12000, kWarmMs = 4000;

// The upload fills the link beside the echo and overflows nothing, and every echo comes back.
// (How long the echo waits beside the upload is bounded by the next test, on a path without
// jitter: here in-order jitter stands every datagram behind the one ahead.)
TEST(SharedPathTest, AnUploadBesideAnEchoFillsTheLinkWithoutOverflowingItsQueue) {
  SharedPath p(kLink, 3);
  ASSERT_TRUE(p.A().OpenStream(1, p.Now()));
  ASSERT_TRUE(p.A().OpenStream(2, p.Now()));
  Echo echo(2);
  size_t uploaded = 0;
  while (p.Ms() < kRunMs) {
    Upload(p.A(), 1, p.Now());
    echo.Tick(p);
    const size_t n = Drain(p.B(), 1, p.Now());
    if (p.Ms() >= kWarmMs) uploaded += n;
    p.Step();
  }
  EXPECT_GE(echo.Count(), kRunMs / 20 - 10) << "echoes lost";
  EXPECT_LT(echo.P99(0), 1000u);
  EXPECT_EQ(p.Overflowed(), 0u);
  EXPECT_GE(uploaded / (kLink.bytesPerMs * (kRunMs - kWarmMs)), 0.85) << "the upload's share";
}

// Beside an upload on a lossy path, an echo's messages are not left to timeouts: the upload's
// layout rebuilds none of them, so each stream copies its short messages. 50 Mbit/s, 25 ms each
// way, 2% loss each way; the echo's 99th percentile against its own alone on the same path.
TEST(SharedPathTest, AnEchoBesideAnUploadWaitsLittleLongerThanAlone) {
  const Link link{6250, 25, 0.02};
  // Long enough for a thousand echoes to count: the percentile is then not a handful of them.
  constexpr uint64_t kRunMs = 30000, kWarmMs = 10000;
  auto run = [&link](bool upload, double* share) {
    SharedPath p(link, 1, /*adaptiveFec=*/true);
    EXPECT_TRUE(p.A().OpenStream(1, p.Now()));
    EXPECT_TRUE(p.A().OpenStream(2, p.Now()));
    Echo echo(2);
    size_t uploaded = 0;
    while (p.Ms() < kRunMs) {
      if (upload) Upload(p.A(), 1, p.Now());
      echo.Tick(p);
      const size_t n = Drain(p.B(), 1, p.Now());
      if (p.Ms() >= kWarmMs) uploaded += n;
      p.Step();
    }
    EXPECT_GE(echo.Count(), kRunMs / 20 - 10) << "echoes lost";
    *share = static_cast<double>(uploaded) / (link.bytesPerMs * (kRunMs - kWarmMs));
    return echo.P99(kWarmMs / 20);
  };
  double share = 0;
  const uint64_t alone = run(false, &share);
  const uint64_t beside = run(true, &share);
  EXPECT_LE(static_cast<double>(beside), 1.3 * static_cast<double>(alone))
      << "alone " << alone << " ms, beside the upload " << beside << " ms";
  EXPECT_GE(share, 0.85) << "the upload's share of the link";
}

TEST(SharedPathTest, TwoUploadsShareTheLinkEvenlyAndFillItAsOneDoes) {
  auto run = [](int streams, std::vector<size_t>* each) {
    SharedPath p(kLink, 5);
    for (int i = 1; i <= streams; ++i) EXPECT_TRUE(p.A().OpenStream(i, p.Now()));
    each->assign(streams, 0);
    while (p.Ms() < kRunMs) {
      for (int i = 1; i <= streams; ++i) {
        Upload(p.A(), i, p.Now());
        const size_t n = Drain(p.B(), i, p.Now());
        if (p.Ms() >= kWarmMs) (*each)[i - 1] += n;
      }
      p.Step();
    }
    EXPECT_EQ(p.Overflowed(), 0u);
    size_t total = 0;
    for (size_t n : *each) total += n;
    return total;
  };
  std::vector<size_t> one, two;
  const size_t alone = run(1, &one);
  const size_t both = run(2, &two);
  EXPECT_GE(static_cast<double>(both), 0.95 * static_cast<double>(alone));
  for (size_t n : two) {
    EXPECT_GE(static_cast<double>(n), 0.4 * static_cast<double>(both));
    EXPECT_LE(static_cast<double>(n), 0.6 * static_cast<double>(both));
  }
}

// An upload that starts after a stretch of echo on the same association, as a browser's next
// connection follows a chat's: the echo measured only its own pace, and the upload must not crawl
// up from it. (When the echo's lone segments passed for measures of the path, start-up ended at
// the echo's rate and the upload moved 1.5% of this link; when the echo's end did, it moved
// nothing for 30 s across the emulated link.) 20 Mbit/s, 80 +-40 ms each way in order, 8% loss.
TEST(SharedPathTest, AnUploadAfterAnEchoIsNotHeldToTheEchosPace) {
  const Link bad{2500, 40, 0.08, 80};
  SharedPath p(bad, 1, true);
  EchoThenQuiet(p);
  ASSERT_TRUE(p.A().OpenStream(2, p.Now()));
  const size_t moved = RunUpload(p, 2, p.Ms(), p.Ms() + 20000);
  EXPECT_GE(static_cast<double>(moved) / (bad.bytesPerMs * 20000), 0.5);
}

// On each bad link an upload fills most of the link, and what it resends is what the link lost:
// few segments arrive twice. (With a window from the least round trip, in-order jitter starved
// start-up below a fifth of the link on 80 +-40 ms; with holes resent before FEC could rebuild
// them and acknowledgements lost above a hole read as losses, a tenth of what arrived was sent
// again.)
TEST(SharedPathTest, AnUploadFillsEachBadLink) {
  struct Bound {
    double share;  // of the link, over the last 20 s of 30
  };
  const Bound bounds[] = {{0.75}, {0.85}, {0.72}, {0.85}, {0.85}};
  for (size_t i = 0; i < std::size(kBadLinks); ++i) {
    const Shape& s = kBadLinks[i];
    SCOPED_TRACE(s.name);
    SharedPath p(s.link, 1, true);
    ASSERT_TRUE(p.A().OpenStream(1, p.Now()));
    const size_t moved = RunUpload(p, 1, 10000, 30000);
    EXPECT_GE(static_cast<double>(moved) / (s.link.bytesPerMs * 20000), bounds[i].share);
    const SnmpSnapshot a = p.SnmpA().Snapshot();
    const SnmpSnapshot b = p.SnmpB().Snapshot();
    EXPECT_LE(static_cast<double>(b.RepeatSegs), 0.05 * static_cast<double>(a.OutSegs))
        << "segments sent again that had arrived";
  }
}

// A page's resources: 36 streams of 8-60 KB opened at once on a path an upload has measured.
TEST(SharedPathTest, ABurstOfNewStreamsOnAMeasuredPathOverflowsNothing) {
  SharedPath p(kLink, 9);
  ASSERT_TRUE(p.A().OpenStream(1, p.Now()));
  while (p.Ms() < 3000) {
    Upload(p.A(), 1, p.Now());
    Drain(p.B(), 1, p.Now());
    p.Step();
  }
  const double rate = p.A().Figures().pacingRate;
  EXPECT_GT(rate, 0.5 * kLink.bytesPerMs);
  std::map<uint32_t, size_t> want, got;
  for (uint32_t id = 2; id < 38; ++id) {
    ASSERT_TRUE(p.A().OpenStream(id, p.Now()));
    want[id] = 8000 + (id * 7919) % 52000;
    std::vector<uint8_t> body(want[id], static_cast<uint8_t>(id));
    std::span<const uint8_t> one[1] = {body};
    ASSERT_EQ(p.A().Write(id, one, p.Now()).bytes, body.size());
  }
  const uint64_t start = p.Ms();
  bool done = false;
  while (!done && p.Ms() < start + 10000) {
    Drain(p.B(), 1, p.Now());
    done = true;
    for (auto& [id, n] : want) {
      got[id] += Drain(p.B(), id, p.Now());
      done = done && got[id] == n;
    }
    p.Step();
  }
  EXPECT_TRUE(done);
  EXPECT_EQ(p.Overflowed(), 0u);
  // Not one start-up per stream: about a second of the link's time and a few round trips.
  EXPECT_LT(p.Ms() - start, 2000u);
}

}  // namespace
}  // namespace vantrel::sim
