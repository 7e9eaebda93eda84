// A TCP listener, closable from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/fd.h"
#include "base/error.h"
#include "base/sockaddr.h"

namespace vantrel {

// A listening TCP socket. Close may run while another thread is blocked in Accept.
class TcpListener {
 public:
  // Binds and listens on addr. Error text: "listen tcp <addr>: <call>: <reason>".
  static ErrorPtr Listen(const SockAddr& addr, std::unique_ptr<TcpListener>* out);

  // Shuts the socket down, which wakes a thread blocked accepting on it.
  void Close();
  bool Closed() const { return closed_.load(); }
  SockAddr Addr() const;
  // The listening descriptor, for a caller that accepts on an event loop.
  int Fd() const { return fd_.get(); }

 private:
  explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel
