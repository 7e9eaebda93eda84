// UdpSocket: socket set-up, batched receive that splits coalesced entries, batched send that
// coalesces runs, and the fault seam.
#include "base/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace vantrel {

namespace udpfaults {
namespace {
std::atomic<int> gFailSend{0}, gFailSendAfter{0}, gFailRecv{0}, gSendLimit{0};
std::atomic<bool> gNoOffload{false};
std::atomic<uint64_t> gSendCalls{0}, gRecvCalls{0}, gCoalesced{0};
}  // namespace

void FailSendmmsg(int errnum, int afterCalls) {
  gFailSendAfter.store(afterCalls);
  gFailSend.store(errnum);
}
void FailRecvmmsg(int errnum) { gFailRecv.store(errnum); }
void LimitSendmmsg(int sendLimit) { gSendLimit.store(sendLimit); }
void DisableOffload(bool off) { gNoOffload.store(off); }
uint64_t SendmmsgCalls() { return gSendCalls.load(); }
uint64_t RecvmmsgCalls() { return gRecvCalls.load(); }
uint64_t CoalescedEntries() { return gCoalesced.load(); }
}  // namespace udpfaults

namespace {

using namespace udpfaults;

// One receive entry: the largest datagram, and the largest run the kernel coalesces.
constexpr size_t kEntryBytes = 64 * 1024;
// Room for a pktinfo and a GRO message, with slack for options someone else turned on: a cut
// control area could lose the segment size and hand a coalesced entry up as one datagram.
constexpr size_t kRecvControl = 128;

// Older kernels take at most 64 segments in one message (newer ones 128).
constexpr size_t kMaxSegments = 64;
// A coalesced message is one IP packet on the way down: keep it under the IPv4 payload limit.
constexpr size_t kMaxRunBytes = 65000;
// Per sendmmsg call. Larger queues take several calls.
constexpr size_t kMaxMessages = 64;
constexpr size_t kMaxIov = 1024;  // UIO_MAXIOV
constexpr size_t kSendControl =
    CMSG_SPACE(sizeof(uint16_t)) +
    std::max(CMSG_SPACE(sizeof(in6_pktinfo)), CMSG_SPACE(sizeof(in_pktinfo)));
static_assert(kSendControl % alignof(cmsghdr) == 0 && kRecvControl % alignof(cmsghdr) == 0);

// Both in the socket's form (see Queue): equal bytes mean the same address, and a false
// "different" only costs a missed coalescing.
bool SameAddr(const SockAddr& a, const SockAddr& b) {
  return a.Len() == b.Len() && std::memcmp(a.Get(), b.Get(), a.Len()) == 0;
}

// What a coalesced send reports when the kernel or the device cannot segment it (checksum
// offload missing, a segment above the route's MTU, UDP checksums turned off): the same
// datagrams go through one per message.
bool RefusesSegmentation(int e) {
  return e == EIO || e == EINVAL || e == EMSGSIZE || e == ENOPROTOOPT || e == EOPNOTSUPP;
}

// What a send from a given source reports when that address is no longer on this host.
bool SourceGone(int e) { return e == EINVAL || e == EADDRNOTAVAIL || e == ENETUNREACH; }

cmsghdr* AddCmsg(uint8_t* control, size_t* used, int level, int type, const void* data,
                 size_t len) {
  auto* c = reinterpret_cast<cmsghdr*>(control + *used);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(c), data, len);
  *used += CMSG_SPACE(len);
  return c;
}

// The destination (pktinfo, port 0) and the coalesced segment size (UDP_GRO, 0 when the entry
// is one datagram) of a received entry.
void ParseControl(msghdr& h, SockAddr* to, size_t* segment) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int seg;
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      *segment = seg > 0 ? static_cast<size_t>(seg) : 0;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_addr = pi.ipi_addr;  // the header's destination, what the peer sent to
      *to = SockAddr(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = pi.ipi6_addr;
      // Keep the arrival interface: a link-local address means nothing without it.
      sin6.sin6_scope_id = static_cast<uint32_t>(pi.ipi6_ifindex);
      *to = SockAddr(reinterpret_cast<sockaddr*>(&sin6), sizeof sin6);
    }
  }
}

}  // namespace

// The message headers of one send call. Filled and used within one Flush, so one per thread does
// for every socket of a loop, instead of 25 KiB in each of thousands of sockets.
struct UdpSocket::SendScratch {
  std::array<mmsghdr, kMaxMessages> hdrs;
  std::array<size_t, kMaxMessages> count;  // datagrams in each message
  std::array<iovec, kMaxIov> iovs;
  alignas(cmsghdr) uint8_t control[kMaxMessages][kSendControl];
};

UdpSocket::SendScratch& UdpSocket::ThreadSendScratch() {
  thread_local std::unique_ptr<SendScratch> s;
  if (!s) s = std::make_unique<SendScratch>();
  return *s;
}

struct RecvBatch::Impl {
  std::unique_ptr<uint8_t[]> data =
      std::make_unique_for_overwrite<uint8_t[]>(kMaxBatch * kEntryBytes);
  std::array<mmsghdr, kMaxBatch> hdrs;
  std::array<iovec, kMaxBatch> iovs;
  std::array<SockAddr, kMaxBatch> names;
  alignas(cmsghdr) uint8_t control[kMaxBatch][kRecvControl];
};

RecvBatch::RecvBatch() : impl_(std::make_unique<Impl>()), out_(kMaxBatch) {}
RecvBatch::~RecvBatch() = default;

UdpSocket::UdpSocket(Private, UniqueFd fd, SockAddr local) : fd_(std::move(fd)), local_(local) {
  if (gNoOffload.load()) return;
  // Ask before using UDP_SEGMENT: a kernel that predates it ignores the control message and
  // would send a whole run as one long datagram.
  int seg = 0;
  socklen_t len = sizeof seg;
  gso_ = getsockopt(fd_.get(), SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  int on = 1;
  gro_ = setsockopt(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

UdpSocket::~UdpSocket() = default;

ErrorPtr UdpSocket::Make(UniqueFd fd, std::unique_ptr<UdpSocket>* out) {
  SockAddr local;
  *local.MutableLen() = sizeof(sockaddr_storage);
  if (getsockname(fd.get(), local.Get(), local.MutableLen()) != 0) {
    return Error::FromErrno("getsockname", errno);
  }
  *out = std::make_unique<UdpSocket>(Private{}, std::move(fd), local);
  return nullptr;
}

bool SendDatagram(int fd, std::span<const uint8_t> datagram, const SockAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to.Get(), to.Len());
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
}

ErrorPtr UdpSocket::Open(bool ipv4, std::unique_ptr<UdpSocket>* out) {
  SockAddr any;
  SockAddr::ParseNumeric(ipv4 ? "0.0.0.0:0" : "[::]:0", &any);
  return Bind(any, out);
}

ErrorPtr UdpSocket::Bind(const SockAddr& local, std::unique_ptr<UdpSocket>* out, bool reusePort) {
  UniqueFd fd(::socket(local.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return Error::FromErrno("socket", errno);
  if (reusePort) {
    int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return Error::FromErrno("setsockopt", errno);
    }
  }
  if (local.Family() == AF_INET6) {
    // Dual-stack whatever the system default: ForSocket hands IPv4 peers over as mapped addresses.
    // Where the system forbids it, IPv4 peers fail per datagram; IPv6 still works.
    int off = 0;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), local.Get(), local.Len()) != 0) return Error::FromErrno("bind", errno);
  return Make(std::move(fd), out);
}

namespace {

// Sets a socket buffer size. The kernel caps SO_RCVBUF/SO_SNDBUF at net.core.{r,w}mem_max (often
// 208 KiB), far below what a window of datagrams needs; a privileged process may go past the cap
// with the FORCE form, which is tried only when the plain one fell short.
ErrorPtr SetBuffer(int fd, int opt, int forceOpt, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes) != 0) {
    return Error::FromErrno("setsockopt", errno);
  }
  int got = 0;
  socklen_t len = sizeof got;
  // The kernel reports twice the size asked for (it counts its own bookkeeping).
  if (getsockopt(fd, SOL_SOCKET, opt, &got, &len) == 0 && got / 2 < bytes) {
    setsockopt(fd, SOL_SOCKET, forceOpt, &bytes, sizeof bytes);  // EPERM: keep the capped size
  }
  return nullptr;
}

}  // namespace

ErrorPtr UdpSocket::SetReadBuffer(int bytes) {
  if (closed_) return Error::Wrap(errClosedConn());
  return SetBuffer(fd_.get(), SO_RCVBUF, SO_RCVBUFFORCE, bytes);
}

ErrorPtr UdpSocket::SetWriteBuffer(int bytes) {
  if (closed_) return Error::Wrap(errClosedConn());
  return SetBuffer(fd_.get(), SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

ErrorPtr UdpSocket::EnableDestAddr() {
  if (closed_) return Error::Wrap(errClosedConn());
  int on = 1;
  // A dual-stack socket reports IPv4 arrivals through the IPv6 option too, as mapped addresses.
  int rc = IPv4() ? setsockopt(fd_.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
                  : setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  if (rc != 0) return Error::FromErrno("setsockopt", errno);
  destAddr_ = true;
  return nullptr;
}

size_t UdpSocket::Receive(RecvBatch* batch, ErrorPtr* err) {
  *err = nullptr;
  batch->count_ = 0;
  if (closed_) {
    *err = Error::Wrap(errClosedConn());
    return 0;
  }
  constexpr size_t kMaxBatch = RecvBatch::kMaxBatch;
  RecvBatch::Impl& b = *batch->impl_;
  for (size_t i = 0; i < kMaxBatch; ++i) {
    b.iovs[i] = {b.data.get() + i * kEntryBytes, kEntryBytes};
    msghdr& h = b.hdrs[i].msg_hdr;
    h = {};
    h.msg_name = b.names[i].Get();
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &b.iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = b.control[i];
    h.msg_controllen = kRecvControl;
  }

  size_t entries = 0;
  if (batchRecv_) {
    int n = -1, e = 0;
    for (;;) {
      gRecvCalls.fetch_add(1, std::memory_order_relaxed);
      if (int forced = gFailRecv.load()) {
        e = forced;
        break;
      }
      n = ::recvmmsg(fd_.get(), b.hdrs.data(), kMaxBatch, MSG_DONTWAIT, nullptr);
      if (n >= 0 || errno != EINTR) {
        e = errno;
        break;
      }
    }
    if (n >= 0) {
      entries = static_cast<size_t>(n);
    } else if (e == EAGAIN || e == EWOULDBLOCK) {
      return 0;
    } else if (e == ENOSYS) {
      batchRecv_ = false;  // an old kernel: one datagram per call from now on, starting now
    } else {
      *err = Error::FromErrno("recvmmsg", e);
      return 0;
    }
  }
  if (!batchRecv_) {
    while (entries < kMaxBatch) {
      ssize_t rc = ::recvmsg(fd_.get(), &b.hdrs[entries].msg_hdr, MSG_DONTWAIT);
      if (rc >= 0) {
        b.hdrs[entries++].msg_len = static_cast<unsigned>(rc);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (entries == 0) {
        *err = Error::FromErrno("recvmsg", errno);
        return 0;
      }
      break;  // hand up what came first; an error that lasts is reported by the next call
    }
  }

  size_t count = 0;
  auto emit = [&](uint8_t* p, size_t len, const SockAddr& from, const SockAddr& to) {
    if (count == batch->out_.size()) batch->out_.emplace_back();  // grows once, then kept
    RecvDatagram& d = batch->out_[count++];
    d.data = {p, len};
    d.from = from;
    d.to = to;
  };
  for (size_t i = 0; i < entries; ++i) {
    msghdr& h = b.hdrs[i].msg_hdr;
    *b.names[i].MutableLen() = h.msg_namelen;
    SockAddr to;
    size_t seg = 0;
    ParseControl(h, &to, &seg);
    if (!destAddr_) to = SockAddr();
    uint8_t* p = b.data.get() + i * kEntryBytes;
    size_t len = std::min<size_t>(b.hdrs[i].msg_len, kEntryBytes);
    if (seg == 0 || seg >= len) {
      emit(p, len, b.names[i], to);
      continue;
    }
    // Coalesced: every datagram is seg bytes but perhaps the last, all from one source to one
    // destination.
    gCoalesced.fetch_add(1, std::memory_order_relaxed);
    for (size_t off = 0; off < len; off += seg) {
      emit(p + off, std::min(seg, len - off), b.names[i], to);
    }
  }
  batch->count_ = count;
  return count;
}

void UdpSocket::Queue(PoolBuffer datagram, const SockAddr& to, const SockAddr& from) {
  if (closed_) return;  // `datagram` goes back to its pool here
  queue_.push_back(Out{std::move(datagram), ForSocket(to), ForSocket(from)});
}

SendResult UdpSocket::Flush() {
  SendResult r;
  if (closed_) {
    r.err = Error::Wrap(errClosedConn());
    return r;
  }
  SendScratch& s = ThreadSendScratch();
  while (head_ < queue_.size()) {
    const size_t messages = BuildMessages(s);
    const bool batched = batchSend_;
    int e = 0;
    const size_t sent = SendMessages(s, messages, &e);
    if (batched && !batchSend_) continue;  // the batched call is missing: again, one at a time
    TakeSent(s, sent, &r);
    // A failed call took nothing: the error belongs to the message at head_.
    const char* call = batched ? "sendmmsg" : "sendmsg";
    if (sent == 0 && !SendFailed(head_, s.count[0], e, call, &r)) break;
  }
  CompactQueue();
  return r;
}

size_t UdpSocket::RunLength(size_t i, size_t room) const {
  const Out& a = queue_[i];
  const size_t seg = a.buf.size();
  if (!gso_ || seg == 0 || room < 2) return 1;
  const size_t limit = std::min({room, kMaxSegments, queue_.size() - i});
  size_t n = 1, bytes = seg;
  while (n < limit) {
    const Out& b = queue_[i + n];
    const size_t len = b.buf.size();
    if (len == 0 || len > seg || bytes + len > kMaxRunBytes || !SameAddr(a.to, b.to) ||
        !SameAddr(a.from, b.from)) {
      break;
    }
    ++n;
    bytes += len;
    if (len < seg) break;  // a shorter one can only end a run
  }
  return n;
}

size_t UdpSocket::BuildMessages(SendScratch& s) {
  // One message at a time once the batched call is known missing.
  const size_t maxMessages = batchSend_ ? kMaxMessages : 1;
  size_t messages = 0, iov = 0;
  for (size_t i = head_; i < queue_.size() && messages < maxMessages && iov < kMaxIov;) {
    const size_t n = RunLength(i, kMaxIov - iov);
    BuildMessage(s, messages++, i, n, iov);
    i += n;
    iov += n;
  }
  return messages;
}

void UdpSocket::BuildMessage(SendScratch& s, size_t m, size_t first, size_t n, size_t iov) {
  Out& lead = queue_[first];
  for (size_t d = 0; d < n; ++d) {
    PoolBuffer& buf = queue_[first + d].buf;
    s.iovs[iov + d] = {buf.data(), buf.size()};
  }
  msghdr& h = s.hdrs[m].msg_hdr;
  h = {};
  h.msg_name = lead.to.Get();
  h.msg_namelen = lead.to.Len();
  h.msg_iov = &s.iovs[iov];
  h.msg_iovlen = n;
  uint8_t* ctl = s.control[m];
  std::memset(ctl, 0, kSendControl);
  size_t used = 0;
  if (n > 1) {
    const auto seg = static_cast<uint16_t>(lead.buf.size());
    AddCmsg(ctl, &used, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  if (lead.from.Family() == AF_INET && IPv4()) {
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(lead.from.Get())->sin_addr;
    AddCmsg(ctl, &used, IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
  } else if (lead.from.Family() == AF_INET6 && !IPv4()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(lead.from.Get());
    in6_pktinfo pi{};
    pi.ipi6_addr = sin6->sin6_addr;
    pi.ipi6_ifindex = sin6->sin6_scope_id;
    AddCmsg(ctl, &used, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
  }
  h.msg_control = used > 0 ? ctl : nullptr;
  h.msg_controllen = used;
  s.count[m] = n;
}

size_t UdpSocket::SendMessages(SendScratch& s, size_t messages, int* errnum) {
  if (!batchSend_) {
    for (;;) {
      if (::sendmsg(fd_.get(), &s.hdrs[0].msg_hdr, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 1;
      if (errno == EINTR) continue;
      *errnum = errno;
      return 0;
    }
  }
  unsigned vlen = static_cast<unsigned>(messages);
  if (int limit = gSendLimit.load(); limit > 0 && vlen > unsigned(limit)) {
    vlen = static_cast<unsigned>(limit);
  }
  for (;;) {
    gSendCalls.fetch_add(1, std::memory_order_relaxed);
    if (int forced = gFailSend.load(); forced != 0 && gFailSendAfter.fetch_sub(1) <= 0) {
      *errnum = forced;
      break;
    }
    int n = ::sendmmsg(fd_.get(), s.hdrs.data(), vlen, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    *errnum = n < 0 ? errno : EIO;  // 0 for a non-empty list would be a kernel bug: no spinning
    break;
  }
  if (*errnum == ENOSYS) batchSend_ = false;  // an old kernel: one message per call from now on
  return 0;
}

void UdpSocket::TakeSent(const SendScratch& s, size_t messages, SendResult* r) {
  for (size_t m = 0; m < messages; ++m) {
    for (size_t d = 0; d < s.count[m]; ++d) {
      r->bytes += queue_[head_].buf.size();
      queue_[head_++].buf.reset();
    }
    r->datagrams += s.count[m];
  }
}

void UdpSocket::CompactQueue() {
  if (head_ == queue_.size()) {
    queue_.clear();
    head_ = 0;
  } else if (head_ >= queue_.size() - head_) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

bool UdpSocket::SendFailed(size_t first, size_t count, int e, const char* call, SendResult* r) {
  // A full socket buffer takes none of the message, coalesced or not: all of it stays queued.
  if (e == EAGAIN || e == EWOULDBLOCK) {
    r->blocked = true;
    return false;
  }
  if (count > 1 && RefusesSegmentation(e)) {
    gso_ = false;  // for good: the same datagrams go again, one per message
    return true;
  }
  if (!queue_[first].from.Empty() && SourceGone(e)) {
    // The address the peer sent to is gone from this host: let routing pick the source.
    for (size_t d = first; d < first + count; ++d) queue_[d].from = SockAddr();
    return true;
  }
  for (size_t d = first; d < first + count; ++d) queue_[d].buf.reset();
  head_ = first + count;
  if (!r->err) r->err = Error::FromErrno(call, e);
  return true;
}

void UdpSocket::Shutdown() {
  closed_ = true;
  queue_ = std::vector<Out>();  // every queued buffer goes back now
  head_ = 0;
}

}  // namespace vantrel
