// An association's datagrams: sent once in fragments of their own, rebuilt whole or not at all
// (conn_core.h, "Datagrams").
#include <algorithm>
#include <cstring>
#include <utility>

#include "kcp/conn_core.h"
#include "kcp/conn_core_conversation.h"
#include "kcp/kcp.h"
#include "kcp/pacer.h"
#include "kcp/udp_counters.h"

namespace vantrel {

namespace {

// Carries flow-tagged messages beside the reliable streams, with no resend when a piece is lost.
// SendDatagram cuts a message into numbered fragments and outputs them at once. Incoming segments
// go through DatagramInput to FragmentInput, which delivers a lone fragment directly and collects
// others in partials_ until the set is complete; Deliver then queues the message until
// TakeDatagrams collects it. datagramsSeen_ holds the numbers already delivered or given up, and
// partialBytes_ must equal the bytes held across partials_, so whatever removes a partial
// subtracts its bytes first.
constexpr size_t kFragmentHeaderLen = 10;  // flow 4, number 4, index 1, count 1

}  // namespace

ConnCore::DatagramResult ConnCore::SendDatagram(uint32_t flow, std::span<const uint8_t> bytes,
                                                uint32_t now) {
  UdpCounters& counters = SharedUdpCounters();
  if (closed_ || !CarriesStreams()) return DatagramResult::kClosed;
  const KCP& own = *own_->kcp;
  const size_t room = own.mss > kFragmentHeaderLen ? own.mss - kFragmentHeaderLen : 0;
  // Rounds up: with an mss of 1376, room is 1366 and 3000 bytes make 3 fragments of 1366, 1366 and
  // 268. An empty message still takes one fragment, so the peer hears of it. The max only avoids
  // dividing by zero; a room of 0 is refused just below.
  const size_t count = bytes.empty() ? 1 : (bytes.size() + room - 1) / std::max<size_t>(room, 1);
  if (room == 0 || bytes.size() > kMaxDatagramBytes || count > kMaxDatagramFragments) {
    ++datagramFigures_.dropped;
    counters.droppedTooLarge.fetch_add(1, std::memory_order_relaxed);
    return DatagramResult::kTooLarge;
  }
  now_ = now;
  const uint32_t number = nextDatagram_++;
  if (nextDatagram_ == 0) nextDatagram_ = 1;  // 0 is never a datagram's number
  SegmentHeader h;
  h.conv = conv_;
  h.cmd = KCP_CMD_DATAGRAM;
  h.wnd = own.wnd_unused();
  h.una = own.rcv_nxt;
  h.ts = now;
  for (size_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> piece =
        bytes.subspan(i * room, std::min(room, bytes.size() - i * room));
    PoolBuffer d = writer_.GetBuffer();
    if (!d) d = pool_.Get();
    const size_t at = static_cast<size_t>(headerSize_);
    d.resize(at + KCP_HEADER_LEN + kFragmentHeaderLen + piece.size());
    // Covers the fragment header as well as the piece, since DatagramInput steps to the next
    // segment by this length.
    h.len = static_cast<uint32_t>(kFragmentHeaderLen + piece.size());
    uint8_t* p = EncodeSegmentHeader(h, d.data() + at);
    p = ikcp_encode32u(p, flow);
    p = ikcp_encode32u(p, number);
    *p++ = static_cast<uint8_t>(i);
    *p++ = static_cast<uint8_t>(count);
    if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
    // Charged as sent, never held: the pacer's budget then leaves streams what the datagrams left.
    if (path_.pacer) path_.pacer->OnSend(now, static_cast<uint32_t>(d.size()), false);
    output(std::move(d));
  }
  ++datagramFigures_.sent;
  datagramFigures_.fragmentsSent += count;
  counters.datagramsOut.fetch_add(1, std::memory_order_relaxed);
  counters.datagramBytesOut.fetch_add(bytes.size(), std::memory_order_relaxed);
  return DatagramResult::kSent;
}

// The swap leaves received_ empty, which makes room again for Deliver, and hands it the caller's
// old storage for reuse.
void ConnCore::TakeDatagrams(std::vector<ReceivedDatagram>* out) {
  out->clear();
  std::swap(*out, received_);
}

void ConnCore::DatagramInput(std::span<const uint8_t> segments, uint32_t now) {
  ExpireReassembly(now);
  SegmentHeader h;
  // A datagram carries one fragment; any number is read, none past a torn one.
  while (DecodeSegmentHeader(segments, &h) && h.cmd == KCP_CMD_DATAGRAM &&
         h.len <= segments.size() - KCP_HEADER_LEN) {
    FragmentInput(segments.subspan(KCP_HEADER_LEN, h.len), now);
    segments = segments.subspan(KCP_HEADER_LEN + h.len);
  }
}

void ConnCore::FragmentInput(std::span<const uint8_t> payload, uint32_t now) {
  UdpCounters& counters = SharedUdpCounters();
  auto malformed = [&] {
    ++datagramFigures_.dropped;
    counters.droppedMalformed.fetch_add(1, std::memory_order_relaxed);
  };
  if (payload.size() < kFragmentHeaderLen) return malformed();
  const uint32_t flow = ikcp_read32u(payload.data());
  const uint32_t wire = ikcp_read32u(payload.data() + 4);
  const uint8_t index = payload[8], count = payload[9];
  const std::span<const uint8_t> piece = payload.subspan(kFragmentHeaderLen);
  if (count == 0 || index >= count) return malformed();
  // The wire carries the low 32 bits; the nearest number to the highest handed out is meant.
  const uint64_t highest = datagramsSeen_.Highest();
  // The signed difference carries the number across a 32-bit wrap either way: with highest
  // 0xFFFFFFFE, wire 2 gives step 4 and number 0x100000002. A result below zero is clamped to 0
  // instead of becoming a huge unsigned number.
  const int64_t step = static_cast<int32_t>(wire - static_cast<uint32_t>(highest));
  const uint64_t number = static_cast<int64_t>(highest) + step <= 0
                              ? 0
                              : static_cast<uint64_t>(static_cast<int64_t>(highest) + step);
  // A number is accepted only once its message is complete or given up, so the fragments of a
  // pending one still pass here.
  if (!datagramsSeen_.Fresh(number)) {
    ++datagramFigures_.dropped;
    counters.droppedDuplicate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (count == 1) {
    datagramsSeen_.Accept(number);
    Deliver(flow, std::vector<uint8_t>(piece.begin(), piece.end()));
    return;
  }
  auto it = std::find_if(partials_.begin(), partials_.end(),
                         [number](const PartialDatagram& p) { return p.number == number; });
  // New partials go at the back, so index 0 is the oldest and is evicted first. The iterator is
  // taken anew because erasing and appending invalidate it.
  if (it == partials_.end()) {
    while (partials_.size() >= kReassemblyMessages) DropPartial(0);
    PartialDatagram p;
    p.number = number;
    p.flow = flow;
    p.count = count;
    p.firstAt = now;
    p.pieces.resize(count);
    partials_.push_back(std::move(p));
    it = partials_.end() - 1;
  }
  // The first fragment to arrive fixes flow and count. One that disagrees is dropped alone, and
  // the partial keeps waiting.
  if (it->flow != flow || it->count != count) return malformed();
  // One bit per index, 64 to a word: index 70 is bit 6 of have[1].
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (it->have[index / 64] & bit) {
    ++datagramFigures_.dropped;
    counters.droppedDuplicate.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (it->bytes + piece.size() > kMaxDatagramBytes) {
    malformed();
    DropPartial(static_cast<size_t>(it - partials_.begin()));
    return;
  }
  // Room for this piece: the oldest other partials go first.
  size_t self = static_cast<size_t>(it - partials_.begin());
  while (partialBytes_ + piece.size() > kReassemblyBytes && partials_.size() > 1) {
    // Never the partial being filled. Erasing an earlier entry shifts it down, so self follows:
    // from 2, two evictions at 0 bring it to 0, and the next victim is 1.
    const size_t victim = self == 0 ? 1 : 0;
    DropPartial(victim);
    if (victim < self) --self;
  }
  PartialDatagram& p = partials_[self];
  p.have[index / 64] |= bit;
  p.pieces[index].assign(piece.begin(), piece.end());
  p.bytes += piece.size();
  partialBytes_ += piece.size();
  // Repeated indexes were turned away above, so got reaches count only when each piece is present.
  if (++p.got < p.count) return;
  std::vector<uint8_t> whole;
  whole.reserve(p.bytes);
  for (const std::vector<uint8_t>& part : p.pieces) whole.insert(whole.end(), part.begin(), part.end());
  datagramsSeen_.Accept(number);
  // Done before the erase, which ends the life of p. DropPartial is not used here because it would
  // count the message as incomplete.
  partialBytes_ -= p.bytes;
  partials_.erase(partials_.begin() + static_cast<std::ptrdiff_t>(self));
  ++datagramFigures_.rebuilt;
  counters.datagramsRebuilt.fetch_add(1, std::memory_order_relaxed);
  Deliver(flow, std::move(whole));
}

void ConnCore::Deliver(uint32_t flow, std::vector<uint8_t> bytes) {
  UdpCounters& counters = SharedUdpCounters();
  // A full queue loses the newest message. Its number is already accepted, so another copy counts
  // as a duplicate.
  if (received_.size() >= kReceivedDatagramsMax) {
    ++datagramFigures_.dropped;
    counters.droppedQueueFull.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++datagramFigures_.received;
  counters.datagramsIn.fetch_add(1, std::memory_order_relaxed);
  counters.datagramBytesIn.fetch_add(bytes.size(), std::memory_order_relaxed);
  received_.push_back({flow, std::move(bytes)});
}

// Later entries move down by one, so a caller holding an index or iterator into partials_ must
// adjust it.
void ConnCore::DropPartial(size_t i) {
  // Its number counts as handed out: a fragment that still comes is dropped, not kept again.
  if (datagramsSeen_.Fresh(partials_[i].number)) datagramsSeen_.Accept(partials_[i].number);
  partialBytes_ -= partials_[i].bytes;
  partials_.erase(partials_.begin() + static_cast<std::ptrdiff_t>(i));
  ++datagramFigures_.incomplete;
  SharedUdpCounters().datagramsIncomplete.fetch_add(1, std::memory_order_relaxed);
}

// Runs before the arriving fragment is read: one that comes exactly kReassemblyMs after the first
// finds its partial gone and its number used up.
void ConnCore::ExpireReassembly(uint32_t now) {
  // Oldest first: the first one still in time ends the walk.
  while (!partials_.empty() &&
         _itimediff(now, partials_.front().firstAt) >= static_cast<int32_t>(kReassemblyMs)) {
    DropPartial(0);
  }
}

}  // namespace vantrel
