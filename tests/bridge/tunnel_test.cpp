// Tunnel mode in-process: a gateway with a bridge to go through (via) and an exit bridge, both
// keyed, and a plain SOCKS5 client. Each request's reply code is the one its outcome calls for,
// and a request that succeeds carries the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/fake_targets.h"
#include "bridge/tunnel_rig.h"
#include "gateway/fakes.h"
#include "gateway/gateway.h"
#include "support/tcp_conn.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;
using vantrel::testing::WaitUntil;

// A SOCKS5 request through the gateway at `proxy`: the reply's code (or -1 when none came), and
// with `send`, `expect` bytes of what the stream brought back (fewer when it ended first). Not
// read until the end: the gateway learns of the service's end only from its liveness rules.
struct Outcome {
  int code = -1;
  std::string got;
};
Outcome Request(const SockAddr& proxy, const std::vector<uint8_t>& address,
                const std::string& send = "", size_t expect = 0) {
  Outcome out;
  std::shared_ptr<TcpConn> c;
  if (DialTcp(proxy.ToString(), &c)) return out;
  const uint8_t greeting[] = {5, 1, 0};
  c->Write(greeting);
  uint8_t buf[4096];
  size_t have = 0;
  auto readExactly = [&](size_t n) {
    while (have < n) {
      IoResult r = c->Read(std::span(buf + have, n - have));
      if (r.err || r.n == 0) return false;
      have += r.n;
    }
    return true;
  };
  if (!readExactly(2)) return out;
  std::vector<uint8_t> req = {5, 1, 0};
  req.insert(req.end(), address.begin(), address.end());
  c->Write(req);
  have = 0;
  if (!readExactly(10)) return out;
  out.code = buf[1];
  if (out.code != 0 || send.empty()) return out;
  c->Write({reinterpret_cast<const uint8_t*>(send.data()), send.size()});
  while (out.got.size() < expect) {
    IoResult r = c->Read(std::span(buf).first(std::min(sizeof buf, expect - out.got.size())));
    if (r.err || r.n == 0) break;
    out.got.append(reinterpret_cast<char*>(buf), r.n);
  }
  return out;
}

std::vector<uint8_t> IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return {1, a, b, c, d, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
std::vector<uint8_t> Name(const std::string& name, uint16_t port) {
  std::vector<uint8_t> v = {3, static_cast<uint8_t>(name.size())};
  v.insert(v.end(), name.begin(), name.end());
  v.push_back(static_cast<uint8_t>(port >> 8));
  v.push_back(static_cast<uint8_t>(port));
  return v;
}
std::vector<uint8_t> IPv6(const char* text, uint16_t port) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  std::vector<uint8_t> v = {4};
  v.insert(v.end(), a.s6_addr, a.s6_addr + 16);
  v.push_back(static_cast<uint8_t>(port >> 8));
  v.push_back(static_cast<uint8_t>(port));
  return v;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    refusing_ = RefusingPort();
    rig_ = std::make_unique<TunnelRig>(
        TunnelRigOptions{.ports = {service_.Port(), refusing_}, .bridgeLoops = 2});
    proxy_ = rig_->proxy;
  }
  void TearDown() override { rig_.reset(); }

  AnswerThenClose service_{std::string(100000, 'a')};
  uint16_t refusing_ = 0;
  std::unique_ptr<TunnelRig> rig_;
  SockAddr proxy_;
};

TEST_F(TunnelTest, EachOutcomeGivesItsReplyCode) {
  LogCapture log;
  const uint16_t svc = service_.Port();
  struct Case {
    const char* name;
    std::vector<uint8_t> address;
    int code;
    std::string refusal = "";  // the bridge's log line for a destination its rules refuse
  } cases[] = {
      {"refused by the destination", IPv4(127, 0, 0, 1, refusing_), 5},
      {"loopback, another port", IPv4(127, 0, 0, 1, 22), 2},
      {"loopback, another address", IPv4(127, 0, 0, 2, svc), 2},
      {"private", IPv4(10, 1, 2, 3, 80), 2},
      {"private", IPv4(192, 168, 0, 1, 80), 2},
      {"link-local", IPv4(169, 254, 169, 254, 80), 2},
      {"shared address space", IPv4(100, 64, 0, 1, 80), 2,
       "Refused destination 100.64.0.1:80: dial tcp 100.64.0.1:80: 100.64.0.0/10 (shared "
       "address space) is denied by default"},
      {"broadcast", IPv4(255, 255, 255, 255, 80), 2},
      {"IPv6 loopback", IPv6("::1", svc), 2},
      {"NAT64 of loopback", IPv6("64:ff9b::7f00:1", 22), 2,
       "Refused destination [64:ff9b::7f00:1]:22: dial tcp [64:ff9b::7f00:1]:22: 64:ff9b::/96 "
       "carries 127.0.0.1: 127.0.0.0/8 (loopback) is denied by default"},
      {"6to4 of loopback", IPv6("2002:7f00:1::1", 22), 2},
      {"IPv4-compatible loopback", IPv6("::127.0.0.1", svc), 2},
      {"IPv6 multicast", IPv6("ff02::1", 80), 2},
      {"a name that resolves to loopback", Name("localhost", 22), 2},
      // Numeric forms the system's resolver reads as IPv4 addresses: what they resolve to counts.
      {"a decimal name for loopback", Name("2130706433", 22), 2,
       "Refused destination 2130706433:22: dial tcp 127.0.0.1:22: 127.0.0.0/8 (loopback) is "
       "denied by default"},
      {"a short name in shared address space", Name("100.64.1", 80), 2,
       "Refused destination 100.64.1:80: dial tcp 100.64.0.1:80: 100.64.0.0/10 (shared address "
       "space) is denied by default"},
      {"a decimal name for multicast", Name("3758096385", 80), 2,
       "Refused destination 3758096385:80: dial tcp 224.0.0.1:80: 224.0.0.0/4 (multicast) is "
       "denied by default"},
      {"a name that does not resolve", Name("no-such-host.invalid", 80), 4},
  };
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request(proxy_, c.address).code, c.code);
    refused += c.code == 2;
  }
  // Each refusal by the rules is logged with its reason at the bridge.
  const auto refusals = [&] {
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      if (line.starts_with("Refused destination ")) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_TRUE(WaitUntil([&] { return refusals().size() == refused; }, 2s));
  const std::vector<std::string> logged = refusals();
  for (const Case& c : cases) {
    if (!c.refusal.empty()) {
      EXPECT_NE(std::find(logged.begin(), logged.end(), c.refusal), logged.end()) << c.refusal;
    }
  }
}

TEST_F(TunnelTest, AnAllowedDestinationCarriesTheStream) {
  const Outcome by = Request(proxy_, Name("localhost", service_.Port()), "GET\n", 100000);
  EXPECT_EQ(by.code, 0);
  EXPECT_EQ(by.got, std::string(100000, 'a'));
}

// Reads from fd until its end or `limit`; what came, and whether the end was seen in time.
std::pair<std::string, bool> ReadToEnd(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 20};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return {got, true};
    if (n < 0) return {got + "<error " + std::to_string(errno) + ">", false};
    got.append(buf, static_cast<size_t>(n));
  }
  return {got, false};
}

// A NAT between the gateway and the bridge: what the gateway sends to Addr() goes on to `to`
// from one port of its own, and after Rebind from another, as a NAT that rebinds does; what comes
// back on either goes to the gateway.
class RebindingNat {
 public:
  explicit RebindingNat(const SockAddr& to) : to_(to) {
    for (UniqueFd* fd : {&front_, &backA_, &backB_}) {
      *fd = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      SockAddr any = SockAddr::Loopback4(0);
      EXPECT_EQ(::bind(fd->get(), any.Get(), any.Len()), 0);
    }
    *addr_.MutableLen() = sizeof(sockaddr_storage);
    ::getsockname(front_.get(), addr_.Get(), addr_.MutableLen());
    thread_ = std::thread([this] { Run(); });
  }
  ~RebindingNat() {
    stop_ = true;
    thread_.join();
  }
  const SockAddr& Addr() const { return addr_; }
  void Rebind() { rebound_ = true; }

 private:
  void Run() {
    uint8_t buf[2048];
    SockAddr gateway;
    while (!stop_) {
      pollfd p[3] = {
          {front_.get(), POLLIN, 0}, {backA_.get(), POLLIN, 0}, {backB_.get(), POLLIN, 0}};
      if (::poll(p, 3, 20) <= 0) continue;
      for (int i = 0; i < 3; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        SockAddr from;
        *from.MutableLen() = sizeof(sockaddr_storage);
        const ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, from.Get(), from.MutableLen());
        if (n <= 0) continue;
        if (i == 0) {
          gateway = from;
          const int out = rebound_ ? backB_.get() : backA_.get();
          ::sendto(out, buf, static_cast<size_t>(n), 0, to_.Get(), to_.Len());
        } else if (gateway.Len() > 0) {
          ::sendto(front_.get(), buf, static_cast<size_t>(n), 0, gateway.Get(), gateway.Len());
        }
      }
    }
  }

  SockAddr to_, addr_;
  UniqueFd front_, backA_, backB_;
  std::atomic<bool> rebound_{false}, stop_{false};
  std::thread thread_;
};

// A close crosses at once each way, in order behind the bytes before it: a server that speaks
// first and closes reaches the client whole with its end; a client's half-close reaches the
// service, whose answer and end still reach the client. Every connection is a stream of the
// gateway's one association.
TEST(TunnelStreamTest, ClosesCrossAtOnceAndEveryConnectionIsAStreamOfOneAssociation) {
  LogCapture log;
  ScriptedService banner([](int fd) {
    const std::string hello = "220 ready\r\n" + std::string(50000, 'b');
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
  });
  std::atomic<int64_t> sawEndMs{-1};
  ScriptedService halfClose([&](int fd) {
    const auto t0 = Clock::now();
    const auto [got, ended] = ReadToEnd(fd, 10s);
    if (ended) {
      sawEndMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    const std::string answer = "read " + std::to_string(got.size());
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  TunnelRig rig({.ports = {banner.Port(), halfClose.Port()}});
  {
    int code = -1;
    UniqueFd c = Connect(rig.proxy, banner.Port(), &code);
    ASSERT_TRUE(c.Valid());
    EXPECT_EQ(code, 0);
    const auto t0 = Clock::now();
    const auto [got, ended] = ReadToEnd(c.get(), 10s);
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(got, "220 ready\r\n" + std::string(50000, 'b'));
  }
  {
    int code = -1;
    UniqueFd c = Connect(rig.proxy, halfClose.Port(), &code, "hello");
    ASSERT_TRUE(c.Valid());
    EXPECT_EQ(code, 0);
    ::send(c.get(), " world", 6, MSG_NOSIGNAL);
    ::shutdown(c.get(), SHUT_WR);
    const auto [got, ended] = ReadToEnd(c.get(), 10s);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got, "read 11");
    EXPECT_TRUE(WaitUntil([&] { return sawEndMs >= 0; }, 5s));
    EXPECT_LT(sawEndMs.load(), 2000);
  }
  EXPECT_EQ(log.Count("Accept session from: .*"), 1u) << log.Text();
}

// With fast open the client is answered before the exit has dialed and its first bytes go with
// the request; a destination the exit cannot reach then resets the client's connection, and the
// gateway says why in the usual line.
TEST(TunnelFastOpenTest, AnsweredAtOnceAndARefusalResetsTheConnection) {
  LogCapture log;
  ScriptedService echo([](int fd) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  });
  const uint16_t refusing = RefusingPort();
  TunnelRig rig({.ports = {echo.Port(), refusing}, .fastOpen = true});
  const SockAddr proxy = rig.proxy;
  int code = -1;
  UniqueFd ok = Connect(proxy, echo.Port(), &code, "ping");
  ASSERT_TRUE(ok.Valid());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadToEnd(ok.get(), 5s), (std::pair<std::string, bool>{"ping", true}));

  UniqueFd refused = Connect(proxy, refusing, &code, "ping");
  ASSERT_TRUE(refused.Valid());
  EXPECT_EQ(code, 0) << "answered before the exit dialed";
  const auto [got, ended] = ReadToEnd(refused.get(), 5s);
  EXPECT_FALSE(ended) << "a refusal is a reset, not an end";
  EXPECT_EQ(got, "<error " + std::to_string(ECONNRESET) + ">");
  const std::string line = "Connection error:  127.0.0.1:" + std::to_string(refusing) +
                           ": connection refused \\(the bridge's answer\\)";
  EXPECT_TRUE(WaitUntil([&] { return log.Count(line) == 1; }, 2s)) << log.Text();
}

// The gateway's NAT rebinds in the middle of a download: the exit moves the association to the
// new address at its first datagram from there, and the download completes intact.
TEST(TunnelRoamingTest, ADownloadSurvivesTheGatewaysAddressChanging) {
  LogCapture log;
  const std::string body = Pattern(3 << 20);
  ScriptedService download([&](int fd) {
    size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  std::unique_ptr<RebindingNat> nat;  // made with the rig's bridge, gone after the rig
  TunnelRig rig({.ports = {download.Port()}, .via = [&nat](const SockAddr& bridge) {
                   nat = std::make_unique<RebindingNat>(bridge);
                   return nat->Addr();
                 }});
  int code = -1;
  UniqueFd c = Connect(rig.proxy, download.Port(), &code);
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(code, 0);
  std::string got;
  char buf[65536];
  const auto until = Clock::now() + 30s;
  while (Clock::now() < until) {
    pollfd p{c.get(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.size() > (1u << 20)) nat->Rebind();
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
  EXPECT_EQ(log.Count("Association from 127\\.0\\.0\\.1:[0-9]+ moved to 127\\.0\\.0\\.1:[0-9]+"),
            1u)
      << log.Text();
}

// The bridge's reply and the reply deadline in one turn of the gateway's loop: the loop hands
// the reply over first, which starts the relay; the deadline behind it in the same turn finds
// nothing left to do. Both loops are held so that the turn has both.
TEST(TunnelReplyTest, AReplyInTheTurnOfTheDeadlineStartsTheRelay) {
  std::unique_ptr<TcpListener> service;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &service), nullptr);
  const uint16_t port = service->Addr().Port();
  constexpr auto kReplyTimeout = 300ms;
  TunnelRig rig({.ports = {port}, .replyTimeout = kReplyTimeout});
  // The association is up first (a refusal is enough), so the request below is one datagram.
  ASSERT_EQ(Request(rig.proxy, IPv4(127, 0, 0, 1, RefusingPort())).code, 2);

  std::promise<void> bridgeGo, gatewayGo;
  std::shared_future<void> bridgeHeld = bridgeGo.get_future().share();
  std::shared_future<void> gatewayHeld = gatewayGo.get_future().share();
  rig.bridgeLoops.at(0).QueueInLoop([bridgeHeld] { bridgeHeld.wait(); });
  std::shared_ptr<TcpConn> c;
  ASSERT_EQ(DialTcp(rig.proxy.ToString(), &c), nullptr);
  std::vector<uint8_t> req = {5, 1, 0, 5, 1, 0};
  const std::vector<uint8_t> to = IPv4(127, 0, 0, 1, port);
  req.insert(req.end(), to.begin(), to.end());
  c->Write(req);
  const auto sent = Clock::now();
  std::this_thread::sleep_for(100ms);  // the gateway has sent the request to the held bridge
  rig.loops.at(0).QueueInLoop([gatewayHeld] { gatewayHeld.wait(); });
  bridgeGo.set_value();
  std::shared_ptr<TcpConn> far;
  ASSERT_EQ(AcceptTcp(*service, &far), nullptr);
  std::this_thread::sleep_until(sent + kReplyTimeout + 100ms);  // replied; the deadline passed
  gatewayGo.set_value();

  uint8_t buf[12];
  size_t have = 0;
  while (have < sizeof buf) {
    IoResult r = c->Read(std::span(buf).subspan(have));
    ASSERT_TRUE(!r.err && r.n > 0) << "no reply";
    have += r.n;
  }
  EXPECT_EQ(buf[2 + 1], 0) << "the reply's code";
  const std::string ping = "ping";
  c->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
  IoResult r = far->Read(std::span(buf).first(4));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "ping");
}

// A bridge that never answers says what to check; one that acknowledged the request but sent no
// reply in time is there, and slow. The reply timeout is shortened for the test.
TEST(TunnelSilenceTest, TheLineSaysWhatToCheck) {
  uint8_t raw[PacketKey::kLen] = {7, 7, 7};
  const auto key = std::make_shared<const PacketKey>(raw);
  // Deaf: a bound socket nobody reads.
  UniqueFd deaf(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SockAddr deafAddr = SockAddr::Loopback4(0);
  ASSERT_EQ(::bind(deaf.get(), deafAddr.Get(), deafAddr.Len()), 0);
  *deafAddr.MutableLen() = sizeof(sockaddr_storage);
  ::getsockname(deaf.get(), deafAddr.Get(), deafAddr.MutableLen());
  // Slow: an exit whose dial of the destination hangs (its own limit is 10 s).
  SilentTarget silent;
  auto policy = std::make_shared<ExitPolicy>();
  ASSERT_EQ(policy->Add(true, "127.0.0.1/32:" + std::to_string(silent.Port())), nullptr);
  SessionLimits limits;
  limits.key = key;
  limits.exit = policy;
  LoopGroup bridgeLoops(1);
  std::unique_ptr<Bridge> slow;
  ASSERT_EQ(Bridge::Listen(bridgeLoops, "127.0.0.1:0", "", 0, &slow, limits), nullptr);

  struct Case {
    const char* name;
    SockAddr via;
    std::string line;
  } cases[] = {
      {"never heard", deafAddr,
       "no reply from the bridge at " + deafAddr.ToString() +
           ": check the key, both clocks (NTP) and that UDP port " +
           std::to_string(deafAddr.Port()) + " is reachable"},
      {"heard, no reply", slow->Addr(),
       "the bridge at " + slow->Addr().ToString() + " did not answer the request in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LoopGroup loops(1);
    std::unique_ptr<TcpListener> l;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    const SockAddr proxy = l->Addr();
    CarryOptions carry = DefaultCarry();
    carry.key = key;
    carry.exits = {{c.via, key, {}}};
    carry.replyTimeout = 600ms;
    auto gateway = std::make_unique<Gateway>(loops, std::move(l), carry);
    gateway->Start();
    EXPECT_EQ(Request(proxy, IPv4(127, 0, 0, 1, silent.Port())).code, 1);
    gateway.reset();
    // The stream's reset ends the slow exit's dial, which it logs: done before the capture ends.
    EXPECT_TRUE(WaitUntil([&] { return slow->ActiveRelays() == 0; }, 5s));
    const std::string want =
        "Connection error:  127.0.0.1:" + std::to_string(silent.Port()) + ": " + c.line;
    size_t said = 0;
    for (const std::string& line : log.Lines()) said += line == want;
    EXPECT_EQ(said, 1u) << log.Text();
  }
}

// A keyed bridge whose clock is `aheadMs` ahead of ours, as far as a gateway can tell: it answers
// every session start with its clock, as a bridge does a start it finds stale.
class BridgeFromAnotherTime {
 public:
  BridgeFromAnotherTime(const PacketKey& key, int64_t aheadMs)
      : gate_(key), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    SockAddr any = SockAddr::Loopback4(0);
    EXPECT_EQ(::bind(fd_.get(), any.Get(), any.Len()), 0);
    *addr_.MutableLen() = sizeof(sockaddr_storage);
    ::getsockname(fd_.get(), addr_.Get(), addr_.MutableLen());
    thread_ = std::thread([this, aheadMs] {
      uint8_t buf[2048];
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        SockAddr from;
        *from.MutableLen() = sizeof(sockaddr_storage);
        const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, from.Get(), from.MutableLen());
        std::span<const uint8_t> plain;
        std::optional<PacketAead> start;
        if (n <= 0 || gate_.Accept({buf, size_t(n)}, &plain, &start) != OpenStatus::kOk) continue;
        uint8_t answer[kAeadClockAnswerLen];
        const uint64_t clock = static_cast<uint64_t>(static_cast<int64_t>(WallClockMs()) + aheadMs);
        const size_t len = gate_.SealClockAnswer(start->SessionId(), clock, answer);
        ::sendto(fd_.get(), answer, len, 0, from.Get(), from.Len());
      }
    });
  }
  ~BridgeFromAnotherTime() {
    stop_ = true;
    thread_.join();
  }
  const SockAddr& Addr() const { return addr_; }

 private:
  AeadAcceptor gate_;
  UniqueFd fd_;
  SockAddr addr_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Tunnel mode: the request fails at once with general failure, and the one line says what to fix
// instead of "no reply" after 20 s.
TEST(TunnelClockTest, ABridgeFromAnotherTimeFailsTheRequestNamingTheClock) {
  LogCapture log;
  uint8_t raw[PacketKey::kLen] = {4, 5, 6};
  const auto key = std::make_shared<const PacketKey>(raw);
  BridgeFromAnotherTime far(*key, 300'000);
  LoopGroup loops(1);
  std::unique_ptr<TcpListener> l;
  ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
  const SockAddr proxy = l->Addr();
  CarryOptions carry = DefaultCarry();
  carry.key = key;
  carry.exits = {{far.Addr(), key, {}}};
  auto gateway = std::make_unique<Gateway>(loops, std::move(l), carry);
  gateway->Start();
  const auto t0 = Clock::now();
  EXPECT_EQ(Request(proxy, IPv4(127, 0, 0, 1, 80)).code, 1);
  EXPECT_LT(Clock::now() - t0, 5s);
  gateway.reset();
  size_t said = 0;
  for (const std::string& line : log.Lines()) {
    said += line ==
            "Connection error:  127.0.0.1:80: the bridge's clock differs from ours by 300 s; keep "
            "both in sync (NTP)";
  }
  EXPECT_EQ(said, 1u) << log.Text();
}

}  // namespace
}  // namespace vantrel::bridge
