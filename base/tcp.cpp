/*
 * Opens a listening TCP socket and later shuts it down while leaving the descriptor open, so its
 * number cannot be reused under a thread still accepting on it.
 */
#include "base/tcp.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace vantrel {

ErrorPtr TcpListener::Listen(const SockAddr& addr, std::unique_ptr<TcpListener>* out) {
  auto fail = [&](const char* call) {
    // errno is saved first because building the text may change it.
    int e = errno;
    return Error::New("listen tcp " + addr.ToString() + ": " + Error::FromErrno(call, e)->Text());
  };
  UniqueFd fd(::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return fail("socket");
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), addr.Get(), addr.Len()) != 0) return fail("bind");
  if (::listen(fd.get(), 4096) != 0) return fail("listen");
  out->reset(new TcpListener(std::move(fd)));
  return nullptr;
}

void TcpListener::Close() {
  // Only the first call shuts down, and a woken thread already sees Closed() as true.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes a thread blocked in accept
}

SockAddr TcpListener::Addr() const { return SockAddr::OfSocket(fd_.get()); }

}  // namespace vantrel
