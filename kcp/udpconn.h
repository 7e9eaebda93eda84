// UDPConn: one owned UDP socket, usable from several threads, that can be shut down while another
// thread is blocked reading it.
//
// Shutdown() marks the socket closed and wakes any blocked read (shutdown(2) on the socket); from
// then on every read and write fails with "use of closed network connection". The descriptor
// itself stays open until Close() or the destructor, so its number cannot be reused under a call
// still running on it: the owner must make sure no thread uses the socket before calling Close().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/fd.h"
#include "base/sockaddr.h"

namespace vantrel {

// The error of any operation on a socket after Shutdown().
const ErrorPtr& errClosedConn();

class UDPConn {
 public:
  // Opens a socket on the wildcard address with a system-chosen port: IPv4 only when ipv4 is
  // true, dual-stack IPv6 otherwise.
  static ErrorPtr Open(bool ipv4, std::unique_ptr<UDPConn>* out);
  // Opens a socket bound to `local` (tests and tools: e.g. 127.0.0.1 port 0).
  static ErrorPtr Bind(const SockAddr& local, std::unique_ptr<UDPConn>* out);

  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;
  ~UDPConn();

  // Receives one datagram (cut to buf's size) and its source. Blocks. Thread-safe.
  ErrorPtr ReadFrom(std::span<uint8_t> buf, size_t* n, SockAddr* from);
  // Sends one datagram to `to`. Blocks while the send buffer is full. Thread-safe.
  ErrorPtr WriteTo(std::span<const uint8_t> buf, const SockAddr& to, size_t* n);

  // The bound address, read once when the socket was opened.
  const SockAddr& LocalAddr() const { return local_; }
  // True for an IPv4 socket, false for a dual-stack IPv6 one.
  bool ipv4() const { return local_.family() == AF_INET; }
  // SO_RCVBUF / SO_SNDBUF. The kernel may cap the value; that is not an error.
  ErrorPtr SetReadBuffer(int bytes);
  ErrorPtr SetWriteBuffer(int bytes);

  // Marks the socket closed and wakes blocked readers. Idempotent. Thread-safe.
  void Shutdown();
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Shuts down (if not yet) and closes the descriptor; returns close(2)'s result. Only once no
  // other thread uses the socket. A second call returns errClosedConn.
  ErrorPtr Close();

  // The descriptor, for the batched wrapper. Valid until Close().
  int fd() const { return fd_.get(); }
  // An address in the form this socket's calls take: IPv4-mapped for a dual-stack socket, plain
  // IPv4 for an IPv4 socket.
  SockAddr ForSocket(const SockAddr& a) const { return ipv4() ? a.Unmapped() : a.Mapped(); }

 private:
  UDPConn(UniqueFd fd, SockAddr local) : fd_(std::move(fd)), local_(local) {}
  static ErrorPtr Make(UniqueFd fd, std::unique_ptr<UDPConn>* out);

  UniqueFd fd_;
  SockAddr local_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel
