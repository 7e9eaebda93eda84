#include "tunnel/port_hop.h"

#include <algorithm>

#include "base/log.h"
#include "base/random.h"
#include "tunnel/association.h"

namespace vantrel {
namespace {

// A uniform draw from [0, n); 0 when n is 0 or the system has no randomness to give.
uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  uint8_t b[4];
  if (!FillRandom(b)) return 0;
  const uint32_t v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<uint32_t>((static_cast<uint64_t>(v) * n) >> 32);
}

// How often a moving association is looked at: a timeout is noticed within a small part of it.
constexpr uint32_t kBusyTickMs = 10;
// An association that has moved nothing for this long is idle: no probe is kept out.
constexpr uint32_t kActiveForMs = 1000;
// A probe unanswered while datagrams still arrive: this many timeouts before the port is left.
constexpr uint32_t kOneWayTimeouts = 3;
// The timeout used before the path has a round trip measured.
constexpr uint32_t kFirstRtoMs = 1000;

}  // namespace

PortHopper::PortHopper(EventLoop* loop, HopPlan plan)
    : loop_(loop), plan_(std::move(plan)), tick_(loop, [this] { OnTick(); }) {
  port_ = plan_.ports.first;
}

PortHopper::~PortHopper() { tick_.Cancel(); }

SockAddr PortHopper::PickAddress() {
  port_ = static_cast<uint16_t>(plan_.ports.first +
                                RandomBelow(static_cast<uint32_t>(plan_.ports.Count())));
  return AddrOnPort(plan_.bridge, port_);
}

void PortHopper::Follow(const std::shared_ptr<Association>& assoc) {
  assoc_ = assoc;
  probing_ = false;
  lastBytesRead_ = 0;
  const uint32_t now = loop_->NowMs();
  lastReadAt_ = now;
  if (!assoc) {
    tick_.Cancel();
    return;
  }
  ScheduleNext(now);
  OnTick();
}

void PortHopper::ScheduleNext(uint32_t now) {
  if (plan_.every.count() <= 0) return;
  const auto every = static_cast<uint32_t>(plan_.every.count());
  const auto spread = static_cast<uint32_t>(every * kHopSpread);
  nextHopAt_ = now + every - spread + RandomBelow(2 * spread + 1);
}

uint16_t PortHopper::OtherPort() {
  const auto n = static_cast<uint32_t>(plan_.ports.Count());
  if (n == 1) return plan_.ports.first;
  // Any port but the one in use, each as likely.
  uint32_t at = RandomBelow(n - 1);
  if (plan_.ports.first + at >= port_) ++at;
  return static_cast<uint16_t>(plan_.ports.first + at);
}

void PortHopper::Hop(const char* why) {
  std::shared_ptr<Association> assoc = assoc_.lock();
  if (!assoc || assoc->Ended()) return;
  const uint16_t was = port_;
  const uint16_t next = OtherPort();
  Session& s = assoc->GetSession();
  if (ErrorPtr err = s.Hop(AddrOnPort(plan_.bridge, next))) {
    if (LogDebug()) Logf("Port hop from %u failed: %s\n", was, err->Text().c_str());
    return;
  }
  port_ = next;
  ++hops_;
  const uint32_t now = loop_->NowMs();
  // The bridge learns the new address from the first datagram that reaches it: a probe now, so
  // that an association with nothing to say is found there too.
  if (!probing_ && s.Call([](ConnCore& c, uint32_t at) { return c.SendProbe(at); })) {
    probing_ = true;
  }
  probeSentAt_ = now;
  if (LogDebug()) {
    Logf("Port hop to %s:%u from %u (%s)\n", plan_.bridge.Unmapped().ToString().c_str(), next, was,
         why);
  }
}

void PortHopper::OnTick() {
  std::shared_ptr<Association> assoc = assoc_.lock();
  if (!assoc || assoc->Ended()) return;
  const uint32_t now = loop_->NowMs();
  Session& s = assoc->GetSession();
  ConnCore& core = s.Core();
  const uint64_t read = core.BytesRead();
  if (read != lastBytesRead_) {
    lastBytesRead_ = read;
    lastReadAt_ = now;
  }
  const bool active =
      core.Figures().inFlight > 0 || static_cast<int32_t>(now - lastReadAt_) < static_cast<int32_t>(kActiveForMs);
  if (probing_ && core.ProbeAnswered()) probing_ = false;
  const uint32_t rto = core.PathRto() > 0 ? core.PathRto() : kFirstRtoMs;
  // Unanswered for a timeout, and nothing at all heard for a round trip (what was on its way when
  // the port went dark has arrived by then): the port is dark. Datagrams still coming in while
  // the probe goes unanswered are more likely a queue in the way than a dead port (or the port is
  // dark one way only): that takes a few timeouts.
  const auto waited = static_cast<int32_t>(now - probeSentAt_);
  const auto quiet = static_cast<int32_t>(core.PathSrtt() > 0 ? core.PathSrtt() : rto / 2);
  const bool silent = !core.HeardPeer() || static_cast<int32_t>(now - core.LastHeard()) >= quiet;
  if (probing_ && waited >= static_cast<int32_t>(rto) &&
      (silent || waited >= static_cast<int32_t>(kOneWayTimeouts * rto))) {
    Hop(silent ? "nothing heard for a retransmission timeout" : "no answer to a probe");
  } else if (plan_.every.count() > 0 && static_cast<int32_t>(now - nextHopAt_) >= 0) {
    Hop("scheduled");
    ScheduleNext(now);
  }
  if (!assoc_.lock() || assoc->Ended()) return;
  if (active && !probing_ && s.Call([](ConnCore& c, uint32_t at) { return c.SendProbe(at); })) {
    probing_ = true;
    probeSentAt_ = now;
  }
  uint32_t wait = active || probing_ ? kBusyTickMs : kActiveForMs;
  if (plan_.every.count() > 0) {
    const int32_t untilHop = static_cast<int32_t>(nextHopAt_ - now);
    wait = std::min(wait, static_cast<uint32_t>(std::max(untilHop, 1)));
  }
  tick_.ArmIn(std::chrono::milliseconds(wait));
}

}  // namespace vantrel
