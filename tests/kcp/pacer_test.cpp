// Pacing, in the simulator: one engine sends a stream to another across a rate-limited link with
// a drop-tail queue (a FIFO channel), in virtual time. Paced, the sender fills the link without
// overflowing its queue, and repairs random loss without timeouts; unpaced, a window sized for the
// link's round trip leaves in bursts that the queue drops.
#include "kcp/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "kcp/conn_core.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "sim_channel.h"

namespace vantrel {
namespace {

struct Link {
  double bytesPerMs;
  uint64_t delayMs;  // each way, the least
  double loss;       // each way
  double queueMs = 100;
  uint64_t jitterMs = 0;  // each way, up to this much more; datagrams stay in order
};

struct Outcome {
  bool intact = false;
  uint64_t ms = 0;              // until every byte was read
  double steadyBytesPerMs = 0;  // over the second half of the stream
  uint64_t offered = 0, lost = 0, overflowed = 0;
  uint64_t retransmitted = 0, timeouts = 0;
  double maxPacingRate = 0;  // bytes per ms
  double bandwidth = 0;      // the pacer's estimate at the end
};

// The stream the fast profile sends: stream mode, 8192-segment windows, 10 ms interval, fast
// resend after 2, acknowledgements at once. `writes(t, sent)` says how many bytes the
// application offers at time t (it is asked whenever the window has room).
class PacedPair {
 public:
  PacedPair(const Link& link, bool paced, uint64_t seed)
      : ab_(seed, link.loss, 0, link.delayMs, link.jitterMs),
        ba_(seed + 1, link.loss, 0, link.delayMs, link.jitterMs) {
    ab_.SetFifo(true);
    ba_.SetFifo(true);
    ab_.SetRate(link.bytesPerMs, link.queueMs);
    a_ = std::make_unique<KCP>(
        1, [this](PoolBuffer d) { ab_.Send(d.data(), d.size(), t_); }, txBufferPool(), snmpA_);
    b_ = std::make_unique<KCP>(
        1, [this](PoolBuffer d) { ba_.Send(d.data(), d.size(), t_); }, txBufferPool(), snmpB_);
    for (KCP* k : {a_.get(), b_.get()}) {
      k->stream = 1;
      k->WndSize(8192, 8192);
      k->NoDelay(1, 10, 2, 1);
      EXPECT_TRUE(k->SetMtu(1400));
    }
    if (paced) a_->SetPacing(true);
  }

  Outcome Run(size_t total, const std::function<size_t(uint64_t, size_t)>& writes) {
    Outcome o;
    std::vector<uint8_t> payload(total);
    for (size_t i = 0; i < total; ++i) payload[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    std::vector<uint8_t> got;
    got.reserve(total);
    std::vector<uint8_t> rbuf(datagramLimit);
    size_t sent = 0;
    uint64_t flushA = 0, flushB = 0, halfAt = 0;
    const uint64_t limit = 600'000;
    while (got.size() < total && t_ < limit) {
      while (sent < total && static_cast<uint32_t>(a_->WaitSnd()) < a_->snd_wnd) {
        const size_t n = std::min({writes(t_, sent), total - sent, size_t{a_->mss}});
        if (n == 0) break;
        a_->Send(std::span(payload).subspan(sent, n));
        sent += n;
      }
      while (ab_.Due(t_)) {
        std::vector<uint8_t> d = ab_.Pop();
        b_->Input(d, true, true, Now());
        for (int n; (n = b_->Recv(rbuf)) > 0;) got.insert(got.end(), rbuf.begin(), rbuf.begin() + n);
      }
      while (ba_.Due(t_)) {
        std::vector<uint8_t> d = ba_.Pop();
        a_->Input(d, true, true, Now());
      }
      if (t_ >= flushA) flushA = t_ + a_->flush(false, Now());
      if (t_ >= flushB) flushB = t_ + b_->flush(false, Now());
      if (const Pacer* p = a_->GetPacer())
        o.maxPacingRate = std::max(o.maxPacingRate, p->PacingRate());
      if (halfAt == 0 && got.size() >= total / 2) halfAt = t_;
      t_ = std::max(std::min({flushA, flushB, ab_.NextAt(), ba_.NextAt()}), t_ + 1);
    }
    o.intact = got.size() == total && std::equal(got.begin(), got.end(), payload.begin());
    o.ms = t_;
    if (halfAt > 0 && t_ > halfAt) {
      o.steadyBytesPerMs = static_cast<double>(total - total / 2) / static_cast<double>(t_ - halfAt);
    }
    o.offered = ab_.Offered();
    o.lost = ab_.Dropped() - ab_.Overflowed();
    o.overflowed = ab_.Overflowed();
    const SnmpSnapshot s = snmpA_.Snapshot();
    o.retransmitted = s.RetransSegs;
    o.timeouts = s.LostSegs;
    if (const Pacer* p = a_->GetPacer()) o.bandwidth = p->Bandwidth();
    return o;
  }

  uint64_t Elapsed() const { return t_; }

 private:
  uint32_t Now() const { return static_cast<uint32_t>(t_); }

  uint64_t t_ = 0;
  Channel ab_, ba_;
  Snmp snmpA_, snmpB_;
  std::unique_ptr<KCP> a_, b_;
};

size_t AllAtOnce(uint64_t, size_t) { return SIZE_MAX; }

// The engine's 32-bit clock wraps a little into every exchange.
constexpr uint32_t kClockBaseForPacing = 0xFFFFFFFFu - 500;

struct PathCase {
  const char* name;
  Link link;
  size_t total;
  // How far the estimate may be off: a 2 ms round trip is two ticks of the engine's clock.
  double estimateTolerance = 0.1;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PacingTest : public testing::TestWithParam<PathCase> {};

// Paced, the stream fills the link once start-up is over, start-up is over within a few round
// trips however the round trips jitter, the queue never overflows, and what is resent is what the
// link lost: each loss once, plus the segments whose acknowledgement it lost (KCP acknowledges
// each segment once), and no timeouts.
TEST_P(PacingTest, FillsTheLinkWithoutOverflowingItsQueue) {
  const PathCase& c = GetParam();
  PacedPair pair(c.link, true, 7);
  const Outcome o = pair.Run(c.total, AllAtOnce);
  ASSERT_TRUE(o.intact);
  // Headers take 24 of every 1400 bytes and repairs a share as large as the loss.
  const double payloadRate = c.link.bytesPerMs * 1376 / 1400 * (1 - c.link.loss);
  EXPECT_GE(o.steadyBytesPerMs, 0.9 * payloadRate);
  // Start-up doubles the rate every round trip from 64 segments a round trip: reaching the link
  // takes log2 of their ratio in rounds; a start-up that ends early crawls up at the probes' pace
  // (a quarter more every eight round trips) and misses this by seconds.
  const double rtt = 2.0 * static_cast<double>(c.link.delayMs + c.link.jitterMs);
  const double startupRounds = std::log2(c.link.bytesPerMs * rtt / (64 * 1400)) + 4;
  EXPECT_LE(static_cast<double>(o.ms), static_cast<double>(c.total) / (0.9 * payloadRate) +
                                           std::max(startupRounds, 0.0) * rtt);
  EXPECT_EQ(o.overflowed, 0u);
  EXPECT_LE(o.timeouts, o.offered / 1000);
  EXPECT_LE(o.retransmitted, 2 * o.lost + o.offered / 200);
  EXPECT_NEAR(o.bandwidth, c.link.bytesPerMs, c.estimateTolerance * c.link.bytesPerMs)
      << "the estimate is the link's rate (in the engine's bytes, as the link counts them)";
}

INSTANTIATE_TEST_SUITE_P(Paths, PacingTest,
                         testing::Values(PathCase{"LongFatLossy", {25000, 25, 0.02}, 16 << 20},
                                         PathCase{"LongFatClean", {25000, 25, 0}, 16 << 20},
                                         PathCase{"SlowLossy", {2500, 25, 0.02}, 3 << 20},
                                         PathCase{"ShortFast", {100000, 1, 0.01}, 32 << 20, 0.2},
                                         // 25 +-5 ms each way, in order: round trips of 40 to 60 ms
                                         // that are not a queue.
                                         PathCase{"Jittered", {25000, 20, 0.02, 100, 10}, 32 << 20},
                                         // 400 Mbit/s, 80 ms round trips, 1% loss.
                                         PathCase{"LongFatterLossy", {50000, 40, 0.01}, 64 << 20}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fault pacing mends: the same window, unpaced, leaves in bursts the queue cannot hold, and
// segments waiting their turn in it time out.
TEST(PacingTest, UnpacedTheWindowOverflowsTheQueue) {
  const Link link{25000, 25, 0.02};
  PacedPair pair(link, false, 7);
  const Outcome o = pair.Run(16 << 20, AllAtOnce);
  ASSERT_TRUE(o.intact);
  EXPECT_GT(o.overflowed, o.offered / 20);
  EXPECT_GT(o.timeouts, o.offered / 20);
}

// A stretch in which the application offers less than the link carries neither lowers the
// estimate (a trickle measures the application, not the path) nor lets the rate run away; bulk
// after it again leaves the queue alone.
TEST(PacingTest, AnApplicationLimitedStretchKeepsTheEstimate) {
  const Link link{25000, 25, 0.01};
  PacedPair pair(link, true, 11);
  const size_t bulk = 8 << 20, trickle = 300 * 1000;
  // Bulk, then 1000 bytes every 10 ms for about three seconds, then bulk again.
  uint64_t last = 0;
  const auto writes = [&](uint64_t t, size_t sent) -> size_t {
    if (sent < bulk || sent >= bulk + trickle) return SIZE_MAX;
    if (t < last + 10) return 0;
    last = t;
    return 1000;
  };
  const Outcome o = pair.Run(2 * bulk + trickle, writes);
  ASSERT_TRUE(o.intact);
  EXPECT_GE(pair.Elapsed(), 3000u) << "the trickle took its time";
  EXPECT_NEAR(o.bandwidth, link.bytesPerMs, 0.1 * link.bytesPerMs);
  EXPECT_LE(o.maxPacingRate, 3 * link.bytesPerMs);
  EXPECT_EQ(o.overflowed, 0u);
}


// A tunnel's short exchange between two paced cores with the fast profile's tuning: the gateway
// sends its request, the exit answers with a two-byte reply, the gateway sends a GET, and the
// exit sends a response of 8-60 KB whose service then closes. The reply is the exit's first
// data, so its lone segment gave the pacer its first delivery-rate sample: a few bytes over a
// round trip. Taken as the path's rate, it set the timeout of every segment of the response
// that followed to the time that rate needs to drain them, tens of seconds; a lost last segment,
// which no later acknowledgement can fast-resend, then waited that long. Each exchange must end
// within a few round trips however the seeded loss falls.
struct ExchangeCase {
  const char* name;
  size_t minResponse, maxResponse;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class PacedCoresTest : public testing::TestWithParam<ExchangeCase> {};

TEST_P(PacedCoresTest, AShortResponseAfterATinyReplyNeverStalls) {
  const ExchangeCase& c = GetParam();
  constexpr uint64_t kDelayMs = 50, kJitterMs = 10;
  constexpr double kLoss = 0.05;
  constexpr int kExchanges = 200;
  constexpr uint64_t kBoundMs = 3000;  // 30 round trips: repairs, never a stall
  BufferPool pool;
  std::vector<std::string> stalled;
  uint64_t slowest = 0;
  for (int seed = 1; seed <= kExchanges; ++seed) {
    std::mt19937_64 rng(static_cast<uint64_t>(seed));
    std::vector<uint8_t> response(c.minResponse + rng() % (c.maxResponse - c.minResponse));
    for (uint8_t& b : response) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> request(20, 0x52), reply = {5, 0}, get(80, 0x47);

    DatagramQueue outA(pool), outB(pool);
    Snmp snmpA, snmpB;
    CoreOptions oa, ob;
    oa.conv = ob.conv = 0x7E57;
    ConnCore a(std::move(oa), outA, pool, snmpA), b(std::move(ob), outB, pool, snmpB);
    for (ConnCore* c : {&a, &b}) {
      c->SetStreamMode(true);
      c->SetWindowSize(4096, 4096);
      c->SetNoDelay({.nodelay = 1, .interval = 10, .resend = 2, .nc = 1});
      c->SetACKNoDelay(true);
      c->SetPacing(true);
    }
    Channel ab(seed * 2, kLoss, 0, kDelayMs, kJitterMs), ba(seed * 2 + 1, kLoss, 0, kDelayMs, kJitterMs);
    ab.SetFifo(true);
    ba.SetFifo(true);

    uint64_t t = 0;
    auto now = [&t] { return static_cast<uint32_t>(kClockBaseForPacing + t); };
    auto write = [&](ConnCore& c, const std::vector<uint8_t>& bytes) {
      std::span<const uint8_t> one[1] = {bytes};
      ASSERT_EQ(c.Write(ConnCore::kOwn, one, now()).bytes, bytes.size());
    };
    std::vector<uint8_t> gotA, gotB, rbuf(65536);
    auto read = [&](ConnCore& c, std::vector<uint8_t>& got) {
      while (size_t n = c.Read(ConnCore::kOwn, rbuf, now()).bytes) got.insert(got.end(), rbuf.begin(), rbuf.begin() + n);
    };
    write(a, request);
    bool replied = false, asked = false, answered = false;
    while (t < 60'000) {
      while (ab.Due(t)) {
        std::vector<uint8_t> d = ab.Pop();
        b.Input(d, now());
      }
      while (ba.Due(t)) {
        std::vector<uint8_t> d = ba.Pop();
        a.Input(d, now());
      }
      read(a, gotA);
      read(b, gotB);
      if (!replied && gotB.size() >= request.size()) {
        write(b, reply);
        replied = true;
      }
      if (!asked && gotA.size() >= reply.size()) {
        write(a, get);
        asked = true;
      }
      if (!answered && gotB.size() >= request.size() + get.size()) {
        write(b, response);
        answered = true;
      }
      if (HasFatalFailure()) return;
      if (answered && gotA.size() == reply.size() + response.size() && b.WaitSnd(ConnCore::kOwn) == 0) break;
      for (ConnCore* c : {&a, &b}) {
        if (c->Delay(now()) == 0) c->Advance(now());
      }
      for (PoolBuffer& d : outA.Take()) ab.Send(d.data(), d.size(), t);
      for (PoolBuffer& d : outB.Take()) ba.Send(d.data(), d.size(), t);
      uint64_t next = std::min(ab.NextAt(), ba.NextAt());
      for (ConnCore* c : {&a, &b}) {
        const uint32_t d = c->Delay(now());
        if (d != ConnCore::kIdle) next = std::min(next, t + std::max<uint32_t>(d, 1));
      }
      ASSERT_NE(next, UINT64_MAX) << "seed " << seed << ": nothing due and nothing in flight";
      t = next;
    }
    slowest = std::max(slowest, t);
    if (t > kBoundMs) {
      stalled.push_back("seed " + std::to_string(seed) + ": " + std::to_string(gotA.size()) +
                        " of " + std::to_string(reply.size() + response.size()) + " bytes in " +
                        std::to_string(t) + " ms");
    } else {
      ASSERT_EQ(gotA.size(), reply.size() + response.size()) << "seed " << seed;
      EXPECT_TRUE(std::equal(response.begin(), response.end(), gotA.begin() + 2)) << "seed " << seed;
    }
    a.Close(now());
    b.Close(now());
  }
  EXPECT_TRUE(stalled.empty()) << stalled.size() << " of " << kExchanges << " stalled, e.g. "
                               << stalled.front() << ", " << stalled.back();
  RecordProperty("slowest_ms", std::to_string(slowest));
}

// Responses that fit the initial window, as short fetches' do, and ones that outgrow it, whose
// tail leaves while the first acknowledgements are still coming in.
INSTANTIATE_TEST_SUITE_P(Sizes, PacedCoresTest,
                         testing::Values(ExchangeCase{"WithinTheInitialWindow", 8000, 60000},
                                         ExchangeCase{"BeyondTheInitialWindow", 60000, 400000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
