#include "base/buffer_pool.h"

namespace vantrel {

BufferPool::~BufferPool() {
  for (uint8_t* p : free_) delete[] p;
}

PoolBuffer BufferPool::Get(size_t size) {
  if (size > datagramLimit) __builtin_trap();  // a caller's bug: no view past the buffer
  uint8_t* p = nullptr;
  {
    std::lock_guard lock(mu_);
    ++outstanding_;
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    } else {
      ++allocated_;
    }
  }
  if (!p) p = new uint8_t[datagramLimit];
  return PoolBuffer(this, p, size);
}

void BufferPool::Return(uint8_t* data) {
  std::lock_guard lock(mu_);
  --outstanding_;
  free_.push_back(data);
}

size_t BufferPool::Outstanding() const {
  std::lock_guard lock(mu_);
  return outstanding_;
}

size_t BufferPool::Allocated() const {
  std::lock_guard lock(mu_);
  return allocated_;
}

BufferPool& txBufferPool() {
  // Never destroyed: buffers may be returned by threads that outlive static destruction.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

}  // namespace vantrel
