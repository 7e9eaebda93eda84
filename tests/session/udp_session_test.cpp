// The blocking session on loopback UDP against CorePeer (our core on a plain socket): the byte
// stream both ways under loss, reordering, FEC and sealing; deadlines; Close; the source check;
// the fall-back from batched system calls; dialing and setters.
#include "support/udp_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/udp_socket.h"
#include "core_peer.h"
#include "kcp/entropy.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "session/tuning.h"
#include "session_fixtures.h"
#include "support/threads.h"

namespace vantrel::testing {
namespace {

// Closes a session when a test leaves its scope, so that a call left blocked by a failed check
// (held by a std::future that waits on destruction) returns instead of hanging the test.
struct CloseOnExit {
  UDPSession* s;
  ~CloseOnExit() { s->Close(); }
};

// Every test ends with its sessions closed and every pool buffer they held given back.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { buffers_ = txBufferPool().Outstanding(); }
  void TearDown() override {
    udpfaults::FailSendmmsg(0);
    udpfaults::FailRecvmmsg(0);
    udpfaults::LimitSendmmsg(0);
    for (auto& s : made_) s->Close();
    made_.clear();
    EXPECT_EQ(txBufferPool().Outstanding(), buffers_);
  }

  std::shared_ptr<UDPSession> DialPeer(CorePeer& peer,
                                       std::shared_ptr<BlockCrypt> block = nullptr) {
    std::shared_ptr<UDPSession> s;
    ErrorPtr err = DialWithOptions(peer.Address(), std::move(block), 0, 0, &s);
    EXPECT_EQ(err, nullptr) << err->Text();
    if (s) {
      ApplyRelayTuning(*s, RelayTuning{});
      made_.push_back(s);
    }
    return s;
  }

  // Two sessions on loopback sockets of their own, each with options(), dialing each other and
  // tuned as a relay is.
  void OpenPair(const std::function<CoreOptions()>& options, std::shared_ptr<UDPSession>* a,
                std::shared_ptr<UDPSession>* b) {
    std::unique_ptr<UdpSocket> sa, sb;
    ASSERT_EQ(UdpSocket::Bind(SockAddr::Loopback4(0), &sa), nullptr);
    ASSERT_EQ(UdpSocket::Bind(SockAddr::Loopback4(0), &sb), nullptr);
    const SockAddr addrA = sa->LocalAddr(), addrB = sb->LocalAddr();
    ASSERT_EQ(OpenSession(std::move(sa), addrB, options(), a), nullptr);
    made_.push_back(*a);
    ASSERT_EQ(OpenSession(std::move(sb), addrA, options(), b), nullptr);
    made_.push_back(*b);
    ApplyRelayTuning(**a, RelayTuning{});
    ApplyRelayTuning(**b, RelayTuning{});
  }

  // Waits until the session holds a message for Read.
  static bool DataWaiting(UDPSession& s) {
    return Eventually([&] {
      bool readable = false;
      s.WithSession([&](Session& x) { readable = x.Readable(); });
      return readable;
    });
  }

  template <typename T, typename F>
  static T Inspect(UDPSession& s, F f) {
    T v{};
    s.WithSession([&](Session& x) { v = f(x); });
    return v;
  }

  std::vector<std::shared_ptr<UDPSession>> made_;
  size_t buffers_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The byte stream, both ways at once.

CorePeer::Options PeerOptions(uint64_t seed, double drop, double reorder, int fecData = 0,
                              int fecParity = 0) {
  CorePeer::Options o;
  o.seed = seed;
  o.drop = drop;
  o.reorder = reorder;
  o.fecData = fecData;
  o.fecParity = fecParity;
  return o;
}

struct StreamCase {
  const char* name;
  CorePeer::Options peer;
  size_t bytes;
};

class StreamTest : public SessionTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamTest, BytesArriveIntactBothWays) {
  const StreamCase& c = GetParam();
  Snmp& snmp = sharedSnmp();
  const uint64_t parityBefore = snmp.FECParityShards.load();
  CorePeer peer(c.peer);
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
    EXPECT_TRUE(Inspect<bool>(*s, [](Session& x) { return x.Core().HasFecDecoder(); }));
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

TEST_F(SessionTest, WriteBuffersSendsThePiecesInOrder) {
  CorePeer peer;
  auto s = DialPeer(peer);
  const std::vector<uint8_t> head = RandomBytes(7, 19), big = RandomBytes(5000, 20),
                             tail = RandomBytes(3, 21);
  std::span<const uint8_t> pieces[] = {head, big, {}, tail};
  IoResult r = s->WriteBuffers(pieces);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, head.size() + big.size() + tail.size());
  std::vector<uint8_t> want = head;
  want.insert(want.end(), big.begin(), big.end());
  want.insert(want.end(), tail.begin(), tail.end());
  ASSERT_TRUE(peer.WaitReceived(want.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == want);
}

// ---------------------------------------------------------------------------------------------
// Deadlines.

TEST_F(SessionTest, PastDeadlineReturnsWaitingDataThenTimesOutAtOnce) {
  CorePeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  peer.Write(Bytes("abcdef"));
  ASSERT_TRUE(DataWaiting(*s));
  s->SetDeadline(Clock::now() - 1s);

  std::vector<uint8_t> buf(3);
  IoResult r = s->Read(buf);  // staged: 3 now, 3 kept
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(Text(buf), "abc");
  r = s->Read(buf);
  ASSERT_EQ(r.err, nullptr);
  EXPECT_EQ(Text(buf), "def");

  auto start = Clock::now();
  r = s->Read(buf);
  EXPECT_TRUE(IsError(r.err, errTimedOut()));
  EXPECT_EQ(r.n, 0u);
  EXPECT_LT(Clock::now() - start, 1s);
  // With room in the window a write still succeeds past its deadline.
  EXPECT_EQ(s->Write(Bytes("x")).err, nullptr);
  // An empty buffer is no request: nothing, and no error either.
  r = s->Read(std::span<uint8_t>());
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, nullptr);
}

TEST_F(SessionTest, EmptySegmentIsSkippedAndNewDeadlineWakesBlockedRead) {
  CorePeer peer;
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
  EXPECT_EQ(Text(got), "after-empty");
}

TEST_F(SessionTest, ExtendedDeadlineKeepsBlockedReadWaiting) {
  CorePeer peer;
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
void FillWindow(UDPSession& s, CorePeer& peer, const std::vector<uint8_t>& first) {
  peer.Connect(s);
  peer.SetDeaf(true);
  s.SetWindowSize(4, 4);
  ASSERT_EQ(s.Write(first).err, nullptr);  // room at the start: all of it is taken
}

TEST_F(SessionTest, NewDeadlineWakesWriteBlockedOnFullWindow) {
  CorePeer peer;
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
  CorePeer peer;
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

TEST_F(SessionTest, CloseWakesReaderAndCountsOnceAndSessionsTakeNoThread) {
  CorePeer peer;
  BlockingLoops();  // the loops' threads exist before the count is taken
  const int threadsBefore = SettledThreadCount();
  const uint64_t estabBefore = sharedSnmp().CurrEstab.load();
  auto s = DialPeer(peer);
  EXPECT_EQ(ThreadCountOnceItIs(threadsBefore), threadsBefore);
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
  EXPECT_EQ(ThreadCountOnceItIs(threadsBefore), threadsBefore);
}

TEST_F(SessionTest, ReadReturnsDataReceivedBeforeClose) {
  CorePeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  peer.Write(Bytes("kept"));
  ASSERT_TRUE(DataWaiting(*s));
  ASSERT_EQ(s->Close(), nullptr);
  std::vector<uint8_t> buf(64);
  IoResult r = s->Read(buf);
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(Text(std::span(buf).first(r.n)), "kept");
  EXPECT_TRUE(IsError(s->Read(buf).err, errPipeClosed()));
}

TEST_F(SessionTest, WriteAfterCloseFailsWithoutWaitingForTheLoop) {
  CorePeer peer;
  auto s = DialPeer(peer);
  ASSERT_EQ(s->Close(), nullptr);
  // Every blocking loop is held until the end of the test: a Write that went to its loop would
  // hang there.
  std::future<IoResult> pending;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (size_t i = 0; i < BlockingLoops().size(); ++i) {
    BlockingLoops().at(i).QueueInLoop([gate] { gate.wait(); });
  }
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } releaseOnExit{release};
  pending = std::async(std::launch::async, [&] { return s->Write(Bytes("late")); });
  ASSERT_EQ(pending.wait_for(kPatience), std::future_status::ready) << "Write waited for the loop";
  EXPECT_TRUE(IsError(pending.get().err, errPipeClosed()));
}

// ---------------------------------------------------------------------------------------------
// The inbound source check and the batched paths.

TEST_F(SessionTest, DatagramFromAnotherPortIsDroppedAndCounted) {
  CorePeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);

  // A stranger that knows the conv sends a well-formed first data segment.
  RawPeer stranger;
  const uint64_t inErrs = sharedSnmp().InErrs.load();
  stranger.SendTo(SockAddr::Loopback4(s->LocalAddr().Port()), PushSegment(s->GetConv(), 0, "evil"));
  EXPECT_TRUE(Eventually([&] { return sharedSnmp().InErrs.load() == inErrs + 1; }));

  peer.Write(Bytes("good"));
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, 4, &got), nullptr);
  EXPECT_EQ(Text(got), "good");
}

TEST_F(SessionTest, BatchedCallsFallBackForGoodToOneDatagramPerCall) {
  CorePeer peer;
  auto s = DialPeer(peer);
  peer.Connect(*s);
  const uint64_t outBefore = sharedSnmp().OutPkts.load();
  // One datagram per sendmmsg, and the second call finds it missing: the rest of that flush goes
  // one by one. The receive side finds recvmmsg missing at its next call.
  udpfaults::LimitSendmmsg(1);
  udpfaults::FailSendmmsg(ENOSYS, 1);
  udpfaults::FailRecvmmsg(ENOSYS);

  std::vector<uint8_t> up = RandomBytes(300000, 8), down = RandomBytes(300000, 9);
  ASSERT_EQ(WriteAll(*s, up), nullptr);
  ASSERT_TRUE(peer.WaitReceived(up.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == up);
  // From now on neither batched call is tried again, though the faults stay in place.
  const uint64_t sendCalls = udpfaults::SendmmsgCalls(), recvCalls = udpfaults::RecvmmsgCalls();
  peer.Write(down);
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, down.size(), &got), nullptr);
  EXPECT_TRUE(got == down);
  EXPECT_EQ(s->Write(Bytes("still fine")).err, nullptr);  // nothing was reported
  EXPECT_EQ(udpfaults::SendmmsgCalls(), sendCalls);
  EXPECT_EQ(udpfaults::RecvmmsgCalls(), recvCalls);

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
  CorePeer::Options opt;
  opt.block = cipher;
  CorePeer peer(opt);
  auto s = DialPeer(peer, cipher);
  EXPECT_EQ(Inspect<int>(*s, [](Session& x) { return x.Core().headerSize(); }),
            static_cast<int>(sealHeaderLen));
  std::vector<uint8_t> up = RandomBytes(100000, 10), down = RandomBytes(100000, 11);
  ASSERT_EQ(WriteAll(*s, up), nullptr);
  ASSERT_TRUE(peer.WaitReceived(up.size(), kPatience));
  EXPECT_TRUE(peer.TakeReceived() == up);
  peer.Write(down);
  std::vector<uint8_t> got;
  ASSERT_EQ(ReadFull(*s, down.size(), &got), nullptr);
  EXPECT_TRUE(got == down);

  // Once both sides are quiet, the damaged datagram is the only one the session sees.
  ASSERT_TRUE(Eventually([&] {
    return peer.Idle() && Inspect<bool>(*s, [](Session& x) {
             return x.WaitSnd() == 0 && x.Core().Delay(currentMs()) == ConnCore::kIdle;
           });
  }));
  const uint64_t csum = sharedSnmp().InCsumErrors.load(), inPkts = sharedSnmp().InPkts.load();
  std::vector<uint8_t> damaged(44, 0x33);
  peer.SendRaw(damaged);
  EXPECT_TRUE(Eventually([&] { return sharedSnmp().InCsumErrors.load() == csum + 1; }));
  EXPECT_EQ(sharedSnmp().InPkts.load(), inPkts);
}

TEST_F(SessionTest, SealedFecSessionPairRoundTrips) {
  auto cipher = std::make_shared<XorCipher>();
  auto opts = [&] {
    CoreOptions o;
    o.conv = 0x1234;
    o.dataShards = 10;
    o.parityShards = 3;
    o.block = cipher;
    return o;
  };
  std::shared_ptr<UDPSession> a, b;
  ASSERT_NO_FATAL_FAILURE(OpenPair(opts, &a, &b));
  EXPECT_EQ(Inspect<int>(*a, [](Session& x) { return x.Core().headerSize(); }), 28);
  EXPECT_TRUE(Inspect<bool>(*a, [](Session& x) { return x.Core().HasFecEncoder(); }));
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

// FEC set on a live session pair, through the blocking adapter: each layout reaches the peer
// (which was made without FEC and learns it from the traffic), the stream stays whole across the
// changes, and counts the coder refuses are reported.
TEST_F(SessionTest, FecLayoutChangesOnALiveSession) {
  auto opts = [] {
    CoreOptions o;
    o.conv = 0x4321;
    return o;
  };
  std::shared_ptr<UDPSession> a, b;
  ASSERT_NO_FATAL_FAILURE(OpenPair(opts, &a, &b));
  EXPECT_FALSE(a->SetFec(200, 100));
  EXPECT_FALSE(a->SetFec(3, 0));
  auto learned = [&] {
    return Inspect<FecLayout>(*b, [](Session& x) { return x.Core().PeerFecLayout(); });
  };
  const FecLayout layouts[] = {{10, 3}, {2, 1}, {}, {4, 2}};
  uint8_t seed = 20;
  for (const FecLayout& l : layouts) {
    SCOPED_TRACE(std::to_string(l.data) + "+" + std::to_string(l.parity));
    ASSERT_TRUE(a->SetFec(l.data, l.parity));
    const std::vector<uint8_t> data = RandomBytes(200000, seed++);
    ASSERT_EQ(WriteAll(*a, data), nullptr);
    std::vector<uint8_t> got;
    ASSERT_EQ(ReadFull(*b, data.size(), &got), nullptr);
    EXPECT_TRUE(got == data);
    EXPECT_EQ(Inspect<FecLayout>(*a, [](Session& x) { return x.Core().GetFecLayout(); }), l);
    // Without FEC the peer's decoder keeps the last layout it learned.
    if (l.On()) {
      EXPECT_EQ(learned(), l);
    }
  }
  EXPECT_TRUE(a->SetAdaptiveFec(true));
  EXPECT_TRUE(Inspect<bool>(*a, [](Session& x) { return x.Core().GetFecPolicy() != nullptr; }));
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
  ASSERT_EQ(err, nullptr) << err->Text();
  made_.push_back(s);
  EXPECT_EQ(s->LocalAddr().Family(), GetParam().family);
  EXPECT_EQ(sharedSnmp().ActiveOpens.load(), opens + 1);
  EXPECT_EQ(Inspect<int>(*s, [](Session& x) { return x.Core().headerSize(); }), 0);
  EXPECT_FALSE(Inspect<bool>(*s, [](Session& x) { return x.Core().HasFecEncoder(); }));
  EXPECT_FALSE(Inspect<bool>(*s, [](Session& x) { return x.Core().HasFecDecoder(); }));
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
  EXPECT_EQ(err->Text().rfind("lookup no-such-host.invalid: ", 0), 0u) << err->Text();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(sharedSnmp().ActiveOpens.load(), before.ActiveOpens);
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), before.CurrEstab);
}

TEST_F(SessionTest, SetMtuReportsRefusal) {
  CorePeer peer;
  auto s = DialPeer(peer);
  auto mtu = [&] { return Inspect<uint32_t>(*s, [](Session& x) { return x.Core().kcp().mtu; }); };
  EXPECT_FALSE(s->SetMtu(1501));
  EXPECT_TRUE(s->SetMtu(1500));
  EXPECT_EQ(Inspect<uint32_t>(*s, [](Session& x) { return x.Core().kcp().mss; }), 1476u);
  EXPECT_FALSE(s->SetMtu(40));  // refused by the engine: not a success
  EXPECT_EQ(mtu(), 1500u);
}

}  // namespace
}  // namespace vantrel::testing
