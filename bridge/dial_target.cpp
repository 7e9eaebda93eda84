#include "bridge/dial_target.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tunnel/tunnel_request.h"

namespace vantrel::bridge {

namespace {

// An error whose Errnum() says what failed, for ReplyCodeFor; the text is as given.
ErrorPtr Failed(std::string text, const char* call, int errnum,
                SourceLocation where = SourceLocation::current()) {
  return std::make_shared<const Error>(std::move(text), call, errnum, nullptr, where);
}

ErrorPtr ConnectFailed(const std::string& prefix, int errnum) {
  return Failed(prefix + Error::FromErrno("connect", errnum)->Text(), "connect", errnum);
}

}  // namespace

uint8_t ReplyCodeFor(const ErrorPtr& err) {
  if (!err) return kReplySucceeded;
  if (err->Syscall() == "getaddrinfo") return kReplyHostUnreachable;
  switch (err->Errnum()) {
    case EACCES:
      return kReplyNotAllowed;
    case ENETUNREACH:
    case ENETDOWN:
      return kReplyNetworkUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return kReplyHostUnreachable;
    case ECONNREFUSED:
      return kReplyConnectionRefused;
    case ETIMEDOUT:
      return kReplyTtlExpired;
    default:
      return kReplyGeneralFailure;
  }
}

TargetDial::TargetDial(EventLoop* loop, Resolver* resolver)
    : loop_(loop), resolver_(resolver), timer_(loop, [this] {
        Finish(canceled_ ? Failed(prefix_ + "operation was canceled", "", ECANCELED)
                         : Failed(prefix_ + "i/o timeout", "", ETIMEDOUT));
      }) {}

TargetDial::~TargetDial() {
  if (watching_) loop_->Unwatch(fd_.get());
}

void TargetDial::Start(const std::string& hostport, std::chrono::milliseconds limit, Done done,
                       Admit admit) {
  done_ = std::move(done);
  admit_ = std::move(admit);
  timer_.ArmIn(limit);
  resolving_ = true;
  resolver_->Resolve(hostport, SOCK_STREAM, loop_,
                     [this, alive = lifeline_.Watch()](ErrorPtr err, SockAddr addr) {
    if (!alive.Alive()) return;
    // Answered at once for a numeric address: still report on a later turn, never from Start.
    loop_->QueueInLoop([this, alive, err, addr] {
      if (!alive.Alive() || !done_) return;
      resolving_ = false;
      if (err) {
        Finish(Failed(err->Text(), "getaddrinfo", 0));
      } else {
        ConnectTo(addr);
      }
    });
  });
}

void TargetDial::ConnectTo(const SockAddr& addr) {
  prefix_ = "dial tcp " + addr.ToString() + ": ";
  if (canceled_) {
    Finish(Failed(prefix_ + "operation was canceled", "", ECANCELED));
    return;
  }
  if (admit_) {
    if (std::optional<std::string> why = admit_(addr)) {
      Finish(Failed(prefix_ + *why, "", EACCES));
      return;
    }
  }
  fd_.reset(::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd_.Valid()) {
    Finish(Error::FromErrno("socket", errno));
    return;
  }
  if (::connect(fd_.get(), addr.Get(), addr.Len()) == 0) {
    Finish(nullptr);
    return;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    Finish(ConnectFailed(prefix_, errno));
    return;
  }
  watching_ = loop_->Watch(fd_.get(), EPOLLOUT, this);
  if (!watching_) Finish(Error::FromErrno("epoll_ctl", errno));
}

void TargetDial::OnEvents(uint32_t) {
  // The loop looks at sockets before timers: a connect that completes in the turn a cancel is
  // due is still canceled, and its socket closed.
  if (canceled_) {
    Finish(Failed(prefix_ + "operation was canceled", "", ECANCELED));
    return;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
  Finish(soerr == 0 ? nullptr : ConnectFailed(prefix_, soerr));
}

void TargetDial::Cancel() {
  if (!done_ || canceled_) return;
  canceled_ = true;
  // Reported on a later turn, like every outcome; a dial still resolving reports once it knows
  // the address it would have dialed.
  if (!resolving_) timer_.ArmIn(Clock::duration::zero());
}

void TargetDial::Finish(ErrorPtr err) {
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
