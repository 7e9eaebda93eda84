// TargetDial: the bridge's TCP dial on an event loop, bounded in time and cancellable.
//
// A target that silently drops connection attempts would otherwise hold a relay, and the bridge's
// shutdown, for the system's connect timeout of minutes.
//
// Threading: loop thread only. The callback runs exactly once (unless the dial is destroyed
// first), on the loop, never from inside Start or Cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/fd.h"
#include "base/lifeline.h"
#include "base/resolver.h"
#include "base/sockaddr.h"

namespace vantrel::bridge {

inline constexpr std::chrono::milliseconds kDialTimeout{10000};

// The SOCKS5 reply code for a dial's outcome: succeeded for null, not allowed for an address
// `admit` refused, host unreachable for a name that did not resolve, connection refused, network
// or host unreachable, TTL expired for a timeout, general failure for anything else.
uint8_t ReplyCodeFor(const ErrorPtr& err);

class TargetDial final : public FdHandler {
 public:
  // On success: a connected, non-blocking socket and null. Failures: the resolver's error, "dial
  // tcp <addr>: connect: <reason>", "dial tcp <addr>: i/o timeout" once `limit` has passed,
  // "dial tcp <addr>: operation was canceled" after Cancel, or "dial tcp <addr>: <why>" when
  // `admit` refused the address. Each says what failed in its Errnum() (ReplyCodeFor).
  using Done = std::function<void(ErrorPtr err, UniqueFd fd)>;
  // Why the resolved address may not be dialed, or nothing when it may.
  using Admit = std::function<std::optional<std::string>(const SockAddr&)>;

  TargetDial(EventLoop* loop, Resolver* resolver);
  ~TargetDial() override;
  TargetDial(const TargetDial&) = delete;
  TargetDial& operator=(const TargetDial&) = delete;

  // Resolves "host:port" (IPv4 preferred) and connects, once `admit` (when given) allows the
  // address: a name is checked for what it resolves to, which is what is dialed.
  void Start(const std::string& hostport, std::chrono::milliseconds limit, Done done,
             Admit admit = nullptr);
  void Cancel();

  void OnEvents(uint32_t events) override;

 private:
  void ConnectTo(const SockAddr& addr);
  void Finish(ErrorPtr err);

  EventLoop* const loop_;
  Resolver* const resolver_;
  Done done_;
  Admit admit_;
  Timer timer_;
  UniqueFd fd_;
  std::string prefix_;
  bool watching_ = false;
  bool resolving_ = false;
  bool canceled_ = false;
  Lifeline lifeline_;  // its tokens wait in the resolver and on the loop
};

}  // namespace vantrel::bridge
