// Tunnel mode in-process: a gateway with a bridge to go through (via) and an exit bridge, both
// keyed, and a plain SOCKS5 client. Each request's reply code is the one its outcome calls for,
// and a request that succeeds carries the stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/tcp_conn.h"
#include "bridge/bridge.h"
#include "bridge/fake_targets.h"
#include "socks5/fakes.h"
#include "socks5/gateway.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;
using vantrel::testing::WaitUntil;

uint16_t RefusingPort() {
  std::unique_ptr<TcpListener> gone;
  EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &gone), nullptr);
  return gone->Addr().port();
}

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
    uint8_t raw[PacketKey::kLen] = {9, 8, 7};
    key_ = std::make_shared<const PacketKey>(raw);
    refusing_ = RefusingPort();
    auto policy = std::make_shared<ExitPolicy>();
    // The service and the refusing port are on loopback, which an exit refuses by default.
    ASSERT_EQ(policy->Add(true, "127.0.0.1/32:" + std::to_string(service_.Port()) + "," +
                                    std::to_string(refusing_)),
              nullptr);
    SessionLimits limits;
    limits.key = key_;
    limits.exit = policy;
    ASSERT_EQ(Bridge::Listen(bridgeLoops_, "127.0.0.1:0", "", 0, &bridge_, limits), nullptr);
    std::unique_ptr<TcpListener> l;
    ASSERT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    proxy_ = l->Addr();
    CarryOptions carry = DefaultCarry();
    carry.key = key_;
    carry.via = bridge_->Addr();
    gateway_ = std::make_unique<Gateway>(gatewayLoops_, std::move(l), carry);
    gateway_->Start();
  }
  void TearDown() override {
    gateway_.reset();
    bridge_.reset();
  }

  std::shared_ptr<const PacketKey> key_;
  AnswerThenClose service_{std::string(100000, 'a')};
  uint16_t refusing_ = 0;
  LoopGroup bridgeLoops_{2}, gatewayLoops_{1};
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Gateway> gateway_;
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

}  // namespace
}  // namespace vantrel::bridge
