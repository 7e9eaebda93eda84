#include "kcp/fec.h"

#include <algorithm>
#include <cstring>

#include "base/clock.h"
#include "kcp/kcp.h"
#include "kcp/snmp.h"

namespace vantrel {

// ---- encoder ----

std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset) {
  if (dataShards <= 0 || parityShards <= 0) return nullptr;
  if (offset < 0 || static_cast<size_t>(offset) + fecFullHeaderLen > datagramLimit) return nullptr;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return nullptr;

  std::unique_ptr<fecEncoder> e(new fecEncoder);
  e->dataShards_ = dataShards;
  e->parityShards_ = parityShards;
  e->shardSize_ = dataShards + parityShards;
  e->paws_ = (0xFFFFFFFFu / static_cast<uint32_t>(e->shardSize_)) * e->shardSize_;
  e->headerOffset_ = static_cast<size_t>(offset);
  e->payloadOffset_ = e->headerOffset_ + fecHeaderLen;
  e->codec_ = std::move(codec);
  // Zero-filled, so padding a short shard never needs a separate source of zeros beyond a memset.
  e->cache_.assign(static_cast<size_t>(e->shardSize_) * datagramLimit, 0);
  e->cacheLen_.assign(dataShards, 0);
  e->encodeCache_.resize(e->shardSize_);
  e->parity_.reserve(parityShards);
  return e;
}

const std::vector<std::span<uint8_t>>& fecEncoder::encode(std::span<uint8_t> b) {
  parity_.clear();
  if (b.size() < payloadOffset_ + 2 || b.size() > datagramLimit) return parity_;

  ikcp_encode32u(b.data() + headerOffset_, next_);
  ikcp_encode16u(b.data() + headerOffset_ + 4, fecKindData);
  ++next_;  // a group's data numbers are always below paws, so no modulus here
  ikcp_encode16u(b.data() + payloadOffset_, static_cast<uint16_t>(b.size() - payloadOffset_));

  uint8_t* slot = &cache_[static_cast<size_t>(shardCount_) * datagramLimit];
  std::memcpy(slot + payloadOffset_, b.data() + payloadOffset_, b.size() - payloadOffset_);
  cacheLen_[shardCount_] = b.size();
  ++shardCount_;
  maxSize_ = std::max(maxSize_, b.size());
  if (shardCount_ < dataShards_) return parity_;

  for (int i = 0; i < dataShards_; ++i) {
    uint8_t* d = &cache_[static_cast<size_t>(i) * datagramLimit];
    if (cacheLen_[i] < maxSize_) std::memset(d + cacheLen_[i], 0, maxSize_ - cacheLen_[i]);
  }
  for (int i = 0; i < shardSize_; ++i) {
    encodeCache_[i] =
        std::span<uint8_t>(&cache_[static_cast<size_t>(i) * datagramLimit], datagramLimit)
            .subspan(payloadOffset_, maxSize_ - payloadOffset_);
  }
  const size_t groupMax = maxSize_;
  shardCount_ = 0;
  maxSize_ = 0;
  // Cannot fail with views of one length; if it did, the group is given up and its sequence
  // numbers are not reused.
  if (!codec_->Encode(encodeCache_)) return parity_;

  for (int i = dataShards_; i < shardSize_; ++i) {
    uint8_t* p = &cache_[static_cast<size_t>(i) * datagramLimit];
    ikcp_encode32u(p + headerOffset_, next_);
    ikcp_encode16u(p + headerOffset_ + 4, fecKindParity);
    next_ = (next_ + 1) % paws_;
    parity_.emplace_back(p, groupMax);
  }
  return parity_;
}

void fecEncoder::SkipTo(uint32_t seq) {
  if (shardCount_ != 0) return;
  seq %= paws_;
  next_ = seq - seq % static_cast<uint32_t>(shardSize_);
}

// ---- decoder ----

std::unique_ptr<fecDecoder> newFECDecoder(int dataShards, int parityShards, BufferPool& pool,
                                          Snmp& snmp) {
  std::unique_ptr<fecDecoder> d(new fecDecoder(pool, snmp));
  if (!d->SetLayout(dataShards, parityShards)) return nullptr;
  d->confirmed_ = true;
  return d;
}

std::unique_ptr<fecDecoder> NewFecDecoderOnDemand(BufferPool& pool, Snmp& snmp) {
  std::unique_ptr<fecDecoder> d(new fecDecoder(pool, snmp));
  if (!d->SetLayout(1, 1)) return nullptr;
  return d;
}

bool fecDecoder::SetLayout(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0) return false;
  auto codec = ReedSolomon::New(dataShards, parityShards);
  if (!codec) return false;
  codec_ = std::move(codec);
  dataShards_ = dataShards;
  parityShards_ = parityShards;
  shardSize_ = dataShards + parityShards;
  rxlimit_ = 3 * static_cast<size_t>(shardSize_);
  decodeCache_.assign(shardSize_, {});
  flagCache_ = std::make_unique<bool[]>(shardSize_);
  slotPos_.assign(shardSize_, 0);
  rebuilt_.clear();
  rebuilt_.resize(dataShards);
  // Group starts of the old layout mean nothing under the new one.
  done_.fill(kNoGroup);
  // One above the limit is the most rx holds inside decode, unless a layout change shrank it.
  rx_.reserve(std::max(rx_.size(), rxlimit_) + 1);
  return true;
}

uint32_t fecDecoder::BufferedSeq(size_t i) const { return ikcp_read32u(rx_.at(i).pkt.data()); }

// Follows the sender's layout. False when the datagram must be dropped: the detector reported a
// layout that cannot be coded, and the current one stays.
//
// A datagram that contradicts a confirmed layout means the sender may have changed it. Nothing is
// rebuilt then until a period measured wholly from datagrams after that one says which layout is
// in use: the old layout would group the new datagrams with numbers the sender skipped, or with
// parity of another code, and "rebuild" a mixture of real datagrams whose conv and command bytes
// can survive the mixing and pass the engine's checks as data. Samples of the old layout cannot
// confirm it again, being older than the misfit.
bool fecDecoder::FollowPeer(uint16_t kind, uint32_t seq) {
  autotune_.Sample(kind == fecKindData, seq);
  const int r = static_cast<int>(seq % static_cast<uint32_t>(shardSize_));
  const bool fits = (r < dataShards_) == (kind == fecKindData);
  // An unconfirmed layout is a guess, so the detector is asked even when the datagram fits it.
  if (fits && confirmed_) return true;
  if (!fits && confirmed_) {
    confirmed_ = false;
    suspect_ = true;
    misfitSeq_ = seq;
  }
  const int d = suspect_ ? autotune_.FindPeriodAfter(true, misfitSeq_) : autotune_.FindPeriod(true);
  const int p =
      suspect_ ? autotune_.FindPeriodAfter(false, misfitSeq_) : autotune_.FindPeriod(false);
  if (d <= 0 || d >= 256 || p <= 0 || p >= 256) return true;
  // e.g. more than 256 shards: keep the layout we have
  if ((d != dataShards_ || p != parityShards_) && !SetLayout(d, p)) return false;
  confirmed_ = true;
  suspect_ = false;
  return true;
}

void fecDecoder::decode(std::span<const uint8_t> in, uint32_t now, std::vector<PoolBuffer>* out) {
  if (in.size() < static_cast<size_t>(fecFullHeaderLen) || in.size() > datagramLimit) return;
  const uint32_t seq = ikcp_read32u(in.data());
  const uint16_t kind = ikcp_read16u(in.data() + 4);
  if (kind != fecKindData && kind != fecKindParity) return;
  if (!FollowPeer(kind, seq)) return;

  const uint32_t r = seq % static_cast<uint32_t>(shardSize_);
  const uint32_t g0 = seq - r;
  const uint32_t g1 = g0 + static_cast<uint32_t>(shardSize_);
  // A late member of a group already finished (all its data arrived, or it was rebuilt) can add
  // nothing. Buffered, it would form a "group" of its own: with one data shard per group, a late
  // parity datagram would rebuild data that already arrived, and the engine would acknowledge
  // it a second time.
  if (std::find(done_.begin(), done_.end(), g0) != done_.end()) return;

  // Insertion point, searched from the newest end: in-order arrivals cost one comparison.
  size_t ins = rx_.size();
  while (ins > 0) {
    const uint32_t s = ikcp_read32u(rx_[ins - 1].pkt.data());
    if (s == seq) return;  // duplicate: the first copy is kept
    if (static_cast<int32_t>(seq - s) > 0) break;
    --ins;
  }
  PoolBuffer pkt = pool_.Get(in.size());
  std::memcpy(pkt.data(), in.data(), in.size());
  rx_.insert(rx_.begin() + static_cast<ptrdiff_t>(ins), fecElement{std::move(pkt), now});

  // The group's members lie next to each other in rx_, within shardSize positions of `in`.
  const size_t lo = ins >= r ? ins - r : 0;
  const size_t hi = std::min(lo + shardSize_ - 1, rx_.size() - 1);
  if (hi - lo + 1 >= static_cast<size_t>(dataShards_)) {
    std::fill(decodeCache_.begin(), decodeCache_.end(), std::span<uint8_t>());
    std::fill(flagCache_.get(), flagCache_.get() + shardSize_, false);
    int members = 0, dataMembers = 0;
    size_t first = 0, maxLen = 0;
    bool misfit = false;
    for (size_t i = lo; i <= hi; ++i) {
      const uint8_t* e = rx_[i].pkt.data();
      const uint32_t s = ikcp_read32u(e);
      if (static_cast<int32_t>(s - g1 + 1) > 0) break;
      if (static_cast<int32_t>(s - g0) < 0) continue;
      // The two tests above leave s - g0 in [0, shardSize): always a valid slot.
      const uint32_t slot = s - g0;
      const bool isData = ikcp_read16u(e + 4) == fecKindData;
      flagCache_[slot] = true;
      slotPos_[slot] = i;
      if (members == 0) first = i;
      ++members;
      if (isData) ++dataMembers;
      // A kind that contradicts its slot means this is not one group of the sender's layout.
      if (isData != (slot < static_cast<uint32_t>(dataShards_))) misfit = true;
      maxLen = std::max(maxLen, rx_[i].pkt.size() - fecHeaderLen);
    }

    if (dataMembers == dataShards_) {
      freeRange(first, members);
      Finished(g0);
    } else if (members >= dataShards_) {
      if (confirmed_ && !misfit) {
        for (int k = 0; k < shardSize_; ++k) {
          if (flagCache_[k]) {
            PoolBuffer& b = rx_[slotPos_[k]].pkt;
            const size_t len = b.size();
            b.resize(fecHeaderLen + maxLen);  // within capacity: maxLen <= datagramLimit - 6
            std::memset(b.data() + len, 0, b.size() - len);
            decodeCache_[k] = b.Span().subspan(fecHeaderLen);
          } else if (k < dataShards_) {
            rebuilt_[k] = pool_.Get(maxLen);
            decodeCache_[k] = rebuilt_[k].Span();
          }
        }
        const bool ok = codec_->ReconstructData(
            decodeCache_, std::span<const bool>(flagCache_.get(), shardSize_));
        for (int k = 0; k < dataShards_; ++k) {
          if (flagCache_[k]) continue;
          if (ok) out->push_back(std::move(rebuilt_[k]));
          rebuilt_[k].reset();
        }
        Finished(g0);
      }
      freeRange(first, members);
    }
  }

  if (rx_.size() > rxlimit_) {
    if (ikcp_read16u(rx_.front().pkt.data() + 4) == fecKindData) snmp_.FECShortShards++;
    freeRange(0, 1);
  }

  size_t expired = 0;
  while (expired < rx_.size() && _itimediff(now, rx_[expired].ts) > fecRxMaxAge) ++expired;
  if (expired > 0) freeRange(0, expired);
}

void fecDecoder::freeRange(size_t first, size_t n) {
  // Erasing destroys the PoolBuffers, which gives each back to the pool.
  rx_.erase(rx_.begin() + static_cast<ptrdiff_t>(first),
            rx_.begin() + static_cast<ptrdiff_t>(first + n));
}

void fecDecoder::Finished(uint32_t g0) {
  done_[doneNext_] = g0;
  doneNext_ = (doneNext_ + 1) % done_.size();
}

void fecDecoder::release() { rx_.clear(); }

}  // namespace vantrel
