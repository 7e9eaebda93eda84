// The session on loopback UDP against KcpPeer (our engine on a plain socket).
#include "kcp/sess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/thread.h"
#include "kcp/entropy.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "kcp/timedsched.h"
#include "kcp/tx.h"
#include "kcp_peer.h"
#include "session_internals.h"
#include "support/threads.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Bound for anything that should happen "at once" or "soon": only a hang fails it.
constexpr auto kPatience = 20s;

std::vector<uint8_t> RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads exactly n bytes; stops at the first error.
ErrorPtr ReadFull(UDPSession& s, size_t n, std::vector<uint8_t>* out) {
  std::vector<uint8_t> buf(32 * 1024);
  while (out->size() < n) {
    IoResult r = s.Read(buf);
    if (r.err) return r.err;
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  }
  return nullptr;
}

// Writes in relay-sized pieces.
ErrorPtr WriteAll(UDPSession& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 32 * 1024);
    IoResult r = s.Write(data.first(n));
    if (r.err) return r.err;
    data = data.subspan(n);
  }
  return nullptr;
}

// A cipher that is its own inverse and keeps no state, so Encrypt and Decrypt may overlap.
class XorCipher : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { apply(dst, src); }
  void Decrypt(std::span<uint8_t> dst, std::span<const uint8_t> src) override { apply(dst, src); }

 private:
  static void apply(std::span<uint8_t> dst, std::span<const uint8_t> src) {
    for (size_t i = 0; i < src.size(); ++i) dst[i] = src[i] ^ static_cast<uint8_t>(0x5A + i * 13);
  }
};

// Runs `cond` until it holds or kPatience passes.
template <typename F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Closes a session when a test leaves its scope, so that a call left blocked by a failed check
// (held by a std::future that waits on destruction) returns instead of hanging the test.
struct CloseOnExit {
  UDPSession* s;
  ~CloseOnExit() { s->Close(); }
};

// Every test ends with its sessions closed and gone: the update chain has let go of them.
class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<UDPSession> DialPeer(KcpPeer& peer, std::shared_ptr<BlockCrypt> block = nullptr) {
    std::shared_ptr<UDPSession> s;
    ErrorPtr err = DialWithOptions(peer.Address(), std::move(block), 0, 0, &s);
    EXPECT_EQ(err, nullptr) << err->text();
    if (s) {
      ApplyRelayTuning(*s);
      made_.push_back(s);
    }
    return s;
  }
  void TearDown() override {
    batchfaults::FailSendmmsg(0);
    batchfaults::FailRecvmmsg(0);
    batchfaults::LimitSendmmsg(0);
    for (auto& w : made_) {
      if (auto s = w.lock()) s->Close();
    }
    for (auto& w : made_) EXPECT_TRUE(Eventually([&] { return w.expired(); }));
  }
  // Waits until the control block holds a message for Read.
  static bool DataWaiting(UDPSession& s) {
    return Eventually([&] {
      std::lock_guard lock(SessionInternals::mu(s));
      return SessionInternals::kcp(s).PeekSize() >= 0;
    });
  }

  std::vector<std::weak_ptr<UDPSession>> made_;
};

// ---------------------------------------------------------------------------------------------
// The byte stream, both ways at once.

KcpPeer::Options PeerOptions(uint64_t seed, double drop, double reorder, int fecData = 0,
                             int fecParity = 0) {
  KcpPeer::Options o;
  o.seed = seed;
  o.drop = drop;
  o.reorder = reorder;
  o.fecData = fecData;
  o.fecParity = fecParity;
  return o;
}

struct StreamCase {
  const char* name;
  KcpPeer::Options peer;
  size_t bytes;
};

class StreamTest : public SessionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, BytesArriveIntactBothWays) {
  const StreamCase& c = GetParam();
  Snmp& snmp = sharedSnmp();
  uint64_t parityBefore = snmp.FECParityShards.load();
  KcpPeer peer(c.peer);
  auto s = DialPeer(peer);
  ASSERT_TRUE(s);
  std::vector<uint8_t> up = RandomBytes(c.bytes, 1), down = RandomBytes(c.bytes, 2);

  peer.Connect(*s);
  std::thread writer([&] { EXPECT_EQ(WriteAll(*s, up), nullptr); });
  peer.Write(down);
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, down.size(), &got), nullptr);
  writer.join();
  EXPECT_TRUE(got == down) << "session received corrupted or reordered bytes";
  ASSERT_TRUE(peer.WaitReceived(up.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == up) << "peer received corrupted or reordered bytes";

  if (c.peer.fecData > 0) {
    // Opened without FEC, the session made a decoder on demand and took the parity in.
    EXPECT_TRUE(SessionInternals::hasFecDecoder(*s));
    EXPECT_GT(snmp.FECParityShards.load(), parityBefore);
  }
  EXPECT_EQ(s->Close(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, StreamTest,
    ::testing::Values(StreamCase{"Clean", {}, 4 << 20},
                      StreamCase{"LossyReordering", PeerOptions(7, 0.05, 0.1), 512 << 10},
                      StreamCase{"PeerWithFec10x3", PeerOptions(11, 0.03, 0, 10, 3), 512 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Deadlines.

TEST_F(SessionTest, PastDeadlineReturnsWaitingDataThenTimesOutAtOnce) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  peer.Write(Bytes("abcdef"));
  ASSERT_TRUE(DataWaiting(*s));
  s->SetDeadline(Clock::now() - 1s);

  std::vector<uint8_t> buf(3);
  IoResult r = s->Read(buf);  // staged: 3 now, 3 kept
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "abc");
  r = s->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "def");

  auto start = Clock::now();
  r = s->Read(buf);
  EXPECT_TRUE(IsError(r.err, errTimedOut()));
  EXPECT_EQ(r.n, 0u);
  EXPECT_LT(Clock::now() - start, 1s);
  // With room in the window a write still succeeds past its deadline.
  EXPECT_EQ(s->Write(Bytes("x")).err, nullptr);
}

TEST_F(SessionTest, EmptySegmentIsSkippedAndNewDeadlineWakesBlockedRead) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);

  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return s->Read(buf);
  });
  CloseOnExit guard{s.get()};
  // An empty message wakes the reader, which must neither return nor stall the stream on it.
  peer.WriteEmptySegment();
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  // Started without a deadline, the blocked Read sees the new one.
  s->SetDeadline(Clock::now() - 1ms);
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(IsError(pending.get().err, errTimedOut()));

  s->SetDeadline(Clock::now() + kPatience);
  peer.Write(Bytes("after-empty"));
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, 11, &got), nullptr);
  EXPECT_EQ(std::string(got.begin(), got.end()), "after-empty");
}

TEST_F(SessionTest, ExtendedDeadlineKeepsBlockedReadWaiting) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  s->SetDeadline(Clock::now() + 200ms);
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return s->Read(buf);
  });
  CloseOnExit guard{s.get()};
  std::this_thread::sleep_for(50ms);
  s->SetDeadline(Clock::now() + 60s);
  // Well past the first deadline the read is still waiting, and then gets the data.
  EXPECT_EQ(pending.wait_for(500ms), std::future_status::timeout);
  peer.Write(Bytes("late"));
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  IoResult r = pending.get();
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, 4u);
}

// A window of 4 segments, filled while the peer acknowledges nothing.
void FillWindow(UDPSession& s, KcpPeer& peer, const std::vector<uint8_t>& first) {
  peer.Connect(s);
  peer.SetDeaf(true);
  s.SetWindowSize(4, 4);
  ASSERT_EQ(s.Write(first).err, nullptr);  // room at the start: all of it is taken
}

TEST_F(SessionTest, NewDeadlineWakesWriteBlockedOnFullWindow) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  FillWindow(*s, peer, RandomBytes(10000, 3));
  auto pending = std::async(std::launch::async, [&] { return s->Write(RandomBytes(100, 4)); });
  CloseOnExit guard{s.get()};
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  s->SetDeadline(Clock::now());
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  IoResult r = pending.get();
  EXPECT_TRUE(IsError(r.err, errTimedOut()));
  EXPECT_EQ(r.n, 0u);
}

TEST_F(SessionTest, WriteBlockedOnFullWindowResumesWhenAcksArrive) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  std::vector<uint8_t> first = RandomBytes(10000, 5), second = RandomBytes(10000, 6);
  FillWindow(*s, peer, first);
  auto pending = std::async(std::launch::async, [&] { return s->Write(second); });
  CloseOnExit guard{s.get()};
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  peer.SetDeaf(false);  // retransmissions now get through and are acknowledged
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(pending.get().err, nullptr);
  ASSERT_TRUE(peer.WaitReceived(first.size() + second.size(), kPatience));
  std::vector<uint8_t> want = first;
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_TRUE(peer.TakeReceived() == want);
}

// ---------------------------------------------------------------------------------------------
// Close.

TEST_F(SessionTest, CloseWakesReaderEndsThreadsAndCountsOnce) {
  KcpPeer peer;
  sessionSched();  // the scheduler's threads exist before the count is taken
  const int threadsBefore = SettledThreadCount();
  const uint64_t estabBefore = sharedSnmp().CurrEstab.load();
  auto s = DialPeer(peer);
  EXPECT_EQ(SettledThreadCount(), threadsBefore + 1);  // the reader
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), estabBefore + 1);
  peer.Connect(*s);
  peer.Write(Bytes("before-close"));
  ASSERT_TRUE(DataWaiting(*s));

  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, 12, &got), nullptr);
  auto pending = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(64);
    return s->Read(buf);
  });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(s->Close(), nullptr);
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(IsError(pending.get().err, errPipeClosed()));

  EXPECT_TRUE(IsError(s->Close(), errPipeClosed()));
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), estabBefore);
  EXPECT_EQ(SettledThreadCount(), threadsBefore);  // Close joined the reader

  // The update chain ends and lets go of the session.
  std::weak_ptr<UDPSession> weak = s;
  s.reset();
  EXPECT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(SessionTest, ReadReturnsDataReceivedBeforeClose) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  peer.Write(Bytes("kept"));
  ASSERT_TRUE(DataWaiting(*s));
  ASSERT_EQ(s->Close(), nullptr);
  std::vector<uint8_t> buf(64);
  IoResult r = s->Read(buf);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "kept");
  EXPECT_TRUE(IsError(s->Read(buf).err, errPipeClosed()));
}

TEST_F(SessionTest, WriteAfterCloseFailsWithoutTakingTheLock) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  ASSERT_EQ(s->Close(), nullptr);
  std::unique_lock hold(SessionInternals::mu(*s));
  auto pending = std::async(std::launch::async, [&] { return s->Write(Bytes("late")); });
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready) << "Write waited for the lock";
  EXPECT_TRUE(IsError(pending.get().err, errPipeClosed()));
}

// ---------------------------------------------------------------------------------------------
// The inbound source check and the batched paths.

TEST_F(SessionTest, DatagramFromAnotherPortIsDroppedAndCounted) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);

  // A stranger that knows the conv sends a well-formed first data segment.
  std::unique_ptr<UDPConn> stranger;
  ASSERT_EQ(UDPConn::Bind(SockAddr::Loopback4(0), &stranger), nullptr);
  std::vector<uint8_t> dgram(KCP_HEADER_LEN + 4);
  uint8_t* p = ikcp_encode32u(dgram.data(), s->GetConv());
  p = ikcp_encode8u(p, KCP_CMD_PUSH);
  p = ikcp_encode8u(p, 0);             // frg
  p = ikcp_encode16u(p, 128);          // wnd
  p = ikcp_encode32u(p, currentMs());  // ts
  p = ikcp_encode32u(p, 0);            // sn: the first the session expects
  p = ikcp_encode32u(p, 0);            // una
  p = ikcp_encode32u(p, 4);            // len
  std::memcpy(p, "evil", 4);
  const uint64_t inErrs = sharedSnmp().InErrs.load();
  size_t n;
  ASSERT_EQ(stranger->WriteTo(dgram, SockAddr::Loopback4(s->LocalAddr().port()), &n), nullptr);
  EXPECT_TRUE(Eventually([&] { return sharedSnmp().InErrs.load() == inErrs + 1; }));

  peer.Write(Bytes("good"));
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, 4, &got), nullptr);
  EXPECT_EQ(std::string(got.begin(), got.end()), "good");
}

TEST_F(SessionTest, BatchedCallsFallBackToOneDatagramPerCall) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  const uint64_t outBefore = sharedSnmp().OutPkts.load();
  // One datagram per sendmmsg, and the second call fails: the rest of that flush goes one by
  // one. The receive side fails at its next call.
  batchfaults::LimitSendmmsg(1);
  batchfaults::FailSendmmsg(ENOSYS, 1);
  batchfaults::FailRecvmmsg(ENOSYS);

  std::vector<uint8_t> up = RandomBytes(300000, 8), down = RandomBytes(300000, 9);
  ASSERT_EQ(WriteAll(*s, up), nullptr);
  ASSERT_TRUE(peer.WaitReceived(up.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == up);
  EXPECT_FALSE(SessionInternals::batchedSend(*s));
  peer.Write(down);
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, down.size(), &got), nullptr);
  EXPECT_TRUE(got == down);
  EXPECT_EQ(s->Write(Bytes("still fine")).err, nullptr);  // nothing was reported

  ASSERT_EQ(s->Close(), nullptr);
  // Every datagram that left, by either way, was counted once: loopback loses none.
  EXPECT_TRUE(Eventually([&] {
    return sharedSnmp().OutPkts.load() - outBefore == peer.DatagramsIn();
  })) << sharedSnmp().OutPkts.load() - outBefore
      << " counted, " << peer.DatagramsIn() << " arrived";
}

// ---------------------------------------------------------------------------------------------
// Sealing and FEC.

TEST_F(SessionTest, SealedSessionTalksToSealedPeerAndCountsBadChecksums) {
  auto cipher = std::make_shared<XorCipher>();
  KcpPeer::Options opt;
  opt.block = cipher;
  KcpPeer peer(opt);
  auto s = DialPeer(peer, cipher);
  EXPECT_EQ(SessionInternals::headerSize(*s), static_cast<int>(sealHeaderLen));
  std::vector<uint8_t> up = RandomBytes(100000, 10), down = RandomBytes(100000, 11);
  ASSERT_EQ(WriteAll(*s, up), nullptr);
  ASSERT_TRUE(peer.WaitReceived(up.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == up);
  peer.Write(down);
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, down.size(), &got), nullptr);
  EXPECT_TRUE(got == down);

  std::this_thread::sleep_for(100ms);  // let acknowledgements settle
  const uint64_t csum = sharedSnmp().InCsumErrors.load(), inPkts = sharedSnmp().InPkts.load();
  std::vector<uint8_t> damaged(44, 0x33);
  peer.SendRaw(damaged);
  EXPECT_TRUE(Eventually([&] { return sharedSnmp().InCsumErrors.load() == csum + 1; }));
  EXPECT_EQ(sharedSnmp().InPkts.load(), inPkts);
}

TEST_F(SessionTest, SealedFecSessionPairRoundTrips) {
  auto cipher = std::make_shared<XorCipher>();
  std::shared_ptr<UDPSession> a, b;
  ASSERT_EQ(SessionInternals::NewPair(0x1234, cipher, 10, 3, &a, &b), nullptr);
  made_.push_back(a);
  made_.push_back(b);
  EXPECT_EQ(SessionInternals::headerSize(*a), 28);
  EXPECT_TRUE(SessionInternals::hasFecEncoder(*a));
  ApplyRelayTuning(*a);
  ApplyRelayTuning(*b);
  std::vector<uint8_t> ab = RandomBytes(300000, 12), ba = RandomBytes(300000, 13);
  std::thread writer([&] { EXPECT_EQ(WriteAll(*a, ab), nullptr); });
  ASSERT_EQ(WriteAll(*b, ba), nullptr);
  std::vector<uint8_t> gotA, gotB;
  ASSERT_EQ(ReadFull(*b, ab.size(), &gotB), nullptr);
  ASSERT_EQ(ReadFull(*a, ba.size(), &gotA), nullptr);
  writer.join();
  EXPECT_TRUE(gotB == ab);
  EXPECT_TRUE(gotA == ba);
}

// ---------------------------------------------------------------------------------------------
// Dialing and setters.

struct DialCase {
  const char* name;
  const char* target;
  int family;  // of the session's socket
};

class DialTest : public SessionTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialTest, SocketFamilyFollowsTheTarget) {
  const uint64_t opens = sharedSnmp().ActiveOpens.load();
  std::shared_ptr<UDPSession> s;
  ErrorPtr err = Dial(GetParam().target, &s);
  ASSERT_EQ(err, nullptr) << err->text();
  made_.push_back(s);
  EXPECT_EQ(s->LocalAddr().family(), GetParam().family);
  EXPECT_EQ(sharedSnmp().ActiveOpens.load(), opens + 1);
  EXPECT_EQ(SessionInternals::headerSize(*s), 0);
  EXPECT_FALSE(SessionInternals::hasFecEncoder(*s));
  EXPECT_FALSE(SessionInternals::hasFecDecoder(*s));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, DialTest,
    ::testing::Values(DialCase{"IPv4", "127.0.0.1:4000", AF_INET},
                      DialCase{"IPv4Mapped", "[::ffff:127.0.0.1]:4000", AF_INET},
                      DialCase{"IPv6", "[::1]:4000", AF_INET6},
                      DialCase{"LocalhostPrefersIPv4", "localhost:4000", AF_INET}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, UnresolvableTargetFailsAndCountsNothing) {
  const SnmpSnapshot before = sharedSnmp().Snapshot();
  std::shared_ptr<UDPSession> s;
  ErrorPtr err = Dial("no-such-host.invalid:4000", &s);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->text().rfind("lookup no-such-host.invalid: ", 0), 0u) << err->text();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sharedSnmp().ActiveOpens.load(), before.ActiveOpens);
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), before.CurrEstab);
}

TEST_F(SessionTest, SetMtuReportsRefusal) {
  KcpPeer peer;
  auto s = DialPeer(peer);
  KCP& k = SessionInternals::kcp(*s);
  EXPECT_FALSE(s->SetMtu(1501));
  EXPECT_TRUE(s->SetMtu(1500));
  EXPECT_EQ(k.mss, 1476u);
  EXPECT_FALSE(s->SetMtu(40));  // refused by the control block: not a success
  EXPECT_EQ(k.mtu, 1500u);
}

}  // namespace
}  // namespace vantrel
