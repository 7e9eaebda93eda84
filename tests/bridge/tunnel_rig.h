// Tunnel mode in one process, for bridge tests: an exit bridge that may dial the given loopback
// ports, and a gateway through it, keyed, each on loops of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

struct TunnelRigOptions {
  std::vector<uint16_t> ports;  // on 127.0.0.1, which an exit refuses by default
  size_t bridgeLoops = 1;
  bool fastOpen = false;
  std::chrono::milliseconds replyTimeout = kTunnelReplyTimeout;
  // The address the gateway is to dial for the bridge at `bridge` (something in between);
  // null: the bridge itself.
  std::function<SockAddr(const SockAddr& bridge)> via = nullptr;
  size_t maxUdpFlows = kDefaultMaxUdpFlows;  // the exit's, per association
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
    EXPECT_EQ(Bridge::Listen(bridgeLoops, "127.0.0.1:0", "", 0, &bridge, limits), nullptr);
    std::unique_ptr<TcpListener> l;
    EXPECT_EQ(TcpListener::Listen(SockAddr::Loopback4(0), &l), nullptr);
    proxy = l->Addr();
    CarryOptions carry = DefaultCarry();
    carry.key = key;
    carry.exits = {{o.via ? o.via(bridge->Addr()) : bridge->Addr(), key}};
    carry.fastOpen = o.fastOpen;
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
