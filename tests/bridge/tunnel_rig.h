// Tunnel mode in one process, for bridge tests: an exit bridge that may dial the given loopback
// ports, and a gateway through it, keyed, each on loops of their own.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/port_range.h"
#include "base/random.h"
#include "base/tcp.h"
#include "bridge/bridge.h"
#include "gateway/gateway.h"

namespace vantrel::bridge {

// A loopback port nothing listens on: a dial there is refused.
inline uint16_t RefusingPort() {
  std::unique_ptr<TcpListener> gone;
  EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &gone), nullptr);
  return gone->Addr().Port();
}

// A TCP service that runs `script` on each connection it accepts, one at a time, on a thread of
// its own; stops when destroyed.
class ScriptedService {
 public:
  explicit ScriptedService(std::function<void(int fd)> script) : script_(std::move(script)) {
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &listener_), nullptr);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_->Fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        UniqueFd c(::accept4(listener_->Fd(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c.Valid()) script_(c.get());
      }
    });
  }
  ~ScriptedService() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  std::function<void(int)> script_;
  std::unique_ptr<TcpListener> listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A SOCKS5 CONNECT through `proxy` to 127.0.0.1:port, with `early` sent in the same write as the
// request; the socket once the reply has come (invalid when none did), and the reply's code.
inline UniqueFd Connect(const SockAddr& proxy, uint16_t port, int* code, const std::string& early = "") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), proxy.Get(), proxy.Len()) != 0) return {};
  std::string req = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  req += early;
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return {};
  }
  char reply[12];
  size_t have = 0;
  while (have < 12) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    const ssize_t n = ::recv(fd.get(), reply + have, 12 - have, 0);
    if (n <= 0) return {};
    have += static_cast<size_t>(n);
  }
  *code = reply[3];
  return fd;
}

// Bytes that show where they sit in a stream.
inline std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

// `n` consecutive UDP ports on 127.0.0.1, bound now (the first in *first); empty when no such
// run was found free in a few tries.
inline std::vector<UniqueFd> BindUdpRange(size_t n, uint16_t* first) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    uint8_t r[2];
    FillRandom(r);
    const auto base = static_cast<uint16_t>(20000 + ((r[0] << 8 | r[1]) % 30000));
    std::vector<UniqueFd> fds;
    for (size_t i = 0; i < n; ++i) {
      UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      const SockAddr a = SockAddr::Loopback4(static_cast<uint16_t>(base + i));
      if (::bind(fd.get(), a.Get(), a.Len()) != 0) break;
      fds.push_back(std::move(fd));
    }
    if (fds.size() == n) {
      *first = base;
      return fds;
    }
  }
  return {};
}

struct TunnelRigOptions {
  std::vector<uint16_t> ports;  // on 127.0.0.1, which an exit refuses by default
  size_t bridgeLoops = 1;
  bool fastOpen = false;
  std::chrono::milliseconds replyTimeout = kTunnelReplyTimeout;
  // The address the gateway is to dial for the bridge at `bridge` (something in between);
  // null: the bridge itself.
  std::function<SockAddr(const SockAddr& bridge)> via = nullptr;
  size_t maxUdpFlows = kDefaultMaxUdpFlows;  // the exit's, per association
  // More than one: the bridge listens on a range of this many ports and the gateway's exit is
  // that range (through `via`, whose address starts a range as long), hopping every `hop`.
  size_t bridgePorts = 1;
  std::chrono::milliseconds hop{0};
};

struct TunnelRig {
  explicit TunnelRig(const TunnelRigOptions& o) : bridgeLoops(static_cast<int>(o.bridgeLoops)) {
    uint8_t raw[PacketKey::kLen] = {3, 1, 4};
    key = std::make_shared<const PacketKey>(raw);
    std::string allow = "127.0.0.1/32:";
    for (uint16_t p : o.ports) allow += std::to_string(p) + ",";
    allow.pop_back();
    auto policy = std::make_shared<ExitPolicy>();
    EXPECT_EQ(policy->Add(true, allow), nullptr);
    SessionLimits limits;
    limits.key = key;
    limits.exit = policy;
    limits.maxUdpFlows = o.maxUdpFlows;
    if (o.bridgePorts > 1) {
      // A free run found, then bound again by the bridge: another program may take a port in
      // between, so a few tries.
      ErrorPtr err;
      for (int attempt = 0; attempt < 5 && !bridge; ++attempt) {
        uint16_t first = 0;
        if (BindUdpRange(o.bridgePorts, &first).empty()) continue;
        const std::string range = "127.0.0.1:" + std::to_string(first) + "-" +
                                  std::to_string(first + o.bridgePorts - 1);
        err = Bridge::Listen(bridgeLoops, range, "", 0, &bridge, limits);
      }
      EXPECT_NE(bridge, nullptr) << (err ? err->Text() : "no free range");
    } else {
      EXPECT_EQ(Bridge::Listen(bridgeLoops, "127.0.0.1:0", "", 0, &bridge, limits), nullptr);
    }
    std::unique_ptr<TcpListener> l;
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    proxy = l->Addr();
    CarryOptions carry = DefaultCarry();
    carry.key = key;
    carry.exits = {{o.via ? o.via(bridge->Addr()) : bridge->Addr(), key, {}}};
    carry.fastOpen = o.fastOpen;
    if (o.bridgePorts > 1) {
      const SockAddr at = carry.exits.front().bridge;
      const uint16_t first = at.Port();
      carry.exits = {ViaExit{at, key,
                             PortRange{first, static_cast<uint16_t>(first + o.bridgePorts - 1)}}};
      carry.hop = o.hop;
    }
    carry.replyTimeout = o.replyTimeout;
    gateway = std::make_unique<Gateway>(loops, std::move(l), carry);
    gateway->Start();
  }
  ~TunnelRig() {
    gateway.reset();
    bridge.reset();
  }

  std::shared_ptr<const PacketKey> key;
  LoopGroup bridgeLoops, loops{1};
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Gateway> gateway;
  SockAddr proxy;
};

}  // namespace vantrel::bridge
