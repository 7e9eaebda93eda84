#include "support/threads.h"

#include <thread>

#include "base/thread.h"

namespace vantrel {

int SettledThreadCount() {
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  return ProcessThreadCount();
}

}  // namespace vantrel
