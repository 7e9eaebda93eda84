// The connection core on its own: when it asks to be woken (Delay), what it writes on the wire
// with FEC and a sealed header, how it reads, writes and closes, and what it counts. Every test
// runs on its own clock value and its own pool, so timings are exact and leaks show.
#include "kcp/conn_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core_fixtures.h"
#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

// Segments are written as designated initializers naming only the fields that matter; GCC 12
// warns about the rest although they have defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vantrel {
namespace {

constexpr uint32_t kConv = 0x5A5A0101;
// The clock wraps a quarter of a second into each test.
constexpr uint32_t kT0 = 0xFFFFFF00u;
constexpr uint32_t kIdle = ConnCore::kIdle;

std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 8) + seed);
  return v;
}

CoreOptions Opts(int dataShards = 0, int parityShards = 0,
                 std::shared_ptr<BlockCrypt> block = nullptr) {
  CoreOptions o;
  o.conv = kConv;
  o.dataShards = dataShards;
  o.parityShards = parityShards;
  o.block = std::move(block);
  return o;
}

// One end of a connection: its own counters and writer; the pool is the test's.
struct End {
  End(BufferPool& pool, CoreOptions opts) : writer(pool), core(std::move(opts), writer, pool, *snmp) {}
  std::unique_ptr<Snmp> snmp = newSnmp();
  DatagramQueue writer;
  ConnCore core;
};

size_t WriteAll(ConnCore& c, std::span<const uint8_t> bytes, uint32_t now) {
  std::span<const uint8_t> one[1] = {bytes};
  return c.Write(ConnCore::kOwn, one, now).bytes;
}

std::vector<uint8_t> ReadAll(ConnCore& c, uint32_t now, size_t chunk = 4096) {
  std::vector<uint8_t> got, buf(chunk);
  for (size_t n; (n = c.Read(ConnCore::kOwn, buf, now).bytes) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  return got;
}

// Hands everything `from` has written to `to`; returns how many datagrams that was.
size_t Deliver(End& from, End& to, uint32_t now) {
  std::vector<PoolBuffer> ds = from.writer.Take();
  for (PoolBuffer& d : ds) to.core.Input(d.Span(), now);
  return ds.size();
}

// Every segment of datagrams written by a core without FEC or seal.
std::vector<SegmentHeader> Segments(const std::vector<PoolBuffer>& ds) {
  std::vector<SegmentHeader> all;
  for (const PoolBuffer& d : ds) {
    for (const SegmentHeader& s : ParseSegments(d.Span())) all.push_back(s);
  }
  return all;
}

std::vector<uint8_t> Commands(const std::vector<PoolBuffer>& ds) {
  std::vector<uint8_t> cmds;
  for (const SegmentHeader& s : Segments(ds)) cmds.push_back(s.cmd);
  return cmds;
}

// A lossless, instant wire: what one end writes reaches the other at once. The clock moves only
// to whichever end Delay says is due next. Returns the time both were idle, having failed the
// test if that took longer than limitMs.
uint32_t RunUntilIdle(End& a, End& b, uint32_t now, uint32_t limitMs = 60000) {
  const uint32_t start = now;
  for (;;) {
    while (Deliver(a, b, now) + Deliver(b, a, now) > 0) {
    }
    const uint32_t da = a.core.Delay(now), db = b.core.Delay(now);
    if (da == kIdle && db == kIdle) return now;
    const uint32_t step = std::min(da, db);
    if (now - start + step > limitMs) {
      ADD_FAILURE() << "still busy after " << limitMs << " ms";
      return now;
    }
    now += step;
    if (a.core.Delay(now) == 0) a.core.Advance(now);
    if (b.core.Delay(now) == 0) b.core.Advance(now);
  }
}

class CoreTest : public testing::Test {
 protected:
  // Every end is gone by now: everything it took from the pool must be back.
  void TearDown() override { EXPECT_EQ(pool_.Outstanding(), 0u) << "pool buffers leaked"; }
  BufferPool pool_;
};

// --- Delay -----------------------------------------------------------------------------------

TEST_F(CoreTest, IdleOnceEverythingIsAcknowledged) {
  End a(pool_, Opts()), b(pool_, Opts());
  uint32_t now = kT0;
  EXPECT_EQ(a.core.Delay(now), kIdle) << "a fresh core";
  const std::vector<uint8_t> data = Pattern(3000);
  ASSERT_EQ(WriteAll(a.core, data, now), data.size());
  const uint32_t due = a.core.Delay(now);
  ASSERT_NE(due, kIdle) << "data waiting to be sent";
  EXPECT_LE(due, a.core.kcp().interval);

  now = RunUntilIdle(a, b, now);
  EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
  EXPECT_EQ(ReadAll(b.core, now), data);
  EXPECT_EQ(a.core.Delay(now), kIdle);
  EXPECT_EQ(b.core.Delay(now), kIdle);
  // Idle means idle whatever the clock says later.
  EXPECT_EQ(a.core.Delay(now + 3'600'000), kIdle);
}

// Without ACK no-delay an acknowledgement waits for the receiver's next beat (the interval after
// its latest flush); with it, the acknowledgement is due at once (Delay 0) and leaves at the next
// Advance, so the acknowledgements of every datagram that arrived in one batch share a datagram.
TEST_F(CoreTest, AnInputThatOwesAnAcknowledgement) {
  for (bool ackNoDelay : {false, true}) {
    SCOPED_TRACE(ackNoDelay ? "ACK no-delay" : "ACK with the beat");
    End a(pool_, Opts()), b(pool_, Opts());
    a.core.SetNoDelay({.nc = 1});  // no congestion window: Write's own flush sends
    b.core.SetACKNoDelay(ackNoDelay);
    uint32_t now = kT0;
    b.core.Advance(now);  // b's beat: the next flush is due at kT0 + 100
    ASSERT_EQ(b.core.Delay(now), kIdle);
    for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(WriteAll(a.core, Pattern(10, i), now), 10u);
    now += 30;
    ASSERT_EQ(Deliver(a, b, now), 3u);
    EXPECT_EQ(b.writer.size(), 0u);
    if (ackNoDelay) {
      EXPECT_EQ(b.core.Delay(now), 0u);
    } else {
      EXPECT_EQ(b.core.Delay(now), 70u);
      EXPECT_EQ(b.core.Delay(now + 69), 1u);
      now += 70;
      EXPECT_EQ(b.core.Delay(now), 0u);
    }
    b.core.Advance(now);
    EXPECT_EQ(b.core.Delay(now), kIdle);
    std::vector<PoolBuffer> acks = b.writer.Take();
    ASSERT_EQ(acks.size(), 1u);
    std::vector<SegmentHeader> segs = ParseSegments(acks[0].Span());
    // Acknowledgements below una are redundant; the last is kept for the sender's round trip.
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, KCP_CMD_ACK);
    EXPECT_EQ(segs[0].sn, 2u);
    EXPECT_EQ(segs[0].una, 3u);
    EXPECT_NE(a.core.Delay(now), kIdle) << "unacknowledged data";
    a.core.Input(acks[0].Span(), now);
    EXPECT_EQ(a.core.Delay(now), kIdle);
    std::vector<uint8_t> want;
    for (uint8_t i = 0; i < 3; ++i) {
      const std::vector<uint8_t> p = Pattern(10, i);
      want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(ReadAll(b.core, now), want);
  }
}

// A lost segment is sent again exactly when its timeout runs out, with the core woken only when
// Delay says: 200 ms (the first timeout), then 400 ms later (doubled), or 300 ms with no-delay
// (grown by half).
TEST_F(CoreTest, RetransmissionIsDueAtItsTimeout) {
  struct Case {
    int nodelay;
    std::vector<uint32_t> resentAt;  // ms after the first transmission
  } cases[] = {{0, {200, 600}}, {1, {200, 500}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodelay);
    End a(pool_, Opts());
    a.core.SetNoDelay({.nodelay = c.nodelay, .nc = 1});
    const uint32_t start = kT0;
    ASSERT_EQ(WriteAll(a.core, Pattern(100), start), 100u);
    ASSERT_EQ(a.writer.Take().size(), 1u);  // lost
    std::vector<uint32_t> resent;
    uint32_t now = start;
    while (resent.size() < c.resentAt.size() && now - start < 10000) {
      const uint32_t d = a.core.Delay(now);
      ASSERT_NE(d, kIdle);
      ASSERT_GE(d, 1u);
      ASSERT_LE(d, a.core.kcp().interval);
      now += d;
      a.core.Advance(now);
      for (const SegmentHeader& s : Segments(a.writer.Take())) {
        if (s.cmd == KCP_CMD_PUSH && s.sn == 0) resent.push_back(now - start);
      }
    }
    EXPECT_EQ(resent, c.resentAt);
    EXPECT_EQ(a.snmp->LostSegs.load(), c.resentAt.size());
    EXPECT_EQ(a.snmp->RetransSegs.load(), c.resentAt.size());
  }
}

// A peer whose receive window is full stops the sender. With nothing left in flight the sender is
// still not idle: it asks for the window after 7 s, and the reader's window update reopens it.
TEST_F(CoreTest, ProbesAClosedWindow) {
  End a(pool_, Opts()), b(pool_, Opts());
  a.core.SetNoDelay({.nodelay = 0, .interval = 100, .resend = 0, .nc = 1});
  b.core.SetWindowSize(0, 4);
  const uint32_t start = kT0;
  const std::vector<uint8_t> data = Pattern(4 * a.core.kcp().mss);
  ASSERT_EQ(WriteAll(a.core, data, start), data.size());
  ASSERT_EQ(Deliver(a, b, start), 4u);
  b.core.Advance(start);
  ASSERT_EQ(Deliver(b, a, start), 1u);
  ASSERT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
  ASSERT_EQ(a.core.kcp().rmt_wnd, 0u);
  EXPECT_FALSE(a.core.Writable(ConnCore::kOwn));
  EXPECT_EQ(b.core.Delay(start), kIdle);
  EXPECT_NE(a.core.Delay(start), kIdle) << "a closed window must be probed";

  uint32_t now = start, askedAt = 0;
  while (askedAt == 0 && now - start < 20000) {
    const uint32_t d = a.core.Delay(now);
    ASSERT_NE(d, kIdle);
    now += d;
    a.core.Advance(now);
    std::vector<PoolBuffer> ds = a.writer.Take();
    std::vector<uint8_t> cmds = Commands(ds);
    if (std::count(cmds.begin(), cmds.end(), KCP_CMD_WND_ASK) > 0) askedAt = now - start;
    for (PoolBuffer& x : ds) b.core.Input(x.Span(), now);
  }
  EXPECT_EQ(askedAt, KCP_PROBE_WAIT_INIT);

  // The ask makes b answer at its next flush, with the window still closed.
  ASSERT_NE(b.core.Delay(now), kIdle);
  b.core.Advance(now);
  std::vector<PoolBuffer> tell = b.writer.Take();
  EXPECT_EQ(Commands(tell), std::vector<uint8_t>{KCP_CMD_WND_TELL});
  for (PoolBuffer& x : tell) a.core.Input(x.Span(), now);
  EXPECT_EQ(a.core.kcp().rmt_wnd, 0u);
  EXPECT_NE(a.core.Delay(now), kIdle);

  // Reading empties b's queue: its window update is due, and it reopens a's window.
  EXPECT_EQ(ReadAll(b.core, now), data);
  ASSERT_NE(b.core.Delay(now), kIdle);
  now = RunUntilIdle(a, b, now);
  EXPECT_EQ(a.core.kcp().rmt_wnd, 4u);
  EXPECT_TRUE(a.core.Writable(ConnCore::kOwn));
}

// --- Write and Read --------------------------------------------------------------------------

TEST_F(CoreTest, WriteQueuesAllOrNothing) {
  struct Case {
    const char* name;
    bool stream;
    std::vector<size_t> sizes;  // the buffers of one Write; 1376 is mss
    size_t segments;
  } cases[] = {
      {"one small buffer", false, {10}, 1},
      {"cut at mss", false, {2 * 1376 + 1}, 3},
      {"each buffer cut on its own", false, {1377, 0, 3}, 3},
      {"stream mode tops up the last segment", true, {3, 3, 1376}, 2},
      {"far beyond the send window", false, {40 * 1376 + 5}, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End a(pool_, Opts());
    ASSERT_EQ(a.core.kcp().mss, 1376u);
    a.core.SetStreamMode(c.stream);
    std::vector<std::vector<uint8_t>> owned;
    std::vector<std::span<const uint8_t>> bufs;
    size_t total = 0;
    for (size_t n : c.sizes) owned.push_back(Pattern(n, static_cast<uint8_t>(total += n)));
    for (const auto& o : owned) bufs.emplace_back(o);
    ASSERT_TRUE(a.core.Writable(ConnCore::kOwn));
    EXPECT_EQ(a.core.Write(ConnCore::kOwn, bufs, kT0).bytes, total);
    EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), static_cast<int>(c.segments));
    EXPECT_EQ(a.snmp->BytesSent.load(), total);
  }

  // A full window refuses the whole write, and so does a closed core.
  End a(pool_, Opts());
  ASSERT_EQ(WriteAll(a.core, Pattern(32 * 1376), kT0), 32u * 1376);
  EXPECT_FALSE(a.core.Writable(ConnCore::kOwn));
  EXPECT_EQ(WriteAll(a.core, Pattern(10), kT0), 0u);
  EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), 32);
  End b(pool_, Opts());
  b.core.Close(kT0);
  EXPECT_FALSE(b.core.Writable(ConnCore::kOwn));
  EXPECT_EQ(WriteAll(b.core, Pattern(10), kT0), 0u);
  EXPECT_EQ(b.snmp->BytesSent.load(), 0u);
}

// What the peer sends as messages: (frg, length) per segment, all in one datagram.
struct Msg {
  uint8_t frg;
  size_t len;
};

TEST_F(CoreTest, ReadSkipsEmptyMessagesAndStagesLongOnes) {
  struct Case {
    const char* name;
    std::vector<Msg> segs;
    size_t bufLen;
    std::vector<size_t> reads;  // what consecutive Reads return until one returns 0
  } cases[] = {
      {"empty message before data", {{0, 0}, {0, 700}}, 1000, {700}},
      {"only empty messages", {{0, 0}, {0, 0}}, 1000, {}},
      {"message longer than the buffer", {{0, 1000}}, 300, {300, 300, 300, 100}},
      {"three fragments, one message", {{2, 500}, {1, 500}, {0, 200}}, 800, {800, 400}},
      {"staged rest first, then the next", {{0, 500}, {0, 0}, {0, 40}}, 300, {300, 200, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End b(pool_, Opts());
    std::vector<uint8_t> dgram, want;
    uint32_t sn = 0;
    for (const Msg& m : c.segs) {
      std::vector<uint8_t> payload = Pattern(m.len, static_cast<uint8_t>(sn));
      want.insert(want.end(), payload.begin(), payload.end());
      SegmentHeader s{.conv = kConv, .cmd = KCP_CMD_PUSH, .frg = m.frg, .wnd = 32, .sn = sn++};
      std::vector<uint8_t> enc = EncodeSegment(s, payload);
      dgram.insert(dgram.end(), enc.begin(), enc.end());
    }
    b.core.Input(dgram, kT0);
    EXPECT_TRUE(b.core.Readable(ConnCore::kOwn));
    std::vector<uint8_t> got, buf(c.bufLen);
    std::vector<size_t> reads;
    for (size_t n; (n = b.core.Read(ConnCore::kOwn, buf, kT0).bytes) > 0;) {
      reads.push_back(n);
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(got, want);
    EXPECT_FALSE(b.core.Readable(ConnCore::kOwn));
    EXPECT_EQ(b.snmp->BytesReceived.load(), want.size());
  }
}

// --- the wire: FEC and the sealed header -----------------------------------------------------

// Three full segments with 3+2 FEC under a cipher: three data datagrams, then the group's two
// parity datagrams, each [nonce][CRC][FEC seq, kind, size][segments]. The receiver loses one data
// datagram, rebuilds it from parity and counts what it took in.
TEST_F(CoreTest, SealedFecDatagramsAndTheirCounters) {
  auto cipher = std::make_shared<ToyCipher>(0x3C);
  End a(pool_, Opts(3, 2, cipher)), b(pool_, Opts(3, 2, cipher));
  EXPECT_EQ(a.core.headerSize(), 28);
  EXPECT_TRUE(a.core.HasFecEncoder());
  EXPECT_TRUE(b.core.HasFecDecoder());
  a.core.SetNoDelay({.nc = 1});
  const uint32_t mss = a.core.kcp().mss;
  ASSERT_EQ(mss, 1400u - 24 - 28);
  const std::vector<uint8_t> data = Pattern(3 * mss);
  ASSERT_EQ(WriteAll(a.core, data, kT0), data.size());
  std::vector<PoolBuffer> wire = a.writer.Take();
  ASSERT_EQ(wire.size(), 5u);

  // Fixed-size keys: a set of vectors compared with memcmp trips GCC 12's bounds analysis at -O2.
  std::set<std::array<uint8_t, sealNonceLen>> nonces;
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> d(wire[i].data(), wire[i].data() + wire[i].size());
    ASSERT_EQ(d.size(), 1400u);
    std::unique_ptr<Snmp> scratch = newSnmp();
    ASSERT_TRUE(UnsealPacket(d, *cipher, *scratch));
    std::array<uint8_t, sealNonceLen> nonce;
    std::copy_n(d.begin(), sealNonceLen, nonce.begin());
    nonces.insert(nonce);
    const uint8_t* fec = d.data() + sealHeaderLen;
    EXPECT_EQ(ikcp_read32u(fec), i) << "sequence numbers in sending order";
    EXPECT_EQ(ikcp_read16u(fec + 4), i < 3 ? fecKindData : fecKindParity);
    if (i >= 3) continue;
    EXPECT_EQ(ikcp_read16u(fec + 6), d.size() - sealHeaderLen - fecHeaderLen);
    std::span<const uint8_t> kcpBytes(fec + fecFullHeaderLen, d.data() + d.size());
    bool torn = true;
    std::vector<SegmentHeader> segs = ParseSegments(kcpBytes, &torn);
    EXPECT_FALSE(torn);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].conv, kConv);
    EXPECT_EQ(segs[0].cmd, KCP_CMD_PUSH);
    EXPECT_EQ(segs[0].sn, i);
    ASSERT_EQ(segs[0].len, mss);
    EXPECT_EQ(0, std::memcmp(kcpBytes.data() + KCP_HEADER_LEN, data.data() + i * mss, mss));
  }
  EXPECT_EQ(nonces.size(), 5u) << "every datagram has its own nonce";

  uint64_t inBytes = 0;
  for (size_t i : {0, 2, 3, 4}) {  // data datagram 1 lost
    inBytes += wire[i].size() - sealHeaderLen;
    b.core.Input(wire[i].Span(), kT0 + 5);
  }
  EXPECT_EQ(ReadAll(b.core, kT0 + 5), data);
  SnmpSnapshot s = b.snmp->Snapshot();
  EXPECT_EQ(s.InPkts, 4u);
  EXPECT_EQ(s.InBytes, inBytes);
  EXPECT_EQ(s.FECParityShards, 2u);
  EXPECT_EQ(s.FECRecovered, 1u);
  EXPECT_EQ(s.FECErrs, 0u);
  EXPECT_EQ(s.KCPInErrors, 0u);
  EXPECT_EQ(s.InCsumErrors, 0u);
  EXPECT_EQ(s.RepeatSegs, 0u);
  EXPECT_EQ(s.BytesReceived, data.size());
}

// A core configured without FEC makes a decoder at the first FEC datagram and still takes the
// segments of data datagrams in.
TEST_F(CoreTest, DecodesFecItWasNotConfiguredFor) {
  End a(pool_, Opts(3, 2)), b(pool_, Opts());
  a.core.SetNoDelay({.nc = 1});
  EXPECT_FALSE(b.core.HasFecDecoder());
  EXPECT_EQ(b.core.headerSize(), 0);
  const std::vector<uint8_t> data = Pattern(5000);
  ASSERT_EQ(WriteAll(a.core, data, kT0), data.size());
  Deliver(a, b, kT0);
  EXPECT_TRUE(b.core.HasFecDecoder());
  EXPECT_EQ(ReadAll(b.core, kT0), data);
  EXPECT_GT(b.snmp->FECParityShards.load(), 0u);
  EXPECT_EQ(b.snmp->KCPInErrors.load(), 0u);
}

// Garbage is dropped and counted where today's counters say; nothing of it reaches the reader.
TEST_F(CoreTest, GarbageIsDroppedAndCounted) {
  auto cipher = std::make_shared<ToyCipher>(0x11);
  auto sealed = [&](std::vector<uint8_t> body) {
    std::vector<uint8_t> d(sealHeaderLen);
    d.insert(d.end(), body.begin(), body.end());
    nonceAES128 nonce;
    nonce.Init();
    SealPacket(d, nonce, *cipher);
    return d;
  };
  const std::vector<uint8_t> good =
      EncodeSegment(SegmentHeader{.conv = kConv, .cmd = KCP_CMD_PUSH, .wnd = 32, .sn = 0}, Pattern(40));
  std::vector<uint8_t> fecTorn = {0, 0, 0, 0, 0xF1, 0, 34, 0};  // a data shard, seq 0
  {
    std::vector<uint8_t> seg = good;
    ikcp_encode32u(seg.data() + 20, 41);  // the segment claims one byte more than there is
    fecTorn.insert(fecTorn.end(), seg.begin(), seg.end());
  }
  struct Case {
    const char* name;
    bool withCipher;
    std::vector<uint8_t> datagram;
    uint64_t inPkts, kcpInErrors, csumErrors;
  } cases[] = {
      {"sealed, byte flipped after sealing", true,
       [&] {
         auto d = sealed(good);
         d[30] ^= 1;
         return d;
       }(),
       0, 0, 1},
      {"sealed, shorter than the header", true, std::vector<uint8_t>(19, 7), 0, 0, 0},
      {"sealed, intact", true, sealed(good), 1, 0, 0},
      {"plain, shorter than a segment header", false, std::vector<uint8_t>(23, 0), 0, 0, 0},
      {"plain, foreign conv", false,
       EncodeSegment(SegmentHeader{.conv = kConv + 1, .cmd = KCP_CMD_PUSH}, Pattern(4)), 1, 1, 0},
      {"plain, unknown command", false,
       EncodeSegment(SegmentHeader{.conv = kConv, .cmd = 99}, Pattern(4)), 1, 1, 0},
      {"FEC data shard with a torn segment", false, fecTorn, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End b(pool_, c.withCipher ? Opts(0, 0, cipher) : Opts());
    std::vector<uint8_t> d = c.datagram;
    b.core.Input(d, kT0);
    SnmpSnapshot s = b.snmp->Snapshot();
    EXPECT_EQ(s.InPkts, c.inPkts);
    EXPECT_EQ(s.KCPInErrors, c.kcpInErrors);
    EXPECT_EQ(s.InCsumErrors, c.csumErrors);
    const bool delivered = c.inPkts == 1 && c.kcpInErrors == 0;
    EXPECT_EQ(b.core.Readable(ConnCore::kOwn), delivered);
    EXPECT_EQ(ReadAll(b.core, kT0), delivered ? Pattern(40) : std::vector<uint8_t>());
  }
}

// A writer that hands out empty handles breaks its promise; the core falls back on its own pool
// rather than write through a null pointer, and the datagrams are the same.
TEST_F(CoreTest, AWriterWithoutBuffersIsSurvived) {
  struct NoBuffers final : PacketWriter {
    PoolBuffer GetBuffer() override { return PoolBuffer(); }
    void Write(PoolBuffer d) override { out.push_back(std::move(d)); }
    std::vector<PoolBuffer> out;
  } writer;
  std::unique_ptr<Snmp> snmp = newSnmp();
  ConnCore a(Opts(3, 2, std::make_shared<ToyCipher>(1)), writer, pool_, *snmp);
  a.SetNoDelay({.nc = 1});
  const std::vector<uint8_t> data = Pattern(3 * a.kcp().mss);
  ASSERT_EQ(WriteAll(a, data, kT0), data.size());
  ASSERT_EQ(writer.out.size(), 5u) << "three data datagrams and their two parity datagrams";
  for (const PoolBuffer& d : writer.out) EXPECT_EQ(d.size(), 1400u);
  writer.out.clear();
}

// --- Close -----------------------------------------------------------------------------------

// Close sends what the windows allow one last time and gives every payload and buffered FEC
// datagram back; afterwards the core writes nothing and is never due, but what had arrived can
// still be read.
TEST_F(CoreTest, CloseGivesEveryBufferBack) {
  End a(pool_, Opts(3, 2)), b(pool_, Opts(3, 2));
  a.core.SetNoDelay({.nc = 1});
  const uint32_t mss = a.core.kcp().mss;
  const std::vector<uint8_t> data = Pattern(5 * mss);
  ASSERT_EQ(WriteAll(a.core, data, kT0), data.size());
  std::vector<PoolBuffer> wire = a.writer.Take();
  ASSERT_EQ(wire.size(), 7u);  // a full group (3 + 2), then two data datagrams of the next
  for (size_t i : {0, 1, 2, 5}) b.core.Input(wire[i].Span(), kT0);  // the last one lost
  wire.clear();
  ASSERT_EQ(a.core.WaitSnd(ConnCore::kOwn), 5);

  a.core.Close(kT0 + 1);
  EXPECT_TRUE(a.core.Closed());
  EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
  EXPECT_EQ(a.core.Delay(kT0 + 1), kIdle);
  b.core.Close(kT0 + 1);
  std::vector<PoolBuffer> last = b.writer.Take();
  std::vector<SegmentHeader> acks;
  for (PoolBuffer& d : last) {
    if (ikcp_read16u(d.data() + 4) != fecKindData) continue;
    for (const SegmentHeader& s : ParseSegments(d.Span().subspan(fecFullHeaderLen)))
      acks.push_back(s);
  }
  ASSERT_FALSE(acks.empty()) << "the owed acknowledgements leave with the last flush";
  EXPECT_EQ(acks.back().cmd, KCP_CMD_ACK);

  // Closed: input, time and writes change nothing and send nothing.
  for (PoolBuffer& d : last) a.core.Input(d.Span(), kT0 + 2);
  last.clear();
  a.core.Advance(kT0 + 5000);
  EXPECT_EQ(WriteAll(a.core, Pattern(10), kT0 + 5000), 0u);
  EXPECT_EQ(a.writer.size(), 0u);
  EXPECT_EQ(a.snmp->InPkts.load(), 0u);

  // b keeps what had arrived in order: the first four segments.
  EXPECT_EQ(ReadAll(b.core, kT0 + 5000),
            std::vector<uint8_t>(data.begin(), data.begin() + 4 * mss));
  EXPECT_EQ(pool_.Outstanding(), 0u) << "payloads, FEC buffers and staging all returned";
}

// --- Liveness ----------------------------------------------------------------------------------

// A segment that carries nothing but its header (an acknowledgement, a window command).
std::vector<uint8_t> Bare(uint32_t conv, uint8_t cmd, uint32_t sn = 0, uint32_t una = 0) {
  return EncodeSegment(SegmentHeader{.conv = conv, .cmd = cmd, .wnd = 32, .sn = sn, .una = una}, {});
}

// The keepalive is one window tell a period after the last datagram sent; the peer takes it
// without owing anything, and nothing else goes on the wire for it.
TEST_F(CoreTest, KeepaliveIsOneWindowTellAPeriodAfterTheLastDatagram) {
  End a(pool_, Opts()), b(pool_, Opts());
  a.core.SetNoDelay({.nc = 1});  // the data leaves inside Write
  a.core.SetKeepalive(10000);
  EXPECT_EQ(a.core.Delay(kT0), kIdle) << "nothing sent yet: no path to keep open";
  ASSERT_EQ(WriteAll(a.core, Pattern(100), kT0), 100u);
  ASSERT_EQ(a.writer.size(), 1u);
  // Run the exchange by hand: RunUntilIdle would wait for a keepalive forever.
  uint32_t now = kT0;
  Deliver(a, b, now);
  now += b.core.Delay(now);
  b.core.Advance(now);  // b's acknowledgement
  ASSERT_EQ(Deliver(b, a, now), 1u);
  ASSERT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
  ASSERT_EQ(a.writer.size(), 0u);
  ASSERT_EQ(ReadAll(b.core, now), Pattern(100));
  const uint32_t quiet = now - kT0;
  EXPECT_EQ(a.core.Delay(now), 10000 - quiet) << "due a period after the data left";
  EXPECT_EQ(b.core.Delay(now), kIdle) << "b has no keepalive";

  a.core.Advance(kT0 + 9999);
  EXPECT_EQ(a.writer.size(), 0u) << "early";
  now = kT0 + 10000;
  a.core.Advance(now);
  std::vector<PoolBuffer> sent = a.writer.Take();
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<SegmentHeader> segs = Segments(sent);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, KCP_CMD_WND_TELL);
  EXPECT_EQ(segs[0].conv, kConv);
  EXPECT_EQ(segs[0].len, 0u);
  EXPECT_EQ(segs[0].una, a.core.kcp().rcv_nxt);
  EXPECT_EQ(a.core.kcp().snd_nxt, 1u) << "no sequence number spent";
  EXPECT_EQ(a.core.Delay(now), 10000u) << "the next one a period later";

  b.core.Input(sent[0].Span(), now);
  EXPECT_EQ(b.core.Delay(now), kIdle) << "a tell owes no acknowledgement";
  EXPECT_FALSE(b.core.Readable(ConnCore::kOwn));
  EXPECT_EQ(b.snmp->KCPInErrors.load(), 0u);

  a.core.SetKeepalive(0);
  EXPECT_EQ(a.core.Delay(now), kIdle);
}

// The idle deadline runs from the later of the last datagram heard and the moment it was set; a
// datagram counts only when it is this conversation's.
TEST_F(CoreTest, IdleDeadlineRunsFromTheLastDatagramOfThisConversation) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;  // arrives 3 s in
    bool counts;
  } cases[] = {
      {"a window tell of this conversation", Bare(kConv, KCP_CMD_WND_TELL), true},
      {"a window tell of another conversation", Bare(kConv + 1, KCP_CMD_WND_TELL), false},
      {"shorter than a segment", std::vector<uint8_t>(KCP_HEADER_LEN - 1, 0), false},
      {"an unknown command", Bare(kConv, 0x70), false},
      {"a segment longer than the datagram",
       [] {
         std::vector<uint8_t> d = Bare(kConv, KCP_CMD_WND_TELL);
         ikcp_encode32u(d.data() + 20, 5);
         return d;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End a(pool_, Opts());
    a.core.SetIdleTimeout(5000, kT0);
    EXPECT_EQ(a.core.Delay(kT0), 5000u);
    std::vector<uint8_t> d = c.datagram;
    a.core.Input(d, kT0 + 3000);
    const uint32_t expiry = c.counts ? kT0 + 8000 : kT0 + 5000;
    EXPECT_EQ(a.core.Delay(kT0 + 3000), expiry - (kT0 + 3000));
    EXPECT_FALSE(a.core.IdleExpired(expiry - 1));
    EXPECT_TRUE(a.core.IdleExpired(expiry));
    EXPECT_EQ(a.core.Delay(expiry + 1), 0u) << "overdue";
    EXPECT_TRUE(a.writer.Take().empty()) << "the deadline sends nothing";
    a.core.SetIdleTimeout(0, expiry);
    EXPECT_FALSE(a.core.IdleExpired(expiry + 100000));
    EXPECT_EQ(a.core.Delay(expiry), kIdle);
  }
}

// The engine marks the link dead at the dead_link-th transmission of a segment; the core calls it
// dead only while the peer is silent too, and an acknowledgement of new data takes the mark away.
TEST_F(CoreTest, LinkDeadNeedsTheMarkAndASilentPeer) {
  enum class Peer { kSilent, kToldJustBefore, kAcknowledges };
  struct Case {
    const char* name;
    Peer peer;
  } cases[] = {
      {"a peer never heard", Peer::kSilent},
      {"a peer heard just before the mark", Peer::kToldJustBefore},
      {"a peer that then acknowledges", Peer::kAcknowledges},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    End a(pool_, Opts());
    a.core.SetNoDelay({.nc = 1});
    uint32_t now = kT0;
    ASSERT_EQ(WriteAll(a.core, Pattern(10), now), 10u);
    uint32_t pushes = Segments(a.writer.Take()).size();
    while (!a.core.Dead()) {
      ASSERT_LT(pushes, 20u) << "not marked at the 20th transmission";
      const uint32_t due = now + a.core.Delay(now);
      if (c.peer == Peer::kToldJustBefore && pushes == 19) {
        std::vector<uint8_t> tell = Bare(kConv, KCP_CMD_WND_TELL);
        a.core.Input(tell, due - 1);
      }
      now = due;
      a.core.Advance(now);
      pushes += Segments(a.writer.Take()).size();
    }
    EXPECT_EQ(pushes, 20u);
    switch (c.peer) {
      case Peer::kSilent:
        EXPECT_TRUE(a.core.LinkDead(now));
        break;
      case Peer::kToldJustBefore:
        // Heard at now - 1; the engine's RTO is still its initial 200 ms, shorter than the quiet
        // period the core asks for.
        EXPECT_FALSE(a.core.LinkDead(now + ConnCore::kDeadLinkQuietMs - 2));
        EXPECT_TRUE(a.core.LinkDead(now + ConnCore::kDeadLinkQuietMs - 1));
        break;
      case Peer::kAcknowledges: {
        std::vector<uint8_t> ack = Bare(kConv, KCP_CMD_ACK, 0, 1);
        a.core.Input(ack, now + 1);
        EXPECT_EQ(a.core.WaitSnd(ConnCore::kOwn), 0);
        EXPECT_FALSE(a.core.Dead());
        EXPECT_FALSE(a.core.LinkDead(now + 60000));
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
