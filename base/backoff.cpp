/*
 * Picks the next wait from a failure's errno and the previous wait.
 */
#include "base/backoff.h"

#include <algorithm>
#include <cerrno>

namespace vantrel {

std::chrono::milliseconds AcceptBackoff::OnError(const ErrorPtr& err) {
  using std::chrono::milliseconds;
  switch (err ? err->Errnum() : 0) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      // Successive waits are 5, 10, 20 and so on to 640, then 1000, as 1280 is capped.
      delay_ = delay_.count() == 0 ? milliseconds(5) : std::min(delay_ * 2, milliseconds(1000));
      return delay_;
    default:
      delay_ = milliseconds(0);
      return delay_;
  }
}

}  // namespace vantrel
