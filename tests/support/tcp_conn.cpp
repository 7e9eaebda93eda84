#include "support/tcp_conn.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>


namespace vantrel {

TcpConn::TcpConn(UniqueFd fd) : fd_(std::move(fd)) {
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int TcpConn::WakeFd(int dir) {
  std::lock_guard lock(wakeMu_);
  if (!wake_[dir].Valid()) wake_[dir].reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  return wake_[dir].get();
}

ErrorPtr TcpConn::WaitReady(short events) {
  // Taken before the deadline is first read: a SetDeadline that this call does not see rings the
  // eventfd instead. Without one (descriptors exhausted) a new deadline waits for the next wake.
  const int wake = WakeFd(events == POLLIN ? 0 : 1);
  for (;;) {
    if (closed_.load()) return Error::Wrap(errClosedConn());
    int timeout = -1;
    auto rep = deadline_.load();
    if (rep != 0) {
      auto left = TimePoint(TimePoint::duration(rep)) - Clock::now();
      if (left <= TimePoint::duration::zero()) return Error::Wrap(errTimedOut());
      // A far deadline is waited for in steps of at most a day: poll's int of milliseconds
      // would overflow after about 24 days, and the loop looks at the deadline again anyway.
      timeout = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
    }
    pollfd p[2] = {{fd_.get(), events, 0}, {wake, POLLIN, 0}};
    int rc = ::poll(p, wake >= 0 ? 2 : 1, timeout);
    if (rc < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
    if (rc <= 0) continue;
    if (p[0].revents != 0) return nullptr;
    uint64_t count;
    (void)!::read(wake, &count, sizeof count);  // the deadline changed: look at it again
  }
}

IoResult TcpConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  for (;;) {
    if (closed_.load()) return {0, Error::Wrap(errClosedConn())};
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {static_cast<size_t>(n), nullptr};
    if (n == 0) return {0, closed_.load() ? Error::Wrap(errClosedConn()) : Error::Wrap(errEOF())};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, Error::FromErrno("read", errno)};
    if (ErrorPtr err = WaitReady(POLLIN)) return {0, err};
  }
}

IoResult TcpConn::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load()) return {done, Error::Wrap(errClosedConn())};
    ssize_t n =
        ::send(fd_.get(), buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, Error::FromErrno("write", errno)};
    }
    if (ErrorPtr err = WaitReady(POLLOUT)) return {done, err};
  }
  return {done, nullptr};
}

ErrorPtr TcpConn::Close() {
  if (closed_.exchange(true)) return Error::Wrap(errClosedConn());
  // shutdown wakes a thread blocked in poll on this socket; the descriptor is closed later, by
  // the destructor, once no call can be using it.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return nullptr;
}

ErrorPtr TcpConn::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Error::FromErrno("shutdown", errno);
  return nullptr;
}

bool TcpConn::PeerGone() const {
  pollfd p{fd_.get(), 0, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
}

SockAddr TcpConn::LocalAddr() const { return SockAddr::OfSocket(fd_.get()); }
SockAddr TcpConn::RemoteAddr() const { return SockAddr::OfSocket(fd_.get(), true); }

ErrorPtr TcpConn::SetDeadline(TimePoint t) {
  deadline_.store(t.time_since_epoch().count());
  std::lock_guard lock(wakeMu_);
  for (const UniqueFd& w : wake_) {
    if (!w.Valid()) continue;
    uint64_t one = 1;
    (void)!::write(w.get(), &one, sizeof one);
  }
  return nullptr;
}

ErrorPtr DialTcp(std::string_view hostport, std::shared_ptr<TcpConn>* out) {
  SockAddr addr;
  if (ErrorPtr err = Resolve(hostport, SOCK_STREAM, &addr)) return err;
  UniqueFd fd(::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::FromErrno("socket", errno);
  int rc;
  do {
    rc = ::connect(fd.get(), addr.Get(), addr.Len());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    return Error::New("dial tcp " + addr.ToString() + ": " +
                      Error::FromErrno("connect", e)->Text());
  }
  *out = std::make_shared<TcpConn>(std::move(fd));
  return nullptr;
}

ErrorPtr AcceptTcp(TcpListener& listener, std::shared_ptr<TcpConn>* out) {
  for (;;) {
    if (listener.Closed()) return Error::Wrap(errClosedConn());
    int c = ::accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      *out = std::make_shared<TcpConn>(UniqueFd(c));
      return nullptr;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (listener.Closed()) return Error::Wrap(errClosedConn());
    return Error::FromErrno("accept", errno);
  }
}

}  // namespace vantrel
