#include "base/buffer_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

// Counts every global allocation of this program, so that "allocates nothing" is checked against
// the allocator itself rather than against the pool's own bookkeeping.
namespace {
std::atomic<long> gNews{0};
}
// Out of line, so that the compiler does not pair an inlined free() with a new-expression and
// warn about a mismatch that is not there.
__attribute__((noinline)) void* operator new(size_t n) {
  gNews.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vantrel {
namespace {

TEST(BufferPoolTest, HandleOwnsExactlyOneBuffer) {
  BufferPool pool;
  PoolBuffer a = pool.Get(100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_EQ(a.Span().size(), 100u);
  EXPECT_EQ(PoolBuffer::capacity(), datagramLimit);
  EXPECT_EQ(pool.Outstanding(), 1u);

  PoolBuffer b = std::move(a);  // moves ownership; the source gives nothing back
  EXPECT_FALSE(a);
  EXPECT_EQ(pool.Outstanding(), 1u);
  a.reset();
  EXPECT_EQ(pool.Outstanding(), 1u);

  PoolBuffer c = pool.Get();
  EXPECT_EQ(c.size(), datagramLimit);
  EXPECT_NE(c.data(), b.data());
  c = std::move(b);  // the buffer c held goes back; b's now lives in c
  EXPECT_EQ(pool.Outstanding(), 1u);
  c = std::move(c);  // self-move changes nothing
  EXPECT_TRUE(c);
  EXPECT_EQ(pool.Outstanding(), 1u);

  c.reset();
  c.reset();  // a second reset gives nothing back twice
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_EQ(pool.Allocated(), 2u);

  // Returned buffers are reused before new ones are made.
  PoolBuffer d = pool.Get(), e = pool.Get();
  EXPECT_EQ(pool.Allocated(), 2u);
}

// Threads take, fill, hold and return buffers at random. A buffer handed to two owners at once
// shows up as a pattern overwritten by the other owner.
TEST(BufferPoolTest, ConcurrentOwnersNeverShareABuffer) {
  constexpr int kThreads = 4, kRounds = 5000, kMaxHeld = 8;
  BufferPool pool;
  std::atomic<int> corrupt{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      std::vector<std::pair<PoolBuffer, uint8_t>> held;
      auto release = [&](size_t i) {
        auto& [buf, tag] = held[i];
        for (uint8_t byte : buf.Span()) {
          if (byte != tag) {
            corrupt.fetch_add(1);
            break;
          }
        }
        held.erase(held.begin() + static_cast<long>(i));
      };
      for (int r = 0; r < kRounds; ++r) {
        if (held.size() < kMaxHeld && (held.empty() || rng() % 2)) {
          PoolBuffer b = pool.Get(1 + rng() % datagramLimit);
          uint8_t tag = static_cast<uint8_t>(t * 64 + r % 64);
          std::memset(b.data(), tag, b.size());
          held.emplace_back(std::move(b), tag);
        } else {
          release(rng() % held.size());
        }
      }
      while (!held.empty()) release(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(corrupt.load(), 0);
  EXPECT_EQ(pool.Outstanding(), 0u);
  EXPECT_LE(pool.Allocated(), size_t{kThreads * kMaxHeld});
}

TEST(BufferPoolTest, SteadyStateAllocatesNothing) {
  BufferPool pool;
  std::vector<PoolBuffer> held;
  held.reserve(64);
  auto cycle = [&] {
    for (int i = 0; i < 64; ++i) held.push_back(pool.Get(i * 20));
    held.clear();
  };
  cycle();  // warm-up: the buffers and the free list's storage are made here
  long before = gNews.load();
  for (int i = 0; i < 1000; ++i) cycle();
  EXPECT_EQ(gNews.load(), before);
  EXPECT_EQ(pool.Allocated(), 64u);
}

TEST(BufferPoolTest, SharedPoolIsOneInstance) {
  EXPECT_EQ(&txBufferPool(), &txBufferPool());
  size_t out = txBufferPool().Outstanding();
  {
    PoolBuffer b = txBufferPool().Get(24);
    EXPECT_EQ(txBufferPool().Outstanding(), out + 1);
  }
  EXPECT_EQ(txBufferPool().Outstanding(), out);
}

}  // namespace
}  // namespace vantrel
