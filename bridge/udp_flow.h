// UdpFlow: at an exit, one UDP flow of an association: the datagrams a gateway's client sends
// through the tunnel go out of one UDP socket of the flow's own, and what comes back to it goes to
// the gateway.
//
// Each datagram from the gateway names its destination (tunnel/tunnel_request.h: an address or a
// name, resolved here and kept for a minute). A destination the exit rules refuse (the same
// refusals as for streams) is dropped and counted, with one line a minute per flow. Replies are
// taken only from addresses the flow has sent to (address-restricted: any port of them), unless
// the exit takes any source (peer-to-peer). Datagrams dropped for any reason are counted
// (UdpCounters).
//
// The flow's control is a stream of the association; the flow ends, once, when the stream ends
// or is reset (the gateway's client closed its control connection), when the association ends,
// after kUdpFlowIdle without a datagram either way, or on Stop. It then resets the stream (unless
// the gateway did), closes its socket and calls onEnd with why. A flow that has sent only to port
// 53 (a resolver's lookups, nothing that waits long for an answer) ends after kUdpFlowDnsIdle
// instead, so that the many short flows of name lookups do not sit on sockets for a minute.
//
// Threading: loop thread only. Ownership: the bridge's shard holds it; onEnd runs on a later
// turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/event_loop.h"
#include "base/fd.h"
#include "base/resolver.h"
#include "base/sockaddr.h"
#include "bridge/exit_policy.h"
#include "tunnel/association.h"

namespace vantrel::bridge {

inline constexpr std::chrono::seconds kUdpFlowIdle{60};
inline constexpr std::chrono::seconds kUdpFlowDnsIdle{10};
// Flows open at once on one association; more are refused.
inline constexpr size_t kDefaultMaxUdpFlows = 1024;

struct UdpFlowSettings {
  std::shared_ptr<const ExitPolicy> policy;
  Resolver* resolver = nullptr;
  bool anySource = false;  // replies from any address, not only those sent to
  std::chrono::milliseconds idle = kUdpFlowIdle;
  std::chrono::milliseconds dnsIdle = kUdpFlowDnsIdle;  // a flow that sent only to port 53
};

class UdpFlow final : public SessionHandler {
 public:
  // `control`: the flow's stream (its number is the flow's), answered by the caller once Open
  // succeeds. `peer`: the gateway, for log lines.
  UdpFlow(EventLoop* loop, std::unique_ptr<Stream> control, UdpFlowSettings settings,
          std::string peer, std::function<void(const std::string&)> onEnd);
  ~UdpFlow() override;
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  // Opens the flow's socket, answers the gateway and starts; an error when it cannot (then End
  // resets the stream).
  ErrorPtr Open();
  void Stop() { End("stopped"); }
  // Called once the flow has ended (on a later turn), with why.
  void SetOnEnd(std::function<void(const std::string&)> f) { onEnd_ = std::move(f); }

  void OnReadable() override;
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr& err) override;

 private:
  class Watch final : public FdHandler {
   public:
    explicit Watch(UdpFlow* f) : flow_(f) {}
    void OnEvents(uint32_t) override { flow_->FromDestinations(); }

   private:
    UdpFlow* flow_;
  };
  void FromGateway(std::span<const uint8_t> addressAndData);
  void SendTo(const SockAddr& to, const std::string& asked, std::span<const uint8_t> data);
  void Resolved(const std::string& name, ErrorPtr err, const SockAddr& addr);
  void FromDestinations();
  void End(const std::string& why);
  // The idle time that applies now (dnsIdle while every datagram sent went to port 53).
  std::chrono::milliseconds Idle() const;

  EventLoop* const loop_;
  std::unique_ptr<Stream> control_;
  std::shared_ptr<Association> assoc_;  // outlives the stream's handle for the flow's handler
  const uint32_t flow_;
  const UdpFlowSettings settings_;
  const std::string peer_;
  std::function<void(const std::string&)> onEnd_;
  UniqueFd sock_;
  Watch watch_{this};
  Timer idle_;
  Lifeline lifeline_;  // its tokens wait in the resolver
  // Names resolved (kept a minute), and datagrams waiting for a name being resolved.
  struct Name {
    SockAddr addr;
    TimePoint until;
  };
  std::unordered_map<std::string, Name> names_;
  std::unordered_map<std::string, std::vector<std::vector<uint8_t>>> waiting_;
  size_t waitingCount_ = 0;
  // Addresses sent to, oldest first, for the reply check.
  std::unordered_set<std::string> sentTo_;
  std::deque<std::string> sentOrder_;
  TimePoint lastRefusalLog_{};
  bool loggedRefusal_ = false;
  std::vector<uint8_t> out_;  // keeps its storage
  bool dualStack_ = false;  // an IPv6 socket that reaches IPv4 too
  bool watching_ = false, ended_ = false;
  bool sentAny_ = false, onlyDns_ = true;  // what the flow's destinations were so far
};

}  // namespace vantrel::bridge
