// Listener component tests: real sockets on loopback, dialed sessions and hand-made datagrams as
// peers.
#include "kcp/listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer_pool.h"
#include "base/fd.h"
#include "base/thread.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"
#include "support/threads.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A KCP data segment as a peer would send it: conv, PUSH, sn, and the payload.
std::vector<uint8_t> PushSegment(uint32_t conv, uint32_t sn, std::string_view payload) {
  std::vector<uint8_t> d(24 + payload.size());
  auto put32 = [&d](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put32(0, conv);
  d[4] = 81;  // PUSH
  d[5] = 0;   // frg
  d[6] = 32;  // wnd
  put32(8, 0);
  put32(12, sn);
  put32(16, 0);
  put32(20, static_cast<uint32_t>(payload.size()));
  std::memcpy(d.data() + 24, payload.data(), payload.size());
  return d;
}

// A plain UDP socket standing in for a peer whose datagrams we make by hand.
class RawPeer {
 public:
  explicit RawPeer(int family = AF_INET) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  void SendTo(const SockAddr& to, std::span<const uint8_t> d) {
    ASSERT_EQ(::sendto(fd_.get(), d.data(), d.size(), 0, to.get(), to.len()),
              static_cast<ssize_t>(d.size()));
  }
  // One datagram within `wait`, with its source; false when none came.
  bool Receive(std::vector<uint8_t>* d, SockAddr* from, std::chrono::milliseconds wait = 2s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
    d->resize(1500);
    *from->mutable_len() = sizeof(sockaddr_storage);
    ssize_t n = ::recvfrom(fd_.get(), d->data(), d->size(), 0, from->get(), from->mutable_len());
    if (n < 0) return false;
    d->resize(static_cast<size_t>(n));
    return true;
  }

 private:
  UniqueFd fd_;
};

SockAddr WithHost(const char* host, uint16_t port) {
  SockAddr a;
  EXPECT_TRUE(SockAddr::ParseNumeric(std::string(host) + ":" + std::to_string(port), &a));
  return a;
}

// Reads from s until `want` bytes came or the deadline passed.
std::string ReadN(UDPSession& s, size_t want) {
  std::string got;
  s.SetDeadline(Clock::now() + 5s);
  uint8_t buf[4096];
  while (got.size() < want) {
    IoResult r = s.Read(buf);
    if (r.err) break;
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  s.SetDeadline(kNoDeadline);
  return got;
}

class ListenerTest : public testing::Test {
 protected:
  void SetUp() override {
    Warm();
    threads_ = SettledThreadCount();
    fds_ = OpenFdCount();
    pool_ = txBufferPool().Outstanding();
    opens_ = sharedSnmp().PassiveOpens.load();
    ASSERT_EQ(Listener::Listen("127.0.0.1:0", &l_), nullptr);
  }

  // Nothing outlives the test: threads, descriptors and pool buffers are all back. Closed
  // sessions let go at their next update pass, so allow that a moment.
  void TearDown() override {
    for (auto& s : sessions_) s->Close();
    sessions_.clear();
    if (l_) l_->Close();
    l_.reset();
    for (int i = 0; i < 200; ++i) {
      if (SettledThreadCount() == threads_ && OpenFdCount() == fds_ &&
          txBufferPool().Outstanding() == pool_) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(SettledThreadCount(), threads_);
    EXPECT_EQ(OpenFdCount(), fds_);
    EXPECT_EQ(txBufferPool().Outstanding(), pool_);
  }

  // The process-wide scheduler starts on first use; start it before counting threads.
  static void Warm() {
    std::shared_ptr<UDPSession> s;
    ASSERT_EQ(Dial("127.0.0.1:9", &s), nullptr);
    s->Close();
  }

  std::shared_ptr<UDPSession> DialListener() {
    std::shared_ptr<UDPSession> s;
    EXPECT_EQ(Dial("127.0.0.1:" + std::to_string(l_->Addr().port()), &s), nullptr);
    sessions_.push_back(s);
    return s;
  }

  std::shared_ptr<UDPSession> AcceptWithin(std::chrono::milliseconds wait) {
    l_->SetDeadline(Clock::now() + wait);
    std::shared_ptr<UDPSession> s;
    ErrorPtr err = l_->Accept(&s);
    l_->SetDeadline(kNoDeadline);
    if (err) {
      EXPECT_TRUE(IsError(err, errTimedOut())) << err->text();
      return nullptr;
    }
    sessions_.push_back(s);
    return s;
  }

  uint64_t PassiveOpens() const { return sharedSnmp().PassiveOpens.load() - opens_; }

  std::shared_ptr<Listener> l_;
  std::vector<std::shared_ptr<UDPSession>> sessions_;
  int threads_ = 0, fds_ = 0;
  size_t pool_ = 0;
  uint64_t opens_ = 0;
};

TEST_F(ListenerTest, SessionsFromSeveralSourcesStaySeparate) {
  constexpr int kPeers = 4;
  std::vector<std::shared_ptr<UDPSession>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(DialListener());
    std::string msg = "peer " + std::to_string(i) + " first;";
    ASSERT_EQ(peers.back()->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err,
              nullptr);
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
    EXPECT_EQ(s->RemoteAddr().port(), peers[who]->LocalAddr().port());
    ports.insert(s->RemoteAddr().port());
    std::string again = "again " + std::to_string(who);
    peers[who]->Write({reinterpret_cast<const uint8_t*>(again.data()), again.size()});
    EXPECT_EQ(ReadN(*s, again.size()), again);
    std::string reply = "reply to " + std::to_string(who);
    ASSERT_EQ(s->Write({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}).err,
              nullptr);
    EXPECT_EQ(ReadN(*peers[who], reply.size()), reply);
  }
  EXPECT_EQ(ports.size(), size_t{kPeers});
  EXPECT_EQ(AcceptWithin(100ms), nullptr);
  EXPECT_EQ(PassiveOpens(), uint64_t{kPeers});
}

TEST_F(ListenerTest, GarbageFromNewSourcesCreatesNothing) {
  std::vector<uint8_t> push = PushSegment(7, 0, "hi");
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"shorter than a segment header", std::vector<uint8_t>(23, 0x51)},
      {"unknown command",
       [&] {
         auto d = push;
         d[4] = 80;
         return d;
       }()},
      {"length past the end",
       [&] {
         auto d = push;
         d[20] = 3;
         return d;
       }()},
      {"FEC parity shard",
       [&] {
         auto d = push;
         d[4] = 0xf2;
         d[5] = 0;
         return d;
       }()},
      {"FEC data shard too short for a segment", std::vector<uint8_t>{0, 0, 0, 0, 0xf1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    peer.SendTo(l_->Addr(), c.datagram);
  }
  EXPECT_EQ(AcceptWithin(200ms), nullptr);
  EXPECT_EQ(PassiveOpens(), 0u);

  // The same bytes framed as an FEC data shard are a valid start.
  std::vector<uint8_t> framed = {1, 0, 0, 0, 0xf1, 0, 0, 0};
  framed.insert(framed.end(), push.begin(), push.end());
  RawPeer fec;
  fec.SendTo(l_->Addr(), framed);
  auto s = AcceptWithin(2s);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetConv(), 7u);
}

TEST_F(ListenerTest, ClosedSessionsSourceStartsAgainOnlyWithAValidSegment) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(100, 0, "one"));
  auto first = AcceptWithin(2s);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReadN(*first, 3), "one");
  first->Close();

  std::vector<uint8_t> garbage(40, 0xee);
  peer.SendTo(l_->Addr(), garbage);
  EXPECT_EQ(AcceptWithin(200ms), nullptr);

  // A later segment of the old conversation is valid: it starts a new session with that conv.
  peer.SendTo(l_->Addr(), PushSegment(100, 1, "two"));
  auto second = AcceptWithin(2s);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetConv(), 100u);
  EXPECT_EQ(PassiveOpens(), 2u);
}

TEST_F(ListenerTest, NewConversationFromAKnownSourceReplacesItsSession) {
  RawPeer peer;
  peer.SendTo(l_->Addr(), PushSegment(1, 0, "old"));
  auto old_session = AcceptWithin(2s);
  ASSERT_NE(old_session, nullptr);
  EXPECT_EQ(ReadN(*old_session, 3), "old");

  // Same conv, or another conv that is not a conversation's start: routed to the session.
  peer.SendTo(l_->Addr(), PushSegment(2, 5, "x"));
  peer.SendTo(l_->Addr(), PushSegment(1, 1, "er"));
  EXPECT_EQ(ReadN(*old_session, 2), "er");
  EXPECT_EQ(AcceptWithin(100ms), nullptr);

  peer.SendTo(l_->Addr(), PushSegment(2, 0, "new"));
  auto fresh = AcceptWithin(2s);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetConv(), 2u);
  EXPECT_EQ(ReadN(*fresh, 3), "new");
  uint8_t b[8];
  IoResult r = old_session->Read(b);
  EXPECT_TRUE(IsError(r.err, errPipeClosed())) << (r.err ? r.err->text() : "no error");
}

TEST_F(ListenerTest, PendingSessionsAreBounded) {
  const size_t extra = 3;
  std::vector<RawPeer> peers(Listener::kAcceptBacklog + extra);
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].SendTo(l_->Addr(), PushSegment(static_cast<uint32_t>(i + 1), 0, "p"));
  }
  // Wait until the reader has seen them all: the last peers' datagrams are dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(PassiveOpens(), Listener::kAcceptBacklog);
  size_t accepted = 0;
  while (AcceptWithin(100ms)) ++accepted;
  EXPECT_EQ(accepted, Listener::kAcceptBacklog);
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
  ErrorPtr err;
  Thread blocked(kConnThreadStack, [&] { err = l_->Accept(&none); });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(l_->Close(), nullptr);
  blocked.join();
  EXPECT_NE(err, nullptr);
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
  for (int i = 0; i < 100 && PassiveOpens() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(PassiveOpens(), 2u);
  std::this_thread::sleep_for(50ms);  // the reader counts the session open right after
  const uint64_t established = sharedSnmp().CurrEstab.load();

  ASSERT_EQ(l_->Close(), nullptr);
  EXPECT_EQ(sharedSnmp().CurrEstab.load(), established - 1);
  std::shared_ptr<UDPSession> none;
  EXPECT_NE(l_->Accept(&none), nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(l_->Close(), nullptr);

  // Data that arrived before the close is still there; after it, the read reports the socket.
  EXPECT_EQ(ReadN(*accepted, 4), "kept");
  accepted->SetDeadline(Clock::now() + 2s);
  uint8_t b[8];
  IoResult r = accepted->Read(b);
  ASSERT_NE(r.err, nullptr);
  EXPECT_FALSE(IsError(r.err, errTimedOut()));
  EXPECT_EQ(accepted->Close(), nullptr);
}

// A listener on a wildcard address answers from the address the peer sent to, and a dialed
// session (which drops datagrams from any other source) gets the answers.
class WildcardListenerTest : public ListenerTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    l_->Close();
    l_.reset();
    ASSERT_EQ(Listener::Listen(std::string(GetParam()) + ":0", &l_), nullptr);
  }
};

TEST_P(WildcardListenerTest, RepliesFromTheAddressEachDatagramWasSentTo) {
  const uint16_t port = l_->Addr().port();
  for (const char* host : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(host);
    std::shared_ptr<UDPSession> client;
    ASSERT_EQ(Dial(std::string(host) + ":" + std::to_string(port), &client), nullptr);
    sessions_.push_back(client);
    ASSERT_EQ(client->Write({reinterpret_cast<const uint8_t*>("ping"), 4}).err, nullptr);
    auto s = AcceptWithin(2s);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ReadN(*s, 4), "ping");
    ASSERT_EQ(s->Write({reinterpret_cast<const uint8_t*>("pong"), 4}).err, nullptr);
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

INSTANTIATE_TEST_SUITE_P(Wildcards, WildcardListenerTest, testing::Values("0.0.0.0", ""),
                         [](const auto& info) {
                           return std::string(*info.param ? "IPv4" : "DualStack");
                         });

}  // namespace
}  // namespace vantrel
