#include "kcp/kcp.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kcp/snmp.h"

namespace vantrel {

// The wire is little-endian whatever the host is.
uint8_t* ikcp_encode8u(uint8_t* p, uint8_t c) {
  *p = c;
  return p + 1;
}

uint8_t* ikcp_encode16u(uint8_t* p, uint16_t w) {
  if constexpr (std::endian::native == std::endian::big) w = static_cast<uint16_t>(w >> 8 | w << 8);
  std::memcpy(p, &w, 2);
  return p + 2;
}

uint8_t* ikcp_encode32u(uint8_t* p, uint32_t l) {
  if constexpr (std::endian::native == std::endian::big) l = __builtin_bswap32(l);
  std::memcpy(p, &l, 4);
  return p + 4;
}

const uint8_t* ikcp_decode8u(const uint8_t* p, uint8_t* c) {
  *c = *p;
  return p + 1;
}

const uint8_t* ikcp_decode16u(const uint8_t* p, uint16_t* w) {
  std::memcpy(w, p, 2);
  if constexpr (std::endian::native == std::endian::big) {
    *w = static_cast<uint16_t>(*w >> 8 | *w << 8);
  }
  return p + 2;
}

const uint8_t* ikcp_decode32u(const uint8_t* p, uint32_t* l) {
  std::memcpy(l, p, 4);
  if constexpr (std::endian::native == std::endian::big) *l = __builtin_bswap32(*l);
  return p + 4;
}

uint8_t* EncodeSegmentHeader(const SegmentHeader& h, uint8_t* p) {
  p = ikcp_encode32u(p, h.conv);
  p = ikcp_encode8u(p, h.cmd);
  p = ikcp_encode8u(p, h.frg);
  p = ikcp_encode16u(p, h.wnd);
  p = ikcp_encode32u(p, h.ts);
  p = ikcp_encode32u(p, h.sn);
  p = ikcp_encode32u(p, h.una);
  return ikcp_encode32u(p, h.len);
}

bool DecodeSegmentHeader(std::span<const uint8_t> d, SegmentHeader* h) {
  if (d.size() < KCP_HEADER_LEN) return false;
  const uint8_t* p = d.data();
  p = ikcp_decode32u(p, &h->conv);
  p = ikcp_decode8u(p, &h->cmd);
  p = ikcp_decode8u(p, &h->frg);
  p = ikcp_decode16u(p, &h->wnd);
  p = ikcp_decode32u(p, &h->ts);
  p = ikcp_decode32u(p, &h->sn);
  p = ikcp_decode32u(p, &h->una);
  ikcp_decode32u(p, &h->len);
  return true;
}

bool PeekSegment(std::span<const uint8_t> d, SegmentHeader* h) {
  return DecodeSegmentHeader(d, h) && h->cmd >= KCP_CMD_PUSH && h->cmd <= KCP_CMD_WND_TELL &&
         h->len <= d.size() - KCP_HEADER_LEN;
}

segment newSegment(BufferPool& pool, size_t size) {
  segment seg;
  seg.data = pool.Get(size);
  return seg;
}

void delSegment(segment& seg) { seg.data.reset(); }

KCP::KCP(uint32_t conv, output_callback output, BufferPool& pool, Snmp& snmp, BufferSource source)
    : conv(conv),
      mtu(KCP_MTU_DEFAULT),
      mss(KCP_MTU_DEFAULT - KCP_HEADER_LEN),
      state(0),
      snd_una(0),
      snd_nxt(0),
      rcv_nxt(0),
      ssthresh(KCP_SSTHRESH_INIT),
      rx_rttvar(0),
      rx_srtt(0),
      rx_rto(KCP_RTO_DEFAULT),
      rx_minrto(KCP_RTO_MIN),
      snd_wnd(KCP_WND_DEFAULT),
      rcv_wnd(KCP_WND_DEFAULT),
      rmt_wnd(KCP_WND_DEFAULT),
      cwnd(0),
      probe(0),
      interval(KCP_INTERVAL_DEFAULT),
      ts_flush(KCP_INTERVAL_DEFAULT),
      nodelay(0),
      updated(0),
      ts_probe(0),
      probe_wait(0),
      dead_link(KCP_DEAD_LINK),
      incr(0),
      fastresend(0),
      nocwnd(0),
      stream(0),
      reserved(0),
      output(std::move(output)),
      pool_(pool),
      snmp_(snmp),
      source_(std::move(source)) {}

KCP::KCP(uint32_t conv, output_callback output)
    : KCP(conv, std::move(output), txBufferPool(), sharedSnmp()) {}

std::unique_ptr<KCP> NewKCP(uint32_t conv, output_callback output) {
  return std::make_unique<KCP>(conv, std::move(output));
}

PoolBuffer KCP::NewDatagram() {
  PoolBuffer b;
  if (source_) b = source_();
  // A source that breaks its promise costs an allocation from our own pool, not a write through
  // a null pointer.
  if (!b) b = pool_.Get();
  return b;
}

namespace {

// A segment already cut keeps its size. If a smaller mss no longer holds it, it could never be
// sent whole, and packing it would overrun the datagram buffer; the change is refused instead.
bool QueuedSegmentsFit(const KCP& k, uint32_t newMss) {
  for (const auto* q : {&k.snd_queue, &k.snd_buf}) {
    for (const segment& seg : *q) {
      if (seg.data.size() > newMss) return false;
    }
  }
  return true;
}

}  // namespace

bool KCP::ReserveBytes(int n) {
  if (n < 0 || n >= static_cast<int>(mtu - KCP_HEADER_LEN)) return false;
  uint32_t newMss = mtu - KCP_HEADER_LEN - static_cast<uint32_t>(n);
  if (!QueuedSegmentsFit(*this, newMss)) return false;
  reserved = n;
  mss = newMss;
  return true;
}

bool KCP::SetMtu(int newMtu) {
  // Payloads live in datagramLimit-byte pool buffers, so a larger MTU would let Send cut segments
  // that overrun them.
  if (newMtu < static_cast<int>(KCP_MTU_MIN) || newMtu > static_cast<int>(datagramLimit))
    return false;
  if (reserved < 0 || reserved >= newMtu - static_cast<int>(KCP_HEADER_LEN)) return false;
  uint32_t newMss =
      static_cast<uint32_t>(newMtu) - KCP_HEADER_LEN - static_cast<uint32_t>(reserved);
  if (!QueuedSegmentsFit(*this, newMss)) return false;
  mtu = static_cast<uint32_t>(newMtu);
  mss = newMss;
  return true;
}

void KCP::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd = static_cast<uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd = static_cast<uint32_t>(rcvwnd);
}

void KCP::NoDelay(int newNodelay, int newInterval, int resend, int nc) {
  if (newNodelay >= 0) {
    nodelay = static_cast<uint32_t>(newNodelay);
    rx_minrto = newNodelay != 0 ? KCP_RTO_NODELAY_MIN : KCP_RTO_MIN;
  }
  if (newInterval >= 0) {
    interval = _ibound_(KCP_INTERVAL_MIN, static_cast<uint32_t>(newInterval), KCP_INTERVAL_MAX);
  }
  if (resend >= 0) fastresend = resend;
  if (nc >= 0) nocwnd = nc;
}

void KCP::SetPacing(bool on) {
  ownPacer_ = on ? std::make_unique<Pacer>(mss + KCP_HEADER_LEN, 0) : nullptr;
  pacer_ = ownPacer_.get();
}

void KCP::SharePacer(Pacer* shared) {
  ownPacer_.reset();
  pacer_ = shared;
}

void KCP::Delivered(const segment& seg, uint32_t current) {
  if (pacer_ && seg.xmit > 0) pacer_->OnDelivered(current, seg.pace, seg.xmit > 1);
}

void KCP::ReleaseTX() {
  if (SharedPacer()) {
    uint64_t inFlight = 0;
    for (const segment& seg : snd_buf) {
      if (seg.xmit > 0 && seg.acked == 0) inFlight += seg.pace.charged;
    }
    pacer_->OnAbandoned(inFlight);
  }
  for (segment& seg : snd_queue) delSegment(seg);
  for (segment& seg : snd_buf) delSegment(seg);
  snd_queue.clear();
  snd_buf.clear();
  holes_.clear();
  unsent_ = 0;
  timerKnown_ = false;
}

uint8_t* KCP::encode(const segment& seg, uint8_t* ptr) {
  snmp_.OutSegs.fetch_add(1);
  return EncodeSegmentHeader({seg.conv, seg.cmd, seg.frg, seg.wnd, seg.ts, seg.sn, seg.una,
                              static_cast<uint32_t>(seg.data.size())},
                             ptr);
}

void KCP::shrink_buf() { snd_una = snd_buf.empty() ? snd_nxt : snd_buf.front().sn; }

uint16_t KCP::wnd_unused() const {
  if (rcv_queue.size() >= rcv_wnd) return 0;
  // The header field has 16 bits. Cutting a larger window to its low bits could advertise 0 (a
  // window of 65536) and stall the peer for good, so a larger window is advertised as the most the
  // field can say.
  return static_cast<uint16_t>(
      _imin_(rcv_wnd - static_cast<uint32_t>(rcv_queue.size()), KCP_WND_ADVERTISE_MAX));
}

// ---------------------------------------------------------------------------------------------
// Send and receive queues.

int KCP::Send(std::span<const uint8_t> data) {
  if (data.empty()) return -1;

  if (stream != 0 && !snd_queue.empty()) {
    segment& last = snd_queue.back();
    size_t have = last.data.size();
    if (have < mss) {
      size_t k = std::min<size_t>(mss - have, data.size());
      last.data.resize(have + k);
      std::memcpy(last.data.data() + have, data.data(), k);
      data = data.subspan(k);
      if (data.empty()) return 0;
    }
  }

  size_t count = data.size() <= mss ? 1 : (data.size() + mss - 1) / mss;
  if (count > KCP_FRAGMENTS_MAX) return -2;

  for (size_t i = 0; i < count; ++i) {
    size_t size = std::min<size_t>(data.size(), mss);
    segment seg = newSegment(pool_, size);
    std::memcpy(seg.data.data(), data.data(), size);
    seg.frg = stream == 0 ? static_cast<uint8_t>(count - i - 1) : 0;
    snd_queue.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

void KCP::SendEnd() { snd_queue.push_back(newSegment(pool_, 0)); }

int KCP::PeekSize() const {
  if (rcv_queue.empty()) return -1;
  const segment& first = rcv_queue.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (rcv_queue.size() < static_cast<size_t>(first.frg) + 1) return -1;
  size_t length = 0;
  for (const segment& seg : rcv_queue) {
    length += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(length);
}

int KCP::Recv(std::span<uint8_t> buffer) {
  int size = PeekSize();
  if (size < 0) return -1;
  if (static_cast<size_t>(size) > buffer.size()) return -2;

  bool recover = rcv_queue.size() >= rcv_wnd;

  size_t n = 0, copied = 0;
  for (segment& seg : rcv_queue) {
    size_t len = seg.data.size();
    if (len > 0) std::memcpy(buffer.data() + copied, seg.data.data(), len);
    copied += len;
    delSegment(seg);
    ++n;
    if (seg.frg == 0) break;
  }
  rcv_queue.remove_front(n);

  promote_rcv_buf();

  if (rcv_queue.size() < rcv_wnd && recover) probe |= KCP_PROBE_TELL;
  return static_cast<int>(copied);
}

void KCP::promote_rcv_buf() {
  size_t count = 0;
  while (count < rcv_buf.size() && rcv_buf[count].sn == rcv_nxt &&
         rcv_queue.size() + count < rcv_wnd) {
    ++rcv_nxt;
    ++count;
  }
  if (count == 0) return;
  for (size_t i = 0; i < count; ++i) rcv_queue.push_back(std::move(rcv_buf[i]));
  rcv_buf.remove_front(count);
}

// ---------------------------------------------------------------------------------------------
// Input.

int KCP::parse_una(uint32_t una, uint32_t current) {
  size_t count = 0;
  for (segment& seg : snd_buf) {
    if (_itimediff(una, seg.sn) <= 0) break;
    if (seg.acked == 0) Delivered(seg, current);
    delSegment(seg);
    ++count;
  }
  if (count > 0) snd_buf.remove_front(count);
  return static_cast<int>(count);
}

void KCP::MarkLatestSentAppLimited() {
  for (uint32_t sn = latestSent_.first; sn != latestSent_.second; ++sn) {
    if (segment* s = InFlight(sn)) s->pace.appLimited = true;
  }
}

segment* KCP::InFlight(uint32_t sn) {
  // snd_buf holds consecutive numbers from its front: entries leave only from there.
  if (snd_buf.empty()) return nullptr;
  const uint32_t at = sn - snd_buf.front().sn;
  return at < snd_buf.size() ? &snd_buf[at] : nullptr;
}

void KCP::ResendLostNow(uint32_t current) {
  for (segment& s : snd_buf) {
    if (s.acked == 0 && s.xmit >= 2 && _itimediff(s.resendts, current) > 0) {
      s.resendts = current;
      NoteTimer(current);
    }
  }
}

void KCP::NoteTimer(uint32_t resendts) {
  if (!timerKnown_ || _itimediff(resendts, nextTimer_) < 0) nextTimer_ = resendts;
  timerKnown_ = true;
}

bool KCP::parse_ack(uint32_t sn, uint32_t current) {
  if (_itimediff(sn, snd_una) < 0 || _itimediff(sn, snd_nxt) >= 0) return false;
  segment* seg = InFlight(sn);
  if (!seg || seg->acked == 1) return false;
  Delivered(*seg, current);
  seg->acked = 1;
  delSegment(*seg);
  return true;
}

// Every segment sent before the one acknowledged and still unacknowledged was skipped once more.
// Those are the holes below the highest acknowledgement: each segment becomes one at most once,
// as that acknowledgement passes it, so an acknowledgement costs the holes, not the window.
void KCP::parse_fastack(uint32_t sn, uint32_t ts) {
  if (_itimediff(sn, snd_una) < 0 || _itimediff(sn, snd_nxt) >= 0) return;
  // ackedTop_ counts only inside the window (the numbers may start anywhere).
  const bool topInside = _itimediff(ackedTop_, snd_una) >= 0 && _itimediff(ackedTop_, snd_nxt) <= 0;
  const uint32_t top = topInside ? ackedTop_ : snd_una;
  if (_itimediff(sn, top) >= 0) {
    for (uint32_t x = top; x != sn; ++x) {
      const segment* seg = InFlight(x);
      if (seg && seg->acked == 0) holes_.push_back(x);
    }
    ackedTop_ = sn + 1;
  }
  size_t kept = 0;
  for (const uint32_t h : holes_) {
    segment* seg = InFlight(h);
    if (!seg || seg->acked == 1) continue;  // repaired
    holes_[kept++] = h;
    if (_itimediff(sn, h) > 0 && _itimediff(seg->ts, ts) <= 0) ++seg->fastack;
  }
  holes_.resize(kept);
}

bool KCP::parse_data(segment& seg, std::span<const uint8_t> payload) {
  uint32_t sn = seg.sn;
  if (_itimediff(sn, rcv_nxt + rcv_wnd) >= 0 || _itimediff(sn, rcv_nxt) < 0) return true;

  // New segments usually belong at the tail, so search from there.
  size_t pos = rcv_buf.size();
  bool repeat = false;
  while (pos > 0) {
    const segment& at = rcv_buf[pos - 1];
    if (at.sn == sn) {
      repeat = true;
      break;
    }
    if (_itimediff(sn, at.sn) > 0) break;
    --pos;
  }

  if (!repeat) {
    seg.data = pool_.Get(payload.size());
    if (!payload.empty()) std::memcpy(seg.data.data(), payload.data(), payload.size());
    if (pos == rcv_buf.size()) {
      rcv_buf.push_back(std::move(seg));
    } else {
      rcv_buf.insert(pos, std::move(seg));
    }
  }

  promote_rcv_buf();
  return repeat;
}

void KCP::update_ack(int32_t rtt) {
  if (rx_srtt == 0) {
    rx_srtt = rtt;
    rx_rttvar = rtt >> 1;
  } else {
    int32_t delta = rtt - rx_srtt;
    rx_srtt += delta >> 3;
    int32_t absDelta = delta < 0 ? -delta : delta;
    if (rtt < rx_srtt - rx_rttvar) {
      // A sample far below the expected range weighs less in the variation.
      rx_rttvar += (absDelta - rx_rttvar) >> 5;
    } else {
      rx_rttvar += (absDelta - rx_rttvar) >> 2;
    }
  }
  // Unsigned on purpose: the timeout is a u32 quantity, and the shift must not be a signed
  // overflow for a nonsense sample.
  uint32_t rto =
      static_cast<uint32_t>(rx_srtt) + _imax_(interval, static_cast<uint32_t>(rx_rttvar) << 2);
  rx_rto = _ibound_(rx_minrto, rto, KCP_RTO_MAX);
}

int KCP::Input(std::span<const uint8_t> data, bool direct, bool ackNoDelay, uint32_t current) {
  uint32_t prevUna = snd_una;
  if (data.size() < KCP_HEADER_LEN) return -1;

  uint32_t latestTs = 0;
  bool ackSeen = false;
  bool windowSlides = false;
  uint64_t inSegs = 0;

  const uint8_t* p = data.data();
  size_t left = data.size();
  SegmentHeader h;
  while (DecodeSegmentHeader({p, left}, &h)) {
    if (h.conv != conv) return -1;
    segment hdr;
    hdr.conv = h.conv;
    hdr.cmd = h.cmd;
    hdr.frg = h.frg;
    hdr.wnd = h.wnd;
    hdr.ts = h.ts;
    hdr.sn = h.sn;
    hdr.una = h.una;
    const uint32_t len = h.len;
    p += KCP_HEADER_LEN;
    left -= KCP_HEADER_LEN;

    if (len > left) return -2;
    // A stored payload must fit one pool buffer; no datagram we exchange is larger.
    if (hdr.cmd == KCP_CMD_PUSH && len > datagramLimit) return -2;
    if (hdr.cmd < KCP_CMD_PUSH || hdr.cmd > KCP_CMD_WND_TELL) return -3;

    if (direct) rmt_wnd = hdr.wnd;
    if (parse_una(hdr.una, current) > 0) windowSlides = true;
    shrink_buf();

    switch (hdr.cmd) {
      case KCP_CMD_ACK:
        // An acknowledgement of what was acknowledged already (a repeat) skips no hole again.
        if (parse_ack(hdr.sn, current)) parse_fastack(hdr.sn, hdr.ts);
        ackSeen = true;
        latestTs = hdr.ts;
        break;
      case KCP_CMD_PUSH: {
        bool repeat = true;
        if (_itimediff(hdr.sn, rcv_nxt + rcv_wnd) < 0) {
          ack_push(hdr.sn, hdr.ts);
          if (_itimediff(hdr.sn, rcv_nxt) >= 0) repeat = parse_data(hdr, {p, len});
        }
        // Counted at once: it stays counted even if a later segment turns out faulty.
        if (direct && repeat) snmp_.RepeatSegs.fetch_add(1);
        break;
      }
      case KCP_CMD_WND_ASK:
        probe |= KCP_PROBE_TELL;
        break;
      default:  // KCP_CMD_WND_TELL: the window was taken above
        break;
    }

    ++inSegs;
    p += len;
    left -= len;
  }

  snmp_.InSegs.fetch_add(inSegs);

  if (ackSeen && direct) {
    int32_t rtt = _itimediff(current, latestTs);
    if (rtt >= 0) {
      update_ack(rtt);
      if (pacer_) pacer_->OnRtt(current, static_cast<uint32_t>(rtt));
    }
  }

  if (nocwnd == 0 && _itimediff(snd_una, prevUna) > 0 && cwnd < rmt_wnd) {
    if (cwnd < ssthresh) {
      cwnd++;
      incr += mss;
    } else {
      if (incr < mss) incr = mss;
      incr += (mss * mss) / incr + mss / 16;
      if ((cwnd + 1) * mss <= incr) cwnd = (incr + mss - 1) / mss;
    }
    if (cwnd > rmt_wnd) {
      cwnd = rmt_wnd;
      incr = rmt_wnd * mss;
    }
  }

  if (windowSlides) {
    flush(false, current, true);
  } else if (ackNoDelay && !acklist.empty()) {
    flush(true, current);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Flush.

// The datagram a flush is filling. Its buffer is taken only when a first segment is written, so a
// flush with nothing to say touches neither the pool nor the source; nothing is emitted for an
// empty datagram.
class KCP::DatagramBuilder {
 public:
  explicit DatagramBuilder(KCP& k)
      : k_(k), prefix_(static_cast<size_t>(k.reserved)), used_(prefix_) {}

  // Starts a new datagram first when `n` more bytes would not fit this one. n always fits an
  // empty datagram: no segment is longer than mss, and mtu = mss + 24 + reserved.
  void EnsureRoom(size_t n) {
    if (used_ + n > k_.mtu) Emit();
  }
  void WriteHeader(const segment& s) {
    if (!dgram_) dgram_ = k_.NewDatagram();
    uint8_t* at = dgram_.data() + used_;
    used_ += static_cast<size_t>(k_.encode(s, at) - at);
  }
  // A header segment alone (acknowledgement, window command).
  void Control(const segment& s) {
    EnsureRoom(KCP_HEADER_LEN);
    WriteHeader(s);
  }
  // A data segment, header and payload.
  void Data(const segment& s) {
    EnsureRoom(KCP_HEADER_LEN + s.data.size());
    WriteHeader(s);
    if (s.data.size() > 0) {
      std::memcpy(dgram_.data() + used_, s.data.data(), s.data.size());
      used_ += s.data.size();
    }
  }
  void Emit() {
    if (used_ == prefix_) return;
    dgram_.resize(used_);
    k_.output(std::move(dgram_));
    dgram_ = PoolBuffer();
    used_ = prefix_;
  }

 private:
  KCP& k_;
  const size_t prefix_;
  size_t used_;
  PoolBuffer dgram_;
};

uint32_t KCP::flush(bool acksOnly, uint32_t current, bool afterAck) {
  segment seg;  // template for segments without payload
  seg.conv = conv;
  seg.cmd = KCP_CMD_ACK;
  seg.wnd = wnd_unused();
  seg.una = rcv_nxt;

  DatagramBuilder out(*this);
  FlushAcks(out, seg);
  if (acksOnly) {
    out.Emit();
    return interval;
  }
  FlushProbes(out, seg, current);
  const uint32_t wait = FlushData(out, seg, current, afterAck);
  out.Emit();
  ts_flush = current + wait;
  return wait;
}

void KCP::FlushAcks(DatagramBuilder& out, segment& seg) {
  if (acklist.empty()) return;
  // Repeats first: the sender takes the acknowledgements of a datagram in order, and a hole
  // repeated here is then gone before the new ones count it as skipped; and the round-trip
  // sample is the last acknowledgement's, a new one.
  if (repeatAcks_) {
    size_t kept = 0;
    for (RepeatedAck& r : reAcks_) {
      if (_itimediff(r.ack.sn, rcv_nxt) < 0) continue;  // una covers it now
      seg.sn = r.ack.sn;
      seg.ts = r.ack.ts;
      out.Control(seg);
      if (--r.left > 0) reAcks_[kept++] = r;
    }
    reAcks_.resize(kept);
  }
  // Acknowledgements that rcv_nxt already covers are redundant; the last one is kept so that its
  // ts still reaches the sender's RTT estimator.
  for (size_t i = 0; i < acklist.size(); ++i) {
    const ackItem& ack = acklist[i];
    const bool aboveHole = _itimediff(ack.sn, rcv_nxt) >= 0;
    if (aboveHole || i + 1 == acklist.size()) {
      seg.sn = ack.sn;
      seg.ts = ack.ts;
      out.Control(seg);
    }
    if (repeatAcks_ && aboveHole) reAcks_.push_back({ack, 2});
  }
  acklist.clear();
  // Bounded: a long run of holes repeats its latest acknowledgements only.
  constexpr size_t kMaxRepeats = 64;
  if (reAcks_.size() > kMaxRepeats) {
    reAcks_.erase(reAcks_.begin(), reAcks_.end() - kMaxRepeats);
  }
}

void KCP::FlushProbes(DatagramBuilder& out, segment& seg, uint32_t current) {
  if (rmt_wnd == 0) {
    if (probe_wait == 0) {
      probe_wait = KCP_PROBE_WAIT_INIT;
      ts_probe = current + probe_wait;
    } else if (_itimediff(current, ts_probe) >= 0) {
      if (probe_wait < KCP_PROBE_WAIT_INIT) probe_wait = KCP_PROBE_WAIT_INIT;
      probe_wait += probe_wait / 2;
      if (probe_wait > KCP_PROBE_WAIT_MAX) probe_wait = KCP_PROBE_WAIT_MAX;
      ts_probe = current + probe_wait;
      probe |= KCP_PROBE_ASK;
    }
  } else {
    ts_probe = 0;
    probe_wait = 0;
  }

  if (probe & KCP_PROBE_ASK) {
    seg.cmd = KCP_CMD_WND_ASK;
    out.Control(seg);
  }
  if (probe & KCP_PROBE_TELL) {
    seg.cmd = KCP_CMD_WND_TELL;
    out.Control(seg);
  }
  probe = 0;
}

uint32_t KCP::FlushData(DatagramBuilder& out, const segment& seg, uint32_t current, bool afterAck) {
  uint32_t sendWindow = _imin_(snd_wnd, rmt_wnd);
  if (nocwnd == 0) sendWindow = _imin_(cwnd, sendWindow);

  size_t newSegsCount = 0;
  for (segment& newseg : snd_queue) {
    if (_itimediff(snd_nxt, snd_una + sendWindow) >= 0) break;
    newseg.conv = conv;
    newseg.cmd = KCP_CMD_PUSH;
    newseg.sn = snd_nxt;
    snd_buf.push_back(std::move(newseg));
    snd_nxt++;
    newSegsCount++;
    unsent_++;
  }
  if (newSegsCount > 0) snd_queue.remove_front(newSegsCount);

  const uint32_t resent = fastresend > 0 ? static_cast<uint32_t>(fastresend) : 0xFFFFFFFF;
  const uint32_t fastAfter = fastresend > 0 ? resent + repairSpan_ : resent;
  // A skipped segment with nothing new left to send behind it (the tail) goes again at once:
  // no more acknowledgements are coming to reach the fast threshold. Not when new data merely
  // waits for the window or the pacer: those will come.
  const bool tail = unsent_ == 0 && snd_queue.empty();

  uint32_t lostSegs = 0, fastRetransSegs = 0, earlyRetransSegs = 0;
  if (pacer_) pacer_->Refill(current, interval);
  bool held = false;  // the pacer kept something back
  // First transmissions of this flush, by index into snd_buf: [sentFrom, sentTo).
  size_t sentFrom = snd_buf.size(), sentTo = 0;

  enum class Why { kNone, kFirst, kFast, kEarly, kTimeout };
  auto why = [&](const segment& s) {
    if (s.acked == 1) return Why::kNone;
    if (s.xmit == 0) return Why::kFirst;
    if (s.fastack >= fastAfter) return Why::kFast;
    if (s.fastack > 0 && tail && repairSpan_ == 0) return Why::kEarly;
    if (_itimediff(current, s.resendts) >= 0) return Why::kTimeout;
    return Why::kNone;
  };
  auto transmit = [&](segment& s, size_t at, Why reason) {
    if (reason == Why::kNone) return;
    const uint32_t bytes = static_cast<uint32_t>(KCP_HEADER_LEN + s.data.size());
    // Once the pacer holds one segment back, everything behind it waits as well, so that
    // segments leave in order of need: repairs first, then new data in sequence.
    if (pacer_ && (held || !pacer_->MaySend(bytes, reason == Why::kFirst))) {
      held = true;
      return;
    }
    // A (re)transmission starts the segment's timer from the current estimate; a timeout backs
    // off from the segment's own.
    s.rto = reason == Why::kTimeout ? s.rto + (nodelay == 0 ? rx_rto : rx_rto / 2) : rx_rto;
    s.fastack = 0;
    if (reason == Why::kFast) fastRetransSegs++;
    if (reason == Why::kEarly) earlyRetransSegs++;
    if (reason == Why::kTimeout) lostSegs++;
    if (reason == Why::kFirst) --unsent_;
    if (pacer_) {
      if (s.xmit == 0) {
        sentFrom = std::min(sentFrom, at);
        sentTo = at + 1;
      }
      // What a segment holds of the window is what its first transmission charged: a resend
      // charged at another parity share (the layout changed meanwhile) would otherwise take out
      // of flight more or less than went in, and what is left over would never leave.
      const uint32_t inFlight = s.pace.charged;
      s.pace = pacer_->OnSend(current, bytes, s.xmit == 0);
      if (s.xmit > 0) s.pace.charged = inFlight;
      s.rto = _imax_(s.rto, pacer_->TimeoutFloorMs(interval));
    }
    s.resendts = current + s.rto;
    NoteTimer(s.resendts);
    s.xmit++;
    s.ts = current;
    s.wnd = seg.wnd;
    s.una = seg.una;
    out.Data(s);
    if (reason == Why::kFirst && copyShortTails_ && unsent_ == 0 && snd_queue.empty() &&
        s.data.size() < mss / 2) {
      out.Emit();
      out.Data(s);
      if (pacer_) pacer_->OnSend(current, bytes, false);
    }
    if (s.xmit >= dead_link) state = KCP_STATE_DEAD;
  };

  // Repairs, in sequence. Only a segment due for a timeout needs the whole window looked at, and
  // only once the earliest timer runs out; until then the holes that acknowledgements skipped are
  // the only candidates (a fast or an early retransmission), and the rest of a large window costs
  // nothing per flush.
  const size_t unsentAt = snd_buf.size() - unsent_;
  if (timerKnown_ && _itimediff(current, nextTimer_) >= 0) {
    timerKnown_ = false;
    for (size_t at = 0; at < unsentAt; ++at) {
      segment& s = snd_buf[at];
      transmit(s, at, why(s));
      if (s.acked == 0) NoteTimer(s.resendts);
    }
  } else {
    for (const uint32_t h : holes_) {
      segment* s = InFlight(h);
      if (!s) continue;
      const Why reason = why(*s);
      if (reason == Why::kFast || reason == Why::kEarly)
        transmit(*s, h - snd_buf.front().sn, reason);
    }
  }
  // New data, in sequence.
  for (size_t at = unsentAt; at < snd_buf.size() && !held; ++at) {
    transmit(snd_buf[at], at, Why::kFirst);
  }

  uint32_t minrto = interval;
  if (timerKnown_) {
    const int32_t d = _itimediff(nextTimer_, current);
    if (d > 0 && static_cast<uint32_t>(d) < minrto) minrto = static_cast<uint32_t>(d);
  }
  heldByPacer_ = held;
  if (pacer_) {
    // Held back by the pacer's rate: come back when it allows the next segment.
    const uint32_t wait = pacer_->WaitMs();
    if (held && wait > 0 && wait < minrto) minrto = wait;
    // With nothing held, nothing queued and room in the window, the application did not fill
    // what the pacer allowed, and the rates measured meanwhile are its own, not the path's. Not
    // judged right after an acknowledgement made room: the application has not had its turn.
    // What this flush sent is the application's pace too: a lone reply's segment, delivered a
    // round trip later, would otherwise pass for a measure of the path.
    if (!SharedPacer() && !afterAck && !held && snd_queue.empty() &&
        _itimediff(snd_nxt, snd_una + sendWindow) < 0) {
      pacer_->OnAppLimited();
      for (size_t i = sentFrom; i < sentTo; ++i) snd_buf[i].pace.appLimited = true;
    }
    latestSent_ = sentFrom < sentTo ? std::pair{snd_buf[sentFrom].sn, snd_buf[sentTo - 1].sn + 1}
                                    : std::pair{snd_nxt, snd_nxt};
  }

  Snmp& snmp = snmp_;
  uint32_t change = fastRetransSegs + earlyRetransSegs;
  if (lostSegs > 0) snmp.LostSegs.fetch_add(lostSegs);
  if (fastRetransSegs > 0) snmp.FastRetransSegs.fetch_add(fastRetransSegs);
  if (earlyRetransSegs > 0) snmp.EarlyRetransSegs.fetch_add(earlyRetransSegs);
  if (lostSegs + change > 0) snmp.RetransSegs.fetch_add(lostSegs + change);
  retransmitted += lostSegs + change;

  if (nocwnd != 0) return minrto;

  if (change > 0) {
    uint32_t inflight = snd_nxt - snd_una;
    ssthresh = _imax_(inflight / 2, KCP_SSTHRESH_MIN);
    cwnd = ssthresh + resent;
    incr = cwnd * mss;
  }
  if (lostSegs > 0) {
    ssthresh = _imax_(sendWindow / 2, KCP_SSTHRESH_MIN);
    cwnd = 1;
    incr = mss;
  }
  if (cwnd == 0) {
    cwnd = 1;
    incr = mss;
  }
  return minrto;
}

}  // namespace vantrel
