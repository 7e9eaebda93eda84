#include "bridge/bridge.h"

#include <chrono>

#include "base/log.h"
#include "kcp/udp_counters.h"
#include "bridge/dial_target.h"
#include "relay/relay.h"
#include "session/tuning.h"
#include "tunnel/tunnel_request.h"

namespace vantrel::bridge {
namespace {

// True for the first caller of each second (steady clock) across threads: `lastMs` holds when
// the last one was let through, -1 before the first.
bool OncePerSecond(std::atomic<int64_t>& lastMs, int64_t periodMs = 1000) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  int64_t last = lastMs.load(std::memory_order_relaxed);
  do {
    if (last >= 0 && now - last < periodMs) return false;
  } while (!lastMs.compare_exchange_weak(last, now, std::memory_order_relaxed));
  return true;
}

}  // namespace

// One connection: first the dial of the target, then the relay. A connection is a session of
// its own (one target), or a stream of an association (exit mode), which first names its
// destination and hears the dial's outcome before the relay starts.
class Tunnel final : public SessionHandler {
 public:
  // `held`: the session under `conduit` when it is one (holding its input until the dial is
  // done), else null.
  Tunnel(Bridge* b, Bridge::Shard* shard, std::unique_ptr<Conduit> conduit, Session* held,
         std::string peer)
      : bridge_(b),
        shard_(shard),
        conduit_(std::move(conduit)),
        held_(held),
        peer_(std::move(peer)),
        dial_(shard->loop, &b->resolver_),
        linger_(shard->loop, [this] { End(); }),
        paused_(shard->loop, [this] { StartDial(); }) {
    conduit_->SetHandler(this);
  }

  void Start() {
    if (bridge_->limits_.exit) {
      // The request is read (and so acknowledged) before anything is dialed; a failed dial is
      // reported in the reply, so nothing the gateway sent is lost unknowingly.
      state_ = State::kRequest;
      OnReadable();
      return;
    }
    // Nothing is acknowledged before the target is up: bytes acknowledged to a peer whose target
    // then refuses would be lost while the peer believes them delivered.
    held_->HoldInput();
    Dial(bridge_->target_, nullptr);
  }

  void Stop() {
    if (relay_) {
      relay_->Stop();
    } else if (paused_.Armed()) {
      End();  // nothing dialed yet
    } else {
      dial_.Cancel();
      if (state_ != State::kDialing) End();
    }
  }

  void OnReadable() override {
    if (state_ != State::kRequest) return;
    uint8_t buf[kTunnelRequestMax];
    while (request_.size() < kTunnelRequestMax) {
      const size_t n = conduit_->Read(std::span(buf).first(kTunnelRequestMax - request_.size()));
      if (n == 0) break;
      request_.insert(request_.end(), buf, buf + n);
    }
    if (!request_.empty() && request_[0] == kTunnelUdpVersion && bridge_->limits_.exit) {
      StartFlow();
      return;
    }
    if (!request_.empty() && request_[0] != kTunnelVersion) {
      // A gateway of another release: answered in our version, which it reports as another.
      Logf(
          "Gateway at %s speaks tunnel framing version %u and this bridge %u: run the same "
          "release at both ends\n",
          peer_.c_str(), request_[0], kTunnelVersion);
      Refuse(kReplyGeneralFailure);
      return;
    }
    TunnelDestination d;
    size_t used = 0;
    const char* why = "";
    switch (ParseTunnelRequest(request_, &d, &used, &why)) {
      case ParseResult::kNeedMore:
        if (conduit_->PeerEnded()) End();  // the gateway gave up before it had asked
        return;
      case ParseResult::kBad:
        Logf("Bad tunnel request from %s: %s\n", peer_.c_str(), why);
        Refuse(kReplyGeneralFailure);
        return;
      case ParseResult::kOk:
        break;
    }
    request_.erase(request_.begin(), request_.begin() + static_cast<ptrdiff_t>(used));
    destination_ = d.HostPort();
    std::shared_ptr<const ExitPolicy> policy = bridge_->limits_.exit;
    Dial(destination_, [policy](const SockAddr& a) { return policy->Refuses(a); });
  }
  void OnWritable() override {
    // A refusal ends once the gateway has its reply.
    if (state_ == State::kRefused && conduit_->WaitSnd() == 0) End();
  }
  void OnSessionError(const ErrorPtr&) override {
    conduitFailed_ = true;
    if (paused_.Armed()) {
      End();
      return;
    }
    dial_.Cancel();
    if (state_ != State::kDialing) End();
  }

 private:
  enum class State { kDialing, kRequest, kRefused, kDone };

  void Dial(const std::string& target, TargetDial::Admit admit) {
    state_ = State::kDialing;
    dialTarget_ = target;
    admit_ = std::move(admit);
    // A dial of this loop found no descriptor a moment ago: wait, as the gateway's accept loop
    // does, rather than try again what cannot work yet.
    if (shard_->loop->Now() < shard_->dialsPausedUntil) {
      paused_.ArmAt(shard_->dialsPausedUntil);
      return;
    }
    StartDial();
  }

  void StartDial() {
    dial_.Start(
        dialTarget_, kDialTimeout,
        [this](ErrorPtr err, UniqueFd fd) { Dialed(std::move(err), std::move(fd)); },
        std::move(admit_));
  }

  void Dialed(ErrorPtr err, UniqueFd fd) {
    const bool exit = bridge_->limits_.exit != nullptr;
    if (err) {
      const uint8_t code = ReplyCodeFor(err);
      // socket() failed: out of descriptors or memory pauses the loop's dials; a connect outcome
      // shows a socket was had.
      const bool noSocket = err->Syscall() == "socket";
      if (noSocket) {
        if (auto pause = shard_->dialBackoff.OnError(err); pause.count() > 0) {
          shard_->dialsPausedUntil = shard_->loop->Now() + pause;
        }
      } else if (err->Syscall() == "connect") {
        shard_->dialBackoff.OnSuccess();
      }
      if (code == kReplyNotAllowed) {
        Logf("Refused destination %s: %s\n", destination_.c_str(), err->Text().c_str());
      } else if (exit && noSocket) {
        bridge_->NoSocket(err);  // a flood of these must not become a flood of lines
      } else {
        Logf("Dial target error: %s\n", err->Text().c_str());
      }
      if (exit && !conduitFailed_ && !shard_->stopping) {
        Refuse(code);
      } else {
        End();
      }
      return;
    }
    shard_->dialBackoff.OnSuccess();
    if (conduitFailed_) {
      End();  // nothing to relay to: the connection closes with the dial
      return;
    }
    const std::string& target = exit ? destination_ : bridge_->target_;
    Logf("Connected to: %s (TCP)\n", target.c_str());
    const uint8_t ok[kTunnelReplyLen] = {kTunnelVersion, kReplySucceeded};
    std::vector<uint8_t> early = std::move(request_);  // bytes the gateway sent behind its request
    state_ = State::kDone;
    relay_ = std::make_unique<Relay>(shard_->loop, std::move(fd), std::move(conduit_),
                                     [this](Relay*) { bridge_->Remove(shard_, this); });
    relay_->Start(exit ? std::span<const uint8_t>(ok) : std::span<const uint8_t>(), early);
    if (held_) held_->ReleaseInput();
  }

  // The stream is a UDP flow's control: the flow takes it over (bridge/udp_flow.h).
  void StartFlow() {
    if (request_.size() < kTunnelUdpRequestLen) {
      if (conduit_->PeerEnded()) End();
      return;
    }
    // Refusals answer in the UDP request's version: in another, the gateway would take the
    // exit for one of another release.
    if (request_[1] != kTunnelUdpFlow) {
      Logf("Bad tunnel request from %s: unknown UDP request %u\n", peer_.c_str(), request_[1]);
      Refuse(kReplyGeneralFailure, kTunnelUdpVersion);
      return;
    }
    // Exit mode: every conduit is a stream of an association.
    auto* stream = static_cast<Stream*>(conduit_.get());
    if (!bridge_->FlowAllowed(shard_, &stream->GetAssociation(), peer_)) {
      Refuse(kReplyGeneralFailure, kTunnelUdpVersion);
      return;
    }
    conduit_->SetHandler(nullptr);
    std::unique_ptr<Stream> control(static_cast<Stream*>(conduit_.release()));
    state_ = State::kDone;
    bridge_->StartFlow(shard_, std::move(control), peer_);
    bridge_->Remove(shard_, this);
  }

  // Tells the gateway why there will be no relay, then ends once it has the reply (kLinger at
  // most: a gateway that has gone is not waited for). A stream carries its end behind the reply.
  void Refuse(uint8_t code, uint8_t version = kTunnelVersion) {
    state_ = State::kRefused;
    const uint8_t reply[kTunnelReplyLen] = {version, code};
    conduit_->Write(reply);
    conduit_->EndWrite();
    linger_.ArmIn(kLinger);
  }

  // Closes the conduit and leaves the bridge; later calls do nothing.
  void End() {
    if (state_ == State::kDone) return;
    state_ = State::kDone;
    linger_.Cancel();
    paused_.Cancel();
    if (conduit_) conduit_->Close();
    bridge_->Remove(shard_, this);
  }

  static constexpr std::chrono::seconds kLinger{5};

  Bridge* const bridge_;
  Bridge::Shard* const shard_;
  std::unique_ptr<Conduit> conduit_;  // until the relay takes it
  Session* const held_;
  const std::string peer_;
  TargetDial dial_;
  Timer linger_;
  Timer paused_;  // armed while the dial waits out the loop's pause
  std::string dialTarget_;
  TargetDial::Admit admit_;
  std::unique_ptr<Relay> relay_;
  State state_ = State::kDialing;
  bool conduitFailed_ = false;
  std::vector<uint8_t> request_;  // exit mode: the request as read, then what followed it
  std::string destination_;       // exit mode: "host:port" as asked
};

ErrorPtr Bridge::Listen(LoopGroup& loops, std::string_view laddr, std::string target,
                        int socketBuffer, std::unique_ptr<Bridge>* out,
                        const SessionLimits& limits) {
  auto b = std::make_unique<Bridge>(std::move(target), limits);
  const bool group = loops.size() > 1;
  // One record of session starts for the whole group: a replay may reach any member.
  auto starts = limits.key ? std::make_shared<SessionStarts>() : nullptr;
  for (size_t i = 0; i < loops.size(); ++i) {
    auto shard = std::make_unique<Bridge::Shard>();
    Shard* raw = shard.get();
    raw->loop = &loops.at(i);
    b->shards_.push_back(std::move(shard));
    Bridge* bridge = b.get();
    ErrorPtr err;
    raw->loop->RunInLoopAndWait([&] {
      err = i == 0 ? SessionListener::Listen(raw->loop, laddr, &raw->listener, group)
                   : SessionListener::Join(raw->loop, *b->shards_[0]->listener, &raw->listener);
      if (err) return;
      if (limits.key) {
        raw->listener->SetKey(*limits.key, starts);
        raw->listener->SetOnAuthFailure(
            [bridge](const SockAddr& from) { bridge->AuthFailed(from); });
      }
      if (limits.exit) {
        raw->listener->SetAssociations(limits.maxStreams);
        raw->listener->SetOnMoved([](const SockAddr& from, const SockAddr& to, bool onRange) {
          // On a port range gateways hop every few seconds on purpose: a line each time is for
          // debugging only.
          if (onRange && !LogDebug()) return;
          Logf("Association from %s %s to %s\n", from.Unmapped().ToString().c_str(),
               onRange ? "hopped" : "moved", to.Unmapped().ToString().c_str());
        });
      }
      if (socketBuffer > 0) {
        raw->listener->SetReadBuffer(socketBuffer);
        raw->listener->SetWriteBuffer(socketBuffer);
      }
      raw->listener->SetAcceptor(
          [bridge, raw](std::unique_ptr<Session> s) { bridge->Accept(raw, std::move(s)); });
      raw->listener->SetOnFailure([bridge, raw](const ErrorPtr& e) { bridge->Failed(raw, e); });
      if (bridge->cap_) {
        raw->listener->SetSessionCap(bridge->cap_, [bridge](const SockAddr& from, size_t open) {
          bridge->Refused(from, open);
        });
      }
      if (bridge->sourceRate_) {
        raw->listener->SetSourceRate(
            bridge->sourceRate_, [bridge](const SockAddr& from) { bridge->SourceLimited(from); });
      }
    });
    if (err) return err;  // the listeners made so far close with b
  }
  b->addr_ = b->shards_[0]->listener->Addr();
  b->ports_ = b->shards_[0]->listener->Addrs().size();
  *out = std::move(b);
  return nullptr;
}

Bridge::Bridge(std::string target, const SessionLimits& limits)
    : target_(std::move(target)),
      limits_(limits),
      cap_(limits.maxSessions > 0 ? std::make_shared<SessionCap>(limits.maxSessions) : nullptr),
      sourceRate_(!limits.key && limits.newSessionsPerSource > 0
                      ? std::make_shared<SourceBudget>(limits.newSessionsPerSource,
                                                       limits.newSessionsPerSource)
                      : nullptr),
      resolver_(limits.exit ? 4 : 1) {}

Bridge::~Bridge() {
  Shutdown();
  // Relays and flows end on later turns of their loops; wait for the last.
  while (CountOnLoops([](Shard& s) { return s.tunnels.size() + s.flows.size(); }) > 0) {
  }
  for (auto& shard : shards_) {
    shard->loop->RunInLoopAndWait([&] {
      shard->associations.clear();
      shard->listener.reset();
    });
  }
}

size_t Bridge::CountOnLoops(const std::function<size_t(Shard&)>& f) {
  size_t n = 0;
  for (auto& shard : shards_) shard->loop->RunInLoopAndWait([&] { n += f(*shard); });
  return n;
}

void Bridge::Accept(Shard* shard, std::unique_ptr<Session> s) {
  if (shard->stopping) return;  // dropped: closed as it goes
  const std::string peer = s->RemoteAddr().Unmapped().ToString();
  Logf("Accept session from: %s\n", peer.c_str());
  ApplyRelayTuning(*s, limits_.tuning);
  s->SetLiveness(limits_.liveness);
  if (!limits_.exit) {
    Session* held = s.get();
    StartTunnel(shard, std::move(s), held, peer);
    return;
  }
  // Exit mode: the session is an association; each stream its gateway opens is a connection.
  auto assoc = std::make_shared<Association>(std::move(s));
  Association* raw = assoc.get();
  assoc->SetOnStream([this, shard, peer](std::unique_ptr<Stream> st) {
    StartTunnel(shard, std::move(st), nullptr, peer);
  });
  assoc->SetOnStreamRefused([this, peer](size_t open) { StreamRefused(peer, open); });
  assoc->SetOnEnd([this, shard, raw, peer](const ErrorPtr& err) {
    if (!shard->stopping)
      Logf("Association with %s ended: %s\n", peer.c_str(), err->Text().c_str());
    RemoveAssociation(shard, raw);
  });
  shard->associations.emplace(raw, std::move(assoc));
}

void Bridge::StartTunnel(Shard* shard, std::unique_ptr<Conduit> c, Session* held,
                         const std::string& peer) {
  auto t = std::make_unique<Tunnel>(this, shard, std::move(c), held, peer);
  Tunnel* raw = t.get();
  shard->tunnels.emplace(raw, std::move(t));
  raw->Start();
}

void Bridge::RemoveAssociation(Shard* shard, Association* a) {
  // Not inside the association's own callback; its streams' tunnels hold it until they end.
  shard->loop->QueueInLoop([shard, a] {
    auto it = shard->associations.find(a);
    if (it == shard->associations.end()) return;
    it->second->Close();
    shard->associations.erase(it);
  });
}

bool Bridge::FlowAllowed(Shard* shard, Association* a, const std::string& peer) {
  auto it = shard->flowsOf.find(a);
  const size_t open = it == shard->flowsOf.end() ? 0 : it->second;
  if (limits_.maxUdpFlows == 0 || open < limits_.maxUdpFlows) return true;
  SharedUdpCounters().flowsRefused.fetch_add(1, std::memory_order_relaxed);
  if (OncePerSecond(lastFlowRefusedLogMs_, 60000)) {
    Logf("Refused UDP flow from %s: %zu flows open on its association\n", peer.c_str(), open);
  }
  return false;
}

void Bridge::StartFlow(Shard* shard, std::unique_ptr<Stream> control, const std::string& peer) {
  Association* a = &control->GetAssociation();
  UdpFlowSettings settings;
  settings.policy = limits_.exit;
  settings.resolver = &resolver_;
  settings.anySource = limits_.udpAnySource;
  auto flow = std::make_unique<UdpFlow>(shard->loop, std::move(control), settings, peer, nullptr);
  UdpFlow* raw = flow.get();
  ++shard->flowsOf[a];
  shard->flows.emplace(raw, std::move(flow));
  raw->SetOnEnd([shard, raw, a, peer](const std::string& why) {
    if (!shard->stopping) Logf("UDP flow from %s ended: %s\n", peer.c_str(), why.c_str());
    if (auto it = shard->flowsOf.find(a); it != shard->flowsOf.end() && --it->second == 0) {
      shard->flowsOf.erase(it);
    }
    shard->flows.erase(raw);
  });
  if (ErrorPtr err = raw->Open()) {
    Logf("UDP flow from %s failed: %s\n", peer.c_str(), err->Text().c_str());
    raw->Stop();
    return;
  }
  Logf("UDP flow from %s\n", peer.c_str());
}

void Bridge::StreamRefused(const std::string& peer, size_t open) {
  if (!OncePerSecond(lastStreamRefusedLogMs_)) return;
  Logf("Refused stream from %s: %zu streams open on its association\n", peer.c_str(), open);
}

void Bridge::Remove(Shard* shard, Tunnel* t) {
  // Not inside the tunnel's own call chain: the dial's and the relay's callbacks come from
  // their own turn of the loop, and the tunnel is not touched after them.
  shard->loop->QueueInLoop([shard, t] { shard->tunnels.erase(t); });
}

void Bridge::Refused(const SockAddr& from, size_t open) {
  // A flood of new conversations must not become a flood of log lines. Any loop may be here.
  if (!OncePerSecond(lastRefusedLogMs_)) return;
  Logf("Refused session from %s: %zu sessions open\n", from.Unmapped().ToString().c_str(), open);
}

void Bridge::AuthFailed(const SockAddr& from) {
  if (!authLog_.Take(AddressOf(from), Clock::now())) return;
  Logf("Datagrams from %s fail authentication: another key, or a clock more than 2 min from ours\n",
       AddressText(from).c_str());
}

void Bridge::NoSocket(const ErrorPtr& err) {
  if (!OncePerSecond(lastNoSocketLogMs_)) {
    noSocketUnlogged_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint64_t more = noSocketUnlogged_.exchange(0, std::memory_order_relaxed);
  if (more == 0) {
    Logf("Dial target error: %s\n", err->Text().c_str());
  } else {
    Logf("Dial target error: %s (and %llu more since the last line)\n", err->Text().c_str(),
         static_cast<unsigned long long>(more));
  }
}

void Bridge::SourceLimited(const SockAddr& from) {
  if (!sourceRateLog_.Take(AddressOf(from), Clock::now())) return;
  Logf("Refused sessions from %s: more than %u new sessions a second\n", AddressText(from).c_str(),
       limits_.newSessionsPerSource);
}

void Bridge::Failed(Shard* shard, const ErrorPtr& err) {
  Logf("Accept session failed: %s\n", err->Text().c_str());
  StopOnLoop(shard);
  std::lock_guard lock(mu_);
  if (!failure_) failure_ = err;
  stopped_ = true;
  cv_.notify_all();
}

ErrorPtr Bridge::Serve() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
  return failure_;
}

void Bridge::StopOnLoop(Shard* shard) {
  if (shard->stopping) return;
  shard->stopping = true;
  if (shard->listener) shard->listener->Close();
  std::vector<Tunnel*> all;
  for (auto& [raw, t] : shard->tunnels) all.push_back(raw);
  for (Tunnel* t : all) t->Stop();
  std::vector<UdpFlow*> flows;
  for (auto& [raw, f] : shard->flows) flows.push_back(raw);
  for (UdpFlow* f : flows) f->Stop();
  // Their streams' tunnels have stopped; no new stream may start on them.
  for (auto& [raw, a] : shard->associations) a->Close();
}

void Bridge::Shutdown() {
  for (auto& shard : shards_) {
    Shard* raw = shard.get();
    raw->loop->RunInLoopAndWait([this, raw] { StopOnLoop(raw); });
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

size_t Bridge::ActiveRelays() {
  return CountOnLoops([](Shard& s) { return s.tunnels.size(); });
}

}  // namespace vantrel::bridge
