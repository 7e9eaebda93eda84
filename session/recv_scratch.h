// The receive scratch of the calling thread: every socket on one loop reads into the same
// RecvBatch (about 1 MiB), made the first time the thread receives, freed when it ends.
#pragma once

#include "base/udp_socket.h"

namespace vantrel {

inline RecvBatch& LoopRecvBatch() {
  thread_local RecvBatch batch;
  return batch;
}

}  // namespace vantrel
