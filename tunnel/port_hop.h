// PortHopper: moves the gateway's association with one exit among the UDP ports of the exit's
// range, each time to a fresh local socket as well, so that the path between sees a new flow
// (Session::Hop). Nothing of the association changes: its core, its streams and their bytes in
// flight go on, and the bridge finds it on the new port by its keys (session/listener.h).
//
// When: every `every` with a random spread of a fifth either way (none when `every` is zero), and
// at once when the port in use stops answering. While the association moves data (something in
// flight, or bytes read within the last second), one probe is kept out (ConnCore::SendProbe: a
// round trip, no data); a probe unanswered for one retransmission timeout of the path, with
// nothing at all heard from the bridge for a round trip, means the port is gone, and the association
// hops. What was lost there is sent again at once on the new port (ConnCore::PathMoved), so a
// dark port costs about a timeout and a round trip. A probe unanswered while datagrams still come
// in (a queue in the way, or a port dark one way only) is given kOneWayTimeouts timeouts. A hop
// made in error loses nothing.
//
// The first port is picked at random: gateways that share a range spread over it.
//
// Threading: the association's loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/event_loop.h"
#include "base/port_range.h"
#include "base/sockaddr.h"

namespace vantrel {

class Association;

// The spread of a scheduled hop: a fifth of the interval either way.
inline constexpr double kHopSpread = 0.2;

struct HopPlan {
  SockAddr bridge;  // the exit's address; its port is replaced by one of `ports`
  PortRange ports;
  std::chrono::milliseconds every{0};  // 0: only away from a port that stopped answering
};

class PortHopper {
 public:
  PortHopper(EventLoop* loop, HopPlan plan);
  ~PortHopper();
  PortHopper(const PortHopper&) = delete;
  PortHopper& operator=(const PortHopper&) = delete;

  // Where a new association goes: a port of the range at random.
  SockAddr PickAddress();
  // Watches `assoc` (dialed to PickAddress's address) from now on; null stops watching.
  void Follow(const std::shared_ptr<Association>& assoc);
  // Hops made since the hopper was made, over every association it followed.
  uint64_t Hops() const { return hops_; }
  // The port in use now.
  uint16_t Port() const { return port_; }

 private:
  void OnTick();
  void Hop(const char* why);
  void ScheduleNext(uint32_t now);
  uint16_t OtherPort();

  EventLoop* const loop_;
  const HopPlan plan_;
  std::weak_ptr<Association> assoc_;
  uint16_t port_ = 0;
  uint64_t hops_ = 0;
  uint32_t nextHopAt_ = 0;  // scheduled hops only
  bool probing_ = false;
  uint32_t probeSentAt_ = 0;
  uint64_t lastBytesRead_ = 0;
  uint32_t lastReadAt_ = 0;
  Timer tick_;
};

}  // namespace vantrel
