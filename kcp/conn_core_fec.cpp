// ConnCore's sending redundancy: layout changes at group boundaries and adaptive mode. The
// receiving half needs nothing from here: the decoder learns any layout from the traffic.
#include "kcp/conn_core_fec.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "kcp/autotune.h"
#include "kcp/conn_core.h"
#include "kcp/conn_core_conversation.h"
#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"

namespace vantrel {

FecLayout ConnCore::GetFecLayout() const {
  if (!fecEncoder_) return {};
  return {fecEncoder_->dataShards(), fecEncoder_->parityShards()};
}

FecLayout ConnCore::PeerFecLayout() const {
  if (!fecDecoder_) return {};
  return {fecDecoder_->dataShards(), fecDecoder_->parityShards()};
}

const FecPolicy* ConnCore::GetFecPolicy() const { return fec_ ? fec_->policy.get() : nullptr; }

bool ConnCore::FecReserve() {
  if (fec_) return true;
  // A core made with FEC has the room already.
  if (!fecEncoder_) {
    bool fits = true;
    ForEachEngine([&](KCP& k) { fits = fits && k.ReserveBytes(headerSize_ + fecFullHeaderLen); });
    if (!fits) {  // an engine that refused changed nothing; undo the others
      ForEachEngine([&](KCP& k) { k.ReserveBytes(headerSize_); });
      return false;
    }
    headerSize_ += fecFullHeaderLen;
  }
  fec_ = std::make_unique<FecControl>();
  fec_->target = GetFecLayout();
  if (fecEncoder_) fec_->nextSeq = fecEncoder_->next();
  return true;
}

bool ConnCore::SetFec(int dataShards, int parityShards) {
  const FecLayout want{dataShards, parityShards};
  std::unique_ptr<fecEncoder> enc;
  if (want.On()) {
    // Made now so that refused counts are reported here and the switch allocates nothing.
    enc = newFECEncoder(dataShards, parityShards, SealPrefix());
    if (!enc) return false;
  } else if (dataShards != 0 || parityShards != 0) {
    return false;
  } else if (!fec_ && !fecEncoder_) {
    return true;  // no FEC, and none asked for: nothing to reserve
  }
  if (!FecReserve()) return false;
  fec_->policy.reset();
  fec_->target = want;
  fec_->pending = want == GetFecLayout() ? nullptr : std::move(enc);
  if (!fecEncoder_ || fecEncoder_->Collected() == 0) FecSwitch();
  return true;
}

bool ConnCore::SetAdaptiveFec(bool enable) {
  if (!enable) {
    if (fec_) fec_->policy.reset();
    return true;
  }
  if (!FecReserve()) return false;
  if (!fec_->policy) {
    fec_->policy = std::make_unique<FecPolicy>();
    fec_->measure = FecMeasure();
    fec_->measure.layout = GetFecLayout();
    fec_->measure.epoch = fec_->epoch;
    fec_->sentData = fec_->peerSeen = false;
    fec_->fates = {};
    own_->fecSeq = {};
    for (auto& [id, s] : streams_) s->fecSeq = {};
  }
  return true;
}

// At a group boundary: the encoder for target takes over, numbering on from where the old one
// stopped, rounded up to a multiple of the new group size, of the previous layout's group size,
// and of autoTune::kSamples. The numbers skipped are never sent.
//  - The previous layout's: the peer's decoder goes on grouping by it until it has measured the
//    new one. With the new numbers starting a group of the old layout, no old group holds both
//    skipped numbers (which would pass for lost data) and new datagrams, and the first new
//    datagrams cannot complete an old group with a parity of another code: whatever the two
//    layouts, the new pattern contradicts the old one before an old group could be rebuilt.
//  - kSamples: the peer's detector indexes its samples by number modulo kSamples and reads them
//    from index 0 up, so a layout that starts at index 0 is the first one it finds; one that
//    started in the middle would sit behind a whole array of the old layout's samples until it
//    overwrote them.
void ConnCore::FecSwitch() {
  FecControl& f = *fec_;
  const FecLayout now = GetFecLayout();
  if (f.target == now) return;
  if (now.On()) f.lastOn = now;
  const uint32_t base = fecEncoder_ ? fecEncoder_->next() : f.nextSeq;
  if (!f.target.On()) {
    f.nextSeq = base;
    fecEncoder_.reset();
    f.NewEpoch({});
    FollowFecLayout();
    return;
  }
  std::unique_ptr<fecEncoder> e = std::move(f.pending);
  if (!e) {
    e = newFECEncoder(f.target.data, f.target.parity, SealPrefix());
  }
  if (!e) {  // counts the coder refuses (only a policy bug could ask for them): stay
    f.target = now;
    return;
  }
  uint64_t step = std::lcm(static_cast<uint64_t>(f.target.data + f.target.parity),
                           static_cast<uint64_t>(autoTune::kSamples));
  if (f.lastOn.On()) step = std::lcm(step, static_cast<uint64_t>(f.lastOn.data + f.lastOn.parity));
  uint64_t start = (base + step - 1) / step * step;
  // Past the encoder's modulus the numbering wraps to 0, a multiple of everything.
  if (start >= e->paws()) start = 0;
  e->SkipTo(static_cast<uint32_t>(start));
  fecEncoder_ = std::move(e);
  f.NewEpoch(f.target);
  FollowFecLayout();
}

const std::vector<std::span<uint8_t>>* ConnCore::FecEncode(PoolBuffer& datagram) {
  if (!fec_) return fecEncoder_ ? &fecEncoder_->encode(datagram.Span()) : nullptr;
  FecControl& f = *fec_;
  bool carriesData = false;
  if (f.policy) {
    // Walk the segment headers: the datagram's kind, and what the policy is fed.
    std::span<const uint8_t> rest = datagram.Span().subspan(static_cast<size_t>(headerSize_));
    SegmentHeader h;
    while (DecodeSegmentHeader(rest, &h)) {
      FecSequence* seq = FecSequenceOf(h.conv);
      // A datagram is sent once: parity is all that can repair it.
      if (h.cmd == KCP_CMD_DATAGRAM) carriesData = true;
      if (h.cmd == KCP_CMD_PUSH && seq != nullptr) {
        carriesData = true;
        const uint32_t sn = h.sn;
        FecControl::Fate& fate = FecControl::SlotOf(f.fates, h.conv, sn);
        if (!seq->snSeen || _itimediff(sn, seq->maxSn) > 0) {  // a first transmission
          seq->maxSn = sn;
          seq->snSeen = true;
          if (!fate.open || _itimediff(now_, fate.ts) > FecControl::kFateStaleMs) {
            fate = {h.conv, sn, h.ts, 0, f.epoch, true, false};
          }
        } else if (fate.open && fate.sn == sn && !fate.resent) {
          fate.resent = true;
          fate.resentAt = now_;
        }
      }
      if (h.len > rest.size() - KCP_HEADER_LEN) break;
      rest = rest.subspan(KCP_HEADER_LEN + h.len);
    }
    if (carriesData) {
      // A gap while more data waits (for the window, the pacer, or the rest of this flush) is
      // the path's pace, not the traffic's: such traffic is bulk however slowly it moves.
      const KCP* engine = EngineOf(ikcp_read32u(datagram.data() + headerSize_));
      const bool backlogged = engine != nullptr && engine->Backlogged();
      if (backlogged) ++f.measure.backlogged;
      const uint32_t gap = !f.sentData ? UINT32_MAX : backlogged ? 0 : now_ - f.lastData;
      ++f.measure.gaps[std::min<uint32_t>(gap, kFecGapBuckets - 1)];
      f.sentData = true;
      f.lastData = now_;
    }
  }
  if (!fecEncoder_ || fecEncoder_->Collected() == 0) FecSwitch();
  const bool frame = fecEncoder_ && (!f.policy || carriesData || f.filling);
  if (!frame) {
    // The reserved FEC bytes are not sent: the segments move up to where they would start.
    const size_t at = static_cast<size_t>(SealPrefix());
    std::memmove(datagram.data() + at, datagram.data() + at + fecFullHeaderLen,
                 datagram.size() - at - fecFullHeaderLen);
    datagram.resize(datagram.size() - fecFullHeaderLen);
    return nullptr;
  }
  if (fecEncoder_->Collected() == 0) f.groupOpened = now_;
  return &fecEncoder_->encode(datagram.Span());
}

void ConnCore::FecAdvance(uint32_t now) {
  FecControl& f = *fec_;
  if (!f.policy) return;
  FecEvaluate(now);
  if (fecEncoder_ && fecEncoder_->Collected() > 0 &&
      _itimediff(now, f.groupOpened) >= static_cast<int32_t>(f.policy->GetStatus().fillBudgetMs)) {
    FecFillGroup();
  }
}

// Also from Write: a connection whose every write is acknowledged before its next beat is never
// due, so Advance alone might never ask.
void ConnCore::FecEvaluate(uint32_t now) {
  FecControl& f = *fec_;
  if (!f.policy) return;
  f.measure.now = now;
  f.measure.srtt = PathSrtt();
  const FecLayout want = f.policy->Update(f.measure);
  FollowLossForStreams();
  if (!(want == f.target)) {
    f.target = want;
    f.pending.reset();  // made at the switch
  }
  if (!fecEncoder_ || fecEncoder_->Collected() == 0) FecSwitch();
}

// A lone message waits for a timeout when it is lost, and beside bulk the layout is the bulk's:
// a group of many, or none at all, rebuilds it late or never. So where the path loses more than
// an interactive message may, a stream sends each short message that ends its writes twice;
// beside bulk those copies are a sliver of the wire, and a loss-free path sends none. A layout of
// groups of one or two already protects each message at once.
void ConnCore::FollowLossForStreams() {
  if (!CarriesStreams()) return;
  const FecPolicy& policy = *fec_->policy;
  const FecPolicy::Status& st = policy.GetStatus();
  const bool copy = st.loss > policy.Config().interactiveResidual &&
                    !(st.layout.On() && st.layout.data <= 2);
  if (copy == path_.copyShortTails) return;
  path_.copyShortTails = copy;
  for (auto& [id, s] : streams_) {
    if (s->kcp) s->kcp->CopyShortTails(copy);
  }
}

uint32_t ConnCore::FecDelay(uint32_t now) const {
  if (!fec_->policy || !fecEncoder_ || fecEncoder_->Collected() == 0) return kIdle;
  const int32_t d = _itimediff(fec_->groupOpened + fec_->policy->GetStatus().fillBudgetMs, now);
  return d <= 0 ? 0 : static_cast<uint32_t>(d);
}

// Completes the open group with window tells, each in a data datagram of its own, so that the
// group's parity leaves now. A tell is what a keepalive sends: the peer's engine takes it (our
// window and una, both current) and ignores it.
void ConnCore::FecFillGroup() {
  FecControl& f = *fec_;
  segment tell;
  tell.conv = conv_;
  tell.cmd = KCP_CMD_WND_TELL;
  tell.wnd = own_->kcp->wnd_unused();
  tell.una = own_->kcp->rcv_nxt;
  f.filling = true;
  while (fecEncoder_ && fecEncoder_->Collected() > 0) {
    PoolBuffer d = writer_.GetBuffer();
    if (!d) d = pool_.Get();
    d.resize(static_cast<size_t>(headerSize_) + KCP_HEADER_LEN);
    own_->kcp->encode(tell, d.data() + headerSize_);
    output(std::move(d));
  }
  f.filling = false;
}

// What the peer's datagrams tell the policy: the fate of our first transmissions (from its
// acknowledgements), and the loss on its FEC stream, counting the numbers that arrived against
// those it used. A jump to a multiple of autoTune::kSamples is a sender starting a new layout
// there (as FecSwitch does), not a loss; so is a jump too long to be one.
void ConnCore::FecPeerInput(std::span<const uint8_t> datagram) {
  FecControl& f = *fec_;
  if (!f.policy) return;
  uint16_t kind;
  ikcp_decode16u(datagram.data() + 4, &kind);
  size_t at = 0;
  if (kind == fecKindData || kind == fecKindParity) {
    const uint32_t seq = ikcp_read32u(datagram.data());
    ++f.measure.peerFecArrived;
    const int32_t ahead = static_cast<int32_t>(seq - f.peerHigh);
    if (!f.peerSeen) {
      f.peerSeen = true;
      f.peerHigh = seq;
      ++f.measure.peerFecExpected;
    } else if (ahead > 0) {  // a late or repeated one was counted when the numbers passed it
      const bool restart = ahead > 1 && (seq % autoTune::kSamples == 0 || ahead > 1024);
      f.measure.peerFecExpected += restart ? 1 : static_cast<uint64_t>(ahead);
      f.peerHigh = seq;
    }
    if (kind == fecKindParity) return;
    at = fecFullHeaderLen;
  }
  std::span<const uint8_t> rest = datagram.subspan(std::min(at, datagram.size()));
  SegmentHeader h;
  while (DecodeSegmentHeader(rest, &h)) {
    if (h.cmd == KCP_CMD_DATAGRAM && at == 0 && h.len <= rest.size() - KCP_HEADER_LEN) {
      FecPeerDatagram(rest.subspan(KCP_HEADER_LEN, h.len));
    }
    FecSequence* seq = FecSequenceOf(h.conv);
    if (seq == nullptr) break;
    if (h.cmd == KCP_CMD_ACK) {
      FecControl::Fate& fate = FecControl::SlotOf(f.fates, h.conv, h.sn);
      if (fate.open && fate.conv == h.conv && fate.sn == h.sn) {
        fate.open = false;
        if (fate.epoch == f.epoch) {
          ++f.measure.samples;
          if (h.ts != fate.ts) ++f.measure.firstLost;
        }
      }
    }
    FecPeerUna(*seq, h.conv, h.una);
    if (h.len > rest.size() - KCP_HEADER_LEN) break;
    rest = rest.subspan(KCP_HEADER_LEN + h.len);
  }
}

// A fragment of a UDP flow's datagram that came plain (the peer frames none while it sends no
// parity): its number and fragment count tell the loss on the way to us, as the FEC numbers do
// once the peer frames them. Without it, an association that carries only datagrams (nothing is
// acknowledged, nothing retransmitted) would never show a loss, and never get parity. Every
// fragment of a new number is expected, and one fragment of each number skipped; a late number
// was counted when the numbers passed it, as was a jump too long to be a loss.
void ConnCore::FecPeerDatagram(std::span<const uint8_t> fragment) {
  // The fragment's header (conn_core_datagrams.cpp): flow 4, number 4, index 1, count 1.
  constexpr size_t kNumberAt = 4, kCountAt = 9;
  if (fragment.size() <= kCountAt) return;
  FecControl& f = *fec_;
  const uint32_t number = ikcp_read32u(fragment.data() + kNumberAt);
  const uint64_t count = std::max<uint8_t>(fragment[kCountAt], 1);
  ++f.measure.peerFecArrived;
  const int32_t ahead = static_cast<int32_t>(number - f.peerDatagramHigh);
  if (!f.peerDatagramSeen || ahead > 1024) {
    f.peerDatagramSeen = true;
    f.peerDatagramHigh = number;
    f.measure.peerFecExpected += count;
  } else if (ahead > 0) {
    f.measure.peerFecExpected += static_cast<uint64_t>(ahead - 1) + count;
    f.peerDatagramHigh = number;
  }
}

// The peer holds every segment below una. Settles the open fates that una passes: each slot is
// visited at most once per advance, and the advances add up to the segments sent, so this costs
// a constant per segment. A slot may hold a segment older than the one the walk expects there
// (una jumped by more than the slots, or its acknowledgements were lost): una passed it too.
void ConnCore::FecPeerUna(FecSequence& seq, uint32_t conv, uint32_t una) {
  FecControl& f = *fec_;
  if (!seq.unaSeen) {
    seq.unaSeen = true;
    seq.peerUna = una;
    return;
  }
  const int32_t ahead = _itimediff(una, seq.peerUna);
  if (ahead <= 0) return;
  // A retransmission needs at least a round trip to show in una; half the smoothed one is a
  // bound the path's jitter rarely beats. Before the first round trip is measured, a resent
  // segment's fate cannot be told this way.
  const int32_t rttFloor = PathSrtt() / 2;
  const bool rttKnown = PathSrtt() > 0;
  const uint32_t visit = std::min<uint32_t>(static_cast<uint32_t>(ahead), FecControl::kFates);
  for (uint32_t sn = una - visit; sn != una; ++sn) {
    FecControl::Fate& fate = FecControl::SlotOf(f.fates, conv, sn);
    if (!fate.open || fate.conv != conv || _itimediff(fate.sn, una) >= 0) continue;
    fate.open = false;
    if (fate.epoch != f.epoch || (fate.resent && !rttKnown)) continue;
    ++f.measure.samples;
    if (fate.resent && _itimediff(now_, fate.resentAt) >= rttFloor) ++f.measure.firstLost;
  }
  seq.peerUna = una;
}

}  // namespace vantrel
