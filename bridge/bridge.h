// Bridge: accepts KCP sessions on a UDP address and forwards each one to a TCP target, spread
// over the loops of a group: one listener per loop, all on the same address (a reuse-port group),
// so the kernel hands each peer always to the same loop, which then owns its session, its dial and
// its relay.
//
// Every accepted session is tuned like the gateway's and held to the limits' liveness rules, the
// target is dialed (bounded by kDialTimeout) and a relay (relay/relay.h) copies between them.
// While the dial is under way the session holds what arrives without acknowledging it
// (Session::HoldInput) and feeds it to the relay once the target is connected: a target that
// refuses costs only that session, and its peer was told nothing arrived (its engine gives up on
// the link). Beyond the limits' session cap, counted over all the listeners, new conversations
// are refused, logged at most once a second. Without a key, an address's new sessions beyond
// the limits' rate are refused too (an opening datagram is easily forged, and each would hold a
// dial and a session until the idle timeout), logged at most once a minute per address. With a
// key, every start is authentic and taken once instead; datagrams that fail authentication
// (another key, or a clock more than two minutes off) are logged at most once a minute per source
// address. A dial that cannot get a socket (out of descriptors or memory) fails at once, an exit
// answering general failure, and the loop's later dials wait as the gateway's accept loop does
// (5 ms, doubling up to 1 s, until a dial gets its socket) instead of trying what cannot work yet;
// an exit logs those failures at most once a second. Shutdown ends everything: the listeners,
// every dial and every relay.
//
// Thread safety: Listen, Serve, Shutdown, ActiveRelays and Addr are thread-safe, but not from a
// loop thread of the group (they wait for the loops).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/backoff.h"
#include "base/event_loop.h"
#include "base/resolver.h"
#include "bridge/exit_policy.h"
#include "bridge/options.h"
#include "bridge/udp_flow.h"
#include "tunnel/association.h"
#include "session/listener.h"
#include "session/source_limits.h"
#include "session/tuning.h"

namespace vantrel::bridge {

class Tunnel;

// What the bridge holds its sessions to; by default the bridge's own defaults.
struct SessionLimits {
  Liveness liveness = RelayLiveness(kDefaultKeepaliveSeconds, DefaultIdleTimeoutSeconds(true));
  size_t maxSessions = kDefaultMaxSessions;  // 0: no cap
  // Without a key: new sessions a second from one address, with a second's worth at once; 0: no
  // limit. Ignored with a key.
  uint32_t newSessionsPerSource = kDefaultNewSessionsPerSource;
  // Only sessions sealed under this key are accepted (SessionListener::SetKey); null: plain.
  std::shared_ptr<const PacketKey> key;
  // Exit mode: each session names its destination, dialed when this allows it; null: every
  // session goes to the one target.
  std::shared_ptr<const ExitPolicy> exit;
  // Exit mode: streams at once on one association; more are reset as they open. 0: no cap.
  size_t maxStreams = kDefaultMaxStreams;
  // Exit mode: UDP flows at once on one association (0: no cap), and whether a flow takes
  // replies from any address instead of only those it sent to.
  size_t maxUdpFlows = kDefaultMaxUdpFlows;
  bool udpAnySource = false;
  RelayTuning tuning;  // every accepted session's
};

class Bridge {
 public:
  // Binds laddr (as SessionListener::Listen) once per loop of `loops`, with both socket buffers of
  // each listener's socket set to `socketBuffer` bytes (0: the system's).
  static ErrorPtr Listen(LoopGroup& loops, std::string_view laddr, std::string target,
                         int socketBuffer, std::unique_ptr<Bridge>* out,
                         const SessionLimits& limits = {});
  // Shutdown, then waits until every relay has ended.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits until Shutdown or until a listener fails; returns null after Shutdown, or the error
  // that ended accepting (also logged).
  ErrorPtr Serve();
  // Closes the listeners and every relay. Later calls do nothing.
  void Shutdown();
  // Sessions being dialed or relayed now (for tests).
  size_t ActiveRelays();
  SockAddr Addr() const { return addr_; }  // of the first port
  size_t Ports() const { return ports_; }    // bound from Addr() on (a range: more than one)

  Bridge(std::string target, const SessionLimits& limits);  // use Listen

 private:
  friend class Tunnel;
  // What one loop owns; touched on that loop only.
  struct Shard {
    EventLoop* loop = nullptr;
    std::unique_ptr<SessionListener> listener;
    std::unordered_map<Tunnel*, std::unique_ptr<Tunnel>> tunnels;
    // Exit mode: each session is an association, its streams the tunnels'.
    std::unordered_map<Association*, std::shared_ptr<Association>> associations;
    // Exit mode: the UDP flows, and how many each association has open.
    std::unordered_map<UdpFlow*, std::unique_ptr<UdpFlow>> flows;
    std::unordered_map<Association*, size_t> flowsOf;
    bool stopping = false;
    AcceptBackoff dialBackoff;     // grows while dials find no descriptor
    TimePoint dialsPausedUntil{};  // no dial starts before this
  };
  void Accept(Shard* shard, std::unique_ptr<Session> s);
  void StartTunnel(Shard* shard, std::unique_ptr<Conduit> c, Session* held,
                   const std::string& peer);
  void RemoveAssociation(Shard* shard, Association* a);
  // Exit mode: a stream asked for a UDP flow; false (nothing taken) at the association's cap.
  bool FlowAllowed(Shard* shard, Association* a, const std::string& peer);
  void StartFlow(Shard* shard, std::unique_ptr<Stream> control, const std::string& peer);
  void StreamRefused(const std::string& peer, size_t open);
  void Remove(Shard* shard, Tunnel* t);
  void StopOnLoop(Shard* shard);
  void Failed(Shard* shard, const ErrorPtr& err);
  void Refused(const SockAddr& from, size_t open);
  void AuthFailed(const SockAddr& from);
  void SourceLimited(const SockAddr& from);
  void NoSocket(const ErrorPtr& err);
  size_t CountOnLoops(const std::function<size_t(Shard&)>& f);

  const std::string target_;
  const SessionLimits limits_;
  std::shared_ptr<SessionCap> cap_;             // null: no cap
  // When a line last said a session, or a stream, was refused (steady clock; -1: never): each
  // its own, so that a flood of one does not hide the other.
  std::atomic<int64_t> lastRefusedLogMs_{-1};
  std::atomic<int64_t> lastStreamRefusedLogMs_{-1};
  std::atomic<int64_t> lastFlowRefusedLogMs_{-1};
  std::atomic<int64_t> lastNoSocketLogMs_{-1};  // the same for dials without a socket
  std::atomic<uint64_t> noSocketUnlogged_{0};
  // A line a minute per address, and a few a second in all: sources may be spoofed by the
  // thousand.
  SourceBudget authLog_{1.0 / 60, 1, 1024, 1, 10};
  SourceBudget sourceRateLog_{1.0 / 60, 1, 1024, 1, 10};
  std::shared_ptr<SourceBudget> sourceRate_;  // null: no limit
  SockAddr addr_;
  size_t ports_ = 1;
  // One target: one lookup at a time is plenty. An exit looks up whatever its clients ask for.
  Resolver resolver_;
  std::vector<std::unique_ptr<Shard>> shards_;  // fixed once Listen returns

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  ErrorPtr failure_;
};

}  // namespace vantrel::bridge
