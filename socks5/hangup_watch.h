// HangupWatch: notices when a client socket fails or is hung up, without reading from it.
//
// A relay whose upstream copy is stuck in a write that cannot progress never reads the client
// again, so it would not see the client leave. One process-wide thread waits (epoll) on every
// watched socket for an error or a hang-up only; it never consumes data and ignores a plain
// half-close (FIN), which the copy itself sees once it reads again. A reset is seen at once.
//
// Thread-safe. The watch thread lives as long as the process, like the transport's scheduler.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/fd.h"
#include "base/signal.h"
#include "base/thread.h"

namespace vantrel {

class HangupWatch {
 public:
  // The process-wide watch; its thread starts on the first call.
  static HangupWatch& Get();

  // Notifies `gone` (at most once) when fd reports an error or hang-up. Returns a handle for
  // Remove, or 0 when the socket cannot be watched (the caller then relies on its reads alone).
  uint64_t Add(int fd, Signal* gone);
  // Stops watching. Once it returns, `gone` is never touched again for this handle; call it
  // before the descriptor is closed or reused.
  void Remove(int fd, uint64_t handle);

 private:
  HangupWatch();
  void Run();

  UniqueFd ep_;
  std::mutex mu_;  // guards watched_ and every notify made from it
  std::unordered_map<uint64_t, Signal*> watched_;
  uint64_t next_ = 1;
  Thread thread_;
};

}  // namespace vantrel
