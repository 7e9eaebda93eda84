// StopSignals: runs a callback on an ordinary thread whenever SIGINT or SIGTERM arrives.
//
// The signal handler does the one async-signal-safe thing, writing the signal number into a pipe;
// a watcher thread reads the pipe and calls the callback. This works whichever thread the kernel
// picks for the signal, so no thread has to block the signals before others start.
#pragma once

#include <signal.h>

#include <array>
#include <functional>
#include <memory>

#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

namespace vantrel::bridge {

class StopSignals {
 public:
  // Installs the handlers and starts the watcher. Only one instance may exist at a time.
  static ErrorPtr Start(std::function<void(int signo)> on_signal,
                        std::unique_ptr<StopSignals>* out);
  // Ends the watcher (joins it) and puts the previous handlers back.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  StopSignals() = default;
  void Watch();

  std::function<void(int)> on_signal_;
  UniqueFd read_end_;
  UniqueFd write_end_;
  Thread watcher_;
  std::array<struct sigaction, 2> old_{};  // previous SIGINT and SIGTERM actions, in that order
  bool installed_ = false;
};

}  // namespace vantrel::bridge
