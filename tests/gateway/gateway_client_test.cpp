// SOCKS5 clients of the gateway on real sockets: what a client gets back, what is logged, what
// reaches the far side and in which order, and that every way a client ends (a relay, a failed
// dial, silence, leaving mid-request, the gateway going away) closes its connection and gives its
// descriptors back; then many clients at once through a Gateway on two loops. The parser's own
// cases live in negotiation_parser_test.cpp.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/resolver.h"
#include "base/tcp.h"
#include "kcp/kcp.h"
#include "session/tuning.h"
#include "session/listener.h"
#include "gateway/client.h"
#include "gateway/fakes.h"
#include "gateway/gateway.h"
#include "support/loop_fixture.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kGreet = "\x05\x01\x00"s;
const std::string kReq127 = "\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s;  // 127.0.0.1:80
const std::string kMethodReply = "\x05\x00"s;
const std::string kSuccessReply = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;
const std::string kOk = kMethodReply + kSuccessReply;
const std::string kUDPClosed = "UDP connection closed";
const std::string kTCPClosed = "TCP connection closed";

// A CONNECT request for an IPv4 address.
std::string Request(const SockAddr& to) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(to.Get());
  std::string r = "\x05\x01\x00\x01"s;
  r.append(reinterpret_cast<const char*>(&in->sin_addr), 4);
  r.append(reinterpret_cast<const char*>(&in->sin_port), 2);
  return r;
}

// A CONNECT request for a host name.
std::string Request(const std::string& host, uint16_t port) {
  return "\x05\x01\x00\x03"s + char(host.size()) + host + char(port >> 8) + char(port & 0xff);
}

std::string RandomString(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

int OpenFdCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n - 1;  // the directory stream's own descriptor
}

// The test's end of a client connection: blocking, every send and receive bounded, so that a
// gateway that stops answering fails the test instead of hanging it.
void BoundIo(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

UniqueFd Connect(const SockAddr& to) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), to.Get(), to.Len()) != 0) return UniqueFd();
  BoundIo(fd.get());
  return fd;
}

// A connected pair on loopback: the test's end, and the gateway's (non-blocking).
void TcpPair(UniqueFd* mine, UniqueFd* gateways) {
  std::unique_ptr<TcpListener> l;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
  *mine = Connect(l->Addr());
  ASSERT_TRUE(mine->Valid());
  gateways->reset(::accept4(l->Fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  ASSERT_TRUE(gateways->Valid());
}

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Up to n bytes: fewer when the stream ends, fails or stays silent past the socket's bound.
std::string ReadExactly(int fd, size_t n) {
  std::string got(n, '\0');
  size_t off = 0;
  while (off < n) {
    ssize_t r = ::recv(fd, got.data() + off, n - off, 0);
    if (r <= 0) break;
    off += size_t(r);
  }
  got.resize(off);
  return got;
}

// Everything until the end of the stream; *ended is false when it did not end (silence past the
// socket's bound, or a failure).
std::string ReadToEnd(int fd, bool* ended) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      *ended = r == 0;
      return got;
    }
    got.append(buf, size_t(r));
  }
}

// A far-side session: keeps what it receives, or echoes it, and sends what it is given as fast as
// its window allows.
class Peer final : public SessionHandler {
 public:
  Peer(std::unique_ptr<Session> s, bool echo) : s_(std::move(s)), echo_(echo) {
    ApplyRelayTuning(*s_, RelayTuning{});
    s_->SetHandler(this);
  }
  void Send(std::string_view bytes) {
    out_.append(bytes);
    Pump();
  }
  void OnReadable() override {
    char buf[16384];
    while (size_t n = s_->Read({reinterpret_cast<uint8_t*>(buf), sizeof buf})) {
      if (echo_) {
        Send({buf, n});
      } else {
        got.append(buf, n);
      }
    }
  }
  void OnWritable() override { Pump(); }
  void OnSessionError(const ErrorPtr&) override {}
  Session& GetSession() { return *s_; }

  std::string got;

 private:
  void Pump() {
    while (off_ < out_.size() && s_->Writable()) {
      size_t n = std::min<size_t>(out_.size() - off_, 16384);
      s_->Write({reinterpret_cast<const uint8_t*>(out_.data() + off_), n});
      off_ += n;
    }
  }
  std::unique_ptr<Session> s_;
  const bool echo_;
  std::string out_;
  size_t off_ = 0;
};

// The far side of the tunnels: a session listener on 127.0.0.1, on a loop of its own.
class FarSide {
 public:
  explicit FarSide(bool echo) {
    lt_.Run([&] {
      EXPECT_EQ(SessionListener::Listen(lt_.Loop(), "127.0.0.1:0", &listener_), nullptr);
      addr_ = listener_->Addr();
      listener_->SetAcceptor([this, echo](std::unique_ptr<Session> s) {
        peers_.push_back(std::make_unique<Peer>(std::move(s), echo));
      });
    });
  }
  ~FarSide() {
    lt_.Run([&] {
      peers_.clear();
      listener_.reset();
    });
  }
  const SockAddr& Addr() const { return addr_; }
  // What the first session has received.
  std::string Received() {
    std::string got;
    lt_.Run([&] { got = peers_.empty() ? "" : peers_[0]->got; });
    return got;
  }
  void Send(const std::string& bytes) {
    lt_.Run([&] {
      ASSERT_FALSE(peers_.empty());
      peers_[0]->Send(bytes);
    });
  }
  // The receive window the first session's peer advertises.
  uint32_t RemoteWindow() {
    uint32_t wnd = 0;
    lt_.Run([&] { wnd = peers_.empty() ? 0 : peers_[0]->GetSession().Core().kcp().rmt_wnd; });
    return wnd;
  }

 private:
  LoopThread lt_;
  std::unique_ptr<SessionListener> listener_;  // loop only
  std::vector<std::unique_ptr<Peer>> peers_;   // loop only
  SockAddr addr_;
};

// One Client on a loop, straight on an accepted socket, as the gateway makes it.
class ClientTest : public ::testing::Test {
 protected:
  void StartClient(UniqueFd gatewaysEnd, std::chrono::milliseconds timeout) {
    lt_.Run([&] {
      client_ = std::make_shared<Client>(
          lt_.Loop(), std::move(gatewaysEnd), &resolver_,
          [this](Client*) {
            client_.reset();
            ended_ = true;
          },
          timeout);
      client_->Start();
    });
  }
  void StartClient(std::chrono::milliseconds timeout) {
    UniqueFd gatewaysEnd;
    TcpPair(&peer_, &gatewaysEnd);
    StartClient(std::move(gatewaysEnd), timeout);
  }
  bool WaitEnded() {
    return WaitUntil([&] { return ended_.load(); });
  }
  void TearDown() override {
    lt_.Run([&] {
      if (client_) client_->Stop();
    });
    WaitEnded();
    lt_.Run([&] { client_.reset(); });
  }

  LogCapture log_;
  LoopThread lt_;
  Resolver resolver_{1};  // after the loop: its answers go to a live loop
  UniqueFd peer_;
  std::shared_ptr<Client> client_;  // loop only
  std::atomic<bool> ended_{false};
};

// What the client does once its bytes are sent.
enum class Then { kHalfClose, kSilence, kReset };

struct Case {
  const char* name;
  std::string input;
  Then then;
  std::string reply;  // everything the client receives
  std::vector<std::string> log;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr auto kShortTimeout = 300ms;

const Case kCases[] = {
    // 127.0.0.1:80 over UDP: nothing listens, and nothing is sent since the client sends no data.
    {"Connects",
     kGreet + kReq127,
     Then::kHalfClose,
     kOk,
     {"Connected to: 127.0.0.1:80 (UDP)", kUDPClosed, kTCPClosed}},
    // An empty label fails inside the resolver, without asking any name server.
    {"DialFails",
     kGreet + Request("bad..name", 80),
     Then::kHalfClose,
     kMethodReply,
     {"Connection error:  Dial dst: lookup bad..name: no such host"}},
    {"SilentFromTheStart", "", Then::kSilence, "", {"Auth error: Reading header error: timeout"}},
    {"SilentMidRequest",
     kGreet + "\x05\x01\x00\x01\x7f"s,
     Then::kSilence,
     kMethodReply,
     {"Connection error:  Invalid IPv4: timeout"}},
    {"HalfClosedMidRequest",
     kGreet + "\x05\x01\x00"s,
     Then::kHalfClose,
     kMethodReply,
     {"Connection error:  Read header: unexpected EOF"}},
    {"ResetMidGreeting",
     "\x05"s,
     Then::kReset,
     "",
     {"Auth error: Reading header error: read: Connection reset by peer"}},
    {"ResetMidRequest",
     kGreet + "\x05\x01"s,
     Then::kReset,
     kMethodReply,
     {"Connection error:  Read header: read: Connection reset by peer"}},
};

class ClientEndTest : public ClientTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ClientEndTest, OneLineAndTheConnectionClosed) {
  const Case& c = GetParam();
  const int fdsBefore = OpenFdCount();
  const auto t0 = Clock::now();
  StartClient(kShortTimeout);
  ASSERT_TRUE(SendAll(peer_.get(), c.input));
  switch (c.then) {
    case Then::kHalfClose:
      ::shutdown(peer_.get(), SHUT_WR);
      [[fallthrough]];
    case Then::kSilence: {
      bool ended = false;
      EXPECT_EQ(ReadToEnd(peer_.get(), &ended), c.reply);
      EXPECT_TRUE(ended) << "the gateway did not close the connection";
      break;
    }
    case Then::kReset: {
      // Only once the answer is in, so that the reset cannot hit the gateway's write instead.
      EXPECT_EQ(ReadExactly(peer_.get(), c.reply.size()), c.reply);
      linger lg{1, 0};
      ::setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      peer_.reset();
      break;
    }
  }
  ASSERT_TRUE(WaitEnded());
  if (c.then == Then::kSilence) {
    EXPECT_GE(Clock::now() - t0, kShortTimeout) << "closed before its time was up";
  }
  EXPECT_EQ(log_.Lines(), c.log);
  peer_.reset();
  EXPECT_EQ(OpenFdCount(), fdsBefore) << "a descriptor of the client or its session is left";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientEndTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes sent right behind the request, more than one read of the negotiation takes, are the
// first the far side gets, ahead of what the client sends after the reply.
TEST_F(ClientTest, BytesSentBehindTheRequestReachTheFarSideFirstAndIntact) {
  FarSide far(/*echo=*/false);
  StartClient(kNegotiationTimeout);
  const std::string early = RandomString(100 * 1024, 1), later = RandomString(50 * 1024, 2);
  ASSERT_TRUE(SendAll(peer_.get(), kGreet + Request(far.Addr()) + early));
  EXPECT_EQ(ReadExactly(peer_.get(), kOk.size()), kOk);
  ASSERT_TRUE(SendAll(peer_.get(), later));
  WaitUntil([&] { return far.Received().size() >= early.size() + later.size(); }, 10s);
  const std::string got = far.Received();
  EXPECT_EQ(got.size(), early.size() + later.size());
  EXPECT_TRUE(got == early + later) << "the far side got the client's bytes altered or reordered";
  // Nothing waits in the gateway's receive queue, so it advertises its whole window.
  EXPECT_EQ(far.RemoteWindow(), 2048u) << "the gateway's session is not tuned like a relay's";

  const std::string down = RandomString(64 * 1024, 3);
  far.Send(down);
  EXPECT_TRUE(ReadExactly(peer_.get(), down.size()) == down);

  ::shutdown(peer_.get(), SHUT_WR);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Connected to: " + far.Addr().ToString() + " (UDP)",
                              kUDPClosed,
                              kTCPClosed,
                          }));
}

// The negotiation's deadline bounds the client's bytes, not the lookup of its target: a request
// that was complete in time is neither cut off nor dialed twice while its name is resolved.
// Here the deadline has passed by the time the request is read; a slow name server does the same.
TEST_F(ClientTest, DeadlinePassingDuringTheLookupCutsNothingOff) {
  FarSide far(/*echo=*/true);
  UniqueFd gatewaysEnd;
  TcpPair(&peer_, &gatewaysEnd);
  const std::string target = "localhost:" + std::to_string(far.Addr().Port());
  ASSERT_TRUE(SendAll(peer_.get(), kGreet + Request("localhost", far.Addr().Port()) + "ping"));
  pollfd p{gatewaysEnd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  StartClient(std::move(gatewaysEnd), 0ms);

  EXPECT_EQ(ReadExactly(peer_.get(), kOk.size() + 4), kOk + "ping");
  ::shutdown(peer_.get(), SHUT_WR);
  bool ended = false;
  EXPECT_EQ(ReadToEnd(peer_.get(), &ended), "");
  EXPECT_TRUE(ended);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"Connected to: " + target + " (UDP)",
                                                    kUDPClosed, kTCPClosed}));
}

// A client that resets right behind its request is gone by the time the success reply goes out:
// the dialed session is closed again and nothing of the client is left. While a name is looked
// up the client's socket goes unread; its reset is first seen by the reply's write.
struct GoneCase {
  const char* name;
  std::string request;
  std::string target;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ClientGoneTest : public ClientTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ClientGoneTest, BeforeTheSuccessReplyItsSessionIsClosed) {
  const GoneCase& c = GetParam();
  const int fdsBefore = OpenFdCount();
  StartClient(kNegotiationTimeout);
  ASSERT_TRUE(SendAll(peer_.get(), kGreet));
  ASSERT_EQ(ReadExactly(peer_.get(), kMethodReply.size()), kMethodReply);
  // The loop is held while the request and the reset arrive, so that it reads both at once: the
  // request's bytes first, the reset when it answers.
  std::latch held(1), release(1);
  lt_.Loop()->QueueInLoop([&] {
    held.count_down();
    release.wait();
  });
  held.wait();
  EXPECT_TRUE(SendAll(peer_.get(), c.request));
  linger lg{1, 0};
  ::setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  peer_.reset();
  release.count_down();

  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Connected to: " + c.target + " (UDP)",
                              "Connection error:  Write rsp: write: Connection reset by peer",
                          }));
  EXPECT_EQ(OpenFdCount(), fdsBefore) << "the session's socket or the client's is left";
}

INSTANTIATE_TEST_SUITE_P(Targets, ClientGoneTest,
                         ::testing::Values(GoneCase{"Address", kReq127, "127.0.0.1:80"},
                                           GoneCase{"Name", Request("localhost", 80),
                                                    "localhost:80"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The Gateway: accepting on loop 0, clients spread over two loops.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<TcpListener> l;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    addr_ = l->Addr();
    gateway_ = std::make_unique<Gateway>(loops_, std::move(l));
    gateway_->Start();
  }

  static std::string AcceptLine(int fd) {
    SockAddr local;
    *local.MutableLen() = sizeof(sockaddr_storage);
    ::getsockname(fd, local.Get(), local.MutableLen());
    return "Accept connection from: " + local.ToString();
  }

  LogCapture log_;
  LoopGroup loops_{2};
  SockAddr addr_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(GatewayTest, ManyClientsAtOnceEachGetTheirOwnBytesAndEveryRelayEnds) {
  FarSide far(/*echo=*/true);
  const int fdsBefore = OpenFdCount();
  constexpr int kClients = 40;
  // Only clients give the second loop anything to do, so its turns tell whether any came to it:
  // a gateway that served everything on the accepting loop would pass every other check.
  auto secondLoopTurns = [&] {
    uint64_t n = 0;
    loops_.at(1).RunInLoopAndWait([&] { n = loops_.at(1).Iterations(); });
    return n;
  };
  const uint64_t turnsBefore = secondLoopTurns();
  std::vector<std::string> failures(kClients);
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        const std::string data = RandomString(16 * 1024, 100 + unsigned(i));
        UniqueFd c = Connect(addr_);
        if (!c.Valid() || !SendAll(c.get(), kGreet + Request(far.Addr()) + data)) {
          failures[size_t(i)] = "could not send";
          return;
        }
        if (ReadExactly(c.get(), kOk.size() + data.size()) != kOk + data) {
          failures[size_t(i)] = "wrong answer";
          return;
        }
        ::shutdown(c.get(), SHUT_WR);
        bool ended = false;
        if (!ReadToEnd(c.get(), &ended).empty() || !ended) failures[size_t(i)] = "not closed";
      });
    }
    for (std::thread& t : clients) t.join();
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[size_t(i)], "") << "client " << i;
  // Measuring costs a turn or two; serving even one client costs more.
  EXPECT_GT(secondLoopTurns() - turnsBefore, 4u) << "no client went to loop 1";
  EXPECT_TRUE(WaitUntil([&] { return gateway_->Clients() == 0; }));

  const std::vector<std::string> lines = log_.Lines();
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("Accept connection from: 127.0.0.1:"), kClients);
  EXPECT_EQ(count("Connected to: " + far.Addr().ToString() + " (UDP)"), kClients);
  EXPECT_EQ(count(kUDPClosed), kClients);
  EXPECT_EQ(count(kTCPClosed), kClients);
  EXPECT_EQ(lines.size(), size_t(4 * kClients)) << log_.Text();
  EXPECT_EQ(OpenFdCount(), fdsBefore) << "descriptors of ended clients are left";
}

TEST_F(GatewayTest, DestroyingItEndsEveryClientAndRelay) {
  FarSide far(/*echo=*/true);
  UniqueFd negotiating = Connect(addr_);
  ASSERT_TRUE(negotiating.Valid());
  ASSERT_TRUE(SendAll(negotiating.get(), kGreet));
  EXPECT_EQ(ReadExactly(negotiating.get(), kMethodReply.size()), kMethodReply);
  UniqueFd relaying = Connect(addr_);
  ASSERT_TRUE(relaying.Valid());
  ASSERT_TRUE(SendAll(relaying.get(), kGreet + Request(far.Addr()) + "ping"));
  EXPECT_EQ(ReadExactly(relaying.get(), kOk.size() + 4), kOk + "ping");
  EXPECT_EQ(gateway_->Clients(), 2u);

  const auto t0 = Clock::now();
  gateway_.reset();
  EXPECT_LT(Clock::now() - t0, 2s);
  for (int fd : {negotiating.get(), relaying.get()}) {
    bool ended = false;
    EXPECT_EQ(ReadToEnd(fd, &ended), "");
    EXPECT_TRUE(ended) << "a client's connection outlived the gateway";
  }
  // A client still negotiating goes without a line of its own.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{AcceptLine(negotiating.get()), AcceptLine(relaying.get()),
                                      "Connected to: " + far.Addr().ToString() + " (UDP)",
                                      kUDPClosed, kTCPClosed}));
}

}  // namespace
}  // namespace vantrel::testing
