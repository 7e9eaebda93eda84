// Session throughput over loopback beside the raw UDP ceiling, and the cost of idle sessions.
//
//   RawLoopbackMmsg     sendmmsg -> recvmmsg of 1400-byte datagrams, one thread each way
//   SessionToSession    one session writes 1 GiB to another, one direction.
//                       variant 0: the gateway's tuning exactly. Its ceiling is the ack cadence:
//                       acknowledgements leave with the 30 ms update, so at most one window
//                       (2048 x 1376 bytes) moves per ~30 ms, about 94 MB/s, and the 1 MiB socket
//                       buffers drop part of each window-sized burst.
//                       variant 1: plus immediate acknowledgements (ackNoDelay).
//                       variant 2: plus socket buffers that hold a whole burst.
//   IdleSessions        RSS, threads and CPU per session that is open and has nothing to do
//
// The machines are shared and noisy: read the session figure as a ratio of the raw one measured
// in the same run (counter "of_raw").
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kcp/relay_tuning.h"
#include "kcp/sess.h"
#include "kcp/snmp.h"
#include "kcp/timedsched.h"
#include "kcp/udpconn.h"
#include "tests/kcp/session_internals.h"

namespace vantrel {
namespace {

constexpr size_t kTransfer = size_t(1) << 30;  // 1 GiB
constexpr size_t kDatagram = 1400;
double gRawMBps = 0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void RawLoopbackMmsg(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<UDPConn> tx, rx;
    UDPConn::Bind(SockAddr::Loopback4(0), &tx);
    UDPConn::Bind(SockAddr::Loopback4(0), &rx);
    rx->SetReadBuffer(4 << 20);
    tx->SetWriteBuffer(4 << 20);
    const SockAddr to = rx->LocalAddr();
    std::atomic<bool> sending{true};
    size_t received = 0;
    Clock::time_point first{}, last{};
    std::thread receiver([&] {
      constexpr int kBatch = 64;
      std::vector<uint8_t> space(kBatch * 1500);
      mmsghdr hdrs[kBatch];
      iovec iovs[kBatch];
      for (;;) {
        for (int i = 0; i < kBatch; ++i) {
          iovs[i] = {space.data() + i * 1500, 1500};
          hdrs[i] = {};
          hdrs[i].msg_hdr.msg_iov = &iovs[i];
          hdrs[i].msg_hdr.msg_iovlen = 1;
        }
        timespec wait{0, 200 * 1000 * 1000};
        int n = ::recvmmsg(rx->fd(), hdrs, kBatch, MSG_WAITFORONE, &wait);
        if (n <= 0) {
          if (!sending.load()) break;
          continue;
        }
        if (received == 0) first = Clock::now();
        for (int i = 0; i < n; ++i) received += hdrs[i].msg_len;
        last = Clock::now();
        if (received >= kTransfer) break;
      }
    });
    // The same datagram over and over: only the kernel's work is measured.
    std::vector<uint8_t> payload(kDatagram, 0xAB);
    constexpr int kBatch = 64;
    mmsghdr hdrs[kBatch];
    iovec iov{payload.data(), payload.size()};
    for (auto& h : hdrs) {
      h = {};
      h.msg_hdr.msg_name = const_cast<sockaddr*>(to.get());
      h.msg_hdr.msg_namelen = to.len();
      h.msg_hdr.msg_iov = &iov;
      h.msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    // Sends somewhat more than 1 GiB so that the receiver sees 1 GiB despite overruns.
    while (sent < kTransfer + kTransfer / 4) {
      int n = ::sendmmsg(tx->fd(), hdrs, kBatch, 0);
      if (n > 0) sent += size_t(n) * kDatagram;
    }
    sending.store(false);
    receiver.join();
    double secs = Seconds(last - first);
    state.SetIterationTime(secs);
    state.SetBytesProcessed(static_cast<int64_t>(received));
    gRawMBps = double(received) / secs / 1e6;
    state.counters["MB/s"] = gRawMBps;
    state.counters["lost_%"] = 100.0 * (1.0 - double(received) / double(sent));
  }
}
BENCHMARK(RawLoopbackMmsg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void SessionToSession(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<UDPSession> a, b;
    if (ErrorPtr err = SessionInternals::NewPair(0xBE7C4, nullptr, 0, 0, &a, &b)) {
      state.SkipWithError(err->text().c_str());
      return;
    }
    ApplyRelayTuning(*a);
    ApplyRelayTuning(*b);
    a->SetACKNoDelay(state.range(0) == 1);
    b->SetACKNoDelay(state.range(0) == 1);
    if (state.range(0) == 2) {
      b->SetReadBuffer(8 << 20);
      a->SetWriteBuffer(8 << 20);
    }
    const uint64_t retransBefore = sharedSnmp().RetransSegs.load();
    auto start = Clock::now();
    std::thread writer([&] {
      std::vector<uint8_t> chunk(32 * 1024, 0x5C);
      for (size_t sent = 0; sent < kTransfer; sent += chunk.size()) {
        if (a->Write(chunk).err) return;
      }
    });
    std::vector<uint8_t> buf(32 * 1024);
    size_t got = 0;
    while (got < kTransfer) {
      IoResult r = b->Read(buf);
      if (r.err) {
        state.SkipWithError(r.err->text().c_str());
        break;
      }
      got += r.n;
    }
    double secs = Seconds(Clock::now() - start);
    writer.join();
    a->Close();
    b->Close();
    state.SetIterationTime(secs);
    state.SetBytesProcessed(static_cast<int64_t>(got));
    double mbps = double(got) / secs / 1e6;
    state.counters["MB/s"] = mbps;
    if (gRawMBps > 0) state.counters["of_raw"] = mbps / gRawMBps;
    state.counters["retrans"] = double(sharedSnmp().RetransSegs.load() - retransBefore);
  }
}
BENCHMARK(SessionToSession)
    ->ArgName("variant")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void IdleSessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    sessionSched();
    // A peer that is there but never says anything.
    std::unique_ptr<UDPConn> silent;
    UDPConn::Bind(SockAddr::Loopback4(0), &silent);
    std::vector<std::shared_ptr<UDPSession>> sessions;
    const long rssBefore = RssKiB();
    const int threadsBefore = ProcessThreadCount();
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<UDPSession> s;
      if (ErrorPtr err = Dial(silent->LocalAddr().ToString(), &s)) {
        state.SkipWithError(err->text().c_str());
        return;
      }
      ApplyRelayTuning(*s);
      sessions.push_back(std::move(s));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle
    const long rssAfter = RssKiB();
    const int threadsAfter = ProcessThreadCount();
    const double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = Seconds(Clock::now() - t0);
    for (auto& s : sessions) s->Close();
    state.SetIterationTime(wall);
    state.counters["RSS_KiB/session"] = double(rssAfter - rssBefore) / n;
    state.counters["threads/session"] = double(threadsAfter - threadsBefore) / n;
    // Share of one core that one idle session keeps busy, and the cost of one update pass.
    state.counters["CPU_%/session"] = 100.0 * cpu / wall / n;
    state.counters["us/update"] = cpu * 1e6 / (n * (wall / 0.030));
  }
}
BENCHMARK(IdleSessions)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel

BENCHMARK_MAIN();
