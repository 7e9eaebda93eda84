/*
 * Runs KCP engines over one loopback UDP socket, with a background thread doing all receiving and
 * timed flushing while test threads call the public methods. An incoming datagram passes through
 * inputLocked into its conversation's engine, and run() then drains the engine into received and
 * wakes waiters. Outgoing data leaves when an engine flush calls back into outputLocked, which
 * never takes mu_ itself. Every flush, and every other method ending in Locked, therefore needs
 * mu_ already held.
 */
#include "kcp_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace vantrel {

KcpPeer::KcpPeer(Options o) : opt_(std::move(o)), rng_(opt_.seed) {
  if (ErrorPtr err = UdpSocket::Bind(SockAddr::Loopback4(0), &conn_)) {
    throw std::runtime_error(err->text());
  }
  conn_->SetReadBuffer(4 << 20);
  conn_->SetWriteBuffer(4 << 20);
  if (opt_.block) reserved_ += static_cast<int>(sealHeaderLen);
  // The seal header comes first on the wire, then the FEC header, then the KCP bytes. FEC must
  // skip the seal header, and reserved_ counts both so the engine leaves room in front.
  fec_ = newFECEncoder(opt_.fecData, opt_.fecParity, opt_.block ? sealHeaderLen : 0);
  if (fec_) reserved_ += fecFullHeaderLen;
  nonce_.Init();
  // Started last, because run() uses the socket, encoder and nonce set up above.
  thread_ = std::thread([this] { run(); });
}

KcpPeer::~KcpPeer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Joined after mu_ is released, since run() needs the lock to see stop_.
  thread_.join();
}

std::string KcpPeer::Address() const { return conn_->LocalAddr().ToString(); }

KcpPeer::Conv& KcpPeer::addConvLocked(uint32_t conv, const SockAddr& remote) {
  // Map nodes never move, so the output callback's reference to c stays valid as conversations are
  // added.
  Conv& c = convs_[conv];
  if (firstConv_ == 0) firstConv_ = conv;
  c.remote = remote;
  c.kcp = NewKCP(conv, [this, &c](PoolBuffer d) { outputLocked(c, d.span()); });
  c.kcp->ReserveBytes(reserved_);
  c.kcp->stream = 1;
  c.kcp->WndSize(opt_.wnd, opt_.wnd);
  c.kcp->NoDelay(1, 10, 2, 1);
  return c;
}

KcpPeer::Conv& KcpPeer::convLocked(uint32_t conv) {
  if (conv == 0) conv = firstConv_;
  auto it = convs_.find(conv);
  if (it == convs_.end()) throw std::logic_error("KcpPeer: unknown conversation");
  return it->second;
}

void KcpPeer::Connect(const UDPSession& s) {
  std::lock_guard lock(mu_);
  addConvLocked(s.GetConv(), SockAddr::Loopback4(s.LocalAddr().port()));
}

void KcpPeer::Write(std::span<const uint8_t> data, uint32_t conv) {
  std::lock_guard lock(mu_);
  Conv& c = convLocked(conv);
  // Each Send fits one segment: with an mss of 1000, 2500 bytes go as 1000, 1000 and 500.
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), c.kcp->mss);
    c.kcp->Send(data.first(n));
    data = data.subspan(n);
  }
  c.kcp->flush(false, currentMs());
}

void KcpPeer::WriteEmptySegment(uint32_t conv) {
  std::lock_guard lock(mu_);
  Conv& c = convLocked(conv);
  KCP& k = *c.kcp;
  std::vector<uint8_t> dgram(static_cast<size_t>(reserved_) + KCP_HEADER_LEN);
  segment seg;
  seg.conv = k.conv;
  seg.cmd = KCP_CMD_PUSH;
  seg.wnd = k.wnd_unused();
  seg.ts = currentMs();
  seg.sn = k.snd_nxt;
  seg.una = k.rcv_nxt;
  k.encode(seg, dgram.data() + reserved_);
  // The segment is sent outside the engine, so the engine must not number or await it.
  ++k.snd_nxt;
  ++k.snd_una;
  outputLocked(c, dgram);
}

bool KcpPeer::WaitReceived(size_t n, std::chrono::milliseconds timeout, uint32_t conv) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // Looked up on every wake, because the conversation may not exist until its first datagram
    // arrives.
    uint32_t id = conv == 0 ? firstConv_ : conv;
    auto it = convs_.find(id);
    return it != convs_.end() && it->second.received.size() >= n;
  });
}

std::vector<uint8_t> KcpPeer::TakeReceived(uint32_t conv) {
  std::lock_guard lock(mu_);
  // The move empties the buffer, so later WaitReceived counts start again from zero.
  return std::move(convLocked(conv).received);
}

void KcpPeer::SetDeaf(bool deaf) {
  std::lock_guard lock(mu_);
  deaf_ = deaf;
}

void KcpPeer::SendRaw(std::span<const uint8_t> datagram, uint32_t conv) {
  std::lock_guard lock(mu_);
  // Bypasses sendLocked, so raw datagrams are neither framed, sealed, dropped nor counted in out_.
  SendDatagram(conn_->fd(), datagram, convLocked(conv).remote);
}

uint64_t KcpPeer::DatagramsIn() const {
  std::lock_guard lock(mu_);
  return in_;
}

uint64_t KcpPeer::DatagramsOut() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool KcpPeer::chanceLocked(double p) {
  // A zero probability draws no number, so a disabled option doesn't shift the seeded sequence.
  return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void KcpPeer::sendLocked(const SockAddr& to, std::span<const uint8_t> datagram) {
  if (SendDatagram(conn_->fd(), datagram, to)) ++out_;
}

// Runs inside the conversation's flush: frames, seals, then loses or reorders.
void KcpPeer::outputLocked(Conv& c, std::span<uint8_t> datagram) {
  std::vector<std::span<uint8_t>> out{datagram};
  if (fec_) {
    for (std::span<uint8_t> p : fec_->encode(datagram)) out.push_back(p);
  }
  for (std::span<uint8_t> d : out) {
    if (opt_.block) sealPacket(d, nonce_, *opt_.block);
    if (chanceLocked(opt_.drop)) continue;
    // One datagram is held at a time: if A is held, B goes out first and A right after it.
    if (held_.empty() && chanceLocked(opt_.reorder)) {
      held_.assign(d.begin(), d.end());
      heldTo_ = c.remote;
      continue;
    }
    sendLocked(c.remote, d);
    if (!held_.empty()) {
      sendLocked(heldTo_, held_);
      held_.clear();
    }
  }
}

void KcpPeer::inputLocked(std::span<uint8_t> d, const SockAddr& from) {
  ++in_;
  if (deaf_ || chanceLocked(opt_.drop)) return;
  if (opt_.block) {
    if (!unsealPacket(d, *opt_.block, sharedSnmp())) return;
    d = d.subspan(sealHeaderLen);
  }
  if (d.size() >= fecFullHeaderLen) {
    // A packet without FEC has its KCP command and fragment bytes here; matching neither kind, it
    // passes on whole.
    uint16_t kind = static_cast<uint16_t>(d[4] | d[5] << 8);
    if (kind == fecKindParity) return;  // the peer never needs to rebuild
    if (kind == fecKindData) d = d.subspan(fecFullHeaderLen);
  }
  if (d.size() < KCP_HEADER_LEN) return;
  uint32_t conv;
  ikcp_decode32u(d.data(), &conv);
  auto it = convs_.find(conv);
  Conv& c = it != convs_.end() ? it->second : addConvLocked(conv, from);
  c.remote = from;
  c.kcp->Input(d, true, false, currentMs());
}

void KcpPeer::run() {
  std::vector<uint8_t> buf(datagramLimit);
  std::vector<uint8_t> chunk(64 * 1024);
  uint32_t nextFlush = currentMs();
  for (;;) {
    // Polling without the lock lets callers in; the 2 ms limit bounds how late stop_ or a due
    // flush is noticed.
    pollfd p{conn_->fd(), POLLIN, 0};
    ::poll(&p, 1, 2);
    std::lock_guard lock(mu_);
    if (stop_) return;
    bool any = false;
    // The cap keeps a steady stream of datagrams from holding off delivery and flushing.
    for (int i = 0; i < 256; ++i) {
      SockAddr from;
      *from.mutable_len() = sizeof(sockaddr_storage);
      ssize_t n = ::recvfrom(conn_->fd(), buf.data(), buf.size(), MSG_DONTWAIT, from.get(),
                             from.mutable_len());
      if (n < 0) break;
      inputLocked(std::span<uint8_t>(buf.data(), static_cast<size_t>(n)), from);
      any = true;
    }
    bool delivered = false;
    for (auto& [id, c] : convs_) {
      for (;;) {
        int size = c.kcp->PeekSize();
        if (size < 0) break;
        if (static_cast<size_t>(size) > chunk.size()) chunk.resize(static_cast<size_t>(size));
        int n = c.kcp->Recv(chunk);
        if (n < 0) break;
        std::span<const uint8_t> got(chunk.data(), static_cast<size_t>(n));
        c.received.insert(c.received.end(), got.begin(), got.end());
        if (opt_.echo) {
          while (!got.empty()) {
            size_t piece = std::min<size_t>(got.size(), c.kcp->mss);
            c.kcp->Send(got.first(piece));
            got = got.subspan(piece);
          }
        }
        delivered = true;
      }
    }
    uint32_t now = currentMs();
    // Input triggers a flush at once so acknowledgements leave promptly. The signed difference
    // survives clock wrap: now 0xFFFFFFFE against nextFlush 5 gives -7, not yet due.
    if (any || _itimediff(now, nextFlush) >= 0) {
      uint32_t wait = 10;
      for (auto& [id, c] : convs_) wait = std::min(wait, c.kcp->flush(false, now));
      nextFlush = now + wait;
    }
    // Nothing followed the held datagram this round, so it's released here; otherwise a reorder
    // could turn into a loss.
    if (!held_.empty()) {
      sendLocked(heldTo_, held_);
      held_.clear();
    }
    if (delivered) cv_.notify_all();
  }
}

}  // namespace vantrel
