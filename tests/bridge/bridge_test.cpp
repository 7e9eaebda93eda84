// The bridge in-process on event loops: the target dial (connected, refused, bounded, canceled,
// dropped), a shutdown that does not wait for a silent target, a service that closes right
// after its answer, seen by a session on the far side of a lossy UDP hop, and what the bridge
// admits: nothing acknowledged for a target that refuses, silent peers reclaimed, the cap.
#include "bridge/bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "base/resolver.h"
#include "base/tcp.h"
#include "bridge/dial_target.h"
#include "bridge/fake_targets.h"
#include "session/tuning.h"
#include "tunnel/tunnel_request.h"
#include "session/session_fixtures.h"
#include "gateway/fakes.h"
#include "support/loop_fixture.h"
#include "support/manual_clock.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;
using vantrel::testing::LoopThread;
using vantrel::testing::WaitUntil;

UniqueFd BoundUdp(SockAddr* local) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddr any = SockAddr::Loopback4(0);
  EXPECT_EQ(::bind(fd.get(), any.Get(), any.Len()), 0);
  *local->MutableLen() = sizeof(sockaddr_storage);
  ::getsockname(fd.get(), local->Get(), local->MutableLen());
  return fd;
}

// A UDP hop on loopback: the client talks to Addr(); datagrams go on to `server` and back, and
// every `dropEvery`-th datagram from the server is lost.
class LossyHop {
 public:
  LossyHop(const SockAddr& server, int dropEvery) : server_(server), dropEvery_(dropEvery) {
    front_ = BoundUdp(&frontAddr_);
    SockAddr unused;
    back_ = BoundUdp(&unused);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyHop() {
    stop_ = true;
    thread_.join();
  }
  const SockAddr& Addr() const { return frontAddr_; }

 private:
  void Run() {
    uint8_t buf[2048];
    SockAddr client;
    int fromServer = 0;
    while (!stop_) {
      pollfd p[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        *client.MutableLen() = sizeof(sockaddr_storage);
        ssize_t n = ::recvfrom(front_.get(), buf, sizeof buf, 0, client.Get(), client.MutableLen());
        if (n >= 0) ::sendto(back_.get(), buf, size_t(n), 0, server_.Get(), server_.Len());
      }
      if (p[1].revents & POLLIN) {
        ssize_t n = ::recv(back_.get(), buf, sizeof buf, 0);
        if (n >= 0 && ++fromServer % dropEvery_ != 0 && !client.Empty()) {
          ::sendto(front_.get(), buf, size_t(n), 0, client.Get(), client.Len());
        }
      }
    }
  }

  SockAddr server_;
  const int dropEvery_;
  UniqueFd front_, back_;
  SockAddr frontAddr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One TargetDial on a loop, with what its callback saw.
class DialRun {
 public:
  explicit DialRun(LoopThread* lt, Resolver* resolver) : lt_(lt), resolver_(resolver) {}
  ~DialRun() {
    lt_->Run([&] { dial_.reset(); });
  }
  // When Cancel comes, beside a later call of its own.
  enum class CancelAt {
    kNever,
    kStart,       // in the same call as Start
    kConnecting,  // right behind the connect, before the loop next looks at the socket
  };
  void Start(const std::string& target, std::chrono::milliseconds limit,
             CancelAt cancel = CancelAt::kNever) {
    lt_->Run([&] {
      dial_ = std::make_unique<TargetDial>(lt_->Loop(), resolver_);
      inside_ = true;
      dial_->Start(target, limit, [this](ErrorPtr err, UniqueFd fd) {
        calledInside_ = calledInside_ || inside_;
        err_ = std::move(err);
        fd_ = std::move(fd);
        ++calls_;
      });
      if (cancel == CancelAt::kStart) dial_->Cancel();
      inside_ = false;
      // A numeric address queues the connect for the loop's next pass over its queue; this runs
      // in that same pass, behind it, so a loopback connect is complete by the time the loop
      // next polls: the canceled dial's socket and timer are both ready in one turn.
      if (cancel == CancelAt::kConnecting) {
        lt_->Loop()->QueueInLoop([this] {
          if (dial_) dial_->Cancel();
        });
      }
    });
  }
  void Cancel() {
    lt_->Run([&] {
      inside_ = true;
      dial_->Cancel();
      inside_ = false;
    });
  }
  void Destroy() {
    lt_->Run([&] { dial_.reset(); });
  }
  bool WaitDone() {
    return WaitUntil([&] { return calls_.load() > 0; }, 3s);
  }
  // Lets the loop run a few more turns, so that a second report would have come.
  void Settle() {
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) lt_->Run([] {});
  }

  int Calls() const { return calls_; }
  bool CalledInside() const { return calledInside_; }
  const ErrorPtr& Err() const { return err_; }
  const UniqueFd& Fd() const { return fd_; }

 private:
  LoopThread* const lt_;
  Resolver* const resolver_;
  std::unique_ptr<TargetDial> dial_;  // loop only
  bool inside_ = false;               // loop only: inside Start or Cancel
  bool calledInside_ = false;
  std::atomic<int> calls_{0};
  ErrorPtr err_;  // written on the loop before calls_, read after it
  UniqueFd fd_;
};

TEST(TargetDialTest, ConnectsOrFailsAtOnceBoundedOrWhenCanceled) {
  SilentTarget silent;
  std::unique_ptr<TcpListener> open;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &open), nullptr);
  uint16_t refusing;  // a port that nothing listens on once its listener is gone
  {
    std::unique_ptr<TcpListener> gone;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &gone), nullptr);
    refusing = gone->Addr().Port();
  }
  struct Case {
    const char* name;
    std::string target;
    std::chrono::milliseconds limit;
    DialRun::CancelAt cancel;
    std::optional<std::chrono::milliseconds> cancelAfter;  // from the test thread, this late
    std::string errorSuffix;                               // empty: connects
  };
  using enum DialRun::CancelAt;
  const Case cases[] = {
      {"connects", open->Addr().ToString(), 5000ms, kNever, std::nullopt, ""},
      {"refused", "127.0.0.1:" + std::to_string(refusing), 5000ms, kNever, std::nullopt,
       ": connect: Connection refused"},
      {"silent", silent.Addr(), 200ms, kNever, std::nullopt, ": i/o timeout"},
      {"canceled before connecting", silent.Addr(), 5000ms, kStart, std::nullopt,
       ": operation was canceled"},
      {"canceled while connecting", silent.Addr(), 5000ms, kNever, 100ms,
       ": operation was canceled"},
      // The connect completes in the turn the cancel is reported in: canceled all the same, and
      // the connected socket is closed, not handed over.
      {"canceled as it connects", open->Addr().ToString(), 5000ms, kConnecting, std::nullopt,
       ": operation was canceled"},
  };
  LoopThread lt;
  Resolver resolver(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialRun run(&lt, &resolver);
    const auto t0 = Clock::now();
    run.Start(c.target, c.limit, c.cancel);
    if (c.cancelAfter) {
      std::this_thread::sleep_for(*c.cancelAfter);
      run.Cancel();
    }
    ASSERT_TRUE(run.WaitDone());
    EXPECT_LT(Clock::now() - t0, 2s);
    run.Settle();
    EXPECT_EQ(run.Calls(), 1);
    EXPECT_FALSE(run.CalledInside()) << "reported from inside Start or Cancel";
    if (c.errorSuffix.empty()) {
      EXPECT_EQ(run.Err(), nullptr) << run.Err()->Text();
      ASSERT_TRUE(run.Fd().Valid());
      SockAddr peer;
      *peer.MutableLen() = sizeof(sockaddr_storage);
      ASSERT_EQ(::getpeername(run.Fd().get(), peer.Get(), peer.MutableLen()), 0);
      EXPECT_EQ(peer.ToString(), c.target);
    } else {
      ASSERT_NE(run.Err(), nullptr);
      EXPECT_EQ(run.Err()->Text(), "dial tcp " + c.target + c.errorSuffix);
      EXPECT_FALSE(run.Fd().Valid());
    }
  }
}

// A tunnel whose session ends while its dial runs destroys the dial; the answer that comes later
// (from the resolver's thread for a name) must find nothing to call.
TEST(TargetDialTest, DestroyedBeforeItsAnswerNeverCallsBack) {
  SilentTarget silent;
  LoopThread lt;
  Resolver resolver(1);
  for (const std::string& target : {silent.Addr(), "localhost:" + std::to_string(silent.Port())}) {
    SCOPED_TRACE(target);
    DialRun run(&lt, &resolver);
    run.Start(target, 5000ms);
    run.Destroy();
    run.Settle();
    EXPECT_EQ(run.Calls(), 0);
  }
}

// The gateway's side of a tunnel: a session dialed on its own loop, tuned like the relay's, that
// collects what it reads.
class FarClient final : public SessionHandler {
 public:
  // On the loop. With a key, the start is stamped `skewMs` off our clock.
  FarClient(EventLoop* loop, const SockAddr& to, const PacketKey* key, int64_t skewMs = 0) {
    CoreOptions o;
    if (key) {
      o.aead = std::make_unique<PacketAead>(PacketAead::Dial(
          *key, static_cast<uint64_t>(static_cast<int64_t>(WallClockMs()) + skewMs)));
    }
    EXPECT_EQ(Session::Dial(loop, to, std::move(o), &s_), nullptr);
    ApplyRelayTuning(*s_, RelayTuning{});
    s_->SetHandler(this);
  }
  void Send(const std::string& bytes) {
    EXPECT_EQ(s_->Write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}),
              bytes.size());
  }
  void OnReadable() override {
    std::vector<uint8_t> buf(64 * 1024);
    while (size_t n = s_->Read(buf)) got.append(reinterpret_cast<char*>(buf.data()), n);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override { errors.push_back(err); }
  uint16_t LocalPort() const { return s_->LocalAddr().Port(); }

  std::string got;
  std::vector<ErrorPtr> errors;

 private:
  std::unique_ptr<Session> s_;
};

// A FarClient on a loop of its own that has sent `first`; made and destroyed on that loop.
class FarClientLoop {
 public:
  FarClientLoop(const SockAddr& to, const std::string& first, const PacketKey* key = nullptr,
                int64_t skewMs = 0) {
    lt_.Run([&] {
      c_ = std::make_unique<FarClient>(lt_.Loop(), to, key, skewMs);
      if (!first.empty()) c_->Send(first);
    });
  }
  void Send(const std::string& bytes) {
    lt_.Run([&] { c_->Send(bytes); });
  }
  ~FarClientLoop() {
    lt_.Run([&] { c_.reset(); });
  }
  size_t Received() {
    size_t n = 0;
    lt_.Run([&] { n = c_->got.size(); });
    return n;
  }
  std::string Got() {
    std::string got;
    lt_.Run([&] { got = c_->got; });
    return got;
  }
  uint16_t LocalPort() {
    uint16_t port = 0;
    lt_.Run([&] { port = c_->LocalPort(); });
    return port;
  }
  std::vector<ErrorPtr> Errors() {
    std::vector<ErrorPtr> errors;
    lt_.Run([&] { errors = c_->errors; });
    return errors;
  }

 private:
  LoopThread lt_;
  std::unique_ptr<FarClient> c_;  // loop only
};

TEST(BridgeTest, ShutdownDoesNotWaitForATargetThatNeverAnswers) {
  LogCapture log;
  SilentTarget silent;
  LoopGroup loops(1);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", silent.Addr(), 0, &bridge), nullptr);
  FarClientLoop client(bridge->Addr(), "x");
  ErrorPtr serveErr = Error::New("not returned");
  std::thread serve([&] { serveErr = bridge->Serve(); });

  // No assertion may leave before the join below.
  EXPECT_TRUE(WaitUntil([&] { return bridge->ActiveRelays() == 1; }, 2s));
  std::this_thread::sleep_for(100ms);  // the dial is under way now
  const auto t0 = Clock::now();
  bridge->Shutdown();
  serve.join();
  EXPECT_EQ(serveErr, nullptr);
  EXPECT_TRUE(WaitUntil([&] { return bridge->ActiveRelays() == 0; }, 2s));
  bridge.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "Accept session from: 127.0.0.1:" + std::to_string(client.LocalPort()),
                "Dial target error: dial tcp " + silent.Addr() + ": operation was canceled"}));
}

TEST(BridgeTest, ServiceThatClosesRightAfterItsAnswerLosesNothingOverALossyPath) {
  std::string reply(2 << 20, '\0');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>(i * 131 + i / 977);
  AnswerThenClose service(reply);

  LoopGroup loops(1);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service.Addr(), 1 << 20, &bridge), nullptr);
  LossyHop hop(bridge->Addr(), 10);
  FarClientLoop client(hop.Addr(), "GET\n");

  // Closing the bridge's session as soon as the service has closed would drop whatever the
  // lossy hop ate from the last window: the tail would never come.
  WaitUntil([&] { return client.Received() >= reply.size(); }, 20s);
  const std::string got = client.Got();
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply) << "the answer came altered";

  // Once the peer has everything, the relay ends by itself.
  EXPECT_TRUE(WaitUntil([&] { return bridge->ActiveRelays() == 0; }, 5s));
}

size_t CountLines(const LogCapture& log, const std::string& pattern) { return log.Count(pattern); }

// Reads what the bridge sends `peer` until a segment says everything before sn `una` arrived.
bool AcknowledgedUpTo(vantrel::testing::RawPeer& peer, uint32_t una) {
  std::vector<uint8_t> d;
  SockAddr from;
  while (peer.Receive(&d, &from, 5s)) {
    for (size_t at = 0; at + 24 <= d.size(); at += 24) {  // acknowledgements and tells only
      uint32_t got = 0;
      for (int i = 0; i < 4; ++i) got |= static_cast<uint32_t>(d[at + 16 + i]) << (8 * i);
      if (got >= una) return true;
    }
  }
  return false;
}

uint16_t RefusingPort() {
  std::unique_ptr<TcpListener> gone;
  EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &gone), nullptr);
  return gone->Addr().Port();
}

// A peer whose target refuses was told nothing arrived: no acknowledgement, no keepalive, and its
// retransmissions (the first segment included) neither reach the closed session nor dial again.
TEST(BridgeTest, AFailedDialAcknowledgesNothingAndRetransmissionsDialNoMore) {
  LogCapture log;
  const std::string target = "127.0.0.1:" + std::to_string(RefusingPort());
  LoopGroup loops(1);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", target, 0, &bridge), nullptr);
  vantrel::testing::RawPeer peer;
  const std::vector<uint8_t> first = vantrel::testing::PushSegment(77, 0, "ping");
  peer.SendTo(bridge->Addr(), first);
  ASSERT_TRUE(WaitUntil([&] { return CountLines(log, "Dial target error: .*") == 1; }, 5s));
  ASSERT_TRUE(WaitUntil([&] { return bridge->ActiveRelays() == 0; }, 2s));
  peer.SendTo(bridge->Addr(), first);
  peer.SendTo(bridge->Addr(), vantrel::testing::PushSegment(77, 1, "pong"));
  std::vector<uint8_t> d;
  SockAddr from;
  EXPECT_FALSE(peer.Receive(&d, &from, 300ms)) << "the bridge sent " << d.size() << " bytes";
  EXPECT_EQ(bridge->ActiveRelays(), 0u);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Accept session from: 127\\.0\\.0\\.1:\\d+")))
      << lines[0];
  EXPECT_EQ(lines[1], "Dial target error: dial tcp " + target + ": connect: Connection refused");
}

// Peers that send one opening datagram each and then nothing: each is acknowledged once its
// target connection is up (the held segment reaches the relay), and each relay ends after the
// idle timeout, saying why. Two loops, so that the listeners of a group are covered too.
TEST(BridgeTest, SilentPeersLeaveNoRelayBehindAfterTheIdleTimeout) {
  LogCapture log;
  std::unique_ptr<TcpListener> service;  // never accepts: the system completes the connections
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  SessionLimits limits;
  limits.liveness = Liveness{200, 1000, true};
  ManualClock clock;
  LoopGroup loops(2, clock);
  for (size_t i = 0; i < loops.size(); ++i) clock.Drive(&loops.at(i));
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service->Addr().ToString(), 0, &bridge, limits),
            nullptr);
  constexpr int kPeers = 8;
  std::vector<vantrel::testing::RawPeer> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    peers[i].SendTo(bridge->Addr(), vantrel::testing::PushSegment(100 + i, 0, "hello"));
  }
  for (int i = 0; i < kPeers; ++i) EXPECT_TRUE(AcknowledgedUpTo(peers[i], 1)) << "peer " << i;
  EXPECT_TRUE(clock.AdvanceUntil([&] { return bridge->ActiveRelays() == 0; }, 10s));
  EXPECT_EQ(CountLines(log, "Connected to: .* \\(TCP\\)"), size_t{kPeers});
  EXPECT_EQ(CountLines(log, "Session closed: no datagram from 127\\.0\\.0\\.1:\\d+ for 1 s"),
            size_t{kPeers});
  EXPECT_EQ(CountLines(log, "TCP connection closed"), size_t{kPeers});
}

// Beyond --max-sessions (counted over every loop's listener) new conversations are refused, with
// one log line a second at most however many come.
TEST(BridgeTest, BeyondTheCapNewConversationsAreRefusedWithALineASecondAtMost) {
  LogCapture log;
  std::unique_ptr<TcpListener> service;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  SessionLimits limits;
  limits.maxSessions = 2;
  LoopGroup loops(2);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service->Addr().ToString(), 0, &bridge, limits),
            nullptr);
  constexpr int kPeers = 7;
  std::vector<vantrel::testing::RawPeer> peers(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    peers[i].SendTo(bridge->Addr(), vantrel::testing::PushSegment(200 + i, 0, "hello"));
  }
  const std::string refused = "Refused session from 127\\.0\\.0\\.1:\\d+: 2 sessions open";
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log, refused) >= 1; }, 5s));
  EXPECT_TRUE(WaitUntil([&] { return CountLines(log, "Connected to: .*") == 2; }, 5s));
  std::this_thread::sleep_for(200ms);  // the last refusals are read meanwhile
  EXPECT_EQ(bridge->ActiveRelays(), 2u);
  EXPECT_EQ(CountLines(log, "Accept session from: .*"), 2u);
  // Five refusals within a few milliseconds.
  EXPECT_LE(CountLines(log, refused), 2u);
}

PacketKey TestKey(uint8_t seed) {
  uint8_t b[PacketKey::kLen];
  for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(seed * 5 + i);
  return PacketKey(b);
}

// With a key, a client that has it is served as before; one without it, or with another key, is
// not: no session, no dial, nothing sent back.
TEST(BridgeTest, WithAKeyOnlyClientsThatHoldItReachTheTarget) {
  LogCapture log;
  const std::string reply(300000, 'r');
  AnswerThenClose service(reply);
  SessionLimits limits;
  limits.key = std::make_shared<const PacketKey>(TestKey(1));
  LoopGroup loops(2);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service.Addr(), 1 << 20, &bridge, limits),
            nullptr);
  const PacketKey other = TestKey(2);
  FarClientLoop plain(bridge->Addr(), "GET\n");
  FarClientLoop foreign(bridge->Addr(), "GET\n", &other);
  FarClientLoop keyed(bridge->Addr(), "GET\n", limits.key.get());
  EXPECT_TRUE(WaitUntil([&] { return keyed.Received() == reply.size(); }, 10s));
  EXPECT_TRUE(keyed.Got() == reply);
  std::this_thread::sleep_for(300ms);  // the others' retransmissions arrive meanwhile
  EXPECT_EQ(plain.Received(), 0u);
  EXPECT_EQ(foreign.Received(), 0u);
  EXPECT_EQ(CountLines(log, "Accept session from: .*"), 1u);
  EXPECT_EQ(CountLines(log, "Connected to: .*"), 1u);
}

// Without a key, one address's opening datagrams beyond its rate make no sessions (and no dials),
// with one line for that address; another address has a budget of its own.
TEST(BridgeTest, WithoutAKeyAnAddressGetsSoManyNewSessionsASecond) {
  std::unique_ptr<TcpListener> service;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  struct Case {
    const char* name;
    uint32_t perSource;
    size_t accepted, refusedLines;
  } cases[] = {
      {"three a second", 3, 3 + 1, 1},
      {"no limit", 0, 6 + 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SessionLimits limits;
    limits.newSessionsPerSource = c.perSource;
    LoopGroup loops(2);
    std::unique_ptr<Bridge> bridge;
    ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service->Addr().ToString(), 0, &bridge, limits),
              nullptr);
    std::vector<vantrel::testing::RawPeer> peers(6);  // one address, six ports
    for (size_t i = 0; i < peers.size(); ++i) {
      peers[i].SendTo(bridge->Addr(), vantrel::testing::PushSegment(300 + i, 0, "hello"));
    }
    UniqueFd other(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    SockAddr second;
    ASSERT_TRUE(SockAddr::ParseNumeric("127.0.0.2:0", &second));
    ASSERT_EQ(::bind(other.get(), second.Get(), second.Len()), 0);
    const std::vector<uint8_t> d = vantrel::testing::PushSegment(400, 0, "hello");
    ::sendto(other.get(), d.data(), d.size(), 0, bridge->Addr().Get(), bridge->Addr().Len());

    EXPECT_TRUE(
        WaitUntil([&] { return CountLines(log, "Accept session from: .*") == c.accepted; }, 5s));
    std::this_thread::sleep_for(200ms);  // nothing more comes
    EXPECT_EQ(CountLines(log, "Accept session from: .*"), c.accepted);
    EXPECT_EQ(CountLines(log, "Accept session from: 127\\.0\\.0\\.2:\\d+"), 1u);
    EXPECT_EQ(
        CountLines(log, "Refused sessions from 127\\.0\\.0\\.1: more than 3 new sessions a second"),
        c.refusedLines);
    EXPECT_EQ(CountLines(log, "Refused sessions from .*"), c.refusedLines);
  }
}

// Leaves the process no descriptor to open until destroyed: the soft limit lowered to a little
// above the highest descriptor open now, and every free one below it taken. Restores both.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest) + 16;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < highest + 16; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    EXPECT_EQ(::open("/dev/null", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, EMFILE);
  }
  ~NoDescriptorsLeft() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// An exit's reply with `code`, as the gateway's session reads it.
std::string Reply(uint8_t code) {
  return {static_cast<char>(kTunnelVersion), static_cast<char>(code)};
}

// A gateway of an earlier release (each connection a session of its own, its request in framing
// version 1) is answered general failure in our version, and the exit names both versions.
TEST(BridgeTest, AnExitAnswersARequestOfAnotherVersionAndSaysWhichVersions) {
  LogCapture log;
  auto policy = std::make_shared<ExitPolicy>();
  SessionLimits limits;
  limits.key = std::make_shared<const PacketKey>(TestKey(6));
  limits.exit = policy;
  LoopGroup loops(1);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", "", 0, &bridge, limits), nullptr);
  const std::string v1 = {1, 1, 127, 0, 0, 1, 0, 80};
  FarClientLoop old(bridge->Addr(), v1, limits.key.get());
  ASSERT_TRUE(WaitUntil([&] { return old.Received() >= kTunnelReplyLen; }, 5s));
  EXPECT_EQ(old.Got(), Reply(kReplyGeneralFailure));
  EXPECT_EQ(log.Count("Gateway at 127\\.0\\.0\\.1:[0-9]+ speaks tunnel framing version 1 and "
                      "this bridge 2: run the same release at both ends"),
            1u)
      << log.Text();
}

// An exit whose dials find no descriptor answers every request with general failure at once
// (not success, and not silence), with one line a second however many fail; once descriptors
// are back, the next request is dialed and connected.
TEST(BridgeTest, AnExitOutOfDescriptorsAnswersGeneralFailureAtOnce) {
  LogCapture log;
  std::unique_ptr<TcpListener> service;  // the system completes connections: dials succeed
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  const uint16_t refusing = RefusingPort();
  auto policy = std::make_shared<ExitPolicy>();
  ASSERT_EQ(policy->Add(true, "127.0.0.1/32:" + std::to_string(service->Addr().Port()) + "," +
                                  std::to_string(refusing)),
            nullptr);
  SessionLimits limits;
  limits.key = std::make_shared<const PacketKey>(TestKey(5));
  limits.exit = policy;
  LoopGroup loops(1);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", "", 0, &bridge, limits), nullptr);
  const auto requestFor = [](const std::string& hostport) {
    TunnelDestination dest;
    EXPECT_TRUE(TunnelDestinationOf(hostport, &dest));
    const std::vector<uint8_t> encoded = EncodeTunnelRequest(dest);
    return std::string(encoded.begin(), encoded.end());
  };
  const std::string request = requestFor(service->Addr().ToString());
  // A request that connects and one that is refused first: the sanitizers' checks of a type
  // seen for the first time need a descriptor of their own, so both paths are walked before the
  // descriptors run out.
  for (const auto& [to, code] :
       {std::pair{service->Addr().ToString(), kReplySucceeded},
        std::pair{"127.0.0.1:" + std::to_string(refusing), kReplyConnectionRefused}}) {
    FarClientLoop first(bridge->Addr(), requestFor(to), limits.key.get());
    ASSERT_TRUE(WaitUntil([&] { return first.Received() >= kTunnelReplyLen; }, 5s));
    EXPECT_EQ(first.Got().substr(0, kTunnelReplyLen), Reply(code));
  }
  // Every socket a client needs is made before the descriptors run out.
  std::vector<std::unique_ptr<FarClientLoop>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<FarClientLoop>(bridge->Addr(), "", limits.key.get()));
  }
  const auto allAnswered = [&] {
    for (auto& c : clients) {
      if (c->Received() < kTunnelReplyLen) return false;
    }
    return true;
  };
  bool answered = false;
  std::chrono::steady_clock::duration took{};
  {
    NoDescriptorsLeft none;
    const auto t0 = Clock::now();
    for (auto& c : clients) c->Send(request);
    answered = WaitUntil(allAnswered, 5s);
    took = Clock::now() - t0;
  }
  ASSERT_TRUE(answered);
  EXPECT_LT(took, 2s);
  for (auto& c : clients) EXPECT_EQ(c->Got(), Reply(kReplyGeneralFailure));
  EXPECT_EQ(CountLines(log, "Dial target error: socket: Too many open files.*"), 1u) << log.Text();
  EXPECT_EQ(CountLines(log, "Connected to: .*"), 1u);

  FarClientLoop after(bridge->Addr(), request, limits.key.get());
  ASSERT_TRUE(WaitUntil([&] { return after.Received() >= kTunnelReplyLen; }, 5s));
  EXPECT_EQ(after.Got(), Reply(kReplySucceeded));
  EXPECT_EQ(CountLines(log, "Connected to: .*"), 2u);
}

// Gateways with another key, or none, and a stray from another address: one line for each
// address however many datagrams it sends, saying what to check.
TEST(BridgeTest, AuthenticationFailuresAreLoggedOnceAMinutePerAddress) {
  LogCapture log;
  std::unique_ptr<TcpListener> service;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  SessionLimits limits;
  limits.key = std::make_shared<const PacketKey>(TestKey(1));
  LoopGroup loops(2);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service->Addr().ToString(), 0, &bridge, limits),
            nullptr);
  const uint64_t before = SessionListener::ProcessDropped().unauthentic;
  const PacketKey other = TestKey(2);
  FarClientLoop plain(bridge->Addr(), "GET\n");
  FarClientLoop foreign(bridge->Addr(), "GET\n", &other);
  const std::string why = " fail authentication: another key, or a clock more than 2 min from ours";
  EXPECT_TRUE(
      WaitUntil([&] { return CountLines(log, "Datagrams from 127\\.0\\.0\\.1" + why) == 1; }, 2s));
  // Their retransmissions come meanwhile, each dropped and counted, none logged.
  EXPECT_TRUE(
      WaitUntil([&] { return SessionListener::ProcessDropped().unauthentic - before >= 4; }, 5s));

  UniqueFd stray(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddr second;
  ASSERT_TRUE(SockAddr::ParseNumeric("127.0.0.2:0", &second));
  ASSERT_EQ(::bind(stray.get(), second.Get(), second.Len()), 0);
  const std::vector<uint8_t> junk(60, 0x11);
  for (int i = 0; i < 3; ++i) {
    ::sendto(stray.get(), junk.data(), junk.size(), 0, bridge->Addr().Get(), bridge->Addr().Len());
  }
  EXPECT_TRUE(
      WaitUntil([&] { return CountLines(log, "Datagrams from 127\\.0\\.0\\.2" + why) == 1; }, 2s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountLines(log, "Datagrams from .*"), 2u) << log.Text();
  EXPECT_EQ(CountLines(log, "Accept session from: .*"), 0u);
}

// A gateway whose start carries a clock five minutes behind the bridge's hears so at once, in
// words, where it would otherwise have waited 21 s for a dead link; the bridge makes no session
// of it and says in its own log what to check.
TEST(BridgeTest, AStartFromAnotherTimeEndsTheGatewaysSessionNamingTheClock) {
  LogCapture log;
  std::unique_ptr<TcpListener> service;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  SessionLimits limits;
  limits.key = std::make_shared<const PacketKey>(TestKey(3));
  LoopGroup loops(2);
  std::unique_ptr<Bridge> bridge;
  ASSERT_EQ(Bridge::Listen(loops, "127.0.0.1:0", service->Addr().ToString(), 0, &bridge, limits),
            nullptr);
  const uint64_t staleBefore = SessionListener::ProcessDropped().stale;
  const auto t0 = Clock::now();
  FarClientLoop late(bridge->Addr(), "GET\n", limits.key.get(), -300'000);
  ASSERT_TRUE(WaitUntil([&] { return !late.Errors().empty(); }, 5s));
  EXPECT_LT(Clock::now() - t0, 5s);
  const std::vector<ErrorPtr> errors = late.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]->Text(),
            "the bridge's clock differs from ours by 300 s; keep both in sync (NTP)");
  EXPECT_TRUE(IsError(errors[0], errSessionExpired()));

  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountLines(log,
                          "Datagrams from 127\\.0\\.0\\.1 fail authentication: another key, "
                          "or a clock more than 2 min from ours") == 1;
      },
      2s));
  EXPECT_GE(SessionListener::ProcessDropped().stale - staleBefore, 1u);
  EXPECT_EQ(bridge->ActiveRelays(), 0u);
  EXPECT_EQ(CountLines(log, "Accept session from: .*"), 0u);
}

}  // namespace
}  // namespace vantrel::bridge
