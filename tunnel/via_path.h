// ViaPath: the gateway's associations with its tunnel-mode exits (tunnel/association.h), one per
// exit, and the choice of the exit each new connection goes to.
//
// One exit: its association is opened at the first connection that needs it, shared by every
// connection after, each a stream of its own; kept kViaLinger after its last stream so that the
// next connection finds it warm; opened again when it has ended (a dead link, a silent bridge,
// another clock), which it says in one line.
//
// Several exits (in the order given): from Start on, every exit has an association, probed every
// probeInterval (an empty message its peer acknowledges: a round trip, no data; ConnCore's
// SendProbe). An exit is healthy once a probe was answered, and stops being healthy when one has
// gone unanswered for probeGrace (or four round trips, if longer) or its association ended; an
// ended association is opened again at the next probe, and so is the idle association of an exit
// not in use that has not answered for 5 s (a restarted bridge knows nothing of it). New
// connections go to the exit an ExitChooser (tunnel/exit_choice.h) picks from that; when the exit
// in use stops being healthy the next connection goes to the next healthy one at once, and one line
// names the failover. Streams already on an association stay there; those of an association that
// ends are reset.
//
// Ports: an exit on a port range (or any exit, with ViaSettings::hop) has its association moved
// among its ports by a PortHopper, which counts the hops for the stats.
//
// Threading: one loop (every tunnel-mode client lives on it); made and destroyed on any thread
// while the loop does not run it, every other method on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event_loop.h"
#include "base/port_range.h"
#include "session/tuning.h"
#include "tunnel/association.h"
#include "tunnel/exit_choice.h"
#include "tunnel/port_hop.h"

namespace vantrel {

// How long an association with no stream is kept (one exit).
inline constexpr std::chrono::seconds kViaLinger{120};
// Several exits: how often each is probed, and how long a probe may go unanswered.
inline constexpr std::chrono::milliseconds kProbeInterval{500};
inline constexpr std::chrono::milliseconds kProbeGrace{1000};

struct ViaExit {
  SockAddr bridge;
  std::shared_ptr<const PacketKey> key;
  // The exit's ports: bridge's own (empty range), or a range its association hops among
  // (tunnel/port_hop.h).
  PortRange ports;
};

struct ViaSettings {
  std::vector<ViaExit> exits;  // at least one, in the order given
  RelayTuning tuning;
  Liveness liveness;
  std::chrono::milliseconds linger = kViaLinger;
  ViaPolicy policy = ViaPolicy::kRtt;
  std::chrono::milliseconds probeInterval = kProbeInterval;
  std::chrono::milliseconds probeGrace = kProbeGrace;
  SwitchRule rule;
  // Exits on a port range: how often their associations hop (0: only away from a dark port).
  std::chrono::milliseconds hop{0};
};

// What the stats views show of one exit.
struct ExitStatus {
  SockAddr bridge;
  bool inUse = false;
  bool healthy = false;  // one exit: its association is open and has heard the exit
  bool open = false;     // an association is open
  uint32_t srttMs = 0;   // the association's smoothed round trip; 0: none measured
  size_t streams = 0;
  uint64_t hops = 0;  // port hops of its associations (tunnel/port_hop.h)
};

struct ViaStatus {
  std::vector<ExitStatus> exits;
  uint64_t failovers = 0;  // the exit in use was replaced because it stopped being healthy
  uint64_t hops = 0;       // port hops, every exit's together
};

// The status of every started ViaPath of the calling thread's loop (stats).
std::vector<ViaStatus> ViaStatusOfThisLoop();

class ViaPath {
 public:
  ViaPath(EventLoop* loop, ViaSettings settings);
  ~ViaPath();  // closes the associations: their streams are reset
  ViaPath(const ViaPath&) = delete;
  ViaPath& operator=(const ViaPath&) = delete;

  // Several exits: opens an association to each and starts probing. One exit: nothing to open.
  // Either way the stats views see it from now on.
  void Start();
  // A new stream to the exit in use, on its association (opened now when there is none).
  ErrorPtr Open(std::unique_ptr<Stream>* out);
  // The association of the exit in use, or null (tests).
  const Association* GetAssociation() const;
  ViaStatus Status() const;

 private:
  struct Link {
    ViaExit exit;
    std::shared_ptr<Association> assoc;
    uint32_t probeSentAt = 0;
    bool probing = false;   // a probe is out
    bool probeNow = false;  // a fresh association: probed at once
    bool healthy = false;
    bool reported = true;  // what the log last said of it: answering (several exits)
    std::string why;       // why it is not healthy, for the log
    std::unique_ptr<PortHopper> hopper;  // an exit on a port range, or with hopping on
  };
  size_t InUse() const;
  ErrorPtr Dial(size_t i);
  void Ended(size_t i, const ErrorPtr& err);
  void OnLinger();
  // Several exits: probes, then judges.
  void OnProbeTimer();
  void Judge();
  std::string Name(size_t i) const;
  uint32_t SrttMs(size_t i) const;

  EventLoop* const loop_;
  const ViaSettings settings_;
  std::vector<Link> links_;
  ExitChooser chooser_;
  uint64_t failovers_ = 0;
  bool started_ = false;  // in this loop's list for the stats
  Timer linger_;          // one exit
  Timer probe_;           // several exits
};

}  // namespace vantrel
