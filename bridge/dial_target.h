// TargetDial: the bridge's TCP dial on an event loop, bounded in time and cancellable.
//
// A target that silently drops connection attempts would otherwise hold a relay, and the bridge's
// shutdown, for the system's connect timeout of minutes.
//
// Threading: loop thread only. The callback runs exactly once (unless the dial is destroyed
// first), on the loop, never from inside Start or Cancel.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/fd.h"
#include "base/resolver.h"
#include "base/sockaddr.h"

namespace vantrel::bridge {

inline constexpr std::chrono::milliseconds kDialTimeout{10000};

class TargetDial final : public FdHandler {
 public:
  // On success: a connected, non-blocking socket and null. Failures: the resolver's error, "dial
  // tcp <addr>: connect: <reason>", "dial tcp <addr>: i/o timeout" once `limit` has passed, or
  // "dial tcp <addr>: operation was canceled" after Cancel.
  using Done = std::function<void(ErrorPtr err, UniqueFd fd)>;

  TargetDial(EventLoop* loop, Resolver* resolver);
  ~TargetDial() override;
  TargetDial(const TargetDial&) = delete;
  TargetDial& operator=(const TargetDial&) = delete;

  // Resolves "host:port" (IPv4 preferred) and connects.
  void Start(const std::string& hostport, std::chrono::milliseconds limit, Done done);
  void Cancel();

  void OnEvents(uint32_t events) override;

 private:
  void connectTo(const SockAddr& addr);
  void finish(ErrorPtr err);

  EventLoop* const loop_;
  Resolver* const resolver_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // outlives us in the resolver
  Done done_;
  Timer timer_;
  UniqueFd fd_;
  std::string prefix_;
  bool watching_ = false;
  bool resolving_ = false;
  bool canceled_ = false;
};

}  // namespace vantrel::bridge
