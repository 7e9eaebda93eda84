// An association's two ends across a simulated path, in virtual time: a dialer (a) and an
// acceptor (b) of streams, tuned as the fast profile tunes them, across a rate-limited link with
// a drop-tail queue, random loss and in-order jitter (sim_channel.h). Used by the shared-path
// tests and by the path simulator's benchmark, which prints what the tests bound.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "core_fixtures.h"
#include "kcp/conn_core.h"
#include "kcp/snmp.h"
#include "sim_channel.h"

namespace vantrel::sim {

constexpr uint32_t kClockBase = 0xFFFF0000u;  // the 32-bit clock wraps early in every run

struct Link {
  double bytesPerMs;
  uint64_t delayMs;  // each way, the least
  double loss;       // each way
  uint64_t jitterMs = 0;  // each way, up to this much more; datagrams stay in order
  double queueMs = 100;
};

// The bad links the path is tuned for: slow, long, jittery, lossy. The sim adds jitter in
// [0, J]: "D +-J" is a least delay of D-J and a jitter of 2J.
struct Shape {
  const char* name;
  Link link;
};
inline const Shape kBadLinks[] = {
    {"10M 100ms 10%", {1250, 100, 0.10}},
    {"10M 100+-50 1%", {1250, 50, 0.01, 100}},
    {"20M 80+-40 8%", {2500, 40, 0.08, 80}},
    {"50M 60+-20 3%", {6250, 40, 0.03, 40}},
    {"20M 100+-60 0%", {2500, 40, 0, 120}},
};

class SharedPath {
 public:
  // adaptiveFec: as the fast profile has it (redundancy chosen from the loss measured).
  SharedPath(const Link& link, uint64_t seed, bool adaptiveFec = false)
      : ab_(seed, link.loss, 0, link.delayMs, link.jitterMs),
        ba_(seed + 7, link.loss, 0, link.delayMs, link.jitterMs),
        outA_(pool_),
        outB_(pool_),
        a_(Options(CoreOptions::Streams::kOpen), outA_, pool_, snmpA_),
        b_(Options(CoreOptions::Streams::kAccept), outB_, pool_, snmpB_) {
    for (Channel* c : {&ab_, &ba_}) {
      c->SetFifo(true);
      c->SetRate(link.bytesPerMs, link.queueMs);
    }
    for (ConnCore* c : {&a_, &b_}) {
      c->SetStreamMode(true);
      c->SetWindowSize(8192, 8192);
      c->SetNoDelay({1, 10, 2, 1});
      if (!c->SetMtu(1400)) std::abort();
      c->SetACKNoDelay(true);
      c->SetPacing(true);
      if (adaptiveFec && !c->SetAdaptiveFec(true)) std::abort();
    }
  }

  ConnCore& A() { return a_; }
  ConnCore& B() { return b_; }
  const Snmp& SnmpA() const { return snmpA_; }
  const Snmp& SnmpB() const { return snmpB_; }
  const Channel& AtoB() const { return ab_; }
  uint32_t Now() const { return static_cast<uint32_t>(kClockBase + t_); }
  uint64_t Ms() const { return t_; }
  uint64_t Overflowed() const { return ab_.Overflowed(); }
  uint64_t WireBytesA() const { return wireA_; }  // what a sent, datagrams whole

  // One millisecond: what is due arrives, and both cores advance when due.
  void Step() {
    for (PoolBuffer& d : outA_.Take()) {
      wireA_ += d.size();
      ab_.Send(d.data(), d.size(), t_);
    }
    for (PoolBuffer& d : outB_.Take()) ba_.Send(d.data(), d.size(), t_);
    while (ab_.Due(t_)) {
      std::vector<uint8_t> d = ab_.Pop();
      b_.Input(d, Now());
    }
    while (ba_.Due(t_)) {
      std::vector<uint8_t> d = ba_.Pop();
      a_.Input(d, Now());
    }
    for (ConnCore* c : {&a_, &b_}) {
      if (c->Delay(Now()) == 0) c->Advance(Now());
    }
    ConnCore::StreamNews news;
    b_.TakeStreamNews(&news);
    ++t_;
  }

 private:
  static CoreOptions Options(CoreOptions::Streams role) {
    CoreOptions o;
    o.streams = role;
    return o;
  }

  uint64_t t_ = 0;
  uint64_t wireA_ = 0;
  Channel ab_, ba_;
  BufferPool pool_;
  Snmp snmpA_, snmpB_;
  DatagramQueue outA_, outB_;
  ConnCore a_, b_;
};

// Writes what stream `id` takes of an endless upload.
inline void Upload(ConnCore& c, uint32_t id, uint32_t now) {
  static const std::vector<uint8_t> kChunk(16384, 0x5a);
  std::span<const uint8_t> one[1] = {kChunk};
  while (c.Writable(id)) c.Write(id, one, now);
}

inline size_t Drain(ConnCore& c, uint32_t id, uint32_t now, std::vector<uint8_t>* keep = nullptr) {
  uint8_t buf[65536];
  size_t total = 0;
  for (;;) {
    const ConnCore::Io io = c.Read(id, buf, now);
    if (io.bytes == 0) return total;
    total += io.bytes;
    if (keep) keep->insert(keep->end(), buf, buf + io.bytes);
  }
}

// A 100-byte message every 20 ms on stream `id`, echoed by b; the round trips each saw.
class Echo {
 public:
  explicit Echo(uint32_t id) : id_(id) {}
  void Tick(SharedPath& p) {
    if (p.Ms() >= next_) {
      uint8_t msg[100] = {};
      const uint64_t sent = p.Ms();
      std::memcpy(msg, &sent, sizeof sent);
      std::span<const uint8_t> one[1] = {msg};
      if (p.A().Write(id_, one, p.Now()).bytes == sizeof msg) next_ += 20;
    }
    echo_.clear();
    Drain(p.B(), id_, p.Now(), &echo_);
    if (!echo_.empty()) {
      std::span<const uint8_t> one[1] = {echo_};
      p.B().Write(id_, one, p.Now());
    }
    Drain(p.A(), id_, p.Now(), &back_);
    while (back_.size() >= 100) {
      uint64_t sent = 0;
      std::memcpy(&sent, back_.data(), sizeof sent);
      rtts_.push_back(p.Ms() - sent);
      back_.erase(back_.begin(), back_.begin() + 100);
    }
  }
  // The given percentile (0-100) of the round trips after `skip` messages.
  uint64_t Percentile(double pct, size_t skip = 0) const {
    std::vector<uint64_t> r(rtts_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, rtts_.size())),
                            rtts_.end());
    if (r.empty()) return UINT64_MAX;
    std::sort(r.begin(), r.end());
    return r[std::min(r.size() - 1, static_cast<size_t>(static_cast<double>(r.size()) * pct / 100))];
  }
  uint64_t P99(size_t skip = 0) const { return Percentile(99, skip); }
  size_t Count() const { return rtts_.size(); }

 private:
  const uint32_t id_;
  uint64_t next_ = 0;
  std::vector<uint8_t> echo_, back_;
  std::vector<uint64_t> rtts_;
};

// Uploads on stream `id` until `untilMs`; the bytes b read from `fromMs` on. `each`, when given,
// sees every millisecond with what was counted so far.
inline size_t RunUpload(SharedPath& p, uint32_t id, uint64_t fromMs, uint64_t untilMs,
                        const std::function<void(size_t moved)>& each = nullptr) {
  size_t moved = 0;
  while (p.Ms() < untilMs) {
    Upload(p.A(), id, p.Now());
    const size_t n = Drain(p.B(), id, p.Now());
    if (p.Ms() >= fromMs) moved += n;
    if (each) each(moved);
    p.Step();
  }
  return moved;
}

// The path as an echo leaves it: 10 s of echo on stream 1, its end, a second of quiet. An upload
// opened next starts on a path measured only by an application-limited sender.
inline void EchoThenQuiet(SharedPath& p) {
  p.A().OpenStream(1, p.Now());
  Echo echo(1);
  while (p.Ms() < 10000) {
    echo.Tick(p);
    p.Step();
  }
  p.A().End(1, p.Now());
  while (p.Ms() < 11000) p.Step();
}

}  // namespace vantrel::sim
