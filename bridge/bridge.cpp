#include "bridge/bridge.h"

#include "base/log.h"
#include "bridge/dial_target.h"
#include "relay/relay.h"
#include "relay/tuning.h"

namespace vantrel::bridge {

// One accepted session: first the dial of the target, then the relay.
class Tunnel final : public SessionHandler {
 public:
  Tunnel(Bridge* b, std::unique_ptr<Session> s)
      : bridge_(b), session_(std::move(s)), dial_(b->loop_, &b->resolver_) {
    session_->SetHandler(this);
  }

  void Start() {
    Logf("Accept session from: %s\n", session_->RemoteAddr().Unmapped().ToString().c_str());
    ApplyRelayTuning(*session_);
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

  // While dialing, what arrives waits in the session for the relay.
  void OnReadable() override {}
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override { dial_.Cancel(); }

 private:
  void dialed(ErrorPtr err, UniqueFd fd) {
    if (err) {
      Logf("Dial target error: %s\n", err->text().c_str());
      session_->Close();
      bridge_->remove(this);
      return;
    }
    Logf("Connected to: %s (TCP)\n", bridge_->target_.c_str());
    relay_ = std::make_unique<Relay>(bridge_->loop_, std::move(fd), std::move(session_),
                                     [this](Relay*) { bridge_->remove(this); });
    relay_->Start();
  }

  Bridge* const bridge_;
  std::unique_ptr<Session> session_;  // until the relay takes it
  TargetDial dial_;
  std::unique_ptr<Relay> relay_;
};

ErrorPtr Bridge::Listen(LoopGroup& loops, std::string_view laddr, std::string target,
                        int socketBuffer, std::unique_ptr<Bridge>* out) {
  EventLoop* loop = &loops.at(0);
  auto b = std::make_unique<Bridge>(loop, std::move(target));
  ErrorPtr err;
  loop->RunInLoopAndWait([&] {
    err = SessionListener::Listen(loop, laddr, &b->listener_);
    if (err) return;
    if (socketBuffer > 0) {
      b->listener_->SetReadBuffer(socketBuffer);
      b->listener_->SetWriteBuffer(socketBuffer);
    }
    b->addr_ = b->listener_->Addr();
    Bridge* raw = b.get();
    b->listener_->SetAcceptor([raw](std::unique_ptr<Session> s) { raw->accept(std::move(s)); });
    b->listener_->SetOnFailure([raw](const ErrorPtr& e) {
      Logf("Accept session failed: %s\n", e->text().c_str());
      raw->stopOnLoop();
      std::lock_guard lock(raw->mu_);
      raw->failure_ = e;
      raw->stopped_ = true;
      raw->cv_.notify_all();
    });
  });
  if (err) return err;
  *out = std::move(b);
  return nullptr;
}

Bridge::Bridge(EventLoop* loop, std::string target) : loop_(loop), target_(std::move(target)) {}

Bridge::~Bridge() {
  Shutdown();
  // Relays end on later turns of the loop; wait for the last.
  for (;;) {
    size_t left = 0;
    loop_->RunInLoopAndWait([&] { left = tunnels_.size(); });
    if (left == 0) break;
  }
  loop_->RunInLoopAndWait([this] { listener_.reset(); });
}

void Bridge::accept(std::unique_ptr<Session> s) {
  if (stopping_) return;  // dropped: closed as it goes
  auto t = std::make_unique<Tunnel>(this, std::move(s));
  Tunnel* raw = t.get();
  tunnels_.emplace(raw, std::move(t));
  raw->Start();
}

void Bridge::remove(Tunnel* t) {
  // Not inside the tunnel's own call chain: the dial's and the relay's callbacks come from
  // their own turn of the loop, and the tunnel is not touched after them.
  loop_->QueueInLoop([this, t] { tunnels_.erase(t); });
}

ErrorPtr Bridge::Serve() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
  return failure_;
}

void Bridge::stopOnLoop() {
  if (stopping_) return;
  stopping_ = true;
  if (listener_) listener_->Close();
  std::vector<Tunnel*> all;
  for (auto& [raw, t] : tunnels_) all.push_back(raw);
  for (Tunnel* t : all) t->Stop();
}

void Bridge::Shutdown() {
  loop_->RunInLoopAndWait([this] { stopOnLoop(); });
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

size_t Bridge::ActiveRelays() {
  size_t n = 0;
  loop_->RunInLoopAndWait([&] { n = tunnels_.size(); });
  return n;
}

}  // namespace vantrel::bridge
