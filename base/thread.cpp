/*
 * Runs a callable on a pthread and counts the threads of the process. started_ says whether tid_
 * still needs a join: it is set once creation succeeds, handed over on a move and cleared by join.
 */
#include "base/thread.h"

#include <dirent.h>

#include <memory>
#include <utility>

namespace vantrel {
namespace {
void* Trampoline(void* arg) {
  // The new thread owns the heap copy and frees it when the callable returns.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}
}  // namespace

Thread::Thread(size_t stackBytes, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  auto* heapFn = new std::function<void()>(std::move(fn));
  int rc = pthread_create(&tid_, &attr, Trampoline, heapFn);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heapFn;  // fn never ran; the caller sees joinable() == false
    return;
  }
  started_ = true;
}

Thread::Thread(Thread&& o) noexcept
    : tid_(o.tid_), started_(std::exchange(o.started_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Blocks until the current thread ends, since overwriting tid_ would lose the handle.
    join();
    tid_ = o.tid_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!started_) return;
  pthread_join(tid_, nullptr);
  started_ = false;
}

int ProcessThreadCount() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; the other entries are one per thread.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace vantrel
