#include "bridge/dial_target.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::bridge {
namespace {
// How often a pending connect looks at `cancel`.
constexpr int kSliceMs = 20;
}  // namespace

ErrorPtr DialTarget(std::string_view hostport, std::chrono::milliseconds limit,
                    const ClosedSignal& cancel, std::shared_ptr<TcpConn>* out) {
  SockAddr addr;
  if (ErrorPtr err = Resolve(hostport, SOCK_STREAM, &addr)) return err;
  const std::string prefix = "dial tcp " + addr.ToString() + ": ";
  UniqueFd fd(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  if (::connect(fd.get(), addr.get(), addr.len()) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      return Error::New(prefix + Error::FromErrno("connect", errno)->text());
    }
    const TimePoint give_up = Clock::now() + limit;
    for (;;) {
      if (cancel.IsClosed()) return Error::New(prefix + "operation was canceled");
      if (Clock::now() >= give_up) return Error::New(prefix + "i/o timeout");
      pollfd p{fd.get(), POLLOUT, 0};
      int rc = ::poll(&p, 1, kSliceMs);
      if (rc < 0 && errno != EINTR) return Error::FromErrno("poll", errno);
      if (rc > 0) break;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return Error::New(prefix + Error::FromErrno("connect", soerr)->text());
  }
  // TcpConn waits with poll itself; give it the ordinary blocking descriptor.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  *out = std::make_shared<TcpConn>(std::move(fd));
  return nullptr;
}

}  // namespace vantrel::bridge
