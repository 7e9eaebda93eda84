// The loop-side session: it wakes its loop only while its core has something due, its handler
// may destroy it from any callback, and its liveness rules end it when its peer is gone.
#include "session/session.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/udp_socket.h"
#include "kcp/kcp.h"
#include "session_fixtures.h"
#include "support/loop_fixture.h"
#include "support/manual_clock.h"

namespace vantrel::testing {
namespace {

// Reads whatever arrives; the owner of its session.
struct Reader final : SessionHandler {
  std::unique_ptr<Session> s;
  std::string got;
  void OnReadable() override {
    uint8_t buf[256];
    while (size_t n = s->Read(buf)) got.append(reinterpret_cast<char*>(buf), n);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override {}
};

// Runs f when the scope ends, however it ends (a failed ASSERT returns early): sessions are
// destroyed on their own loop.
struct AtExit {
  std::function<void()> f;
  ~AtExit() { f(); }
};

// Times the loop woke for a timer while its clock moved on by `span`: what would wake it in real
// time besides its sockets.
uint64_t WakeUpsDuring(LoopThread& t, ManualClock& clock, std::chrono::milliseconds span) {
  uint64_t before = 0, after = 0;
  t.Run([&] { before = t.Loop()->TimersRun(); });
  clock.Advance(span);
  t.Run([&] { after = t.Loop()->TimersRun(); });
  return after - before;
}

TEST(SessionTimerTest, IdleSessionsDoNotWakeTheLoop) {
  constexpr int kPairs = 20;
  ManualClock clock;
  LoopThread t(clock);
  clock.Drive(t.Loop());
  std::vector<SocketPair> pairs(kPairs);
  std::vector<std::unique_ptr<Reader>> ends;
  SocketPair deaf;
  std::unique_ptr<Session> lonely;
  AtExit cleanup{[&] {
    t.Run([&] {
      lonely.reset();
      ends.clear();
    });
  }};
  t.Run([&] {
    for (int i = 0; i < kPairs; ++i) {
      for (bool sideA : {true, false}) {
        auto r = std::make_unique<Reader>();
        r->s = sideA ? pairs[i].OpenA(t.Loop(), 100 + i) : pairs[i].OpenB(t.Loop(), 100 + i);
        r->s->SetHandler(r.get());
        ends.push_back(std::move(r));
      }
    }
    // Traffic both ways, so that each side has had data in flight and acknowledgements owed.
    for (auto& r : ends) r->s->Write(Bytes("hello"));
  });
  ASSERT_TRUE(clock.AdvanceUntil(
      [&] {
        bool settled = true;
        t.Run([&] {
          for (auto& r : ends) {
            settled = settled && r->got == "hello" && r->s->WaitSnd() == 0 &&
                      r->s->Core().Delay(t.Loop()->NowMs()) == ConnCore::kIdle;
          }
        });
        return settled;
      },
      kPatience));
  // Nothing wakes it; a session kept on a beat would wake it every interval (100 ms by default,
  // here 40 sessions).
  EXPECT_LE(WakeUpsDuring(t, clock, 500ms), 3u);

  // The same loop with one session whose data is in flight to a peer that never answers: its
  // retransmission timer wakes the loop (the sanity check of the count above).
  t.Run([&] {
    lonely = deaf.OpenA(t.Loop(), 99);
    lonely->Write(Bytes("anyone?"));
  });
  EXPECT_GE(WakeUpsDuring(t, clock, 500ms), 3u);
}

// The handler destroys its session from the named callback; nothing of the session may be
// touched afterwards (AddressSanitizer reports it if it is).
enum class Callback { kReadable, kWritable, kError };

struct Destroyer final : SessionHandler {
  std::unique_ptr<Session> s;
  Callback when;
  std::atomic<int> calls{0};
  void OnReadable() override { MaybeDestroy(Callback::kReadable); }
  void OnWritable() override { MaybeDestroy(Callback::kWritable); }
  void OnSessionError(const ErrorPtr&) override { MaybeDestroy(Callback::kError); }
  void MaybeDestroy(Callback c) {
    if (c != when || !s) return;
    s.reset();
    ++calls;
  }
};

struct DestroyCase {
  const char* name;
  Callback when;
};

class HandlerDestroysSessionTest : public ::testing::TestWithParam<DestroyCase> {
 protected:
  void TearDown() override { udpfaults::FailSendmmsg(0); }
};

TEST_P(HandlerDestroysSessionTest, FromItsCallback) {
  LoopThread t;
  SocketPair pair;
  Destroyer d;
  d.when = GetParam().when;
  std::unique_ptr<Session> peer;
  AtExit cleanup{[&] {
    t.Run([&] {
      d.s.reset();
      peer.reset();
    });
  }};
  t.Run([&] {
    d.s = pair.OpenA(t.Loop());
    d.s->SetHandler(&d);
    peer = pair.OpenB(t.Loop());
    switch (d.when) {
      case Callback::kReadable:
        peer->Write(Bytes("wake up"));
        break;
      case Callback::kWritable:
        // Writable again once everything written is acknowledged.
        d.s->Write(Bytes("ack me"));
        break;
      case Callback::kError:
        // The retransmission finds the socket refusing: a send error from the loop's own pass.
        peer.reset();
        d.s->Write(Bytes("nobody reads this"));
        udpfaults::FailSendmmsg(EPERM);
        break;
    }
  });
  EXPECT_TRUE(Eventually([&] { return d.calls == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Callbacks, HandlerDestroysSessionTest,
                         ::testing::Values(DestroyCase{"OnReadable", Callback::kReadable},
                                           DestroyCase{"OnWritable", Callback::kWritable},
                                           DestroyCase{"OnSessionError", Callback::kError}),
                         [](const auto& info) { return std::string(info.param.name); });

// Keeps what its session tells it, error included.
struct Watcher final : SessionHandler {
  std::unique_ptr<Session> s;
  std::string got;
  ErrorPtr err;
  int errors = 0;
  void OnReadable() override {
    uint8_t buf[256];
    while (size_t n = s->Read(buf)) got.append(reinterpret_cast<char*>(buf), n);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& e) override {
    err = e;
    ++errors;
  }
};

// Short periods, so that each case takes a second or two. A's peer is B's socket; B is opened
// (and answers) only when the case says so.
struct LivenessCase {
  const char* name;
  Liveness a;
  uint32_t deadLink;  // the engine's dead_link for A; 0: the default
  bool peerAnswers;
  bool aWrites;
  std::string error;   // the error's text, with PORT for B's port; empty: none within 2.5 s
  bool keyed = false;  // A seals under a key (and B, when opened, has none: it never hears A)
};

class SessionLivenessTest : public ::testing::TestWithParam<LivenessCase> {};

TEST_P(SessionLivenessTest, EndsOnlyWhenThePeerIsGone) {
  const LivenessCase& c = GetParam();
  ManualClock clock;
  LoopThread t(clock);
  clock.Drive(t.Loop());
  SocketPair pair;
  Watcher a, b;
  AtExit cleanup{[&] {
    t.Run([&] {
      a.s.reset();
      b.s.reset();
    });
  }};
  t.Run([&] {
    if (c.keyed) {
      const uint8_t raw[PacketKey::kLen] = {1, 2, 3};
      CoreOptions o;
      o.conv = 7;
      o.aead = std::make_unique<PacketAead>(PacketAead::Dial(PacketKey(raw), WallClockMs()));
      ASSERT_EQ(Session::Open(t.Loop(), std::move(pair.a), pair.addrB, std::move(o), &a.s),
                nullptr);
    } else {
      a.s = pair.OpenA(t.Loop());
    }
    a.s->SetHandler(&a);
    if (c.deadLink) a.s->Core().kcp().dead_link = c.deadLink;
    a.s->SetLiveness(c.a);
    if (c.peerAnswers) {
      b.s = pair.OpenB(t.Loop());
      b.s->SetHandler(&b);
      b.s->SetLiveness(c.a);
    }
    if (c.aWrites) a.s->Write(Bytes("hello"));
  });
  const TimePoint t0 = clock.Now();
  if (c.error.empty()) {
    clock.Advance(2500ms);
    t.Run([&] {
      EXPECT_EQ(a.errors, 0) << a.err->Text();
      if (c.peerAnswers) {
        EXPECT_EQ(b.errors, 0) << b.err->Text();
        EXPECT_EQ(b.got, c.aWrites ? "hello" : "");
      }
    });
    return;
  }
  ASSERT_TRUE(clock.AdvanceUntil(
      [&] {
        int n = 0;
        t.Run([&] { n = a.errors; });
        return n > 0;
      },
      kPatience));
  EXPECT_GE(clock.Now() - t0, 500ms) << "ended before its time";
  std::string want = c.error;
  for (size_t at; (at = want.find("PORT")) != std::string::npos;) {
    want.replace(at, 4, std::to_string(pair.addrB.Port()));
  }
  t.Run([&] {
    EXPECT_EQ(a.errors, 1);
    EXPECT_TRUE(IsError(a.err, errSessionExpired()));
    EXPECT_EQ(a.err->Text(), want);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionLivenessTest,
    ::testing::Values(
        LivenessCase{"SilentPeer", Liveness{0, 1000, true}, 0, false, false,
                     "no datagram from 127.0.0.1:PORT for 1 s"},
        LivenessCase{"SilentPeerAfterData", Liveness{200, 1500, true}, 0, false, true,
                     "no datagram from 127.0.0.1:PORT for 1500 ms"},
        LivenessCase{"DeadLink", Liveness{0, 0, true}, 4, false, true,
                     "link dead: a segment sent 4 times to 127.0.0.1:PORT without an "
                     "acknowledgement"},
        // Both sides keep quiet after a first exchange; each one's keepalives show it alive.
        LivenessCase{"QuietPeerWithKeepalives", Liveness{200, 1000, true}, 0, true, true, ""},
        LivenessCase{"DeadLinkRuleOff", Liveness{0, 0, false}, 2, false, true, ""},
        // With a key a peer never heard may hold another key or another time: the reason says
        // what to check, whichever rule ended the session.
        LivenessCase{"KeyedNeverHeardDeadLink", Liveness{0, 0, true}, 4, false, true,
                     "no reply from the bridge at 127.0.0.1:PORT: check the key, both clocks "
                     "(NTP) and that UDP port PORT is reachable",
                     true},
        LivenessCase{"KeyedNeverHeardSilence", Liveness{0, 1000, true}, 0, false, false,
                     "no reply from the bridge at 127.0.0.1:PORT: check the key, both clocks "
                     "(NTP) and that UDP port PORT is reachable",
                     true}),
    [](const auto& info) { return std::string(info.param.name); });

// A keepalive wakes the loop once a period, not on the engine's beat.
TEST(SessionTimerTest, KeepaliveWakesTheLoopOncePerPeriod) {
  ManualClock clock;
  LoopThread t(clock);
  clock.Drive(t.Loop());
  SocketPair pair;
  Watcher a, b;
  AtExit cleanup{[&] {
    t.Run([&] {
      a.s.reset();
      b.s.reset();
    });
  }};
  t.Run([&] {
    for (Watcher* w : {&a, &b}) {
      w->s = w == &a ? pair.OpenA(t.Loop()) : pair.OpenB(t.Loop());
      w->s->SetHandler(w);
      // A beat of 30 ms, were it kept.
      w->s->SetNoDelay({.nodelay = 1, .interval = 30, .resend = 2, .nc = 1});
      w->s->SetLiveness(Liveness{300, 0, true});
    }
    a.s->Write(Bytes("hi"));
  });
  ASSERT_TRUE(clock.AdvanceUntil(
      [&] {
        bool settled = false;
        t.Run([&] { settled = b.got == "hi" && a.s->WaitSnd() == 0; });
        return settled;
      },
      kPatience));
  // Two sessions, a tell each per 300 ms: each wakes its own timer about 7 times in two seconds.
  // On the 30 ms beat they would wake it about 130 times.
  const uint64_t wakeUps = WakeUpsDuring(t, clock, 2000ms);
  EXPECT_GE(wakeUps, 6u) << "no keepalive";
  EXPECT_LE(wakeUps, 60u);
}

// The stats view sees every open session of its loop with its own figures, and forgets a session
// once it is closed, whichever of them closes first.
TEST(SessionStatsTest, EachOpenSessionOfTheLoopWithItsOwnFigures) {
  LoopThread t;
  SocketPair pair;
  Reader a, b;
  AtExit cleanup{[&] {
    t.Run([&] {
      a.s.reset();
      b.s.reset();
    });
  }};
  t.Run([&] {
    a.s = pair.OpenA(t.Loop(), 41);
    b.s = pair.OpenB(t.Loop(), 41);
    a.s->SetHandler(&a);
    b.s->SetHandler(&b);
    const std::string hello = "twelve bytes";
    a.s->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
  });
  for (int i = 0; i < 200; ++i) {
    bool done = false;
    t.Run([&] { done = b.got.size() == 12 && a.s->WaitSnd() == 0; });
    if (done) break;
    std::this_thread::sleep_for(10ms);
  }
  t.Run([&] {
    std::vector<SessionStats> all = StatsOfThisLoop();
    ASSERT_EQ(all.size(), 2u);
    std::sort(all.begin(), all.end(),
              [](const SessionStats& x, const SessionStats& y) { return x.bytesOut > y.bytesOut; });
    EXPECT_TRUE(all[0].peer.SameEndpoint(pair.addrB));
    EXPECT_EQ(all[0].bytesOut, 12u);
    EXPECT_EQ(all[0].inFlight, 0u);
    EXPECT_TRUE(all[1].peer.SameEndpoint(pair.addrA));
    EXPECT_EQ(all[1].bytesIn, 12u);
    EXPECT_EQ(all[1].conv, 41u);
    EXPECT_GT(all[0].rtoMs, 0u);
    a.s->Close();  // the first made leaves; the other takes its place
    all = StatsOfThisLoop();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].peer.SameEndpoint(pair.addrA));
    b.s->Close();
    EXPECT_TRUE(StatsOfThisLoop().empty());
  });
}

// A UDP socket on loopback standing in for one port of a peer.
struct PeerPort {
  PeerPort() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const SockAddr any = SockAddr::Loopback4(0);
    EXPECT_EQ(::bind(fd.get(), any.Get(), any.Len()), 0);
    addr = SockAddr::OfSocket(fd.get());
  }
  // The source of the next datagram within 2 s; false when none came.
  bool Receive(SockAddr* from) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    uint8_t buf[2048];
    *from->MutableLen() = sizeof(sockaddr_storage);
    return ::recvfrom(fd.get(), buf, sizeof buf, 0, from->Get(), from->MutableLen()) >= 0;
  }
  void SendTo(const SockAddr& to, std::span<const uint8_t> d) {
    ::sendto(fd.get(), d.data(), d.size(), 0, to.Get(), to.Len());
  }
  UniqueFd fd;
  SockAddr addr;
};

// A hop moves a dialed session to a fresh socket and another peer address: what it sends next
// leaves from a new local port to the new address, and the conversation goes on. Datagrams the
// peer still sends to the socket left behind are taken for a second (they were on their way), and
// not after it is closed.
TEST(SessionHopTest, MovesToAFreshSocketAndDrainsTheOldOneForASecond) {
  LoopThread t;
  PeerPort before, after;
  Reader r;
  AtExit cleanup{[&] { t.Run([&] { r.s.reset(); }); }};
  SockAddr oldLocal, newLocal;
  t.Run([&] {
    CoreOptions o;
    o.conv = 5;
    ASSERT_EQ(Session::Dial(t.Loop(), before.addr, std::move(o), &r.s), nullptr);
    r.s->SetHandler(&r);
    r.s->Write(Bytes("one"));
  });
  ASSERT_TRUE(before.Receive(&oldLocal));
  ErrorPtr err;
  t.Run([&] {
    err = r.s->Hop(after.addr);
    r.s->Write(Bytes("two"));
  });
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(after.Receive(&newLocal));
  EXPECT_NE(newLocal.Port(), oldLocal.Port()) << "a new flow for the path";
  t.Run([&] { EXPECT_TRUE(r.s->RemoteAddr().SameEndpoint(after.addr)); });

  const auto got = [&] {
    std::string g;
    t.Run([&] { g = r.got; });
    return g;
  };
  before.SendTo(oldLocal, PushSegment(5, 0, "late"));
  EXPECT_TRUE(Eventually([&] { return got() == "late"; })) << got();
  std::this_thread::sleep_for(Session::kHopDrain + 300ms);
  before.SendTo(oldLocal, PushSegment(5, 1, "gone"));
  after.SendTo(newLocal, PushSegment(5, 1, "here"));
  EXPECT_TRUE(Eventually([&] { return got() == "latehere"; })) << got();
}

}  // namespace
}  // namespace vantrel::testing
