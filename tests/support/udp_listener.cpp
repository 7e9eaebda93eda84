/*
 * Turns a loop-bound SessionListener into a blocking accept queue. The loop's callback copies the
 * queue length and closed state into fields under mu_; Accept sleeps on those copies, then goes to
 * the loop to take the session itself. After construction l_ is used on the loop alone, while mu_
 * guards what callers and the loop share.
 */
#include "support/udp_listener.h"

#include "support/udp_session.h"

namespace vantrel {

ErrorPtr Listener::Listen(std::string_view laddr, std::shared_ptr<Listener>* out) {
  EventLoop* loop = &BlockingLoops().Next();
  std::unique_ptr<SessionListener> l;
  ErrorPtr err;
  loop->RunInLoopAndWait([&] { err = SessionListener::Listen(loop, laddr, &l); });
  if (err) return err;
  auto listener = std::make_shared<Listener>(loop, std::move(l));
  Listener* raw = listener.get();
  // The callback holds a raw pointer because a shared_ptr stored inside l_ would keep the listener
  // alive in a cycle.
  loop->RunInLoopAndWait([raw] {
    raw->l_->SetOnPending([raw] {
      std::lock_guard lock(raw->mu_);
      raw->pending_ = raw->l_->Pending();
      raw->gone_ = raw->l_->Closed();
      raw->cv_.notify_all();
    });
  });
  *out = std::move(listener);
  return nullptr;
}

Listener::Listener(EventLoop* loop, std::unique_ptr<SessionListener> l)
    : loop_(loop), l_(std::move(l)), addr_(l_->Addr()) {}

Listener::~Listener() {
  Close();
  loop_->RunInLoopAndWait([this] { l_.reset(); });
}

ErrorPtr Listener::Accept(std::shared_ptr<UDPSession>* out) {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_ || gone_) return Error::Wrap(errClosedConn());
        if (pending_ > 0) break;
        const TimePoint deadline = deadline_;
        if (deadline == kNoDeadline) {
          cv_.wait(lock);
        } else if (Clock::now() >= deadline) {
          return Error::Wrap(errTimedOut());
        } else {
          cv_.wait_until(lock, deadline);
        }
      }
    }
    std::unique_ptr<Session> s;
    bool listenerGone = false;
    // mu_ is released before this hop: the loop's callback locks it too, so waiting for the loop
    // with it held could deadlock.
    loop_->RunInLoopAndWait([&] {
      listenerGone = l_->Closed();
      if (!listenerGone) s = l_->Accept();
      std::lock_guard lock(mu_);
      // Refreshed after the take: with one session queued it drops from 1 to 0, and the next
      // Accept sleeps instead of spinning.
      pending_ = listenerGone ? 0 : l_->Pending();
    });
    if (s) {
      *out = std::make_shared<UDPSession>(loop_, std::move(s));
      return nullptr;
    }
    // Neither a session nor a closed listener means another thread in Accept took the session
    // first, so wait again.
    if (listenerGone) return Error::Wrap(errClosedConn());
  }
}

ErrorPtr Listener::SetDeadline(TimePoint t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  cv_.notify_all();
  return nullptr;
}

ErrorPtr Listener::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error::Wrap(errClosedConn());
    closed_ = true;
    cv_.notify_all();
  }
  loop_->RunInLoopAndWait([this] { l_->Close(); });
  return nullptr;
}

ErrorPtr Listener::SetReadBuffer(int bytes) {
  ErrorPtr err;
  loop_->RunInLoopAndWait([&] { err = l_->SetReadBuffer(bytes); });
  return err;
}

ErrorPtr Listener::SetWriteBuffer(int bytes) {
  ErrorPtr err;
  loop_->RunInLoopAndWait([&] { err = l_->SetWriteBuffer(bytes); });
  return err;
}

}  // namespace vantrel
