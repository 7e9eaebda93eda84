/*
 * Wraps a UDP socket in blocking calls that another thread can interrupt. Open and Bind create and
 * bind the socket, then share Make, which records the local address and builds the object. Reads,
 * writes and buffer changes check the closed flag first, and Shutdown sets that flag before waking
 * blocked receivers. Close runs Shutdown and then gives the descriptor back to the system.
 */
#include "kcp/udpconn.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel {

const ErrorPtr& errClosedConn() {
  static const ErrorPtr e = Error::New("use of closed network connection");
  return e;
}

ErrorPtr UDPConn::Make(UniqueFd fd, std::unique_ptr<UDPConn>* out) {
  SockAddr local;
  *local.mutable_len() = sizeof(sockaddr_storage);
  // This runs after bind, so the recorded address holds the port the kernel really assigned, even
  // when port 0 was requested. On failure, *out is left untouched.
  if (getsockname(fd.get(), local.get(), local.mutable_len()) != 0) {
    return Error::FromErrno("getsockname", errno);
  }
  out->reset(new UDPConn(std::move(fd), local));
  return nullptr;
}

ErrorPtr UDPConn::Open(bool ipv4, std::unique_ptr<UDPConn>* out) {
  UniqueFd fd(::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  // Zeroed storage means the wildcard address and port 0, so bind listens on all interfaces and
  // lets the kernel pick a free port.
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    len = sizeof(sockaddr_in);
  } else {
    // Dual-stack: the peer may be reached by either family.
    int off = 0;
    // This has to come before bind, because Linux refuses to change the option on a bound IPv6
    // socket.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Error::FromErrno("bind", errno);
  }
  return Make(std::move(fd), out);
}

ErrorPtr UDPConn::Bind(const SockAddr& local, std::unique_ptr<UDPConn>* out) {
  UniqueFd fd(::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error::FromErrno("socket", errno);
  if (::bind(fd.get(), local.get(), local.len()) != 0) return Error::FromErrno("bind", errno);
  return Make(std::move(fd), out);
}

UDPConn::~UDPConn() = default;

ErrorPtr UDPConn::ReadFrom(std::span<uint8_t> buf, size_t* n, SockAddr* from) {
  for (;;) {
    if (closed()) return Error::Wrap(errClosedConn());
    *from->mutable_len() = sizeof(sockaddr_storage);
    // The kernel overwrites the address length, so it is reset before each attempt. A datagram
    // longer than buf is cut to fit and the excess is lost.
    ssize_t rc = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0, from->get(), from->mutable_len());
    // A shut-down socket reads as an empty datagram; the flag tells it from a real one.
    if (closed()) return Error::Wrap(errClosedConn());
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      return nullptr;
    }
    if (errno == EINTR) continue;
    return Error::FromErrno("recvfrom", errno);
  }
}

ErrorPtr UDPConn::WriteTo(std::span<const uint8_t> buf, const SockAddr& to, size_t* n) {
  SockAddr dst = ForSocket(to);
  for (;;) {
    if (closed()) return Error::Wrap(errClosedConn());
    ssize_t rc = ::sendto(fd_.get(), buf.data(), buf.size(), MSG_NOSIGNAL, dst.get(), dst.len());
    if (rc >= 0) {
      *n = static_cast<size_t>(rc);
      return nullptr;
    }
    if (errno == EINTR) continue;
    return Error::FromErrno("sendto", errno);
  }
}

// Linux silently caps the request at its system limit, so success does not prove that the full
// size was granted.
ErrorPtr UDPConn::SetReadBuffer(int bytes) {
  if (closed()) return Error::Wrap(errClosedConn());
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return nullptr;
}

ErrorPtr UDPConn::SetWriteBuffer(int bytes) {
  if (closed()) return Error::Wrap(errClosedConn());
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  return nullptr;
}

void UDPConn::Shutdown() {
  // The exchange lets only the first caller continue. Setting the flag before the shutdown
  // matters: a woken ReadFrom checks it to tell closure from an empty datagram.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // On an unconnected UDP socket this reports ENOTCONN, but it still marks the socket shut down
  // and wakes every thread blocked in a receive on it, which is all we want from it.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

ErrorPtr UDPConn::Close() {
  if (!fd_.valid()) return Error::Wrap(errClosedConn());
  Shutdown();
  // The descriptor is given up before close, so a failed close is not retried and a later Close
  // returns the closed-connection error.
  int fd = fd_.release();
  if (::close(fd) != 0) return Error::FromErrno("close", errno);
  return nullptr;
}

}  // namespace vantrel
