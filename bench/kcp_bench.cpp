// Engine cost without sockets: two control blocks back to back in one thread, with the gateway's
// tuning, moving a bulk stream. Reported beside memcpy of the same chunk size in the same run,
// since a payload byte is copied four times on its way (Send, flush, Input, Recv). The datagram
// itself travels as the pool buffer it was built in, as a session's send queue takes it.
//
// Every global allocation is counted, so the report shows allocations per segment in steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kcp/kcp.h"

namespace {
std::atomic<uint64_t> gAllocs{0};
}  // namespace

// The replacements below pair malloc with free themselves; GCC cannot see that once they inline.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace vantrel {
namespace {

constexpr size_t kChunk = 1376;      // one full segment at MTU 1400
constexpr size_t kSource = 8 << 20;  // larger than the caches, like a real stream

// Datagrams in flight in one direction: the engine's own pool buffers, held without a copy as a
// session's send queue holds them, and given back to the pool once delivered.
class Wire {
 public:
  explicit Wire(size_t slots) { queue_.reserve(slots); }
  void Put(PoolBuffer d) {
    if (queue_.size() == queue_.capacity()) std::abort();  // a bench bug, not a measurement
    queue_.push_back(std::move(d));
  }
  template <typename F>
  void Drain(F&& f) {
    for (PoolBuffer& d : queue_) f(std::span<const uint8_t>(d.Span()));
    queue_.clear();
  }

 private:
  std::vector<PoolBuffer> queue_;
};

void GatewayTuning(KCP& k) {
  k.stream = 1;
  k.WndSize(2048, 2048);
  k.NoDelay(1, 30, 2, 1);
  k.SetMtu(1400);
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kSource, 1), dst(kSource);
  size_t off = 0;
  for (auto _ : state) {
    std::memcpy(dst.data() + off, src.data() + off, kChunk);
    benchmark::DoNotOptimize(dst.data());
    off += kChunk;
    if (off + kChunk > kSource) off = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Memcpy);

// One iteration is one round trip: the sender fills its window, flushes, the receiver takes every
// datagram in and reads every segment out, then acknowledges.
void BM_KcpBulk(benchmark::State& state) {
  std::vector<uint8_t> src(kSource);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 131);
  std::vector<uint8_t> rbuf(datagramLimit);
  Wire ab(4096), ba(4096);
  auto a = NewKCP(1, [&](PoolBuffer d) { ab.Put(std::move(d)); });
  auto b = NewKCP(1, [&](PoolBuffer d) { ba.Put(std::move(d)); });
  GatewayTuning(*a);
  GatewayTuning(*b);

  size_t off = 0;
  uint64_t bytes = 0, segs = 0;
  auto round = [&] {
    uint32_t room = std::min(a->snd_wnd, a->rmt_wnd);
    while (static_cast<uint32_t>(a->WaitSnd()) < room) {
      a->Send(std::span<const uint8_t>(src.data() + off, kChunk));
      off += kChunk;
      if (off + kChunk > kSource) off = 0;
    }
    const uint32_t now = currentMs();
    a->flush(false, now);
    ab.Drain([&](std::span<const uint8_t> d) {
      b->Input(d, true, false, now);
      for (int n; (n = b->Recv(rbuf)) > 0;) {
        bytes += static_cast<uint64_t>(n);
        ++segs;
      }
    });
    b->flush(false, now);
    ba.Drain([&](std::span<const uint8_t> d) { a->Input(d, true, false, now); });
  };

  if (gAllocs.load() == 0) state.SkipWithError("allocation counting is not in effect");
  // Reach steady state first: pool, queues and wires at their peak sizes.
  for (int i = 0; i < 20; ++i) round();
  bytes = segs = 0;
  uint64_t allocsBefore = gAllocs.load();
  for (auto _ : state) round();
  uint64_t allocs = gAllocs.load() - allocsBefore;

  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["segments"] = static_cast<double>(segs);
  state.counters["time_per_seg"] = benchmark::Counter(
      static_cast<double>(segs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_seg"] =
      segs ? static_cast<double>(allocs) / static_cast<double>(segs) : 0.0;
  if (b->PeekSize() >= 0 || a->WaitSnd() > static_cast<int>(a->snd_wnd)) {
    state.SkipWithError("the blocks did not drain");
  }
}
// CPU time, like the memcpy baseline: the machine is shared, and wall time would count the waits.
BENCHMARK(BM_KcpBulk);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
