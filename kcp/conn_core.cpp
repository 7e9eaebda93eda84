#include "kcp/conn_core.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "kcp/aead.h"
#include "kcp/conn_core_fec.h"
#include "kcp/conn_core_conversation.h"
#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "kcp/pacer.h"
#include "kcp/snmp.h"

namespace vantrel {

ConnCore::ConnCore(CoreOptions opts, PacketWriter& writer, BufferPool& pool, Snmp& snmp)
    : conv_(opts.streams == CoreOptions::Streams::kNone ? opts.conv : kControlConv),
      writer_(writer),
      pool_(pool),
      snmp_(snmp),
      aead_(std::move(opts.aead)),
      own_(std::make_unique<Conversation>()),
      streamsRole_(opts.streams),
      maxStreams_(opts.maxStreams) {
  if (aead_) {
    headerSize_ = static_cast<int>(kAeadNumberLen);
  } else if (opts.block) {
    block_ = std::move(opts.block);
    nonce_ = std::make_unique<nonceAES128>();
    nonce_->Init();
    headerSize_ = static_cast<int>(sealHeaderLen);
  }
  fecEncoder_ = newFECEncoder(opts.dataShards, opts.parityShards, SealPrefix());
  if (fecEncoder_) headerSize_ += fecFullHeaderLen;
  fecDecoder_ = newFECDecoder(opts.dataShards, opts.parityShards, pool_, snmp_);
  // Both callbacks run only inside the engine's flush, which only the core's own calls reach.
  own_->kcp = std::make_unique<KCP>(
      conv_, [this](PoolBuffer d) { output(std::move(d)); }, pool_, snmp_,
      [this] { return writer_.GetBuffer(); });
  own_->kcp->ReserveBytes(headerSize_);
  // The default MTU less what sealing appends: sealed datagrams stay within the default too.
  if (aead_) SetMtu(static_cast<int>(KCP_MTU_DEFAULT));
}

ConnCore::~ConnCore() = default;

// FEC framing comes first so that sealing covers the FEC header. The data datagram is stamped and
// sealed in the buffer the engine built it in; parity lives in the encoder's storage and is
// copied out. Nonces are drawn in the order the datagrams leave.
void ConnCore::output(PoolBuffer datagram) {
  // The engine never emits an empty datagram, so this only guards the peer against a bug here.
  if (datagram.size() < static_cast<size_t>(headerSize_) + KCP_HEADER_LEN) return;
  const std::vector<std::span<uint8_t>>* parity = nullptr;
  parity = FecEncode(datagram);
  if (!Seal(datagram)) return;
  writer_.Write(std::move(datagram));
  lastSent_ = now_;
  sentAny_ = true;
  if (parity == nullptr) return;
  for (std::span<uint8_t> p : *parity) {
    PoolBuffer copy = writer_.GetBuffer();
    if (!copy) copy = pool_.Get();  // the writer broke its promise; never write through null
    copy.resize(p.size());
    std::memcpy(copy.data(), p.data(), p.size());
    if (Seal(copy)) writer_.Write(std::move(copy));
  }
}

int ConnCore::SealPrefix() const {
  return aead_ ? static_cast<int>(kAeadNumberLen) : block_ ? static_cast<int>(sealHeaderLen) : 0;
}

bool ConnCore::Seal(PoolBuffer& datagram) {
  if (aead_) {
    // Refused only when the numbers are spent (2^62 datagrams) or the engine's MTU leaves no room
    // for the tag: nothing may leave unsealed, and the peer cannot read it anyway.
    return aead_->Seal(datagram);
  }
  if (block_) SealPacket(datagram.Span(), *nonce_, *block_);
  return true;
}

void ConnCore::Input(std::span<uint8_t> datagram, uint32_t now) {
  // After Close the engine's queues and the decoder's buffers are gone.
  if (closed_) return;
  if (aead_) {
    // Tried first: Open would leave it garbage. It ends nothing here; the owner decides.
    if (uint64_t peerMs = 0; aead_->OpenClockAnswer(datagram, &peerMs)) {
      peerClockMs_ = peerMs;
      return;
    }
    std::span<uint8_t> body;
    if (aead_->Open(datagram, &body) != OpenStatus::kOk) {
      snmp_.InCsumErrors.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    datagram = body;
  } else if (block_) {
    // Refuses short datagrams silently and counts a CRC mismatch in InCsumErrors.
    if (!UnsealPacket(datagram, *block_, snmp_)) return;
    datagram = datagram.subspan(sealHeaderLen);
  }
  if (datagram.size() < KCP_HEADER_LEN) return;
  now_ = now;
  kcpInput(datagram, now);
}

int ConnCore::EngineInput(std::span<const uint8_t> segments, bool direct, uint32_t now) {
  KCP* k = EngineFor(segments, direct, now);
  if (k == nullptr) return 0;  // a stream's reset, or a segment answered with one
  const uint32_t una = k->snd_una;
  // Acknowledgements wait for Advance even with ACK no-delay: a receive batch is fed one datagram
  // at a time, and one acknowledgement datagram per data datagram would double the datagrams on
  // the path and the work at both ends.
  const int r = k->Input(segments, direct, false, now);
  if (k->snd_una != una) k->state = 0;  // see Dead()
  if (ackNoDelay_ && !k->acklist.empty()) acksOwed_ = true;
  AfterEngineInput(*k);
  return r;
}

void ConnCore::kcpInput(std::span<uint8_t> data, uint32_t now) {
  if (fec_) FecPeerInput(data);
  uint64_t kcpInErrors = 0, fecErrs = 0, fecRecovered = 0, fecParityShards = 0;
  // Heard from the peer: the engine took the whole datagram as this conversation's, or it is
  // parity, which names no conversation. A foreign conv, a torn segment or an unknown command
  // does not show the peer alive.
  bool heard = false;
  uint16_t kind;
  ikcp_decode16u(&data[4], &kind);
  if (kind == fecKindData || kind == fecKindParity) {
    // A connection opened without FEC still decodes a peer that sends it, once the decoder has
    // learned the peer's group layout from the traffic.
    if (!fecDecoder_) fecDecoder_ = NewFecDecoderOnDemand(pool_, snmp_);
    fecRebuilt_.clear();
    fecDecoder_->decode(data, now, &fecRebuilt_);
    if (kind == fecKindData) {
      const int r = EngineInput(data.subspan(fecFullHeaderLen), true, now);
      if (r != 0) ++kcpInErrors;
      heard = r == 0;
    } else {
      heard = true;
    }
    for (PoolBuffer& r : fecRebuilt_) {
      std::span<uint8_t> shard = r.Span();
      // A rebuilt shard is zero-padded to its group's longest; its own size field says where the
      // segments end, and a size that does not fit the shard means the rebuild is garbage.
      uint16_t sz = 0;
      if (shard.size() >= 2) ikcp_decode16u(shard.data(), &sz);
      if (sz >= 2 && sz <= shard.size()) {
        if (EngineInput(shard.subspan(2, sz - 2), false, now) == 0) {
          ++fecRecovered;
        } else {
          ++kcpInErrors;
        }
      } else {
        ++fecErrs;
      }
      r.reset();
    }
    fecRebuilt_.clear();
    if (kind == fecKindParity) ++fecParityShards;
  } else {
    const int r = EngineInput(data, true, now);
    if (r != 0) ++kcpInErrors;
    heard = r == 0;
  }
  if (heard) {
    lastHeard_ = idleFrom_ = now;
    heardAny_ = true;
  }
  snmp_.InPkts.fetch_add(1);
  snmp_.InBytes.fetch_add(data.size());
  if (fecParityShards) snmp_.FECParityShards.fetch_add(fecParityShards);
  if (kcpInErrors) snmp_.KCPInErrors.fetch_add(kcpInErrors);
  if (fecErrs) snmp_.FECErrs.fetch_add(fecErrs);
  if (fecRecovered) snmp_.FECRecovered.fetch_add(fecRecovered);
}

void ConnCore::Advance(uint32_t now) {
  if (closed_) return;
  now_ = now;
  // The tell rides on this flush; when the flush sends anything else, the tell costs 24 bytes in
  // a datagram that leaves anyway.
  if (KeepaliveDue(now)) own_->kcp->probe |= KCP_PROBE_TELL;
  acksOwed_ = false;
  own_->kcp->flush(false, now);
  AdvanceStreams(now);
  ExpireReassembly(now);
  NoteAppLimited();
  if (fec_) FecAdvance(now);
}

bool ConnCore::KeepaliveDue(uint32_t now) const {
  return keepalive_ > 0 && sentAny_ &&
         _itimediff(now, lastSent_) >= static_cast<int32_t>(keepalive_);
}

uint32_t ConnCore::Delay(uint32_t now) const {
  if (closed_) return kIdle;
  if (acksOwed_) return 0;
  uint32_t delay = EngineDelay(*own_->kcp, now);
  if (keepalive_ > 0 && sentAny_) delay = std::min(delay, Until(lastSent_ + keepalive_, now));
  if (idle_ > 0) delay = std::min(delay, Until(idleFrom_ + idle_, now));
  if (fec_) delay = std::min(delay, FecDelay(now));
  delay = std::min(delay, StreamsDelay(now));
  return delay;
}

void ConnCore::SetIdleTimeout(uint32_t ms, uint32_t now) {
  idle_ = ms;
  idleFrom_ = now;
}

bool ConnCore::IdleExpired(uint32_t now) const {
  return idle_ > 0 && _itimediff(now, idleFrom_) >= static_cast<int32_t>(idle_);
}

bool ConnCore::LinkDead(uint32_t now) const {
  if (!Dead()) return false;
  if (!heardAny_) return true;
  const uint32_t quiet = std::max(PathRto(), kDeadLinkQuietMs);
  return _itimediff(now, lastHeard_) >= static_cast<int32_t>(quiet);
}

void ConnCore::PathMoved(uint32_t now) {
  if (closed_) return;
  now_ = now;
  own_->kcp->ResendLostNow(now);
  for (auto& [id, s] : streams_) {
    if (!s->kcp) continue;
    s->kcp->ResendLostNow(now);
    NoteDue(*s->kcp);
  }
}

int ConnCore::FecDataShards() const { return fecEncoder_ ? fecEncoder_->dataShards() : 0; }
int ConnCore::FecParityShards() const { return fecEncoder_ ? fecEncoder_->parityShards() : 0; }

bool ConnCore::Dead() const { return own_->kcp->state == KCP_STATE_DEAD || path_.streamDead; }

void ConnCore::Close(uint32_t now) {
  if (closed_) return;
  now_ = now;
  own_->kcp->flush(false, now);
  for (Conversation* s : busy_) s->kcp->flush(false, now);
  closed_ = true;
  // Data not yet acknowledged is lost from here on; its payloads go back to the pool now.
  ForEachEngine([](KCP& k) { k.ReleaseTX(); });
  if (fecDecoder_) fecDecoder_->release();
  partials_.clear();
  partialBytes_ = 0;
}

void ConnCore::SetStreamMode(bool enable) {
  ForEachEngine([enable](KCP& k) { k.stream = enable ? 1 : 0; });
}

void ConnCore::SetWindowSize(int sndwnd, int rcvwnd) {
  ForEachEngine([=](KCP& k) { k.WndSize(sndwnd, rcvwnd); });
}

void ConnCore::SetNoDelay(const NoDelayTuning& t) {
  ForEachEngine([&t](KCP& k) { k.NoDelay(t.nodelay, t.interval, t.resend, t.nc); });
}

void ConnCore::SetPacing(bool on) {
  if (!CarriesStreams()) {
    own_->kcp->SetPacing(on);
    return;
  }
  // An association's streams share one path and so one pacer. The control conversation carries
  // keepalives and fillers only, and goes unpaced.
  path_.pacer = on ? std::make_unique<Pacer>(own_->kcp->mss + KCP_HEADER_LEN, 0) : nullptr;
  for (auto& [id, s] : streams_) {
    if (s->kcp) s->kcp->SharePacer(path_.pacer.get());
  }
  FollowFecLayout();
}

uint32_t ConnCore::RepairSpan() const {
  const int data = FecDataShards();
  return data > 0 && FecParityShards() > 0 ? static_cast<uint32_t>(data - 1) : 0;
}

void ConnCore::FollowFecLayout() {
  const int data = FecDataShards();
  const uint32_t span = RepairSpan();
  ForEachEngine([span](KCP& k) { k.SetRepairSpan(span); });
  if (path_.pacer) {
    path_.pacer->SetOverhead(data > 0 ? static_cast<double>(FecParityShards()) / data : 0);
  }
}

bool ConnCore::SetMtu(int mtu) {
  if (mtu > static_cast<int>(datagramLimit)) return false;
  if (aead_) mtu -= static_cast<int>(kAeadTagLen + kAeadSaltLen);
  if (!own_->kcp->SetMtu(mtu)) return false;
  for (auto& [id, s] : streams_) {
    if (s->kcp) s->kcp->SetMtu(mtu);
  }
  return true;
}

}  // namespace vantrel
