/*
 * Plays the remote end of UDP sessions on a loopback socket, with one thread receiving and running
 * the timers. An incoming datagram goes from Run to InputLocked, which finds or creates the
 * conversation for its conv; what the core then yields is appended to received and, when echoing,
 * to outbox. Outgoing bytes wait in outbox until PushLocked gives them to the core, whose
 * datagrams return through OutputLocked, where faults are applied. The mutex mu_ guards the
 * conversations, the random source and the held datagram, so methods ending in Locked need their
 * caller to hold it.
 */
#include "core_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "base/clock.h"
#include "kcp/entropy.h"
#include "kcp/fec.h"
#include "kcp/kcp.h"
#include "support/udp_session.h"

namespace vantrel::testing {
namespace {

// The conv of a datagram a session sent, read through the seal and the FEC header; false for a
// parity shard (the peer never needs to rebuild) or anything too short or damaged.
bool ReadConv(std::span<const uint8_t> d, BlockCrypt* block, Snmp& snmp, uint32_t* conv) {
  // Unsealing works in place, so it runs on a copy: the core must still get the datagram as it
  // arrived.
  std::vector<uint8_t> copy(d.begin(), d.end());
  std::span<uint8_t> body(copy);
  if (block) {
    if (!UnsealPacket(body, *block, snmp)) return false;
    body = body.subspan(sealHeaderLen);
  }
  // Bytes 4 and 5 hold the FEC kind, or cmd and frg in a bare segment. A bare PUSH has 81 and 0
  // there, which reads as 81 and matches neither kind, so the body is left whole.
  if (body.size() >= 6) {
    uint16_t kind;
    ikcp_decode16u(&body[4], &kind);
    if (kind == fecKindParity) return false;
    if (kind == fecKindData) body = body.subspan(std::min<size_t>(body.size(), fecFullHeaderLen));
  }
  SegmentHeader h;
  if (!DecodeSegmentHeader(body, &h)) return false;
  *conv = h.conv;
  return true;
}

}  // namespace

CorePeer::CorePeer(Options o)
    : opt_(std::move(o)), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), rng_(opt_.seed) {
  SockAddr local = SockAddr::Loopback4(0);
  if (!fd_.Valid() || ::bind(fd_.get(), local.Get(), local.Len()) != 0) {
    throw std::runtime_error("CorePeer: cannot bind 127.0.0.1");
  }
  int size = 4 << 20;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  *addr_.MutableLen() = sizeof(sockaddr_storage);
  ::getsockname(fd_.get(), addr_.Get(), addr_.MutableLen());
  // Started last, because Run uses the bound socket and the other members at once.
  thread_ = std::thread([this] { Run(); });
}

CorePeer::~CorePeer() {
  {
    // The lock must be released before the join, since Run needs it to see stop_; its poll ends
    // within about 2 ms.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
}

CorePeer::Conv& CorePeer::AddConvLocked(uint32_t conv, const SockAddr& remote) {
  auto c = std::make_unique<Conv>();
  c->peer = this;
  c->remote = remote;
  CoreOptions o;
  o.conv = conv;
  o.dataShards = opt_.fecData;
  o.parityShards = opt_.fecParity;
  o.block = opt_.block;
  // The core keeps writing through *c, so the Conv lives on the heap and only its pointer moves
  // into the map.
  c->core = std::make_unique<ConnCore>(std::move(o), *c, pool_, *snmp_);
  c->core->SetStreamMode(true);
  c->core->SetWindowSize(opt_.wnd, opt_.wnd);
  c->core->SetNoDelay({.nodelay = 1, .interval = 10, .resend = 2, .nc = 1});
  if (firstConv_ == 0) firstConv_ = conv;
  Conv& ref = *c;
  convs_[conv] = std::move(c);
  return ref;
}

// Conv 0 stands for the first conversation. Before one exists the lookup throws, whereas
// WaitReceived just keeps waiting.
CorePeer::Conv& CorePeer::ConvLocked(uint32_t conv) {
  if (conv == 0) conv = firstConv_;
  auto it = convs_.find(conv);
  if (it == convs_.end()) throw std::logic_error("CorePeer: unknown conversation");
  return *it->second;
}

void CorePeer::Connect(const UDPSession& s) {
  std::lock_guard lock(mu_);
  AddConvLocked(s.GetConv(), SockAddr::Loopback4(s.LocalAddr().Port()));
}

void CorePeer::Write(std::span<const uint8_t> data, uint32_t conv) {
  std::lock_guard lock(mu_);
  Conv& c = ConvLocked(conv);
  c.outbox.insert(c.outbox.end(), data.begin(), data.end());
  PushLocked(c, currentMs());
}

void CorePeer::PushLocked(Conv& c, uint32_t now) {
  if (c.outbox.empty()) return;
  std::span<const uint8_t> all[1] = {c.outbox};
  // A count of 0 keeps the bytes for Run's next pass. Any other count clears the whole outbox,
  // which relies on the core taking a write entirely or not at all.
  if (c.core->Write(ConnCore::kOwn, all, now).bytes > 0) c.outbox.clear();
}

void CorePeer::WriteEmptySegment(uint32_t conv) {
  // The segment is encoded by hand and bypasses the core's framing, so it would go out without the
  // seal or FEC header.
  if (opt_.block || opt_.fecData > 0) throw std::logic_error("CorePeer: empty segment framed");
  std::lock_guard lock(mu_);
  Conv& c = ConvLocked(conv);
  KCP& k = c.core->kcp();
  segment seg;
  seg.conv = k.conv;
  seg.cmd = KCP_CMD_PUSH;
  seg.wnd = k.wnd_unused();
  seg.ts = currentMs();
  seg.sn = k.snd_nxt;
  seg.una = k.rcv_nxt;
  std::vector<uint8_t> dgram(KCP_HEADER_LEN);
  k.encode(seg, dgram.data());
  // Sent outside the engine, so the engine must neither number nor await it.
  ++k.snd_nxt;
  ++k.snd_una;
  // The engine holds no copy, so if this datagram is dropped nothing sends it again.
  OutputLocked(c.remote, dgram);
}

bool CorePeer::WaitReceived(size_t n, std::chrono::milliseconds timeout, uint32_t conv) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = convs_.find(conv == 0 ? firstConv_ : conv);
    return it != convs_.end() && it->second->received.size() >= n;
  });
}

std::vector<uint8_t> CorePeer::TakeReceived(uint32_t conv) {
  std::lock_guard lock(mu_);
  // Moving leaves received empty, so a later WaitReceived counts only bytes that arrive after this
  // call.
  return std::move(ConvLocked(conv).received);
}

void CorePeer::SetDeaf(bool deaf) {
  std::lock_guard lock(mu_);
  deaf_ = deaf;
}

void CorePeer::SendRaw(std::span<const uint8_t> datagram, uint32_t conv) {
  std::lock_guard lock(mu_);
  SendLocked(ConvLocked(conv).remote, datagram);
}

bool CorePeer::Idle() const {
  std::lock_guard lock(mu_);
  const uint32_t now = currentMs();
  for (const auto& [id, c] : convs_) {
    if (!c->outbox.empty() || c->core->WaitSnd(ConnCore::kOwn) > 0 || c->core->Delay(now) != ConnCore::kIdle) {
      return false;
    }
  }
  return held_.empty();
}

uint64_t CorePeer::DatagramsIn() const {
  std::lock_guard lock(mu_);
  return in_;
}

bool CorePeer::ChanceLocked(double p) {
  // With p at 0 no number is drawn, so a disabled fault does not shift the seeded sequence for the
  // others.
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void CorePeer::SendLocked(const SockAddr& to, std::span<const uint8_t> datagram) {
  ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT, to.Get(), to.Len());
}

// Every datagram the cores make (data and parity alike) is lost or held back here.
void CorePeer::OutputLocked(const SockAddr& to, std::span<const uint8_t> datagram) {
  if (ChanceLocked(opt_.drop)) return;
  // At most one datagram is held. If A is held and B is sent next, the wire sees B, A; if B is
  // dropped, A stays held.
  if (held_.empty() && ChanceLocked(opt_.reorder)) {
    held_.assign(datagram.begin(), datagram.end());
    heldTo_ = to;
    return;
  }
  SendLocked(to, datagram);
  if (!held_.empty()) {
    SendLocked(heldTo_, held_);
    held_.clear();
  }
}

void CorePeer::InputLocked(std::span<uint8_t> d, const SockAddr& from) {
  ++in_;
  if (deaf_ || ChanceLocked(opt_.drop)) return;
  uint32_t conv;
  if (!ReadConv(d, opt_.block.get(), *snmp_, &conv)) return;
  auto it = convs_.find(conv);
  Conv& c = it != convs_.end() ? *it->second : AddConvLocked(conv, from);
  // Replies follow the latest source address seen for this conv.
  c.remote = from;
  c.core->Input(d, currentMs());
}

void CorePeer::Run() {
  std::vector<uint8_t> buf(64 * 1024);
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    // The wait is outside the lock so that callers can get in, and its 2 ms limit keeps timers
    // running when nothing arrives.
    pollfd p{fd_.get(), POLLIN, 0};
    ::poll(&p, 1, 2);
    std::lock_guard lock(mu_);
    if (stop_) return;
    // The bound keeps a steady stream of input from starving the timers, the writes and the stop
    // check.
    for (int i = 0; i < 256; ++i) {
      SockAddr from;
      *from.MutableLen() = sizeof(sockaddr_storage);
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT, from.Get(),
                             from.MutableLen());
      if (n < 0) break;
      InputLocked(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)), from);
    }
    const uint32_t now = currentMs();
    bool delivered = false;
    for (auto& [id, c] : convs_) {
      while (size_t n = c->core->Read(ConnCore::kOwn, chunk, now).bytes) {
        std::span<const uint8_t> got(chunk.data(), n);
        c->received.insert(c->received.end(), got.begin(), got.end());
        if (opt_.echo) c->outbox.insert(c->outbox.end(), got.begin(), got.end());
        delivered = true;
      }
      // Runs after the reads, so echoed bytes are offered to the core in the same pass, as are
      // bytes an earlier full window left behind.
      PushLocked(*c, now);
      if (c->core->Delay(now) == 0) c->core->Advance(now);
    }
    // Without this flush, a held datagram with no successor would never leave.
    if (!held_.empty()) {
      SendLocked(heldTo_, held_);
      held_.clear();
    }
    if (delivered) cv_.notify_all();
  }
}

}  // namespace vantrel::testing
