// An association's streams on one path, in the simulator: two cores tuned as the fast profile
// tunes them, across a rate-limited link with a drop-tail queue, random loss and in-order jitter,
// in virtual time. The streams share the path's one pacer, so an upload beside an echo fills the
// link without overflowing its queue, two uploads share the link evenly and fill it as one does,
// and a burst of new streams on a measured path neither overflows the queue nor starts over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core_fixtures.h"
#include "kcp/conn_core.h"
#include "kcp/snmp.h"
#include "sim_channel.h"

namespace vantrel {
namespace {

constexpr uint32_t kClockBase = 0xFFFF0000u;  // the 32-bit clock wraps early in every run

struct Link {
  double bytesPerMs;
  uint64_t delayMs;  // each way
  double loss;       // each way
  uint64_t jitterMs = 0;
  double queueMs = 100;
};

// A dialer (a) and an acceptor (b) of streams across `link`.
class SharedPath {
 public:
  SharedPath(const Link& link, uint64_t seed)
      : ab_(seed, link.loss, 0, link.delayMs, link.jitterMs),
        ba_(seed + 7, link.loss, 0, link.delayMs, link.jitterMs),
        outA_(pool_),
        outB_(pool_),
        a_(Options(CoreOptions::Streams::kOpen), outA_, pool_, snmpA_),
        b_(Options(CoreOptions::Streams::kAccept), outB_, pool_, snmpB_) {
    for (Channel* c : {&ab_, &ba_}) {
      c->SetFifo(true);
      c->SetRate(link.bytesPerMs, link.queueMs);
    }
    for (ConnCore* c : {&a_, &b_}) {
      c->SetStreamMode(true);
      c->SetWindowSize(8192, 8192);
      c->SetNoDelay({1, 10, 2, 1});
      EXPECT_TRUE(c->SetMtu(1400));
      c->SetACKNoDelay(true);
      c->SetPacing(true);
    }
  }

  ConnCore& A() { return a_; }
  ConnCore& B() { return b_; }
  uint32_t Now() const { return static_cast<uint32_t>(kClockBase + t_); }
  uint64_t Ms() const { return t_; }
  uint64_t Overflowed() const { return ab_.Overflowed(); }

  // One millisecond: what is due arrives, and both cores advance when due.
  void Step() {
    for (PoolBuffer& d : outA_.Take()) ab_.Send(d.data(), d.size(), t_);
    for (PoolBuffer& d : outB_.Take()) ba_.Send(d.data(), d.size(), t_);
    while (ab_.Due(t_)) {
      std::vector<uint8_t> d = ab_.Pop();
      b_.Input(d, Now());
    }
    while (ba_.Due(t_)) {
      std::vector<uint8_t> d = ba_.Pop();
      a_.Input(d, Now());
    }
    for (ConnCore* c : {&a_, &b_}) {
      if (c->Delay(Now()) == 0) c->Advance(Now());
    }
    ConnCore::StreamNews news;
    b_.TakeStreamNews(&news);
    ++t_;
  }

 private:
  static CoreOptions Options(CoreOptions::Streams role) {
    CoreOptions o;
    o.streams = role;
    return o;
  }

  uint64_t t_ = 0;
  Channel ab_, ba_;
  BufferPool pool_;
  Snmp snmpA_, snmpB_;
  DatagramQueue outA_, outB_;
  ConnCore a_, b_;
};

// Writes what stream `id` takes of an endless upload.
void Upload(ConnCore& c, uint32_t id, uint32_t now) {
  static const std::vector<uint8_t> kChunk(16384, 0x5a);
  std::span<const uint8_t> one[1] = {kChunk};
  while (c.Writable(id)) c.Write(id, one, now);
}

size_t Drain(ConnCore& c, uint32_t id, uint32_t now, std::vector<uint8_t>* keep = nullptr) {
  uint8_t buf[65536];
  size_t total = 0;
  for (;;) {
    const ConnCore::Io io = c.Read(id, buf, now);
    if (io.bytes == 0) return total;
    total += io.bytes;
    if (keep) keep->insert(keep->end(), buf, buf + io.bytes);
  }
}

// A 100-byte message every 20 ms on stream `id`, echoed by b; the round trips each saw.
class Echo {
 public:
  explicit Echo(uint32_t id) : id_(id) {}
  void Tick(SharedPath& p) {
    if (p.Ms() >= next_) {
      uint8_t msg[100] = {};
      const uint64_t sent = p.Ms();
      std::memcpy(msg, &sent, sizeof sent);
      std::span<const uint8_t> one[1] = {msg};
      if (p.A().Write(id_, one, p.Now()).bytes == sizeof msg) next_ += 20;
    }
    echo_.clear();
    Drain(p.B(), id_, p.Now(), &echo_);
    if (!echo_.empty()) {
      std::span<const uint8_t> one[1] = {echo_};
      p.B().Write(id_, one, p.Now());
    }
    Drain(p.A(), id_, p.Now(), &back_);
    while (back_.size() >= 100) {
      uint64_t sent = 0;
      std::memcpy(&sent, back_.data(), sizeof sent);
      rtts_.push_back(p.Ms() - sent);
      back_.erase(back_.begin(), back_.begin() + 100);
    }
  }
  // The 99th percentile of the round trips after `skip` messages.
  uint64_t P99(size_t skip) const {
    std::vector<uint64_t> r(rtts_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, rtts_.size())),
                            rtts_.end());
    if (r.empty()) return UINT64_MAX;
    std::sort(r.begin(), r.end());
    return r[std::min(r.size() - 1, r.size() * 99 / 100)];
  }
  size_t Count() const { return rtts_.size(); }

 private:
  const uint32_t id_;
  uint64_t next_ = 0;
  std::vector<uint8_t> echo_, back_;
  std::vector<uint64_t> rtts_;
};

// 20 Mbit/s, 25 ms each way, 2% loss each way, 5 ms of in-order jitter.
const Link kLink{2500, 25, 0.02, 5};
constexpr uint64_t kRunMs = 12000, kWarmMs = 4000;

// The upload fills the link beside the echo and overflows nothing, and every echo comes back.
// (How long the echo waits behind the upload's queue is not bounded here yet: p99 236 ms beside
// it against 124 ms alone on this link, see the path issue's note.)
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
}  // namespace vantrel
