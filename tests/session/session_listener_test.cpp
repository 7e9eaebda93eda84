// The listener on loopback: routing by source, what may start a session, replacement of a
// conversation that reuses a source, the bounded accept queue, Accept's deadline and Close, replies
// from the address each datagram was sent to, sessions handed to an acceptor on the loop, and
// admission (opening segments only, closed conversations remembered, the session cap).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/clock.h"
#include "base/fd.h"
#include "kcp/aead.h"
#include "kcp/snmp.h"
#include "session/listener.h"
#include "session_fixtures.h"
#include "support/loop_fixture.h"
#include "support/manual_clock.h"
#include "support/threads.h"
#include "support/udp_listener.h"
#include "support/udp_session.h"

namespace vantrel::testing {
namespace {

SockAddr WithHost(const char* host, uint16_t port) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(std::string(host) + ":" + std::to_string(port), &a));
  return a;
}

// Counts taken before a test and checked after it: nothing may outlive the test.
struct Baseline {
  int threads = 0, fds = 0;
  size_t buffers = 0;
  void Take() {
    threads = SettledThreadCount();
    fds = OpenFdCount();
    buffers = txBufferPool().Outstanding();
  }
  void Check() const {
    EXPECT_EQ(ThreadCountOnceItIs(threads), threads);
    EXPECT_EQ(OpenFdCount(), fds);
    EXPECT_EQ(txBufferPool().Outstanding(), buffers);
  }
};

// Reads what a session sends to `peer` until a segment says that everything before sn `una` has
// arrived; false when that does not come within a few seconds.
bool AcknowledgedUpTo(RawPeer& peer, uint32_t una) {
  std::vector<uint8_t> d;
  SockAddr from;
  while (peer.Receive(&d, &from, 5s)) {
    for (size_t at = 0; at + 24 <= d.size(); at += 24) {  // acknowledgements carry no payload
      uint32_t got = 0;
      for (int i = 0; i < 4; ++i) got |= static_cast<uint32_t>(d[at + 16 + i]) << (8 * i);
      if (got >= una) return true;
    }
  }
  return false;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlockingLoops();  // their threads live for the whole process
    base_.Take();
    opens_ = sharedSnmp().PassiveOpens.load();
    ASSERT_EQ(Listener::Listen("127.0.0.1:0", &l_), nullptr);
  }

  // Closing is synchronous: threads, descriptors and pool buffers are all back at once.
  void TearDown() override {
    for (auto& s : sessions_) s->Close();
    sessions_.clear();
    if (l_) l_->Close();
    l_.reset();
    base_.Check();
  }

  std::shared_ptr<UDPSession> DialListener() {
    std::shared_ptr<UDPSession> s;
    EXPECT_EQ(Dial("127.0.0.1:" + std::to_string(l_->Addr().Port()), &s), nullptr);
    sessions_.push_back(s);
    return s;
  }

  std::shared_ptr<UDPSession> AcceptWithin(std::chrono::milliseconds wait) {
    l_->SetDeadline(Clock::now() + wait);
    std::shared_ptr<UDPSession> s;
    ErrorPtr err = l_->Accept(&s);
    l_->SetDeadline(kNoDeadline);
    if (err) {
      EXPECT_TRUE(IsError(err, errTimedOut())) << err->Text();
      return nullptr;
    }
    sessions_.push_back(s);
    return s;
  }

  uint64_t PassiveOpens() const { return sharedSnmp().PassiveOpens.load() - opens_; }

  std::shared_ptr<Listener> l_;
  std::vector<std::shared_ptr<UDPSession>> sessions_;
  Baseline base_;
  uint64_t opens_ = 0;
};

TEST_F(ListenerTest, SessionsFromSeveralSourcesStaySeparate) {
  constexpr int kPeers = 4;
  std::vector<std::shared_ptr<UDPSession>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(DialListener());
    ASSERT_EQ(peers.back()->Write(Bytes("peer " + std::to_string(i) + " first;")).err, nullptr);
  }
  // Each accepted session hears exactly one peer; a second write of that peer reaches the same
  // session and starts none; the answer goes back to that peer only.
  std::set<uint16_t> ports;
  for (int i = 0; i < kPeers; ++i) {
    auto s = AcceptWithin(5s);
    ASSERT_NE(s, nullptr);
    std::string first = ReadN(*s, 13);
    ASSERT_EQ(first.substr(0, 5), "peer ");
    int who = first[5] - '0';
    ASSERT_EQ(first, "peer " + std::to_string(who) + " first;");
    EXPECT_EQ(s->RemoteAddr().Port(), peers[who]->LocalAddr().Port());
    ports.insert(s->RemoteAddr().Port());
    std::string again = "again " + std::to_string(who);
    ASSERT_EQ(peers[who]->Write(Bytes(again)).err, nullptr);
    EXPECT_EQ(ReadN(*s, again.size()), again);
    std::string reply = "reply to " + std::to_string(who);
    ASSERT_EQ(s->Write(Bytes(reply)).err, nullptr);
    EXPECT_EQ(ReadN(*peers[who], reply.size()), reply);
  }
  EXPECT_EQ(ports.size(), size_t{kPeers});
  EXPECT_EQ(AcceptWithin(100ms), nullptr);
  EXPECT_EQ(PassiveOpens(), uint64_t{kPeers});
}

TEST_F(ListenerTest, GarbageFromNewSourcesCreatesNothing) {
  const std::vector<uint8_t> push = PushSegment(7, 0, "hi");
  auto patched = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    auto d = push;
    for (auto [at, v] : edits) d[at] = v;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a segment header", std::vector<uint8_t>(23, 0x51)},
      {"unknown command", patched({{4, 80}})},
      {"length past the end", patched({{20, 3}})},
      // The FEC kind field (little-endian) lies over the command and frg bytes.
      {"FEC parity shard", patched({{4, 0xf2}, {5, 0}})},
      {"FEC data shard too short for a segment", {0, 0, 0, 0, 0xf1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    peer.SendTo(l_->Addr(), c.datagram);
  }
  EXPECT_EQ(AcceptWithin(200ms), nullptr);
  EXPECT_EQ(PassiveOpens(), 0u);

  // The same bytes framed as an FEC data shard are a valid start.
  const uint8_t fecData[8] = {1, 0, 0, 0, 0xf1, 0, 0, 0};  // seqid 1, kind data, size (unread here)
  std::vector<uint8_t> framed(sizeof fecData + push.size());
  std::copy(std::begin(fecData), std::end(fecData), framed.begin());
  std::copy(push.begin(), push.end(), framed.begin() + sizeof fecData);
  RawPeer fec;
  fec.SendTo(l_->Addr(), framed);
  auto s = AcceptWithin(2s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetConv(), 7u);
}

TEST_F(ListenerTest, ClosedSessionsSourceStartsAgainOnlyWithANewConversation) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(100, 0, "one"));
  auto first = AcceptWithin(2s);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReadN(*first, 3), "one");
  first->Close();

  std::vector<uint8_t> garbage(40, 0xee);
  peer.SendTo(l_->Addr(), garbage);
  // Late datagrams of the closed conversation, its first segment included, start nothing.
  peer.SendTo(l_->Addr(), PushSegment(100, 1, "two"));
  peer.SendTo(l_->Addr(), PushSegment(100, 0, "one"));
  EXPECT_EQ(AcceptWithin(200ms), nullptr);

  peer.SendTo(l_->Addr(), PushSegment(101, 0, "three"));
  auto second = AcceptWithin(2s);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetConv(), 101u);
  EXPECT_EQ(ReadN(*second, 5), "three");
  EXPECT_EQ(PassiveOpens(), 2u);
}

TEST_F(ListenerTest, NewConversationFromAKnownSourceReplacesItsSession) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(1, 0, "old"));
  auto oldSession = AcceptWithin(2s);
  ASSERT_NE(oldSession, nullptr);
  EXPECT_EQ(ReadN(*oldSession, 3), "old");

  // Same conv, or another conv that is not a conversation's start: routed to the session.
  peer.SendTo(l_->Addr(), PushSegment(2, 5, "x"));
  peer.SendTo(l_->Addr(), PushSegment(1, 1, "er"));
  EXPECT_EQ(ReadN(*oldSession, 2), "er");
  EXPECT_EQ(AcceptWithin(100ms), nullptr);

  peer.SendTo(l_->Addr(), PushSegment(1, 2, "-unread"));
  peer.SendTo(l_->Addr(), PushSegment(2, 0, "new"));
  auto fresh = AcceptWithin(2s);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetConv(), 2u);
  EXPECT_EQ(ReadN(*fresh, 3), "new");
  // The replaced session still hands out what it had received, then reports its end.
  EXPECT_EQ(ReadN(*oldSession, 7), "-unread");
  uint8_t b[8];
  IoResult r = oldSession->Read(b);
  EXPECT_TRUE(IsError(r.err, errPipeClosed())) << (r.err ? r.err->Text() : "no error");
  EXPECT_EQ(PassiveOpens(), 2u);
}

TEST_F(ListenerTest, PendingSessionsAreBoundedAndRoomReturnsWithAccept) {
  const size_t extra = 3;
  std::vector<RawPeer> peers(Listener::kAcceptBacklog + extra);
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].SendTo(l_->Addr(), PushSegment(static_cast<uint32_t>(i + 1), 0, "p"));
  }
  // Datagrams to one socket are read in the order they were sent: once the first peer's second
  // segment is acknowledged, the listener has seen every peer. Nothing is accepted before that,
  // or room would open in the queue meanwhile.
  peers[0].SendTo(l_->Addr(), PushSegment(1, 1, "q"));
  ASSERT_TRUE(AcknowledgedUpTo(peers[0], 2));
  EXPECT_EQ(PassiveOpens(), Listener::kAcceptBacklog);
  auto first = AcceptWithin(2s);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetConv(), 1u);
  EXPECT_EQ(ReadN(*first, 2), "pq");
  size_t accepted = 1;
  while (AcceptWithin(100ms)) ++accepted;
  EXPECT_EQ(accepted, Listener::kAcceptBacklog);

  // A peer dropped while the queue was full gets in once there is room.
  const size_t late = Listener::kAcceptBacklog;
  peers[late].SendTo(l_->Addr(), PushSegment(static_cast<uint32_t>(late + 1), 0, "again"));
  auto s = AcceptWithin(2s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetConv(), late + 1);
  EXPECT_EQ(ReadN(*s, 5), "again");
}

TEST_F(ListenerTest, SessionsOfAListenerCannotSizeTheSharedSocket) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(3, 0, "x"));
  auto s = AcceptWithin(2s);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(IsError(s->SetReadBuffer(1 << 20), errInvalidOp()));
  EXPECT_TRUE(IsError(s->SetWriteBuffer(1 << 20), errInvalidOp()));
  EXPECT_EQ(l_->SetReadBuffer(1 << 20), nullptr);
  EXPECT_EQ(l_->SetWriteBuffer(1 << 20), nullptr);
}

TEST_F(ListenerTest, AcceptHonoursItsDeadline) {
  l_->SetDeadline(Clock::now() + 50ms);
  auto t0 = Clock::now();
  std::shared_ptr<UDPSession> s;
  EXPECT_TRUE(IsError(l_->Accept(&s), errTimedOut()));
  EXPECT_GE(Clock::now() - t0, 50ms);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST_F(ListenerTest, CloseWakesABlockedAccept) {
  std::shared_ptr<UDPSession> none;
  auto blocked = std::async(std::launch::async, [&] { return l_->Accept(&none); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(l_->Close(), nullptr);
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(IsError(blocked.get(), errClosedConn()));
  EXPECT_EQ(none, nullptr);
}

TEST_F(ListenerTest, CloseEndsAcceptAndLeavesAcceptedSessionsUsable) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(9, 0, "kept"));
  auto accepted = AcceptWithin(2s);
  ASSERT_NE(accepted, nullptr);
  // Another source is made into a session but never accepted: Close must close it.
  RawPeer late;
  late.SendTo(l_->Addr(), PushSegment(10, 0, "never accepted"));
  ASSERT_TRUE(Eventually([&] { return PassiveOpens() == 2; }));
  // A round trip through the listener's loop: the session counted above is fully made when it
  // returns.
  ASSERT_EQ(l_->SetReadBuffer(1 << 20), nullptr);
  const uint64_t established = sharedSnmp().CurrEstab.load();

  ASSERT_EQ(l_->Close(), nullptr);
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), established - 1);
  std::shared_ptr<UDPSession> none;
  EXPECT_TRUE(IsError(l_->Accept(&none), errClosedConn()));
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(l_->Close(), nullptr);

  // Data that arrived before the close is still there; after it, the read reports the socket.
  EXPECT_EQ(ReadN(*accepted, 4), "kept");
  accepted->SetDeadline(Clock::now() + 2s);
  uint8_t b[8];
  IoResult r = accepted->Read(b);
  ASSERT_NE(r.err, nullptr);
  EXPECT_FALSE(IsError(r.err, errTimedOut()));
  EXPECT_NE(accepted->Write(Bytes("after")).err, nullptr);
  EXPECT_EQ(accepted->Close(), nullptr);
}

// A listener on a wildcard address answers from the address the peer sent to, and a dialed
// session (which drops datagrams from any other source) gets the answers.
class WildcardListenerTest : public ListenerTest,
                             public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    l_->Close();
    l_.reset();
    ASSERT_EQ(Listener::Listen(std::string(GetParam()) + ":0", &l_), nullptr);
  }
};

TEST_P(WildcardListenerTest, RepliesFromTheAddressEachDatagramWasSentTo) {
  const uint16_t port = l_->Addr().Port();
  for (const char* host : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(host);
    std::shared_ptr<UDPSession> client;
    ASSERT_EQ(Dial(std::string(host) + ":" + std::to_string(port), &client), nullptr);
    sessions_.push_back(client);
    ASSERT_EQ(client->Write(Bytes("ping")).err, nullptr);
    auto s = AcceptWithin(2s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadN(*s, 4), "ping");
    ASSERT_EQ(s->Write(Bytes("pong")).err, nullptr);
    EXPECT_EQ(ReadN(*client, 4), "pong");
  }
  // And seen from a plain socket: the source address of the reply.
  RawPeer peer;
  peer.SendTo(WithHost("127.0.0.2", port), PushSegment(77, 0, "hello"));
  auto s = AcceptWithin(2s);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ReadN(*s, 5), "hello");  // its acknowledgement is on its way
  std::vector<uint8_t> d;
  SockAddr from;
  ASSERT_TRUE(peer.Receive(&d, &from));
  EXPECT_EQ(from.Unmapped().ToString(), "127.0.0.2:" + std::to_string(port));
}

// `n` consecutive free UDP ports on 127.0.0.1 (the first), found by binding them; 0 when a few
// tries found none. Free when this returns: the caller binds them again at once.
uint16_t FreeRange(size_t n) {
  for (uint16_t base = 21000; base < 61000; base += 1009) {
    std::vector<UniqueFd> held;
    for (size_t i = 0; i < n; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const SockAddr a = SockAddr::Loopback4(static_cast<uint16_t>(base + i));
      if (::bind(fd.get(), a.Get(), a.Len()) != 0) break;
      held.push_back(std::move(fd));
    }
    if (held.size() == n) return base;
  }
  return 0;
}

// A range is one listener: a peer reaches its one session on every port, and each reply leaves
// from the port the peer's latest datagram came to (a peer checking where replies come from, or
// a path that carries only the port it last used, sees them there).
TEST_F(ListenerTest, OnARangeEveryPortReachesOneSessionAndRepliesLeaveWhereTheLatestCame) {
  l_->Close();
  l_.reset();
  const uint16_t first = FreeRange(4);
  ASSERT_NE(first, 0);
  ASSERT_EQ(Listener::Listen("127.0.0.1:" + std::to_string(first) + "-" +
                                 std::to_string(first + 3),
                             &l_),
            nullptr);
  RawPeer peer;
  std::shared_ptr<UDPSession> s;
  const int order[] = {0, 2, 1, 3, 0};
  for (uint32_t sn = 0; sn < std::size(order); ++sn) {
    const auto port = static_cast<uint16_t>(first + order[sn]);
    SCOPED_TRACE(port);
    peer.SendTo(WithHost("127.0.0.1", port), PushSegment(77, sn, "x"));
    if (sn == 0) {
      s = AcceptWithin(2s);
      ASSERT_NE(s, nullptr);
    }
    std::vector<uint8_t> d;
    SockAddr from;
    ASSERT_TRUE(peer.Receive(&d, &from));  // the segment's acknowledgement
    EXPECT_EQ(from.Unmapped().ToString(), "127.0.0.1:" + std::to_string(port));
  }
  EXPECT_EQ(ReadN(*s, 5), "xxxxx");
  EXPECT_EQ(PassiveOpens(), 1u);
}

// A range with one port taken does not start at all, and says which port; nothing it bound
// before that port stays open (the fixture counts descriptors).
TEST_F(ListenerTest, ARangeWithAPortTakenFailsNamingIt) {
  l_->Close();
  l_.reset();
  const uint16_t first = FreeRange(4);
  ASSERT_NE(first, 0);
  UniqueFd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const SockAddr at = SockAddr::Loopback4(static_cast<uint16_t>(first + 2));
  ASSERT_EQ(::bind(taken.get(), at.Get(), at.Len()), 0);
  const std::string range = std::to_string(first) + "-" + std::to_string(first + 3);
  ErrorPtr err = Listener::Listen("127.0.0.1:" + range, &l_);
  ASSERT_NE(err, nullptr);
  const std::string text = err->Text();
  EXPECT_EQ(text.rfind("listen udp " + at.ToString() + ": ", 0), 0u) << text;
  EXPECT_NE(text.find("in use"), std::string::npos) << text;
  EXPECT_NE(text.find("(port " + std::to_string(first + 2) + " of the range " + range + " is taken"),
            std::string::npos)
      << text;
  EXPECT_EQ(l_, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Wildcards, WildcardListenerTest, ::testing::Values("0.0.0.0", ""),
                         [](const auto& info) {
                           return std::string(*info.param ? "IPv4" : "DualStack");
                         });

// ---------------------------------------------------------------------------------------------
// SessionListener on a loop of the test's own, as the bridge uses it: new sessions go to an
// acceptor, which owns them from then on.

// Records what a listener's session tells its owner.
struct Recorder final : SessionHandler {
  std::unique_ptr<Session> s;
  std::string got;
  std::vector<ErrorPtr> errors;
  void OnReadable() override {
    uint8_t buf[256];
    while (size_t n = s->Read(buf)) got.append(reinterpret_cast<char*>(buf), n);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override { errors.push_back(err); }
};

class AcceptorTest : public ::testing::Test {
 protected:
  explicit AcceptorTest(LoopClock& clock = SteadyClock()) : loop_(clock) {}
  void SetUp() override {
    base_.Take();
    loop_.Run(
        [&] { ASSERT_EQ(SessionListener::Listen(loop_.Loop(), "127.0.0.1:0", &l_), nullptr); });
    ASSERT_TRUE(l_);
    addr_ = l_->Addr();
  }
  void TearDown() override {
    loop_.Run([&] {
      l_.reset();
      owned_.clear();
    });
    base_.Check();
  }

  // Every session handed over is kept, in order, with a Recorder as its handler.
  void TakeEverySession() {
    loop_.Run([&] {
      l_->SetAcceptor([this](std::unique_ptr<Session> s) {
        auto r = std::make_unique<Recorder>();
        r->s = std::move(s);
        r->s->SetHandler(r.get());
        owned_.push_back(std::move(r));
      });
    });
  }
  template <typename T, typename F>
  T OnLoop(F f) {
    T v{};
    loop_.Run([&] { v = f(); });
    return v;
  }
  size_t Owned() {
    return OnLoop<size_t>([&] { return owned_.size(); });
  }

  Baseline base_;
  LoopThread loop_;
  std::unique_ptr<SessionListener> l_;
  SockAddr addr_;
  std::vector<std::unique_ptr<Recorder>> owned_;  // on the loop only
};

TEST_F(AcceptorTest, EveryNewSessionGoesToTheAcceptorWithItsFirstBytes) {
  TakeEverySession();
  // The queue's bound does not apply: the acceptor has taken each session already.
  const size_t n = SessionListener::kAcceptBacklog + 3;
  std::vector<RawPeer> peers(n);
  for (size_t i = 0; i < n; ++i) {
    peers[i].SendTo(addr_, PushSegment(static_cast<uint32_t>(i + 1), 0, "#" + std::to_string(i)));
  }
  ASSERT_TRUE(Eventually([&] { return Owned() == n; }));
  loop_.Run([&] {
    EXPECT_EQ(l_->Pending(), 0u);
    EXPECT_EQ(l_->Routed(), n);
    EXPECT_EQ(l_->Accept(), nullptr);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(owned_[i]->s->GetConv(), i + 1);
      // Handed over before its first datagram was fed: the handler heard it.
      EXPECT_EQ(owned_[i]->got, "#" + std::to_string(i));
    }
  });
}

TEST_F(AcceptorTest, SettingAnAcceptorHandsOverTheQueuedSessionsInOrder) {
  RawPeer a, b, c;
  a.SendTo(addr_, PushSegment(11, 0, "a"));
  b.SendTo(addr_, PushSegment(12, 0, "b"));
  c.SendTo(addr_, PushSegment(13, 0, "c"));
  ASSERT_TRUE(Eventually([&] { return OnLoop<size_t>([&] { return l_->Pending(); }) == 3; }));
  TakeEverySession();
  loop_.Run([&] {
    EXPECT_EQ(l_->Pending(), 0u);
    ASSERT_EQ(owned_.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(owned_[i]->s->GetConv(), 11 + i);
      // Fed while queued: readable as soon as it is handed over.
      EXPECT_TRUE(owned_[i]->s->Readable());
    }
  });
}

TEST_F(AcceptorTest, AFullQueueDropsNewConversationsAndCountsThem) {
  loop_.Run([&] {
    for (uint32_t i = 0; i < SessionListener::kAcceptBacklog + 2; ++i) {
      std::vector<uint8_t> d = PushSegment(500 + i, 0, "x");
      l_->Dispatch(d, SockAddr::Loopback4(static_cast<uint16_t>(30000 + i)), SockAddr());
    }
    EXPECT_EQ(l_->Pending(), SessionListener::kAcceptBacklog);
    EXPECT_EQ(l_->GetDropped().backlog, 2u);
  });
}

TEST_F(AcceptorTest, AcceptorMayCloseASessionAtOnce) {
  std::atomic<int> refused{0};
  loop_.Run([&] {
    l_->SetAcceptor([&](std::unique_ptr<Session> s) {
      s->Close();
      ++refused;
    });
  });
  RawPeer peer;
  peer.SendTo(addr_, PushSegment(21, 0, "refused"));
  ASSERT_TRUE(Eventually([&] { return refused == 1; }));
  EXPECT_EQ(OnLoop<size_t>([&] { return l_->Routed(); }), 0u);
  // The source is free again: its next conversation starts another session.
  peer.SendTo(addr_, PushSegment(22, 0, "again"));
  EXPECT_TRUE(Eventually([&] { return refused == 2; }));
}

TEST_F(AcceptorTest, ReplacedSessionIsToldAndItsOwnerClosesIt) {
  TakeEverySession();
  RawPeer peer;
  peer.SendTo(addr_, PushSegment(31, 0, "first"));
  ASSERT_TRUE(Eventually([&] { return Owned() == 1; }));
  peer.SendTo(addr_, PushSegment(32, 0, "second"));
  ASSERT_TRUE(Eventually([&] { return Owned() == 2; }));
  loop_.Run([&] {
    Recorder& old = *owned_[0];
    ASSERT_EQ(old.errors.size(), 1u);
    EXPECT_TRUE(IsError(old.errors[0], errPipeClosed()));
    EXPECT_EQ(old.got, "first");
    EXPECT_TRUE(owned_[1]->errors.empty());
    EXPECT_EQ(owned_[1]->got, "second");
    EXPECT_EQ(l_->Routed(), 1u);
    // The old session's close leaves the new one's route alone.
    old.s->Close();
    EXPECT_EQ(l_->Routed(), 1u);
  });
  peer.SendTo(addr_, PushSegment(32, 1, "+more"));
  EXPECT_TRUE(Eventually(
      [&] { return OnLoop<std::string>([&] { return owned_[1]->got; }) == "second+more"; }));
}

TEST_F(AcceptorTest, SessionsOutliveTheirListener) {
  TakeEverySession();
  RawPeer peer;
  peer.SendTo(addr_, PushSegment(41, 0, "hi"));
  ASSERT_TRUE(Eventually([&] { return Owned() == 1; }));
  loop_.Run([&] {
    ASSERT_EQ(l_->Close(), nullptr);
    EXPECT_TRUE(IsError(l_->Close(), errClosedConn()));
    Recorder& r = *owned_[0];
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(IsError(r.errors[0], errClosedConn()));
    l_.reset();
    // The shared socket is closed; the session may still be used and closed without harm.
    EXPECT_EQ(r.got, "hi");
    r.s->Write(Bytes("into the void"));
    r.s->Close();
  });
  std::vector<uint8_t> d;
  SockAddr from;
  // Acknowledgements may have left before the close; nothing that came later is data.
  while (peer.Receive(&d, &from, 100ms)) EXPECT_EQ(d.size() % 24, 0u) << "a data segment left";
}

// ---------------------------------------------------------------------------------------------
// Admission, driven through Dispatch on the loop: each case is a sequence of datagrams from a few
// made-up sources (and closes of the sessions made so far), then what came of it.

struct AdmissionStep {
  enum Kind { kSend, kGarbage, kClose } kind;
  int source;     // kSend, kGarbage: which source (a port on 127.0.0.1)
  uint32_t conv;  // kSend; kClose: index of the session to close, in the order made
  uint32_t sn;    // kSend
};
AdmissionStep Send(int source, uint32_t conv, uint32_t sn) {
  return {AdmissionStep::kSend, source, conv, sn};
}
AdmissionStep Garbage(int source) { return {AdmissionStep::kGarbage, source, 0, 0}; }
AdmissionStep CloseSession(uint32_t index) { return {AdmissionStep::kClose, 0, index, 0}; }

struct AdmissionCase {
  const char* name;
  size_t cap;  // 0: none
  std::vector<AdmissionStep> steps;
  size_t made, routed;
  SessionListener::Dropped dropped;
  std::vector<std::string> refusals;  // what the owner heard: "<source port> <open>"
  double sourceRate = 0;  // new sessions a second from one address, as many at once; 0: none
};

SockAddr Source(int i) { return SockAddr::Loopback4(static_cast<uint16_t>(40000 + i)); }

class AdmissionTest : public AcceptorTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, OnlyOpeningSegmentsOfNewConversationsWithinTheCapMakeSessions) {
  const AdmissionCase& c = GetParam();
  TakeEverySession();
  loop_.Run([&] {
    std::shared_ptr<SessionCap> cap;
    std::vector<std::string> refusals;
    if (c.cap > 0) {
      cap = std::make_shared<SessionCap>(c.cap);
      l_->SetSessionCap(cap, [&](const SockAddr& from, size_t open) {
        refusals.push_back(std::to_string(from.Port() - 40000) + " " + std::to_string(open));
      });
    }
    if (c.sourceRate > 0) {
      l_->SetSourceRate(std::make_shared<SourceBudget>(c.sourceRate, c.sourceRate),
                        [&](const SockAddr& from) {
                          refusals.push_back(std::to_string(from.Port() - 40000) + " rate");
                        });
    }
    for (const AdmissionStep& step : c.steps) {
      std::vector<uint8_t> d;
      switch (step.kind) {
        case AdmissionStep::kSend:
          d = PushSegment(step.conv, step.sn, "x");
          break;
        case AdmissionStep::kGarbage:
          d.assign(30, 0xee);
          break;
        case AdmissionStep::kClose:
          ASSERT_LT(step.conv, owned_.size());
          owned_[step.conv]->s->Close();
          continue;
      }
      l_->Dispatch(d, Source(step.source), SockAddr());
    }
    EXPECT_EQ(owned_.size(), c.made);
    EXPECT_EQ(l_->Routed(), c.routed);
    EXPECT_EQ(l_->GetDropped().notOpening, c.dropped.notOpening);
    EXPECT_EQ(l_->GetDropped().closedConv, c.dropped.closedConv);
    EXPECT_EQ(l_->GetDropped().refused, c.dropped.refused);
    EXPECT_EQ(l_->GetDropped().sourceRate, c.dropped.sourceRate);
    EXPECT_EQ(refusals, c.refusals);
    if (cap) {
      EXPECT_EQ(cap->open.load(), c.routed) << "the cap counts what is routed";
      for (auto& r : owned_) r->s->Close();
      EXPECT_EQ(cap->open.load(), 0u);
    }
    l_->SetSessionCap(nullptr);
    l_->SetSourceRate(nullptr);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"OpeningSegmentFromANewSource", 0, {Send(0, 1, 0)}, 1, 1, {}, {}},
        AdmissionCase{"AnythingElseFromANewSource",
                      0,
                      {Send(0, 1, 1), Garbage(0), Garbage(1)},
                      0,
                      0,
                      {3, 0, 0},
                      {}},
        AdmissionCase{"LaterSegmentsReachTheSession",
                      0,
                      {Send(0, 1, 0), Send(0, 1, 1), Garbage(0), Send(0, 2, 3)},
                      1,
                      1,
                      {},
                      {}},
        AdmissionCase{
            "TheSameConvFromAnotherSource", 0, {Send(0, 1, 0), Send(1, 1, 0)}, 2, 2, {}, {}},
        AdmissionCase{"AnotherConversationFromTheSameSourceReplacesTheFirst",
                      0,
                      {Send(0, 1, 0), Send(0, 2, 0)},
                      2,
                      1,
                      {},
                      {}},
        AdmissionCase{"AClosedConversationIsNotOpenedAgain",
                      0,
                      {Send(0, 1, 0), CloseSession(0), Send(0, 1, 0), Send(0, 1, 1)},
                      1,
                      0,
                      {1, 1, 0},
                      {}},
        AdmissionCase{"AReplacedConversationIsNotOpenedAgain",
                      0,
                      {Send(0, 1, 0), Send(0, 2, 0), CloseSession(0), Send(0, 1, 0)},
                      2,
                      1,
                      {0, 1, 0},
                      {}},
        AdmissionCase{"ANewConversationAfterAClose",
                      0,
                      {Send(0, 1, 0), CloseSession(0), Send(0, 2, 0)},
                      2,
                      1,
                      {},
                      {}},
        AdmissionCase{"BeyondTheCapRefused",
                      2,
                      {Send(0, 1, 0), Send(1, 2, 0), Send(2, 3, 0), Send(3, 4, 0)},
                      2,
                      2,
                      {0, 0, 2},
                      {"2 2", "3 2"}},
        AdmissionCase{"RoomAgainAfterAClose",
                      1,
                      {Send(0, 1, 0), Send(1, 2, 0), CloseSession(0), Send(1, 2, 0)},
                      2,
                      1,
                      {0, 0, 1},
                      {"1 1"}},
        AdmissionCase{
            "AReplacementAtTheCapIsNoNewSession", 1, {Send(0, 1, 0), Send(0, 2, 0)}, 2, 1, {}, {}},
        // Every source here is one address (127.0.0.1, ports apart): its rate is theirs together.
        // A replacement is a new session for the rate (and a new dial for the owner); the later
        // segments of a session are not.
        AdmissionCase{"BeyondTheSourceRateRefused",
                      0,
                      {Send(0, 1, 0), Send(0, 1, 1), Send(1, 2, 0), Send(2, 3, 0), Send(0, 4, 0),
                       Send(1, 2, 1)},
                      2,
                      2,
                      {.sourceRate = 2},
                      {"2 rate", "0 rate"},
                      2}),
    [](const auto& info) { return std::string(info.param.name); });

// The acceptor's loop on a clock the test moves (the clock is a base so that it is made first).
struct ManualClockHolder {
  ManualClock clock;
};
class AcceptorClockTest : protected ManualClockHolder, public AcceptorTest {
 protected:
  AcceptorClockTest() : AcceptorTest(clock) { clock.Drive(loop_.Loop()); }
};

TEST_F(AcceptorClockTest, ClosedConversationsAreForgottenOldestFirstAndInTime) {
  TakeEverySession();
  auto openAndClose = [&](uint32_t conv) {
    std::vector<uint8_t> d = PushSegment(conv, 0, "x");
    const size_t before = owned_.size();
    l_->Dispatch(d, Source(0), SockAddr());
    if (owned_.size() == before) return false;
    owned_.back()->s->Close();
    return true;
  };
  loop_.Run([&] {
    l_->SetRememberClosed(std::chrono::hours(1), 2);
    for (uint32_t conv : {1, 2, 3}) EXPECT_TRUE(openAndClose(conv));
    EXPECT_FALSE(openAndClose(3));
    EXPECT_FALSE(openAndClose(2));
    EXPECT_TRUE(openAndClose(1)) << "the oldest is forgotten first";
    EXPECT_EQ(l_->GetDropped().closedConv, 2u);

    l_->SetRememberClosed(std::chrono::milliseconds(50), 100);
    EXPECT_TRUE(openAndClose(10));
    EXPECT_FALSE(openAndClose(10));
  });
  clock.Advance(100ms);
  loop_.Run([&] { EXPECT_TRUE(openAndClose(10)) << "remembered past its time"; });
}

// ---------------------------------------------------------------------------------------------
// With a key. Datagrams are built as a dialer's engine would: the number's room in front, one
// segment, sealed.

PacketKey TestKey(uint8_t seed) {
  uint8_t b[PacketKey::kLen];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return PacketKey(b);
}

std::vector<uint8_t> Sealed(PacketAead& dialer, uint32_t conv, uint32_t sn, std::string_view p) {
  const std::vector<uint8_t> seg = PushSegment(conv, sn, p);
  std::vector<uint8_t> d(kAeadNumberLen + seg.size() + kAeadSaltedOverhead);
  std::copy(seg.begin(), seg.end(), d.begin() + kAeadNumberLen);
  d.resize(dialer.Seal(d, kAeadNumberLen + seg.size()));
  EXPECT_FALSE(d.empty());
  return d;
}

TEST_F(AcceptorTest, WithAKeyOnlyAuthenticSessionStartsMakeSessions) {
  TakeEverySession();
  const PacketKey key = TestKey(1);
  loop_.Run([&] {
    l_->SetKey(key);
    const uint64_t now = WallClockMs();
    PacketAead a = PacketAead::Dial(key, now), b = PacketAead::Dial(key, now);
    PacketAead foreign = PacketAead::Dial(TestKey(2), now);
    PacketAead stale = PacketAead::Dial(key, now - 10 * 60 * 1000);
    const SessionListener::Dropped& dropped = l_->GetDropped();
    const SessionListener::Dropped processBefore = SessionListener::ProcessDropped();
    auto send = [&](std::vector<uint8_t> d, int source) {  // a copy: sessions open in place
      l_->Dispatch(d, Source(source), SockAddr());
    };
    const uint64_t badBefore = sharedSnmp().InCsumErrors.load();
    auto bad = [&] { return sharedSnmp().InCsumErrors.load() - badBefore; };

    send(PushSegment(1, 0, "plain"), 0);
    send(Sealed(foreign, 1, 0, "x"), 0);
    std::vector<uint8_t> junk(60, 0x11);
    junk[7] = 0x80;  // claims to carry a salt
    send(junk, 0);
    EXPECT_EQ(dropped.unauthentic, 3u);
    send(Sealed(stale, 1, 0, "x"), 0);
    EXPECT_EQ(dropped.stale, 1u) << "a start from ten minutes ago";
    EXPECT_EQ(dropped.replayed, 0u);
    ASSERT_EQ(owned_.size(), 0u);

    const std::vector<uint8_t> first = Sealed(a, 1, 0, "a"), second = Sealed(a, 1, 1, "b");
    send(second, 0);
    EXPECT_EQ(dropped.notOpening, 1u);
    send(first, 0);
    ASSERT_EQ(owned_.size(), 1u) << "a segment ahead of the start did not use the start up";
    send(second, 0);
    EXPECT_EQ(owned_[0]->got, "ab");

    send(first, 1);
    EXPECT_EQ(dropped.replayed, 1u) << "a recorded start from another source";
    send(first, 0);
    std::vector<uint8_t> tampered = second;
    tampered[kAeadNumberLen + 2] ^= 1;
    send(tampered, 0);
    EXPECT_EQ(bad(), 2u) << "the session refused the replay and the altered datagram";
    send(junk, 0);
    EXPECT_EQ(dropped.unauthentic, 4u);
    EXPECT_EQ(owned_.size(), 1u);
    EXPECT_TRUE(owned_[0]->errors.empty()) << "nothing forged replaced the session";
    EXPECT_EQ(owned_[0]->got, "ab");

    send(Sealed(b, 2, 0, "new"), 0);
    ASSERT_EQ(owned_.size(), 2u) << "an authentic new start from the same source replaces";
    EXPECT_EQ(owned_[0]->errors.size(), 1u);
    EXPECT_EQ(owned_[1]->got, "new");
    EXPECT_EQ(l_->Routed(), 1u);

    // The process's sums, which the stats views show, moved by what this listener counted.
    const auto all = SessionListener::ProcessDropped().Fields();
    const auto before = processBefore.Fields();
    const auto own = dropped.Fields();
    for (size_t i = 0; i < own.size(); ++i) {
      EXPECT_EQ(all[i].second - before[i].second, own[i].second) << own[i].first;
    }
  });
}

// A start from ten minutes ago gets one clock answer a second per source, no larger than the start
// and opened by its dialer alone; no session, no route, nothing taken from the starts.
TEST_F(AcceptorTest, AStaleStartIsAnsweredWithOurClockAtMostOnceASecondPerSource) {
  TakeEverySession();
  const PacketKey key = TestKey(4);
  loop_.Run([&] { l_->SetKey(key); });
  PacketAead stale = PacketAead::Dial(key, WallClockMs() - 10 * 60 * 1000);
  RawPeer peer, other;
  auto answered = [](RawPeer& p, std::vector<uint8_t>* d) {
    SockAddr from;
    return p.Receive(d, &from, 300ms);
  };
  const std::vector<uint8_t> start = Sealed(stale, 1, 0, "x");
  peer.SendTo(addr_, start);
  std::vector<uint8_t> answer;
  ASSERT_TRUE(answered(peer, &answer));
  EXPECT_LE(answer.size(), start.size());
  uint64_t theirs = 0;
  const uint64_t before = WallClockMs();
  ASSERT_TRUE(stale.OpenClockAnswer(answer, &theirs));
  EXPECT_LE(theirs, before);
  EXPECT_GT(theirs + 5000, before);

  // Its retransmissions within the second are dropped unanswered; another source is answered.
  peer.SendTo(addr_, start);
  peer.SendTo(addr_, Sealed(stale, 1, 0, "x"));
  std::vector<uint8_t> more;
  EXPECT_FALSE(answered(peer, &more)) << more.size() << " bytes";
  other.SendTo(addr_, start);
  EXPECT_TRUE(answered(other, &more));
  // A start too short to be answered without amplifying is not.
  std::vector<uint8_t> shortStart(kAeadSaltedOverhead);
  shortStart.resize(stale.Seal(shortStart, kAeadNumberLen));  // authentic, with an empty body
  ASSERT_LT(shortStart.size(), kAeadClockAnswerLen);
  RawPeer third;
  third.SendTo(addr_, shortStart);
  EXPECT_FALSE(answered(third, &more));

  loop_.Run([&] {
    EXPECT_EQ(l_->GetDropped().stale, 5u);
    EXPECT_EQ(l_->Routed(), 0u);
    EXPECT_TRUE(owned_.empty());
  });
}

// A keyed dialed session and a keyed listener's session talk both ways over loopback, a write of
// several segments one way and a reply the other, with nothing dropped at the gate.
TEST_F(AcceptorTest, KeyedSessionsTalkOverLoopback) {
  TakeEverySession();
  const PacketKey key = TestKey(3);
  Recorder dialed;
  const std::string big(5000, 'q');
  loop_.Run([&] {
    l_->SetKey(key);
    CoreOptions o;
    o.aead = std::make_unique<PacketAead>(PacketAead::Dial(key, WallClockMs()));
    ASSERT_EQ(Session::Dial(loop_.Loop(), addr_, std::move(o), &dialed.s), nullptr);
    dialed.s->SetHandler(&dialed);
    dialed.s->SetMtu(1400);
    EXPECT_EQ(dialed.s->Write(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size())),
              big.size());
  });
  ASSERT_TRUE(Eventually([&] {
    return OnLoop<bool>([&] { return owned_.size() == 1 && owned_[0]->got == big; });
  }));
  loop_.Run([&] {
    const char reply[] = "reply";
    owned_[0]->s->Write(std::span(reinterpret_cast<const uint8_t*>(reply), 5));
  });
  ASSERT_TRUE(Eventually([&] { return OnLoop<bool>([&] { return dialed.got == "reply"; }); }));
  loop_.Run([&] {
    EXPECT_EQ(l_->GetDropped().unauthentic + l_->GetDropped().replayed, 0u);
    dialed.s.reset();
  });
}
}  // namespace
}  // namespace vantrel::testing
