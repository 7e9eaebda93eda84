#include "bridge/dial_target.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::bridge {

TargetDial::TargetDial(EventLoop* loop, Resolver* resolver)
    : loop_(loop), resolver_(resolver), timer_(loop, [this] {
        finish(Error::New(prefix_ + (canceled_ ? "operation was canceled" : "i/o timeout")));
      }) {}

TargetDial::~TargetDial() {
  *alive_ = false;
  if (watching_) loop_->Unwatch(fd_.get());
}

void TargetDial::Start(const std::string& hostport, std::chrono::milliseconds limit, Done done) {
  done_ = std::move(done);
  timer_.ArmAt(Clock::now() + limit);
  resolving_ = true;
  std::weak_ptr<bool> alive = alive_;
  resolver_->Resolve(hostport, SOCK_STREAM, loop_, [this, alive](ErrorPtr err, SockAddr addr) {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Answered at once for a numeric address: still report on a later turn, never from Start.
    loop_->QueueInLoop([this, alive, err, addr] {
      auto a2 = alive.lock();
      if (!a2 || !*a2 || !done_) return;
      resolving_ = false;
      if (err) {
        finish(err);
      } else {
        connectTo(addr);
      }
    });
  });
}

void TargetDial::connectTo(const SockAddr& addr) {
  prefix_ = "dial tcp " + addr.ToString() + ": ";
  if (canceled_) {
    finish(Error::New(prefix_ + "operation was canceled"));
    return;
  }
  fd_.reset(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.valid()) {
    finish(Error::FromErrno("socket", errno));
    return;
  }
  if (::connect(fd_.get(), addr.get(), addr.len()) == 0) {
    finish(nullptr);
    return;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    finish(Error::New(prefix_ + Error::FromErrno("connect", errno)->text()));
    return;
  }
  watching_ = loop_->Watch(fd_.get(), EPOLLOUT, this);
  if (!watching_) finish(Error::FromErrno("epoll_ctl", errno));
}

void TargetDial::OnEvents(uint32_t) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  finish(soerr == 0 ? nullptr : Error::New(prefix_ + Error::FromErrno("connect", soerr)->text()));
}

void TargetDial::Cancel() {
  if (!done_ || canceled_) return;
  canceled_ = true;
  // Reported on a later turn, like every outcome; a dial still resolving reports once it knows
  // the address it would have dialed.
  if (!resolving_) timer_.ArmAt(Clock::now());
}

void TargetDial::finish(ErrorPtr err) {
  if (!done_) return;
  timer_.Cancel();
  if (watching_) {
    loop_->Unwatch(fd_.get());
    watching_ = false;
  }
  if (err) fd_.reset();
  Done done = std::move(done_);
  done_ = nullptr;
  done(std::move(err), std::move(fd_));
}

}  // namespace vantrel::bridge
