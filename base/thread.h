// A joinable thread started with a chosen stack size. The owner must join it (or the destructor
// joins); nothing is detached.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace vantrel {

// Stack for per-connection threads: they run short loops with 32 KiB buffers at most.
inline constexpr size_t kConnThreadStack = 256 * 1024;

class Thread {
 public:
  Thread() = default;
  // Starts fn on a new thread with a stack of stackBytes. When the system refuses a new thread,
  // fn is dropped without running and joinable() is false.
  Thread(size_t stackBytes, std::function<void()> fn);
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();  // joins if still joinable

  bool joinable() const { return started_; }
  void join();

 private:
  pthread_t tid_{};
  bool started_ = false;
};

// Number of live threads in this process (read from /proc; for leak checks in tests).
int ProcessThreadCount();

}  // namespace vantrel
