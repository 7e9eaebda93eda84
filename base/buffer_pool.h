// txBufferPool: the process-wide pool of datagram-sized byte buffers.
//
// Every buffer holds datagramLimit (1500) bytes. A PoolBuffer is the one owner of a pooled buffer:
// move-only, it gives the buffer back when it is destroyed or reset, so a buffer can be neither
// lost nor returned twice. Get/return are safe from any thread. In steady state nothing is
// allocated: returned buffers are reused, and the free list keeps its storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace vantrel {

inline constexpr size_t datagramLimit = 1500;

class BufferPool;

class PoolBuffer {
 public:
  PoolBuffer() = default;
  PoolBuffer(PoolBuffer&& o) noexcept
      : pool_(std::exchange(o.pool_, nullptr)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  PoolBuffer& operator=(PoolBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      pool_ = std::exchange(o.pool_, nullptr);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  ~PoolBuffer() { reset(); }

  // Gives the buffer back to its pool (if any) and leaves this handle empty.
  void reset();

  explicit operator bool() const { return data_ != nullptr; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  // The length in use; the capacity is always datagramLimit.
  size_t size() const { return size_; }
  static constexpr size_t capacity() { return datagramLimit; }
  // Sets the length in use. Contents are kept. A length above capacity() is a caller's bug and
  // aborts rather than hand out a view past the buffer.
  void resize(size_t n) {
    if (n > datagramLimit) __builtin_trap();
    size_ = static_cast<uint32_t>(n);
  }
  std::span<uint8_t> Span() { return {data_, size_}; }
  std::span<const uint8_t> Span() const { return {data_, size_}; }

 private:
  friend class BufferPool;
  PoolBuffer(BufferPool* pool, uint8_t* data, size_t size)
      : pool_(pool), data_(data), size_(static_cast<uint32_t>(size)) {}

  BufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer whose length is `size` (<= datagramLimit); contents are unspecified.
  // Makes a new buffer when the pool is empty. Thread-safe.
  PoolBuffer Get(size_t size = datagramLimit);

  // Buffers handed out and not yet given back (for leak checks in tests).
  size_t Outstanding() const;
  // Buffers ever made by this pool.
  size_t Allocated() const;

 private:
  friend class PoolBuffer;
  void Return(uint8_t* data);

  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;
  size_t allocated_ = 0;
  size_t outstanding_ = 0;
};

// The process-wide pool shared by every session and control block.
BufferPool& txBufferPool();

inline void PoolBuffer::reset() {
  if (data_) pool_->Return(data_);
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

}  // namespace vantrel
