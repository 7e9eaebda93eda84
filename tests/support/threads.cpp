/*
 * Takes thread counts that can be compared across a test: one after a throwaway thread has run,
 * one polled until it matches.
 */
#include "support/threads.h"

#include <chrono>
#include <thread>

#include "base/thread.h"

namespace vantrel {

int SettledThreadCount() {
  // A static initializer, so the extra thread is started and joined on the first call only.
  static const bool kPrimed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)kPrimed;
  return ProcessThreadCount();
}

int ThreadCountOnceItIs(int want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int n = ProcessThreadCount();
  while (n != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ProcessThreadCount();
  }
  return n;
}

}  // namespace vantrel
