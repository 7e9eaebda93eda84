// The conversations of a connection: its own, and the streams of an association (conn_core.h).
#include <algorithm>
#include <cstring>
#include <utility>

#include "kcp/conn_core.h"
#include "kcp/conn_core_fec.h"
#include "kcp/conn_core_conversation.h"
#include "kcp/kcp.h"
#include "kcp/pacer.h"
#include "kcp/snmp.h"

namespace vantrel {

namespace {

// Resets are repeated this many times in all, spread over a round trip: unlike data they are
// not acknowledged, and a peer that misses every copy keeps a dead stream until its association
// ends (or until it sends on it and hears the reset again).
constexpr uint32_t kResetCopies = 3;
// A finished stream stays this many retransmission timeouts (at least kLingerMinMs) after its
// owner let it go, so that the peer's last retransmissions are acknowledged, not reset.
constexpr uint32_t kLingerRtos = 3;
constexpr uint32_t kLingerMinMs = 1000;
// A stream with at most this many segments queued and in flight is interactive: it goes first.
constexpr int kInteractiveSegments = 4;

}  // namespace

bool ConnCore::LingerLater(const Lingering& a, const Lingering& b) {
  return _itimediff(a.until, b.until) > 0;
}

bool EngineBusy(const KCP& k) {
  return !k.snd_buf.empty() || !k.snd_queue.empty() || !k.acklist.empty() || k.probe != 0 ||
         k.rmt_wnd == 0;
}

uint32_t EngineDelay(const KCP& k, uint32_t now) {
  if (!EngineBusy(k)) return ConnCore::kIdle;
  // ts_flush is the latest full flush plus what it asked for, never more than interval ahead; a
  // due time further ahead is left from before the clock wrapped past it: overdue.
  const int32_t d = _itimediff(k.ts_flush, now);
  return d <= 0 || static_cast<uint32_t>(d) > k.interval ? 0 : static_cast<uint32_t>(d);
}

uint32_t Until(uint32_t due, uint32_t now) {
  const int32_t d = _itimediff(due, now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

bool EngineHasRoom(const KCP& k) {
  const uint32_t waiting = static_cast<uint32_t>(k.WaitSnd());
  return waiting < k.snd_wnd && waiting < k.rmt_wnd;
}

size_t QueueInPieces(KCP& k, std::span<const std::span<const uint8_t>> bufs) {
  size_t n = 0;
  for (std::span<const uint8_t> b : bufs) {
    n += b.size();
    while (b.size() > k.mss) {
      k.Send(b.first(k.mss));
      b = b.subspan(k.mss);
    }
    if (!b.empty()) k.Send(b);
  }
  return n;
}

size_t ReadInto(KCP& k, std::vector<uint8_t>& stage, size_t& off, size_t& len,
                std::span<uint8_t> out, bool* empty) {
  *empty = false;
  size_t total = 0;
  if (len > 0) {
    total = std::min(out.size(), len);
    std::memcpy(out.data(), stage.data() + off, total);
    off += total;
    len -= total;
    if (len > 0 || k.stream == 0) return total;
  }
  // In stream mode a call takes as many segments as fit: a relay then hands its socket one large
  // write instead of one per segment.
  while (total < out.size()) {
    const int size = k.PeekSize();
    if (size < 0) break;
    if (size == 0) {
      k.Recv(std::span<uint8_t>());
      *empty = true;
      break;
    }
    const size_t n = static_cast<size_t>(size);
    const std::span<uint8_t> rest = out.subspan(total);
    if (rest.size() >= n) {
      k.Recv(rest);
      total += n;
      if (k.stream == 0) break;
      continue;
    }
    // The message does not fit: stage it and hand out the front.
    if (stage.size() < n) stage.resize(n);
    k.Recv(std::span<uint8_t>(stage.data(), n));
    std::memcpy(rest.data(), stage.data(), rest.size());
    off = rest.size();
    len = n - rest.size();
    total += rest.size();
    break;
  }
  return total;
}

void ConnCore::ForEachEngine(const std::function<void(KCP&)>& f) {
  f(*own_->kcp);
  for (auto& [id, s] : streams_) {
    if (s->kcp) f(*s->kcp);
  }
}

KCP& ConnCore::kcp() { return *own_->kcp; }
const KCP& ConnCore::kcp() const { return *own_->kcp; }

ConnCore::Conversation* ConnCore::Find(uint32_t conv) const {
  return conv == kOwn ? own_.get() : FindStream(conv);
}

ConnCore::Conversation* ConnCore::FindStream(uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

KCP* ConnCore::EngineOf(uint32_t conv) const {
  if (conv == conv_) return own_->kcp.get();
  Conversation* s = FindStream(conv);
  return s ? s->kcp.get() : nullptr;
}

ConnCore::SendFigures ConnCore::Figures() const {
  SendFigures f;
  f.retransmits = retransmitsOfGone_;
  auto add = [&f](const KCP& k) {
    f.inFlight += static_cast<uint32_t>(k.WaitSnd());
    f.retransmits += k.retransmitted;
  };
  add(*own_->kcp);
  for (const auto& [id, s] : streams_) {
    if (s->kcp) add(*s->kcp);
  }
  // The pacer's rate, whether or not it has data out now: the path's, or the one conversation's.
  const Pacer* p = path_.pacer ? path_.pacer.get() : own_->kcp->GetPacer();
  f.pacingRate = p ? p->PacingRate() : 0;
  f.pacer = p;
  return f;
}

ConnCore::FecSequence* ConnCore::FecSequenceOf(uint32_t conv) {
  if (conv == conv_) return &own_->fecSeq;
  Conversation* s = FindStream(conv);
  return s ? &s->fecSeq : nullptr;
}

ConnCore::Conversation* ConnCore::MakeStream(uint32_t id, uint32_t now) {
  auto owned = std::make_unique<Conversation>();
  Conversation& s = *owned;
  s.id = id;
  // Like the own engine's, the callbacks run only inside the engine's flush.
  s.kcp = std::make_unique<KCP>(
      id, [this](PoolBuffer d) { output(std::move(d)); }, pool_, snmp_,
      [this] { return writer_.GetBuffer(); });
  KCP& k = *s.kcp;
  const KCP& c = *own_->kcp;
  k.ReserveBytes(c.reserved);
  k.SetMtu(static_cast<int>(c.mtu));
  k.WndSize(static_cast<int>(c.snd_wnd), static_cast<int>(c.rcv_wnd));
  // Every conversation of the peer has the receive window its own one advertises: a new stream
  // may fill that at once instead of waiting a round trip for its first acknowledgement to say so.
  k.rmt_wnd = c.rmt_wnd;
  k.NoDelay(static_cast<int>(c.nodelay), static_cast<int>(c.interval), c.fastresend, c.nocwnd);
  k.stream = c.stream;
  if (path_.pacer) k.SharePacer(path_.pacer.get());
  k.SetRepairSpan(RepairSpan());
  k.RepeatAcks(true);
  k.CopyShortTails(path_.copyShortTails);
  // A new stream on a warm path starts from what the path showed, not from the engine's
  // defaults: its first loss is repaired within a round trip instead of the initial timeout.
  if (path_.srtt > 0) {
    k.rx_srtt = path_.srtt;
    k.rx_rttvar = path_.rttvar;
    k.rx_rto = path_.rto;
  }
  k.ts_flush = now;
  streams_.emplace(id, std::move(owned));
  return &s;
}

bool ConnCore::OpenStream(uint32_t id, uint32_t now) {
  if (streamsRole_ != CoreOptions::Streams::kOpen || closed_ || id <= lastOpened_) return false;
  lastOpened_ = id;
  MakeStream(id, now);
  return true;
}

bool ConnCore::HasStream(uint32_t id) const {
  const Conversation* s = FindStream(id);
  return s && !s->released && !s->Reset();
}

size_t ConnCore::StreamCount() const { return streams_.size(); }

void ConnCore::MarkBusy(Conversation& s) {
  // The own engine is flushed by every Advance; only streams wait in busy_.
  if (!s.IsStream()) return;
  NoteDue(*s.kcp);
  if (s.busy) return;
  s.busy = true;
  busy_.push_back(&s);
}

void ConnCore::NoteDue(const KCP& engine) {
  const uint32_t delay = EngineDelay(engine, now_);
  if (delay == kIdle) return;
  const uint32_t at = now_ + delay;
  if (!streamsDue_ || _itimediff(at, streamsDueAt_) < 0) streamsDueAt_ = at;
  streamsDue_ = true;
}

void ConnCore::MarkChanged(Conversation& s) {
  if (s.changed || s.released) return;
  s.changed = true;
  news_.changed.push_back(s.id);
}

void ConnCore::TakeStreamNews(StreamNews* out) {
  out->opened.clear();
  out->changed.clear();
  out->reset.clear();
  std::swap(*out, news_);
  for (uint32_t id : out->changed) {
    if (Conversation* s = FindStream(id)) s->changed = false;
  }
}

bool ConnCore::ForgetUnannounced(uint32_t id) {
  auto opened = std::find(news_.opened.begin(), news_.opened.end(), id);
  if (opened == news_.opened.end()) return false;
  news_.opened.erase(opened);
  if (auto changed = std::find(news_.changed.begin(), news_.changed.end(), id);
      changed != news_.changed.end()) {
    news_.changed.erase(changed);
  }
  return true;
}

void ConnCore::SendReset(uint32_t id) {
  PoolBuffer d = writer_.GetBuffer();
  if (!d) d = pool_.Get();
  d.resize(static_cast<size_t>(headerSize_) + KCP_HEADER_LEN);
  SegmentHeader h;
  h.conv = id;
  h.cmd = KCP_CMD_RESET;
  h.ts = now_;
  EncodeSegmentHeader(h, d.data() + headerSize_);
  output(std::move(d));
}

void ConnCore::ReleaseEngine(Conversation& s) {
  if (s.busy) {
    busy_.erase(std::find(busy_.begin(), busy_.end(), &s));
    s.busy = false;
  }
  if (!s.kcp) return;
  retransmitsOfGone_ += s.kcp->retransmitted;
  s.kcp->ReleaseTX();
}

void ConnCore::PeerReset(Conversation& s) {
  ReleaseEngine(s);
  s.kcp.reset();
  std::vector<uint8_t>().swap(s.recvbuf);
  s.bufOff = s.bufLen = 0;
  s.send = Conversation::Send::kReset;
  s.recv = Conversation::Recv::kReset;
  news_.reset.push_back(s.id);
}

void ConnCore::DropStream(uint32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  ReleaseEngine(*it->second);
  streams_.erase(it);
}

// A datagram's segments all belong to one conversation (an engine packs only its own), so the
// first one names where the datagram goes. Without streams every datagram is the own engine's,
// which judges the conv itself.
KCP* ConnCore::EngineFor(std::span<const uint8_t> segments, bool direct, uint32_t now) {
  SegmentHeader h;
  if (!CarriesStreams() || !DecodeSegmentHeader(segments, &h)) return own_->kcp.get();
  if (h.cmd == KCP_CMD_DATAGRAM) {
    DatagramInput(segments, now);
    return nullptr;
  }
  if (h.conv == conv_) return own_->kcp.get();
  Conversation* s = FindStream(h.conv);
  if (h.cmd == KCP_CMD_RESET) {
    if (!s || s->Reset()) return nullptr;
    // Opened and reset before the owner heard of either: it never hears of the stream at all,
    // rather than of a reset before an opening that would hand out a stream already gone. One
    // its owner let go of has nobody to tell.
    if (s->released || ForgetUnannounced(h.conv)) {
      DropStream(h.conv);
    } else {
      PeerReset(*s);
    }
    return nullptr;
  }
  if (s) return s->kcp.get();  // null for a stream the peer reset: what still comes is stale
  if (streamsRole_ == CoreOptions::Streams::kAccept) {
    if (peerOpened_.Fresh(h.conv)) {
      // Only a stream's first segment opens it; a later one that overtook it (or a rebuilt one)
      // waits for the first to be resent, like any segment beyond a gap.
      if (h.cmd != KCP_CMD_PUSH || h.sn != 0 || !direct) return nullptr;
      peerOpened_.Accept(h.conv);
      if (maxStreams_ > 0 && streams_.size() >= maxStreams_) {
        ++streamsRefused_;
        SendReset(h.conv);
        return nullptr;
      }
      news_.opened.push_back(h.conv);
      return MakeStream(h.conv, now)->kcp.get();
    }
  } else if (h.conv > lastOpened_) {
    return nullptr;  // streams are ours to open: nothing to answer
  }
  // A stream this side has let go of: the peer still sends on it, so it missed the reset or the
  // linger ran out. Tell it again, once per datagram it sends.
  SendReset(h.conv);
  return nullptr;
}

void ConnCore::AfterEngineInput(KCP& engine) {
  if (engine.rx_srtt > 0) {
    path_.srtt = engine.rx_srtt;
    path_.rttvar = engine.rx_rttvar;
    path_.rto = engine.rx_rto;
  }
  if (&engine == own_->kcp.get()) {
    // An association's control conversation carries probes and nothing to read: taken out here,
    // they never fill its receive window.
    if (CarriesStreams()) {
      std::vector<uint8_t> scratch;  // stays empty for probes; only a stray message needs it
      for (int n; (n = engine.PeekSize()) >= 0;) {
        scratch.resize(static_cast<size_t>(n));
        engine.Recv(scratch);
      }
    }
    return;
  }
  Conversation* s = FindStream(engine.conv);
  if (!s) return;
  MarkChanged(*s);
  if (EngineBusy(engine)) MarkBusy(*s);
}

ConnCore::Io ConnCore::Write(uint32_t conv, std::span<const std::span<const uint8_t>> bufs,
                             uint32_t now) {
  Conversation* c = Find(conv);
  if (closed_ || !c || c->released) return {0, IoStatus::kClosed};
  if (c->send == Conversation::Send::kReset) return {0, IoStatus::kReset};
  if (c->send == Conversation::Send::kEndSent) return {0, IoStatus::kEnded};
  if (!EngineHasRoom(*c->kcp)) return {0, IoStatus::kBlocked};
  now_ = now;
  const size_t n = QueueInPieces(*c->kcp, bufs);
  if (fec_) FecEvaluate(now);
  c->kcp->flush(false, now);
  MarkBusy(*c);
  NoteAppLimited();
  snmp_.BytesSent.fetch_add(n);
  bytesWritten_ += n;
  return {n, IoStatus::kOk};
}

// A window reopened by this read is announced by the next Advance, which Delay reports as due.
ConnCore::Io ConnCore::Read(uint32_t conv, std::span<uint8_t> buf, uint32_t now) {
  Conversation* c = Find(conv);
  if (!c || c->released) return {0, IoStatus::kClosed};
  if (c->recv == Conversation::Recv::kReset) return {0, IoStatus::kReset};
  if (c->recv == Conversation::Recv::kEnded) return {0, IoStatus::kEnded};
  now_ = now;
  if (c->bufLen == 0 && c->kcp->PeekSize() >= 0) MarkBusy(*c);
  bool empty = false;
  size_t n = 0;
  do {
    n += ReadInto(*c->kcp, c->recvbuf, c->bufOff, c->bufLen, buf.subspan(n), &empty);
    // A stream's only empty message is its end: nothing is read after it. Anywhere else an
    // empty message carries nothing, and is taken out of the way of what follows.
    if (empty && c->IsStream()) {
      c->recv = Conversation::Recv::kEnded;
      break;
    }
  } while (empty && n < buf.size());
  // An idle stream keeps no staging buffer: an association may hold thousands of them.
  if (c->IsStream() && c->bufLen == 0 && !c->recvbuf.empty()) {
    std::vector<uint8_t>().swap(c->recvbuf);
  }
  snmp_.BytesReceived.fetch_add(n);
  bytesRead_ += n;
  if (n > 0) return {n, IoStatus::kOk};
  return {0, c->recv == Conversation::Recv::kEnded ? IoStatus::kEnded : IoStatus::kBlocked};
}

bool ConnCore::Readable(uint32_t conv) const {
  const Conversation* c = Find(conv);
  return c && !c->released && c->recv == Conversation::Recv::kOpen &&
         (c->bufLen > 0 || c->kcp->PeekSize() >= 0);
}

bool ConnCore::Writable(uint32_t conv) const {
  const Conversation* c = Find(conv);
  return !closed_ && c && !c->released && c->send == Conversation::Send::kOpen &&
         EngineHasRoom(*c->kcp);
}

int ConnCore::WaitSnd(uint32_t conv) const {
  const Conversation* c = Find(conv);
  return c && c->kcp ? c->kcp->WaitSnd() : 0;
}

bool ConnCore::PeerEnded(uint32_t id) const {
  const Conversation* s = Find(id);
  return s && s->recv == Conversation::Recv::kEnded;
}

bool ConnCore::WasReset(uint32_t id) const {
  const Conversation* s = FindStream(id);
  return s && s->Reset();
}

void ConnCore::End(uint32_t id, uint32_t now) {
  Conversation* s = FindStream(id);
  if (!s || s->released || s->send != Conversation::Send::kOpen || closed_) return;
  s->send = Conversation::Send::kEndSent;
  now_ = now;
  s->kcp->SendEnd();
  s->kcp->flush(false, now);
  MarkBusy(*s);
  // An end is what an application sends as it stops: a measure of its pace, never of the path's.
  NoteAppLimited();
}

void ConnCore::Reset(uint32_t id, uint32_t now) {
  Conversation* s = FindStream(id);
  if (!s) return;
  const bool peerKnows = s->Reset();
  DropStream(id);
  if (closed_ || peerKnows) return;
  now_ = now;
  SendReset(id);
  resets_.push_back({id, kResetCopies - 1, now + std::max<uint32_t>(path_.rto / 2, 10)});
}

void ConnCore::Release(uint32_t id, uint32_t now) {
  Conversation* s = FindStream(id);
  if (!s || s->released) return;
  if (s->Reset() || !s->Finished()) {
    Reset(id, now);
    return;
  }
  s->released = true;
  const uint32_t rto = std::max<uint32_t>(s->kcp->rx_rto, 1);
  // Each stream's timeout is its own, so a stream let go later may be due first: kept as a heap.
  lingering_.push_back({id, now + std::max(kLingerRtos * rto, kLingerMinMs)});
  std::push_heap(lingering_.begin(), lingering_.end(), LingerLater);
}

void ConnCore::NoteAppLimited() {
  if (!path_.pacer) return;
  for (const Conversation* s : busy_) {
    if (s->kcp->HeldByPacer() || s->kcp->Backlogged()) return;
  }
  path_.pacer->OnAppLimited();
  // What the flushes just before sent is the application's pace too: a lone echo's segment,
  // delivered a round trip later, would otherwise pass for a measure of the path, end start-up
  // at the echo's rate, and leave an upload that follows to crawl up from it.
  for (const Conversation* s : busy_) s->kcp->MarkLatestSentAppLimited();
}

void ConnCore::AdvanceStreams(uint32_t now) {
  // Flushing may send acknowledgements only; an engine left with nothing due leaves the busy
  // list, so an idle association costs nothing per stream.
  streamsDue_ = false;
  path_.streamDead = false;
  // With one pacer for the path, who flushes first sends first when it allows less than all
  // want: streams with little to send (a keystroke, a request) before bulk ones, and bulk ones
  // taking turns at going first.
  order_.clear();
  for (Conversation* s : busy_) {
    if (s->kcp->WaitSnd() <= kInteractiveSegments) order_.push_back(s);
  }
  const size_t n = busy_.size();
  for (size_t i = 0; i < n; ++i) {
    Conversation* s = busy_[(nextBulk_ + i) % n];
    if (s->kcp->WaitSnd() > kInteractiveSegments) order_.push_back(s);
  }
  nextBulk_ = n > 0 ? (nextBulk_ + 1) % n : 0;
  for (Conversation* s : order_) {
    if (EngineDelay(*s->kcp, now) == 0) {
      s->kcp->flush(false, now);
    } else if (!s->kcp->acklist.empty()) {
      s->kcp->flush(true, now);  // owed from the last input batch (ACK no-delay)
    }
  }
  for (size_t i = 0; i < busy_.size();) {
    Conversation* s = busy_[i];
    if (!EngineBusy(*s->kcp)) {
      s->busy = false;
      busy_[i] = busy_.back();
      busy_.pop_back();
      continue;
    }
    NoteDue(*s->kcp);
    path_.streamDead = path_.streamDead || s->kcp->state == KCP_STATE_DEAD;
    ++i;
  }
  for (size_t i = 0; i < resets_.size();) {
    PendingReset& r = resets_[i];
    if (_itimediff(now, r.at) < 0) {
      ++i;
      continue;
    }
    SendReset(r.id);
    if (--r.left == 0) {
      resets_[i] = resets_.back();
      resets_.pop_back();
      continue;
    }
    r.at = now + std::max<uint32_t>(path_.rto / 2, 10);
    ++i;
  }
  while (!lingering_.empty() && _itimediff(now, lingering_.front().until) >= 0) {
    const uint32_t id = lingering_.front().id;
    std::pop_heap(lingering_.begin(), lingering_.end(), LingerLater);
    lingering_.pop_back();
    if (Conversation* s = FindStream(id); s && s->released) DropStream(id);
  }
}

uint32_t ConnCore::StreamsDelay(uint32_t now) const {
  uint32_t delay = streamsDue_ ? Until(streamsDueAt_, now) : kIdle;
  for (const PendingReset& r : resets_) delay = std::min(delay, Until(r.at, now));
  if (!lingering_.empty()) delay = std::min(delay, Until(lingering_.front().until, now));
  return delay;
}

bool ConnCore::SendProbe(uint32_t now) {
  if (closed_ || !CarriesStreams() || !ProbeAnswered()) return false;
  now_ = now;
  // An empty data segment: the one kind the peer acknowledges without handing anything on.
  own_->kcp->SendEnd();
  own_->kcp->flush(false, now);
  return true;
}

bool ConnCore::ProbeAnswered() const { return own_->kcp->WaitSnd() == 0; }

}  // namespace vantrel
