// Two connection cores across a simulated path (sim_channel.h), in virtual time, running the two
// shapes of traffic that sending redundancy is chosen for:
//   RunEcho  sparse and interactive: a sends a small message every period, b echoes each back at
//            once, a times every round trip;
//   RunBulk  one way: a writes as fast as its window allows, b reads.
// Each end sends plain, with a fixed FEC layout, or adaptively. The tally counts what crosses the
// path in each direction, with 28 bytes of IPv4 and UDP header per datagram, as a link does.
// Shared by the simulator tests and bench/fec_adaptive_bench.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "core_fixtures.h"
#include "kcp/conn_core.h"
#include "kcp/fec.h"
#include "kcp/fec_policy.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"
#include "sim_channel.h"

namespace vantrel::sim {

inline constexpr uint64_t kIpUdpHeader = 28;
// The cores' 32-bit clock wraps a second into every run.
inline constexpr uint32_t kClockBase = 0xFFFFFFFFu - 1000;

struct FecMode {
  enum Kind { kPlain, kFixed, kAdaptive } kind = kPlain;
  FecLayout layout;  // kFixed
  static FecMode Plain() { return {}; }
  static FecMode Fixed(int d, int p) { return {kFixed, {d, p}}; }
  static FecMode Adaptive() { return {kAdaptive, {}}; }
};

struct Path {
  double loss = 0;        // each way
  uint64_t delay = 20;    // ms each way, plus jitter
  uint64_t jitter = 10;   // uniform in [0, jitter]; the queue keeps datagrams in order
  double bytesPerMs = 0;  // rate limit each way (0: none)
  double queueMs = 100;   // drop-tail beyond this much queued
  bool fifo = true;       // false: jitter reorders datagrams
  uint64_t seed = 1;
};

// What one direction carried.
struct Tally {
  uint64_t datagrams = 0, bytes = 0;  // bytes include kIpUdpHeader per datagram
  uint64_t parity = 0, framedData = 0, plain = 0;
  void Count(std::span<const uint8_t> d) {
    ++datagrams;
    bytes += d.size() + kIpUdpHeader;
    uint16_t kind = 0;
    if (d.size() >= 6) ikcp_decode16u(d.data() + 4, &kind);
    if (kind == fecKindParity) {
      ++parity;
    } else if (kind == fecKindData) {
      ++framedData;
    } else {
      ++plain;
    }
  }
};

// The tuning both ends run with (the fast profile's): stream mode, acknowledgements at once, a
// 10 ms interval, fast resend after 2, no congestion window, windows for a long fat path, paced.
inline void Tune(ConnCore& c) {
  c.SetStreamMode(true);
  c.SetWindowSize(1024, 1024);
  c.SetNoDelay({.nodelay = 1, .interval = 10, .resend = 2, .nc = 1});
  c.SetACKNoDelay(true);
  c.SetPacing(true);
}

class Pair {
 public:
  struct End {
    End(BufferPool& pool, CoreOptions o) : writer(pool), core(std::move(o), writer, pool, *snmp) {}
    std::unique_ptr<Snmp> snmp = newSnmp();
    DatagramQueue writer;
    ConnCore core;
  };

  Pair(const Path& p, FecMode ma, FecMode mb)
      : ab_(p.seed * 2 + 1, p.loss, 0, p.delay, p.jitter),
        ba_(p.seed * 2 + 2, p.loss, 0, p.delay, p.jitter) {
    for (Channel* c : {&ab_, &ba_}) {
      c->SetFifo(p.fifo);
      if (p.bytesPerMs > 0) c->SetRate(p.bytesPerMs, p.queueMs);
    }
    auto opts = [] {
      CoreOptions o;
      o.conv = 0x0FEC0FEC;
      return o;
    };
    a_ = std::make_unique<End>(pool_, opts());
    b_ = std::make_unique<End>(pool_, opts());
    Setup(a_->core, ma);
    Setup(b_->core, mb);
  }
  ~Pair() {
    a_->core.Close(Now());
    b_->core.Close(Now());
  }

  ConnCore& A() { return a_->core; }
  ConnCore& B() { return b_->core; }
  const Snmp& SnmpA() const { return *a_->snmp; }
  const Snmp& SnmpB() const { return *b_->snmp; }
  const Tally& AB() const { return tallyAB_; }
  // The share of datagrams each direction lost (at random or to a full queue).
  double LossAB() const { return Loss(ab_); }
  double LossBA() const { return Loss(ba_); }
  const Tally& BA() const { return tallyBA_; }
  uint64_t Elapsed() const { return t_; }
  uint32_t Now() const { return static_cast<uint32_t>(kClockBase + t_); }

  // Delivers what is due, lets the cores do what is due, and ships what they wrote.
  void Step() {
    Deliver(ab_, b_->core);
    Deliver(ba_, a_->core);
    for (End* e : {a_.get(), b_.get()}) {
      if (e->core.Delay(Now()) == 0) e->core.Advance(Now());
    }
    Ship();
  }
  // Ships what the cores wrote (call after writing to a core).
  void Ship() {
    ShipFrom(*a_, ab_, tallyAB_);
    ShipFrom(*b_, ba_, tallyBA_);
  }
  // Moves the clock to the next event, or to `limit` when nothing comes sooner. False when
  // nothing is pending at all.
  bool Next(uint64_t limit) {
    uint64_t next = std::min({ab_.NextAt(), ba_.NextAt(), limit});
    for (End* e : {a_.get(), b_.get()}) {
      const uint32_t d = e->core.Delay(Now());
      if (d != ConnCore::kIdle) next = std::min(next, t_ + std::max<uint32_t>(d, 1));
    }
    if (next == UINT64_MAX) return false;
    t_ = std::max(next, t_ + 1);
    return true;
  }

 private:
  static double Loss(const Channel& c) {
    return c.Offered() == 0 ? 0 : static_cast<double>(c.Dropped()) / c.Offered();
  }
  static void Setup(ConnCore& c, FecMode m) {
    Tune(c);
    if (m.kind == FecMode::kFixed) c.SetFec(m.layout.data, m.layout.parity);
    if (m.kind == FecMode::kAdaptive) c.SetAdaptiveFec(true);
  }
  void Deliver(Channel& ch, ConnCore& to) {
    while (ch.Due(t_)) {
      std::vector<uint8_t> d = ch.Pop();
      to.Input(d, Now());
    }
  }
  void ShipFrom(End& from, Channel& ch, Tally& tally) {
    for (PoolBuffer& d : from.writer.Take()) {
      tally.Count(d.Span());
      ch.Send(d.data(), d.size(), t_);
    }
  }

  BufferPool pool_;
  Channel ab_, ba_;
  Tally tallyAB_, tallyBA_;
  std::unique_ptr<End> a_, b_;
  uint64_t t_ = 0;
};

// Nearest-rank percentile of `v` (sorted here), p in (0, 100].
inline double Percentile(std::vector<uint32_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

struct EchoResult {
  std::vector<uint32_t> rtt;  // ms, one per message echoed, in sending order
  size_t sent = 0;
  bool intact = true;    // every echoed byte was the byte sent
  uint64_t payload = 0;  // message bytes carried, both ways
  Tally ab, ba;
  SnmpSnapshot a{}, b{};
  FecLayout layoutA, layoutB, learnedByA, learnedByB;  // at the end
  FecPolicy::Status policyA;
  double Mean() const {
    double s = 0;
    for (uint32_t r : rtt) s += r;
    return rtt.empty() ? 0 : s / static_cast<double>(rtt.size());
  }
  double WirePerPayload() const {
    return payload == 0 ? 0 : static_cast<double>(ab.bytes + ba.bytes) / payload;
  }
};

// a sends a msgSize-byte message every periodMs for durationMs; b echoes everything it reads.
// Runs until every echo is back (or 30 s of virtual time after the last message).
inline EchoResult RunEcho(const Path& path, FecMode ma, FecMode mb, uint64_t durationMs,
                          size_t msgSize = 100, uint64_t periodMs = 20) {
  Pair s(path, ma, mb);
  EchoResult r;
  const size_t count = durationMs / periodMs;
  std::vector<uint64_t> sentAt(count);
  auto message = [&](size_t i) {
    std::vector<uint8_t> m(msgSize);
    for (size_t k = 0; k < msgSize; ++k) m[k] = static_cast<uint8_t>(i * 31 + k * 7);
    std::memcpy(m.data(), &i, std::min(sizeof i, msgSize));
    return m;
  };
  std::vector<uint8_t> echo, back, buf(65536);
  size_t next = 0;
  const uint64_t limit = durationMs + 30000;
  while (s.Elapsed() < limit) {
    s.Step();
    // b echoes.
    for (size_t n; (n = s.B().Read(ConnCore::kOwn, buf, s.Now()).bytes) > 0;)
      echo.insert(echo.end(), buf.begin(), buf.begin() + n);
    if (!echo.empty() && s.B().Writable(ConnCore::kOwn)) {
      std::span<const uint8_t> one[1] = {echo};
      s.B().Write(ConnCore::kOwn, one, s.Now()).bytes;
      echo.clear();
    }
    // a takes echoes in.
    for (size_t n; (n = s.A().Read(ConnCore::kOwn, buf, s.Now()).bytes) > 0;)
      back.insert(back.end(), buf.begin(), buf.begin() + n);
    while (back.size() >= msgSize) {
      const size_t i = r.rtt.size();
      if (i >= count || !std::equal(back.begin(), back.begin() + msgSize, message(i).begin())) {
        r.intact = false;
      }
      if (i < count) r.rtt.push_back(static_cast<uint32_t>(s.Elapsed() - sentAt[i]));
      back.erase(back.begin(), back.begin() + msgSize);
    }
    // a sends on its beat.
    while (next < count && next * periodMs <= s.Elapsed()) {
      const std::vector<uint8_t> m = message(next);
      std::span<const uint8_t> one[1] = {m};
      if (s.A().Write(ConnCore::kOwn, one, s.Now()).bytes == 0) break;  // window full: try again next step
      sentAt[next++] = s.Elapsed();
    }
    s.Ship();
    if (next == count && r.rtt.size() == count) break;
    const uint64_t beat =
        next < count ? std::max<uint64_t>(next * periodMs, s.Elapsed() + 1) : limit;
    if (!s.Next(beat)) break;
  }
  r.sent = next;
  r.payload = 2 * msgSize * r.rtt.size();
  r.ab = s.AB();
  r.ba = s.BA();
  r.a = s.SnmpA().Snapshot();
  r.b = s.SnmpB().Snapshot();
  r.layoutA = s.A().GetFecLayout();
  r.layoutB = s.B().GetFecLayout();
  r.learnedByA = s.A().PeerFecLayout();
  r.learnedByB = s.B().PeerFecLayout();
  if (const FecPolicy* p = s.A().GetFecPolicy()) r.policyA = p->GetStatus();
  return r;
}

struct BulkResult {
  uint64_t bytes = 0;  // delivered to b
  uint64_t ms = 0;     // virtual time until the last byte was read
  bool intact = true;
  Tally ab, ba;
  double lossAB = 0;  // what the path dropped a to b
  SnmpSnapshot a{}, b{};
  FecLayout layoutA;
  FecPolicy::Status policyA;
  double MBps() const { return ms == 0 ? 0 : static_cast<double>(bytes) / 1000.0 / ms; }
  double WirePerPayload() const {
    return bytes == 0 ? 0 : static_cast<double>(ab.bytes + ba.bytes) / bytes;
  }
};

// a writes `total` bytes to b as fast as its window allows.
inline BulkResult RunBulk(const Path& path, FecMode ma, FecMode mb, size_t total) {
  Pair s(path, ma, mb);
  BulkResult r;
  std::mt19937_64 rng(path.seed);
  std::vector<uint8_t> data(total);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> buf(65536);
  size_t sent = 0;
  const uint64_t limit = 30 * 60 * 1000;
  while (s.Elapsed() < limit && r.bytes < total) {
    s.Step();
    for (size_t n; (n = s.B().Read(ConnCore::kOwn, buf, s.Now()).bytes) > 0;) {
      if (r.bytes + n > total ||
          !std::equal(buf.begin(), buf.begin() + n, data.begin() + r.bytes)) {
        r.intact = false;
      }
      r.bytes += n;
      r.ms = s.Elapsed();
    }
    while (sent < total && s.A().Writable(ConnCore::kOwn)) {
      const size_t n = std::min<size_t>(16384, total - sent);
      std::span<const uint8_t> one[1] = {std::span(data).subspan(sent, n)};
      sent += s.A().Write(ConnCore::kOwn, one, s.Now()).bytes;
    }
    s.Ship();
    if (!s.Next(UINT64_MAX)) break;
  }
  r.ab = s.AB();
  r.ba = s.BA();
  r.lossAB = s.LossAB();
  r.a = s.SnmpA().Snapshot();
  r.b = s.SnmpB().Snapshot();
  r.layoutA = s.A().GetFecLayout();
  if (const FecPolicy* p = s.A().GetFecPolicy()) r.policyA = p->GetStatus();
  return r;
}

}  // namespace vantrel::sim
