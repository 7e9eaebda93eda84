#include "kcp/kcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "kcp/pacer.h"
#include "kcp/snmp.h"

// Segments are written as designated initializers naming only the fields that matter; GCC 12
// warns about the rest although they have defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantrel {
namespace {

constexpr uint32_t kStart = 1'000'000;  // test clock origin; any value works, 0 hides mistakes

// A segment as seen on the wire, for building input and reading output.
struct Seg {
  uint32_t conv = 1;
  uint8_t cmd = KCP_CMD_PUSH;
  uint8_t frg = 0;
  uint16_t wnd = 32;
  uint32_t ts = 0;
  uint32_t sn = 0;
  uint32_t una = 0;
  std::vector<uint8_t> data;
  std::optional<uint32_t> len;  // overrides the encoded len (for malformed input)
};

std::vector<uint8_t> Build(const std::vector<Seg>& segs) {
  std::vector<uint8_t> out;
  for (const Seg& s : segs) {
    uint8_t h[KCP_HEADER_LEN];
    EncodeSegmentHeader({s.conv, s.cmd, s.frg, s.wnd, s.ts, s.sn, s.una,
                         s.len.value_or(static_cast<uint32_t>(s.data.size()))},
                        h);
    out.insert(out.end(), h, h + KCP_HEADER_LEN);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

// Every segment of one emitted datagram; fails the test on a torn segment.
std::vector<Seg> Parse(const std::vector<uint8_t>& d, size_t reserved = 0) {
  std::vector<Seg> segs;
  size_t off = reserved;
  while (off < d.size()) {
    EXPECT_GE(d.size() - off, KCP_HEADER_LEN);
    if (d.size() - off < KCP_HEADER_LEN) break;
    SegmentHeader h;
    DecodeSegmentHeader(std::span(d).subspan(off), &h);
    Seg s{h.conv, h.cmd, h.frg, h.wnd, h.ts, h.sn, h.una, {}, std::nullopt};
    const uint32_t len = h.len;
    const uint8_t* p = d.data() + off + KCP_HEADER_LEN;
    off += KCP_HEADER_LEN;
    EXPECT_LE(len, d.size() - off);
    if (len > d.size() - off) break;
    s.data.assign(p, p + len);
    off += len;
    segs.push_back(std::move(s));
  }
  return segs;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

// A segment for a receive queue, with `len` payload bytes.
segment Rx(uint32_t sn, uint8_t frg, size_t len) {
  segment s = newSegment(txBufferPool(), len);
  std::memset(s.data.data(), static_cast<int>(sn), len);
  s.sn = sn;
  s.frg = frg;
  return s;
}

class KcpTest : public ::testing::Test {
 protected:
  void SetUp() override { outstanding_ = txBufferPool().Outstanding(); }
  void TearDown() override {
    kcp_.reset();
    // Every payload a test made went back to the pool.
    EXPECT_EQ(txBufferPool().Outstanding(), outstanding_);
  }

  KCP& Make(uint32_t conv = 1) {
    kcp_ = NewKCP(conv, Collect());
    return *kcp_;
  }
  output_callback Collect() {
    return [this](PoolBuffer d) { out_.emplace_back(d.data(), d.data() + d.size()); };
  }
  std::vector<Seg> OutSegs(uint8_t cmd = 0) const {
    std::vector<Seg> all;
    for (const auto& d : out_) {
      for (Seg& s : Parse(d, kcp_->reserved)) {
        if (cmd == 0 || s.cmd == cmd) all.push_back(std::move(s));
      }
    }
    return all;
  }
  int Feed(const std::vector<Seg>& segs, bool direct = true, bool ackNoDelay = false) {
    std::vector<uint8_t> d = Build(segs);
    return kcp_->Input(d, direct, ackNoDelay, now_);
  }
  // Queues `count` full segments and flushes them out with the congestion window open.
  void PutInFlight(int count) {
    KCP& k = *kcp_;
    std::vector<uint8_t> data = Bytes(k.mss * static_cast<size_t>(count));
    ASSERT_EQ(k.Send(data), 0);
    k.cwnd = 32;
    k.flush(false, now_);
    ASSERT_EQ(k.snd_buf.size(), static_cast<size_t>(count));
    out_.clear();
  }

  uint32_t now_ = kStart;  // the time every call of a test passes to the engine
  std::unique_ptr<KCP> kcp_;
  std::vector<std::vector<uint8_t>> out_;
  size_t outstanding_ = 0;
};

// --- control block and configuration -------------------------------------------------------

TEST_F(KcpTest, FreshBlockDefaults) {
  KCP& k = Make(7);
  EXPECT_EQ(k.conv, 7u);
  EXPECT_EQ(k.mtu, 1400u);
  EXPECT_EQ(k.mss, 1376u);
  EXPECT_EQ(k.snd_wnd, 32u);
  EXPECT_EQ(k.rcv_wnd, 32u);
  EXPECT_EQ(k.rmt_wnd, 32u);
  EXPECT_EQ(k.rx_rto, 200u);
  EXPECT_EQ(k.rx_minrto, 100u);
  EXPECT_EQ(k.interval, 100u);
  EXPECT_EQ(k.ts_flush, 100u);
  EXPECT_EQ(k.ssthresh, 2u);
  EXPECT_EQ(k.dead_link, 20u);
  EXPECT_EQ(k.cwnd, 0u);
  EXPECT_EQ(k.state, 0u);
  EXPECT_EQ(k.reserved, 0);
  EXPECT_EQ(k.WaitSnd(), 0);
}

TEST_F(KcpTest, EncodesTheHeaderLittleEndian) {
  KCP& k = Make();
  segment s = newSegment(txBufferPool(), 3);
  s.conv = 1, s.cmd = KCP_CMD_PUSH, s.frg = 0, s.wnd = 32, s.ts = 5, s.sn = 7, s.una = 3;
  uint8_t buf[KCP_HEADER_LEN + 1] = {};
  buf[KCP_HEADER_LEN] = 0xEE;
  uint64_t before = sharedSnmp().OutSegs.load();
  EXPECT_EQ(k.encode(s, buf), buf + KCP_HEADER_LEN);
  const uint8_t want[KCP_HEADER_LEN] = {1, 0, 0, 0, 0x51, 0, 0x20, 0, 5, 0, 0, 0,
                                        7, 0, 0, 0, 3,    0, 0,    0, 3, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, KCP_HEADER_LEN), 0);
  EXPECT_EQ(buf[KCP_HEADER_LEN], 0xEE) << "encode must not write the payload";
  EXPECT_EQ(sharedSnmp().OutSegs.load() - before, 1u);

  uint16_t w;
  uint32_t l;
  ikcp_decode16u(want + 6, &w);
  ikcp_decode32u(want + 8, &l);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(l, 5u);
  EXPECT_EQ(_itimediff(1, 4294967295u), 2);
  EXPECT_EQ(_itimediff(4294967295u, 1), -2);
}

struct MtuCase {
  const char* name;
  int reserveFirst;  // ReserveBytes before the operation (-1: none)
  bool isMtu;        // SetMtu(arg) or ReserveBytes(arg)
  int arg;
  bool ok;
  uint32_t mtu, mss;
};

TEST_F(KcpTest, ReserveBytesAndSetMtu) {
  const MtuCase cases[] = {
      {"reserve 28", -1, false, 28, true, 1400, 1348},
      {"reserve all of mss", -1, false, 1376, false, 1400, 1376},
      {"reserve leaves one byte", -1, false, 1375, true, 1400, 1},
      {"reserve negative", -1, false, -1, false, 1400, 1376},
      {"mtu below minimum", -1, true, 49, false, 1400, 1376},
      {"mtu minimum", -1, true, 50, true, 50, 26},
      {"mtu minimum with reserve 28", 28, true, 50, false, 1400, 1348},
      {"mtu 1500", -1, true, 1500, true, 1500, 1476},
      // Payloads live in 1500-byte pool buffers; a larger MTU would let Send overrun them.
      {"mtu above a pool buffer", -1, true, 1501, false, 1400, 1376},
  };
  for (const MtuCase& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    if (c.reserveFirst >= 0) {
      ASSERT_TRUE(k.ReserveBytes(c.reserveFirst));
    }
    EXPECT_EQ(c.isMtu ? k.SetMtu(c.arg) : k.ReserveBytes(c.arg), c.ok);
    EXPECT_EQ(k.mtu, c.mtu);
    EXPECT_EQ(k.mss, c.mss);
  }
}

TEST_F(KcpTest, PayloadRoomNeverShrinksBelowQueuedSegments) {
  KCP& k = Make();
  ASSERT_EQ(k.Send(Bytes(1000)), 0);
  EXPECT_FALSE(k.SetMtu(1000)) << "a 1000-byte segment would not fit a 1000-byte datagram";
  EXPECT_EQ(k.mss, 1376u);
  EXPECT_TRUE(k.SetMtu(1024));  // 1000 + 24 still fits
  EXPECT_TRUE(k.SetMtu(1400));
  EXPECT_FALSE(k.ReserveBytes(377)) << "a reserved prefix shrinks the room just the same";
  EXPECT_TRUE(k.ReserveBytes(376));
  EXPECT_EQ(k.mss, 1000u);
}

TEST_F(KcpTest, NoDelayAndWndSize) {
  struct Case {
    int args[4];
    uint32_t nodelay, minrto, interval;
    int32_t fastresend, nocwnd;
  } cases[] = {
      {{1, 3, -1, -1}, 1, 30, 10, 0, 0},
      {{0, 6000, 2, 1}, 0, 100, 5000, 2, 1},
      {{1, 30, 2, 1}, 1, 30, 30, 2, 1},  // the gateway's tuning
      {{-1, -1, -1, -1}, 0, 100, 100, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.args[0] << "," << c.args[1]);
    KCP& k = Make();
    k.NoDelay(c.args[0], c.args[1], c.args[2], c.args[3]);
    EXPECT_EQ(k.nodelay, c.nodelay);
    EXPECT_EQ(k.rx_minrto, c.minrto);
    EXPECT_EQ(k.rx_rto, 200u) << "NoDelay leaves the current timeout alone";
    EXPECT_EQ(k.interval, c.interval);
    EXPECT_EQ(k.fastresend, c.fastresend);
    EXPECT_EQ(k.nocwnd, c.nocwnd);
  }

  KCP& k = Make();
  k.WndSize(0, 64);
  EXPECT_EQ(k.snd_wnd, 32u);
  EXPECT_EQ(k.rcv_wnd, 64u);
  k.WndSize(2048, -1);
  EXPECT_EQ(k.snd_wnd, 2048u);
  EXPECT_EQ(k.rcv_wnd, 64u);
}

TEST_F(KcpTest, WindowAdvertisement) {
  struct Case {
    uint32_t rcv_wnd;
    int queued;
    uint16_t want;
  } cases[] = {
      {32, 0, 32},
      {32, 5, 27},
      {32, 32, 0},
      {32, 40, 0},  // window made smaller after the queue filled
      // The header has 16 bits: larger windows say as much as it can, never a closed window.
      {65536, 0, 65535},
      {70000, 1, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rcv_wnd);
    KCP& k = Make();
    k.rcv_wnd = c.rcv_wnd;
    for (int i = 0; i < c.queued; ++i) k.rcv_queue.push_back(Rx(i, 0, 1));
    EXPECT_EQ(k.wnd_unused(), c.want);
  }
}

// --- Send, PeekSize, Recv --------------------------------------------------------------------

TEST_F(KcpTest, SendCutsMessages) {
  struct Case {
    size_t size;
    int result;
    size_t segments;
  } cases[] = {
      {0, -1, 0},           {1, 0, 1},
      {1376, 0, 1},         {1377, 0, 2},
      {255 * 1376, 0, 255}, {255 * 1376 + 1, -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    KCP& k = Make();
    std::vector<uint8_t> data = Bytes(c.size);
    EXPECT_EQ(k.Send(data), c.result);
    ASSERT_EQ(k.snd_queue.size(), c.segments);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < c.segments; ++i) {
      const segment& s = k.snd_queue[i];
      EXPECT_EQ(s.frg, c.segments - 1 - i);
      EXPECT_EQ(s.data.size(), std::min<size_t>(1376, c.size - i * 1376));
      EXPECT_EQ(s.sn, 0u);
      EXPECT_EQ(s.cmd, 0);
      joined.insert(joined.end(), s.data.data(), s.data.data() + s.data.size());
    }
    if (c.result == 0) {
      EXPECT_EQ(joined, data);
    }
  }
}

TEST_F(KcpTest, StreamModeTopsUpTheLastQueuedSegment) {
  KCP& k = Make();
  k.stream = 1;
  k.nocwnd = 1;
  std::vector<uint8_t> a = Bytes(100, 1), b = Bytes(2000, 2);
  ASSERT_EQ(k.Send(a), 0);
  ASSERT_EQ(k.Send(b), 0);
  ASSERT_EQ(k.snd_queue.size(), 2u);
  EXPECT_EQ(k.snd_queue[0].data.size(), 1376u);
  EXPECT_EQ(k.snd_queue[1].data.size(), 724u);
  EXPECT_EQ(k.snd_queue[0].frg, 0);
  EXPECT_EQ(k.snd_queue[1].frg, 0);
  std::vector<uint8_t> want = a, got;
  want.insert(want.end(), b.begin(), b.end());
  for (const segment& s : k.snd_queue) got.insert(got.end(), s.data.data(), s.data.data() + 1376);
  got.resize(2100);
  EXPECT_EQ(got, want);

  // Once numbered, a segment is no longer topped up.
  k.flush(false, now_);
  ASSERT_EQ(k.snd_queue.size(), 0u);
  ASSERT_EQ(k.Send(Bytes(10)), 0);
  ASSERT_EQ(k.snd_queue.size(), 1u);
  EXPECT_EQ(k.snd_queue[0].data.size(), 10u);
  EXPECT_EQ(k.snd_buf[1].data.size(), 724u);

  // A refused Send keeps the bytes that topped up the last segment.
  EXPECT_EQ(k.Send(Bytes(1366 + 255 * 1376 + 1)), -2);
  ASSERT_EQ(k.snd_queue.size(), 1u);
  EXPECT_EQ(k.snd_queue[0].data.size(), 1376u);
}

TEST_F(KcpTest, PeekSizeAndRecvHandOutWholeMessages) {
  KCP& k = Make();
  std::vector<uint8_t> buf(5000);
  EXPECT_EQ(k.PeekSize(), -1);
  EXPECT_EQ(k.Recv(buf), -1);

  k.rcv_queue.push_back(Rx(0, 2, 100));
  k.rcv_queue.push_back(Rx(1, 1, 200));
  EXPECT_EQ(k.PeekSize(), -1) << "message of three fragments, two present";
  EXPECT_EQ(k.Recv(buf), -1);
  k.rcv_queue.push_back(Rx(2, 0, 50));
  k.rcv_queue.push_back(Rx(3, 0, 7));
  EXPECT_EQ(k.PeekSize(), 350);

  EXPECT_EQ(k.Recv(std::span(buf).first(349)), -2);
  EXPECT_EQ(k.rcv_queue.size(), 4u) << "a short buffer removes nothing";

  ASSERT_EQ(k.Recv(buf), 350);
  std::vector<uint8_t> want(100, 0);
  want.resize(300, 1);
  want.resize(350, 2);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 350), want);
  EXPECT_EQ(k.rcv_queue.size(), 1u);
  EXPECT_EQ(k.Recv(buf), 7);
  EXPECT_EQ(k.Recv(buf), -1);
}

TEST_F(KcpTest, RecvAnnouncesAReopenedWindow) {
  struct Case {
    const char* name;
    int queued;    // one-segment messages in rcv_queue (rcv_wnd 32)
    bool inOrder;  // rcv_buf holds the next in-order segment
    bool tell;     // KCP_PROBE_TELL set after one Recv
    size_t after;  // rcv_queue length after that Recv
  } cases[] = {
      {"full queue", 32, false, true, 31},
      {"one short of full", 31, false, false, 30},
      {"refilled from rcv_buf", 32, true, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    for (int i = 0; i < c.queued; ++i) k.rcv_queue.push_back(Rx(i, 0, 1));
    k.rcv_nxt = c.queued;
    if (c.inOrder) {
      k.rcv_buf.push_back(Rx(k.rcv_nxt, 0, 1));
      k.promote_rcv_buf();
      EXPECT_EQ(k.rcv_buf.size(), 1u) << "no promotion into a full queue";
    }
    uint8_t b[8];
    ASSERT_EQ(k.Recv(b), 1);
    EXPECT_EQ((k.probe & KCP_PROBE_TELL) != 0, c.tell);
    EXPECT_EQ(k.rcv_queue.size(), c.after);
  }
}

TEST_F(KcpTest, PromotionStopsAtTheWindow) {
  KCP& k = Make();
  for (int i = 0; i < 31; ++i) k.rcv_queue.push_back(Rx(i, 0, 1));
  k.rcv_nxt = 31;
  k.rcv_buf.push_back(Rx(31, 0, 1));
  k.rcv_buf.push_back(Rx(32, 0, 1));
  k.rcv_buf.push_back(Rx(34, 0, 1));
  k.promote_rcv_buf();
  EXPECT_EQ(k.rcv_queue.size(), 32u);
  EXPECT_EQ(k.rcv_nxt, 32u);
  ASSERT_EQ(k.rcv_buf.size(), 2u);
  EXPECT_EQ(k.rcv_buf[0].sn, 32u);
}

// --- Input -----------------------------------------------------------------------------------

TEST_F(KcpTest, MalformedDatagrams) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    int result;
    size_t acks;  // acklist entries left behind (segments applied before the fault)
    uint64_t inSegs;
  } cases[] = {
      {"23 bytes",
       [&] {
         auto d = Build({{.sn = 0}});
         d.resize(23);
         return d;
       }(),
       -1, 0, 0},
      {"second segment with another conv", Build({{.sn = 0, .data = abc}, {.conv = 2, .sn = 1}}),
       -1, 1, 0},
      {"len one past the end", Build({{.sn = 0, .data = abc, .len = 4}}), -2, 0, 0},
      {"cmd 85 after a good segment", Build({{.sn = 0}, {.cmd = 85, .sn = 1}}), -3, 1, 0},
      {"seven trailing bytes",
       [&] {
         auto d = Build({{.sn = 0, .data = abc}});
         d.resize(d.size() + 7);
         return d;
       }(),
       0, 1, 1},
      // Larger than a pool buffer: storing it would overrun the buffer.
      {"push longer than a pool buffer", Build({{.sn = 0, .data = Bytes(1501)}}), -2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    out_.clear();
    uint64_t before = sharedSnmp().InSegs.load();
    EXPECT_EQ(k.Input(c.datagram, true, true, now_), c.result);
    EXPECT_EQ(k.acklist.size() + OutSegs(KCP_CMD_ACK).size(), c.acks);
    EXPECT_EQ(k.rcv_nxt, c.acks) << "applied data segments stay applied";
    EXPECT_EQ(sharedSnmp().InSegs.load() - before, c.inSegs);
    // Only a fully valid datagram may flush (here: ackNoDelay sends its acknowledgement).
    EXPECT_EQ(out_.size(), c.result == 0 ? 1u : 0u);
  }
  KCP& k = Make();
  EXPECT_EQ(Feed({{.conv = 9, .wnd = 0, .una = 5}}), -1);
  EXPECT_EQ(k.rmt_wnd, 32u) << "a foreign first segment leaves the block untouched";
}

TEST_F(KcpTest, DataOutsideTheReceiveWindow) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sns;  // data segments fed one datagram each
    bool direct;
    size_t acks;       // acknowledgements owed afterwards
    size_t stored;     // rcv_buf entries
    uint64_t repeats;  // RepeatSegs added
  } cases[] = {
      {"at the window's end", {42}, true, 0, 0, 1},
      {"last in the window", {41}, true, 1, 1, 0},
      {"before rcv_nxt", {9}, true, 1, 0, 1},
      {"second copy while waiting", {15, 15}, true, 2, 1, 1},
      {"rebuilt, not from the wire", {9, 15, 15}, false, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    k.rcv_nxt = 10;
    uint64_t before = sharedSnmp().RepeatSegs.load();
    for (uint32_t sn : c.sns) {
      ASSERT_EQ(Feed({{.wnd = 7, .sn = sn, .data = {1}}}, c.direct), 0);
    }
    EXPECT_EQ(k.acklist.size(), c.acks);
    EXPECT_EQ(k.rcv_buf.size(), c.stored);
    EXPECT_EQ(k.rcv_nxt, 10u);
    EXPECT_EQ(sharedSnmp().RepeatSegs.load() - before, c.repeats);
    EXPECT_EQ(k.rmt_wnd, c.direct ? 7u : 32u);
  }
}

TEST_F(KcpTest, OutOfOrderDataIsReassembled) {
  KCP& k = Make();
  for (uint32_t sn : {3u, 1u, 4u, 2u, 0u}) {
    ASSERT_EQ(Feed({{.sn = sn, .data = {static_cast<uint8_t>(sn)}}}), 0);
    for (size_t i = 1; i < k.rcv_buf.size(); ++i) {
      EXPECT_LT(k.rcv_buf[i - 1].sn, k.rcv_buf[i].sn);
    }
  }
  EXPECT_EQ(k.rcv_nxt, 5u);
  EXPECT_TRUE(k.rcv_buf.empty());
  uint8_t b[4];
  for (uint8_t want = 0; want < 5; ++want) {
    ASSERT_EQ(k.Recv(b), 1);
    EXPECT_EQ(b[0], want);
  }
}

TEST_F(KcpTest, AcknowledgementsReleaseSentSegments) {
  KCP& k = Make();
  PutInFlight(4);
  // Out of range: no effect of its own, but una and wnd still apply.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .wnd = 5, .sn = 7, .una = 1}}), 0);
  EXPECT_EQ(k.rmt_wnd, 5u);
  EXPECT_EQ(k.snd_una, 1u);
  ASSERT_EQ(k.snd_buf.size(), 3u);
  for (const segment& s : k.snd_buf) EXPECT_EQ(s.acked, 0u);

  // A selective acknowledgement frees the payload at once; the entry waits for una.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = kStart, .sn = 2, .una = 1}}), 0);
  EXPECT_EQ(k.snd_buf[1].acked, 1u);
  EXPECT_FALSE(k.snd_buf[1].data);
  EXPECT_EQ(k.snd_buf[0].fastack, 1u);
  EXPECT_EQ(k.snd_buf[2].fastack, 0u);
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .sn = 3, .una = 4}}), 0);
  EXPECT_TRUE(k.snd_buf.empty());
  EXPECT_EQ(k.snd_una, 4u);
}

TEST_F(KcpTest, RttEstimator) {
  struct Step {
    int32_t rtt, srtt, rttvar;
    uint32_t rto;
  };
  struct Case {
    const char* name;
    int32_t srtt, rttvar;
    uint32_t interval, minrto;
    std::vector<Step> steps;
  } cases[] = {
      {"first samples",
       0,
       0,
       30,
       30,
       {{50, 50, 25, 150},
        {60, 51, 21, 135},
        {60, 52, 18, 124},
        {20, 48, 18, 120},
        {500, 104, 126, 608}}},
      {"sample below the range", 100, 10, 30, 100, {{50, 93, 11, 137}}},
      {"zero sample restarts", 0, 0, 100, 100, {{0, 0, 0, 100}, {0, 0, 0, 100}}},
      {"capped", 0, 0, 30, 30, {{40000, 40000, 20000, 60000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    k.rx_srtt = c.srtt;
    k.rx_rttvar = c.rttvar;
    k.interval = c.interval;
    k.rx_minrto = c.minrto;
    for (const Step& s : c.steps) {
      k.update_ack(s.rtt);
      EXPECT_EQ(k.rx_srtt, s.srtt) << s.rtt;
      EXPECT_EQ(k.rx_rttvar, s.rttvar) << s.rtt;
      EXPECT_EQ(k.rx_rto, s.rto) << s.rtt;
    }
  }
}

TEST_F(KcpTest, RttSampleTakenFromTheLastEchoedTimestamp) {
  KCP& k = Make();
  PutInFlight(2);
  now_ += 80;
  // A rebuilt datagram does not feed the estimator.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = kStart, .sn = 0}}, false), 0);
  EXPECT_EQ(k.rx_srtt, 0);
  // The later acknowledgement's ts wins, even when it is older.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = kStart + 40, .sn = 0},
                  {.cmd = KCP_CMD_ACK, .ts = kStart + 20, .sn = 1}}),
            0);
  EXPECT_EQ(k.rx_srtt, 60);
  // A timestamp from the future is no sample.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = kStart + 500, .sn = 1}}), 0);
  EXPECT_EQ(k.rx_srtt, 60);
}

TEST_F(KcpTest, CongestionWindowGrowth) {
  KCP& k = Make();
  k.nocwnd = 1;
  PutInFlight(8);
  k.nocwnd = 0;
  k.cwnd = 1;
  k.ssthresh = 2;
  k.incr = 0;
  const uint32_t want[] = {2, 2, 2, 4, 4, 4, 4, 4};
  const uint32_t wantIncr[] = {1376, 2838};
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .sn = i, .una = i + 1}}), 0);
    EXPECT_EQ(k.cwnd, want[i]) << "datagram " << i;
    if (i < 2) {
      EXPECT_EQ(k.incr, wantIncr[i]);
    }
  }
  // Rebuilt datagrams grow it too; the peer's window caps it.
  k.rmt_wnd = 5;
  k.cwnd = 4;
  k.incr = 1 << 20;
  k.Send(Bytes(1));
  k.flush(false, now_);
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .wnd = 5, .sn = 8, .una = 9}}, false), 0);
  EXPECT_EQ(k.cwnd, 5u);
  EXPECT_EQ(k.incr, 5u * 1376);
}

TEST_F(KcpTest, AckNoDelaySendsAcknowledgementsAtOnce) {
  for (bool ackNoDelay : {false, true}) {
    SCOPED_TRACE(ackNoDelay);
    KCP& k = Make();
    k.nocwnd = 1;
    ASSERT_EQ(k.Send(Bytes(10)), 0);  // must not leave with the acknowledgements
    out_.clear();
    ASSERT_EQ(Feed({{.sn = 0, .data = {1}}, {.sn = 1, .data = {2}}}, true, ackNoDelay), 0);
    if (ackNoDelay) {
      std::vector<Seg> segs = OutSegs();
      ASSERT_EQ(segs.size(), 1u);
      EXPECT_EQ(segs[0].cmd, KCP_CMD_ACK);
      EXPECT_EQ(segs[0].sn, 1u);
      EXPECT_EQ(segs[0].una, 2u);
      EXPECT_EQ(k.snd_queue.size(), 1u);
    } else {
      EXPECT_TRUE(out_.empty());
      EXPECT_EQ(k.acklist.size(), 2u);
    }
  }
}

// A segment holds in flight what its first transmission charged, whatever a resend is charged
// after the parity share changed: once everything is acknowledged nothing is left in flight, or
// the pacer would count a quiet path as busy and divide its next samples by the quiet time.
TEST_F(KcpTest, AResendAtAnotherParityShareLeavesNothingInFlight) {
  KCP& k = Make();
  Pacer pacer(k.mss + KCP_HEADER_LEN, now_);
  k.SharePacer(&pacer);
  pacer.SetOverhead(2);  // one data datagram and two parity, as for sparse traffic
  PutInFlight(2);
  ASSERT_GT(pacer.InFlight(), 0u);
  pacer.SetOverhead(0.1);
  now_ += 5000;  // both time out and go again, charged at the new share
  k.flush(false, now_);
  ASSERT_EQ(k.snd_buf[0].xmit, 2u);
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = now_, .sn = 0}, {.cmd = KCP_CMD_ACK, .ts = now_, .sn = 1}}),
            0);
  EXPECT_EQ(pacer.InFlight(), 0u);
}

// Una covers a lost acknowledgement of a segment in order; one above a hole is repeated in the
// next two flushes that acknowledge anything, ahead of the new ones, until una covers it.
TEST_F(KcpTest, AcknowledgementsAboveAHoleAreRepeated) {
  KCP& k = Make();
  k.RepeatAcks(true);
  auto acked = [&] {
    std::vector<uint32_t> sns;
    for (const Seg& s : OutSegs(KCP_CMD_ACK)) sns.push_back(s.sn);
    out_.clear();
    return sns;
  };
  ASSERT_EQ(Feed({{.sn = 1, .data = {1}}, {.sn = 2, .data = {2}}}), 0);  // 0 is missing
  k.flush(true, now_);
  EXPECT_EQ(acked(), (std::vector<uint32_t>{1, 2}));
  k.flush(true, now_);
  EXPECT_TRUE(acked().empty()) << "no datagram for repeats alone";
  ASSERT_EQ(Feed({{.sn = 3, .data = {3}}}), 0);
  k.flush(true, now_);
  EXPECT_EQ(acked(), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(Feed({{.sn = 4, .data = {4}}}), 0);
  k.flush(true, now_);
  EXPECT_EQ(acked(), (std::vector<uint32_t>{1, 2, 3, 4})) << "1 and 2 a second time";
  ASSERT_EQ(Feed({{.sn = 0, .data = {0}}}), 0);  // the hole is filled: una covers everything
  k.flush(true, now_);
  EXPECT_EQ(acked(), (std::vector<uint32_t>{0}));
}

TEST_F(KcpTest, WindowAskIsAnsweredByTheNextFullFlush) {
  KCP& k = Make();
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_WND_ASK}}), 0);
  k.flush(true, now_);
  EXPECT_TRUE(out_.empty());
  k.flush(false, now_);
  std::vector<Seg> segs = OutSegs();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, KCP_CMD_WND_TELL);
  EXPECT_EQ(segs[0].wnd, 32);
  EXPECT_EQ(k.probe, 0u);
}

// --- flush -----------------------------------------------------------------------------------

TEST_F(KcpTest, AcknowledgementPacking) {
  struct Case {
    std::vector<uint32_t> owed;
    std::vector<uint32_t> sent;
  } cases[] = {
      {{3, 4, 5}, {5}},
      {{7, 3}, {7, 3}},
      {{3, 7, 4}, {7, 4}},
      {{6, 2, 8}, {6, 8}},
  };
  for (const Case& c : cases) {
    KCP& k = Make();
    k.rcv_nxt = 6;
    for (uint32_t sn : c.owed) k.ack_push(sn, sn * 10);
    out_.clear();
    EXPECT_EQ(k.flush(true, now_), k.interval);
    std::vector<uint32_t> sent;
    for (const Seg& s : OutSegs()) {
      EXPECT_EQ(s.cmd, KCP_CMD_ACK);
      EXPECT_EQ(s.ts, s.sn * 10);
      EXPECT_EQ(s.una, 6u);
      sent.push_back(s.sn);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_TRUE(k.acklist.empty());
  }
}

TEST_F(KcpTest, DatagramsFillUpToTheMtu) {
  struct Case {
    int acks;
    size_t payload;  // one data segment queued (0: none)
    std::vector<size_t> sizes;
  } cases[] = {
      {58, 0, {1392}},
      {59, 0, {1392, 24}},
      {1, 1376, {24, 1400}},
      {1, 1352, {1400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.acks << " acks, " << c.payload);
    KCP& k = Make();
    k.nocwnd = 1;
    if (c.payload > 0) {
      ASSERT_EQ(k.Send(Bytes(c.payload)), 0);
    }
    for (int i = 0; i < c.acks; ++i) k.ack_push(i, 0);
    out_.clear();
    k.flush(false, now_);
    std::vector<size_t> sizes;
    for (const auto& d : out_) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.sizes);
    OutSegs();  // every datagram holds whole segments
  }
}

// With CopyShortTails, a short segment that ends what was written leaves twice, each copy in a
// datagram of its own (one loss takes one copy); full segments and a short one with more queued
// behind it leave once, and without it nothing is copied.
TEST_F(KcpTest, ShortTailsAreCopiedIntoADatagramOfTheirOwn) {
  struct Case {
    bool copy;
    size_t written;
    std::vector<uint32_t> sent;  // the sequence numbers sent, in order
  } cases[] = {
      {true, 100, {0, 0}},
      {true, 1376 * 2 + 200, {0, 1, 2, 2}},
      {true, 1376 * 2, {0, 1}},  // ends on a full segment: nothing short to copy
      {true, 1376 + 900, {0, 1}},  // a tail of more than half a segment is bulk's
      {false, 100, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.copy << ", " << c.written << " bytes");
    KCP& k = Make();
    k.nocwnd = 1;
    k.stream = 1;
    k.CopyShortTails(c.copy);
    ASSERT_EQ(k.Send(Bytes(c.written)), 0);
    out_.clear();
    k.flush(false, now_);
    std::vector<uint32_t> sent;
    for (const auto& d : out_) {
      std::set<uint32_t> here;
      for (const Seg& s : Parse(d, k.reserved)) {
        if (s.cmd != KCP_CMD_PUSH) continue;
        sent.push_back(s.sn);
        EXPECT_TRUE(here.insert(s.sn).second) << "both copies of " << s.sn << " in one datagram";
      }
    }
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(KcpTest, ReservedPrefixIsLeftToTheSession) {
  // Datagram buffers arrive pre-filled, so any byte the engine writes into the prefix shows.
  kcp_ = std::make_unique<KCP>(1, Collect(), txBufferPool(), sharedSnmp(), [] {
    PoolBuffer b = txBufferPool().Get();
    std::fill(b.data(), b.data() + b.capacity(), 0xEE);
    return b;
  });
  KCP& k = *kcp_;
  ASSERT_TRUE(k.ReserveBytes(20));
  k.nocwnd = 1;
  ASSERT_EQ(k.Send(Bytes(1356)), 0);  // exactly fills mtu with the prefix
  k.ack_push(0, 0);
  k.flush(false, now_);
  ASSERT_EQ(out_.size(), 2u);
  EXPECT_EQ(out_[0].size(), 44u);
  EXPECT_EQ(out_[1].size(), 1400u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out_[0][i], 0xEE) << i;
  std::vector<Seg> segs = OutSegs();
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].cmd, KCP_CMD_ACK);
  EXPECT_EQ(segs[1].cmd, KCP_CMD_PUSH);
  EXPECT_EQ(segs[1].data, Bytes(1356));
}

TEST_F(KcpTest, FirstFlushAndTheWindows) {
  struct Case {
    const char* name;
    int32_t nocwnd;
    uint32_t rmt_wnd;
    std::vector<size_t> perFlush;  // data segments sent by consecutive flushes
  } cases[] = {
      {"congestion window starts closed", 0, 32, {0, 1, 0}},
      {"congestion window off", 1, 32, {32, 0}},
      {"peer window smaller", 1, 10, {10, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    k.nocwnd = c.nocwnd;
    k.rmt_wnd = c.rmt_wnd;
    ASSERT_EQ(k.Send(Bytes(40 * 1376)), 0);
    for (size_t want : c.perFlush) {
      out_.clear();
      k.flush(false, now_);
      EXPECT_EQ(OutSegs(KCP_CMD_PUSH).size(), want);
      now_ += 10;
    }
    EXPECT_EQ(k.cwnd, c.nocwnd ? 0u : 1u);
  }
}

TEST_F(KcpTest, WindowProbeTiming) {
  KCP& k = Make();
  k.rmt_wnd = 0;
  k.flush(false, now_);  // first sight of the closed window at kStart
  EXPECT_EQ(k.probe_wait, 7000u);
  const uint32_t delays[] = {7000,  10500, 15750,  23625,  35437,
                             53155, 79732, 119598, 120000, 120000};
  uint32_t due = kStart;
  for (uint32_t d : delays) {
    due += d;
    out_.clear();
    now_ = due - 1;
    k.flush(false, now_);
    EXPECT_TRUE(OutSegs(KCP_CMD_WND_ASK).empty()) << due - kStart;
    now_ = due;
    k.flush(false, now_);
    EXPECT_EQ(OutSegs(KCP_CMD_WND_ASK).size(), 1u) << due - kStart;
  }
  // A direct datagram with an open window stops the probing.
  ASSERT_EQ(Feed({{.cmd = KCP_CMD_WND_TELL, .wnd = 4}}), 0);
  k.flush(false, now_);
  EXPECT_EQ(k.probe_wait, 0u);
  EXPECT_EQ(k.ts_probe, 0u);
}

TEST_F(KcpTest, RetransmissionSchedule) {
  struct Case {
    uint32_t nodelay;
    std::vector<uint32_t> sentAt;
    std::vector<uint32_t> rto;
  } cases[] = {
      {0, {0, 200, 600, 1200, 2000}, {200, 400, 600, 800, 1000}},
      {1, {0, 200, 500, 900, 1400}, {200, 300, 400, 500, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodelay);
    now_ = kStart;
    KCP& k = Make();
    k.nocwnd = 1;
    k.nodelay = c.nodelay;
    ASSERT_EQ(k.Send(Bytes(5)), 0);
    uint64_t lost = sharedSnmp().LostSegs.load();
    std::vector<uint32_t> sentAt, rto;
    for (uint32_t t = 0; t <= c.sentAt.back() + 50; t += 10) {
      now_ = kStart + t;
      out_.clear();
      k.flush(false, now_);
      if (!OutSegs(KCP_CMD_PUSH).empty()) {
        sentAt.push_back(t);
        rto.push_back(k.snd_buf[0].rto);
        EXPECT_EQ(k.snd_buf[0].resendts, kStart + t + k.snd_buf[0].rto);
      }
    }
    EXPECT_EQ(sentAt, c.sentAt);
    EXPECT_EQ(rto, c.rto);
    EXPECT_EQ(sharedSnmp().LostSegs.load() - lost, 4u);
  }
}

TEST_F(KcpTest, FastAndEarlyRetransmit) {
  struct Case {
    const char* name;
    int fastresend;
    std::vector<uint32_t> acks;  // one datagram each, una 0
    bool queueNew;               // a new segment is numbered in the same flush
    uint64_t fast, early;
    uint32_t ssthresh, cwnd;
    uint32_t repairSpan = 0;
  } cases[] = {
      {"threshold reached", 2, {1, 2}, false, 1, 0, 5, 7},
      // A repeated acknowledgement skips the hole once, not twice.
      {"an acknowledgement again is no skip", 2, {1, 1}, false, 0, 1, 5, 7},
      {"early with nothing new", 2, {1}, false, 0, 1, 5, 7},
      {"no early while new data waits", 2, {1}, true, 0, 0, 2, 32},
      {"early with fast resend off", 0, {1}, false, 0, 1, 5, 4},
      // Redundancy may rebuild the hole from its group: neither fast nor early before the group
      // has passed, fast after it.
      {"a hole FEC may rebuild waits", 2, {1, 2, 3, 4}, false, 0, 0, 2, 32, 3},
      {"and goes once its group has passed", 2, {1, 2, 3, 4, 5}, false, 1, 0, 5, 7, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP& k = Make();
    k.fastresend = c.fastresend;
    k.SetRepairSpan(c.repairSpan);
    PutInFlight(10);
    for (uint32_t sn : c.acks) {
      ASSERT_EQ(Feed({{.cmd = KCP_CMD_ACK, .ts = kStart, .sn = sn}}), 0);
    }
    if (c.queueNew) {
      ASSERT_EQ(k.Send(Bytes(3)), 0);
    }
    SnmpSnapshot before = sharedSnmp().Snapshot();
    k.flush(false, now_);
    SnmpSnapshot after = sharedSnmp().Snapshot();
    EXPECT_EQ(after.FastRetransSegs - before.FastRetransSegs, c.fast);
    EXPECT_EQ(after.EarlyRetransSegs - before.EarlyRetransSegs, c.early);
    EXPECT_EQ(after.RetransSegs - before.RetransSegs, c.fast + c.early);
    EXPECT_EQ(after.LostSegs - before.LostSegs, 0u);
    std::vector<Seg> sent = OutSegs(KCP_CMD_PUSH);
    ASSERT_EQ(sent.size(), c.fast + c.early + (c.queueNew ? 1 : 0));
    if (c.fast + c.early > 0) {
      EXPECT_EQ(sent[0].sn, 0u);
      EXPECT_EQ(k.snd_buf[0].xmit, 2u);
      EXPECT_EQ(k.snd_buf[0].fastack, 0u);
    }
    EXPECT_EQ(k.ssthresh, c.ssthresh);
    EXPECT_EQ(k.cwnd, c.cwnd);
    EXPECT_EQ(k.incr, c.fast + c.early > 0 ? c.cwnd * 1376 : 0u);
  }
}

TEST_F(KcpTest, TimeoutShrinksTheWindow) {
  struct Case {
    uint32_t cwnd;  // effective window
    uint32_t ssthresh;
  } cases[] = {{7, 3}, {3, 2}};
  for (const Case& c : cases) {
    KCP& k = Make();
    PutInFlight(1);
    k.cwnd = c.cwnd;
    now_ += 200;
    k.flush(false, now_);
    EXPECT_EQ(k.snd_buf[0].xmit, 2u);
    EXPECT_EQ(k.ssthresh, c.ssthresh);
    EXPECT_EQ(k.cwnd, 1u);
    EXPECT_EQ(k.incr, 1376u);
    now_ = kStart;
  }
}

// A full flush also remembers when the next one is due (ts_flush); an acknowledgement-only flush
// leaves that alone.
TEST_F(KcpTest, FlushReportsTheNearestRetransmission) {
  KCP& k = Make();
  k.nocwnd = 1;
  EXPECT_EQ(k.flush(false, now_), 100u);
  EXPECT_EQ(k.ts_flush, now_ + 100);
  k.rx_rto = 30;
  ASSERT_EQ(k.Send(Bytes(1)), 0);
  EXPECT_EQ(k.flush(false, now_), 30u);
  EXPECT_EQ(k.ts_flush, now_ + 30);
  now_ += 12;
  EXPECT_EQ(k.flush(false, now_), 18u);
  EXPECT_EQ(k.ts_flush, kStart + 30);
  now_ += 5;
  EXPECT_EQ(k.flush(true, now_), 100u);
  EXPECT_EQ(k.ts_flush, kStart + 30);
}

// Payloads come from the given pool, counts go to the given record, and each datagram is built
// in a buffer from the given source and handed over with it: one buffer per datagram, none for a
// flush with nothing to send.
TEST_F(KcpTest, UsesTheGivenPoolCountersAndSource) {
  BufferPool pool;
  std::unique_ptr<Snmp> snmp = newSnmp();
  int taken = 0;
  std::vector<PoolBuffer> sent;
  KCP k(
      1, [&](PoolBuffer d) { sent.push_back(std::move(d)); }, pool, *snmp,
      [&] {
        ++taken;
        return pool.Get();
      });
  k.nocwnd = 1;
  k.flush(false, now_);
  EXPECT_EQ(taken, 0);
  ASSERT_EQ(k.Send(Bytes(3 * 1376)), 0);
  EXPECT_EQ(pool.Outstanding(), 3u);
  k.flush(false, now_);
  EXPECT_EQ(taken, 3);
  ASSERT_EQ(sent.size(), 3u);
  for (const PoolBuffer& d : sent) EXPECT_EQ(d.size(), 1400u);
  EXPECT_EQ(pool.Outstanding(), 6u) << "three payloads, three datagrams now the callee's";
  EXPECT_EQ(snmp->OutSegs.load(), 3u);
  sent.clear();
  k.ReleaseTX();
  EXPECT_EQ(pool.Outstanding(), 0u);
}

TEST_F(KcpTest, DeadLinkIsMarkedButRetransmissionGoesOn) {
  KCP& k = Make();
  k.nocwnd = 1;
  ASSERT_EQ(k.Send(Bytes(1)), 0);
  k.flush(false, now_);
  for (uint32_t xmit = 2; xmit <= 21; ++xmit) {
    EXPECT_EQ(k.state, xmit <= 20 ? 0u : KCP_STATE_DEAD) << xmit;
    now_ = k.snd_buf[0].resendts;
    out_.clear();
    k.flush(false, now_);
    ASSERT_EQ(OutSegs(KCP_CMD_PUSH).size(), 1u);
    ASSERT_EQ(k.snd_buf[0].xmit, xmit);
    if (xmit >= 20) {
      EXPECT_EQ(k.state, KCP_STATE_DEAD);
    }
  }
}

TEST_F(KcpTest, RetransmissionCounters) {
  KCP& k = Make();
  k.nocwnd = 1;
  k.fastresend = 2;
  PutInFlight(3);
  k.snd_buf[2].fastack = 2;
  now_ += 200;
  k.ack_push(0, 0);
  SnmpSnapshot before = sharedSnmp().Snapshot();
  k.flush(false, now_);
  SnmpSnapshot after = sharedSnmp().Snapshot();
  EXPECT_EQ(after.LostSegs - before.LostSegs, 2u);
  EXPECT_EQ(after.FastRetransSegs - before.FastRetransSegs, 1u);
  EXPECT_EQ(after.RetransSegs - before.RetransSegs, 3u);
  EXPECT_EQ(after.OutSegs - before.OutSegs, 4u);
}

TEST_F(KcpTest, ReleaseTXGivesEveryPayloadBack) {
  KCP& k = Make();
  k.nocwnd = 1;
  ASSERT_EQ(k.Send(Bytes(50 * 1376)), 0);
  k.flush(false, now_);
  ASSERT_EQ(k.WaitSnd(), 50);
  EXPECT_EQ(txBufferPool().Outstanding(), outstanding_ + 50);
  k.ReleaseTX();
  EXPECT_EQ(k.WaitSnd(), 0);
  EXPECT_EQ(txBufferPool().Outstanding(), outstanding_);
}

TEST(FrontQueueTest, CyclingKeepsItsStorage) {
  FrontQueue<segment> q;
  for (uint32_t i = 0; i < 8; ++i) q.push_back(Rx(i, 0, 1));
  size_t cap = q.capacity();
  uint32_t next = 8;
  for (int round = 0; round < 1000; ++round) {
    size_t n = round % 5 + 1;
    q.remove_front(n);
    for (size_t i = 0; i < n; ++i) q.push_back(Rx(next++, 0, 1));
    ASSERT_EQ(q.size(), 8u);
    ASSERT_LE(q.capacity(), cap) << "storage grew although at most 8 entries were live";
    ASSERT_EQ(q.front().sn, next - 8);
    ASSERT_EQ(q.back().sn, next - 1);
  }
  q.insert(3, Rx(999, 0, 1));
  EXPECT_EQ(q[3].sn, 999u);
  EXPECT_EQ(q[4].sn, next - 5);
}

}  // namespace
}  // namespace vantrel
