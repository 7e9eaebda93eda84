// SignalWatcher: runs a callback on an ordinary thread whenever one of a set of signals arrives
// (SIGINT and SIGTERM to stop, SIGUSR1 for a stats report).
//
// The signal handler does the one async-signal-safe thing, writing the signal number into a pipe;
// a watcher thread reads the pipe and calls the callback. This works whichever thread the kernel
// picks for the signal, so no thread has to block the signals before others start.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/thread.h"

namespace vantrel {

class SignalWatcher {
 public:
  // Installs the handlers for `signals` and starts the watcher. Only one instance may exist at a
  // time.
  static ErrorPtr Start(std::vector<int> signals, std::function<void(int signo)> onSignal,
                        std::unique_ptr<SignalWatcher>* out);
  // Ends the watcher (joins it) and puts the previous handlers back.
  ~SignalWatcher();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void Watch();

  std::function<void(int)> onSignal_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  Thread watcher_;
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;  // the previous action of each of signals_
};

}  // namespace vantrel
