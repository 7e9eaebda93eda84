// Session throughput over loopback and the cost of idle sessions, on the event loops.
//
//   session to session   one session writes 1 GiB (TRANSFER_MB) to another, one direction, each on
//                        its own loop (two threads), at the relay tuning, with the socket buffers
//                        and offload of each row. The tuning's ceiling is the ack cadence:
//                        acknowledgements leave with the 30 ms update, so at most one window
//                        (2048 x 1376 bytes) moves per ~30 ms, about 94 MB/s.
//   idle sessions        RSS, threads, loop wake-ups and CPU for N sessions that are open and have
//                        nothing to do.
//
// Prints numbers only. The machines are shared and noisy: compare rows of one run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "bench/process_figures.h"
#include "base/udp_socket.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "session/tuning.h"
#include "session/session.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Writes `total` bytes as fast as the window allows.
class Sender final : public SessionHandler {
 public:
  Sender(Session* s, size_t total) : s_(s), left_(total), chunk_(64 * 1024, 0x5C) {}
  void Pump() {
    while (left_ > 0 && s_->Writable()) {
      size_t n = std::min(left_, chunk_.size());
      s_->Write(std::span<const uint8_t>(chunk_.data(), n));
      left_ -= n;
    }
  }
  void OnReadable() override {}
  void OnWritable() override { Pump(); }
  void OnSessionError(const ErrorPtr&) override {}

 private:
  Session* s_;
  size_t left_;
  std::vector<uint8_t> chunk_;
};

class Receiver final : public SessionHandler {
 public:
  explicit Receiver(Session* s) : s_(s), buf_(64 * 1024) {}
  void OnReadable() override {
    while (size_t n = s_->Read(buf_)) got.fetch_add(n, std::memory_order_relaxed);
  }
  void OnWritable() override {}
  void OnSessionError(const ErrorPtr&) override {}
  std::atomic<size_t> got{0};

 private:
  Session* s_;
  std::vector<uint8_t> buf_;
};

void SessionToSession(size_t transfer, int socketBuffer, bool offload) {
  udpfaults::DisableOffload(!offload);
  LoopGroup loops(2);
  std::unique_ptr<UdpSocket> sa, sb;
  UdpSocket::Bind(SockAddr::Loopback4(0), &sa);
  UdpSocket::Bind(SockAddr::Loopback4(0), &sb);
  SockAddr addrA = sa->LocalAddr(), addrB = sb->LocalAddr();
  std::unique_ptr<Session> a, b;
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Receiver> receiver;
  // Each session takes its own options (they may own a key's state).
  const auto options = [] {
    CoreOptions o;
    o.conv = 0xBE7C4;
    return o;
  };
  loops.at(1).RunInLoopAndWait([&] {
    Session::Open(&loops.at(1), std::move(sb), addrA, options(), &b);
    ApplyRelayTuning(*b, RelayTuning{});
    if (socketBuffer) b->SetReadBuffer(socketBuffer), b->SetWriteBuffer(socketBuffer);
    receiver = std::make_unique<Receiver>(b.get());
    b->SetHandler(receiver.get());
  });
  const uint64_t retransBefore = sharedSnmp().RetransSegs.load();
  const uint64_t segsBefore = sharedSnmp().OutSegs.load();
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  loops.at(0).RunInLoopAndWait([&] {
    Session::Open(&loops.at(0), std::move(sa), addrB, options(), &a);
    ApplyRelayTuning(*a, RelayTuning{});
    if (socketBuffer) a->SetReadBuffer(socketBuffer), a->SetWriteBuffer(socketBuffer);
    sender = std::make_unique<Sender>(a.get(), transfer);
    a->SetHandler(sender.get());
    sender->Pump();
  });
  const auto limit = start + 300s;
  while (receiver->got.load() < transfer && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuBefore;
  const uint64_t retrans = sharedSnmp().RetransSegs.load() - retransBefore;
  const uint64_t segs = sharedSnmp().OutSegs.load() - segsBefore;
  const size_t got = receiver->got.load();
  loops.at(0).RunInLoopAndWait([&] { a.reset(); });
  loops.at(1).RunInLoopAndWait([&] { b.reset(); });
  char sbText[32];
  std::snprintf(sbText, sizeof sbText, "%s", socketBuffer ? "" : "system");
  if (socketBuffer) std::snprintf(sbText, sizeof sbText, "%d MiB", socketBuffer >> 20);
  std::printf("| %-8s | %-7s | %8.1f | %10.3f%% | %8.2f | %s\n", sbText, offload ? "on" : "off",
              double(got) / secs / 1e6, segs ? 100.0 * double(retrans) / double(segs) : 0.0,
              cpu / (double(got) / double(1 << 30)), got < transfer ? "INCOMPLETE" : "");
  std::fflush(stdout);
}

void IdleSessions(int n) {
  LoopGroup loops(1);
  EventLoop& loop = loops.at(0);
  std::unique_ptr<UdpSocket> silent;
  UdpSocket::Bind(SockAddr::Loopback4(0), &silent);
  const long rssBefore = RssKiB();
  std::vector<std::unique_ptr<Session>> sessions(static_cast<size_t>(n));
  loop.RunInLoopAndWait([&] {
    for (auto& s : sessions) {
      Session::Dial(&loop, silent->LocalAddr(), CoreOptions{}, &s);
      ApplyRelayTuning(*s, RelayTuning{});
    }
  });
  std::this_thread::sleep_for(500ms);
  uint64_t itBefore = 0, itAfter = 0;
  loop.RunInLoopAndWait([&] { itBefore = loop.Iterations(); });
  const double cpuBefore = CpuSeconds();
  std::this_thread::sleep_for(5s);
  const double cpu = CpuSeconds() - cpuBefore;
  loop.RunInLoopAndWait([&] { itAfter = loop.Iterations(); });
  const long rss = RssKiB();
  std::printf("| %6d | %8.1f | %7d | %10.1f | %8.3f%% |\n", n,
              double(rss - rssBefore) / double(n), Threads(),
              double(itAfter - itBefore - 1) / 5.0, 100.0 * cpu / 5.0);
  loop.RunInLoopAndWait([&] { sessions.clear(); });
}

}  // namespace
}  // namespace vantrel

int main() {
  using namespace vantrel;
  const char* mb = std::getenv("TRANSFER_MB");
  const size_t transfer = size_t(mb ? std::atoi(mb) : 1024) << 20;
  std::printf("session to session, %zu MiB, relay tuning, one loop each side\n\n", transfer >> 20);
  std::printf("| sockbuf  | offload |     MB/s | retransmit | CPU s/GiB |\n");
  std::printf("|----------|---------|---------:|-----------:|----------:|\n");
  for (int sb : {1 << 20, 4 << 20, 8 << 20}) {
    for (bool offload : {true, false}) SessionToSession(transfer, sb, offload);
  }
  std::printf("\nidle sessions on one loop (5 s window)\n\n");
  std::printf("| n      | KiB each | threads | wakeups/s  | CPU       |\n");
  std::printf("|--------|---------:|--------:|-----------:|----------:|\n");
  for (int n : {500, 5000}) IdleSessions(n);
  return 0;
}
