// AcceptBackoff: how long to pause after a call failed for want of descriptors or memory, which
// retrying at once would not cure: the gateway's accept loop, the bridge's dials.
#pragma once

#include <chrono>

#include "base/error.h"

namespace vantrel {

// Running out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) makes the waits grow
// from 5 ms to 1 s; any other failure and any success bring the wait back to none.
class AcceptBackoff {
 public:
  std::chrono::milliseconds OnError(const ErrorPtr& err);
  void OnSuccess() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

}  // namespace vantrel
