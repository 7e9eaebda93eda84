// Two control blocks wired through a lossy channel, on the simulated clock: whatever the channel
// drops, duplicates or reorders, the bytes that come out are the bytes that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <queue>
#include <random>
#include <vector>

#include "base/clock.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

namespace vantrel {
namespace {

constexpr size_t kTotal = 16 << 20;
// The engine's 32-bit clock wraps 0.3 s into every run.
constexpr uint32_t kClockBase = 0xFFFFFFFFu - 300;
// Sequence numbers wrap too, a little after the start.
constexpr uint32_t kFirstSn = 0xFFFFFF00u;

// One direction of the network: each datagram is dropped with probability `loss`, sent twice with
// probability `dup`, and arrives after `delay` plus a random jitter, so later datagrams overtake.
class Channel {
 public:
  Channel(uint64_t seed, double loss, double dup, uint64_t delay, uint64_t jitter)
      : rng_(seed), loss_(loss), dup_(dup), delay_(delay), jitter_(0, jitter) {}

  void Send(const uint8_t* buf, int size, uint64_t now) {
    if (coin_(rng_) < loss_) return;
    int copies = coin_(rng_) < dup_ ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      queue_.push(
          Item{now + delay_ + jitter_(rng_), seq_++, std::vector<uint8_t>(buf, buf + size)});
    }
  }
  bool Due(uint64_t now) const { return !queue_.empty() && queue_.top().at <= now; }
  std::vector<uint8_t> Pop() {
    std::vector<uint8_t> d = std::move(const_cast<Item&>(queue_.top()).bytes);
    queue_.pop();
    return d;
  }
  uint64_t NextAt() const { return queue_.empty() ? UINT64_MAX : queue_.top().at; }

 private:
  struct Item {
    uint64_t at, seq;
    std::vector<uint8_t> bytes;
    bool operator>(const Item& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> coin_{0.0, 1.0};
  double loss_, dup_;
  uint64_t delay_;
  std::uniform_int_distribution<uint64_t> jitter_;
  uint64_t seq_ = 0;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;
};

struct SimCase {
  const char* name;
  bool stream;
  bool gatewayTuning;
  uint64_t seed;
};

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class KcpSimTest : public ::testing::TestWithParam<SimCase> {
 protected:
  void TearDown() override { testclock::Release(); }
};

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kTotal);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t r = rng();
      std::memcpy(v.data() + i, &r, 8);
    }
    return v;
  }();
  return data;
}

void Tune(KCP& k, bool stream, bool gateway) {
  k.stream = stream ? 1 : 0;
  if (gateway) {
    k.WndSize(2048, 2048);
    k.NoDelay(1, 30, 2, 1);
    ASSERT_TRUE(k.SetMtu(1400));
  }
  k.snd_una = k.snd_nxt = k.rcv_nxt = kFirstSn;
}

TEST_P(KcpSimTest, MovesSixteenMiBIntact) {
  const SimCase& c = GetParam();
  const std::vector<uint8_t>& payload = Payload();
  size_t poolBefore = txBufferPool().Outstanding();
  SnmpSnapshot before = sharedSnmp().Snapshot();

  uint64_t t = 0;  // simulated ms since the start; the engine sees kClockBase + t
  testclock::Set(kClockBase);
  Channel ab(c.seed, 0.03, 0.03, 10, 30), ba(c.seed + 1, 0.03, 0.03, 10, 30);
  auto a = NewKCP(0x11223344, [&](uint8_t* buf, int size) { ab.Send(buf, size, t); });
  auto b = NewKCP(0x11223344, [&](uint8_t* buf, int size) { ba.Send(buf, size, t); });
  Tune(*a, c.stream, c.gatewayTuning);
  Tune(*b, c.stream, c.gatewayTuning);

  std::mt19937 sizes(static_cast<uint32_t>(c.seed));
  // Messages stay within the receiver's window, or they could never be handed out.
  std::uniform_int_distribution<size_t> msgSize(1, std::min<uint32_t>(b->rcv_wnd, 16) * b->mss);
  std::deque<size_t> messages;  // sizes sent and not yet received (message mode)
  std::vector<uint8_t> rbuf(255 * datagramLimit);

  size_t sent = 0, received = 0;
  uint64_t flushA = 0, flushB = 0;
  // A stall shows up as a long stretch of simulated time without progress.
  const uint64_t stallLimit = 300'000;
  uint64_t lastProgress = 0;
  size_t lastReceived = 0;
  int lastWaitSnd = 0;

  while ((received < kTotal || a->WaitSnd() > 0) && t - lastProgress < stallLimit) {
    if (received != lastReceived || a->WaitSnd() != lastWaitSnd) {
      lastReceived = received;
      lastWaitSnd = a->WaitSnd();
      lastProgress = t;
    }
    // The writer goes ahead only while both windows have room, as the session does.
    bool wrote = false;
    while (sent < kTotal && static_cast<uint32_t>(a->WaitSnd()) < a->snd_wnd &&
           static_cast<uint32_t>(a->WaitSnd()) < a->rmt_wnd) {
      size_t n = c.stream ? a->mss : msgSize(sizes);
      n = std::min(n, kTotal - sent);
      ASSERT_EQ(a->Send(std::span(payload).subspan(sent, n)), 0);
      if (!c.stream) messages.push_back(n);
      sent += n;
      wrote = true;
    }
    if (wrote) a->flush(false);

    while (ab.Due(t)) {
      std::vector<uint8_t> d = ab.Pop();
      ASSERT_EQ(b->Input(d, true, false), 0);
      for (int n; (n = b->Recv(rbuf)) >= 0;) {
        ASSERT_LE(received + static_cast<size_t>(n), kTotal);
        if (c.stream) {
          ASSERT_LE(static_cast<uint32_t>(n), b->mss) << "one segment per Recv";
        } else {
          ASSERT_FALSE(messages.empty());
          ASSERT_EQ(static_cast<size_t>(n), messages.front()) << "message borders kept";
          messages.pop_front();
        }
        ASSERT_EQ(std::memcmp(rbuf.data(), payload.data() + received, n), 0)
            << "corrupt bytes at offset " << received;
        received += static_cast<size_t>(n);
      }
    }
    while (ba.Due(t)) {
      std::vector<uint8_t> d = ba.Pop();
      ASSERT_EQ(a->Input(d, true, false), 0);
    }
    if (t >= flushA) flushA = t + a->flush(false);
    if (t >= flushB) flushB = t + b->flush(false);

    // Jump to the next event.
    uint64_t next = std::min({flushA, flushB, ab.NextAt(), ba.NextAt()});
    t = std::max(next, t + 1);
    testclock::Set(static_cast<uint32_t>(kClockBase + t));
  }

  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(a->WaitSnd(), 0) << "every segment acknowledged";
  SnmpSnapshot after = sharedSnmp().Snapshot();
  EXPECT_GT(after.RetransSegs - before.RetransSegs, 0u) << "the channel did lose datagrams";
  EXPECT_GT(after.RepeatSegs - before.RepeatSegs, 0u) << "the channel did duplicate datagrams";
  RecordProperty("simulated_ms", std::to_string(t));
  a.reset();
  b.reset();
  EXPECT_EQ(txBufferPool().Outstanding(), poolBefore) << "payload buffers leaked";
}

INSTANTIATE_TEST_SUITE_P(Modes, KcpSimTest,
                         ::testing::Values(SimCase{"StreamGateway", true, true, 1},
                                           SimCase{"MessageGateway", false, true, 2},
                                           SimCase{"StreamDefaults", true, false, 3},
                                           SimCase{"MessageDefaults", false, false, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel
