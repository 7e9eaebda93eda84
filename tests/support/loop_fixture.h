// Test fixtures for code that lives on an event loop: one loop on its own thread, a way to run a
// step on it and wait, and two sessions on loopback sockets that talk to each other.
#pragma once

#include <functional>
#include <memory>

#include "base/event_loop.h"
#include "base/udp_socket.h"
#include "session/session.h"

namespace vantrel::testing {

class LoopThread {
 public:
  // On `clock`: the steady clock, or a test's ManualClock (support/manual_clock.h).
  explicit LoopThread(LoopClock& clock = SteadyClock()) : group_(1, clock) {}
  EventLoop* Loop() { return &group_.at(0); }
  // Runs f on the loop and waits for it.
  void Run(const std::function<void()>& f) { group_.at(0).RunInLoopAndWait(f); }

 private:
  LoopGroup group_;
};

// Two sockets bound to 127.0.0.1 (made on any thread) and sessions opened on them on `loop`,
// each the other's remote, sharing `conv`. Either side may be opened later (a peer that appears
// late), or never (a deaf peer: the socket exists and nobody reads it).
struct SocketPair {
  std::unique_ptr<UdpSocket> a, b;
  SockAddr addrA, addrB;
  SocketPair() {
    UdpSocket::Bind(SockAddr::Loopback4(0), &a);
    UdpSocket::Bind(SockAddr::Loopback4(0), &b);
    addrA = a->LocalAddr();
    addrB = b->LocalAddr();
  }
  // On the loop thread.
  std::unique_ptr<Session> OpenA(EventLoop* loop, uint32_t conv = 7) {
    std::unique_ptr<Session> s;
    CoreOptions o;
    o.conv = conv;
    Session::Open(loop, std::move(a), addrB, std::move(o), &s);
    return s;
  }
  std::unique_ptr<Session> OpenB(EventLoop* loop, uint32_t conv = 7) {
    std::unique_ptr<Session> s;
    CoreOptions o;
    o.conv = conv;
    Session::Open(loop, std::move(b), addrA, std::move(o), &s);
    return s;
  }
};

}  // namespace vantrel::testing
