// UdpSocket over loopback: 1376-byte datagrams (the session's payload size) from one sender socket
// to one receiver socket, in the three ways the socket can carry them.
//
//   mode 0  offload:  sendmmsg of coalesced runs (UDP_SEGMENT), recvmmsg of coalesced entries
//                     (UDP_GRO)
//   mode 1  batched:  sendmmsg / recvmmsg, one datagram per message
//   mode 2  one per call: sendmsg / recvmsg (the fallback for kernels without the batched calls)
//
//   SameThread  queue 64, Flush, then read until all 64 are in: the system-call cost per datagram,
//               nothing lost.
//   TwoThreads  a sender and a receiver thread; the sender keeps at most 1024 datagrams unread
//               (a send window) so that the 4 MiB receive buffer never overflows.
//
// Counters: datagrams/s and MB/s received, and lost datagrams (should be 0). The machines are
// shared and noisy: quote the modes as ratios of one another from the same run.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/udp_socket.h"

namespace vantrel {
namespace {

constexpr size_t kDatagram = 1376;
constexpr size_t kPerFlush = 64;
constexpr size_t kTotal = 200000;  // per iteration: 275 MB
constexpr size_t kWindow = 1024;

// Sets up the process-wide seam for a mode, and undoes it.
class ModeScope {
 public:
  explicit ModeScope(int64_t mode) {
    udpfaults::DisableOffload(mode != 0);
    if (mode == 2) {
      udpfaults::FailSendmmsg(ENOSYS);
      udpfaults::FailRecvmmsg(ENOSYS);
    }
  }
  ~ModeScope() {
    udpfaults::DisableOffload(false);
    udpfaults::FailSendmmsg(0);
    udpfaults::FailRecvmmsg(0);
  }
};

bool Pair(benchmark::State& state, std::unique_ptr<UdpSocket>* tx, std::unique_ptr<UdpSocket>* rx) {
  const SockAddr lo = SockAddr::Loopback4(0);
  ErrorPtr err = UdpSocket::Bind(lo, tx);
  if (!err) err = UdpSocket::Bind(lo, rx);
  if (!err) err = (*rx)->SetReadBuffer(4 << 20);
  if (!err) err = (*tx)->SetWriteBuffer(4 << 20);
  if (err) state.SkipWithError(err->Text().c_str());
  return !err;
}

void Report(benchmark::State& state, size_t received, size_t sent, double secs) {
  state.SetIterationTime(secs);
  state.SetBytesProcessed(static_cast<int64_t>(received * kDatagram));
  state.counters["dgram/s"] = double(received) / secs;
  state.counters["MB/s"] = double(received * kDatagram) / secs / 1e6;
  state.counters["lost"] = double(sent - received);
}

void Wait(int fd, short events) {
  pollfd p{fd, events, 0};
  ::poll(&p, 1, 100);
}

void SameThread(benchmark::State& state) {
  ModeScope scope(state.range(0));
  BufferPool pool;
  RecvBatch batch;
  std::unique_ptr<UdpSocket> tx, rx;
  if (!Pair(state, &tx, &rx)) return;
  const SockAddr to = rx->LocalAddr();
  for (auto _ : state) {
    size_t sent = 0, received = 0;
    const auto start = std::chrono::steady_clock::now();
    while (sent < kTotal) {
      for (size_t i = 0; i < kPerFlush; ++i) tx->Queue(pool.Get(kDatagram), to);
      while (tx->Queued() > 0) {
        SendResult r = tx->Flush();
        sent += r.datagrams;
        if (r.err) {
          state.SkipWithError(r.err->Text().c_str());
          return;
        }
        if (r.blocked) Wait(tx->Fd(), POLLOUT);
      }
      // Loopback delivers within the send call, so this reads without waiting.
      for (int idle = 0; received < sent && idle < 3;) {
        ErrorPtr err;
        size_t n = rx->Receive(&batch, &err);
        received += n;
        if (n == 0) {
          ++idle;
          Wait(rx->Fd(), POLLIN);
        }
      }
    }
    Report(state, received, sent,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void TwoThreads(benchmark::State& state) {
  ModeScope scope(state.range(0));
  BufferPool pool;
  std::unique_ptr<UdpSocket> tx, rx;
  if (!Pair(state, &tx, &rx)) return;
  const SockAddr to = rx->LocalAddr();
  for (auto _ : state) {
    std::atomic<size_t> received{0};
    std::atomic<bool> sending{true};
    size_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] {
      RecvBatch batch;
      size_t got = 0;
      for (;;) {
        ErrorPtr err;
        size_t n = rx->Receive(&batch, &err);
        got += n;
        received.store(got, std::memory_order_release);
        if (n > 0 || err) continue;
        if (!sending.load() && got >= kTotal) break;
        pollfd p{rx->Fd(), POLLIN, 0};
        // Done when the sender is and nothing more comes.
        if (::poll(&p, 1, 100) == 0 && !sending.load()) break;
      }
    });
    size_t writtenOff = 0;  // counted lost, so that a drop cannot close the window for good
    auto stalledSince = std::chrono::steady_clock::time_point::max();
    while (sent < kTotal) {
      const size_t unread = sent - writtenOff - received.load(std::memory_order_acquire);
      if (unread + kPerFlush > kWindow) {
        const auto now = std::chrono::steady_clock::now();
        stalledSince = std::min(stalledSince, now);
        if (now - stalledSince > std::chrono::milliseconds(200)) writtenOff += unread;
        std::this_thread::yield();
        continue;
      }
      stalledSince = std::chrono::steady_clock::time_point::max();
      const size_t n = std::min(kPerFlush, kTotal - sent);
      for (size_t i = 0; i < n; ++i) tx->Queue(pool.Get(kDatagram), to);
      while (tx->Queued() > 0) {
        SendResult r = tx->Flush();
        sent += r.datagrams;
        if (r.blocked) Wait(tx->Fd(), POLLOUT);
        if (r.err) break;
      }
    }
    sending.store(false);
    receiver.join();
    Report(state, received.load(), sent,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

BENCHMARK(SameThread)
    ->ArgName("mode")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TwoThreads)
    ->ArgName("mode")
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
