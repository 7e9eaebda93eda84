#include "bridge/bridge.h"

#include "base/log.h"
#include "bridge/dial_target.h"
#include "kcp/relay_tuning.h"
#include "socks5/socks5.h"

namespace vantrel::bridge {
namespace {

// The target side of a relay. When the target ends its stream, Read reports that only after the
// session has had the chance to deliver what was already written to it (bounded by kDrainLinger
// and cut short by stop): the relay closes the session as soon as Read reports the end, and a
// closed session drops every byte its peer has not acknowledged yet.
class DrainingTarget final : public StreamConn {
 public:
  DrainingTarget(std::shared_ptr<TcpConn> tcp, std::shared_ptr<UDPSession> sess, ClosedSignal* stop)
      : tcp_(std::move(tcp)), sess_(std::move(sess)), stop_(stop) {}

  IoResult Read(std::span<uint8_t> buf) override {
    IoResult r = tcp_->Read(buf);
    if (r.n == 0 && IsError(r.err, errEOF())) {
      TimePoint give_up = Clock::now() + kDrainLinger;
      while (sess_->WaitSnd() > 0 && Clock::now() < give_up) {
        if (WaitAny({stop_}, Clock::now() + std::chrono::milliseconds(10)) == 0) break;
      }
    }
    return r;
  }
  IoResult Write(std::span<const uint8_t> buf) override { return tcp_->Write(buf); }
  ErrorPtr Close() override { return tcp_->Close(); }
  SockAddr LocalAddr() const override { return tcp_->LocalAddr(); }
  SockAddr RemoteAddr() const override { return tcp_->RemoteAddr(); }
  ErrorPtr SetDeadline(TimePoint t) override { return tcp_->SetDeadline(t); }

 private:
  std::shared_ptr<TcpConn> tcp_;
  std::shared_ptr<UDPSession> sess_;
  ClosedSignal* stop_;
};

}  // namespace

Bridge::Bridge(std::shared_ptr<Listener> listener, std::string target)
    : listener_(std::move(listener)), target_(std::move(target)) {}

Bridge::~Bridge() {
  Shutdown();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return relays_.empty(); });
  lock.unlock();
  JoinDone();
}

ErrorPtr Bridge::Serve() {
  {
    std::lock_guard lock(mu_);
    if (served_) return Error::New("bridge: Serve called twice");
    served_ = true;
  }
  ErrorPtr failure;
  for (;;) {
    std::shared_ptr<UDPSession> sess;
    if (ErrorPtr err = listener_->Accept(&sess)) {
      if (!stop_.IsClosed()) {
        Logf("Accept session failed: %s\n", err->text().c_str());
        failure = err;
      }
      break;
    }
    JoinDone();
    std::lock_guard lock(mu_);
    if (stop_.IsClosed()) {
      sess->Close();
      break;
    }
    uint64_t id = next_id_++;
    Relay& r = relays_[id];
    r.sess = sess;
    // Started under mu_, so the relay's own Finish cannot run before its thread is stored.
    r.thread = Thread(kConnThreadStack, [this, id, sess] { RunRelay(id, sess); });
    if (!r.thread.joinable()) {
      Logf("Relay error: cannot start a thread for %s\n", sess->RemoteAddr().ToString().c_str());
      sess->Close();
      relays_.erase(id);
    }
  }
  Shutdown();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return relays_.empty(); });
  lock.unlock();
  JoinDone();
  return failure;
}

void Bridge::RunRelay(uint64_t id, std::shared_ptr<UDPSession> sess) {
  Logf("Accept session from: %s\n", sess->RemoteAddr().ToString().c_str());
  ApplyRelayTuning(*sess);
  std::shared_ptr<TcpConn> tcp;
  if (ErrorPtr err = DialTarget(target_, kDialTimeout, stop_, &tcp)) {
    Logf("Dial target error: %s\n", err->text().c_str());
    sess->Close();
    Finish(id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    relays_[id].tcp = tcp;
    if (stop_.IsClosed()) {  // Shutdown ran as the dial completed: it could not close tcp
      tcp->Close();
      sess->Close();
    }
  }
  Logf("Connected to: %s (TCP)\n", target_.c_str());
  Socks5Forward(std::make_shared<DrainingTarget>(tcp, sess, &stop_), sess);
  Finish(id);
}

void Bridge::Finish(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = relays_.find(id);
  done_.push_back(std::move(it->second.thread));
  relays_.erase(it);
  if (relays_.empty()) idle_.notify_all();
}

void Bridge::JoinDone() {
  std::vector<Thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(done_);
  }
  for (Thread& t : done) t.join();
}

void Bridge::Shutdown() {
  if (!stop_.Close()) return;
  listener_->Close();
  std::lock_guard lock(mu_);
  for (auto& [id, r] : relays_) {
    r.sess->Close();
    if (r.tcp) r.tcp->Close();
  }
}

size_t Bridge::ActiveRelays() const {
  std::lock_guard lock(mu_);
  return relays_.size();
}

}  // namespace vantrel::bridge
