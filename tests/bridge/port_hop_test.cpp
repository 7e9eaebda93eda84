// Port hopping in tunnel mode, in one process: an exit bridge on a range of loopback ports and a
// gateway whose association moves among them while a download runs. Nothing of the stream may be
// lost or reordered by a hop, and a port that goes dark is left within about a retransmission
// timeout.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bridge/tunnel_rig.h"
#include "gateway/fakes.h"
#include "tunnel/via_path.h"

namespace vantrel::bridge {
namespace {

using namespace std::chrono_literals;
using vantrel::testing::LogCapture;

// Port hops of the rig's gateway so far.
uint64_t Hops(TunnelRig& rig) {
  uint64_t hops = 0;
  rig.loops.at(0).RunInLoopAndWait([&] {
    for (const ViaStatus& v : ViaStatusOfThisLoop()) hops += v.hops;
  });
  return hops;
}

// Debug lines on for one test.
struct DebugLog {
  DebugLog() { SetLogDebug(true); }
  ~DebugLog() { SetLogDebug(false); }
};

// A service that sends `body` in pieces with a pause between them, so that a download lasts a
// while whatever the machine's speed.
ScriptedService SlowSender(const std::string& body, size_t piece,
                           std::chrono::milliseconds pause) {
  return ScriptedService([&body, piece, pause](int fd) {
    for (size_t sent = 0; sent < body.size();) {
      const size_t n = std::min(piece, body.size() - sent);
      for (size_t done = 0; done < n;) {
        const ssize_t w = ::send(fd, body.data() + sent + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
      }
      sent += n;
      std::this_thread::sleep_for(pause);
    }
  });
}

struct Download {
  std::string got;
  std::chrono::milliseconds longestGap{0};  // between two reads, after `gapsAfter` bytes
};

// Reads the stream at fd to its end (or 60 s); onProgress sees the byte count after each read.
Download ReadAll(int fd, size_t gapsAfter, const std::function<void(size_t)>& onProgress = {}) {
  Download d;
  char buf[65536];
  const auto until = Clock::now() + 60s;
  auto last = Clock::now();
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    const auto now = Clock::now();
    if (d.got.size() >= gapsAfter) {
      d.longestGap = std::max(d.longestGap,
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
    }
    last = now;
    d.got.append(buf, static_cast<size_t>(n));
    if (onProgress) onProgress(d.got.size());
  }
  return d;
}

// Hopping every 200 ms while a few MB come down: the stream arrives whole and in order, the
// gateway hopped again and again, and the bridge found the association on each new port (it says
// so at debug level) without a new session.
TEST(PortHopTest, ADownloadSurvivesHopsEvery200Ms) {
  DebugLog debug;
  LogCapture log;
  const std::string body = Pattern(4 << 20);
  ScriptedService service = SlowSender(body, 64 << 10, 40ms);
  TunnelRig rig({.ports = {service.Port()}, .bridgePorts = 4, .hop = 200ms});
  ASSERT_NE(rig.bridge, nullptr);
  int code = -1;
  UniqueFd c = Connect(rig.proxy, service.Port(), &code);
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(code, 0);
  const Download d = ReadAll(c.get(), 0);
  EXPECT_EQ(d.got.size(), body.size());
  EXPECT_TRUE(d.got == body);
  const uint64_t hops = Hops(rig);
  EXPECT_GE(hops, 5u) << log.Text();
  EXPECT_GE(log.Count("Association from 127\\.0\\.0\\.1:[0-9]+ hopped to 127\\.0\\.0\\.1:[0-9]+"),
            5u)
      << log.Text();
  EXPECT_EQ(log.Count(".*moved to.*"), 0u) << "a hop is not a roam";
}

// Between the gateway and the bridge: `n` consecutive ports, port i carrying to the bridge's
// port i. What one gateway source sends goes on from an upstream socket of its own (the bridge
// sees a flow per gateway socket, as it would through a NAT), and what the bridge answers from
// its port j goes back from port j. Drop(i) makes port i swallow everything both ways, as a
// firewall rule on one port would.
class RangeForwarder {
 public:
  RangeForwarder(const SockAddr& bridge, size_t n) : bridge_(bridge) {
    front_ = BindUdpRange(n, &first_);
    EXPECT_EQ(front_.size(), n);
    dropped_ = std::vector<std::atomic<bool>>(n);
    thread_ = std::thread([this] { Run(); });
  }
  ~RangeForwarder() {
    stop_ = true;
    thread_.join();
  }
  SockAddr Addr() const { return SockAddr::Loopback4(first_); }
  // The port (its index) the gateway sent to last.
  size_t Latest() const { return latest_; }
  void Drop(size_t i) { dropped_[i] = true; }
  // Datagrams from the gateway on each port.
  std::vector<uint64_t> Carried() const {
    std::lock_guard lock(mu_);
    return carried_;
  }

 private:
  struct Flow {
    SockAddr gateway;
    UniqueFd up;
  };

  void Run() {
    uint8_t buf[2048];
    {
      std::lock_guard lock(mu_);
      carried_.assign(front_.size(), 0);
    }
    while (!stop_) {
      std::vector<pollfd> p;
      for (const UniqueFd& fd : front_) p.push_back({fd.get(), POLLIN, 0});
      for (const Flow& f : flows_) p.push_back({f.up.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        SockAddr from;
        *from.MutableLen() = sizeof(sockaddr_storage);
        const ssize_t n = ::recvfrom(p[i].fd, buf, sizeof buf, 0, from.Get(), from.MutableLen());
        if (n <= 0) continue;
        const auto len = static_cast<size_t>(n);
        if (i < front_.size()) {
          if (dropped_[i]) continue;
          latest_ = i;
          {
            std::lock_guard lock(mu_);
            ++carried_[i];
          }
          const SockAddr to = AddrOnPort(bridge_, static_cast<uint16_t>(bridge_.Port() + i));
          ::sendto(UpFor(from), buf, len, 0, to.Get(), to.Len());
        } else {
          const Flow& f = flows_[i - front_.size()];
          const size_t j = from.Port() - bridge_.Port();
          if (j >= front_.size() || dropped_[j]) continue;
          ::sendto(front_[j].get(), buf, len, 0, f.gateway.Get(), f.gateway.Len());
        }
      }
    }
  }

  int UpFor(const SockAddr& gateway) {
    for (const Flow& f : flows_) {
      if (f.gateway.SameEndpoint(gateway)) return f.up.get();
    }
    Flow f{gateway, UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    const SockAddr any = SockAddr::Loopback4(0);
    EXPECT_EQ(::bind(f.up.get(), any.Get(), any.Len()), 0);
    flows_.push_back(std::move(f));
    return flows_.back().up.get();
  }

  const SockAddr bridge_;
  uint16_t first_ = 0;
  std::vector<UniqueFd> front_;
  std::vector<Flow> flows_;  // the forwarding thread's
  std::vector<std::atomic<bool>> dropped_;
  std::atomic<size_t> latest_{0};
  mutable std::mutex mu_;
  std::vector<uint64_t> carried_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// No scheduled hops: the association stays on its port until that port goes dark in the middle
// of a download; then it moves to another within about a retransmission timeout, the bridge
// follows, and the download completes intact. The longest wait between two reads bounds the
// stall (loopback's timeout is tens of milliseconds; the bound leaves room for a slow machine).
TEST(PortHopTest, APortThatGoesDarkIsLeftAtOnce) {
  const std::string body = Pattern(4 << 20);
  ScriptedService service = SlowSender(body, 64 << 10, 10ms);
  std::unique_ptr<RangeForwarder> fw;  // made with the rig's bridge, gone after the rig
  TunnelRig rig({.ports = {service.Port()},
                 .via = [&fw](const SockAddr& bridge) {
                   fw = std::make_unique<RangeForwarder>(bridge, 4);
                   return fw->Addr();
                 },
                 .bridgePorts = 4});
  ASSERT_NE(rig.bridge, nullptr);
  int code = -1;
  UniqueFd c = Connect(rig.proxy, service.Port(), &code);
  ASSERT_TRUE(c.Valid());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Hops(rig), 0u) << "without --hop, no hop while the port answers";
  size_t darkened = 4;
  const Download d = ReadAll(c.get(), 1 << 20, [&](size_t have) {
    if (have >= (1 << 20) && darkened == 4) {
      darkened = fw->Latest();
      fw->Drop(darkened);
    }
  });
  EXPECT_EQ(d.got.size(), body.size());
  EXPECT_TRUE(d.got == body);
  EXPECT_GE(Hops(rig), 1u);
  EXPECT_LT(d.longestGap, 1000ms);
  // Something went through another port after the drop.
  const std::vector<uint64_t> carried = fw->Carried();
  EXPECT_GE(std::count_if(carried.begin(), carried.end(), [](uint64_t n) { return n > 0; }), 2);
}

}  // namespace
}  // namespace vantrel::bridge
