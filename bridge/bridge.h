// Bridge: accepts KCP sessions on a UDP address and forwards each one to a TCP target, on one
// event loop of the given group.
//
// Every accepted session is tuned like the gateway's, the target is dialed (bounded by
// kDialTimeout) and a relay (relay/relay.h) copies between them; while the dial is under way the
// session keeps what arrives. A target that refuses costs only that session. Shutdown ends
// everything: the listener, every dial and every relay.
//
// Thread safety: Listen, Serve, Shutdown, ActiveRelays and Addr are thread-safe, but not from a
// loop thread of the group (they wait for the loop).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/event_loop.h"
#include "base/resolver.h"
#include "session/listener.h"

namespace vantrel::bridge {

class Tunnel;

class Bridge {
 public:
  // Binds laddr (as SessionListener::Listen) on loop 0 of `loops`, with both socket buffers of the
  // shared socket set to `socketBuffer` bytes (0: the system's).
  static ErrorPtr Listen(LoopGroup& loops, std::string_view laddr, std::string target,
                         int socketBuffer, std::unique_ptr<Bridge>* out);
  // Shutdown, then waits until every relay has ended.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits until Shutdown or until the listener fails; returns null after Shutdown, or the error
  // that ended accepting (also logged).
  ErrorPtr Serve();
  // Closes the listener and every relay. Later calls do nothing.
  void Shutdown();
  // Sessions being dialed or relayed now (for tests).
  size_t ActiveRelays();
  SockAddr Addr() const { return addr_; }

  Bridge(EventLoop* loop, std::string target);  // use Listen

 private:
  friend class Tunnel;
  void accept(std::unique_ptr<Session> s);
  void remove(Tunnel* t);
  void stopOnLoop();

  EventLoop* const loop_;
  const std::string target_;
  SockAddr addr_;
  Resolver resolver_{1};  // the bridge dials one target: one lookup at a time is plenty
  std::unique_ptr<SessionListener> listener_;                   // loop only
  std::unordered_map<Tunnel*, std::unique_ptr<Tunnel>> tunnels_;  // loop only
  bool stopping_ = false;                                        // loop only

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  ErrorPtr failure_;
};

}  // namespace vantrel::bridge
