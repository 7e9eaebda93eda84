// ViaPath: the gateway's one association with its tunnel-mode bridge (tunnel/association.h).
// Opened at the first connection that needs it, shared by every connection after, each a stream
// of its own; kept kViaLinger after its last stream so that the next connection finds it warm;
// opened again when it has ended (a dead link, a silent bridge, another clock), which it says in
// one line.
//
// Threading: one loop (every tunnel-mode client lives on it), made and destroyed there too.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/event_loop.h"
#include "tunnel/association.h"
#include "session/tuning.h"

namespace vantrel {

// How long an association with no stream is kept.
inline constexpr std::chrono::seconds kViaLinger{120};

struct ViaSettings {
  SockAddr bridge;
  std::shared_ptr<const PacketKey> key;
  RelayTuning tuning;
  Liveness liveness;
  std::chrono::milliseconds linger = kViaLinger;
};

class ViaPath {
 public:
  ViaPath(EventLoop* loop, ViaSettings settings);
  ~ViaPath();  // closes the association: its streams are reset
  ViaPath(const ViaPath&) = delete;
  ViaPath& operator=(const ViaPath&) = delete;

  // A new stream to the bridge, on the association (opened now when there is none).
  ErrorPtr Open(std::unique_ptr<Stream>* out);
  // The association in use, or null (tests and stats).
  const Association* GetAssociation() const { return assoc_.get(); }

 private:
  void Ended(const ErrorPtr& err);
  void OnLinger();

  EventLoop* const loop_;
  const ViaSettings settings_;
  std::shared_ptr<Association> assoc_;
  Timer linger_;
};

}  // namespace vantrel
