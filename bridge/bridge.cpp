#include "bridge/bridge.h"

#include <chrono>

#include "base/log.h"
#include "bridge/dial_target.h"
#include "relay/relay.h"
#include "relay/tuning.h"

namespace vantrel::bridge {

// One accepted session: first the dial of the target, then the relay.
class Tunnel final : public SessionHandler {
 public:
  Tunnel(Bridge* b, Bridge::Shard* shard, std::unique_ptr<Session> s)
      : bridge_(b), shard_(shard), session_(std::move(s)), dial_(shard->loop, &b->resolver_) {
    session_->SetHandler(this);
  }

  void Start() {
    Logf("Accept session from: %s\n", session_->RemoteAddr().Unmapped().ToString().c_str());
    ApplyRelayTuning(*session_, bridge_->limits_.tuning);
    session_->SetLiveness(bridge_->limits_.liveness);
    // Nothing is acknowledged before the target is up: bytes acknowledged to a peer whose target
    // then refuses would be lost while the peer believes them delivered.
    session_->HoldInput();
    dial_.Start(bridge_->target_, kDialTimeout, [this](ErrorPtr err, UniqueFd fd) {
      dialed(std::move(err), std::move(fd));
    });
  }

  void Stop() {
    if (relay_) {
      relay_->Stop();
    } else {
      dial_.Cancel();
    }
  }

  // While dialing, the session holds what arrives for the relay.
  void OnReadable() override {}
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override { dial_.Cancel(); }

 private:
  void dialed(ErrorPtr err, UniqueFd fd) {
    if (err) {
      Logf("Dial target error: %s\n", err->text().c_str());
      session_->Close();
      bridge_->remove(shard_, this);
      return;
    }
    Logf("Connected to: %s (TCP)\n", bridge_->target_.c_str());
    relay_ = std::make_unique<Relay>(shard_->loop, std::move(fd), std::move(session_),
                                     [this](Relay*) { bridge_->remove(shard_, this); });
    relay_->Start();
    relay_->session().ReleaseInput();
  }

  Bridge* const bridge_;
  Bridge::Shard* const shard_;
  std::unique_ptr<Session> session_;  // until the relay takes it
  TargetDial dial_;
  std::unique_ptr<Relay> relay_;
};

ErrorPtr Bridge::Listen(LoopGroup& loops, std::string_view laddr, std::string target,
                        int socketBuffer, std::unique_ptr<Bridge>* out,
                        const SessionLimits& limits) {
  auto b = std::make_unique<Bridge>(std::move(target), limits);
  const bool group = loops.size() > 1;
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
      if (socketBuffer > 0) {
        raw->listener->SetReadBuffer(socketBuffer);
        raw->listener->SetWriteBuffer(socketBuffer);
      }
      raw->listener->SetAcceptor(
          [bridge, raw](std::unique_ptr<Session> s) { bridge->accept(raw, std::move(s)); });
      raw->listener->SetOnFailure([bridge, raw](const ErrorPtr& e) { bridge->failed(raw, e); });
      if (bridge->cap_) {
        raw->listener->SetSessionCap(bridge->cap_, [bridge](const SockAddr& from, size_t open) {
          bridge->refused(from, open);
        });
      }
    });
    if (err) return err;  // the listeners made so far close with b
  }
  b->addr_ = b->shards_[0]->listener->Addr();
  *out = std::move(b);
  return nullptr;
}

Bridge::Bridge(std::string target, const SessionLimits& limits)
    : target_(std::move(target)),
      limits_(limits),
      cap_(limits.maxSessions > 0 ? std::make_shared<SessionCap>(limits.maxSessions) : nullptr) {}

Bridge::~Bridge() {
  Shutdown();
  // Relays end on later turns of their loops; wait for the last.
  while (countOnLoops([](Shard& s) { return s.tunnels.size(); }) > 0) {
  }
  for (auto& shard : shards_) shard->loop->RunInLoopAndWait([&] { shard->listener.reset(); });
}

size_t Bridge::countOnLoops(const std::function<size_t(Shard&)>& f) {
  size_t n = 0;
  for (auto& shard : shards_) shard->loop->RunInLoopAndWait([&] { n += f(*shard); });
  return n;
}

void Bridge::accept(Shard* shard, std::unique_ptr<Session> s) {
  if (shard->stopping) return;  // dropped: closed as it goes
  auto t = std::make_unique<Tunnel>(this, shard, std::move(s));
  Tunnel* raw = t.get();
  shard->tunnels.emplace(raw, std::move(t));
  raw->Start();
}

void Bridge::remove(Shard* shard, Tunnel* t) {
  // Not inside the tunnel's own call chain: the dial's and the relay's callbacks come from
  // their own turn of the loop, and the tunnel is not touched after them.
  shard->loop->QueueInLoop([shard, t] { shard->tunnels.erase(t); });
}

void Bridge::refused(const SockAddr& from, size_t open) {
  // A flood of new conversations must not become a flood of log lines. Any loop may be here.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count();
  int64_t last = lastRefusedLogMs_.load(std::memory_order_relaxed);
  do {
    if (last >= 0 && now - last < 1000) return;
  } while (!lastRefusedLogMs_.compare_exchange_weak(last, now, std::memory_order_relaxed));
  Logf("Refused session from %s: %zu sessions open\n", from.Unmapped().ToString().c_str(), open);
}

void Bridge::failed(Shard* shard, const ErrorPtr& err) {
  Logf("Accept session failed: %s\n", err->text().c_str());
  stopOnLoop(shard);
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

void Bridge::stopOnLoop(Shard* shard) {
  if (shard->stopping) return;
  shard->stopping = true;
  if (shard->listener) shard->listener->Close();
  std::vector<Tunnel*> all;
  for (auto& [raw, t] : shard->tunnels) all.push_back(raw);
  for (Tunnel* t : all) t->Stop();
}

void Bridge::Shutdown() {
  for (auto& shard : shards_) {
    Shard* raw = shard.get();
    raw->loop->RunInLoopAndWait([this, raw] { stopOnLoop(raw); });
  }
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

size_t Bridge::ActiveRelays() {
  return countOnLoops([](Shard& s) { return s.tunnels.size(); });
}

}  // namespace vantrel::bridge
